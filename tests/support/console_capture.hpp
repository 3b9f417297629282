#pragma once
// Collects the services' console lines while a test runs (one thread; for
// lines written from several threads see line_capture.hpp).
#include <string>
#include <vector>

#include "services/logging/service_console.hpp"

namespace kelvora::testing {

class ConsoleCapture {
 public:
  ConsoleCapture() {
    old_ = services::set_console_printer([this](const std::string& l) { lines.push_back(l); });
  }
  ~ConsoleCapture() { services::set_console_printer(old_); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  bool has_prefix(const std::string& p) const {
    for (const auto& l : lines)
      if (l.rfind(p, 0) == 0) return true;
    return false;
  }
  std::vector<std::string> lines;

 private:
  services::ConsolePrinter old_;
};

}  // namespace kelvora::testing
