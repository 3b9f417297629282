#pragma once
// The console print path of the shared services (content filter, text
// validator, font library). Lines go to one replaceable printer so that the
// application can route them through its level filter (muted in normal runs)
// and tests can read them back.
#include <functional>
#include <optional>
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

// The error stream: the few lines that must reach it whatever the console
// printer does. Replaceable like the printer (tests read it back).
void stderr_print(const std::string& line);
ConsolePrinter set_stderr_printer(ConsolePrinter printer);

// Blanks (spaces, tabs, line ends) removed at both ends.
std::string trim_blanks(const std::string& text);

// A switch variable is on for "1", "on", "yes" or "true" after trimming, in any case.
bool switch_is_on(const std::optional<std::string>& value);

// A decimal integer as a person would type it: blanks around it and a sign
// are allowed, underscores only between digits. Nothing for anything else.
std::optional<long long> parse_decimal_int(const std::string& text);

// The environment variable, or nothing when it is unset.
std::optional<std::string> env_value(const char* name);

// The text of the exception in flight (inside a catch block).
std::string current_exception_text();

}  // namespace kelvora::services
