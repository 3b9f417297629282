/*
 * Installs its own printers for both streams on construction and puts the former ones back on
 * destruction, so captures that overlap must end in reverse order. Printed lines are appended
 * under a mutex, since services may print from other threads. Readers get copies, which later
 * lines do not change.
 */
#pragma once
// Captures the lines the services write to the console printer and to the
// error stream while a test runs.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "services/logging/service_console.hpp"

namespace kelvora::testing {

class LineCapture {
 public:
  LineCapture() {
    old_console_ = services::set_console_printer([this](const std::string& l) { add(console_, l); });
    old_stderr_ = services::set_stderr_printer([this](const std::string& l) { add(stderr_, l); });
  }
  ~LineCapture() {
    services::set_console_printer(old_console_);
    services::set_stderr_printer(old_stderr_);
  }
  std::vector<std::string> console() const {
    std::lock_guard lk(mu_);
    return console_;
  }
  std::vector<std::string> errors() const {
    std::lock_guard lk(mu_);
    return stderr_;
  }
  bool console_has(const std::string& line) const {
    // Searches a copy: console() takes the lock itself, and the mutex is not recursive, so it must
    // not be held here.
    auto c = console();
    return std::find(c.begin(), c.end(), line) != c.end();
  }
  void clear() {
    std::lock_guard lk(mu_);
    console_.clear();
    stderr_.clear();
  }

 private:
  void add(std::vector<std::string>& v, const std::string& l) {
    std::lock_guard lk(mu_);
    v.push_back(l);
  }
  mutable std::mutex mu_;
  std::vector<std::string> console_, stderr_;
  services::ConsolePrinter old_console_, old_stderr_;
};

}  // namespace kelvora::testing
