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
#include "shell/browser_opener.hpp"
#include "shell/help_settings.hpp"
#include "shell/startup_step_count.hpp"
#include "tools/framework/host_api.hpp"
#include "tools/gif_recorder/window/gif_recorder_window.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/message_box.hpp"
#include "ui/themed/themed.hpp"
#include "ui/themed/widget_ref.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::services {
class ThreadSafeCallMarshaller;
class SafeTimerManager;
class LoadingOverlayController;
class StatefulWidget;
}  // namespace kelvora::services

namespace kelvora::shell {

class MainWindow;

// What the help entries need of the updates-and-feedback side (the about
// page's version block, the feedback form). The defaults stand in until that
// side exists: a neutral version block and a notice instead of the form.
class UpdateServices {
 public:
  virtual ~UpdateServices() = default;
  // Draws the about page's version block into `body`.
  virtual void render_about_version_section(MainWindow& window, ui::themed::Widget& body);
  virtual void about_check_version_update(MainWindow& window);
  virtual void about_open_download_url(MainWindow& window);
  virtual void open_feedback_dialog(MainWindow& window);
  // Fills the announcement slot above the design area (`container`, a plain
  // frame 38 px high). Default: a still line "📢 暂无公告".
  virtual void build_announce_strip(MainWindow& window, const std::string& container);
  // Once, when the sidebar has built the about button.
  virtual void attach_about_update_badge(MainWindow& window, ui::themed::Button& about_button);
  // After the about page is built (its buttons exist now).
  virtual void about_page_opened(MainWindow& window);
  // Each time the main interface is shown.
  virtual void main_interface_shown(MainWindow& window);
};

// Something the window holds that has its own destroy (the announcement bar).
class Destroyable {
 public:
  virtual ~Destroyable() = default;
  virtual void destroy() = 0;
};

struct MainWindowOptions {
  std::shared_ptr<Clock> clock = system_clock();
  // Screen size source; empty reads Tk's winfo screenwidth/screenheight.
  std::function<std::optional<std::pair<int, int>>()> screen_size;
  // The hard-exit watchdog: how long after the close request, and what it calls.
  double watchdog_seconds = 3.0;
  std::function<void(int)> force_exit;  // default: flush and _exit
  // When set (the application), the close sequence ends with it in place of
  // taking the window apart: every window of the application leaves the
  // screen at once and this ends the process with the loop's exit code.
  // Destroying the widgets would free every picture Tk holds one by one,
  // after the window has already gone from the screen (about 0.9 s per GB
  // on this project's machines); the process's end gives all of it back at
  // once. Empty (tests): the window is destroyed and the loop ends.
  std::function<void(int)> end_process;
  // Shutdown collaborators (process-wide services); each failure is caught.
  std::function<void()> stop_background_tasks;
  std::function<void()> shutdown_worker_pool;  // without waiting
  // Step names of the shutdown, in order (tests read them back).
  std::function<void(std::string_view)> trace;
  // Console print path (muted in normal runs).
  std::function<void(std::string_view)> print;
  // Start-up hooks filled in by the layout and module host as they arrive.
  // (Tests only: empty runs the real layout and module host.)
  std::function<void()> create_widgets;
  std::function<void(const std::string& key)> show_module;
  std::function<void()> deferred_setup;
  // Native dialogs; default: the process-wide dialog service.
  std::shared_ptr<ui::DialogService> dialogs;
  // The maker's contact data and web addresses.
  HelpSettings help;
  // Opens web pages; default: xdg-open.
  std::shared_ptr<BrowserOpener> browser;
  // The updates-and-feedback side; default: the stand-ins above.
  std::shared_ptr<UpdateServices> updates;
  // Opens the screen recorder window with the main window as parent and
  // returns its Tk path; throws ComponentMissing when the recorder cannot be
  // loaded. Default: the GifRecorderWindow, built with `recorder_window`
  // (its message boxes go through this window's dialog service).
  std::function<std::string(MainWindow&)> open_recorder_window;
  gif_recorder::GifRecorderWindowOptions recorder_window;
  // Where the appearance choice is saved; default: the preference file.
  std::function<bool(const std::string& mode)> save_appearance;
  // Monotonic seconds for the resize pipeline; default: the clock above.
  std::function<double()> monotonic;
};

struct AfterCancelResult {
  std::optional<bool> cancelled;         // for a marshaller id: the marshaller's answer
  std::optional<std::string> posted_id;  // off the UI thread with a Tk id: the posted cancel
};

class MainWindow : public std::enable_shared_from_this<MainWindow>, public tools::ModuleHostWindow {
 public:
  static constexpr int WINDOW_BASE_WIDTH = 1440;
  static constexpr int WINDOW_BASE_HEIGHT = 860;
  static constexpr const char* TITLE_SUFFIX = "图像创作与版权保护工具";
  static constexpr const char* DEFAULT_MODULE = "raster_interference";
  // The keys the host knows, in the order it tests them.
  static const std::vector<std::string>& module_keys();

  // Builds the window withdrawn and sets the start-up schedule; the caller then
  // runs the event loop. Must be called on the thread that owns `tk`.
  static std::shared_ptr<MainWindow> create(ui::tk::Tk& tk, MainWindowOptions options = {});
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // --- thread-safe timers (any thread) ---
  // Runs fn on the UI thread after ms. Tk id on the UI thread (tracked, skipped
  // once closing); marshaller id "thread-call-N" elsewhere; nothing when refused.
  std::optional<std::string> after(int ms, std::function<void()> fn) override;
  std::optional<std::string> after_idle(std::function<void()> fn) override;
  void cancel_after(const std::string& id) override { after_cancel(id); }
  AfterCancelResult after_cancel(const std::string& id);
  bool is_main_thread() const;
  bool can_run_after_callbacks() const;
  // A TimerHost over after/after_idle/after_cancel (for services).
  std::shared_ptr<TimerHost> timer_host();

  // --- shutdown ---
  void on_closing();
  bool is_closing() const override { return closing_.load(); }
  bool posts_through_default_marshaller() const override { return true; }

  // --- state ---
  std::pair<int, int> compute_initial_window_size();
  const std::string& title() const { return title_; }
  const std::string& status_text() const { return last_status_message_; }
  void update_status(const std::string& text) override;
  // What the status label shows now.
  std::string status_label_text() const;
  std::shared_ptr<services::ThreadSafeCallMarshaller> marshaller() const { return thread_calls_; }
  size_t tracked_after_jobs() const { return tracked_after_jobs_.size(); }
  bool is_tracked(const std::string& id) const { return tracked_after_jobs_.count(id) > 0; }
  bool overlay_shown() const;
  // The start-up overlay's Tk path while it is shown ("" otherwise).
  std::string overlay_path() const;
  bool loading_complete() const;
  ui::tk::Tk& tk() override { return tk_; }
  ui::DialogService& dialogs() override;

  // ---- module host ----
  static std::string get_module_display_name(const std::string& key);
  void show_module(const std::string& key);
  std::shared_ptr<tools::HostedModule> load_and_instantiate_module(const std::string& key,
                                                                     bool force_recreate = false);
  bool is_module_instance_usable(const std::shared_ptr<tools::HostedModule>& module) const;
  void dispose_cached_module(const std::string& key);
  std::shared_ptr<tools::HostedModule> current_module() const override { return current_tool; }
  const std::optional<std::string>& current_module_name() const { return current_module_name_; }
  bool module_switch_in_progress() const { return module_switch_in_progress_.load(); }
  std::shared_ptr<tools::HostedModule> cached_module(const std::string& key) const;

  // ---- layout (three columns over the status row) ----
  void create_widgets();
  bool ui_built() const { return ui_built_; }
  int compute_function_column_width();
  void apply_adaptive_column_widths(bool initial = false);
  void on_main_window_configure(std::optional<std::pair<int, int>> size);
  void show_function_area() override;
  void hide_function_area() override;
  bool is_function_area_visible() const override;
  bool toggle_function_area();
  bool ensure_design_content_frame();
  void enable_navigation_buttons();
  void disable_navigation_buttons();
  void enable_function_area();
  void disable_function_area();
  void clear_function_content();
  bool preview_fast_resample() const override { return preview_fast_resample_; }
  // Checks after an immediate resize refresh that have not run yet.
  int resize_checks_due() const { return resize_checks_due_; }
  ui::themed::Window& root_widget() { return *root_; }
  ui::themed::Frame* design_frame() const { return design_frame_.get(); }
  ui::themed::Frame* design_content_frame() const { return design_content_frame_.get(); }
  ui::themed::Frame* function_frame() const { return function_frame_.get(); }
  ui::themed::Frame* function_content_frame() const { return function_content_frame_.get(); }
  std::optional<int> applied_function_width() const { return applied_function_width_; }

  // ---- sidebar ----
  void update_nav_buttons(const std::optional<std::string>& current);
  ui::themed::Options nav_button_style(bool is_selected) const;
  void add_button_hover_effect(ui::themed::Button* button, const ui::themed::Options& entry);
  void change_appearance_mode_event(const std::string& label);
  const std::vector<std::pair<std::string, ui::themed::Button*>>& nav_buttons() const { return nav_buttons_; }
  ui::themed::Button* sidebar_button(const std::string& field) const;
  ui::themed::Widget* sidebar_frame() const { return sidebar_frame_; }
  ui::themed::OptionMenu* appearance_menu() const { return appearance_menu_; }

  // ---- status bar ----
  void show_status_message(const std::string& message, const std::string& status_type = "info");
  void wait_until_ui_idle(double timeout = 20.0);
  void queue_ui_update(std::function<void()> call);
  size_t queued_ui_updates() const { return ui_update_queue.size(); }
  void throttle_event(const std::string& name, std::function<void()> callback, int delay_ms = 50);
  ui::themed::Label* status_label() const { return status_label_.get(); }
  ui::themed::Label* version_status_label() const { return version_status_label_.get(); }

  // ---- message boxes and unified dialogs ----
  std::string show_custom_messagebox(const std::string& title, const std::string& text,
                                     const std::string& icon = "info",
                                     const std::vector<std::string>& extra_buttons = {}) override;
  // With an explicit base size and wrap length.
  std::string show_custom_messagebox_sized(const std::string& title, const std::string& text,
                                           const std::string& icon, std::optional<std::pair<int, int>> dialog_size,
                                           std::optional<int> wraplength,
                                           const std::vector<std::string>& extra_buttons = {});
  bool show_custom_question(const std::string& title, const std::string& text);
  struct DialogButton {
    std::string text = "按钮";
    std::function<void()> command;
    std::optional<ui::themed::Color> fg_color;
    std::optional<ui::themed::Color> hover_color;
    std::string ref_attr;  // name under which dialog_button() finds it
  };
  void open_unified_dialog(const std::string& title, const std::function<void(ui::themed::Widget& body)>& build_body,
                           const std::vector<DialogButton>& extra_buttons = {}, int width = 800, int height = 600);
  void close_active_dialog();
  // The unified dialog open now ("" when none).
  std::string active_dialog() const;
  ui::themed::Button* dialog_button(const std::string& ref_attr) const;
  void center_window(const std::string& child);
  // The Tk window of the message box or question open now ("" when none; tests answer it).
  std::string open_message_box() const;
  // That box itself (nullptr when none): its message as given, its lines as shown.
  ui::themed::MessageBox* message_box() const;
  // Whether the start-up step that gives the window the keyboard focus has run.
  bool startup_focus_step_done() const { return startup_focus_step_done_; }
  // Whether every delayed step of the start-up has run (or been dropped): the
  // layout, the first tool, the overlay gone, the focus, the warmed frame. From
  // here on the window changes only through the user, a tool's own work, and
  // its polls that never end (see the start-up schedule in construct()). Tests that
  // count or compare the window's state wait for it before their first reading.
  bool startup_settled() const { return startup_steps_.outstanding() == 0; }
  // That step: the keyboard focus to the window, unless a box or dialog holds the grab.
  void take_focus_unless_a_box_holds_it();
  // Tk path of a button of the open message box by its caption ("" when none).
  std::string message_box_button(const std::string& caption) const;
  void show_message(const std::string& title, const std::string& message, const std::string& msg_type);
  // Settings-file news (services/settings/setting_notices.hpp) from now on in a box.
  void receive_setting_notices();

  // ---- help entries ----
  void open_tutorial_video();
  void open_usage_notice();
  void open_agent_info();
  void open_about_dialog();
  void open_official_site();
  void open_gif_recorder();
  void open_feedback_dialog();
  const std::string& gif_recorder_window() const { return gif_recorder_window_; }
  // The recorder window the default opener built (nothing before the first click).
  std::shared_ptr<gif_recorder::GifRecorderWindow> gif_recorder() const { return gif_recorder_; }
  const HelpSettings& help_settings() const { return opt_.help; }
  // The web browser seam and the updates-and-feedback side in force.
  std::shared_ptr<BrowserOpener> browser_opener() const;
  std::shared_ptr<UpdateServices> update_services();

  // Tools (the module host fills these; the shutdown disposes of them).
  std::shared_ptr<tools::HostedModule> current_tool;
  std::vector<std::pair<std::string, std::shared_ptr<tools::HostedModule>>> modules;  // in insertion order
  // The tools once the close has dropped them, when the process ends with the close.
  std::vector<std::shared_ptr<tools::HostedModule>> kept_until_exit_;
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
  void take_windows_off_screen();
  void stop_watchdog();
  // Start-up schedule.
  // `fn` as a step of the start-up schedule (see startup_settled).
  std::function<void()> startup_step(std::function<void()> fn) const { return startup_steps_.step(std::move(fn)); }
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
  // Host, layout, sidebar, status and dialogs.
  void show_startup_placeholder(const std::string& key);
  void clear_startup_placeholder();
  void set_interactive_enabled(bool enabled);
  void force_refresh_button_states();
  void init_ui_performance_optimizations();
  void process_ui_update_queue();
  void create_sidebar();
  void create_design_area();
  void create_function_area();
  void create_status_bar();
  void sync_status_display(const std::string& text, const std::string& color);
  void set_preview_resample_mode(bool fast);
  void refresh_preview_after_resize(bool force_immediate = false);
  void force_immediate_preview_update(const std::shared_ptr<tools::HostedModule>& tool);
  void ensure_preview_updated_after_resize();
  void finalize_resize_render();
  std::string window_state();
  std::pair<int, int> child_size(const std::string& child);
  void center_once(const std::string& child);
  // Shows the themed box owned by the main window and gives the caption pressed.
  std::string run_message_box(const std::string& title, const std::string& text, const std::string& icon_text,
                              std::pair<int, int> min_size, const std::vector<std::string>& buttons);
  void add_contact_qr_images(ui::themed::Widget& parent);
  std::shared_ptr<const ui::themed::ThemedImage> load_qr_image(const std::string& name, std::pair<int, int> size);
  void set_child_window_icon(const std::string& window);
  double mono_now();
  std::string contact_line(const std::string& prefix = "联系方式：") const;

  ui::tk::Tk& tk_;
  MainWindowOptions opt_;
  ui::tk::Scope scope_;
  std::atomic<bool> closing_{false};
  std::set<std::string> tracked_after_jobs_;
  std::thread::id main_thread_;
  std::shared_ptr<services::ThreadSafeCallMarshaller> thread_calls_;
  std::shared_ptr<TimerHost> own_host_;
  StartupStepCount startup_steps_;
  std::unique_ptr<services::SafeTimerManager> timer_manager_;
  std::unique_ptr<services::LoadingOverlayController> loading_controller_;
  std::shared_ptr<ui::themed::Window> root_;
  // Widgets as the widget-state cache sees them (dropped with the window).
  std::map<std::string, std::shared_ptr<services::StatefulWidget>> stateful_widgets_;
  // Layout.
  std::atomic<bool> ui_building_{false};
  ui::themed::ScrollableFrame* sidebar_frame_ = nullptr;
  ui::themed::WidgetRef<ui::themed::Frame> design_frame_;
  std::string announce_container_;
  ui::themed::WidgetRef<ui::themed::Frame> design_content_frame_;
  ui::themed::WidgetRef<ui::themed::Frame> function_frame_;
  ui::themed::WidgetRef<ui::themed::Frame> function_content_frame_;
  ui::themed::WidgetRef<ui::themed::Frame> status_frame_;
  ui::themed::WidgetRef<ui::themed::Label> status_dot_label_;
  ui::themed::WidgetRef<ui::themed::Label> status_label_;
  ui::themed::WidgetRef<ui::themed::Label> version_status_label_;
  std::optional<std::pair<std::string, std::string>> last_status_sync_key_;
  std::optional<int> applied_sidebar_width_;
  std::optional<int> applied_function_width_;
  std::optional<std::string> column_width_job_;
  std::optional<std::string> resize_settle_job_;
  double last_resize_activity_ = 0;
  std::optional<std::pair<int, int>> last_configure_size_;
  bool force_immediate_on_resize_ = false;
  int resize_checks_due_ = 0;
  std::weak_ptr<tools::HostedModule> fast_resample_module_;
  bool preview_fast_resample_ = false;
  // Placeholder shown while the first tool is built.
  ui::themed::WidgetRef<ui::themed::Frame> placeholder_design_;
  ui::themed::WidgetRef<ui::themed::Frame> placeholder_function_;
  ui::themed::WidgetRef<ui::themed::ProgressBar> placeholder_progress_;
  // Module host.
  std::optional<std::string> current_module_name_;
  std::atomic<bool> module_switch_in_progress_{false};
  std::optional<std::string> pending_module_switch_;
  // Sidebar.
  std::vector<std::pair<std::string, ui::themed::Button*>> nav_buttons_;
  std::map<std::string, ui::themed::Button*> sidebar_buttons_;
  ui::themed::OptionMenu* appearance_menu_ = nullptr;
  ui::themed::Widget* logo_label_ = nullptr;
  // Dialogs.
  ui::themed::WidgetRef<ui::themed::Toplevel> active_dialog_;
  std::map<std::string, ui::themed::Button*> dialog_buttons_;
  ui::themed::MessageBox* open_box_ = nullptr;
  bool startup_focus_step_done_ = false;
  int dialog_counter_ = 0;
  // Help entries.
  std::string gif_recorder_window_;
  std::shared_ptr<gif_recorder::GifRecorderWindow> gif_recorder_;
  std::map<std::pair<std::string, std::pair<int, int>>, std::shared_ptr<const ui::themed::ThemedImage>> qr_cache_;
  std::map<std::string, bool> loading_states_{{"module_loaded", false}};
  std::string title_;
  std::string last_status_message_;
  bool ui_built_ = false;
  bool overlay_allowed_ = false;
  std::string last_interface_state_ = "main";
  std::string last_window_state_ = "normal";
  double start_time_ = 0;
  bool destroyed_ = false;
  bool setting_notice_sink_installed_ = false;
  bool pid_marked_ = false;

  // Watchdog thread: sleeps, then ends the process, unless the window object
  // itself goes away first (tests).
  std::thread watchdog_;
  std::mutex watchdog_mu_;
  std::condition_variable watchdog_cv_;
  bool watchdog_cancel_ = false;
};

// Flushes the standard streams and ends the process at once with `code`,
// without running exit handlers or destructors: called last, once everything
// to keep is written. The kernel gives the address space back as the
// process ends; nothing else is waited for.
[[noreturn]] void force_process_exit(int code);

}  // namespace kelvora::shell
