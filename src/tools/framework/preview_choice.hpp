#pragma once
// Which preview a tool shows: the simple preview card (true) or the legacy
// preview area (false), asked once per tool while it builds its interface.
// Beside the table it keeps two maps of preview settings and a few switches
// for developers. All of it is process-wide state of the UI thread; the
// functions lock it anyway so that a stray call from another thread is safe.
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvora::tools::preview_config {

// true: simple preview card; false: legacy preview area.
bool should_use_simple_preview(std::string_view module_name);
// "RasterInterferenceModule" -> "raster_interference"; see the .cpp.
std::string normalize_module_key(std::string_view module_name);

bool get_preview_config(const std::string& key, bool fallback);
bool get_ui_config(const std::string& key, bool fallback);

// Snapshots of the state (for reports and tests).
std::map<std::string, bool> module_preview_config();
bool global_simple_mode();
std::map<std::string, bool> preview_performance_config();
std::map<std::string, bool> preview_ui_config();

void enable_global_simple_mode();
void disable_global_simple_mode();
// Stores the flag under the name as given (not normalised).
void set_module_simple_preview(const std::string& module_name, bool use_simple);
void quick_setup_all_simple();
void quick_setup_all_complex();
void quick_setup_recommended();
void apply_performance_optimizations();

// {"global_simple_mode", "modules": {key: {"configured", "actual", "overridden"}},
//  "performance", "ui"}.
nlohmann::ordered_json get_preview_status_report();
// The report as console text (the lines print_preview_status writes).
std::string preview_status_text();
void print_preview_status();

// Puts every table back as shipped (tests).
void reset_to_shipped();

}  // namespace kelvora::tools::preview_config
