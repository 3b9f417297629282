#pragma once
// Test programs whose code opens X connections of its own beside Tk's (screen
// capture sessions) switch on Xlib's thread support before any test runs, as
// the application does first thing in main. Including this header is enough.
#include <gtest/gtest.h>

#include "platform/screen_capture.hpp"

namespace kelvora::testing {

class XThreadsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { platform::init_x_threads(); }
};

inline const ::testing::Environment* const x_threads_environment =
    ::testing::AddGlobalTestEnvironment(new XThreadsEnvironment);

}  // namespace kelvora::testing
