#pragma once
// Animated GIFs through giflib, written frame by frame into an open file so
// that only one frame's indices are held beside the caller's frames.
//
// The shared-palette form is the small one. A film of at most `colors`
// colours keeps exactly its colours (no quantisation, no dithering); a film
// of more gets a palette from libimagequant over frames spread across the
// film, and every frame is mapped onto it by nearest colour without
// dithering. Each frame after the first is cut to the rectangle whose indices
// changed and left in place (no disposal), so a player shows exactly the
// mapped source frame at every step. Inside the rectangle a pixel that stays
// is written as the transparent index (the lowest index no changed pixel of
// that frame uses) or as its own index, whichever lets the LZW coder go on
// with its current string, and the code size follows the largest index the
// frame writes: what gifsicle's -O3 would otherwise still take. giflib writes
// the file's blocks; the image blocks of this form are coded here.
// The per-frame form quantises each whole frame on its own (local palettes,
// exact for a frame of at most 256 colours): larger, but it needs nothing
// shared and serves as a fallback.
//
// Frames are RGB or RGBA (alpha dropped, not composited), all one size.
// Delays are in hundredths of a second, one per frame.
#include <cstdio>
#include <vector>

#include "core/result.hpp"
#include "imaging/image.hpp"

namespace kelvora::imaging {

struct AnimatedGifOptions {
  int colors = 256;    // 2..256, the transparent index included (shared form)
  int loop_count = 0;  // NETSCAPE2.0 loop count, 0 = endless
};

Status write_shared_palette_gif(std::FILE* out, const std::vector<ImagePtr>& frames, const std::vector<int>& delays_cs,
                                const AnimatedGifOptions& options);

Status write_per_frame_palette_gif(std::FILE* out, const std::vector<ImagePtr>& frames,
                                   const std::vector<int>& delays_cs, int loop_count);


// Nearest palette colour by squared RGB distance, the lowest index on a tie,
// remembered per colour: the mapping every frame of the shared form goes
// through. `usable` palette entries are searched (the transparent one is not).
class NearestColorMap {
 public:
  NearestColorMap(const std::vector<uint8_t>& palette_rgb, int usable);
  uint8_t index_of(uint8_t r, uint8_t g, uint8_t b);
  // Maps an RGB or RGBA image into `indices` (CV_8UC1 of the same size).
  void map(const Image& frame, cv::Mat& indices);

 private:
  uint8_t search(uint32_t colour) const;
  void grow();

  std::vector<uint8_t> palette_;
  int usable_;
  // Answers found so far: open addressing on colour + 1 (0 = empty slot),
  // grown when half full, so a film of few colours costs little memory.
  int bits_ = 12;
  std::vector<uint32_t> keys_;
  std::vector<uint8_t> answers_;
  size_t known_ = 0;
};

}  // namespace kelvora::imaging
