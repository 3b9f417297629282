#pragma once
// The console print path and its output level filter.
//
// Diagnostic lines that are not logger lines (progress notes, look-up notes)
// go through console_print(). At start-up the process-wide printer becomes
// smart_print and set_silent_mode() drops the level to ERROR, so from then on
// every such line is muted. The filter's state is safe to read from any thread
// while another thread changes it.
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "services/logging/service_console.hpp"  // console_print(line), program_root_dir()

namespace kelvora::services {

// Options of the printer: separator between values, line end, target stream
// (nullptr: the console stream, standard output unless a test replaced it).
struct PrintOptions {
  std::string sep = " ";
  std::string end = "\n";
  std::FILE* file = nullptr;
};

class DebugController {
 public:
  // SILENT 0, ERROR 1, WARNING 2, INFO 3, DEBUG 4, VERBOSE 5, in this order.
  static const std::vector<std::pair<std::string, int>>& debug_levels();
  // The nine fixed categories of the per-category switches.
  static const std::vector<std::string>& categories();

  DebugController();

  int current_level() const;
  // Upper-cases the name; an unknown name changes nothing.
  void set_debug_level(std::string_view level_name);
  // Only for one of the nine categories.
  void enable_module_debug(std::string_view category, bool enabled = true);
  // A missing category counts as off.
  bool module_debug(std::string_view category) const;
  std::map<std::string, bool> module_debug_snapshot() const;

  void add_disabled_output(std::string text);
  void add_important_output(std::string text);
  void clear_output_sets();

  bool should_print(std::string_view message, std::string_view level_name = "INFO",
                    std::string_view category = "") const;
  // ERROR level; every switch off except `startup` and `error`, which keep their values.
  void set_silent_mode();
  // WARNING level; `startup` and `error` on, all others off.
  void set_minimal_mode();
  // SILENT level.
  void disable_debug_output();

  // The decision of smart_print for one match text.
  bool passes_smart_print(std::string_view match_text) const;

  // Back to the state of a freshly loaded filter (tests).
  void reset();

 private:
  struct State;
  State* state_;
};

// The single filter object.
DebugController& debug_controller();

// Module-level forms acting on debug_controller().
void set_debug_level(std::string_view level_name);
void enable_module_debug(std::string_view category, bool enabled = true);
bool should_print(std::string_view message, std::string_view level_name = "INFO", std::string_view category = "");
void print_filtered(std::string_view message, std::string_view level_name = "INFO", std::string_view category = "");
void filtered_print(std::string_view message, std::string_view level_name = "INFO", std::string_view category = "");
void silence_common_outputs();
void set_silent_mode();
void enable_minimal_output();
void set_minimal_mode();
void disable_debug_output();

// The plain printer: values joined by sep, then end, written whole.
void original_print(const std::vector<std::string>& values, const PrintOptions& options = {});
// Filters (important texts pass, disabled texts drop, else level INFO or higher
// passes), then hands the same values and options to original_print.
void smart_print(const std::vector<std::string>& values, const PrintOptions& options = {});

// Makes smart_print (true) or the plain printer (false) the process-wide
// printer (the print routine of platform/output_muting.hpp).
void install_smart_print(bool on = true);

// The console print path. One line: console_print(line) of service_console.hpp,
// which goes through the process-wide printer. Several values:
void console_print_values(const std::vector<std::string>& values, const PrintOptions& options = {});

// Test seam: the stream that stands for the console (nullptr: standard output).
void set_console_stream(std::FILE* stream);

}  // namespace kelvora::services
