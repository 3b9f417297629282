#pragma once
// Numeric libraries run single-threaded inside the application: the preview
// pool already keeps every core busy, and nested thread pools only fight over
// them. The environment table is written on the main thread before any other
// thread starts; the one-time initialisation (a smoke test of the array code)
// may then run on any thread and is serialised by one lock.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora::services {

// Variable and value, in the order they are written.
const std::vector<std::pair<std::string, std::string>>& numeric_environment_table();

// Sets every variable of the table that is not set yet. Main thread only,
// before other threads start (environment writes race with readers).
void write_numeric_environment();

struct NumericSetupResult {
  bool ok = false;
  std::string status;  // "cached", "loaded", or "failed: <reason>"
};

// The one-time initialisation; later calls report the cached outcome.
NumericSetupResult numeric_initialize_once();

}  // namespace kelvora::services
