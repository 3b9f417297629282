// Kelvora: the process entry. Everything it does is the start-up sequence
// (services/startup/startup_sequence.hpp) over the real steps; it always ends
// through the forced exit with the sequence's exit code.
#include <string>
#include <vector>

#include "platform/allocator_tuning.hpp"
#include "platform/screen_capture.hpp"
#include "services/startup/startup_first_picture.hpp"
#include "shell/app_startup.hpp"

int main(int argc, char** argv) {
  // Before any Xlib call: the recorder's capture thread has a display connection of its own.
  kelvora::platform::init_x_threads();
  // Read while this is the only thread (the opt-in report of the first picture).
  kelvora::services::arm_first_picture_report();
  kelvora::platform::tune_allocator_for_images();
  kelvora::shell::install_interrupt_handler();
  std::vector<std::string> args(argv, argv + argc);
  kelvora::shell::AppStartupSteps steps(std::move(args));
  return kelvora::services::process_entry(steps);
}
