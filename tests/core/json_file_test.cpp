/*
 * Checks the JSON reader and writer, with the nlohmann library as the measure for values and text.
 * Texts go straight to the parser or through files in a temporary folder, and the tests compare
 * value, status, error and dropped numbers. Limits on size and depth are tried for both reading
 * and saving.
 */
#include "core/json_file.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

using kelvora::JsonLimits;
using kelvora::JsonRead;
using kelvora::parse_json_text;
using kelvora::read_json_file;
using json = nlohmann::ordered_json;
using Status = JsonRead::Status;

namespace {

std::string nested_lists(int depth) { return std::string(size_t(depth), '[') + std::string(size_t(depth), ']'); }

// {"a": {"a": ... 0, "b": 0}, "b": 0}: each object's nested member followed by another.
std::string nested_members(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += R"({"a":)";
  s += "0";
  for (int i = 0; i < depth; ++i) s += R"(,"b":0})";
  return s;
}

void write_text(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

}  // namespace

TEST(JsonFile, ReadsWhatTheLibraryReadsKeepingKeyOrder) {
  for (const char* text : {R"({"z": 1, "a": [1, 2.5, "x", null, true], "m": {"k": -3}})", R"([1, {"b": {}}, []])",
                           R"("plain")", "12", R"({"dup": 1, "other": 2, "dup": 3})", R"({"€": "中文", "e": 1e-400})",
                           " \n{ }\t"}) {
    SCOPED_TRACE(text);
    JsonRead r = parse_json_text(text);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.value, json::parse(text));
    // The library treats 1 and 1.0 as equal but writes them differently, so the written text is
    // compared too.
    EXPECT_EQ(r.value.dump(), json::parse(text).dump());
    EXPECT_TRUE(r.dropped.empty());
  }
}

// The largest double is about 1.8e308, so 1e309 is dropped while 1e308 stays. 1e-400 is too small
// rather than too large: it becomes 0.0 and is kept.
TEST(JsonFile, NumbersNoDoubleHoldsAreDroppedAndEverythingElseKept) {
  struct Case {
    std::string text;
    const char* want;  // the document after the drop
    // JSON Pointers to the dropped numbers. List positions count as in the source text, a slash in
    // a key is written ~1, and the empty pointer means the whole document, which then becomes
    // null.
    std::vector<std::string> dropped;
  } cases[] = {
      {R"({"theme": "dark", "last_update_check": 1e309, "first_run": false})", R"({"theme":"dark","first_run":false})",
       {"/last_update_check"}},
      {R"({"a": [1, -1E+400, 3], "b": {"c/d": 2e999}})", R"({"a":[1,3],"b":{}})", {"/a/1", "/b/c~1d"}},
      {R"({"big": 1)" + std::string(400, '0') + R"(, "small": 1e-400})", R"({"small":0.0})", {"/big"}},
      {R"({"text": "1e309", "n": 1e308})", R"({"text":"1e309","n":1e308})", {}},
      {"1e309", "null", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JsonRead r = parse_json_text(c.text);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.value, json::parse(c.want));
    EXPECT_EQ(r.dropped, c.dropped);
  }
}

// By default 64 levels are accepted and 65 refused. The huge depths matter because a parser that
// recurses once per level could run out of stack before it reports anything.
TEST(JsonFile, BrokenTooDeepAndTooLargeTextsAreRefused) {
  JsonLimits small;
  small.max_bytes = 100;
  struct Case {
    std::string text;
    JsonLimits limits;
    Status want;
  } cases[] = {
      {nested_lists(64), {}, Status::ok},
      {nested_lists(65), {}, Status::too_deep},
      {nested_lists(100'000), {}, Status::too_deep},
      {nested_members(50'000), {}, Status::too_deep},
      {R"({"a": {"b": 1}})", {.max_bytes = 1u << 20, .max_depth = 1}, Status::too_deep},
      {std::string(101, ' ') + "{}", small, Status::too_large},
      {R"({"a": 1,})", {}, Status::invalid},
      {R"({"a": 1} x)", {}, Status::invalid},
      {R"({"a": 1e})", {}, Status::invalid},
      {"", {}, Status::invalid},
  };
  for (const auto& c : cases) {
    // Shortened because the deepest list text alone is 200,000 characters long.
    SCOPED_TRACE(c.text.substr(0, 40));
    JsonRead r = parse_json_text(c.text, c.limits);
    EXPECT_EQ(r.status, c.want) << r.error;
    // A refused text must leave an error message and a null value, not a half-read document.
    if (c.want != Status::ok) {
      EXPECT_FALSE(r.error.empty());
      EXPECT_TRUE(r.value.is_null());
    }
  }
}

TEST(JsonFile, FilesMissingUnreadableOversizedOrGood) {
  kelvora::testing::TempDir dir;
  write_text(dir / "good.json", R"({"k": [1, 2]})");
  write_text(dir / "big.json", std::string(5u << 20, ' '));
  std::filesystem::create_directories(dir / "folder.json");

  EXPECT_EQ(read_json_file(dir / "none.json").status, Status::missing);
  EXPECT_EQ(read_json_file(dir / "folder.json").status, Status::not_a_file);
  const JsonRead big = read_json_file(dir / "big.json");
  EXPECT_EQ(big.status, Status::too_large);
  // The message has to name the file.
  EXPECT_NE(big.error.find("big.json"), std::string::npos) << big.error;
  const JsonRead good = read_json_file(dir / "good.json");
  ASSERT_TRUE(good) << good.error;
  EXPECT_EQ(good.value, json::parse(R"({"k": [1, 2]})"));
}

TEST(JsonFile, DepthOfAValue) {
  EXPECT_EQ(kelvora::json_depth(json(3)), 0);
  EXPECT_EQ(kelvora::json_depth(json::object()), 1);
  // The outer object is level 1, the list 2, the object inside it 3 and the empty list 4.
  EXPECT_EQ(kelvora::json_depth(json::parse(R"({"a": [1, {"b": []}], "c": 2})")), 4);
}

TEST(JsonFile, SavedTextIsTheIndentedDumpOrNothingPastTheCaps) {
  const json doc = json::parse(R"({"名": "值", "a": [1, 2.0, {"b": null}]})");
  EXPECT_EQ(kelvora::json_file_text(doc), doc.dump(2, ' ', false));
  json deep = json::array();
  // The empty list is already one level, so 64 wraps make 65.
  for (int i = 0; i < 64; ++i) deep = json::array({deep});
  EXPECT_EQ(kelvora::json_file_text(deep), std::nullopt) << "65 levels";
  // Lists nested 60 deep take little room compact and a lot indented: the
  // text stops at the cap instead of growing with depth times size.
  std::string compact;
  for (int i = 0; i < 300; ++i) compact += (i ? "," : "") + nested_lists(60);
  const JsonRead read = parse_json_text("[" + compact + "]");
  ASSERT_TRUE(read) << read.error;
  // The compact text is about 36,000 bytes and 61 levels deep, so it reads well within the limits.
  // Indented it grows to roughly 2.2 million bytes, past the first cap and below the second.
  EXPECT_EQ(kelvora::json_file_text(read.value, {.max_bytes = 100'000}), std::nullopt);
  EXPECT_TRUE(kelvora::json_file_text(read.value, {.max_bytes = 10'000'000}).has_value());
}
