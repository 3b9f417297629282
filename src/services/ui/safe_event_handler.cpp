/*
 * Covers a parent widget with a frame that carries a message and a progress bar, and binds click
 * and key events on that frame through a throttle. Creation places and raises the frame, binds the
 * events, fills in the content and then arms the auto-hide timer; hiding undoes this and gives the
 * focus back to the parent. The overlay's path doubles as its state: it is empty whenever no frame
 * stands. Failed Tk calls are logged, not thrown.
 */
#include "services/ui/safe_event_handler.hpp"

#include <atomic>

#include "services/logging/service_console.hpp"
#include "ui/themed/theme.hpp"
#include "ui/tk/timer_host.hpp"

namespace kelvora::services {

namespace {

// Turns the event number that Tk puts in for %T into a name. Numbers outside the table come back
// unchanged: "4" gives "ButtonPress", "22" stays "22".
std::string event_type_name(const std::string& number) {
  static const std::pair<const char*, const char*> names[] = {
      {"2", "KeyPress"},   {"3", "KeyRelease"}, {"4", "ButtonPress"}, {"5", "ButtonRelease"},
      {"6", "Motion"},     {"7", "Enter"},      {"8", "Leave"},       {"9", "FocusIn"},
      {"10", "FocusOut"},  {"38", "MouseWheel"}};
  for (const auto& [n, name] : names)
    if (number == n) return name;
  return number;
}

const char* const kClickEvents[] = {"<Button-1>", "<Button-2>", "<Button-3>", "<Double-Button-1>"};
const char* const kKeyEvents[] = {"<Key>", "<KeyPress>", "<KeyRelease>"};

}  // namespace

SafeEventHandler::SafeEventHandler(ui::tk::Tk& tk, std::shared_ptr<Clock> clock)
    : tk_(tk), clock_(clock ? std::move(clock) : system_clock()), scope_(tk) {}

Status SafeEventHandler::safe_bind(const std::string& widget, const std::string& event, Handler callback) {
  return scope_.bind(
      widget, event,
      [this, callback = std::move(callback)](const ui::tk::Args& a) -> std::string {
        // The clock gives seconds and the throttle counts in milliseconds. With a limit of 50 and
        // the last event at 1000, one at 1040 gets "break" and does not move the mark, so one at
        // 1050 passes. The mark belongs to the handler, not to a binding: a key press right after
        // a click is throttled too.
        const double now = clock_->wall_time() * 1000.0;
        if (now - last_event_time_ < event_throttle_ms) return "break";
        last_event_time_ = now;
        if (!callback) return "";
        EventInfo info;
        info.type = event_type_name(a.size() > 0 ? a[0] : "");
        info.keysym = a.size() > 1 && !a[1].empty() && a[1] != "??" ? a[1] : "unknown";
        try {
          return callback(info);
        } catch (const ui::tk::ExitRequest&) {
          // An exit request has to get past the catch-all below, which would otherwise turn it
          // into a log line.
          throw;
        } catch (...) {
          console_print("[ERROR] 事件处理异常: " + current_exception_text());
          return "";
        }
      },
      {"%T", "%K"});
}

void SafeEventHandler::create_loading_blocker(const std::string& widget) {
  auto click = [](const EventInfo& e) {
    console_print("[DEBUG] 阻止点击事件: " + e.type);
    return std::string();
  };
  auto key = [](const EventInfo& e) {
    console_print("[DEBUG] 阻止键盘事件: " + e.keysym);
    return std::string();
  };
  for (const char* ev : kClickEvents) safe_bind(widget, ev, click);
  for (const char* ev : kKeyEvents) safe_bind(widget, ev, key);
}

void SafeEventHandler::unbind_all_safe(const std::string& widget) {
  // In Tk an empty script removes the binding. This works on the widget directly and not through
  // scope_, so it covers whatever is bound to these sequences there.
  for (const char* ev : kClickEvents) (void)tk_.call({"bind", widget, ev, ""});
  for (const char* ev : kKeyEvents) (void)tk_.call({"bind", widget, ev, ""});
  console_print("[DEBUG] 所有事件绑定已安全解除");
}

// ---------------------------------------------------------------------------

LoadingOverlayManager::LoadingOverlayManager(ui::tk::Tk& tk, std::string parent, OverlayOptions options)
    : tk_(tk), parent_(std::move(parent)), options_(std::move(options)), event_handler_(tk, options_.clock) {
  if (!options_.timers) options_.timers = std::make_shared<ui::tk::TkTimerHost>(tk);
  if (!options_.dark) options_.dark = [] { return ui::themed::appearance() == ui::themed::Appearance::Dark; };
}

LoadingOverlayManager::~LoadingOverlayManager() {
  // Revoked first, so that a timer callback that still runs sees the dead watch and does not touch
  // this object.
  alive_.revoke();
  if (!auto_hide_timer_.empty()) options_.timers->after_cancel(auto_hide_timer_);
}

void LoadingOverlayManager::create_overlay(int timeout_ms) {
  static std::atomic<unsigned> counter{0};
  const bool dark = options_.dark && options_.dark();
  const std::string bg = dark ? "#2b2b2b" : "#f0f0f0";
  // The root's path is already a dot, so it is dropped to avoid a double one: "." gives
  // ".klvr_loading_overlay1", while ".main" gives ".main.klvr_loading_overlay1". The counter is
  // shared by all managers in the process, so no path is used twice.
  const std::string path = (parent_ == "." ? std::string() : parent_) + ".klvr_loading_overlay" +
                           std::to_string(++counter);
  auto made = tk_.call({"frame", path, "-background", bg, "-borderwidth", 0, "-highlightthickness", 0});
  if (!made) {
    console_print("[ERROR] 创建加载遮罩失败: " + made.error());
    return;
  }
  overlay_ = path;
  // Relative width and height of 1 keep the frame as large as the parent through resizes, and
  // raising it puts it above its siblings.
  auto placed = tk_.call({"place", path, "-x", 0, "-y", 0, "-relwidth", 1, "-relheight", 1});
  if (placed) placed = tk_.call({"raise", path});
  if (!placed) {
    console_print("[ERROR] 创建加载遮罩失败: " + placed.error());
    (void)tk_.call({"destroy", path});
    // Callers read an empty path as a failed creation, so it must not keep naming the destroyed
    // frame.
    overlay_.clear();
    return;
  }
  event_handler_.create_loading_blocker(path);
  create_loading_content();
  if (timeout_ms > 0) {
    const LifeWatch watch = alive_.watch();
    auto_hide_timer_ = options_.timers->after(timeout_ms, [this, watch] {
      if (!watch.alive()) return;
      // This timer has fired, so its id is dropped before hide_overlay() could try to cancel it.
      auto_hide_timer_.clear();
      hide_overlay();
    });
  }
  is_visible_ = true;
  console_print("[DEBUG] 加载遮罩已创建，" + std::to_string(timeout_ms) + "ms后自动隐藏");
}

void LoadingOverlayManager::create_loading_content() {
  const bool dark = options_.dark && options_.dark();
  const std::string bg = dark ? "#2b2b2b" : "#f0f0f0";
  const std::string fg = dark ? "#DCE4EE" : "gray10";
  const std::string label = overlay_ + ".loading_label";
  auto r = tk_.call({"label", label, "-text", kText, "-font",
                     ui::tk::Word::list({"Microsoft YaHei UI", "18", "bold"}), "-background", bg, "-foreground", fg});
  if (r) r = tk_.call({"place", label, "-relx", 0.5, "-rely", 0.45, "-anchor", "center"});
  if (!r) {
    console_print("[ERROR] 创建加载内容失败: " + r.error());
    return;
  }
  // Recorded only once the label is made and placed. The bar below follows the same rule, so
  // hide_overlay() never sends "stop" to a bar that failed to start. A failure here leaves the
  // cover itself standing.
  loading_label_ = label;
  const std::string bar = overlay_ + ".progress_bar";
  r = tk_.call({"ttk::progressbar", bar, "-length", 300, "-mode", "indeterminate"});
  if (r) r = tk_.call({"place", bar, "-relx", 0.5, "-rely", 0.55, "-anchor", "center"});
  if (r) r = tk_.call({bar, "start"});
  if (!r) {
    console_print("[ERROR] 创建加载内容失败: " + r.error());
    return;
  }
  progress_bar_ = bar;
}

void LoadingOverlayManager::hide_overlay() {
  if (overlay_.empty() || !is_visible_) return;
  console_print("[DEBUG] 开始隐藏加载遮罩");
  if (!auto_hide_timer_.empty()) {
    options_.timers->after_cancel(auto_hide_timer_);
    auto_hide_timer_.clear();
  }
  if (!progress_bar_.empty()) (void)tk_.call({progress_bar_, "stop"});
  event_handler_.unbind_all_safe(overlay_);
  // Tk destroys the label and the bar along with their frame. The members are cleared even if the
  // call fails, so a second hide returns at the top.
  auto r = tk_.call({"destroy", overlay_});
  overlay_.clear();
  loading_label_.clear();
  progress_bar_.clear();
  is_visible_ = false;
  if (!r) {
    console_print("[ERROR] 隐藏加载遮罩失败: " + r.error());
    return;
  }
  (void)tk_.call({"focus", parent_});
  console_print("[DEBUG] 加载遮罩已隐藏，界面可正常交互");
}

void LoadingOverlayManager::force_hide() {
  if (!is_visible_) return;
  console_print("[WARNING] 强制隐藏加载遮罩");
  hide_overlay();
}

std::shared_ptr<LoadingOverlayManager> create_safe_loading_overlay(ui::tk::Tk& tk, const std::string& parent,
                                                                   OverlayOptions options) {
  return std::make_shared<LoadingOverlayManager>(tk, parent, std::move(options));
}

}  // namespace kelvora::services
