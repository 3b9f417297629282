#pragma once
// The real start-up steps: the process entry's StartupSteps over the actual
// services, the Tk bridge and the main window.
#include <memory>
#include <string>
#include <vector>

#include "services/threads/background_thread.hpp"
#include "services/startup/startup_sequence.hpp"
#include "shell/main_window.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::shell {

class AppStartupSteps final : public services::StartupSteps {
 public:
  explicit AppStartupSteps(std::vector<std::string> args) : args_(std::move(args)) {}

  std::optional<int> run_worker_child_if_any() override;
  services::GuardOutcome acquire_single_instance() override;
  bool packaged() const override;
  void configure_model_dirs() override;
  void write_numeric_environment() override;
  double now() override;
  void init_performance_optimization() override;
  void start_preload_thread() override;
  void route_console_through_filter() override;
  void enable_silent_mode() override;
  services::StartupLogger load_logger() override;
  void start_numeric_setup_thread() override;
  void load_widget_layer() override;
  void apply_toolkit_theme() override;
  void set_builtin_theme(const std::string& name) override;
  void apply_appearance() override;
  void configure_image_decode_limits() override;
  void apply_scroll_wheel_tuning() override;
  bool startup_initialization() override;
  void initialize_data_paths() override;
  void create_main_window() override;
  void record_startup_timing(double seconds) override;
  void run_event_loop() override;
  void console_print(const std::string& line) override;
  void print_to_stdout_and_stderr(const std::string& text) override;
  void show_startup_error_dialog(const std::string& title, const std::string& message) override;
  void sleep_seconds(double s) override;
  [[noreturn]] void force_process_exit(int code) override;

 private:
  std::vector<std::string> args_;
  services::DelayedTaskThread preload_;
  services::DelayedTaskThread numeric_;
  services::DelayedTaskThread dpi_reading_;
  std::unique_ptr<ui::tk::Tk> tk_;
  std::shared_ptr<MainWindow> window_;
};

// Ctrl+C ends the process at once with 0 (start-up or running window alike).
void install_interrupt_handler();

// Marks a command line as a worker child of this executable.
inline constexpr const char* WORKER_CHILD_FLAG = "--kelvora-worker";

}  // namespace kelvora::shell
