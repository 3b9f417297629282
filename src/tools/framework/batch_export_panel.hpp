#pragma once
// The batch-export panel at the end of a tool's control column and the
// button that opens and closes it.
//
// BatchExportComponent owns the batch settings (kept while the panel is
// closed and opened again) and the batch engine; every opening builds a new
// panel. BatchPanelController is what the tool's "批量导出" button drives.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "tools/framework/batch_export.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/controls.hpp"
#include "ui/themed/inputs.hpp"
#include "ui/themed/scrollable.hpp"

namespace kelvora::ui {
class DialogService;
}

namespace kelvora::tools {

class ModuleHostWindow;

// What the batch needs of its tool (UI thread unless said otherwise).
class BatchHost {
 public:
  virtual ~BatchHost() = default;
  // May the current image be exported? Shows its own message when not.
  virtual bool check_export_permission() = 0;
  // Taken right after a passing check; every variant starts from a copy.
  virtual BatchSnapshot take_batch_snapshot() = 0;
  // Renders variants on the batch thread from their snapshot only.
  virtual BatchRenderer batch_renderer() = 0;
  // Runs a call on the UI thread from any thread (the main window's after(0),
  // else the call marshaller); false when it cannot.
  virtual UiPoster ui_poster() = 0;
  virtual ui::DialogService& batch_dialogs() = 0;
  // The window a variation info window belongs to ("" = the root).
  virtual std::string batch_window_path() { return ""; }
};

class BatchExportComponent : public std::enable_shared_from_this<BatchExportComponent> {
 public:
  // `variation_seed` for tests; `clock` gives the folder's time stamp.
  static std::shared_ptr<BatchExportComponent> create(BatchHost& host, std::shared_ptr<Clock> clock = system_clock(),
                                                      std::optional<uint32_t> variation_seed = std::nullopt);
  ~BatchExportComponent();

  // Builds a new panel at the end of `parent_frame` and returns its frame.
  ui::themed::Frame* create_batch_export_controls(ui::themed::Widget& parent_frame);
  // Removes the panel (the settings stay).
  void destroy_panel();
  bool has_panel() const { return panel_ != nullptr; }

  void start_batch_export();
  void stop_batch_export();
  void preview_variations();
  bool is_exporting() const { return engine_.is_exporting(); }
  bool busy() const { return engine_.busy(); }
  // Waits for the batch thread (shutdown, tests).
  void join() { engine_.join(); }
  BatchSettings& batch_config() { return settings_; }
  BatchExportEngine& engine() { return engine_; }
  // Writes the stored count into the entry and marks it valid.
  void sync_count_inputs();

  // Panel widgets; null while there is no panel.
  ui::themed::Frame* panel() const { return panel_; }
  ui::themed::Entry* count_entry = nullptr;
  ui::themed::Label* count_status_label = nullptr;
  ui::themed::CheckBox* randomization_checkbox = nullptr;
  ui::themed::Slider* strength_slider = nullptr;
  ui::themed::Label* strength_value_label = nullptr;
  ui::themed::Frame* progress_frame = nullptr;
  ui::themed::ProgressBar* progress_bar = nullptr;
  ui::themed::Label* progress_label = nullptr;
  ui::themed::Button* start_button = nullptr;
  ui::themed::Button* stop_button = nullptr;
  ui::themed::Button* preview_button = nullptr;
  // The last variation info window ("" when none was opened) and its label
  // (null once that window is closed).
  std::string last_info_window;
  ui::themed::Label* last_info_label() const;

 private:
  BatchExportComponent(BatchHost& host, std::shared_ptr<Clock> clock, std::optional<uint32_t> seed);
  void forget_panel();
  void live_count_check();
  void confirm_count();
  void update_progress_ui(int i, int total);
  void finish_export(const BatchOutcome& outcome);
  // The batch's settings and its preview button: fixed while a batch runs.
  void set_settings_enabled(bool enabled);

  BatchHost& host_;
  std::shared_ptr<Clock> clock_;
  BatchSettings settings_;
  BatchExportEngine engine_;
  ui::themed::Frame* panel_ = nullptr;
  std::unique_ptr<ui::tk::Scope> scope_;
  // The themed windows the info windows hang from: one per parent window,
  // kept while this component lives (the windows close with it).
  std::vector<std::shared_ptr<ui::themed::Window>> info_hosts_;
};

// The "批量导出" button's behaviour for one tool.
class BatchPanelController {
 public:
  struct Hooks {
    // The tool's scrollable control panel.
    std::function<ui::themed::ScrollableFrame*()> control_panel;
    // Sets the batch button's text (the preview card's or the legacy area's).
    std::function<void(const std::string&)> set_button_text;
    // The main window, when the tool has one.
    std::function<ModuleHostWindow*()> main_window;
    // The control panel's own timers (Tk's after unless a test gives one).
    std::shared_ptr<TimerHost> timers;
  };
  BatchPanelController(BatchHost& host, Hooks hooks, std::shared_ptr<Clock> clock = system_clock(),
                       std::optional<uint32_t> variation_seed = std::nullopt);
  ~BatchPanelController();

  void toggle_batch_export();
  void show_batch_export();
  void hide_batch_export();
  // Rebuilding the control panel forgets the component (a new one comes with
  // the next opening).
  void reset_for_new_control_panel();

  bool batch_export_visible() const { return visible_; }
  BatchExportComponent* batch_export_component() const { return component_.get(); }
  // Where the last scroll moved the view (fraction), for tests.
  std::optional<double> last_scroll_fraction() const { return last_fraction_; }

 private:
  void ensure_function_area_visible();
  void scroll_to_batch_export();
  void perform_scroll_to_batch_export();
  void move_view(double fraction);

  BatchHost& host_;
  Hooks hooks_;
  std::shared_ptr<Clock> clock_;
  std::optional<uint32_t> seed_;
  std::shared_ptr<BatchExportComponent> component_;
  bool visible_ = false;
  std::optional<double> last_fraction_;
  std::unique_ptr<ui::tk::Scope> scope_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kelvora::tools
