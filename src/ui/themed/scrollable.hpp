#pragma once
// Scrollable frame: a rounded frame holding a canvas that scrolls a content
// frame vertically, with a scroll bar. Children added to it go into the
// content frame.
//
// Wheel: one handler per application (bound to "all" while any scrollable
// frame lives) sends each wheel event to the innermost scrollable frame under
// the event's window. Windows deltas move -(delta / 6) units (truncated), so
// one notch (±120) is 20 units; X11 Button-4/Button-5 count as one notch up
// or down. A unit is wheel_unit_pixels() pixels (1 by default; the start-up
// tuning sets 3 for frames created afterwards).
#include <string>

#include "ui/themed/basic.hpp"

namespace kelvora::ui::themed {

class ScrollableFrame : public Frame {
 public:
  ScrollableFrame(Widget& parent, const Options& options);
  Widget& container() override { return *content_; }
  Frame& content() { return *content_; }
  const std::string& canvas_path() const { return canvas_; }

  // Scrolls so that `child` (any descendant) is fully in view when it fits.
  void scroll_to(Widget& child);
  // Scrolls by wheel units (positive = down), as a wheel event would.
  void scroll_units(int units);
  // The content's top pixel row shown at the top of the view.
  int view_top() const;

  int wheel_unit_pixels() const { return unit_pixels_; }
  void set_wheel_unit_pixels(int pixels);
  // Unit for frames created from now on (at least 1).
  static void set_default_wheel_unit_pixels(int pixels);
  static int default_wheel_unit_pixels();
  // Scrollable frames alive on this thread.
  static int live_count();
  // Units one wheel event moves: Windows delta, or X11 button 4 (up) / 5 (down).
  static int units_for_delta(int delta);

 protected:
  void draw() override;
  void teardown() override;

 private:
  void update_region();
  void remap_window_items_soon();
  std::string canvas_, scrollbar_;
  bool remap_pending_ = false;
  Frame* content_ = nullptr;
  int unit_pixels_ = 1;
};

}  // namespace kelvora::ui::themed
