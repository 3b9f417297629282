#pragma once
// Checks made inside a death test's child (a process of its own, for a step
// that cannot be undone in the test program, such as the stop of its
// workers): finish() ends the child with 0 when every check held, else with
// 1 and the failed checks on standard error, which the parent shows.
//
//   EXPECT_EXIT({ ChildChecks c; c.check(x == 1, "x is not 1"); c.finish(); },
//               ::testing::ExitedWithCode(0), "");
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelvora::testing {

class ChildChecks {
 public:
  void check(bool ok, const std::string& what) {
    if (!ok) failures_ += what + "\n";
  }
  [[noreturn]] void finish() {
    std::fputs(failures_.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(failures_.empty() ? 0 : 1);
  }

 private:
  std::string failures_;
};

}  // namespace kelvora::testing
