#pragma once
// The process entry and the start-up sequence as an ordered list of steps.
// Each step is a call on a StartupSteps object: the application passes the
// real services, tests pass fakes and read the order back as a trace.
//
// Exit codes: 0 for a normal close, a second instance and Ctrl+C; 1 for every
// start-up failure (so a launcher can tell a failed start from a close); N for
// an exit request with code N (1 when its code is not a number).
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelvora::services {

// Control flow, not failures: neither derives from std::exception, so a step's
// own "catch every failure" never swallows them.
//
// Asks the process to end with a code (the forced-update dialog raises one with 0).
struct ExitRequest {
  explicit ExitRequest(std::optional<int> c = std::nullopt, bool numeric_code = true)
      : code(c), numeric(numeric_code) {}
  std::optional<int> code;
  bool numeric;
};

// Ctrl+C from the console.
struct ConsoleInterrupt {};

// A component that cannot be loaded at all (as opposed to one that fails).
struct ComponentMissing : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The toolkit cannot start at all (no display, no library scripts).
struct WidgetLayerAbsent : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class GuardOutcome { acquired, another_instance };

// The four logger operations start-up uses; each may be empty (does nothing).
struct StartupLogger {
  std::function<void(const std::string& msg, const std::string& tag)> info;
  std::function<void(const std::string& msg, const std::string& tag, const std::string& failure)> warning;
  std::function<void(const std::string& msg, const std::string& tag, const std::string& failure)> critical;
  std::function<void(const std::string& event, const std::string& details)> log_system_event;
};

class StartupSteps {
 public:
  virtual ~StartupSteps() = default;
  // Process entry.
  virtual std::optional<int> run_worker_child_if_any() = 0;  // exit code when this is a worker child
  virtual GuardOutcome acquire_single_instance() = 0;        // ComponentMissing: run unguarded
  virtual bool packaged() const = 0;
  // Start-up sequence, in call order.
  virtual void configure_model_dirs() = 0;
  virtual void write_numeric_environment() = 0;
  virtual double now() = 0;  // seconds
  virtual void init_performance_optimization() = 0;
  virtual void start_preload_thread() = 0;
  virtual void route_console_through_filter() = 0;  // ComponentMissing: fall back to output muting
  virtual void enable_silent_mode() = 0;
  virtual StartupLogger load_logger() = 0;
  virtual void start_numeric_setup_thread() = 0;
  virtual void load_widget_layer() = 0;  // WidgetLayerAbsent, or another failure
  virtual void apply_toolkit_theme() = 0;
  virtual void set_builtin_theme(const std::string& name) = 0;
  virtual void apply_appearance() = 0;
  virtual void configure_image_decode_limits() = 0;
  virtual void apply_scroll_wheel_tuning() = 0;
  virtual bool startup_initialization() = 0;  // ComponentMissing: initialise the data paths directly
  virtual void initialize_data_paths() = 0;
  virtual void create_main_window() = 0;
  virtual void record_startup_timing(double seconds) = 0;
  virtual void run_event_loop() = 0;
  // Outputs.
  virtual void console_print(const std::string& line) = 0;           // the (muted) console print path
  virtual void print_to_stdout_and_stderr(const std::string& text) = 0;  // unmuted, for a missing toolkit
  virtual void show_startup_error_dialog(const std::string& title, const std::string& message) = 0;
  virtual void sleep_seconds(double s) = 0;
  // Flushes, releases the guard and ends the process with `code` (a fake records it and returns).
  virtual void force_process_exit(int code) = 0;
};

// True for the toolkit's complaint about a window-manager command on a destroyed application.
bool is_destroyed_wm_error(const std::string& failure_text);

// The message printed when the toolkit cannot start.
std::string missing_widget_layer_message(const std::string& program, const std::string& reason);

// The start-up sequence proper; returns the exit code. ExitRequest passes through.
int main_startup_logic(StartupSteps& steps);

// The whole process entry; ends with steps.force_process_exit(code) and returns the code.
int process_entry(StartupSteps& steps);

}  // namespace kelvora::services
