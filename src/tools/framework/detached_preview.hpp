#pragma once
// The detached preview window of the legacy preview area: a large top-level
// that follows the design column when the main window moves, with its own
// fit-and-zoom drawing, scroll bars, full screen and keyboard shortcuts;
// closing it puts the preview back on the tool's canvas.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "imaging/image.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::tools {

class DetachedPreviewWindow {
 public:
  struct Hooks {
    // The tool's current image (nothing when there is none).
    std::function<std::shared_ptr<const imaging::Image>()> current_image;
    // Draws the current image on the tool's own canvas again (after attaching).
    std::function<void()> redisplay_on_canvas;
    // The tool's detach button text, where it has one.
    std::function<void(const std::string&)> set_detach_button_text;
    // True while previews are scheduled in real time: bilinear drawing.
    std::function<bool()> realtime_update;
    std::shared_ptr<Clock> clock = system_clock();
  };
  DetachedPreviewWindow(ui::tk::Tk& tk, std::string design_parent, Hooks hooks);
  ~DetachedPreviewWindow();

  void toggle_preview_window();
  void detach_preview();
  void attach_preview();
  bool is_detached() const { return detached_; }

  void display_image_in_detached_window(const imaging::Image& image);
  void fit_detached_window();
  void detached_zoom_in();
  void detached_zoom_out();
  void toggle_detached_fullscreen();
  void on_main_window_move();

  const std::string& window() const { return window_; }
  const std::string& canvas() const { return canvas_; }
  double user_zoom() const { return zoom_; }
  std::string zoom_text() const;
  std::string size_text() const;
  int drawings() const { return drawings_; }

 private:
  void on_resize();
  void redraw_current();
  void bind_keys();

  ui::tk::Tk& tk_;
  std::string design_parent_;
  Hooks hooks_;
  std::unique_ptr<ui::tk::Scope> scope_;
  std::string window_, canvas_, size_label_, zoom_label_, photo_;
  bool detached_ = false;
  double zoom_ = 1.0;
  int offset_x_ = 0, offset_y_ = 0;
  std::string cache_key_;
  std::optional<double> last_draw_;
  std::string resize_timer_;
  int drawings_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kelvora::tools
