/*
 * Decodes a whole GIF with giflib, then replays its frames on one RGB canvas that starts black.
 * For each frame it reads the timing and disposal, draws the opaque pixels, stores a copy of the
 * canvas, and only then applies the disposal that prepares the canvas for the next frame. When
 * opening or decoding fails, ok stays false and error holds the reason.
 */
#include "support/gif_reader.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>

namespace kelvora::testing {

GifRead read_gif(const std::filesystem::path& file) {
  GifRead out;
  int err = 0;
  GifFileType* gif = DGifOpenFileName(file.c_str(), &err);
  if (!gif) {
    out.error = GifErrorString(err) ? GifErrorString(err) : "open failed";
    return out;
  }
  if (DGifSlurp(gif) == GIF_ERROR) {
    out.error = GifErrorString(gif->Error) ? GifErrorString(gif->Error) : "read failed";
    DGifCloseFile(gif, &err);
    return out;
  }
  out.width = gif->SWidth;
  out.height = gif->SHeight;
  if (gif->SColorMap)
    for (int i = 0; i < gif->SColorMap->ColorCount; ++i) {
      const auto& c = gif->SColorMap->Colors[i];
      out.global_palette.insert(out.global_palette.end(), {c.Red, c.Green, c.Blue});
    }
  std::vector<uint8_t> screen(size_t(out.width) * out.height * 3, 0);
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& img = gif->SavedImages[i];
    for (int e = 0; e < img.ExtensionBlockCount; ++e) {
      const ExtensionBlock& b = img.ExtensionBlocks[e];
      if (b.Function == APPLICATION_EXT_FUNC_CODE && b.ByteCount == 11 &&
          std::memcmp(b.Bytes, "NETSCAPE2.0", 11) == 0 && e + 1 < img.ExtensionBlockCount) {
        const ExtensionBlock& sub = img.ExtensionBlocks[e + 1];
        // The loop count is little-endian after a leading id byte: bytes 1, 0x2C, 0x01 give 300.
        if (sub.ByteCount >= 3) out.loop_count = sub.Bytes[1] | sub.Bytes[2] << 8;
      }
    }
    GraphicsControlBlock gcb{};
    // Index 0 is a real colour, so "no transparency" needs its own value for frames without a
    // control block.
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif, i, &gcb);
    GifFrameShown f;
    f.delay_cs = gcb.DelayTime;
    f.disposal = gcb.DisposalMode;
    f.transparent = gcb.TransparentColor;
    f.left = img.ImageDesc.Left;
    f.top = img.ImageDesc.Top;
    f.width = img.ImageDesc.Width;
    f.height = img.ImageDesc.Height;
    f.local_palette = img.ImageDesc.ColorMap != nullptr;
    const ColorMapObject* map = img.ImageDesc.ColorMap ? img.ImageDesc.ColorMap : gif->SColorMap;
    // Must be taken before drawing: DISPOSE_PREVIOUS puts this copy back.
    const std::vector<uint8_t> before = screen;
    for (int y = 0; y < f.height; ++y)
      for (int x = 0; x < f.width; ++x) {
        const int idx = img.RasterBits[size_t(y) * f.width + x];
        if (idx == f.transparent) continue;
        const int sx = f.left + x, sy = f.top + y;
        // Frames may reach past the screen and indices past the palette; such pixels are skipped,
        // which keeps both lookups in range.
        if (sx >= out.width || sy >= out.height || !map || idx >= map->ColorCount) continue;
        // Three bytes a pixel, row by row: on a screen 10 wide, (3, 2) starts at (2 * 10 + 3) * 3
        // = 69.
        uint8_t* p = &screen[(size_t(sy) * out.width + sx) * 3];
        p[0] = map->Colors[idx].Red;
        p[1] = map->Colors[idx].Green;
        p[2] = map->Colors[idx].Blue;
      }
    f.rgb = screen;
    out.frames.push_back(std::move(f));
    // What the next frame is drawn over.
    if (gcb.DisposalMode == DISPOSE_PREVIOUS) screen = before;
    else if (gcb.DisposalMode == DISPOSE_BACKGROUND)
      for (int y = 0; y < img.ImageDesc.Height; ++y)
        for (int x = 0; x < img.ImageDesc.Width; ++x) {
          const int sx = img.ImageDesc.Left + x, sy = img.ImageDesc.Top + y;
          if (sx < out.width && sy < out.height) std::memset(&screen[(size_t(sy) * out.width + sx) * 3], 0, 3);
        }
  }
  DGifCloseFile(gif, &err);
  out.ok = true;
  return out;
}

}  // namespace kelvora::testing
