#pragma once
// Reads an animated GIF back with giflib for tests: the loop count, the
// global palette and every frame as shown on screen (each frame drawn over
// the last with its transparent pixels left out and its disposal applied).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvora::testing {

struct GifFrameShown {
  int delay_cs = 0;
  int disposal = 0;
  int transparent = -1;
  int left = 0, top = 0, width = 0, height = 0;  // the frame's own rectangle
  bool local_palette = false;
  std::vector<uint8_t> rgb;                      // the whole screen after this frame, RGB
};

struct GifRead {
  bool ok = false;
  std::string error;
  int width = 0, height = 0;
  int loop_count = -1;                 // -1: no NETSCAPE2.0 block
  std::vector<uint8_t> global_palette; // RGB triples
  std::vector<GifFrameShown> frames;
};

GifRead read_gif(const std::filesystem::path& file);

}  // namespace kelvora::testing
