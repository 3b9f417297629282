// Windows form of the priority lowering (built only on Windows; the POSIX
// form is process_priority.cpp).
#ifdef _WIN32
#include <windows.h>

#include "platform/process_priority.hpp"

namespace kelvora::platform {

bool lower_process_priority() {
  return SetPriorityClass(GetCurrentProcess(), kBelowNormalPriorityClass) != 0;
}

bool lower_current_thread_priority() {
  return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL) != 0;
}

}  // namespace kelvora::platform
#endif
