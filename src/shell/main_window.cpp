#include "shell/main_window.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>

#include "platform/output_muting.hpp"
#include "platform/single_instance.hpp"
#include "services/settings/setting_notices.hpp"
#include "platform/version.hpp"
#include "services/threads/async_processor.hpp"
#include "services/threads/call_marshaller.hpp"
#include "services/text/compliance_copy.hpp"
#include "services/threads/debounce_throttle.hpp"
#include "services/appearance/dpi_manager.hpp"
#include "services/logging/logger.hpp"
#include "services/threads/timer_manager.hpp"
#include "services/ui/app_icons.hpp"
#include "services/ui/loading_overlay.hpp"
#include "services/ui/ui_marshaller.hpp"
#include "services/appearance/ui_theme.hpp"

namespace kelvora::shell {

using ui::tk::Tk;
using ui::tk::Word;

void force_process_exit(int code) {
  try {
    std::cout.flush();
    std::cerr.flush();
  } catch (...) {
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

// ---- construction ----

namespace {

// The window's own tracked timers as a TimerHost: the marshaller polls through
// it, so its poll stops by itself once the window is closing.
class WindowTimerHost final : public TimerHost {
 public:
  explicit WindowTimerHost(std::weak_ptr<MainWindow> w) : w_(std::move(w)) {}
  std::string after(int delay_ms, Callback fn) override {
    auto w = w_.lock();
    if (!w) return {};
    return w->after(delay_ms, std::move(fn)).value_or("");
  }
  std::string after_idle(Callback fn) override {
    auto w = w_.lock();
    if (!w) return {};
    return w->after_idle(std::move(fn)).value_or("");
  }
  bool after_cancel(const std::string& id) override {
    auto w = w_.lock();
    if (!w || id.empty()) return false;
    auto r = w->after_cancel(id);
    return r.cancelled.value_or(true);
  }

 private:
  std::weak_ptr<MainWindow> w_;
};

}  // namespace

MainWindow::MainWindow(Tk& tk, MainWindowOptions options) : tk_(tk), opt_(std::move(options)), scope_(tk) {}

std::shared_ptr<MainWindow> MainWindow::create(Tk& tk, MainWindowOptions options) {
  // Workers hold the window for moments (a posted call, a task's report); the
  // last of them to let go may be one of them. The window's clean-up reaches
  // its widgets, tools and Tcl, so it always runs on the UI thread.
  std::shared_ptr<MainWindow> w(new MainWindow(tk, std::move(options)),
                                ui::tk::DeleteOnUiThread<MainWindow>{tk.ui_thread()});
  w->construct();
  return w;
}

void MainWindow::say(const std::string& line) {
  if (opt_.print) opt_.print(line);
  else platform::console_print(line);
}

void MainWindow::step(std::string_view name) {
  if (opt_.trace) opt_.trace(name);
}

void MainWindow::construct() {
  // 2. Closing flag, tracking set, UI thread.
  main_thread_ = std::this_thread::get_id();
  start_time_ = opt_.clock->now();
  root_ = ui::themed::Window::root(tk_);

  // 3. The worker-to-UI call queue, polling through our own tracked timers.
  // A worker's result wakes the event loop and runs as soon as the loop is
  // free, instead of waiting for the next poll (or longer, when the loop
  // sleeps on a loaded machine). Nothing runs once the window is closing.
  own_host_ = std::make_shared<WindowTimerHost>(weak_from_this());
  services::UiMarshallerOptions calls;
  calls.clock = opt_.clock;
  calls.idle_interval_ms = 60;
  calls.active_interval_ms = 15;
  calls.may_run = [weak = weak_from_this()] {
    auto w = weak.lock();
    return w && w->can_run_after_callbacks();
  };
  thread_calls_ = services::make_ui_marshaller(tk_, own_host_, std::move(calls));
  thread_calls_->start();
  try {
    services::set_default_marshaller(thread_calls_);
  } catch (...) {
  }
  try {
    services::register_marshaller_as_ui_scheduler(thread_calls_, *services::default_callback_scheduler());
  } catch (...) {
  }
  // The coalescing UI-update queue reaches the UI thread through this window.
  services::set_default_ui_root(own_host_);

  // 4. Title.
  try {
    title_ = get_window_title(TITLE_SUFFIX);
  } catch (...) {
    title_ = std::string(APP_NAME) + " - " + TITLE_SUFFIX;
  }
  tk_.run({"wm", "title", ".", title_});

  // 5. Withdrawn, sized, minimum size.
  tk_.run({"wm", "withdraw", "."});
  tk_.update_idletasks();
  auto [w, h] = compute_initial_window_size();
  tk_.run({"wm", "geometry", ".", std::to_string(w) + "x" + std::to_string(h)});
  tk_.run({"wm", "minsize", ".", std::min(1200, w), std::min(700, h)});

  // 6. Centre and show 100 ms later (a plain timer).
  after(100, startup_step([this] { center_main_window(); }));

  // 8-9. Window state, focus, and the window's own <Configure> handler
  // (child widgets' events reach it too and are told apart by %W).
  if (auto st = tk_.call({"wm", "state", "."})) last_window_state_ = *st;
  scope_.bind(".", "<Configure>", [this](const ui::tk::Args& a) {
    if (a.size() < 3 || a[0] != ".") return;
    try {
      on_main_window_configure(std::make_pair(std::stoi(a[1]), std::stoi(a[2])));
    } catch (...) {
    }
  }, {"%W", "%w", "%h"}, true);
  // The state is read when a <Configure> comes, and the first one comes while
  // the window is still being mapped ("iconic" then): the map itself is the
  // change to "normal", or the user's first resize would read as a restore.
  // The same holds for a restore from the task bar. A window taken off the
  // screen needs no redraw, only its state noted.
  scope_.bind(".", "<Map>", [this](const ui::tk::Args& a) {
    if (!a.empty() && a[0] == ".") on_main_window_configure(std::nullopt);
  }, {"%W"}, true);
  scope_.bind(".", "<Unmap>", [this](const ui::tk::Args& a) {
    if (!a.empty() && a[0] == ".") last_window_state_ = window_state();
  }, {"%W"}, true);
  try {
    services::set_window_icon(tk_, ".");
  } catch (...) {
  }

  // 11. Named timers and the start-up overlay (hidden after 1500 ms at the latest).
  // Everything both schedule belongs to the start-up.
  auto startup_timers = std::make_shared<StartupStepTimers>(own_host_, startup_steps_);
  timer_manager_ = std::make_unique<services::SafeTimerManager>(startup_timers);
  services::OverlayOptions overlay_options;
  overlay_options.timers = startup_timers;
  overlay_options.clock = opt_.clock;
  loading_controller_ = std::make_unique<services::LoadingOverlayController>(tk_, ".", overlay_options);
  loading_controller_->create_overlay(1500);

  // 12. The start-up schedule. Each call it makes once, directly or through a
  // step, is a step (startup_step): the start-up has ended when all have run.
  // The polls that run for the whole session are not steps, or the start-up
  // would never end: the call queue's poll, the UI-update queue's poll, the
  // announcement's and the version hint's refresh, the announcement strip's
  // own timers. Nor is the box a notice of the settings files opens: a notice
  // may come at any time, and its box waits for the user.
  after_idle(startup_step([this] { create_widgets_async(); }));
  timer_manager_->schedule_once("show_window", 50, [this] { show_window_with_overlay(); });
  timer_manager_->schedule_once("init_shortcuts", 1000, [this] { delayed_init_shortcuts(); });
  timer_manager_->schedule_once("module_loaded", 250, [this] { mark_loading_complete("module_loaded"); });
  // What happened to the settings files (a damaged one set aside at start, a
  // setting that could not be saved) is said in a box once the window is up.
  timer_manager_->schedule_once("setting_notices", 250, [this] { receive_setting_notices(); });

  // 13. Status.
  update_status("已就绪");

  // 14. The close box runs the shutdown.
  const std::string cmd = scope_.command([this] { on_closing(); });
  tk_.run({"wm", "protocol", ".", "WM_DELETE_WINDOW", cmd});
}

void MainWindow::receive_setting_notices() {
  std::weak_ptr<MainWindow> weak = weak_from_this();
  services::set_setting_notice_sink([weak](const services::SettingNotice& notice) {
    // Any thread, perhaps inside a writer's lock: the box is shown later, from the event loop.
    auto window = weak.lock();
    if (!window || window->is_closing()) return;
    window->after(0, [weak, notice] {
      auto w = weak.lock();
      if (!w || w->is_closing()) return;
      w->show_message(notice.title, notice.text, "warning");
    });
  });
  setting_notice_sink_installed_ = true;
}

MainWindow::~MainWindow() {
  if (setting_notice_sink_installed_) services::set_setting_notice_sink({});
  stop_watchdog();
  // Tools still held (a window dropped without closing, as in tests) are
  // disposed of while the window's timers and call queue still exist: their
  // clean-up calls back into the window.
  if (!closing_.load()) {
    auto tools = std::move(modules);
    if (current_tool) tools.emplace_back("", std::move(current_tool));
    for (auto& [key, tool] : tools) {
      if (!tool) continue;
      try {
        tool->cleanup_timers();
      } catch (...) {
      }
      try {
        tool->destroy();
      } catch (...) {
      }
    }
    tools.clear();
  }
  modules.clear();
  current_tool.reset();
  if (services::default_ui_root() == own_host_) services::set_default_ui_root(nullptr);
  if (thread_calls_) {
    if (!thread_calls_->stopped()) thread_calls_->stop();
    if (services::get_default_marshaller() == thread_calls_) services::set_default_marshaller(nullptr);
  }
}

std::pair<int, int> MainWindow::compute_initial_window_size() {
  std::optional<std::pair<int, int>> screen;
  try {
    if (opt_.screen_size) {
      screen = opt_.screen_size();
    } else {
      auto sw = tk_.call({"winfo", "screenwidth", "."});
      auto sh = tk_.call({"winfo", "screenheight", "."});
      if (sw && sh) screen = std::make_pair(std::stoi(*sw), std::stoi(*sh));
    }
  } catch (...) {
    screen.reset();
  }
  if (!screen || screen->first <= 1 || screen->second <= 1) return {WINDOW_BASE_WIDTH, WINDOW_BASE_HEIGHT};
  const int w = std::min(WINDOW_BASE_WIDTH, std::max(640, screen->first - 80));
  const int h = std::min(WINDOW_BASE_HEIGHT, std::max(480, screen->second - 120));
  return {w, h};
}

// ---- thread-safe timers ----

bool MainWindow::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

bool MainWindow::can_run_after_callbacks() const {
  if (closing_.load() || destroyed_) return false;
  auto r = const_cast<Tk&>(tk_).call({"winfo", "exists", "."});
  return r && *r == "1";
}

void MainWindow::track(const std::string& id) {
  if (!id.empty()) tracked_after_jobs_.insert(id);
}

void MainWindow::untrack(const std::string& id) {
  if (!id.empty()) tracked_after_jobs_.erase(id);
}

std::optional<std::string> MainWindow::after(int ms, std::function<void()> fn) {
  if (!fn) return std::nullopt;
  if (!is_main_thread()) return thread_calls_->post(std::move(fn), ms);
  auto self = weak_from_this();
  auto id_holder = std::make_shared<std::string>();
  std::string id = scope_.after(ms, [self, id_holder, fn = std::move(fn)] {
    auto w = self.lock();
    if (!w) return;
    w->untrack(*id_holder);
    if (!w->can_run_after_callbacks()) return;
    fn();
  });
  if (id.empty()) return std::nullopt;
  *id_holder = id;
  track(id);
  return id;
}

std::optional<std::string> MainWindow::after_idle(std::function<void()> fn) {
  if (!fn) return std::nullopt;
  if (!is_main_thread()) return thread_calls_->post(std::move(fn), 0);
  auto self = weak_from_this();
  auto id_holder = std::make_shared<std::string>();
  std::string id = scope_.after_idle([self, id_holder, fn = std::move(fn)] {
    auto w = self.lock();
    if (!w) return;
    w->untrack(*id_holder);
    if (!w->can_run_after_callbacks()) return;
    fn();
  });
  if (id.empty()) return std::nullopt;
  *id_holder = id;
  track(id);
  return id;
}

AfterCancelResult MainWindow::after_cancel(const std::string& id) {
  AfterCancelResult r;
  if (id.empty()) return r;
  if (services::ThreadSafeCallMarshaller::is_marshalled_id(id)) {
    r.cancelled = thread_calls_->cancel(id);
    return r;
  }
  if (!is_main_thread()) {
    auto self = weak_from_this();
    r.posted_id = thread_calls_->post(
        [self, id] {
          if (auto w = self.lock()) w->after_cancel_on_main(id);
        },
        0);
    return r;
  }
  after_cancel_on_main(id);
  return r;
}

void MainWindow::after_cancel_on_main(const std::string& id) {
  untrack(id);
  scope_.after_cancel(id);
}

void MainWindow::cancel_pending_after_jobs() {
  const auto ids = tracked_after_jobs_;
  for (const auto& id : ids) {
    try {
      after_cancel(id);
    } catch (...) {
    }
    tracked_after_jobs_.erase(id);
  }
}

std::shared_ptr<TimerHost> MainWindow::timer_host() { return own_host_; }

// ---- start-up schedule ----

void MainWindow::show_window_with_overlay() {
  try {
    tk_.run({"wm", "deiconify", "."});
    ensure_overlay_on_top();
    tk_.update_idletasks();
    mark_top_level();
    // Keyboard focus once the window is shown (a forced focus on a withdrawn
    // window leaves the toolkit's focus record pointing at nothing useful).
    take_focus_unless_a_box_holds_it();
  } catch (const std::exception& e) {
    say(std::string("显示窗口失败: ") + e.what());
  }
}

void MainWindow::mark_top_level() {
  if (pid_marked_) return;
  auto frame = tk_.call({"winfo", "id", "."});
  if (!frame) return;
  try {
    pid_marked_ = platform::mark_window_with_pid(std::stoul(*frame, nullptr, 16));
  } catch (...) {
  }
}

bool MainWindow::overlay_shown() const { return loading_controller_ && !loading_controller_->overlay().empty(); }

std::string MainWindow::overlay_path() const { return loading_controller_ ? loading_controller_->overlay() : ""; }

void MainWindow::ensure_overlay_on_top() {
  if (!overlay_shown()) return;
  const std::string p = loading_controller_->overlay();
  tk_.call({"lift", p});
  tk_.call({"raise", p});
}

void MainWindow::create_widgets_async() {
  try {
    tk_.update_idletasks();
    if (opt_.create_widgets) {
      opt_.create_widgets();
      ui_built_ = true;
    } else {
      create_widgets();
    }
    ensure_overlay_on_top();
    after(100, startup_step([this] { show_main_interface_directly(); }));
    after(150, startup_step([this] { ensure_overlay_on_top(); }));
  } catch (const std::exception& e) {
    say(std::string("异步创建界面失败: ") + e.what());
    try {
      if (opt_.create_widgets)
        opt_.create_widgets();
      else
        create_widgets();
      show_main_interface_directly();
      ensure_overlay_on_top();
    } catch (const std::exception& e2) {
      say(std::string("回退创建界面也失败: ") + e2.what());
    }
  }
}

void MainWindow::show_main_interface_directly() {
  try {
    ensure_design_content_frame();
    overlay_allowed_ = false;
    try {
      hide_loading_overlay();
    } catch (...) {
    }
    enable_navigation_buttons();
    enable_function_area();
    update_status("正在加载 " + get_module_display_name(DEFAULT_MODULE) + "...");
    show_startup_placeholder(DEFAULT_MODULE);
    after(60, startup_step([this] { show_module(DEFAULT_MODULE); }));
    last_interface_state_ = "main";
    after(500, startup_step([this] { force_refresh_button_states(); }));
    try {
      update_services()->main_interface_shown(*this);
    } catch (const std::exception& e) {
      say(std::string("启动更新与公告失败: ") + e.what());
    }
  } catch (const std::exception& e) {
    say(std::string("显示主界面失败: ") + e.what());
  }
}

// A box or dialog open in the window's first second holds the grab and the
// keyboard focus: the start-up steps leave both with it, so its keys (Return,
// Escape, Tab) keep working.
void MainWindow::take_focus_unless_a_box_holds_it() {
  if (!tk_.run({"grab", "current"}).empty()) return;
  tk_.call({"focus", "."});
}

void MainWindow::delayed_init_shortcuts() {
  if (opt_.deferred_setup) {
    try {
      opt_.deferred_setup();
    } catch (...) {
    }
    startup_focus_step_done_ = true;
    return;
  }
  // The main window binds no shortcuts of its own: it only takes the focus.
  try {
    take_focus_unless_a_box_holds_it();
  } catch (...) {
  }
  startup_focus_step_done_ = true;
  try {
    init_ui_performance_optimizations();
  } catch (...) {
  }
  try {
    auto& unifier = services::get_icon_unifier(tk_);
    unifier.register_window(".");
    unifier.patch_window_constructors();
    say("✅ 图标统一系统初始化成功");
  } catch (const std::exception& e) {
    say(std::string("⚠️ 图标统一系统初始化失败: ") + e.what());
  }
}

void MainWindow::show_startup_placeholder(const std::string& key) {
  namespace th = ui::themed;
  clear_startup_placeholder();
  if (!ensure_design_content_frame()) return;
  try {
    const th::Color faint("gray45", "gray65");
    placeholder_design_ = design_content_frame_->add<th::Frame>({{"fg_color", th::Color("gray94", "gray16")}});
    placeholder_design_->grid({"-row", 0, "-column", 0, "-sticky", "nsew", "-padx", 6, "-pady", 6});
    tk_.run({"grid", "rowconfigure", placeholder_design_->path(), 0, "-weight", 1});
    tk_.run({"grid", "columnconfigure", placeholder_design_->path(), 0, "-weight", 1});
    auto* box = placeholder_design_->add<th::Frame>({{"fg_color", "transparent"}});
    box->grid({"-row", 0, "-column", 0});
    box->add<th::Label>({{"text", "正在初始化 " + get_module_display_name(key)}, {"font", th::default_font(16, "bold")}})
        ->pack({"-pady", ui::tk::Word::list({"0", "10"})});
    placeholder_progress_ = box->add<th::ProgressBar>({{"width", 280}, {"mode", "indeterminate"}});
    placeholder_progress_->pack({"-pady", ui::tk::Word::list({"0", "8"})});
    placeholder_progress_->start();
    box->add<th::Label>({{"text", "首次加载会稍慢，请稍候..."}, {"font", th::default_font(12)}, {"text_color", faint}})
        ->pack();
    if (function_content_frame_) {
      placeholder_function_ = function_content_frame_->add<th::Frame>({{"fg_color", th::Color("gray94", "gray16")}});
      placeholder_function_->grid({"-row", 0, "-column", 0, "-sticky", "nsew", "-padx", 4, "-pady", 4});
      placeholder_function_
          ->add<th::Label>({{"text", "正在加载功能面板..."},
                            {"font", th::default_font(12)},
                            {"text_color", faint},
                            {"anchor", "w"}})
          ->pack({"-anchor", "w", "-padx", 10, "-pady", 10});
    }
  } catch (...) {
  }
}

void MainWindow::clear_startup_placeholder() {
  try {
    if (placeholder_progress_) placeholder_progress_->stop();
    if (placeholder_design_) placeholder_design_->destroy();
    if (placeholder_function_) placeholder_function_->destroy();
  } catch (...) {
  }
  placeholder_design_ = nullptr;
  placeholder_function_ = nullptr;
  placeholder_progress_ = nullptr;
}

void MainWindow::mark_loading_complete(const std::string& key) {
  try {
    loading_states_[key] = true;
    if (loading_complete()) after(150, startup_step([this] { hide_loading_overlay(); }));
  } catch (const std::exception& e) {
    say(std::string("标记加载完成失败: ") + e.what());
  }
}

bool MainWindow::loading_complete() const {
  return std::all_of(loading_states_.begin(), loading_states_.end(), [](const auto& p) { return p.second; });
}

void MainWindow::hide_loading_overlay() {
  if (loading_controller_) loading_controller_->hide_overlay();
}

void MainWindow::center_main_window() {
  if (!opt_.screen_size) {
    // The DPI functions: size adapted to the display scale, kept on the screen.
    try {
      auto [w, h] = compute_initial_window_size();
      tk_.run({"wm", "geometry", ".", services::dpi_manager().center_geometry(w, h, std::nullopt)});
      tk_.run({"wm", "deiconify", "."});
      return;
    } catch (...) {
    }
  }
  manual_center_window();
}

void MainWindow::manual_center_window() {
  try {
    tk_.update_idletasks();
    auto [w, h] = compute_initial_window_size();
    int sw = 0, sh = 0;
    if (opt_.screen_size) {
      if (auto s = opt_.screen_size()) std::tie(sw, sh) = *s;
    } else {
      sw = std::stoi(tk_.call({"winfo", "screenwidth", "."}).value());
      sh = std::stoi(tk_.call({"winfo", "screenheight", "."}).value());
    }
    const int x = std::max(0, (sw - w) / 2);
    const int y = std::max(0, (sh - h) / 2);
    tk_.run({"wm", "geometry", ".",
             std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y)});
    tk_.run({"wm", "deiconify", "."});
  } catch (...) {
    auto [w, h] = compute_initial_window_size();
    tk_.call({"wm", "geometry", ".", std::to_string(w) + "x" + std::to_string(h)});
    tk_.call({"wm", "deiconify", "."});
  }
}

// ---- shutdown ----

void MainWindow::arm_watchdog() {
  std::lock_guard lk(watchdog_mu_);
  if (watchdog_.joinable()) return;
  watchdog_cancel_ = false;
  const double secs = opt_.watchdog_seconds;
  auto exit_fn = opt_.force_exit ? opt_.force_exit : [](int code) { force_process_exit(code); };
  // Its own thread, not a Tk timer: a clean-up step that blocks the UI thread
  // must not keep the process alive.
  watchdog_ = std::thread([this, secs, exit_fn] {
    std::unique_lock lk(watchdog_mu_);
    if (watchdog_cv_.wait_for(lk, std::chrono::duration<double>(secs), [this] { return watchdog_cancel_; })) return;
    lk.unlock();
    exit_fn(0);
  });
}

void MainWindow::stop_watchdog() {
  std::thread t;
  {
    std::lock_guard lk(watchdog_mu_);
    watchdog_cancel_ = true;
    t = std::move(watchdog_);
  }
  watchdog_cv_.notify_all();
  if (t.joinable()) t.join();
}

void MainWindow::stop_all_timers() {
  for (const auto& [name, id] : event_throttle_timers) {
    try {
      after_cancel(id);
    } catch (...) {
    }
  }
  event_throttle_timers.clear();
}

void MainWindow::force_memory_cleanup() {
  try {
    // With the process ending right after the close, the tools' memory goes
    // with it: kept here, no tool's pictures are freed one by one on the way.
    if (opt_.end_process) {
      for (auto& entry : modules) kept_until_exit_.push_back(entry.second);
      kept_until_exit_.push_back(current_tool);
    }
    ui_update_queue.clear();
    modules.clear();
    current_tool.reset();
    announce_bar.reset();
  } catch (const std::exception& e) {
    say(std::string("内存清理失败: ") + e.what());
  }
}

// Every top-level window of the application (the main window, the
// recorder, dialogs and their boxes) leaves the screen now: withdrawn, and
// the requests sent to the display before anything else happens.
void MainWindow::take_windows_off_screen() {
  try {
    auto tops = tk_.call({"wm", "stackorder", "."});
    if (tops) {
      if (auto list = tk_.split_list(tops.value()))
        for (const auto& top : list.value()) tk_.call({"wm", "withdraw", top});
    }
    tk_.call({"wm", "withdraw", "."});
    // A round trip to the display sends what the withdrawals queued.
    tk_.call({"winfo", "pointerxy", "."});
  } catch (const std::exception& e) {
    say(std::string("[ERROR] 窗口关闭流程异常: ") + e.what());
  }
}

void MainWindow::on_closing() {
  // 1. Once only; from here on tracked timers do nothing and the marshaller stops polling.
  if (closing_.exchange(true)) return;
  auto keep = shared_from_this();  // a step may drop the last outside reference
  step("closing");
  try {
    say("[DEBUG] 开始关闭程序...");
    // 2. Hard-exit watchdog.
    arm_watchdog();
    step("watchdog");
    // 3. Announcement bar.
    try {
      if (announce_bar) announce_bar->destroy();
    } catch (const std::exception& e) {
      say(std::string("[ERROR] 清理公告栏失败: ") + e.what());
    }
    announce_bar.reset();
    step("announce_bar");
    // 4. Timers kept in fields.
    for (auto* f : {&announce_auto_update_after_id, &background_version_hint_after_id, &default_module_warmup_job,
                    &resize_timer}) {
      try {
        if (*f) after_cancel(**f);
      } catch (...) {
      }
      f->reset();
    }
    step("timer_fields");
    // 5. UI-update list.
    ui_update_queue.clear();
    step("ui_update_queue");
    // 6. Every tracked timer.
    try {
      cancel_pending_after_jobs();
    } catch (const std::exception& e) {
      say(std::string("[ERROR] 取消挂起 after 任务失败: ") + e.what());
    }
    step("tracked_timers");
    // 7. Current tool.
    std::shared_ptr<tools::HostedModule> current = current_tool;
    current_tool.reset();
    if (current) {
      try {
        current->cleanup_timers();
      } catch (const std::exception& e) {
        say(std::string("[ERROR] 清理当前模块失败: ") + e.what());
      }
      try {
        current->destroy();
      } catch (const std::exception& e) {
        say(std::string("[ERROR] 销毁当前模块失败: ") + e.what());
      }
    }
    step("current_module");
    // 8. Every other cached tool, in map order, each once.
    for (const auto& [key, m] : modules) {
      if (!m || m == current) continue;
      try {
        m->cleanup_timers();
      } catch (const std::exception& e) {
        say("[ERROR] 销毁模块 " + key + " 失败: " + e.what());
      }
      try {
        m->destroy();
      } catch (const std::exception& e) {
        say("[ERROR] 销毁模块 " + key + " 失败: " + e.what());
      }
    }
    step("cached_modules");
    // 9. Named timers and the overlay.
    try {
      if (timer_manager_) timer_manager_->destroy();
      say("[DEBUG] 定时器管理器已清理");
    } catch (const std::exception& e) {
      say(std::string("[ERROR] 清理定时器管理器失败: ") + e.what());
    }
    try {
      if (loading_controller_) loading_controller_->destroy();
      say("[DEBUG] 加载控制器已清理");
    } catch (const std::exception& e) {
      say(std::string("[ERROR] 清理加载控制器失败: ") + e.what());
    }
    step("timer_manager_and_overlay");
    // 10. Event-throttle timers.
    try {
      stop_all_timers();
      say("[DEBUG] 传统定时器已停止");
    } catch (const std::exception& e) {
      say(std::string("[ERROR] 停止传统定时器失败: ") + e.what());
    }
    step("event_throttle_timers");
    // 11. Drop references (tools are shared: a worker still rendering one keeps it alive).
    force_memory_cleanup();
    step("memory_cleanup");
    // 12. Background tasks and the worker pool (not waited for).
    try {
      if (opt_.stop_background_tasks) opt_.stop_background_tasks();
    } catch (...) {
    }
    try {
      if (opt_.shutdown_worker_pool) opt_.shutdown_worker_pool();
    } catch (...) {
    }
    step("worker_pool");
    say("[DEBUG] 清理完成，准备退出");
    // 13. The call queue: later posts from workers are refused.
    try {
      thread_calls_->stop();
      if (services::get_default_marshaller() == thread_calls_) services::set_default_marshaller(nullptr);
      services::set_ui_scheduler(nullptr, nullptr);
      if (services::default_ui_root() == own_host_) services::set_default_ui_root(nullptr);
    } catch (...) {
    }
    step("marshaller");
    // 14. The window.
    if (opt_.end_process) {
      take_windows_off_screen();
      step("window");
      tk_.quit(0);
      step("quit");
      opt_.end_process(tk_.exit_code().value_or(0));
      return;
    }
    try {
      tk_.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", ""});
      auto r = tk_.call({"destroy", "."});
      if (!r) throw std::runtime_error(r.error());
      destroyed_ = true;
    } catch (const std::exception& e) {
      say(std::string("[ERROR] 窗口关闭流程异常: ") + e.what());
    }
    step("window");
  } catch (const std::exception& e) {
    say(std::string("[ERROR] 窗口关闭流程异常: ") + e.what());
  }
  // 15. In every case, end the event loop.
  tk_.quit(0);
  step("quit");
}

}  // namespace kelvora::shell
