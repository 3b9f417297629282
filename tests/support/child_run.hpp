#pragma once
// Runs a program to its end and reports what a test of a worker program
// needs: the exit code, its output streams and its peak memory.
#include <string>
#include <vector>

namespace kelvora::testing {

struct ChildRun {
  int exit_code = -1;   // minus the signal number when a signal ended it
  std::string out;      // standard output
  std::string err;      // standard error
  long peak_rss_kb = 0;  // the child's largest resident set
};

// Starts `arguments[0]` (a path) with the arguments, no shell in between, in
// this process's environment with `environment` ("NAME=value" each) set over
// it. The variables go to the child alone: this process's own are not touched.
ChildRun run_child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {});

}  // namespace kelvora::testing
