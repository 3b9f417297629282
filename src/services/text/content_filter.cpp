/*
 * Judges whether a text holds barred content and says why. load_locked turns a JSON rules document
 * into the State fields, normalize_with reduces disguised spellings to one plain form, and
 * check_content tests that form against hard-block patterns, whitelist and exceptions before it
 * adds up keyword, pattern and domain scores. The JSON document stays the source: keyword edits
 * change it and rebuild the index, and save_config writes it back. Shared state is guarded by mu_,
 * and the methods ending in _locked expect the caller to hold it.
 */
#include "services/text/content_filter.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <unordered_map>

#include "core/json_file.hpp"
#include "core/numeric.hpp"
#include "platform/files/atomic_file.hpp"
#include "services/logging/service_console.hpp"
#include "services/text/utf8_text.hpp"

namespace kelvora::services {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Unicode helpers
// ---------------------------------------------------------------------------
namespace {

// Beyond ASCII the Unicode separator categories count, so U+00A0 and the ideographic space U+3000
// are blanks. U+200B is not: it is a format character and has its own removal step in
// normalize_with.
bool is_space(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85) return true;
  if (c < 0x80) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// Letters and digits of any script (CJK ideographs included) and "_".
bool is_word(char32_t c) {
  // Setting bit 0x20 maps A-Z onto a-z, so one range test covers both cases: 'A' is 0x41 and
  // becomes 0x61.
  if (c < 0x80) return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Covers only the basic ideograph block; kana, hangul and the extension blocks lie outside, so
// close_cjk_gaps does not join across them.
bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// The mapping is one character to one character, so lower-casing keeps the length of a text in
// characters.
char32_t lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

bool same_ci(char32_t a, char32_t b) { return a == b || lower(a) == lower(b); }

std::u32string to_lower(std::u32string_view s) {
  std::u32string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

std::string lower_utf8(std::string_view s) { return encode_utf8(to_lower(decode_utf8(s))); }

std::u32string trim(std::u32string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

std::string trim_utf8(std::string_view s) { return encode_utf8(trim(decode_utf8(s))); }

// Counts characters, not bytes: "赌博" is 2 here although it takes 6 bytes in UTF-8. The
// short-keyword limit relies on this.
size_t char_count(std::string_view s) { return decode_utf8(s).size(); }

// A source matched character by character, with optional runs of non-word
// characters allowed between each two (the gap form), or literally.
struct PairPattern {
  std::u32string chars;
  bool gaps = false;
  std::u32string target;
};

// Length of a match of `p` at `i`, or npos.
size_t match_at(const std::u32string& t, size_t i, const PairPattern& p) {
  const auto& c = p.chars;
  // An empty source, which the rules file can supply, matches nowhere. The matcher below reads
  // c[0] without a test, so this check has to come first.
  if (c.empty()) return std::u32string::npos;
  if (!p.gaps) {
    if (i + c.size() > t.size()) return std::u32string::npos;
    for (size_t k = 0; k < c.size(); ++k)
      if (!same_ci(t[i + k], c[k])) return std::u32string::npos;
    return c.size();
  }
  // Greedy gaps with backtracking, as a regular expression would do it.
  struct Rec {
    const std::u32string& t;
    const std::u32string& c;
    // Matches c[k] and everything after it, starting at pos, and returns the position just past
    // the match. The recursion is as deep as the source has characters.
    size_t go(size_t pos, size_t k) const {
      if (pos >= t.size() || !same_ci(t[pos], c[k])) return std::u32string::npos;
      if (k + 1 == c.size()) return pos + 1;
      size_t run_end = pos + 1;
      while (run_end < t.size() && !is_word(t[run_end])) ++run_end;
      // Tries the end of the non-word run first and then steps back to pos + 1. Stepping back
      // matters when the source itself holds a non-word character: for "微.信" on "微..信", q = 3
      // meets 信 instead of the dot and fails, then q = 2 takes the second dot and 信 follows.
      for (size_t q = run_end + 1; q-- > pos + 1;) {
        size_t r = go(q, k + 1);
        if (r != std::u32string::npos) return r;
      }
      return std::u32string::npos;
    }
  } rec{t, c};
  size_t end = rec.go(i, 0);
  return end == std::u32string::npos ? end : end - i;
}

// Scans once from left to right. Inserted text is not scanned again, so a target that contains its
// own source cannot loop; each turn moves i forward by at least one.
std::u32string replace_all(const std::u32string& t, const PairPattern& p) {
  std::u32string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    size_t n = match_at(t, i, p);
    if (n != std::u32string::npos && n > 0) {
      out += p.target;
      i += n;
    } else {
      out.push_back(t[i]);
      ++i;
    }
  }
  return out;
}

PairPattern pair_rule(std::u32string first, std::u32string second, std::u32string target) {
  // The two characters form one source in gap form, so 赌 and 博 also match "赌|博", whose bar is not
  // among the separators close_cjk_gaps removes.
  return PairPattern{first + second, true, std::move(target)};
}

// Built once on first use and applied in table order. The target is the plain word itself, so a
// text that already holds it is left the same apart from letter case.
const std::vector<std::vector<PairPattern>>& fixed_replacements() {
  static const std::vector<std::vector<PairPattern>> table = [] {
    std::vector<std::vector<PairPattern>> t;
    auto one = [&](std::u32string a, std::u32string b, std::u32string r) {
      t.push_back({pair_rule(std::move(a), std::move(b), std::move(r))});
    };
    one(U"微", U"信", U"微信");
    one(U"薇", U"信", U"微信");
    one(U"威", U"信", U"微信");
    one(U"V", U"x", U"vx");  // case-insensitive: V/v and x/X
    one(U"Q", U"Q", U"QQ");
    one(U"赌", U"博", U"赌博");
    one(U"博", U"彩", U"博彩");
    one(U"色", U"情", U"色情");
    one(U"黄", U"色", U"黄色");
    one(U"上", U"门", U"上门");
    one(U"包", U"过", U"包过");
    one(U"诈", U"骗", U"诈骗");
    one(U"刷", U"单", U"刷单");
    one(U"洗", U"钱", U"洗钱");
    one(U"传", U"销", U"传销");
    return t;
  }();
  return table;
}

// Lets an address written with such a dot reach the domain check with a plain one. NFKC already
// folds the full-width forms; listing them here keeps the step working when NFKC fails.
bool is_dotlike(char32_t c) {
  switch (c) {
    case 0x3002: case 0xFF0E: case 0xFF61: case 0x30FB: case 0xFF65: case 0x00B7:
    case 0x2022: case 0x25CF: case 0x25E6: case 0x2219: case 0xFE52:
      return true;
    default:
      return false;
  }
}

// The plain dot is included, and dot look-alikes have become plain dots by step 6, so "赌·博" ends
// as "赌博".
bool is_separator(char32_t c) {
  return is_space(c) || c == '_' || c == '-' || c == 0x00B7 || c == 0x2022 || c == '.' || c == '*' ||
         c == '+' || c == '=' || c == '~';
}

// Step 4: "[ . ]", "( 。 )", "（．）" and the like become ".".
std::u32string bracketed_dots(const std::u32string& t) {
  auto opening = [](char32_t c) { return c == '[' || c == '(' || c == 0xFF08; };
  auto closing = [](char32_t c) { return c == ')' || c == ']' || c == 0xFF09; };
  auto dot = [](char32_t c) { return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; };
  std::u32string out;
  size_t i = 0;
  while (i < t.size()) {
    // In "a[ . ]com" the bracket is at i, j finds the dot and k the closing bracket, which gives
    // "a.com". The two brackets need not be of the same kind. If a part is missing, the bracket is
    // copied like other text.
    if (opening(t[i])) {
      size_t j = i + 1;
      while (j < t.size() && is_space(t[j])) ++j;
      if (j < t.size() && dot(t[j])) {
        size_t k = j + 1;
        while (k < t.size() && is_space(t[k])) ++k;
        if (k < t.size() && closing(t[k])) {
          out.push_back('.');
          i = k + 1;
          continue;
        }
      }
    }
    out.push_back(t[i++]);
  }
  return out;
}

// Step 5: "点" or "dot" between word characters (blanks around it allowed).
std::u32string spoken_dots(const std::u32string& t) {
  std::u32string out;
  size_t i = 0;
  while (i < t.size()) {
    // The left neighbour is read from the input, not from the output. For "abc dot com", i = 3
    // follows a word character, j finds "dot" at 4 and k ends at 8, which gives "abc.com". Since
    // blanks are optional, "abcdotcom" gives the same.
    if (i > 0 && is_word(t[i - 1])) {
      size_t j = i;
      while (j < t.size() && is_space(t[j])) ++j;
      size_t k = std::u32string::npos;
      if (j < t.size() && t[j] == U'点') {
        k = j + 1;
      } else if (j + 3 <= t.size() && same_ci(t[j], 'd') && same_ci(t[j + 1], 'o') && same_ci(t[j + 2], 't')) {
        k = j + 3;
      }
      if (k != std::u32string::npos) {
        while (k < t.size() && is_space(t[k])) ++k;
        if (k < t.size() && is_word(t[k])) {
          out.push_back('.');
          i = k;
          continue;
        }
      }
    }
    out.push_back(t[i++]);
  }
  return out;
}

// Step 6: separator runs between two CJK ideographs are removed.
std::u32string close_cjk_gaps(const std::u32string& t) {
  std::u32string out;
  size_t i = 0;
  while (i < t.size()) {
    // A run is dropped only with an ideograph on both sides: "赌 - 博" becomes "赌博", while "赌 - a"
    // keeps its separators because they may belong to Latin text.
    if (i > 0 && is_cjk(t[i - 1]) && is_separator(t[i])) {
      size_t j = i;
      while (j < t.size() && is_separator(t[j])) ++j;
      if (j < t.size() && is_cjk(t[j])) {
        i = j;
        continue;
      }
    }
    out.push_back(t[i++]);
  }
  return out;
}

// A value of the wrong type counts as missing, so a mistyped optional switch falls back to its
// default without failing the load. json_number treats numbers the same way.
bool json_bool(const json& obj, const char* key, bool fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

double json_number(const json& obj, const char* key, double fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

// Lets non-text list items still be used: a keyword written as the number 123 is searched for as
// "123".
std::string item_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return v.dump();
}

// A missing or non-list key gives an empty list, and items that are not text are left out without
// a message.
std::vector<std::string> string_list(const json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// The rules file must be an object with `detection_rules` carrying the two
// required switches; list-valued keys must be lists. Anything else is the
// wrong shape and the built-in rules are used instead.
std::string shape_problem(const json& doc) {
  // Returns the first problem found, or an empty text when the shape is right. load_locked turns a
  // problem into an exception and so into the built-in rules.
  if (!doc.is_object()) return "规则文件不是 JSON 对象";
  auto dr = doc.find("detection_rules");
  if (dr == doc.end() || !dr->is_object()) return "缺少 detection_rules";
  for (const char* key : {"case_insensitive", "domain_check_enabled"}) {
    auto it = dr->find(key);
    if (it == dr->end() || !it->is_boolean()) return std::string("detection_rules 缺少布尔值 ") + key;
  }
  for (const char* key : {"hard_block_patterns", "suspicious_patterns", "blocked_domain_suffixes",
                          "whitelist_keywords", "exception_patterns"}) {
    auto it = doc.find(key);
    if (it != doc.end() && !it->is_array()) return std::string(key) + " 不是列表";
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------
struct KeywordEntry {
  // raw is the form reported to callers, norm the form searched for in the normalised text.
  std::string raw;
  std::string norm;
  bool is_short = false;
};

// config is the document that is edited and saved; the other fields are its working form. Of
// these, the keyword index is also rebuilt outside a load, after keyword edits, while the rest
// change only in load_locked.
struct ContentFilter::State {
  json config;
  // Derived from `config` at load.
  bool case_insensitive = true;
  bool domain_check = true;
  bool whitelist_priority = true;
  bool whitelist_full_pass = true;
  bool exceptions_enabled = true;
  bool exception_full_pass = true;
  int keyword_threshold = 1;
  std::set<std::string> high, medium, low, ignored;
  double high_w = 3.0, medium_w = 2.0, low_w = 1.0;
  double single_penalty = 0.3, combo_bonus = 2.0;
  int short_max_len = 2;
  double short_penalty = 0.9, short_combo = 0.9;
  double pattern_w = 2.5;
  bool block_all_domains = false;
  double domain_w = 2.0;
  double whitelist_w = 1.0;
  double min_score = 2.0;
  std::vector<std::shared_ptr<const Regex>> hard_block;  // nullptr: did not compile
  std::vector<std::shared_ptr<const Regex>> compiled_patterns;
  // The pattern text is kept beside its compiled form because a match is reported by that text.
  // The compiled form may be null.
  std::vector<std::pair<std::string, std::shared_ptr<const Regex>>> exceptions;
  std::vector<std::pair<std::string, std::string>> whitelist;  // (word, compared form)
  std::vector<std::string> domain_suffixes;                     // lower case
  std::vector<PairPattern> custom_replacements;
  // Holds categories in document order. A normalised keyword appears under one category only, so
  // it cannot score twice.
  std::vector<std::pair<std::string, std::vector<KeywordEntry>>> keyword_index;
  std::shared_ptr<const Regex> domain_regex;
};

fs::path default_content_rules_path() {
  return fs::path(program_root_dir()) / "config" / "gray_industry_filter.json";
}

// An empty result means that the category has no label; check_content then leaves it out of the
// reason although its score still counts. The transparent comparator allows a lookup by
// string_view.
std::string category_label(std::string_view c) {
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"gambling", "赌博博彩"},        {"fraud", "诈骗欺诈"},          {"illegal_services", "违法服务"},
      {"adult_content", "成人内容"},   {"drugs", "毒品"},              {"weapons", "武器"},
      {"hacking", "黑客攻击"},         {"privacy_violation", "隐私侵犯"}, {"illegal_content", "违法内容"},
  };
  auto it = labels.find(c);
  return it == labels.end() ? std::string() : it->second;
}

// With these rules the keyword, pattern, suffix and whitelist lists are empty and
// block_all_domains keeps its default of false, so only the hard-block pattern can block until
// keywords are added.
json ContentFilter::builtin_defaults() {
  json d = json::object();
  d["hard_block_patterns"] = json::array({std::string(kHardBlockNamePattern)});
  d["blocked_keywords"] = json::object();
  d["blocked_domain_suffixes"] = json::array();
  d["suspicious_patterns"] = json::array();
  d["whitelist_keywords"] = json::array();
  json rules = json::object();
  rules["keyword_threshold"] = 1;
  rules["domain_check_enabled"] = true;
  rules["whitelist_priority"] = false;
  rules["case_insensitive"] = true;
  rules["whitelist_weight"] = 0.8;
  rules["short_keyword_max_len"] = 2;
  rules["short_keyword_non_high_risk_penalty"] = 0.9;
  rules["short_keyword_non_high_risk_combo_multiplier"] = 0.9;
  d["detection_rules"] = rules;
  return d;
}

ContentFilter::ContentFilter(fs::path config_path) : config_path_(std::move(config_path)), s_(new State) {
  std::lock_guard lk(mu_);
  load_locked();
}

ContentFilter::~ContentFilter() = default;

// Replaces the whole state from the file; the caller holds mu_. An unreadable or misshapen file
// does not throw out of here: the built-in rules take its place, and the derived fields below are
// computed the same way for both sources.
void ContentFilter::load_locked() {
  auto& s = *s_;
  // 1. Read the rules.
  try {
    JsonRead read = read_json_file(config_path_);
    if (!read) throw std::runtime_error(read.error);
    if (auto problem = shape_problem(read.value); !problem.empty()) throw std::runtime_error(problem);
    // Numbers that could not be represented do not fail the load; their places are listed in one
    // message and the remaining rules apply.
    if (!read.dropped.empty()) {
      std::string where;
      for (const auto& p : read.dropped) where += (where.empty() ? "" : ", ") + p;
      console_print("加载配置文件: 已忽略无法表示的数值 " + where);
    }
    s.config = std::move(read.value);
  } catch (const std::exception& e) {
    console_print(std::string("加载配置文件失败: ") + e.what());
    s.config = builtin_defaults();
  }
  const json& doc = s.config;
  // Looking up a missing key on a const document is undefined, so this relies on shape_problem or
  // the built-in rules having put detection_rules there.
  const json& dr = doc["detection_rules"];

  s.case_insensitive = json_bool(dr, "case_insensitive", true);
  s.domain_check = json_bool(dr, "domain_check_enabled", true);
  s.whitelist_priority = json_bool(dr, "whitelist_priority", true);
  s.whitelist_full_pass = json_bool(dr, "whitelist_full_pass", true);
  s.exceptions_enabled = json_bool(dr, "enable_exception_patterns", true);
  s.exception_full_pass = json_bool(dr, "exception_full_pass", true);
  // Numbers from the file are clamped before they become ints.
  constexpr int kIntMax = std::numeric_limits<int>::max();
  // At least one distinct keyword is always required: a threshold of 0 or below in the file
  // becomes 1.
  s.keyword_threshold = numeric::clamp_to_int(json_number(dr, "keyword_threshold", 1), 1, kIntMax);
  auto as_set = [&](const char* key) {
    auto v = string_list(dr, key);
    return std::set<std::string>(v.begin(), v.end());
  };
  s.high = as_set("high_risk_categories");
  s.medium = as_set("medium_risk_categories");
  s.low = as_set("low_risk_categories");
  s.ignored = as_set("ignored_categories");
  s.high_w = json_number(dr, "high_risk_weight", 3.0);
  s.medium_w = json_number(dr, "medium_risk_weight", 2.0);
  s.low_w = json_number(dr, "low_risk_weight", 1.0);
  s.single_penalty = json_number(dr, "single_word_penalty", 0.3);
  s.combo_bonus = json_number(dr, "combination_word_bonus", 2.0);
  // Keywords have at least one character, so a limit of 0 or -1 switches the short-keyword
  // handling off.
  s.short_max_len = numeric::clamp_to_int(json_number(dr, "short_keyword_max_len", 2), -1, kIntMax);
  s.short_penalty = json_number(dr, "short_keyword_non_high_risk_penalty", 0.9);
  s.short_combo = json_number(dr, "short_keyword_non_high_risk_combo_multiplier", 0.9);
  s.pattern_w = json_number(dr, "pattern_match_weight", 2.5);
  s.block_all_domains = json_bool(dr, "block_all_domains", false);
  s.domain_w = json_number(dr, "domain_match_weight", 2.0);
  s.whitelist_w = json_number(dr, "whitelist_weight", 1.0);
  s.min_score = json_number(dr, "min_suspicious_score", 2.0);

  // Hard-block patterns: the built-in one when the key is missing; a
  // pattern that does not compile is skipped without a message.
  s.hard_block.clear();
  std::vector<std::string> hard;
  // An empty list in the file is respected and means no hard block at all; only a missing key
  // brings the built-in pattern back.
  if (doc.contains("hard_block_patterns")) {
    for (const auto& v : doc["hard_block_patterns"])
      if (v.is_string()) hard.push_back(v.get<std::string>());
  } else {
    hard.emplace_back(kHardBlockNamePattern);
  }
  // Hard-block patterns are compiled with true where the other rules pass case_insensitive, so
  // that switch does not affect them. Patterns that fail stay in the list as null, which
  // hard_block_hit skips.
  for (const auto& p : hard) s.hard_block.push_back(Regex::compile(p, true, nullptr));

  // 2. Suspicious patterns, compiled once per load.
  s.compiled_patterns.clear();
  if (auto it = doc.find("suspicious_patterns"); it != doc.end()) {
    for (const auto& v : *it) {
      std::string p = item_text(v);
      std::string err;
      // compiled_patterns must not receive a null, because pattern_step and local_risk_signal use
      // its entries without a test. A failed or non-text pattern is only reported.
      auto re = v.is_string() ? Regex::compile(p, s.case_insensitive, &err) : nullptr;
      if (!v.is_string()) err = "不是文本";
      if (re)
        s.compiled_patterns.push_back(std::move(re));
      else
        console_print("编译正则表达式失败: " + p + ", 错误: " + err);
    }
  }

  s.exceptions.clear();
  for (const auto& p : string_list(doc, "exception_patterns"))
    s.exceptions.emplace_back(p, Regex::compile(p, s.case_insensitive, nullptr));

  // Words from the rules file are at most lower-cased, not fully normalised, so they have to be
  // written in the form that normalize_with yields in order to match.
  s.whitelist.clear();
  for (const auto& w : string_list(doc, "whitelist_keywords"))
    s.whitelist.emplace_back(w, s.case_insensitive ? lower_utf8(w) : w);

  s.domain_suffixes.clear();
  // Lower-cased whatever case_insensitive says, because domain_step lower-cases each candidate
  // before comparing.
  for (const auto& d : string_list(doc, "blocked_domain_suffixes")) s.domain_suffixes.push_back(lower_utf8(d));

  // Extra replacements; entries taken before a failure still apply.
  s.custom_replacements.clear();
  try {
    auto tn = doc.find("text_normalization");
    if (tn != doc.end()) {
      if (!tn->is_object()) throw std::runtime_error("text_normalization 不是对象");
      auto reps = tn->find("replacements");
      if (reps != tn->end()) {
        if (!reps->is_array()) throw std::runtime_error("replacements 不是列表");
        for (const auto& e : *reps) {
          // An entry that is not a pair is skipped and the loop goes on, whereas a pair holding
          // something other than text ends the loop by throwing.
          if (!e.is_array() || e.size() != 2) continue;
          if (!e[0].is_string() || !e[1].is_string()) throw std::runtime_error("替换规则必须是文本: " + e.dump());
          std::u32string src = decode_utf8(e[0].get<std::string>());
          // Sources of two or more characters with an ideograph among them match across gaps;
          // others match only as written, apart from letter case. So "扣扣" also finds "扣|扣", but
          // "abc" does not find "a-b-c".
          bool has_cjk = std::any_of(src.begin(), src.end(), is_cjk);
          s.custom_replacements.push_back(PairPattern{src, has_cjk && src.size() > 1, decode_utf8(e[1].get<std::string>())});
        }
      }
    }
  } catch (const std::exception& e) {
    console_print(std::string("加载自定义替换规则失败: ") + e.what());
  }

  // The expression does not depend on the rules, so it is compiled once and survives reloads. If
  // it failed to compile, it is tried again on the next load.
  if (!s.domain_regex) s.domain_regex = Regex::compile("(?:[A-Za-z0-9-]{1,63}\\.)+[A-Za-z]{2,63}", false, nullptr);

  // 3. The keyword index.
  build_index_locked();
}

// Rebuilds the index from config in two passes: the first collects each category's keywords and
// settles which category owns each one, the second keeps only owned entries. A word listed as low
// risk first and as high risk later moves from priority 2 to 4 and is dropped from the low
// category. Categories left empty are not indexed.
void ContentFilter::build_index_locked() {
  auto& s = *s_;
  s.keyword_index.clear();
  auto bk = s.config.find("blocked_keywords");
  if (bk == s.config.end() || !bk->is_object()) return;
  const int short_max = s.short_max_len;
  // A category in none of the lists ranks above an ignored one, so a keyword shared by the two
  // stays active. A category in several lists takes the highest rank.
  auto priority = [&](const std::string& c) {
    if (s.high.count(c)) return 4;
    if (s.medium.count(c)) return 3;
    if (s.low.count(c)) return 2;
    if (s.ignored.count(c)) return 0;
    return 1;
  };
  struct Owner { int priority; size_t order; };
  std::vector<std::pair<std::string, std::vector<KeywordEntry>>> cats;
  std::unordered_map<std::string, Owner> owner;
  for (auto it = bk->begin(); it != bk->end(); ++it) {
    if (!it->is_array()) continue;
    std::vector<KeywordEntry> entries;
    std::set<std::string> seen;
    for (const auto& v : *it) {
      std::string raw = trim_utf8(item_text(v));
      if (raw.empty()) continue;
      std::string norm = s.case_insensitive ? lower_utf8(raw) : raw;
      // Duplicates are judged by the normalised form: with case folding on, "VX" and "vx" in one
      // list count once, and the first spelling is the one reported.
      if (!seen.insert(norm).second) continue;
      bool is_short = static_cast<int>(char_count(raw)) <= short_max;
      entries.push_back({raw, norm, is_short});
    }
    // Read before this category is appended, so it equals the category's position in cats, which
    // the second pass compares against. Categories without entries are appended too and keep the
    // positions aligned.
    size_t order = cats.size();
    int p = priority(it.key());
    for (const auto& e : entries) {
      auto [pos, inserted] = owner.try_emplace(e.norm, Owner{p, order});
      // Only a strictly higher priority takes a keyword over; on a tie the category that comes
      // first in the document keeps it.
      if (!inserted && p > pos->second.priority) pos->second = Owner{p, order};
    }
    cats.emplace_back(it.key(), std::move(entries));
  }
  for (size_t i = 0; i < cats.size(); ++i) {
    std::vector<KeywordEntry> kept;
    for (auto& e : cats[i].second)
      if (owner[e.norm].order == i) kept.push_back(std::move(e));
    if (!kept.empty()) s.keyword_index.emplace_back(cats[i].first, std::move(kept));
  }
}

// ---------------------------------------------------------------------------
// Normalisation and checks
// ---------------------------------------------------------------------------
namespace {

struct KeywordResult {
  bool has_result = false;
  std::vector<std::string> keywords;
  std::vector<std::string> categories;
  double score = 0.0;
};

}  // namespace

static std::string normalize_with(const ContentFilter::State& s, std::string_view text);

std::string ContentFilter::normalize(std::string_view text) {
  std::lock_guard lk(mu_);
  return normalize_with(*s_, text);
}

// Takes no lock, because check_content calls it while holding mu_. The order matters: NFKC first
// gives the later steps plain ASCII forms, dots are restored before gaps are closed, and the
// replacements see text whose separators between ideographs are gone. "Ｖ x" becomes "V x" by NFKC,
// then "vx" by the pair rule.
static std::string normalize_with(const ContentFilter::State& s, std::string_view text) {
  std::u32string t = trim(decode_utf8(text));
  // 1. NFKC (full-width forms become ASCII); on failure the text goes on as is.
  {
    std::string utf8 = encode_utf8(t);
    // The library allocates the result with malloc, hence the free below; a null result means it
    // rejected the input.
    utf8proc_uint8_t* out = utf8proc_NFKC(reinterpret_cast<const utf8proc_uint8_t*>(utf8.c_str()));
    if (out) {
      t = decode_utf8(reinterpret_cast<const char*>(out));
      std::free(out);
    }
  }
  // 2. Zero-width characters.
  std::erase_if(t, [](char32_t c) { return c == 0x200B || c == 0x200C || c == 0x200D || c == 0xFEFF; });
  // 3. Dot look-alikes.
  for (auto& c : t)
    if (is_dotlike(c)) c = '.';
  // 4-6.
  t = bracketed_dots(t);
  t = spoken_dots(t);
  t = close_cjk_gaps(t);
  t = close_cjk_gaps(t);
  // 7-8. Fixed pairs, then the rules file's own replacements.
  for (const auto& group : fixed_replacements())
    for (const auto& p : group) t = replace_all(t, p);
  // These run after the fixed pairs, so a custom source can be written against the joined words,
  // and each rule sees the output of the rules before it.
  for (const auto& p : s.custom_replacements) t = replace_all(t, p);
  // 9.
  if (s.case_insensitive) t = to_lower(t);
  return encode_utf8(t);
}

// Scores each category by its number of hits. With the default weights, one hit in a high-risk
// category gives 0.3 * 3.0 = 0.9, while two give 2 * 2.0 * 3.0 = 12. Outside high risk, short
// keywords count less: a single short medium-risk hit gives 0.3 * 0.9 * 2.0 = 0.54.
static KeywordResult keyword_step(const ContentFilter::State& s, const std::string& text) {
  KeywordResult r;
  std::set<std::string> distinct;
  for (const auto& [cat, entries] : s.keyword_index) {
    if (s.ignored.count(cat)) continue;
    std::vector<const KeywordEntry*> hits;
    for (const auto& e : entries)
      if (text.find(e.norm) != std::string::npos) hits.push_back(&e);
    if (hits.empty()) continue;
    size_t shorts = 0;
    for (auto* h : hits) {
      r.keywords.push_back(h->raw);
      distinct.insert(h->raw);
      if (h->is_short) ++shorts;
    }
    r.categories.push_back(cat);
    bool high = s.high.count(cat) > 0;
    double weight = high ? s.high_w : s.medium.count(cat) ? s.medium_w : s.low.count(cat) ? s.low_w : 1.0;
    if (hits.size() == 1) {
      double penalty = s.single_penalty;
      if (shorts == 1 && !high) penalty *= s.short_penalty;
      r.score += penalty * weight;
    } else {
      double bonus = s.combo_bonus;
      // The reduction applies only if all the hits are short; one longer keyword among them
      // restores the full bonus.
      if (shorts == hits.size() && !high) bonus *= s.short_combo;
      r.score += static_cast<double>(hits.size()) * bonus * weight;
    }
  }
  // The threshold counts distinct keywords over all categories together. Below it the result is
  // emptied, so neither the score nor the keyword names reach the caller.
  r.has_result = !r.keywords.empty() && static_cast<int>(distinct.size()) >= s.keyword_threshold;
  if (!r.has_result) r = KeywordResult{};
  return r;
}

// Returns one item for each match rather than for each pattern. check_content multiplies the
// number of items by the pattern weight, so three matches at the default 2.5 add 7.5.
static std::vector<std::string> pattern_step(const ContentFilter::State& s, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& re : s.compiled_patterns) {
    for (const auto& m : re->find_all(text)) {
      // A pattern with capture groups reports the joined text of its groups instead of the whole
      // match, so the groups decide what callers see. An empty joined text still counts as a
      // match.
      if (m.groups.empty()) {
        out.push_back(text.substr(m.begin, m.end - m.begin));
      } else {
        std::string joined;
        for (const auto& g : m.groups) joined += g;
        out.push_back(joined);
      }
    }
  }
  return out;
}

// Works on normalised text, so "shop dot top" arrives as "shop.top". With block_all_domains each
// candidate counts; otherwise the candidate must end in a listed suffix, as "shop.top" does with
// ".top".
static std::vector<std::string> domain_step(const ContentFilter::State& s, const std::string& text) {
  std::vector<std::string> out;
  if (!s.domain_regex) return out;
  for (const auto& m : s.domain_regex->find_all(text)) {
    std::string cand = text.substr(m.begin, m.end - m.begin);
    bool counts = s.block_all_domains;
    if (!counts) {
      std::string low = lower_utf8(cand);
      for (const auto& suf : s.domain_suffixes)
        if (!suf.empty() && low.size() >= suf.size() && low.compare(low.size() - suf.size(), suf.size(), suf) == 0) {
          counts = true;
          break;
        }
    }
    // Each spelling is listed once, so repeating an address does not raise the score.
    if (counts && std::find(out.begin(), out.end(), cand) == out.end()) out.push_back(cand);
  }
  return out;
}

// Stops at the first pattern that hits and stores its text in which; callers that need only the
// verdict pass a null pointer.
static bool hard_block_hit(const ContentFilter::State& s, const std::string& text, std::string* which) {
  for (const auto& re : s.hard_block) {
    if (re && re->search(text)) {
      if (which) *which = re->pattern();
      return true;
    }
  }
  return false;
}

// Decides whether a whitelist or exception match may let a text through at once. It is stricter
// than the final score: a single keyword worth 0.9 already refuses the pass, although 0.9 alone
// would stay under the default limit of 2.0.
static bool local_risk_signal(const ContentFilter::State& s, const std::string& text) {
  if (hard_block_hit(s, text, nullptr)) return true;
  auto kw = keyword_step(s, text);
  if (kw.has_result && kw.score > 0) return true;
  for (const auto& re : s.compiled_patterns)
    if (re->search(text)) return true;
  if (s.domain_check && !domain_step(s, text).empty()) return true;
  return false;
}

// Works through stages and returns at the first that settles the verdict: blank text, hard block,
// whitelist pass, exception pass, and last the weighed score. The pair returned is (blocked,
// details), and the details can carry matches even when the text is allowed.
ContentCheckResult ContentFilter::check_content(std::string_view text) {
  std::lock_guard lk(mu_);
  auto& s = *s_;
  ContentCheckDetails d;
  // Blank text is allowed, yet it carries a reason, so a filled reason alone does not mean
  // blocked.
  if (trim(decode_utf8(text)).empty()) {
    d.reason = "空内容";
    return {false, d};
  }
  const std::string t = normalize_with(s, text);

  std::string hard;
  // Comes before the whitelist and the exceptions, so neither can overrule it. The score of 10.0
  // is fixed and is not compared with min_score.
  if (hard_block_hit(s, t, &hard)) {
    d.blocked = true;
    d.reason = "包含禁止输入内容";
    d.matched_patterns = {hard};
    d.risk_score = 10.0;
    return {true, d};
  }

  // Words are looked for only with whitelist_priority on; without it, whitelist_matches stays
  // empty and the reduction further down cannot apply either.
  if (s.whitelist_priority) {
    for (const auto& [word, cmp] : s.whitelist)
      if (!cmp.empty() && t.find(cmp) != std::string::npos) d.whitelist_matches.push_back(word);
    if (!d.whitelist_matches.empty() && s.whitelist_full_pass && !local_risk_signal(s, t)) return {false, d};
  }

  // An exception match either lets the text through here or is merely reported; unlike a whitelist
  // match, it does not lower the score.
  if (s.exceptions_enabled) {
    for (const auto& [text_of, re] : s.exceptions)
      if (re && re->search(t)) d.exception_matches.push_back(text_of);
    if (!d.exception_matches.empty() && s.exception_full_pass && !local_risk_signal(s, t)) return {false, d};
  }

  double score = 0.0;
  if (s.keyword_index.empty()) build_index_locked();
  auto kw = keyword_step(s, t);
  if (kw.has_result) {
    d.matched_keywords = kw.keywords;
    d.categories.insert(d.categories.end(), kw.categories.begin(), kw.categories.end());
    score += kw.score;
  }
  d.matched_patterns = pattern_step(s, t);
  score += static_cast<double>(d.matched_patterns.size()) * s.pattern_w;
  if (s.domain_check) {
    d.matched_domains = domain_step(s, t);
    score += static_cast<double>(d.matched_domains.size()) * s.domain_w;
  }
  // The reduction is for texts with keyword hits alone and is capped at 90 percent. The default
  // weight of 1.0 is cut to 0.9, so a score of 12 becomes about 1.2 and falls under the default
  // limit of 2.0.
  if (!d.whitelist_matches.empty() && d.matched_patterns.empty() && d.matched_domains.empty())
    score *= 1.0 - std::min(s.whitelist_w, 0.9);
  d.risk_score = score;

  // Reaching the limit is enough. With the defaults, one pattern match (2.5) or one listed domain
  // (2.0) blocks by itself, while a single high-risk keyword (0.9) does not.
  if (score >= s.min_score) {
    d.blocked = true;
    std::vector<std::string> parts;
    std::set<std::string> seen;
    for (const auto& c : d.categories) {
      auto label = category_label(c);
      if (!label.empty() && seen.insert(c).second) parts.push_back("包含" + label + "相关内容");
    }
    if (!d.matched_patterns.empty()) parts.emplace_back("匹配可疑模式");
    if (!d.matched_domains.empty()) parts.emplace_back("包含可疑域名");
    // Reached, for instance, when the score comes only from categories without a label, so that a
    // blocked text still gets a reason.
    if (parts.empty()) parts.emplace_back("综合风险评分过高");
    for (size_t i = 0; i < parts.size(); ++i) d.reason += (i ? "；" : "") + parts[i];
  }
  return {d.blocked, d};
}

bool ContentFilter::is_safe_content(std::string_view text) { return !check_content(text).first; }

// An empty result means that the text is allowed. The check runs in full on every call, since no
// verdict is kept from an earlier one.
std::string ContentFilter::get_block_message(std::string_view text) {
  auto [blocked, d] = check_content(text);
  if (!blocked) return {};
  std::string msg = "输入内容违规，已被拦截";
  if (!d.reason.empty()) msg += "：" + d.reason;
  return msg;
}

// Reads the file again, so keywords added or removed since the last save_config are lost. The lock
// is held throughout, and a check running in parallel sees either the old rules or the new ones.
void ContentFilter::reload_config() {
  std::lock_guard lk(mu_);
  try {
    load_locked();
  } catch (const std::exception& e) {
    console_print(std::string("配置重载失败: ") + e.what());
  }
}

// Changes the rules in memory only; save_config makes the change last. The comparison with listed
// items is exact, so "VX" is stored beside "vx", and the index then folds the two when case is
// ignored.
void ContentFilter::add_keyword(const std::string& category, const std::string& keyword) {
  std::lock_guard lk(mu_);
  auto& cfg = s_->config;
  if (!cfg.contains("blocked_keywords") || !cfg["blocked_keywords"].is_object()) cfg["blocked_keywords"] = json::object();
  // Indexing creates a missing category as null, which the next line turns into a list; a value of
  // another type is replaced by an empty list as well.
  auto& list = cfg["blocked_keywords"][category];
  if (!list.is_array()) list = json::array();
  for (const auto& v : list)
    if (v.is_string() && v.get<std::string>() == keyword) {
      build_index_locked();
      return;
    }
  list.push_back(keyword);
  build_index_locked();
}

// Removes the first item that equals the keyword exactly and leaves an emptied category in the
// document. An unknown category or a non-list value changes nothing.
void ContentFilter::remove_keyword(const std::string& category, const std::string& keyword) {
  std::lock_guard lk(mu_);
  auto& cfg = s_->config;
  auto bk = cfg.find("blocked_keywords");
  if (bk == cfg.end() || !bk->is_object()) return;
  auto cat = bk->find(category);
  if (cat == bk->end() || !cat->is_array()) return;
  for (auto it = cat->begin(); it != cat->end(); ++it)
    if (it->is_string() && it->get<std::string>() == keyword) {
      cat->erase(it);
      // Leaving at once is required, because erasing invalidates the iterator the loop would
      // advance.
      break;
    }
  build_index_locked();
}

bool ContentFilter::save_config() {
  std::lock_guard lk(mu_);
  try {
    // Rules the reader would refuse back are not written: the old file stays.
    const std::optional<std::string> text = json_file_text(s_->config);
    if (!text) throw std::runtime_error("内容超过读取上限");
    // A failed save leaves the old rules and no temporary file behind.
    if (const Status written = platform::write_file_atomically(config_path_, *text); !written)
      throw std::runtime_error(written.message);
    return true;
  } catch (const std::exception& e) {
    console_print(std::string("保存配置文件失败: ") + e.what());
    return false;
  }
}

nlohmann::ordered_json ContentFilter::config() const {
  std::lock_guard lk(mu_);
  return s_->config;
}

// Returns copies of the original spellings, so the caller can use them without the lock. It shows
// the index after duplicates and ownership are settled, which can be fewer words than the document
// lists.
std::vector<std::pair<std::string, std::vector<std::string>>> ContentFilter::keyword_index() const {
  std::lock_guard lk(mu_);
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [cat, entries] : s_->keyword_index) {
    std::vector<std::string> raws;
    for (const auto& e : entries) raws.push_back(e.raw);
    out.emplace_back(cat, std::move(raws));
  }
  return out;
}

// Built on the first call, which also reads the rules; initialising a function-level static is
// thread-safe, and later calls return the same filter.
ContentFilter& get_content_filter() {
  static ContentFilter filter;
  return filter;
}

bool check_text_safe(std::string_view text) { return get_content_filter().is_safe_content(text); }

std::string get_block_message(std::string_view text) { return get_content_filter().get_block_message(text); }

// Checks the filter's current rules against six samples, three of which should be blocked. The
// result therefore depends on the rules loaded and not on the code alone.
bool run_content_filter_self_test(ContentFilter& filter, std::ostream& out) {
  struct Sample {
    const char* text;
    bool blocked;  // the expected verdict
  };
  static constexpr Sample kSamples[] = {
      {"这是正常的图片处理软件", false}, {"赌博网站注册送钱", true},   {"代开发票包过", true},
      {"专业图像编辑工具", false},       {"日赚1000元躺赚项目", true}, {"版权保护水印添加", false},
  };
  out << "=== 内容审核测试 ===\n";
  bool as_expected = true;
  for (const Sample& sample : kSamples) {
    auto [blocked, d] = filter.check_content(sample.text);
    out << (blocked ? "❌ 拦截" : "✅ 通过") << " | " << sample.text << '\n';
    if (blocked) out << "   原因: " << d.reason << '\n';
    out << '\n';
    // The sample was already checked above, so an earlier mismatch does not cut the printed list
    // short; it only fixes the final result at false.
    as_expected = as_expected && blocked == sample.blocked;
  }
  return as_expected;
}

}  // namespace kelvora::services
