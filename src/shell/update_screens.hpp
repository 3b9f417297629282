#pragma once
// The main window's updates-and-announcements side: the announcement strip
// (or its plain fallback line) and its periodic refresh, the red dot on the
// about button with its silent periodic check, the about page's version block
// with "检查更新" and "下载新版", the start-up check and the forced-update
// dialog that ends the application.
//
// Threads: every method runs on the UI thread except get_announce_content and
// fetch_version_update_info, which block on the network and run on workers.
// Workers run under background_manager() and hand results back only through
// MainWindow::after; a result whose window is closing is dropped.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/updates/about_version.hpp"
#include "services/updates/announce_service.hpp"
#include "services/settings/environment.hpp"
#include "services/updates/feedback_client.hpp"
#include "services/updates/update_service.hpp"
#include "services/updates/version_service.hpp"
#include "shell/main_window.hpp"
#include "ui/themed/widget_ref.hpp"

namespace kelvora::shell {

class AnnounceBar;

struct ShellUpdateOptions {
  // The service server's client; empty: the process-wide one.
  std::shared_ptr<services::UpdateServiceClient> client;
  // The environment-configured announcement service; empty: the process-wide one.
  std::shared_ptr<services::AnnounceService> announce;
  // KLVR_* as the version check reads them.
  services::Environment environment = services::process_environment();
  // The environment-configured version check; empty: check_version_update.
  std::function<std::pair<bool, services::VersionInfo>(std::string_view software, std::string_view current)>
      version_check;
  std::optional<bool> packaged;     // empty: the kind of this build
  std::string display_version;      // empty: DISPLAY_VERSION
  std::optional<double> dpi_scale;  // the strip's scale; empty: the DPI manager
  // The feedback API's client; empty: the process-wide one.
  std::shared_ptr<services::FeedbackClient> feedback;
  bool strip_fails = false;         // build the fallback line instead of the strip
  // Timings (ms).
  int hint_initial_delay_ms = 12000;
  int hint_interval_ms = 1800000;
  int announce_first_ms = 5000;
  int announce_period_ms = 300000;
  int announce_retry_ms = 60000;
  int strip_first_fetch_ms = 400;
  int fallback_attempts = 40;
  int fallback_interval_ms = 150;
};

class ShellUpdateServices : public UpdateServices, public std::enable_shared_from_this<ShellUpdateServices> {
 public:
  static constexpr const char* kSoftwareId = "kelvora-Por";

  static std::shared_ptr<ShellUpdateServices> create(ShellUpdateOptions options = {});
  ~ShellUpdateServices() override;

  // UpdateServices.
  void render_about_version_section(MainWindow& window, ui::themed::Widget& body) override;
  void about_check_version_update(MainWindow& window) override;
  void about_open_download_url(MainWindow& window) override;
  void build_announce_strip(MainWindow& window, const std::string& container) override;
  void attach_about_update_badge(MainWindow& window, ui::themed::Button& about_button) override;
  void about_page_opened(MainWindow& window) override;
  void main_interface_shown(MainWindow& window) override;
  void open_feedback_dialog(MainWindow& window) override;

  // Feedback dialogs.
  void select_screenshots(MainWindow& window);
  void submit_feedback(MainWindow& window);
  void handle_feedback_result(MainWindow& window, bool success, const nlohmann::ordered_json& result,
                              int failed_uploads = 0);
  void open_feedback_history_dialog(MainWindow& window);
  // Fills the open history dialog with a list answer (UI thread).
  void show_feedback_history_result(const services::FeedbackResult& result);
  // Fills the open detail dialog with a detail answer (UI thread).
  void show_feedback_detail_result(const std::string& feedback_id, const services::FeedbackResult& result);
  void open_feedback_detail_dialog(MainWindow& window, const std::string& feedback_id);
  // Read-backs (tests, benches).
  struct FeedbackWidgets {
    ui::themed::WidgetRef<ui::themed::OptionMenu> type;
    ui::themed::WidgetRef<ui::themed::Entry> title;
    ui::themed::WidgetRef<ui::themed::TextBox> content;
    ui::themed::WidgetRef<ui::themed::Entry> contact;
    ui::themed::WidgetRef<ui::themed::Label> screenshot_label;
    ui::themed::WidgetRef<ui::themed::Label> history_status;
    ui::themed::WidgetRef<ui::themed::Frame> history_list;
    ui::themed::WidgetRef<ui::themed::Label> detail_status;
    ui::themed::WidgetRef<ui::themed::Frame> detail_area;
  };
  FeedbackWidgets& feedback_widgets() { return fb_; }
  const std::vector<std::string>& feedback_screenshots() const { return screenshots_; }
  bool feedback_submitting() const { return submitting_; }
  services::FeedbackClient& feedback();

  // Feed (worker threads only: blocks).
  services::AnnounceResult get_announce_content();
  void start_announce_auto_update(MainWindow& window);
  void create_fallback_announce_bar(MainWindow& window, const std::string& container);
  void refresh_fallback_announce_bar(MainWindow& window);

  // Update dot and version checks.
  // (success, record); worker threads only.
  std::pair<bool, services::VersionInfo> fetch_version_update_info(const std::string& current_version,
                                                                   bool prefer_cached = false,
                                                                   double cache_max_age_sec = 300.0);
  void apply_optional_update_badge(const services::VersionInfo& version_info, bool success,
                                   bool preserve_on_failure);
  void schedule_background_version_hint_check(MainWindow& window);
  std::string current_display_version() const;
  void open_download_url(MainWindow& window, const std::string& url, const std::string& dialog_path);

  // Start-up checks and the forced-update dialog.
  void force_update(MainWindow& window, const services::VersionInfo& version_info);

  // Read-backs (tests, benches).
  bool badge_visible() const { return badge_.visible; }
  std::string badge_path() const { return badge_label_; }
  const std::optional<services::VersionInfo>& cached_optional_update_info() const {
    return badge_.remembered_update;
  }
  const std::string& about_download_url() const { return about_download_url_; }
  std::string about_status_label() const;
  std::string about_detail_label() const;
  std::string fallback_label() const { return fallback_label_; }
  std::string forced_dialog() const { return forced_dialog_; }
  std::string forced_dialog_label() const { return forced_label_; }
  std::string forced_button(const std::string& caption) const;
  bool announce_auto_update_started() const { return announce_started_; }
  bool hint_started() const { return hint_started_; }
  services::UpdateServiceClient& client();
  bool packaged() const;

 private:
  struct FallbackBox;
  class WindowLink;
  explicit ShellUpdateServices(ShellUpdateOptions options);
  void bind(MainWindow& window);
  services::AnnounceService& announce_service();
  void set_about_update_badge(bool visible);
  void set_about_checking_state(MainWindow& window, bool checking);
  void update_about_download_button(MainWindow& window, const std::optional<services::AboutVersionInfo>& info);
  void show_about_block(const services::AboutVersionInfo& info);
  void run_hint_check(MainWindow& window);
  void arm_hint(MainWindow& window, int delay_ms);
  void announce_refresh(MainWindow& window);
  void poll_fallback(std::shared_ptr<FallbackBox> box, int attempts);
  void exit_application(MainWindow& window);
  // Runs `load` on a background thread and hands its result to `show` on the
  // UI thread while `dialog` is still the open dialog; a later result is dropped.
  void load_into_dialog(const char* task, const std::string& dialog,
                        std::function<services::FeedbackResult(services::FeedbackClient&)> load,
                        std::function<void(ShellUpdateServices&, const services::FeedbackResult&)> show);

  ShellUpdateOptions options_;
  std::weak_ptr<MainWindow> window_;
  std::shared_ptr<WindowLink> link_;
  // Dot.
  std::string badge_label_;
  services::UpdateBadgeState badge_;
  bool hint_started_ = false;
  // About page.
  ui::themed::WidgetRef<ui::themed::Label> about_status_label_;
  ui::themed::WidgetRef<ui::themed::Label> about_detail_label_;
  std::string about_download_url_;
  // Feed.
  std::weak_ptr<AnnounceBar> strip_;
  std::string fallback_label_;
  bool announce_started_ = false;
  // Forced-update dialog.
  std::string forced_dialog_;
  std::string forced_label_;
  std::map<std::string, std::string> forced_buttons_;
  std::unique_ptr<ui::tk::Scope> scope_;
  // Feedback.
  FeedbackWidgets fb_;
  std::vector<std::string> screenshots_;
  std::string feedback_form_;
  bool submitting_ = false;
};

}  // namespace kelvora::shell
