#pragma once
// Environment variables as a seam: services that read KLVR_* settings take an
// Environment, so tests hand in fixed values instead of changing the process
// environment while other threads may read it.
//
//   Environment env = process_environment();              // the real one
//   Environment env = fixed_environment({{"KLVR_X", "1"}}); // tests
//   std::string v = env_override(env, {"KLVR_API_KEY"});    // first non-empty, trimmed
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora::services {

// `text` without blanks, tabs and line breaks at either end.
std::string trim_text(std::string_view text);

// The value of a variable, or nothing when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

Environment process_environment();
Environment fixed_environment(std::map<std::string, std::string> values);

// The first non-empty value, trimmed, among the named variables; "" when none.
std::string env_override(const Environment& env, std::initializer_list<const char*> names);

// The variable read as a finite number of seconds (blanks trimmed); nothing
// when unset, empty or unreadable.
std::optional<double> env_number(const Environment& env, const std::string& name);

}  // namespace kelvora::services
