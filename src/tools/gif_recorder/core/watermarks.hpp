#pragma once
// The recorder's text and picture watermarks, drawn onto every captured frame
// before it is stored. A frame is RGB, so the text's alpha (the window's
// opacity) is blended into the pixels here and shows in the saved GIF.
//
// Threads: a WatermarkPainter belongs to one thread at a time (the capture
// thread during a recording, the UI thread for a preview grab); each has its
// own caches. The records are plain values, copied per frame.
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "imaging/image.hpp"
#include "services/fonts/text_font.hpp"

namespace kelvora::gif_recorder {

// Anchor keys: top_left, top_center, top_right, center_left, center,
// center_right, bottom_left, bottom_center, bottom_right.
struct TextWatermark {
  bool enabled = false;
  std::string text;
  int font_size = 20;
  std::array<int, 4> color{255, 255, 255, 255};  // R, G, B, A
  std::string position = "bottom_right";
  bool shadow = true;
};

struct ImageWatermark {
  bool enabled = false;
  std::string image_path;
  double opacity = 0.8;
  double scale = 0.2;
  std::string position = "bottom_right";
};

// Top-left corner of a w x h element in a W x H frame for an anchor key, 20
// pixels from the edges; an unknown key gives bottom_right. Not clamped: a
// larger element gets negative coordinates and is cut.
std::pair<int, int> anchor_point(const std::string& position, int frame_w, int frame_h, int w, int h);

// Whether the text has a character of the CJK Unified Ideographs block.
bool has_cjk(const std::string& utf8);

// Draws the watermarks, keeping what is costly between frames: the font and
// the drawn text mask, and the picture decoded and scaled (the picture is
// read again when its file's time, size or inode changes, so a replaced file
// shows from the next frame; a missing file leaves the frame without it and
// is read afresh when it comes back).
class WatermarkPainter {
 public:
  // Text first, then the picture over it; a failing watermark is logged and
  // the frame goes on without it. The frame is RGB and changed in place.
  void apply(imaging::Image& frame, const TextWatermark& text, const ImageWatermark& picture);

  void draw_text(imaging::Image& frame, const TextWatermark& text);
  void paste_picture(imaging::Image& frame, const ImageWatermark& picture);

 private:
  struct TextMask {
    std::string text;
    int font_size = 0;
    imaging::Image mask;   // L, 255 = ink, origin at the text's top-left
    int ink_left = 0, ink_top = 0, ink_width = 0, ink_height = 0;
  };
  struct Picture {
    std::filesystem::path path;
    std::filesystem::file_time_type mtime;
    uintmax_t size = 0;
    uintmax_t inode = 0;
    std::shared_ptr<imaging::Image> rgba;  // decoded, full size
    // The last scaled form, for this frame width, scale and opacity.
    int frame_width = -1;
    double scale = -1, opacity = -1;
    imaging::Image scaled;
  };
  const TextMask* text_mask(const TextWatermark& text);

  std::map<std::pair<std::string, int>, services::TextFontPtr> fonts_;  // (path + face, size)
  std::optional<TextMask> text_;
  std::optional<Picture> picture_;
};

// Blends a grey mask (255 = full ink) of colour (r, g, b) with overall alpha
// `alpha` (0..255) onto an RGB frame at (x, y); parts outside are cut.
void blend_mask(imaging::Image& frame, const imaging::Image& mask, int x, int y, std::array<int, 3> rgb, int alpha);

// Pastes an RGBA picture onto an RGB frame at (x, y) with its own alpha.
void paste_rgba(imaging::Image& frame, const imaging::Image& rgba, int x, int y);

}  // namespace kelvora::gif_recorder
