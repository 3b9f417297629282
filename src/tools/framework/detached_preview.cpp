/*
 * Moves a tool's preview into a top-level window of its own and back again. detach_preview builds
 * the widgets and bindings, and attach_preview tears them down and hands drawing back to the tool
 * through its hooks. Zooming, resizing and the full-screen switch all end in redraw_current, which
 * fetches the current image from a hook and passes it to display_image_in_detached_window. Timers
 * and bindings belong to scope_, and their callbacks also hold a weak reference to alive_ so that
 * they do nothing once the object is being destroyed. Widget paths are empty while there is no
 * window, and several methods use that as their test.
 */
#include "tools/framework/detached_preview.hpp"

#include <algorithm>

#include "imaging/resample.hpp"
#include "tools/framework/canvas_zoom.hpp"
#include "ui/themed/emoji.hpp"
#include "ui/tk/photo.hpp"

namespace kelvora::tools {

namespace {
// Reads the leading number of a Tk reply, so "12px" gives 12. Text without a leading number, or
// one too large for int, gives the fallback instead of an exception.
int to_int(const std::string& s, int fallback = 0) {
  try {
    return std::stoi(s);
  } catch (...) {
    return fallback;
  }
}
}  // namespace

DetachedPreviewWindow::DetachedPreviewWindow(ui::tk::Tk& tk, std::string design_parent, Hooks hooks)
    : tk_(tk), design_parent_(std::move(design_parent)), hooks_(std::move(hooks)) {
  // Drawing reads the clock without a null test, so one must be set here.
  if (!hooks_.clock) hooks_.clock = system_clock();
}

// alive_ goes first so that callbacks still queued find it expired. The window is taken down only
// while this interpreter is still the current one. That path calls the tool's hooks, so whatever
// they capture must outlive this object.
DetachedPreviewWindow::~DetachedPreviewWindow() {
  alive_.reset();
  if (detached_ && ui::tk::Tk::current() == &tk_) attach_preview();
  scope_.reset();
}

void DetachedPreviewWindow::toggle_preview_window() {
  if (detached_)
    attach_preview();
  else
    detach_preview();
}

std::string DetachedPreviewWindow::zoom_text() const {
  return zoom_label_.empty() ? "" : tk_.run({zoom_label_, "cget", "-text"});
}
std::string DetachedPreviewWindow::size_text() const {
  return size_label_.empty() ? "" : tk_.run({size_label_, "cget", "-text"});
}

// Builds the window from top to bottom and sets detached_ only near the end, so an exception on
// the way leaves it false. A call while already detached does nothing.
void DetachedPreviewWindow::detach_preview() {
  try {
    if (detached_) return;
    scope_ = std::make_unique<ui::tk::Scope>(tk_);
    // The counter is shared by all instances and never goes back, so each window gets a fresh Tk
    // path, and so does the photo name derived from it.
    static int counter = 0;
    window_ = ".kvdetached" + std::to_string(++counter);
    tk_.run({"toplevel", window_, "-background", "#f0f0f0"});
    tk_.run({"wm", "title", window_, "🖼️ Kelvora - 独立预览窗口"});
    const int sw = to_int(tk_.run({"winfo", "screenwidth", window_}), 1920);
    const int sh = to_int(tk_.run({"winfo", "screenheight", window_}), 1080);
    const auto [w, h] = detached_window_size(sw, sh);
    // Centred over the design column, kept on the screen.
    tk_.update_idletasks();
    // Without a design column these values stand for the whole screen, and the window is centred
    // on that.
    int px = 0, py = 0, pw = sw, ph = sh;
    if (!design_parent_.empty() && tk_.run({"winfo", "exists", design_parent_}) == "1") {
      px = to_int(tk_.run({"winfo", "rootx", design_parent_}));
      py = to_int(tk_.run({"winfo", "rooty", design_parent_}));
      pw = to_int(tk_.run({"winfo", "width", design_parent_}), sw);
      ph = to_int(tk_.run({"winfo", "height", design_parent_}), sh);
    }
    // A column at x 100 that is 1000 wide and a window 800 wide give 100 + 100 = 200. On a 1920 px
    // screen the result is held within 0 to 1120. The inner max keeps the range valid when the
    // window is wider than the screen.
    const int x = std::clamp(px + (pw - w) / 2, 0, std::max(0, sw - w));
    const int y = std::clamp(py + (ph - h) / 2, 0, std::max(0, sh - h));
    tk_.run({"wm", "geometry", window_,
             std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y)});
    tk_.run({"wm", "minsize", window_, 400, 300});
    (void)tk_.call({"wm", "iconbitmap", window_, "icon.ico"});  // a missing icon is ignored

    const std::string bar = window_ + ".bar";
    tk_.run({"frame", bar, "-height", 40, "-background", "#e0e0e0"});
    tk_.run({"pack", bar, "-fill", "x", "-padx", 5, "-pady", 5});
    // Without this the frame would shrink to fit its labels and buttons and lose its fixed height
    // of 40.
    tk_.run({"pack", "propagate", bar, 0});
    ui::tk::Words title = {"label", bar + ".title", "-font", "Arial 12 bold", "-background", "#e0e0e0"};
    ui::themed::emoji::add_text_options(tk_, title, "🖼️ 独立预览", "Arial 12 bold", "#e0e0e0");
    tk_.run(title);
    tk_.run({"pack", bar + ".title", "-side", "left"});
    size_label_ = bar + ".size";
    tk_.run({"label", size_label_, "-text", "窗口: " + std::to_string(w) + "x" + std::to_string(h), "-font",
             "Arial 9", "-foreground", "#888", "-background", "#e0e0e0"});
    tk_.run({"pack", size_label_, "-side", "left", "-padx", 10});
    zoom_label_ = bar + ".zoom";
    tk_.run({"label", zoom_label_, "-text", "自适应", "-font", "Arial 10", "-foreground", "#666", "-background",
             "#e0e0e0"});
    tk_.run({"pack", zoom_label_, "-side", "left", "-padx", 10});
    std::weak_ptr<int> alive = alive_;
    const std::string attach_cmd = scope_->command([this, alive] {
      if (!alive.expired()) attach_preview();
    });
    const std::string fit_cmd = scope_->command([this, alive] {
      if (!alive.expired()) fit_detached_window();
    });
    ui::tk::Words attach = {"button", bar + ".attach", "-background", "#4CAF50", "-foreground", "white",
                            "-font", "Arial 10", "-relief", "flat", "-padx", 15, "-command", attach_cmd};
    ui::themed::emoji::add_text_options(tk_, attach, "🔙 回归界面", "Arial 10", "#4CAF50");
    tk_.run(attach);
    ui::tk::Words fit = {"button", bar + ".fit", "-background", "#10B981", "-foreground", "white",
                         "-font", "Arial 10", "-relief", "flat", "-padx", 15, "-command", fit_cmd};
    ui::themed::emoji::add_text_options(tk_, fit, "🔍 重置缩放", "Arial 10", "#10B981");
    tk_.run(fit);
    tk_.run({"pack", bar + ".attach", "-side", "right", "-padx", 5});
    tk_.run({"pack", bar + ".fit", "-side", "right", "-padx", 5});

    const std::string box = window_ + ".box";
    tk_.run({"frame", box, "-background", "white", "-relief", "sunken", "-borderwidth", 2});
    tk_.run({"pack", box, "-fill", "both", "-expand", 1, "-padx", 10, "-pady", ui::tk::Word::list({"0", "10"})});
    canvas_ = box + ".c";
    tk_.run({"canvas", canvas_, "-background", "white", "-highlightthickness", 0});
    const std::string vbar = box + ".v", hbar = window_ + ".h";
    tk_.run({"scrollbar", vbar, "-orient", "vertical", "-command", ui::tk::Word::list({canvas_, "yview"})});
    tk_.run({"scrollbar", hbar, "-orient", "horizontal", "-command", ui::tk::Word::list({canvas_, "xview"})});
    tk_.run({canvas_, "configure", "-yscrollcommand", ui::tk::Word::list({vbar, "set"}), "-xscrollcommand",
             ui::tk::Word::list({hbar, "set"})});
    // The packer hands out space in order, so the scrollbar comes before the expanding canvas and
    // keeps its room when the window gets small.
    tk_.run({"pack", vbar, "-side", "right", "-fill", "y"});
    tk_.run({"pack", canvas_, "-side", "left", "-fill", "both", "-expand", 1});
    tk_.run({"pack", hbar, "-fill", "x", "-padx", 10});

    // Closing the window by its title bar runs the same command as the attach button, so the
    // preview returns to the tool instead of just vanishing.
    tk_.run({"wm", "protocol", window_, "WM_DELETE_WINDOW", attach_cmd});
    bind_keys();

    tk_.update_idletasks();
    // Keeps the distance from the column to the position after clamping, which on_main_window_move
    // adds again later.
    offset_x_ = x - px;
    offset_y_ = y - py;
    (void)tk_.call({"focus", "-force", window_});
    zoom_ = 1.0;
    detached_ = true;
    if (hooks_.set_detach_button_text) hooks_.set_detach_button_text("🔙 回归界面");
    // The first drawing waits 200 ms to give the new window time to be laid out. If the canvas
    // still has no size by then, the drawing method tries again by itself.
    if (hooks_.current_image && hooks_.current_image())
      scope_->after(200, [this, alive] {
        if (!alive.expired()) redraw_current();
      });
  } catch (...) {
    // A failed detach leaves what it built.
  }
}

// Needs scope_, window_ and canvas_ to be set already. The bindings last as long as the scope, so
// each detach has to make them anew.
void DetachedPreviewWindow::bind_keys() {
  std::weak_ptr<int> alive = alive_;
  auto guard = [this, alive](void (DetachedPreviewWindow::*fn)()) {
    return [this, alive, fn] {
      if (!alive.expired()) (this->*fn)();
    };
  };
  // Tk also delivers events of child widgets to bindings on their top-level window, so the %W test
  // keeps only changes of the window itself.
  scope_->bind(window_, "<Configure>", [this, alive](const ui::tk::Args& a) {
    if (!alive.expired() && !a.empty() && a[0] == window_) on_resize();
  }, {"%W"});
  // Under X11 the wheel traditionally arrives as buttons 4 and 5, while elsewhere it comes as
  // MouseWheel with a signed distance in %D. Only the sign is used, so one event is one zoom step
  // whatever its distance.
  scope_->bind(canvas_, "<Button-4>", guard(&DetachedPreviewWindow::detached_zoom_in));
  scope_->bind(canvas_, "<Button-5>", guard(&DetachedPreviewWindow::detached_zoom_out));
  scope_->bind(canvas_, "<MouseWheel>", [this, alive](const ui::tk::Args& a) {
    if (alive.expired() || a.empty()) return;
    if (to_int(a[0]) > 0)
      detached_zoom_in();
    else
      detached_zoom_out();
  }, {"%D"});
  scope_->bind(window_, "<Escape>", guard(&DetachedPreviewWindow::attach_preview));
  scope_->bind(window_, "<F11>", guard(&DetachedPreviewWindow::toggle_detached_fullscreen));
  scope_->bind(window_, "<Control-Key-0>", guard(&DetachedPreviewWindow::fit_detached_window));
  scope_->bind(window_, "<Control-plus>", guard(&DetachedPreviewWindow::detached_zoom_in));
  scope_->bind(window_, "<Control-minus>", guard(&DetachedPreviewWindow::detached_zoom_out));
  if (!design_parent_.empty() && tk_.run({"winfo", "exists", design_parent_}) == "1")
    scope_->bind(design_parent_, "<Configure>", [this, alive](const ui::tk::Args& a) {
      if (!alive.expired() && !a.empty() && a[0] == design_parent_) on_main_window_move();
    }, {"%W"}, true);
}

void DetachedPreviewWindow::attach_preview() {
  try {
    // The path is copied because the member is cleared before the window is destroyed. With the
    // paths empty, a drawing or move request that comes in meanwhile returns early.
    const std::string w = window_;
    scope_.reset();  // removes the design column's binding and every timer
    window_.clear();
    canvas_.clear();
    size_label_.clear();
    zoom_label_.clear();
    cache_key_.clear();
    if (!w.empty()) tk_.call({"destroy", w});
    // The photo is deleted after the canvas that showed it. Clearing its name makes the next
    // detach derive a new one from its own window.
    if (!photo_.empty()) {
      tk_.call({"image", "delete", photo_});
      photo_.clear();
    }
    offset_x_ = offset_y_ = 0;
    detached_ = false;
    // The hooks run last, when detached_ is already false and the window is gone, so the tool can
    // draw on its own canvas again.
    if (hooks_.set_detach_button_text) hooks_.set_detach_button_text("🔗 脱离预览");
    if (hooks_.redisplay_on_canvas) hooks_.redisplay_on_canvas();
  } catch (...) {
  }
}

// Keeps the window at its stored distance from the design column. With an offset of 200, a column
// now at x 300 puts the window at 500, unless the clamp to the screen holds it back.
void DetachedPreviewWindow::on_main_window_move() {
  try {
    if (!detached_ || window_.empty()) return;
    const int sw = to_int(tk_.run({"winfo", "screenwidth", window_}), 1920);
    const int sh = to_int(tk_.run({"winfo", "screenheight", window_}), 1080);
    const int ww = to_int(tk_.run({"winfo", "width", window_}));
    const int wh = to_int(tk_.run({"winfo", "height", window_}));
    const int x = std::clamp(to_int(tk_.run({"winfo", "rootx", design_parent_})) + offset_x_, 0, std::max(0, sw - ww));
    const int y = std::clamp(to_int(tk_.run({"winfo", "rooty", design_parent_})) + offset_y_, 0, std::max(0, sh - wh));
    tk_.run({"wm", "geometry", window_, "+" + std::to_string(x) + "+" + std::to_string(y)});
  } catch (...) {
  }
}

// Scales the image for the canvas and the current zoom and replaces what the canvas shows. It
// returns without drawing when there is no canvas, the image is empty, the last drawing is too
// recent or the key is unchanged.
void DetachedPreviewWindow::display_image_in_detached_window(const imaging::Image& image) {
  try {
    if (canvas_.empty() || image.empty()) return;
    const double now = hooks_.clock->now();
    // A request that comes too early is dropped, not queued. Callers whose drawing must not be
    // lost reset last_draw_ first.
    if (last_draw_ && now - *last_draw_ < 1.0 / 60.0) return;  // at most one drawing per frame
    tk_.update_idletasks();
    const int cw = to_int(tk_.run({"winfo", "width", canvas_}));
    const int ch = to_int(tk_.run({"winfo", "height", canvas_}));
    // Tk reports a size of 1 until a widget has been laid out. The retry owns a copy of the image
    // because the caller's reference may be gone 100 ms later.
    if (cw <= 1 || ch <= 1) {
      auto copy = std::make_shared<imaging::Image>(image);
      std::weak_ptr<int> alive = alive_;
      scope_->after(100, [this, alive, copy] {
        if (!alive.expired()) display_image_in_detached_window(*copy);
      });
      return;
    }
    const std::string key = std::to_string(image.width()) + "x" + std::to_string(image.height()) + "|" +
                            std::to_string(cw) + "x" + std::to_string(ch) + "|" + std::to_string(zoom_);
    if (key == cache_key_) return;
    const DetachedDrawPlan plan = plan_detached_draw(image.width(), image.height(), cw, ch, zoom_);
    // Bilinear is the cheaper filter and serves while the tool updates in real time. Without that
    // hook the sharper Lanczos is used.
    const bool realtime = hooks_.realtime_update && hooks_.realtime_update();
    const imaging::Image scaled = imaging::resize(image, plan.width, plan.height,
                                                  realtime ? imaging::Filter::Bilinear : imaging::Filter::Lanczos);
    // The leading dot of the window path is dropped, so ".kvdetached3" gives
    // "kvdetachedphotokvdetached3". Later drawings reuse the same photo.
    if (photo_.empty()) photo_ = "kvdetachedphoto" + window_.substr(1);
    auto st = ui::tk::put_photo(tk_, photo_, scaled, {255, 255, 255});
    if (!st) return;
    tk_.run({canvas_, "delete", "all"});
    // A picture 600 wide on a canvas 800 wide starts at x 100. One 1200 wide starts at 0, and the
    // scroll region below grows to 1200 so that the scrollbars reach the rest.
    const int x = std::max(0, (cw - plan.width) / 2), y = std::max(0, (ch - plan.height) / 2);
    tk_.run({canvas_, "create", "image", x, y, "-anchor", "nw", "-image", photo_});
    const int rw = std::max(cw, x + plan.width), rh = std::max(ch, y + plan.height);
    tk_.run({canvas_, "configure", "-scrollregion", ui::tk::Word::list({"0", "0", std::to_string(rw), std::to_string(rh)})});
    tk_.run({zoom_label_, "configure", "-text", plan.zoom_text});
    // Key and time are stored only after everything above has worked, so a failed drawing does not
    // block the next attempt.
    cache_key_ = key;
    last_draw_ = now;
    ++drawings_;
  } catch (...) {
  }
}

void DetachedPreviewWindow::redraw_current() {
  auto img = hooks_.current_image ? hooks_.current_image() : nullptr;
  if (img) display_image_in_detached_window(*img);
}

// Waits for a pause in a stream of size events: each one cancels the pending timer and starts 50
// ms again, so dragging a border leads to one costly resample at the end. The size label follows
// at once. Without a current image neither happens.
void DetachedPreviewWindow::on_resize() {
  try {
    auto img = hooks_.current_image ? hooks_.current_image() : nullptr;
    if (!img || !scope_) return;
    if (!resize_timer_.empty()) scope_->after_cancel(resize_timer_);
    std::weak_ptr<int> alive = alive_;
    resize_timer_ = scope_->after(50, [this, alive] {
      if (alive.expired()) return;
      // The timer has fired, so its id is forgotten and the next event has nothing stale to
      // cancel.
      resize_timer_.clear();
      redraw_current();
    });
    tk_.run({size_label_, "configure", "-text",
             "窗口: " + tk_.run({"winfo", "width", window_}) + "x" + tk_.run({"winfo", "height", window_})});
  } catch (...) {
  }
}

void DetachedPreviewWindow::fit_detached_window() {
  if (!hooks_.current_image || !hooks_.current_image()) return;
  zoom_ = 1.0;
  // Lifts the frame limit, so a reset right after another drawing still shows. The zoom steps
  // below do the same.
  last_draw_.reset();
  redraw_current();
}

void DetachedPreviewWindow::detached_zoom_in() {
  // The qualifier is needed because this method hides the free function of the same name, which
  // decides the next zoom value.
  zoom_ = tools::detached_zoom_in(zoom_);
  last_draw_.reset();
  redraw_current();
}

void DetachedPreviewWindow::detached_zoom_out() {
  // The new zoom is kept even without an image to draw, and the next drawing uses it.
  zoom_ = tools::detached_zoom_out(zoom_);
  last_draw_.reset();
  redraw_current();
}

void DetachedPreviewWindow::toggle_detached_fullscreen() {
  try {
    if (window_.empty()) return;
    const bool on = tk_.run({"wm", "attributes", window_, "-fullscreen"}) == "1";
    tk_.run({"wm", "attributes", window_, "-fullscreen", on ? 0 : 1});
    std::weak_ptr<int> alive = alive_;
    // The window manager may apply the new size only after the call returns, hence the wait.
    // Clearing both the key and the time makes sure that neither test stops this redraw.
    scope_->after(100, [this, alive] {
      if (alive.expired()) return;
      cache_key_.clear();
      last_draw_.reset();
      redraw_current();
    });
  } catch (...) {
  }
}

}  // namespace kelvora::tools
