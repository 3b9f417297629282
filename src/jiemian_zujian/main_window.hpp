#pragma once
// The application's single window: the Tk root ".", built withdrawn. It owns
// the worker-to-UI call marshaller, the named start-up timers, the start-up
// overlay and the tools, and it is the one way the application is closed.
//
// Threads: everything here runs on the UI thread except after(), after_idle()
// and after_cancel(), which any thread may call (off the UI thread they post
// to the marshaller and never touch Tk).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::services {
class ThreadSafeCallMarshaller;
class SafeTimerManager;
}  // namespace kelvora::services

namespace kelvora::shell {

// What the shell needs of a tool until the module framework exists.
class ToolModule {
 public:
  virtual ~ToolModule() = default;
  virtual void cleanup_timers() {}
  virtual void destroy() {}
};

// Something the window holds that has its own destroy (the announcement bar).
class Destroyable {
 public:
  virtual ~Destroyable() = default;
  virtual void destroy() = 0;
};

// The full-window start-up overlay ("正在加载，请稍候..."), hidden by whichever
// of the milestone, the main interface or its own time-out comes first.
class StartupOverlay {
 public:
  StartupOverlay(ui::tk::Tk& tk, const std::string& parent, int timeout_ms);
  ~StartupOverlay();
  void lift();
  void hide();  // idempotent
  bool shown() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  ui::tk::Tk& tk_;
  ui::tk::Scope scope_;
  std::string path_;
  std::string bar_;
};

struct MainWindowOptions {
  std::shared_ptr<Clock> clock = system_clock();
  // Screen size source; empty reads Tk's winfo screenwidth/screenheight.
  std::function<std::optional<std::pair<int, int>>()> screen_size;
  // The hard-exit watchdog: how long after the close request, and what it calls.
  double watchdog_seconds = 3.0;
  std::function<void(int)> force_exit;  // default: flush and _exit
  // Shutdown collaborators (process-wide services); each failure is caught.
  std::function<void()> stop_background_tasks;
  std::function<void()> shutdown_worker_pool;  // without waiting
  // Step names of the shutdown, in order (tests read them back).
  std::function<void(std::string_view)> trace;
  // Console print path (muted in normal runs).
  std::function<void(std::string_view)> print;
  // Start-up hooks filled in by the layout and module host as they arrive.
  std::function<void()> create_widgets;
  std::function<void(const std::string& key)> show_module;
  std::function<void()> deferred_setup;
};

struct AfterCancelResult {
  std::optional<bool> cancelled;         // for a marshaller id: the marshaller's answer
  std::optional<std::string> posted_id;  // off the UI thread with a Tk id: the posted cancel
};

class MainWindow : public std::enable_shared_from_this<MainWindow> {
 public:
  static constexpr int WINDOW_BASE_WIDTH = 1440;
  static constexpr int WINDOW_BASE_HEIGHT = 860;
  static constexpr const char* TITLE_SUFFIX = "图像创作与版权保护工具";
  static constexpr const char* DEFAULT_MODULE = "raster_interference";

  // Builds the window withdrawn and sets the start-up schedule; the caller then
  // runs the event loop. Must be called on the thread that owns `tk`.
  static std::shared_ptr<MainWindow> create(ui::tk::Tk& tk, MainWindowOptions options = {});
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // --- thread-safe timers (any thread) ---
  // Runs fn on the UI thread after ms. Tk id on the UI thread (tracked, skipped
  // once closing); marshaller id "thread-call-N" elsewhere; nothing when refused.
  std::optional<std::string> after(int ms, std::function<void()> fn);
  std::optional<std::string> after_idle(std::function<void()> fn);
  AfterCancelResult after_cancel(const std::string& id);
  bool is_main_thread() const;
  bool can_run_after_callbacks() const;
  // A TimerHost over after/after_idle/after_cancel (for services).
  std::shared_ptr<TimerHost> timer_host();

  // --- shutdown ---
  void on_closing();
  bool is_closing() const { return closing_.load(); }

  // --- state ---
  std::pair<int, int> compute_initial_window_size();
  const std::string& title() const { return title_; }
  const std::string& status_text() const { return last_status_message_; }
  void update_status(const std::string& text);
  std::shared_ptr<services::ThreadSafeCallMarshaller> marshaller() const { return thread_calls_; }
  size_t tracked_after_jobs() const { return tracked_after_jobs_.size(); }
  bool is_tracked(const std::string& id) const { return tracked_after_jobs_.count(id) > 0; }
  bool overlay_shown() const { return overlay_ && overlay_->shown(); }
  bool loading_complete() const;
  ui::tk::Tk& tk() { return tk_; }

  // Tools (the module host fills these; the shutdown disposes of them).
  std::shared_ptr<ToolModule> current_module;
  std::vector<std::pair<std::string, std::shared_ptr<ToolModule>>> modules;  // in insertion order
  std::shared_ptr<Destroyable> announce_bar;
  // Pending timers other parts keep here; cancelled at shutdown.
  std::optional<std::string> announce_auto_update_after_id;
  std::optional<std::string> background_version_hint_after_id;
  std::optional<std::string> default_module_warmup_job;
  std::optional<std::string> resize_timer;
  std::map<std::string, std::string> event_throttle_timers;
  std::vector<std::function<void()>> ui_update_queue;

 private:
  MainWindow(ui::tk::Tk& tk, MainWindowOptions options);
  void construct();
  void step(std::string_view name);
  void say(const std::string& line);
  void track(const std::string& id);
  void untrack(const std::string& id);
  void cancel_pending_after_jobs();
  void after_cancel_on_main(const std::string& id);
  void arm_watchdog();
  void stop_watchdog();
  // Start-up schedule.
  void show_window_with_overlay();
  void ensure_overlay_on_top();
  void mark_top_level();
  void create_widgets_async();
  void show_main_interface_directly();
  void delayed_init_shortcuts();
  void mark_loading_complete(const std::string& key);
  void hide_loading_overlay();
  void center_main_window();
  void manual_center_window();
  void stop_all_timers();
  void force_memory_cleanup();

  ui::tk::Tk& tk_;
  MainWindowOptions opt_;
  ui::tk::Scope scope_;
  std::atomic<bool> closing_{false};
  std::set<std::string> tracked_after_jobs_;
  std::thread::id main_thread_;
  std::shared_ptr<services::ThreadSafeCallMarshaller> thread_calls_;
  std::shared_ptr<TimerHost> own_host_;
  std::unique_ptr<services::SafeTimerManager> timer_manager_;
  std::unique_ptr<StartupOverlay> overlay_;
  std::map<std::string, bool> loading_states_{{"module_loaded", false}};
  std::string title_;
  std::string last_status_message_;
  bool ui_built_ = false;
  bool overlay_allowed_ = false;
  std::string last_interface_state_ = "main";
  std::string last_window_state_ = "normal";
  double start_time_ = 0;
  bool destroyed_ = false;
  bool pid_marked_ = false;

  // Watchdog thread: sleeps, then ends the process, unless the window object
  // itself goes away first (tests).
  std::thread watchdog_;
  std::mutex watchdog_mu_;
  std::condition_variable watchdog_cv_;
  bool watchdog_cancel_ = false;
};

// Flushes the standard streams and ends the process at once with `code`,
// without running exit handlers.
[[noreturn]] void force_process_exit(int code);

}  // namespace kelvora::shell
