#pragma once
// Text moderation: decides whether a text the user typed may be used.
// Texts are normalised (NFKC, separators, look-alike dots, homophone pairs)
// and then scored against the rules file `config/gray_industry_filter.json`.
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/text/pcre_regex.hpp"

namespace kelvora::services {

// The built-in hard-block pattern: one personal name of three Han characters,
// any whitespace between them, the third one of five alternatives. The real
// name is withheld from the sources; this neutral placeholder stands for it.
inline constexpr std::string_view kHardBlockNamePattern = "壬\\s*癸\\s*[子丑寅卯辰]";

struct ContentCheckDetails {
  bool blocked = false;
  std::string reason;
  std::vector<std::string> matched_keywords;
  // After a hard block: the pattern's text. Otherwise one entry per match of a
  // suspicious pattern: the matched text, or what its groups captured
  // (concatenated in group order).
  std::vector<std::string> matched_patterns;
  std::vector<std::string> matched_domains;
  std::vector<std::string> whitelist_matches;
  std::vector<std::string> exception_matches;
  double risk_score = 0.0;
  std::vector<std::string> categories;
};

using ContentCheckResult = std::pair<bool, ContentCheckDetails>;

// `config/gray_industry_filter.json` below the program's root folder.
std::filesystem::path default_content_rules_path();

// The block-reason label of a category ("" when it has none).
std::string category_label(std::string_view category);

class ContentFilter {
 public:
  explicit ContentFilter(std::filesystem::path config_path = default_content_rules_path());
  ~ContentFilter();
  ContentFilter(const ContentFilter&) = delete;
  ContentFilter& operator=(const ContentFilter&) = delete;

  ContentCheckResult check_content(std::string_view text);
  bool is_safe_content(std::string_view text);
  // "" when not blocked; else "输入内容违规，已被拦截" and "：" + reason.
  std::string get_block_message(std::string_view text);

  void reload_config();
  void add_keyword(const std::string& category, const std::string& keyword);
  void remove_keyword(const std::string& category, const std::string& keyword);
  bool save_config();

  // The normalised form of a text (trimmed first), as the checks see it.
  std::string normalize(std::string_view text);

  const std::filesystem::path& config_path() const { return config_path_; }
  nlohmann::ordered_json config() const;
  // Category name -> raw keywords it owns, in index order.
  std::vector<std::pair<std::string, std::vector<std::string>>> keyword_index() const;

  // The rules used when the file cannot be read.
  static nlohmann::ordered_json builtin_defaults();

  struct State;  // the loaded rules and what is derived from them

 private:
  void load_locked();
  void build_index_locked();
  std::filesystem::path config_path_;
  mutable std::mutex mu_;
  std::unique_ptr<State> s_;
};

// The process-wide filter on the default rules file, created on first use.
ContentFilter& get_content_filter();
bool check_text_safe(std::string_view text);
std::string get_block_message(std::string_view text);

// The moderation self-test: six sample texts and their verdicts, printed as
// "=== 内容审核测试 ===" and then per text "❌ 拦截" or "✅ 通过", " | ", the
// text, the reason line of a blocked one and an empty line. True when every
// verdict is the expected one (the three harmless texts pass, the three
// offers of gambling, fake invoices and easy money are blocked).
bool run_content_filter_self_test(ContentFilter& filter, std::ostream& out);

}  // namespace kelvora::services
