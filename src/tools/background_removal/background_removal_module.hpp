#pragma once
// The background removal tool ("智能抠图"): one image or a folder of images cut
// out with the U²-Net model and written as PNG or WebP cut-outs.
//
// Files: background_removal_module.cpp (page, controls, choices, preview),
// removal_run.cpp (the run: preparation, file loop, saving, stop),
// model_panel.cpp (model status, download and the gate on the start buttons).
// The rules without a screen are in core/removal_plan.*.
//
// Threads: everything runs on the UI thread except the run, the model
// download and the model panel's readiness check, each on one thread of
// background_manager(). Those threads never
// touch a widget or a page field: every change of the page is posted through
// ui_after (which does nothing once the page is destroyed). What they read of
// the page (stop, mode, format) are atomics the UI thread sets; the files,
// output folder and names of a run are copied into the run when it starts.
// destroy() sets stop and cancel, waits for the file in hand to be written and
// joins both threads.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "tools/background_removal/engine/matting_engine.hpp"
#include "tools/background_removal/engine/model_download_job.hpp"
#include "tools/background_removal/engine/model_store.hpp"
#include "services/threads/stop_event.hpp"
#include "tools/framework/base_module.hpp"
#include "tools/framework/picture_pick.hpp"
#include "ui/themed/color.hpp"

namespace kelvora::ui::themed {
class Entry;
class Label;
class ProgressBar;
class OptionMenu;
}  // namespace kelvora::ui::themed
namespace kelvora::ui::tk {
class Scope;
}

namespace kelvora::background_removal {

using services::StopEvent;

// Where the tool takes its model and its time from: the process-wide store and
// engine and the real clock, or a test's own.
struct RemovalBackend {
  std::shared_ptr<background_removal::ModelStore> store;
  std::shared_ptr<background_removal::MattingEngine> engine;
  std::shared_ptr<Clock> clock;
  static RemovalBackend process_wide();
};

class BackgroundRemovalModule : public tools::BaseAlgorithmModule {
 public:
  BackgroundRemovalModule(const std::string& design_parent, const std::string& function_parent,
                          tools::ModuleHostWindow& window, RemovalBackend backend = RemovalBackend::process_wide());
  ~BackgroundRemovalModule() override;
  static tools::ModuleFactory factory(RemovalBackend backend = RemovalBackend::process_wide());
  // Binds the canvas and schedules the first welcome screen (after create<>).
  void finish_construction();

  // ---- framework -------------------------------------------------------------
  void create_controls() override;
  std::string get_title() const override { return "智能抠图"; }
  std::string get_description() const override;
  tools::ImagePtr generate_image(const tools::RenderSnapshot& snapshot) override;
  void on_module_shown() override;
  void display_image(tools::ImagePtr image) override { display_image(std::move(image), "original"); }
  void display_image(tools::ImagePtr image, const std::string& image_type);
  void destroy() override;

  // ---- page (UI thread) -------------------------------------------------------
  void select_single_image();
  void select_batch_folder();
  void select_output_dir();
  // Opens the file upright on a worker and shows it when it arrives; a
  // picture that cannot be opened is said in the status and the log. A second
  // call while one loads replaces it.
  void load_image(const std::filesystem::path& path);
  bool picture_loading() const;
  int picture_progress_delay_ms = tools::DelayedProgress::kDefaultDelayMs;  // tests lower it
  void select_preset_mode(const std::string& mode_name);
  void update_status(const std::string& message);
  void update_progress(double value);
  void update_preview_display();
  void request_preview_retry(int delay_ms = 80);

  // ---- run (UI thread) ---------------------------------------------------------
  void start_processing();
  void stop_processing();
  void save_result();
  void update_ui_state(bool processing);

  // ---- model panel (UI thread) -------------------------------------------------
  void refresh_model_status();
  void on_download_model_click();
  void on_cancel_model_download();
  // Looks at the model folder again (a file copied there by hand): the answer
  // comes from a worker when the file must be hashed.
  void recheck_model();

  // ---- what tests and the shell read ---------------------------------------------
  struct Widgets {
    ui::themed::Button *btn_single = nullptr, *btn_batch = nullptr, *btn_output = nullptr, *btn_process = nullptr,
                       *btn_stop = nullptr, *btn_save = nullptr;
    ui::themed::Label *file_info_label = nullptr, *output_info_label = nullptr, *status_label = nullptr,
                      *current_mode_label = nullptr, *process_tip_label = nullptr;
    ui::themed::ProgressBar* progress = nullptr;
    ui::themed::OptionMenu* format_menu = nullptr;
    std::map<std::string, ui::themed::Button*> preset_buttons;
    ui::themed::Frame *model_download_frame = nullptr, *model_action_row = nullptr;
    ui::themed::Label *model_status_label = nullptr, *model_progress_label = nullptr;
    ui::themed::Button *model_download_btn = nullptr, *model_cancel_btn = nullptr, *model_recheck_btn = nullptr;
    ui::themed::ProgressBar* model_progress = nullptr;
    // Where the model file belongs, for a user who copies it there by hand.
    ui::themed::Label* model_folder_hint = nullptr;
    ui::themed::Entry* model_folder_entry = nullptr;
  };
  const Widgets& widgets() const { return w_; }
  const std::vector<std::filesystem::path>& batch_files() const { return batch_files_; }
  const std::string& current_model() const { return current_model_; }
  const std::filesystem::path& output_dir() const { return output_dir_; }
  const std::filesystem::path& batch_output_dir() const { return batch_output_dir_; }
  // A run is being prepared or running (a further start is refused).
  bool busy() const { return busy_.load(); }
  // A start waits for the model check's answer (the start controls are disabled).
  bool start_waiting_for_model_check() const { return start_pending_; }
  // A stop was asked for (the stop button, or closing the page during a run).
  bool stop_requested() const { return stop_flag_.load(); }
  bool downloading() const;
  tools::ImagePtr current_result() const { return current_result_; }
  tools::ImagePtr original_image() const { return original_image_; }
  tools::ImagePtr result_image() const { return result_image_; }
  const std::string& preview_mode() const { return preview_mode_; }
  // "welcome", "original" or "result": what the canvas shows now.
  std::string preview_kind() const { return preview_signature_.kind; }
  // Every progress value set, in order (the bar's history).
  const std::vector<double>& progress_history() const { return progress_history_; }
  const RemovalBackend& backend() const { return backend_; }

 private:
  // ---- page ----
  void build_image_card(ui::themed::Frame& panel);
  void build_mode_card(ui::themed::Frame& panel);
  void build_format_card(ui::themed::Frame& panel);
  void build_control_card(ui::themed::Frame& panel);
  ui::themed::Frame* add_card(ui::themed::Frame& panel, const std::string& title, const ui::themed::Color& dot,
                              bool first);
  void hide_preview_export_area();
  void show_initial_welcome();
  void on_canvas_ready_for_welcome();
  std::pair<int, int> canvas_size() const;
  std::string canvas_background() const;
  void display_single_image(const tools::ImagePtr& image);
  void display_welcome_screen(int width, int height);
  std::string current_model_key() const;
  void set_output_dir_label(const std::filesystem::path& folder);

  // ---- run ----
  struct RunInput;
  void run_thread(std::shared_ptr<RunInput> input, const StopEvent& stop);
  bool prepare_session(RunInput& input);
  void file_loop(RunInput& input);
  void post(std::function<void(BackgroundRemovalModule&)> step);
  void post_status(const std::string& text);
  void post_progress(double value);
  void schedule_model_load_notice(const std::string& mode, const std::string& model, int delay_ms = 8000);
  void cancel_model_load_notice();
  void show_initialization_error(const std::string& error_msg);
  void join_run();

  // ---- model panel ----
  void create_model_download_controls(ui::themed::Frame& parent);
  void apply_model_gate_to_buttons(bool ready);
  void poll_model_progress();
  void apply_model_progress(const background_removal::ModelDownloadProgress& record);
  void finish_model_download(bool ok, const std::string& message);
  void join_download();
  void start_model_check(const std::string& key);
  void on_model_checked(const std::string& key, bool ready);
  void join_model_check();
  void show_model_status(const std::string& key, bool ready);
  void show_model_folder(const std::string& key);
  // The start's model gate: offers the download when the model is missing.
  void offer_model_download();
  // The run itself, once the model is known to be ready.
  void begin_run();
  // The answer a waiting start was waiting for.
  void resume_start(bool ready);

  RemovalBackend backend_;
  Widgets w_;
  std::unique_ptr<ui::tk::Scope> scope_;

  // Page state (UI thread).
  std::vector<std::filesystem::path> batch_files_;
  std::filesystem::path output_dir_;        // chosen by the user; empty: beside the inputs
  std::filesystem::path batch_output_dir_;  // of the current run
  std::set<std::filesystem::path> used_output_paths_;
  std::string current_model_ = "极速";
  std::string format_ = "PNG";
  tools::ImagePtr current_result_, original_image_, result_image_;
  std::string preview_mode_ = "原图";
  struct Signature {
    std::string kind;
    int width = 0, height = 0;
    const void* identity = nullptr;
    std::string appearance;  // the welcome screen is drawn in the appearance's colours
    bool operator==(const Signature&) const = default;
  } preview_signature_;
  // Keyed by size and colour: an appearance switch must not reuse the other appearance's surface.
  std::map<std::tuple<int, int, std::string>, imaging::Image> welcome_bg_cache_;
  // The picture last fitted for the canvas: redrawn on an appearance switch
  // or a repeated show without fitting the large picture again.
  struct DisplayCopy {
    tools::ImagePtr source;
    int bound_w = 0, bound_h = 0;
    imaging::Image shown;
  } display_copy_;
  std::unique_ptr<tools::PictureLoader> picture_loader_;
  void image_arrived(const tools::PickedPicture& picked, int bound_w, int bound_h);
  std::string preview_photo_, welcome_photo_;
  std::optional<std::string> preview_retry_id_, model_load_notice_id_;
  std::vector<double> progress_history_;

  // Shared with the run's thread.
  std::atomic<bool> busy_{false};
  std::atomic<bool> stop_flag_{false};
  std::atomic<bool> loading_phase_finished_{false};
  std::atomic<int> mode_index_{0};  // into background_removal::matting_models()
  std::atomic<bool> webp_{false};
  bool run_started_ = false;  // a run thread was started and is not joined yet
  std::string run_task_id_;

  // Model download.
  std::shared_ptr<background_removal::ModelDownloadJob> download_;
  std::string download_task_id_;
  // The last download's failure line and its model: the panel shows it until
  // the next download or the model is ready, whenever it shows the model's
  // status again (the page shown again, another mode picked).
  std::string download_failure_, download_failure_key_;

  // The readiness check on a worker (UI thread fields).
  std::string model_check_task_id_;
  bool model_check_started_ = false;  // a check thread was started and is not joined yet
  bool model_check_running_ = false;  // its answer has not come yet
  bool model_check_again_ = false;    // a refresh came while it ran
  bool start_pending_ = false;        // a start waits for the check's answer
};

}  // namespace kelvora::background_removal
