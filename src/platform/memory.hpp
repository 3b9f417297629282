#pragma once
// How much memory the system can still hand out without swapping: Linux's
// MemAvailable, Windows' available physical memory. Tools use it to bound
// what they hold (a recording stops before it exhausts the machine).
#include <cstdint>
#include <optional>

namespace kelvora::platform {

// Bytes; nothing when the system does not say.
std::optional<uint64_t> available_memory();

}  // namespace kelvora::platform
