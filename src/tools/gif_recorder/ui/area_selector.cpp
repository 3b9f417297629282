/*
 * Lets the user drag a rectangle on a translucent Tk overlay and passes it on in screen
 * coordinates. start_selection builds the overlay and binds the mouse and Escape; press, drag and
 * release then update one pair of corner points. A release closes the overlay first and then
 * either calls the callback or logs that the area was too small. Each way out, a failed build
 * included, ends in close(), which makes the selector ready for another start.
 */
#include "tools/gif_recorder/ui/area_selector.hpp"

#include <algorithm>
#include <atomic>

#include "services/logging/logger.hpp"

namespace kelvora::gif_recorder {
namespace {

constexpr const char* kTag = "GIF录制";
// Shared by all selectors in the process, so no two overlays get the same Tk path.
std::atomic<int> overlay_counter{0};

// Unreadable text gives 0, which build_overlay takes as an unknown screen size.
int to_int(const std::string& s) {
  try {
    return std::stoi(s);
  } catch (...) {
    return 0;
  }
}

}  // namespace

AreaSelector::AreaSelector(ui::tk::Tk& tk, Callback callback, std::shared_ptr<platform::ScreenSource> screen)
    : tk_(tk), callback_(std::move(callback)), screen_(std::move(screen)) {}

// Destroys an open overlay only on the thread where this Tk is current; elsewhere no Tk call is
// made.
AreaSelector::~AreaSelector() {
  if (selecting_ && ui::tk::Tk::current() == &tk_) close();
}

void AreaSelector::start_selection() {
  if (selecting_) return;
  // Set before building, so that a failure halfway goes through close() and leaves the selector
  // usable again.
  selecting_ = true;
  try {
    build_overlay();
  } catch (const std::exception& e) {
    services::error(std::string("创建选择覆盖层失败: ") + e.what(), kTag);
    close();
  }
}

void AreaSelector::build_overlay() {
  // The screen: the capture layer's virtual screen, else Tk's own size.
  rect_ = {};
  if (screen_) {
    if (auto r = screen_->virtual_screen(); r && r->width > 0 && r->height > 0) rect_ = *r;
    else services::debug("读取虚拟屏幕失败", kTag);
  }
  if (rect_.width <= 0 || rect_.height <= 0) {
    tk_.update_idletasks();
    rect_ = {0, 0, to_int(tk_.run({"winfo", "screenwidth", "."})), to_int(tk_.run({"winfo", "screenheight", "."}))};
  }
  if (rect_.width <= 0 || rect_.height <= 0) throw std::runtime_error("无法读取屏幕尺寸");

  // Replaces the scope of the previous overlay, which close() leaves in place.
  scope_ = std::make_unique<ui::tk::Scope>(tk_);
  overlay_ = ".gif_area_selector" + std::to_string(++overlay_counter);
  if (auto r = tk_.call({"toplevel", overlay_, "-background", "black"}); !r) throw std::runtime_error(r.error());
  tk_.call({"wm", "overrideredirect", overlay_, 1});
  tk_.call({"wm", "attributes", overlay_, "-topmost", 1});
  tk_.call({"wm", "attributes", overlay_, "-alpha", 0.3});
  // The plus sign is written even before a negative origin: x = -1920 gives "+-1920", a place left
  // of the origin, while "-1920" alone would count from the right edge.
  tk_.call({"wm", "geometry", overlay_,
            std::to_string(rect_.width) + "x" + std::to_string(rect_.height) + "+" + std::to_string(rect_.x) + "+" +
                std::to_string(rect_.y)});
  // Full screen and maximised where the window manager offers them; a refusal is fine.
  tk_.call({"wm", "attributes", overlay_, "-fullscreen", 1});
  canvas_ = overlay_ + ".canvas";
  tk_.run({"canvas", canvas_, "-width", rect_.width, "-height", rect_.height, "-background", "black",
           "-highlightthickness", 0, "-borderwidth", 0, "-cursor", "crosshair"});
  tk_.run({"pack", canvas_, "-fill", "both", "-expand", 1});
  scope_->bind(canvas_, "<ButtonPress-1>", [this](const ui::tk::Args& a) { on_press(to_int(a[0]), to_int(a[1])); },
               {"%x", "%y"});
  scope_->bind(canvas_, "<B1-Motion>", [this](const ui::tk::Args& a) { on_drag(to_int(a[0]), to_int(a[1])); },
               {"%x", "%y"});
  scope_->bind(canvas_, "<ButtonRelease-1>",
               [this](const ui::tk::Args& a) { on_release(to_int(a[0]), to_int(a[1])); }, {"%x", "%y"});
  scope_->bind(overlay_, "<Escape>", [this] { cancel(); });
  tk_.call({"focus", "-force", overlay_});
  tk_.update_idletasks();
  tk_.run({canvas_, "create", "text", rect_.width / 2, 50, "-text", "拖拽选择录制区域，按ESC取消", "-fill", "white",
           "-font", ui::tk::Word::list({"Arial", "16", "bold"})});
}

void AreaSelector::on_press(int x, int y) {
  // Both corners start at the press, so a click without a drag has size 0 and is refused on
  // release.
  start_x_ = end_x_ = x;
  start_y_ = end_y_ = y;
}

void AreaSelector::on_drag(int x, int y) {
  end_x_ = x;
  end_y_ = y;
  // The tag finds the rectangle of the previous motion; without the delete, each motion would
  // leave another one behind.
  tk_.run({canvas_, "delete", "selection"});
  tk_.run({canvas_, "create", "rectangle", start_x_, start_y_, end_x_, end_y_, "-outline", "red", "-width", 2,
           "-tags", "selection"});
}

void AreaSelector::on_release(int x, int y) {
  end_x_ = x;
  end_y_ = y;
  // The drag may go in any direction: from (300, 200) to (100, 50) gives corner (100, 50) and size
  // 200 x 150.
  const int x1 = std::min(start_x_, end_x_), y1 = std::min(start_y_, end_y_);
  const int width = std::max(start_x_, end_x_) - x1, height = std::max(start_y_, end_y_) - y1;
  // Overlay pixels to screen pixels: the overlay starts at the virtual screen's origin.
  const int sx = x1 + rect_.x, sy = y1 + rect_.y;
  close();
  try {
    // Both sides must pass, so 11 x 11 is the smallest area accepted.
    if (width > 10 && height > 10) {
      services::info("选择录制区域: " + std::to_string(sx) + "," + std::to_string(sy) + " " + std::to_string(width) +
                         "x" + std::to_string(height),
                     kTag);
      if (callback_) callback_(sx, sy, width, height);
    } else {
      services::warning("选择区域太小", kTag);
    }
  } catch (const std::exception& e) {
    services::error(std::string("完成选择时出错: ") + e.what(), kTag);
  }
}

void AreaSelector::cancel() {
  services::info("区域选择已取消", kTag);
  close();
}

void AreaSelector::close() {
  selecting_ = false;
  // Destroying the toplevel takes its canvas along. Clearing the paths afterwards makes a second
  // close() harmless, and an empty path means that the build failed before naming a window.
  if (!overlay_.empty()) tk_.call({"destroy", overlay_});
  overlay_.clear();
  canvas_.clear();
}

}  // namespace kelvora::gif_recorder
