#pragma once
// Lowering the processor priority of long background work, so that a render
// never takes time from the user's interface.
//
// Linux keeps the nice value per thread, and a thread inherits it from the
// thread that starts it: lower a process before it starts its own threads.
// An unprivileged process cannot raise its priority again, so only a thread
// that exists for the one job should lower itself.
namespace kelvora::platform {

// How much the nice value grows (Linux) for lowered work.
inline constexpr int kLoweredNiceIncrement = 8;
// Windows' below-normal priority class (the value SetPriorityClass takes).
inline constexpr unsigned kBelowNormalPriorityClass = 0x00004000;

// The whole process runs below normal: Windows BELOW_NORMAL_PRIORITY_CLASS,
// elsewhere the nice value raised by 8 (threads started later inherit it).
// False when the system refused; callers go on at the old priority.
bool lower_process_priority();

// Only the calling thread runs below normal: Windows
// THREAD_PRIORITY_BELOW_NORMAL, elsewhere the thread's nice value raised by 8.
// For a render on a thread of its own inside the application.
bool lower_current_thread_priority();

}  // namespace kelvora::platform
