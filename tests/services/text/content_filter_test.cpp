/*
 * Tests a text filter driven by a JSON rules file, from loading and normalising through scoring to
 * the final block message. Most tests write a small rule set to a temporary folder, build a filter
 * on that path and check the verdict together with its details. Loading problems show up as
 * console lines, which a capture object collects, and the filter then carries on with defaults or
 * without the bad entry. The last groups run the shipped rules through the self-test, in this
 * process and as a separate program, and through the process-wide filter.
 */
#include "services/text/content_filter.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/console_capture.hpp"
#include "platform/subprocess_utils.hpp"
#include "support/temp_dir.hpp"

using namespace kelvora::services;
using kelvora::testing::ConsoleCapture;
using kelvora::testing::TempDir;
using json = nlohmann::ordered_json;

namespace {

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The rules mix good entries with awkward ones: a padded duplicate, an empty keyword, one word
// listed in two categories, a category that is a string, and a replacement with only one half.
// Scores and index contents in the tests below depend on these exact entries, so a change here
// shifts many expected values.
json fixture_rules() {
  return json::parse(R"JSON({
    "blocked_keywords": {
      "illegal_services": ["代开发票", "办假证", "  代开发票 ", ""],
      "drugs": ["冰毒", "海洛因"],
      "misc": ["甲方案", "乙方案", "短词"],
      "lowcat": ["冰毒", "低风险词"],
      "quiet": ["安静词"],
      "broken": "not a list"
    },
    "suspicious_patterns": ["日赚\\s*\\d{3,}", "qq[:：](\\d{5,})"],
    "blocked_domain_suffixes": [".bet"],
    "whitelist_keywords": ["水印"],
    "exception_patterns": ["版权\\s*所有"],
    "text_normalization": {"replacements": [["菠菜", "博彩"], ["ABC", "xyz"], ["only-one"]]},
    "detection_rules": {
      "case_insensitive": true,
      "domain_check_enabled": true,
      "high_risk_categories": ["drugs"],
      "medium_risk_categories": ["illegal_services"],
      "low_risk_categories": ["lowcat"],
      "ignored_categories": ["quiet"]
    }
  })JSON");
}

struct Fixture {
  // Declared before path because members are initialised in declaration order and path is built
  // from dir.
  TempDir dir;
  std::filesystem::path path;
  explicit Fixture(const json& rules) : path(dir / "rules.json") { write_file(path, rules.dump(2)); }
};

}  // namespace

TEST(ContentFilterNormalize, FoldsSpacingDotsWidthsAndHomophones) {
  Fixture fx(fixture_rules());
  ConsoleCapture console;
  ContentFilter f(fx.path);
  struct Case { const char* in; const char* out; };
  // Separators between Chinese characters vanish, but a hyphen between ordinary Latin words stays,
  // as in xyz-xyz. The word "dot" becomes a point when text stands before it, even inside
  // "anecdote", while "dot com" with nothing in front is left alone. Replacements meet text that
  // is already lower-cased, so the ABC rule changes both halves of "abc-ABC".
  const Case cases[] = {
      {"赌 博", "赌博"},           {"赌-博", "赌博"},           {"赌.博", "赌博"},
      {"赌/博", "赌博"},           {"赌。博", "赌博"},          {"赌\u200b博", "赌博"},
      {"赌 . 博 . 彩", "赌博彩"},  {"微 信", "微信"},           {"薇信", "微信"},
      {"威!信", "微信"},           {"V x", "vx"},               {"v-X", "vx"},
      {"ＱＱ", "qq"},              {"Q Q", "qq"},               {"色 情", "色情"},
      {"Ｈｅｌｌｏ", "hello"},     {"  padded  ", "padded"},
      {"example点com", "example.com"}, {"example dot com", "example.com"}, {"example DOT com", "example.com"},
      {"example[.]com", "example.com"}, {"example（ 。 ）com", "example.com"}, {"example。com", "example.com"},
      {"example・com", "example.com"}, {"anecdote", "anec.e"}, {"dot com", "dot com"},
      {"菠!菜", "博彩"},           {"abc-ABC", "xyz-xyz"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.normalize(c.in), c.out) << c.in;
}

TEST(ContentFilterIndex, OwnershipPriorityAndRepeats) {
  Fixture fx(fixture_rules());
  ContentFilter f(fx.path);
  auto index = f.keyword_index();
  // Keywords are trimmed, and empty or repeated ones are dropped, so illegal_services keeps two of
  // its four entries. The word listed under both drugs and lowcat is held by drugs alone. The
  // category that is not a list is absent, while the ignored one is still indexed and only loses
  // its effect in scoring.
  std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"illegal_services", {"代开发票", "办假证"}},
      {"drugs", {"冰毒", "海洛因"}},
      {"misc", {"甲方案", "乙方案", "短词"}},
      {"lowcat", {"低风险词"}},
      {"quiet", {"安静词"}},
  };
  EXPECT_EQ(index, expected);
}

TEST(ContentFilterCheck, ScoringAndReasons) {
  Fixture fx(fixture_rules());
  ConsoleCapture console;
  ContentFilter f(fx.path);
  struct Case {
    const char* text;
    bool blocked;
    double score;
    const char* reason;
    std::vector<std::string> keywords;
    std::vector<std::string> categories;
  };
  // One hit in a category stays a weak signal: 0.6 for medium risk, 0.9 for high. Two different
  // hits in one category count in full, 8.0 and 12.0, and block. Hits spread over two categories
  // only add up, 0.9 + 0.6 = 1.5, and pass. A whitelist word cuts 8.0 to 0.8, but not once a
  // domain is also found: 8.0 + 2.0 = 10.0. Keywords are reported in the order of the index, not
  // of the text. The misc pair blocks at 4.0 with the general reason.
  const Case cases[] = {
      {"这里代开发票", false, 0.6, "", {"代开发票"}, {"illegal_services"}},
      {"代开发票还能办假证", true, 8.0, "包含违法服务相关内容", {"代开发票", "办假证"}, {"illegal_services"}},
      {"代 开 发 票", false, 0.6, "", {"代开发票"}, {"illegal_services"}},
      {"水印：代开发票还能办假证", false, 0.8, "", {"代开发票", "办假证"}, {"illegal_services"}},
      {"水印：代开发票办假证 abc.bet", true, 10.0, "包含违法服务相关内容；包含可疑域名",
       {"代开发票", "办假证"}, {"illegal_services"}},
      {"冰毒", false, 0.9, "", {"冰毒"}, {"drugs"}},
      {"冰毒和代开发票", false, 1.5, "", {"代开发票", "冰毒"}, {"illegal_services", "drugs"}},
      {"冰毒海洛因", true, 12.0, "包含毒品相关内容", {"冰毒", "海洛因"}, {"drugs"}},
      {"甲方案乙方案", true, 4.0, "综合风险评分过高", {"甲方案", "乙方案"}, {"misc"}},
      {"一个短词", false, 0.27, "", {"短词"}, {"misc"}},
      {"安静词安静词", false, 0.0, "", {}, {}},
      {"日赚 500", true, 2.5, "匹配可疑模式", {}, {}},
      {"Visit ABC.bet now", true, 2.0, "包含可疑域名", {}, {}},
      {"abc.com", false, 0.0, "", {}, {}},
  };
  for (const auto& c : cases) {
    auto [blocked, d] = f.check_content(c.text);
    EXPECT_EQ(blocked, c.blocked) << c.text;
    EXPECT_EQ(d.blocked, c.blocked) << c.text;
    // Scores are sums and products of decimal fractions, so they are compared with a tolerance.
    EXPECT_NEAR(d.risk_score, c.score, 1e-9) << c.text;
    EXPECT_EQ(d.reason, c.reason) << c.text;
    EXPECT_EQ(d.matched_keywords, c.keywords) << c.text;
    EXPECT_EQ(d.categories, c.categories) << c.text;
  }
}

TEST(ContentFilterCheck, MatchedFieldsOfPatternsDomainsAndEarlyPasses) {
  Fixture fx(fixture_rules());
  ContentFilter f(fx.path);
  {
    auto [blocked, d] = f.check_content("QQ:123456 或 qq：654321");
    EXPECT_TRUE(blocked);
    // When a pattern has a group, the group's text is reported, here the digits without their
    // prefix. Two matches at 2.5 each give 5.0.
    EXPECT_EQ(d.matched_patterns, (std::vector<std::string>{"123456", "654321"}));
    EXPECT_DOUBLE_EQ(d.risk_score, 5.0);
  }
  {
    auto [blocked, d] = f.check_content("a.bet b点bet a.bet");
    EXPECT_TRUE(blocked);
    // Domains are read from the normalised text, which turns the second one into b.bet. The
    // repeated a.bet counts once, so the score is 2 × 2.0 = 4.0.
    EXPECT_EQ(d.matched_domains, (std::vector<std::string>{"a.bet", "b.bet"}));
    EXPECT_DOUBLE_EQ(d.risk_score, 4.0);
  }
  {
    auto [blocked, d] = f.check_content("水印工具");
    EXPECT_FALSE(blocked);
    EXPECT_EQ(d.whitelist_matches, (std::vector<std::string>{"水印"}));
    EXPECT_TRUE(d.exception_matches.empty());
    EXPECT_DOUBLE_EQ(d.risk_score, 0.0);
  }
  {
    auto [blocked, d] = f.check_content("版权 所有");
    EXPECT_FALSE(blocked);
    // Exceptions are reported as the pattern's source, unlike suspicious patterns, which report
    // the matched text.
    EXPECT_EQ(d.exception_matches, (std::vector<std::string>{"版权\\s*所有"}));
  }
  {
    // An exception does not pass a text with a risk signal.
    auto [blocked, d] = f.check_content("版权所有 日赚1000");
    EXPECT_TRUE(blocked);
    EXPECT_EQ(d.reason, "匹配可疑模式");
  }
}

TEST(ContentFilterCheck, HardBlockAndBlankText) {
  Fixture fx(fixture_rules());
  ContentFilter f(fx.path);
  // The hard block wins over the whitelist word in the same text, and whitelist_matches stays
  // empty. The spaces and the tab between the characters do not hide the match.
  auto [blocked, d] = f.check_content(" 水印 壬 癸\t寅 ");
  EXPECT_TRUE(blocked);
  EXPECT_EQ(d.reason, "包含禁止输入内容");
  EXPECT_EQ(d.matched_patterns, (std::vector<std::string>{std::string(kHardBlockNamePattern)}));
  EXPECT_DOUBLE_EQ(d.risk_score, 10.0);
  EXPECT_TRUE(d.whitelist_matches.empty());
  EXPECT_EQ(f.get_block_message("壬癸子"), "输入内容违规，已被拦截：包含禁止输入内容");
  EXPECT_EQ(f.get_block_message("水印"), "");

  // Blank text passes with a reason of its own, so an empty reason is not a reliable sign of a
  // pass.
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto [b, det] = f.check_content(blank);
    EXPECT_FALSE(b);
    EXPECT_EQ(det.reason, "空内容");
  }

  // A rules file's own hard-block list replaces the built-in pattern.
  auto rules = fixture_rules();
  // The first entry is not a valid regular expression; the second must still work beside it.
  rules["hard_block_patterns"] = json::array({"([", "禁止词"});
  Fixture own(rules);
  ContentFilter g(own.path);
  EXPECT_FALSE(g.check_content("壬癸子").first);
  auto [b2, d2] = g.check_content("这是禁止词");
  EXPECT_TRUE(b2);
  EXPECT_EQ(d2.matched_patterns, (std::vector<std::string>{"禁止词"}));
}

TEST(ContentFilterLoad, BadRulesFilesGiveBuiltinDefaults) {
  TempDir dir;
  json rules_with_deep_list = fixture_rules();
  json deep = json::array();
  // Seventy wraps around an empty array give 71 nested arrays, which is valid JSON and can be
  // refused only for its depth.
  for (int i = 0; i < 70; ++i) deep = json::array({deep});
  rules_with_deep_list["whitelist_keywords"] = deep;
  const std::string deep_rules = rules_with_deep_list.dump();
  // Good rules, padded past the reader's size cap.
  const std::string huge_rules = fixture_rules().dump() + std::string(5u << 20, ' ');
  struct Case { const char* name; const char* content; };
  const Case cases[] = {
      {"missing", nullptr},
      {"broken", "{\"detection_rules\": "},
      {"array", "[1, 2, 3]"},
      {"no-rules", "{\"blocked_keywords\": {\"x\": [\"代开发票\"]}}"},
      {"rules-not-bool", "{\"detection_rules\": {\"case_insensitive\": \"yes\", \"domain_check_enabled\": true}}"},
      {"list-not-list", "{\"suspicious_patterns\": \"abc\", \"detection_rules\": {\"case_insensitive\": true, "
                        "\"domain_check_enabled\": true}}"},
      // Past the reader's caps: the same as a broken file.
      {"nested-deep", deep_rules.c_str()},
      {"over-size-cap", huge_rules.c_str()},
  };
  for (const auto& c : cases) {
    auto p = dir / (std::string(c.name) + ".json");
    // A null content writes no file, which makes the missing-file case.
    if (c.content) write_file(p, c.content);
    ConsoleCapture console;
    ContentFilter f(p);
    EXPECT_TRUE(console.has_prefix("加载配置文件失败: ")) << c.name;
    // The fallback is complete: valid keywords in a file with one wrong part are not kept.
    EXPECT_TRUE(f.config() == ContentFilter::builtin_defaults()) << c.name;
    // Only the hard block can block with the defaults; domains count only with suffixes.
    EXPECT_TRUE(f.check_content("壬癸卯").first) << c.name;
    EXPECT_FALSE(f.check_content("代开发票办假证 abc.bet 日赚1000").first) << c.name;
  }
}

TEST(ContentFilterLoad, PatternThatDoesNotCompileIsSkipped) {
  auto rules = fixture_rules();
  rules["suspicious_patterns"] = json::array({"(unclosed", "好\\d+"});
  Fixture fx(rules);
  ConsoleCapture console;
  ContentFilter f(fx.path);
  EXPECT_TRUE(console.has_prefix("编译正则表达式失败: (unclosed, 错误: ")) << console.lines.size();
  auto [blocked, d] = f.check_content("好123");
  EXPECT_TRUE(blocked);
  // Without a group in the pattern, the whole match is reported.
  EXPECT_EQ(d.matched_patterns, (std::vector<std::string>{"好123"}));
}

TEST(ContentFilterLoad, RunawayPatternGivesUpInsteadOfHanging) {
  auto rules = fixture_rules();
  // Nested repeats like these can make a backtracking matcher try an exponential number of splits.
  // Neither pattern can match the text, since the run of a's is not at the end and there is no y,
  // so an empty result is right however the search stops.
  rules["suspicious_patterns"] = json::array({"(a+)+$", "(x|xx)+y"});
  Fixture fx(rules);
  ContentFilter f(fx.path);
  std::string text(4000, 'a');
  text += "b ";
  text += std::string(4000, 'x');
  auto [blocked, d] = f.check_content(text);
  EXPECT_FALSE(blocked);
  EXPECT_TRUE(d.matched_patterns.empty());
}

TEST(ContentFilterEdit, KeywordsAddRemoveSaveAndReload) {
  Fixture fx(fixture_rules());
  ContentFilter f(fx.path);
  EXPECT_FALSE(f.check_content("新词一新词二").first);
  f.add_keyword("fraud", "新词一");
  f.add_keyword("fraud", "新词二");
  f.add_keyword("fraud", "新词二");
  auto [blocked, d] = f.check_content("新词一新词二");
  EXPECT_TRUE(blocked);
  // The fixture puts fraud in none of its risk lists, yet the reason names the category, where the
  // misc pair gets only the general one.
  EXPECT_EQ(d.reason, "包含诈骗欺诈相关内容");
  EXPECT_EQ(f.config()["blocked_keywords"]["fraud"], json::array({"新词一", "新词二"}));

  ASSERT_TRUE(f.save_config());
  std::ifstream in(fx.path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\"新词一\""), std::string::npos) << "non-ASCII kept as is";
  EXPECT_NE(text.str().find("\n  \"blocked_keywords\""), std::string::npos) << "indented by 2";

  f.remove_keyword("fraud", "新词一");
  // One keyword of the pair is left, and a single hit does not block.
  EXPECT_FALSE(f.check_content("新词一新词二").first);
  // The removal was never saved, so reading the file again undoes it.
  f.reload_config();
  EXPECT_TRUE(f.check_content("新词一新词二").first) << "the saved rules come back";

  // Saving into a folder that does not exist fails with its line.
  ConsoleCapture console;
  ContentFilter g(fx.dir / "no" / "such" / "rules.json");
  EXPECT_FALSE(g.save_config());
  EXPECT_TRUE(console.has_prefix("保存配置文件失败: "));

  // A save that fails once the rules are written out (a folder stands where
  // the file would go) leaves nothing beside it.
  const auto folder = fx.dir / "rules_folder.json";
  std::filesystem::create_directory(folder);
  ContentFilter h(folder);
  const auto entries = [&] {
    return std::distance(std::filesystem::directory_iterator(fx.dir.path()), std::filesystem::directory_iterator());
  };
  const auto before = entries();
  // Drops the earlier lines, among them the same failure message from g, so the check below can be
  // met only by this save.
  console.lines.clear();
  EXPECT_FALSE(h.save_config());
  EXPECT_TRUE(console.has_prefix("保存配置文件失败: "));
  EXPECT_EQ(entries(), before);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// The self-test's print on the shipped rules.
const char* const kShippedSelfTestText =
    "=== 内容审核测试 ===\n"
    "✅ 通过 | 这是正常的图片处理软件\n\n"
    "❌ 拦截 | 赌博网站注册送钱\n   原因: 包含赌博博彩相关内容\n\n"
    "❌ 拦截 | 代开发票包过\n   原因: 包含违法服务相关内容\n\n"
    "✅ 通过 | 专业图像编辑工具\n\n"
    "❌ 拦截 | 日赚1000元躺赚项目\n   原因: 包含诈骗欺诈相关内容；匹配可疑模式\n\n"
    "✅ 通过 | 版权保护水印添加\n\n";

TEST(ContentFilterShipped, SelfTestOutput) {
  ConsoleCapture console;
  ContentFilter f(default_content_rules_path());
  // The streamed message is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(console.lines.empty()) << console.lines.front();
  std::ostringstream out;
  EXPECT_TRUE(run_content_filter_self_test(f, out));
  EXPECT_EQ(out.str(), kShippedSelfTestText);
}

TEST(ContentFilterShipped, SelfTestFailsWhenAVerdictIsWrong) {
  // The built-in rules block none of the three bad samples.
  TempDir dir;
  ConsoleCapture console;
  ContentFilter f(dir / "missing.json");
  std::ostringstream out;
  EXPECT_FALSE(run_content_filter_self_test(f, out));
  // rfind with position 0 tests for a prefix: the header is printed even when verdicts are wrong.
  EXPECT_EQ(out.str().rfind("=== 内容审核测试 ===\n", 0), 0u);
}

TEST(ContentFilterShipped, SelfTestProgramPrintsTheVerdictsAndExitsZero) {
#ifndef KELVORA_SELFTEST_PROGRAM
  GTEST_SKIP() << "the self-test program is not built in this configuration";
#else
  auto run = kelvora::platform::run_hidden({KELVORA_SELFTEST_PROGRAM}, {.timeout = 60.0});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->returncode, 0) << run->stderr_data;
  EXPECT_EQ(run->stdout_data, kShippedSelfTestText);
  EXPECT_EQ(run->stderr_data, "");
#endif
}

TEST(ContentFilterShipped, ProcessWideFilterUsesShippedRules) {
  EXPECT_EQ(get_content_filter().config_path(), default_content_rules_path());
  EXPECT_FALSE(check_text_safe("赌 博 网站 注册送钱"));
  EXPECT_TRUE(check_text_safe("专业图像编辑工具"));
  EXPECT_EQ(get_block_message("网-赌 赌.场"), "输入内容违规，已被拦截：包含赌博博彩相关内容");
}

// Converting a double outside the range of int is undefined behaviour in C++, so such settings
// have to be clamped first. The value 3e9 is the modest case, just above the 32-bit maximum of
// 2147483647. A huge threshold leaves the two hits uncounted, and a hugely negative one acts as a
// low threshold.
TEST(ContentFilterLoad, NumbersAreClampedBeforeTheyBecomeInts) {
  struct Case {
    const char* key;
    double value;
    const char* text;
    bool blocked;
    double score;
  } cases[] = {
      // Two medium-risk hits (8.0) count only when the threshold allows.
      {"keyword_threshold", 1e300, "代开发票办假证", false, 0.0},
      {"keyword_threshold", -1e300, "代开发票办假证", true, 8.0},
      {"keyword_threshold", 3e9, "代开发票办假证", false, 0.0},
      // A three-character keyword is short only under a large enough limit.
      {"short_keyword_max_len", 1e300, "甲方案", false, 0.27},
      {"short_keyword_max_len", -1e300, "甲方案", false, 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
    json rules = fixture_rules();
    rules["detection_rules"][c.key] = c.value;
    Fixture fx(rules);
    ConsoleCapture console;
    ContentFilter f(fx.path);
    // Clamping is silent, unlike the number that cannot be represented in the next test.
    EXPECT_TRUE(console.lines.empty()) << console.lines.front();
    auto [blocked, d] = f.check_content(c.text);
    EXPECT_EQ(blocked, c.blocked);
    EXPECT_NEAR(d.risk_score, c.score, 1e-9);
  }
}

TEST(ContentFilterLoad, AnUnrepresentableNumberFallsBackAloneWithOneLine) {
  std::string text = fixture_rules().dump(2);
  // The single space after the colon matches what dump(2) writes; a compact dump has none and the
  // search would fail.
  const std::string rules_key = "\"detection_rules\": {";
  // The number goes in as text because 1e309 is beyond the largest double, about 1.8e308, and a
  // json value could not carry it.
  text.insert(text.find(rules_key) + rules_key.size(), "\"pattern_match_weight\": 1e309,");
  Fixture fx(json::object());
  // Overwrites the empty object that the fixture wrote, before the filter reads the path.
  write_file(fx.path, text);
  ConsoleCapture console;
  ContentFilter f(fx.path);
  ASSERT_EQ(console.lines.size(), 1u);
  EXPECT_EQ(console.lines[0], "加载配置文件: 已忽略无法表示的数值 /detection_rules/pattern_match_weight");
  // The other rules stand; the weight takes its default (2.5).
  auto [blocked, d] = f.check_content("日赚 5000");
  EXPECT_TRUE(blocked);
  EXPECT_DOUBLE_EQ(d.risk_score, 2.5);
  EXPECT_FALSE(f.config()["detection_rules"].contains("pattern_match_weight"));
}
