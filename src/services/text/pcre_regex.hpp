#pragma once
// A small PCRE2 wrapper for rules that come from files: compiled once, UTF-8
// with Unicode-aware classes, and searched under match and depth limits so a
// pathological pattern ends its search instead of freezing the UI thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::services {

class Regex {
 public:
  struct Match {
    size_t begin = 0;  // byte offsets into the subject
    size_t end = 0;
    std::vector<std::string> groups;  // captured texts of groups 1..n ("" when unset)
  };

  // Compiles; nullptr with the library's message in `error` on failure.
  static std::shared_ptr<const Regex> compile(std::string_view pattern, bool caseless, std::string* error);

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& pattern() const { return pattern_; }
  int capture_count() const { return captures_; }

  // True when the pattern matches somewhere. A search that hits the limits
  // counts as no match.
  bool search(std::string_view subject) const;

  // Every non-overlapping match from left to right (empty matches included,
  // as a scripting language's find-all gives them). Stops at the limits.
  std::vector<Match> find_all(std::string_view subject) const;

  // The leftmost match, or nothing (also when a limit is reached).
  std::optional<Match> find_first(std::string_view subject) const;

 private:
  Regex() = default;
  std::string pattern_;
  void* code_ = nullptr;  // pcre2_code_8
  int captures_ = 0;
};

}  // namespace kelvora::services
