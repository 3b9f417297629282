// A check runs on the UI thread at every keystroke of a guarded text box:
// a 200-character text against 2,000 keywords and 50 patterns must stay far
// below one frame (target: under 1 ms).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "bench_goals.hpp"

#include "services/text/content_filter.hpp"
#include "services/logging/service_console.hpp"

namespace {

// Writes the rules file the filter is built from, with 5 categories of 400 keywords each, and
// returns its path; the caller removes it.
std::filesystem::path make_rules() {
  using json = nlohmann::ordered_json;
  json doc = json::object();
  json cats = json::object();
  const char* names[] = {"gambling", "fraud", "illegal_services", "drugs", "hacking"};
  for (int c = 0; c < 5; ++c) {
    json list = json::array();
    // The closing character keeps one keyword from being the start of another: 词0号3条 does not
    // occur inside 词0号37条.
    for (int k = 0; k < 400; ++k) list.push_back("词" + std::to_string(c) + "号" + std::to_string(k) + "条");
    cats[names[c]] = list;
  }
  doc["blocked_keywords"] = cats;
  json pats = json::array();
  // For p = 7 the first branch matches 模式7 followed by at least three digits, the second 加 or +
  // before q7 and at least four lowercase letters.
  for (int p = 0; p < 50; ++p) pats.push_back("模式" + std::to_string(p) + "\\s*\\d{3,}|(?:加|\\+)\\s*q" + std::to_string(p) + "[a-z]{4,}");
  doc["suspicious_patterns"] = pats;
  doc["blocked_domain_suffixes"] = json::array({".bet", ".casino"});
  doc["whitelist_keywords"] = json::array({"水印", "图片处理"});
  doc["detection_rules"] = {{"case_insensitive", true}, {"domain_check_enabled", true},
                            {"high_risk_categories", json::array({"gambling", "drugs"})}};
  auto path = std::filesystem::temp_directory_path() / "kelvora_bench_rules.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the filter opens it.
  std::ofstream(path) << doc.dump();
  return path;
}

void BM_ContentCheck200Chars(benchmark::State& state) {
  auto path = make_rules();
  kelvora::services::set_console_printer([](const std::string&) {});
  kelvora::services::ContentFilter filter(path);
  // size() counts UTF-8 bytes, three for each Chinese character, so the bound of 560 below is in
  // bytes, not characters.
  std::string text;
  while (text.size() < 560) text += "这是一段普通的 水印 文字，Visit example.com 赌 博 微 信 ";  // ~200 characters
  for (auto _ : state) {
    auto r = filter.check_content(text);
    benchmark::DoNotOptimize(r);
  }
  std::filesystem::remove(path);
  kelvora::bench::goal_ms(state, 1.0);
}
BENCHMARK(BM_ContentCheck200Chars)->Unit(benchmark::kMicrosecond);

}  // namespace
