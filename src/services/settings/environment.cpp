/*
 * Wraps variable lookup in a copyable function, backed by the process or by a fixed map, and reads
 * settings through it. env_override() picks the first usable text among several names, and
 * env_number() builds on it to parse a number.
 */
#include "services/settings/environment.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kelvora::services {

std::string trim_text(std::string_view s) {
  const char* blanks = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return "";
  // For " a b " the first kept index is 1 and the last is 3, so the length is 3 - 1 + 1 = 3 and
  // the inner blank stays.
  return std::string(s.substr(first, s.find_last_not_of(blanks) - first + 1));
}

Environment process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    // Copied at once, because the buffer behind getenv may change when the environment does.
    return std::string(v);
  };
}

Environment fixed_environment(std::map<std::string, std::string> values) {
  // The function owns the map, so it stays usable after the caller's values are gone.
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    if (auto it = values.find(name); it != values.end()) return it->second;
    return std::nullopt;
  };
}

std::string env_override(const Environment& env, std::initializer_list<const char*> names) {
  if (!env) return "";
  for (const char* name : names) {
    // The try sits inside the loop so that a failing lookup costs one name and the next is still
    // tried.
    try {
      if (auto v = env(name)) {
        std::string t = trim_text(*v);
        if (!t.empty()) return t;
      }
    } catch (...) {
      // an unreadable variable is skipped
    }
  }
  return "";
}

std::optional<double> env_number(const Environment& env, const std::string& name) {
  const std::string text = env_override(env, {name.c_str()});
  if (text.empty()) return std::nullopt;
  // from_chars: the same reading whatever locale the toolkit set.
  const char* begin = text.c_str() + (text.front() == '+' ? 1 : 0);
  const char* end = text.c_str() + text.size();
  double value = 0;
  const auto [stop, ec] = std::from_chars(begin, end, value);
  // The whole text must be used up, so "10s" is refused. from_chars also accepts "inf" and "nan",
  // which the finite check rejects. Negative numbers pass.
  if (ec != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace kelvora::services
