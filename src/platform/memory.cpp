/*
 * Asks the system for its free memory afresh on each call and turns a failed query into an empty
 * result.
 */
#include "platform/memory.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fstream>
#include <sstream>
#include <string>
#endif

namespace kelvora::platform {

std::optional<uint64_t> available_memory() {
#ifdef _WIN32
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
  return uint64_t(status.ullAvailPhys);
#else
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    // Skips the 13 characters of the label; extraction passes over the padding, and a count of
    // 2048 gives 2097152 bytes.
    std::istringstream in(line.substr(13));
    uint64_t kib = 0;
    if (in >> kib) return kib * 1024;
    return std::nullopt;
  }
  return std::nullopt;
#endif
}

}  // namespace kelvora::platform
