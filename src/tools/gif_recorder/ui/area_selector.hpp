#pragma once
// Picking the capture rectangle by dragging on the screen: a dark,
// translucent, borderless overlay over the whole virtual screen, a red
// rectangle following the drag, and on release the rectangle handed to a
// callback (when both sides are over 10 pixels). Escape cancels.
//
// UI thread only. The overlay starts at the virtual screen's top-left, so
// overlay pixels plus that origin are the screen pixels the capture uses.
// The overlay is closed before the callback runs, so a preview grab made from
// the callback does not see it.
#include <functional>
#include <memory>
#include <string>

#include "platform/screen_capture.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::gif_recorder {

class AreaSelector {
 public:
  using Callback = std::function<void(int x, int y, int width, int height)>;

  AreaSelector(ui::tk::Tk& tk, Callback callback,
               std::shared_ptr<platform::ScreenSource> screen = platform::system_screen_source());
  ~AreaSelector();
  AreaSelector(const AreaSelector&) = delete;
  AreaSelector& operator=(const AreaSelector&) = delete;

  // Opens the overlay; does nothing while one is open.
  void start_selection();
  bool selecting() const { return selecting_; }
  // Tk paths of the overlay and its canvas while open ("" otherwise).
  const std::string& overlay_path() const { return overlay_; }
  const std::string& canvas_path() const { return canvas_; }
  // The overlay's size and screen origin as last built.
  platform::ScreenRect overlay_rect() const { return rect_; }

 private:
  void build_overlay();
  void on_press(int x, int y);
  void on_drag(int x, int y);
  void on_release(int x, int y);
  void cancel();
  void close();

  ui::tk::Tk& tk_;
  Callback callback_;
  std::shared_ptr<platform::ScreenSource> screen_;
  std::unique_ptr<ui::tk::Scope> scope_;
  bool selecting_ = false;
  int start_x_ = 0, start_y_ = 0, end_x_ = 0, end_y_ = 0;
  std::string overlay_, canvas_;
  platform::ScreenRect rect_;
};

}  // namespace kelvora::gif_recorder
