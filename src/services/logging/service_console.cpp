/*
 * Keeps two replaceable printers, one for the console and one for the error stream, and adds small
 * helpers for paths, switches, integers and exception text. Both printers live in function-local
 * statics behind one mutex, so they can be used during static start-up of other units. The setters
 * swap a printer under that mutex, and the print functions fall back to a default stream when the
 * slot is empty. The switch and integer parsers both trim their text first.
 */
#include "services/logging/service_console.hpp"

#include <cctype>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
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
ConsolePrinter& stderr_slot() {
  static ConsolePrinter printer;
  return printer;
}
}  // namespace

void console_print(const std::string& line) {
  try {
    ConsolePrinter p;
    {
      // The printer is copied under the lock and called after its release. The mutex is not
      // recursive, so a printer that itself prints or replaces the printer would deadlock if
      // called with it held.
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
  std::error_code ec;
  // The error_code overloads report failure without throwing; an unreadable link falls back to the
  // working folder.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.parent_path().string();
  return std::filesystem::current_path(ec).string();
#else
  return KELVORA_SOURCE_DIR;
#endif
}

void stderr_print(const std::string& line) {
  try {
    ConsolePrinter p;
    {
      std::lock_guard lk(printer_mutex());
      p = stderr_slot();
    }
    if (p) {
      p(line);
    } else {
      std::cerr << line << '\n';
    }
  } catch (...) {
  }
}

ConsolePrinter set_stderr_printer(ConsolePrinter printer) {
  std::lock_guard lk(printer_mutex());
  ConsolePrinter old = std::move(stderr_slot());
  stderr_slot() = std::move(printer);
  return old;
}

std::string trim_blanks(const std::string& text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  size_t b = 0, e = text.size();
  while (b < e && blank(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && blank(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

bool switch_is_on(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string v = trim_blanks(*value);
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::optional<long long> parse_decimal_int(const std::string& text) {
  const std::string t = trim_blanks(text);
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    negative = t[i] == '-';
    ++i;
  }
  if (i >= t.size()) return std::nullopt;
  long long value = 0;
  bool last_digit = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '_') {
      // An underscore needs a digit on both sides: "1_000" gives 1000, while "_1", "1__0" and "1_"
      // give nothing.
      if (!last_digit || i + 1 >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i + 1])))
        return std::nullopt;
      last_digit = false;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With value 922337203685477580,
    // a next digit 7 still fits but 8 saturates; once at the maximum, further digits leave it
    // there.
    if (value > (std::numeric_limits<long long>::max() - d) / 10)
      value = std::numeric_limits<long long>::max();  // saturates; callers clamp anyway
    else
      value = value * 10 + d;
    last_digit = true;
  }
  return negative ? -value : value;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string current_exception_text() {
  try {
    // Rethrows the exception in flight to learn its type; called with none in flight, this ends
    // the process through std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace kelvora::services
