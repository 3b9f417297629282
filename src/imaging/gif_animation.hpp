#pragma once
// Animated GIFs through giflib, written frame by frame into an open file so
// that only one frame's indices are held beside the caller's frames.
//
// The shared-palette form is the small one: the palette comes from the first
// frame (libimagequant; see shared_palette), every frame is mapped onto it by nearest colour
// without dithering, and each frame after the first is cut to the rectangle
// that changed, its unchanged pixels written as the transparent index (one
// index of the colour count is kept for that). Frames are left in place, so
// a player shows exactly the mapped source frame at every step.
// The per-frame form quantises each whole frame on its own (local palettes):
// larger, but it needs nothing shared and serves as a fallback.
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

// The shared palette of at most `colors` entries: the first frame's
// (libimagequant); entries it leaves unused are filled from a sample of the
// later frames.
std::vector<uint8_t> shared_palette(const std::vector<ImagePtr>& frames, int colors);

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
  std::vector<uint8_t> palette_;
  int usable_;
  std::vector<uint16_t> known_;  // index + 1 per 24-bit colour, 0 = not looked up yet
};

}  // namespace kelvora::imaging
