#pragma once
// The console print path of the shared services (content filter, text
// validator, font library). Lines go to one replaceable printer so that the
// application can route them through its level filter (muted in normal runs)
// and tests can read them back.
#include <functional>
#include <string>

namespace kelvora::services {

using ConsolePrinter = std::function<void(const std::string& line)>;

// Prints one line through the current printer (standard output by default).
// Never throws.
void console_print(const std::string& line);

// Replaces the printer; an empty function restores standard output. Returns
// the previous printer so callers can put it back.
ConsolePrinter set_console_printer(ConsolePrinter printer);

// The folder that holds `config/`, `ziyuan_wenjian/` and the program's own
// folders: the project folder in a source run, the executable's folder in a
// packaged build.
std::string program_root_dir();

}  // namespace kelvora::services
