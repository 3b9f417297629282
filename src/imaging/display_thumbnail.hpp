#pragma once
// Pictures for the screen. A very large picture drawn fitted on a canvas is
// first averaged down by the largest whole factor that keeps it at least as
// large as the drawn size (one pass over the source, colours weighted by
// alpha so that clear pixels lend no colour to the edge), and only that much
// smaller copy goes through the resampler. A 12-megapixel cut-out fitted on
// a 900 x 700 canvas then costs tens of milliseconds instead of hundreds; at
// the drawn size the two steps look as one. For drawing only: files are
// never written from it.
#include "imaging/image.hpp"
#include "imaging/resample.hpp"

namespace kelvora::imaging {

// The picture fitted within bound_w x bound_h (never enlarged; the size
// thumbnail_size gives), finished with `finish`. P pictures are resized
// nearest-neighbour as resize() does.
Image display_thumbnail(const Image& src, int bound_w, int bound_h, Filter finish = Filter::Lanczos);

// Each output pixel the mean of a k x k block of the source (the last column
// and row of blocks may be narrower: every source pixel counts once). With
// alpha (LA, RGBA) the colour is the alpha-weighted mean and the alpha the
// plain mean; a wholly clear block is (0, 0, 0, 0). k is clamped to 1..250.
// Not for P pictures (indices cannot be averaged).
Image block_average(const Image& src, int k);

}  // namespace kelvora::imaging
