// The main window's three columns over the status row, the function column's
// width rule, and the resize pipeline that keeps the current tool's preview
// fitted: fast resampling while the edge is dragged, one high-quality redraw
// once the window has settled.
#include <exception>

#include "services/logging/logger.hpp"
#include "services/ui/theme_colors.hpp"
#include "services/ui/widget_state.hpp"
#include "services/appearance/ui_theme.hpp"
#include "shell/main_window.hpp"
#include "shell/shell_rules.hpp"
#include "ui/themed/emoji.hpp"
#include "ui/themed/theme.hpp"

namespace kelvora::shell {

namespace th = ui::themed;
namespace tok = services::ui_theme;
using ui::tk::Word;

namespace {
// Tk takes a two-element padding list as left and right, or top and bottom, so pads(10, 4) with
// -pady leaves 10 pixels above the widget and 4 below it.
Word pads(int a, int b) { return Word::list({std::to_string(a), std::to_string(b)}); }

// A themed or plain widget as the widget-state cache sees it.
class PathWidget final : public services::StatefulWidget {
 public:
  PathWidget(ui::tk::Tk& tk, th::Widget* themed, std::string path) : tk_(tk), themed_(themed), path_(std::move(path)) {}
  std::string path() const override { return path_; }
  // A themed widget is given only the options it knows and the rest are dropped without an error.
  // A plain widget gets every attribute as "-key value" in one Tcl call, so a single option Tk
  // does not know makes the call fail, and that error is returned.
  Status configure(const services::WidgetAttributes& attributes) override {
    if (themed_) {
      th::Options o;
      for (const auto& [k, v] : attributes)
        if (themed_->has_option(k)) o.emplace_back(k, v);
      if (!o.empty()) themed_->configure(o);
      return Status::success();
    }
    ui::tk::Words w{path_, "configure"};
    for (const auto& [k, v] : attributes) w.push_back("-" + k), w.push_back(v);
    auto r = tk_.call(w);
    return r ? Status::success() : Status::failure(r.error());
  }
  bool wraps(const th::Widget* w) const { return themed_ == w; }
  // The themed object is asked first, then Tk itself by path. A plain widget has no themed object,
  // so for it the Tk answer alone decides.
  bool exists() const override {
    if (themed_ && !themed_->alive()) return false;
    auto r = tk_.call({"winfo", "exists", path_});
    return r && *r == "1";
  }

 private:
  ui::tk::Tk& tk_;
  th::Widget* themed_;
  std::string path_;
};

// One cache object per path, kept by the window (so none outlives its Tk),
// so that the cache's "same object" rule holds between calls.
std::shared_ptr<services::StatefulWidget> stateful(
    std::map<std::string, std::shared_ptr<services::StatefulWidget>>& held, ui::tk::Tk& tk, th::Widget* w) {
  // Looking up a new path leaves an empty slot, and the cast of an empty pointer gives null, so a
  // first use builds the object. The wraps test covers a path that is now used by another widget
  // object: its old entry is replaced rather than handed out for the wrong widget.
  auto& slot = held[w->path()];
  auto* known = dynamic_cast<PathWidget*>(slot.get());
  if (!known || !known->wraps(w)) slot = std::make_shared<PathWidget>(tk, w, w->path());
  return slot;
}

// Each level catches its own errors. A widget whose state cannot be set loses its own subtree,
// because the children come after it in the same try block, but its siblings are still visited.
void set_state_recursive(std::map<std::string, std::shared_ptr<services::StatefulWidget>>& held, ui::tk::Tk& tk,
                         th::Widget* w, const std::string& state) {
  try {
    if (w->has_option("state")) services::set_widget_state(stateful(held, tk, w), state);
    for (const auto& c : w->children())
      if (c && c->alive()) set_state_recursive(held, tk, c.get(), state);
  } catch (...) {
  }
}
}  // namespace

void MainWindow::create_widgets() {
  // create_widgets_async may call this a second time after an error. ui_built_ is set only once
  // all areas stand, and the error path below clears ui_building_ alone, so a build that failed
  // there can be tried again while a finished one is not repeated.
  if (ui_built_ || ui_building_.load()) {
    say("⏭️ 主界面已构建或正在构建，跳过重复创建");
    return;
  }
  ui_building_ = true;
  try {
    // Only column 1 and row 0 carry weight, so the design area takes all extra space. The side
    // columns keep their minimum widths, and the status row stays at 34 pixels or what its content
    // needs.
    tk_.run({"grid", "columnconfigure", ".", 0, "-weight", 0});
    tk_.run({"grid", "columnconfigure", ".", 1, "-weight", 1});
    tk_.run({"grid", "columnconfigure", ".", 2, "-weight", 0});
    tk_.run({"grid", "rowconfigure", ".", 0, "-weight", 1});
    tk_.run({"grid", "rowconfigure", ".", 1, "-weight", 0, "-minsize", 34});
    try {
      root_->configure({{"fg_color", tok::themed(tok::WINDOW_BG)}});
    } catch (...) {
    }
    // This runs before the function column is created, so on a first build it sets only the
    // sidebar's minimum width and returns. The function column gets its minimum from a later call,
    // once it is on screen.
    apply_adaptive_column_widths(true);
    create_sidebar();
    create_design_area();
    create_function_area();
    create_status_bar();
    scope_.bind(".", "<Configure>", [this](const ui::tk::Args& a) {
      if (a.size() < 3 || a[0] != ".") return;
      try {
        on_main_window_configure(std::make_pair(std::stoi(a[1]), std::stoi(a[2])));
      } catch (...) {
      }
    }, {"%W", "%w", "%h"}, true);
    // The layout counts as built before the buttons are enabled, so a failure there is only
    // reported and does not lead to a second build.
    ui_built_ = true;
    ui_building_ = false;
    try {
      enable_navigation_buttons();
    } catch (const std::exception& e) {
      say(std::string("启用导航按钮失败: ") + e.what());
    }
  } catch (const std::exception& e) {
    say(std::string("创建界面组件失败: ") + e.what());
    ui_building_ = false;
  }
}

void MainWindow::create_design_area() {
  design_frame_ = root_->add<th::Frame>(
      {{"fg_color", tok::themed(tok::SURFACE)}, {"corner_radius", tok::RADIUS_CARD}, {"border_width", 0}});
  design_frame_->grid({"-row", 0, "-column", 1, "-sticky", "nsew", "-padx", tok::GAP_COLUMN, "-pady", tok::GAP_WINDOW});
  tk_.run({"grid", "columnconfigure", design_frame_->path(), 0, "-weight", 1});
  tk_.run({"grid", "rowconfigure", design_frame_->path(), 1, "-weight", 1});
  announce_container_ = design_frame_->path() + ".announce_container";
  // The slot shows a few pixels around the strip: in the raised surface of
  // the appearance shown (a fixed dark grey drew a dark frame round the
  // light strip).
  const th::Color strip_bg = tok::themed(tok::SURFACE_RAISED);
  tk_.run({"frame", announce_container_, "-height", 38, "-background", th::resolve(strip_bg), "-borderwidth", 0,
           "-highlightthickness", 0});
  th::register_plain_color(tk_, announce_container_, "-background", strip_bg);
  tk_.run({"grid", announce_container_, "-row", 0, "-column", 0, "-sticky", "ew", "-padx", 10, "-pady", pads(10, 4)});
  // Without this the slot would take the size its gridded content asks for. With propagation off
  // it keeps the 38 pixels requested above.
  tk_.run({"grid", "propagate", announce_container_, 0});
  // The strip is optional: if it cannot be built the error is printed, and the content frame below
  // is still created.
  try {
    update_services()->build_announce_strip(*this, announce_container_);
  } catch (const std::exception& e) {
    say(std::string("公告栏创建失败: ") + e.what());
  }
  design_content_frame_ = design_frame_->add<th::Frame>({{"fg_color", "transparent"}});
  design_content_frame_->grid({"-row", 1, "-column", 0, "-sticky", "nsew", "-padx", 6, "-pady", pads(2, 8)});
  tk_.run({"grid", "columnconfigure", design_content_frame_->path(), 0, "-weight", 1});
  tk_.run({"grid", "rowconfigure", design_content_frame_->path(), 0, "-weight", 1});
}

void MainWindow::create_function_area() {
  function_frame_ = root_->add<th::Frame>({{"fg_color", tok::themed(tok::SURFACE)},
                                           {"corner_radius", tok::RADIUS_CARD},
                                           {"width", tok::FUNCTION_WIDTH},
                                           {"border_width", 0}});
  // The column's width comes from the width rule, not from the controls a tool puts inside, so the
  // frame must not follow the size of its content.
  function_frame_->propagate(false);
  function_frame_->grid(
      {"-row", 0, "-column", 2, "-sticky", "nsew", "-padx", tok::GAP_COLUMN, "-pady", tok::GAP_WINDOW});
  tk_.run({"grid", "columnconfigure", function_frame_->path(), 0, "-weight", 1});
  tk_.run({"grid", "rowconfigure", function_frame_->path(), 1, "-weight", 1});
  function_frame_
      ->add<th::Label>({{"text", "功能控制"},
                        {"font", th::default_font(14, "bold")},
                        {"text_color", tok::themed(tok::TEXT)},
                        {"anchor", "w"}})
      ->grid({"-row", 0, "-column", 0, "-sticky", "ew", "-padx", 14, "-pady", pads(12, 4)});
  function_content_frame_ = function_frame_->add<th::Frame>({{"fg_color", "transparent"}});
  function_content_frame_->grid({"-row", 1, "-column", 0, "-sticky", "nsew", "-padx", 8, "-pady", pads(2, 10)});
  tk_.run({"grid", "columnconfigure", function_content_frame_->path(), 0, "-weight", 1});
  tk_.run({"grid", "rowconfigure", function_content_frame_->path(), 0, "-weight", 1});
  // The early status bar (built by a status update before the layout) goes;
  // the layout builds the final one next.
  status_label_ = nullptr;
  if (status_frame_) {
    if (status_frame_->alive()) status_frame_->destroy();
    status_frame_ = nullptr;
    status_dot_label_ = version_status_label_ = nullptr;
  }
}

// Gives the width the function column should have for the window's present width. Every failure on
// the way falls back to another width, so the rule is always given a number to work on.
int MainWindow::compute_function_column_width() {
  int width = 0;
  try {
    if (auto r = tk_.call({"winfo", "width", "."})) width = std::stoi(*r);
  } catch (...) {
    width = 0;
  }
  // Tk reports a width of 1 for a window that has not been laid out yet, and a failed query leaves
  // 0. Both mean "not known", and the planned start-up width stands in.
  if (width <= 1) {
    try {
      width = compute_initial_window_size().first;
    } catch (...) {
      width = tok::WINDOW_BASE_WIDTH;
    }
  }
  return function_column_width_for(width);
}

void MainWindow::apply_adaptive_column_widths(bool initial) {
  try {
    // The sidebar's width is fixed, so after the first call this branch is skipped unless the
    // recorded value differs.
    if (initial || applied_sidebar_width_ != tok::SIDEBAR_WIDTH) {
      tk_.run({"grid", "columnconfigure", ".", 0, "-weight", 0, "-minsize", tok::SIDEBAR_WIDTH});
      applied_sidebar_width_ = tok::SIDEBAR_WIDTH;
    }
    if (!function_frame_ || !function_frame_->alive()) return;
    const int width = compute_function_column_width();
    // Window events are frequent. An unchanged width ends here, so the grid is not asked to lay
    // out the window again for nothing.
    if (applied_function_width_ == width) return;
    if (tk_.run({"winfo", "ismapped", function_frame_->path()}) != "1") {
      // Not on screen yet: no minimum now, and the width is not recorded, so
      // the first call once the column is shown still applies it.
      tk_.run({"grid", "columnconfigure", ".", 2, "-weight", 0, "-minsize", 0});
      return;
    }
    applied_function_width_ = width;
    tk_.run({"grid", "columnconfigure", ".", 2, "-weight", 0, "-minsize", width});
  } catch (...) {
  }
}

std::string MainWindow::window_state() {
  auto r = tk_.call({"wm", "state", "."});
  return r ? *r : std::string("normal");
}

double MainWindow::mono_now() { return opt_.monotonic ? opt_.monotonic() : opt_.clock->now(); }

// Called with a size from <Configure> and without one from <Map>, where only the window state can
// have changed. Each change restarts the timers, so they count from the last one. With changes at
// 0, 40 and 70 ms in the normal state, the quick refit comes at 150 ms and the first settle check
// at 330 ms.
void MainWindow::on_main_window_configure(std::optional<std::pair<int, int>> size) {
  try {
    std::string state = "normal";
    try {
      state = window_state();
    } catch (...) {
    }
    const bool state_changed = state != last_window_state_;
    bool size_changed = false;
    if (size) {
      size_changed = last_configure_size_ != size;
      last_configure_size_ = size;
    }
    // The flag stays set until a refresh has run, so size changes that follow a maximise or
    // restore within that time also use the shorter 50 ms delay.
    if (state_changed) {
      force_immediate_on_resize_ = true;
      last_window_state_ = state;
    }
    if (state_changed || size_changed) {
      if (resize_timer) after_cancel(*resize_timer);
      resize_timer = after(force_immediate_on_resize_ ? 50 : 80, [this] { refresh_preview_after_resize(); });
      set_preview_resample_mode(true);
      last_resize_activity_ = mono_now();
      if (resize_settle_job_) after_cancel(*resize_settle_job_);
      resize_settle_job_ = after(260, [this] { finalize_resize_render(); });
    }
    // This is outside the test above on purpose: the function column may have come on screen
    // without any change of size, and its minimum width is applied only once it is mapped.
    if (column_width_job_) after_cancel(*column_width_job_);
    column_width_job_ = after(80, [this] {
      column_width_job_.reset();
      apply_adaptive_column_widths();
    });
  } catch (...) {
  }
}

// The tool put into fast mode is remembered by a weak pointer, which does not keep it alive. If
// the user drags with tool A shown and switches to B before the window settles, the return to high
// quality reaches both A and B; otherwise A would stay in fast mode.
void MainWindow::set_preview_resample_mode(bool fast) {
  std::vector<std::shared_ptr<tools::HostedModule>> targets;
  auto module = current_tool;
  if (!fast) {
    if (auto old = fast_resample_module_.lock(); old && old != module) targets.push_back(old);
    fast_resample_module_.reset();
  } else if (module) {
    fast_resample_module_ = module;
  }
  if (module) targets.push_back(module);
  preview_fast_resample_ = fast;
  for (auto& t : targets) {
    try {
      t->set_preview_fast_resample(fast);
    } catch (...) {
    }
  }
}

void MainWindow::refresh_preview_after_resize(bool force_immediate) {
  // The timer has fired, so its id is dropped first; a later event must not try to cancel it.
  resize_timer.reset();
  auto tool = current_tool;
  if (!tool) {
    // Nothing to redraw: the tool shown later fits itself. A state change
    // kept for later would make the user's next resize redraw at once.
    force_immediate_on_resize_ = false;
    return;
  }
  try {
    // After a change of window state the layout may still be moving, so the immediate redraw is
    // followed by two checks, 150 and 400 ms later. resize_checks_due_ counts those still to come:
    // it rises only when a timer was really set, and falls as each one runs.
    if (force_immediate_on_resize_ || force_immediate) {
      force_immediate_preview_update(tool);
      force_immediate_on_resize_ = false;
      for (int ms : {150, 400}) {
        const auto id = after(ms, [this] {
          --resize_checks_due_;
          ensure_preview_updated_after_resize();
        });
        if (id) ++resize_checks_due_;
      }
    } else {
      tool->refit_preview();
    }
  } catch (...) {
  }
}

// The plain refit is the fallback when the immediate update throws. Only if both fail is a message
// printed, and it carries the first error.
void MainWindow::force_immediate_preview_update(const std::shared_ptr<tools::HostedModule>& tool) {
  try {
    tool->force_immediate_preview_update();
  } catch (const std::exception& e) {
    try {
      tool->refit_preview();
    } catch (...) {
      say(std::string("强制预览更新失败: ") + e.what());
    }
  }
}

void MainWindow::ensure_preview_updated_after_resize() {
  try {
    auto tool = current_tool;
    if (!tool || !tool->has_current_image()) return;
    const std::string canvas = tool->preview_canvas_path();
    if (canvas.empty()) return;
    // Pending layout work is finished first, so that the sizes read next are the final ones.
    tk_.update_idletasks();
    const int w = std::stoi(tk_.run({"winfo", "width", canvas}));
    const int h = std::stoi(tk_.run({"winfo", "height", canvas}));
    // Both sides must exceed 100 pixels, so a canvas of 640 by 100 is left alone, as is one that
    // is still 1 by 1.
    if (w > 100 && h > 100) tool->refit_preview();
  } catch (...) {
  }
}

void MainWindow::finalize_resize_render() {
  resize_settle_job_.reset();
  if (!can_run_after_callbacks()) return;
  // If the clock cannot be read, this default passes the test below and the final redraw takes
  // place instead of being put off again.
  double idle = 1.0;
  try {
    idle = mono_now() - last_resize_activity_;
  } catch (...) {
  }
  // The first check comes 260 ms after the last change, which is less than 0.32, so unless the
  // event loop ran late it waits another 200 ms. At about 0.46 it passes, and the high-quality
  // redraw follows.
  if (idle < 0.32) {
    resize_settle_job_ = after(200, [this] { finalize_resize_render(); });
    return;
  }
  // The mode must change before the refit, or the last redraw would still use fast resampling.
  set_preview_resample_mode(false);
  try {
    if (auto tool = current_tool; tool && tool->has_current_image()) tool->refit_preview();
  } catch (...) {
  }
}

bool MainWindow::is_function_area_visible() const {
  try {
    if (!function_frame_ || !function_frame_->alive()) return false;
    return const_cast<ui::tk::Tk&>(tk_).run({"winfo", "ismapped", function_frame_->path()}) == "1";
  } catch (...) {
    return false;
  }
}

void MainWindow::show_function_area() {
  if (!function_frame_ || !function_frame_->alive()) {
    say("❌ 功能区域框架不存在");
    return;
  }
  // A column that is in the grid while the main window itself is off screen is not mapped, yet it
  // will appear with the window. It therefore counts as shown already.
  const bool gridded = !tk_.run({"grid", "info", function_frame_->path()}).empty();
  if (is_function_area_visible() || (gridded && tk_.run({"winfo", "ismapped", "."}) != "1")) {
    say("✅ 功能区域已经显示");
    return;
  }
  // The minimum is set here directly, because apply_adaptive_column_widths would find the column
  // unmapped, or see the width recorded before it was hidden and do nothing.
  const int width = compute_function_column_width();
  tk_.run({"grid", "columnconfigure", ".", 2, "-weight", 0, "-minsize", width});
  applied_function_width_ = width;
  function_frame_->grid(
      {"-row", 0, "-column", 2, "-sticky", "nsew", "-padx", tok::GAP_COLUMN, "-pady", tok::GAP_WINDOW});
  tk_.update_idletasks();
  say("✅ 右侧功能区域已显示");
}

void MainWindow::hide_function_area() {
  if (function_frame_ && function_frame_->alive() && is_function_area_visible()) {
    tk_.run({"grid", "remove", function_frame_->path()});
    // A grid column keeps its minimum width even when empty, so without this a blank strip would
    // remain where the function area was.
    tk_.run({"grid", "columnconfigure", ".", 2, "-minsize", 0, "-weight", 0});
    tk_.update_idletasks();
    say("✅ 右侧功能区域已隐藏");
    return;
  }
  say("✅ 功能区域已经隐藏");
}

bool MainWindow::toggle_function_area() {
  try {
    if (is_function_area_visible()) {
      hide_function_area();
      return false;
    }
    show_function_area();
    return true;
  } catch (...) {
    // A failed step may have left the column in either state, so the answer is read from the
    // widget.
    return is_function_area_visible();
  }
}

// The result speaks for the design side only. The function side's content frame is rebuilt as well
// if its column exists, but a missing column does not make the call fail.
bool MainWindow::ensure_design_content_frame() {
  try {
    if (!design_frame_ || !design_frame_->alive()) {
      say("设计区域父容器不存在，无法创建内容区域");
      return false;
    }
    if (!design_content_frame_ || !design_content_frame_->alive()) {
      design_content_frame_ = design_frame_->add<th::Frame>({{"fg_color", "transparent"}});
      design_content_frame_->grid({"-row", 1, "-column", 0, "-sticky", "nsew", "-padx", 6, "-pady", pads(2, 8)});
      tk_.run({"grid", "columnconfigure", design_content_frame_->path(), 0, "-weight", 1});
      tk_.run({"grid", "rowconfigure", design_content_frame_->path(), 0, "-weight", 1});
      tk_.run({"grid", "columnconfigure", design_frame_->path(), 0, "-weight", 1});
      tk_.run({"grid", "rowconfigure", design_frame_->path(), 1, "-weight", 1});
      say("重新创建设计内容区域");
    }
    if (function_frame_ && function_frame_->alive() &&
        (!function_content_frame_ || !function_content_frame_->alive())) {
      function_content_frame_ = function_frame_->add<th::Frame>({{"fg_color", "transparent"}});
      function_content_frame_->grid({"-row", 1, "-column", 0, "-sticky", "nsew", "-padx", 8, "-pady", pads(6, 12)});
      tk_.run({"grid", "columnconfigure", function_content_frame_->path(), 0, "-weight", 1});
      tk_.run({"grid", "rowconfigure", function_content_frame_->path(), 0, "-weight", 1});
      say("重新创建功能内容区域");
    }
    return true;
  } catch (const std::exception& e) {
    say(std::string("确保设计内容区域失败: ") + e.what());
    return false;
  }
}

// Going through stateful gives the state cache the same object for a button on each call, here and
// in disable_navigation_buttons.
void MainWindow::enable_navigation_buttons() {
  if (nav_buttons_.empty()) return;
  try {
    for (auto& [k, b] : nav_buttons_)
      if (b && b->alive()) services::set_widget_state(stateful(stateful_widgets_, tk_, b), "normal");
  } catch (const std::exception& e) {
    say(std::string("启用导航按钮失败: ") + e.what());
  }
}

void MainWindow::disable_navigation_buttons() {
  if (nav_buttons_.empty()) return;
  try {
    for (auto& [k, b] : nav_buttons_)
      if (b && b->alive()) services::set_widget_state(stateful(stateful_widgets_, tk_, b), "disabled");
  } catch (const std::exception& e) {
    say(std::string("禁用导航按钮失败: ") + e.what());
  }
}

// Walks the themed widget tree below the column and gives "normal" to every live widget that has a
// state option. The states they had before are not looked at here.
void MainWindow::enable_function_area() {
  if (!function_frame_ || !function_frame_->alive()) return;
  try {
    for (const auto& c : function_frame_->children())
      if (c && c->alive()) set_state_recursive(stateful_widgets_, tk_, c.get(), "normal");
  } catch (const std::exception& e) {
    say(std::string("启用功能区域失败: ") + e.what());
  }
}

void MainWindow::disable_function_area() {
  if (!function_frame_ || !function_frame_->alive()) return;
  try {
    for (const auto& c : function_frame_->children())
      if (c && c->alive()) set_state_recursive(stateful_widgets_, tk_, c.get(), "disabled");
  } catch (const std::exception& e) {
    say(std::string("禁用功能区域失败: ") + e.what());
  }
}

// The children are asked from Tk rather than from the themed tree, so plain Tk widgets are removed
// too. The content frame itself stays for the next tool.
void MainWindow::clear_function_content() {
  if (!function_content_frame_ || !function_content_frame_->alive()) return;
  auto kids = tk_.split_list(tk_.run({"winfo", "children", function_content_frame_->path()}));
  if (!kids) return;
  for (const auto& k : *kids) tk_.call({"destroy", k});
}

// The two halves report their own errors, so trouble with the navigation buttons does not keep the
// function area from being switched.
void MainWindow::set_interactive_enabled(bool enabled) {
  try {
    if (enabled) {
      enable_navigation_buttons();
      enable_function_area();
    } else {
      disable_navigation_buttons();
      disable_function_area();
    }
  } catch (const std::exception& e) {
    say(std::string("切换交互状态失败: ") + e.what());
  }
}

}  // namespace kelvora::shell
