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

namespace kelvora {

// Variable and value, in the order they are written.
const std::vector<std::pair<std::string, std::string>>& numeric_environment_table();

// Sets every variable of the table that is not set yet. Main thread only,
// before other threads start (environment writes race with readers).
void write_numeric_environment();

// What the OpenMP runtime under the cut-out engine (oneDNN's threads) must
// find in the environment when it loads, which is before main runs: its
// threads sleep between parallel regions instead of spinning. Spinning, they
// hold CPUs that the other threads of a pass are waiting for as soon as other
// programs take part of the machine; a pass then ran several times slower
// than ONNX Runtime's beside the same load, and about half as long sleeping.
const std::vector<std::pair<std::string, std::string>>& thread_runtime_environment();

// When a variable of that table is not set (a value the user set is kept):
// writes the missing ones and runs this program again in place (the same
// executable, arguments and process), so the runtime reads them as it loads.
// Returns only when nothing was missing or the new start failed (the program
// then runs on as it is). First thing in main, while it is the only thread.
void restart_with_thread_runtime_environment(char** argv);

struct NumericSetupResult {
  bool ok = false;
  std::string status;  // "cached", "loaded", or "failed: <reason>"
};

// The one-time initialisation; later calls report the cached outcome.
NumericSetupResult numeric_initialize_once();

}  // namespace kelvora
