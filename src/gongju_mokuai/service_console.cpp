/*
 * Sends console lines to one shared printer that can be swapped at run time, and works out the
 * program's root folder. The mutex guards the printer slot, not the printing.
 */
#include "gongju_mokuai/service_console.hpp"

#include <filesystem>
#include <iostream>
#include <mutex>

#include "platform/output_muting.hpp"

namespace kelvora::services {
namespace {
std::mutex& printer_mutex() {
  static std::mutex mu;
  return mu;
}
ConsolePrinter& printer_slot() {
  static ConsolePrinter printer;
  return printer;
}
}  // namespace

void console_print(const std::string& line) {
  try {
    // Copied under the lock and called after it is released, so a printer may itself call
    // set_console_printer without deadlock.
    ConsolePrinter p;
    {
      std::lock_guard lk(printer_mutex());
      p = printer_slot();
    }
    if (p) {
      p(line);
    } else {
      platform::console_print(line);  // the process-wide printer (muted after start-up)
    }
  } catch (...) {
    // A broken printer must never break the caller.
  }
}

ConsolePrinter set_console_printer(ConsolePrinter printer) {
  std::lock_guard lk(printer_mutex());
  ConsolePrinter old = std::move(printer_slot());
  printer_slot() = std::move(printer);
  return old;
}

std::string program_root_dir() {
#ifdef KELVORA_PACKAGED
  // When the link cannot be read, the current directory stands in.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.parent_path().string();
  return std::filesystem::current_path(ec).string();
#else
  return KELVORA_SOURCE_DIR;
#endif
}

}  // namespace kelvora::services
