// The formulas around a render job, checked against the worked values the
// tool's behaviour is specified by.
#include "tools/text_3d/core/job_settings.hpp"

#include <gtest/gtest.h>

#include "tools/text_3d/core/render_config.hpp"

using namespace kelvora::text_3d;
using json = nlohmann::ordered_json;

namespace {

// Pins the configuration chain around a render job with worked values. default_tool_config feeds
// build_preview_config, whose result goes on to the reduced, retry, time-out and cache-key
// functions; the GIF configuration starts from the tool defaults directly. read_render_settings
// turns such JSON into the clamped struct that effective_dpi reads. Every test builds its own JSON
// and shares no state, so they can run in any order.
TEST(PreviewConfig, EdgeCasesOfEveryReplacedKey) {
  struct Case {
    const char* name;
    json changes;   // applied to the tool's defaults
    const char* key;
    // The JSON type picks the comparison below: a floating value is compared as a double within a
    // few units of rounding, anything else by JSON equality.
    json expected;
  };
  // Both dpi limits move with the quality: 200 and 100 end at 160 and 120 for 标准, but at 185 and
  // 160 for 高清. Rows with an empty object leave the defaults untouched.
  const Case cases[] = {
      {"font size 200 is capped", {{"font_size", 200}}, "font_size", 160},
      {"dpi 200 at standard", {{"dpi", 200}, {"render_quality", "标准"}}, "dpi", 160},
      {"dpi 200 at high", {{"dpi", 200}, {"render_quality", "高清"}}, "dpi", 185},
      {"dpi 100 at standard", {{"dpi", 100}, {"render_quality", "标准"}}, "dpi", 120},
      {"dpi 100 at high", {{"dpi", 100}, {"render_quality", "高清"}}, "dpi", 160},
      {"text scale 0.8 rises to 1.0", {{"text_scale", 0.8}}, "text_scale", 1.0},
      {"text scale 1.6 is capped at 1.5", {{"text_scale", 1.6}}, "text_scale", 1.5},
      {"unreadable text scale", {{"text_scale", "wide"}}, "text_scale", 1.12},
      {"figure width 20", {{"figure_width", 20.0}}, "figure_width", 16.5},
      {"figure height 15", {{"figure_height", 15.0}}, "figure_height", 12.5},
      {"ssaa 3 at standard", {{"ssaa", 3.0}, {"render_quality", "标准"}}, "ssaa", 1.0},
      {"ssaa 3 at high", {{"ssaa", 3.0}, {"render_quality", "高清"}}, "ssaa", 3.0},
      {"fast preview at standard", {{"render_quality", "标准"}}, "preview_fast", true},
      {"full preview at high", {{"render_quality", "高清"}}, "preview_fast", false},
      {"defaults keep dpi 160", json::object(), "dpi", 160},
      {"defaults scale the text", json::object(), "text_scale", 1.15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, since update() overwrites keys in place and one row's change
    // would otherwise reach the next.
    json source = default_tool_config();
    source.update(c.changes);
    const json preview = build_preview_config(source);
    // Must come before the lookups: operator[] on a const JSON object has no defined result for a
    // missing key.
    ASSERT_TRUE(preview.contains(c.key));
    if (c.expected.is_number_float()) {
      EXPECT_DOUBLE_EQ(preview[c.key].get<double>(), c.expected.get<double>());
    } else {
      EXPECT_EQ(preview[c.key], c.expected);
    }
  }
}

// Fixes the order of the derivation steps: dpi comes before figure_width, while font_size and
// text_scale come after it. Moving a step across the failing one changes what a partly bad
// configuration yields.
TEST(PreviewConfig, AValueThatIsNoNumberStopsTheDerivationThere) {
  json source = default_tool_config();
  source["figure_width"] = "wide";
  source["font_size"] = 200;
  source["dpi"] = 300;
  const json preview = build_preview_config(source);
  EXPECT_EQ(preview["dpi"], 185);           // replaced before the failure
  EXPECT_EQ(preview["figure_width"], "wide");  // the failing step changes nothing
  // A full derivation would cap 200 at 160, and would raise the default text scale to 1.15 instead
  // of leaving 1.0.
  EXPECT_EQ(preview["font_size"], 200);      // later steps skipped
  EXPECT_EQ(preview["text_scale"], 1.0);
}

// The preview values going in are dpi 160, size 160 and depth 400, so the results are 0.6, 0.7 and
// 0.7 of them.
TEST(ReducedConfig, ToolDefaultsReduceTo96Over112Over280AndRenderAt130Dpi) {
  const json preview = build_preview_config(default_tool_config());
  const json reduced = build_reduced_config(preview);
  EXPECT_EQ(reduced["dpi"], 96);
  EXPECT_EQ(reduced["font_size"], 112);
  EXPECT_EQ(reduced["extrude_depth"], 280);
  EXPECT_EQ(reduced["render_quality"], "快速");
  EXPECT_EQ(reduced["preview_fast"], true);
  EXPECT_EQ(reduced["ssaa"], 1.0);
  EXPECT_EQ(reduced["ao_enabled"], false);
  // Depth 280 lies in the 250 to 399 band, which lifts 96 dpi to 130; the fast-preview ceiling is
  // 130 too, so it stays.
  EXPECT_EQ(effective_dpi(read_render_settings(reduced)), 130);

  json broken = preview;
  broken["extrude_depth"] = "deep";
  // Unlike the preview derivation, a failure here gives back the whole input: dpi remains 160
  // although it was a readable number.
  EXPECT_EQ(build_reduced_config(broken), broken);
}

TEST(EffectiveDpi, DepthBandsAndThePreviewClamp) {
  struct Case {
    long long depth, dpi;
    bool fast;
    long long expected;
  };
  // Depth from 400 up holds dpi within 110 to 140, depth 250 to 399 within 130 to 160, and below
  // 250 there is a ceiling of 200 but no floor, so 30 passes. Fast preview then clamps to 100 to
  // 130.
  const Case cases[] = {
      {400, 200, false, 140}, {400, 90, false, 110}, {399, 200, false, 160}, {250, 100, false, 130},
      {249, 300, false, 200}, {100, 30, false, 30},  {100, 30, true, 100},   {20, 200, true, 130},
  };
  for (const auto& c : cases) {
    // The fields are set directly, so values such as 300 and 30 arrive without the 50 to 200 clamp
    // of read_render_settings.
    RenderSettings s;
    s.extrude_depth = c.depth;
    s.dpi = c.dpi;
    s.preview_fast = c.fast;
    EXPECT_EQ(effective_dpi(s), c.expected) << c.depth << " " << c.dpi;
  }
}

TEST(RetryConfig, ThreeAttemptsCompoundTheirReductions) {
  json cfg = build_preview_config(default_tool_config());
  // The first entries are the unreduced preview. The last dpi shows a floor: 115 reduced again by
  // the ratio 115/160 would be about 83, yet 96 is expected.
  const long long dpi[] = {160, 115, 96}, size[] = {160, 136, 115}, depth[] = {400, 312, 243};
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(cfg["dpi"], dpi[attempt]);
    EXPECT_EQ(cfg["font_size"], size[attempt]);
    EXPECT_EQ(cfg["extrude_depth"], depth[attempt]);
    // Each reduction starts from the previous result, not from the first configuration, so the
    // checks must come before this line.
    cfg = build_cheaper_retry_config(cfg);
  }
  // The size floor of 90 also lifts a value that starts below it, and the other keys may be
  // absent.
  EXPECT_EQ(build_cheaper_retry_config(json{{"font_size", 50}})["font_size"], 90);
}

TEST(DynamicTimeout, WorkedValuesOfTheDefaultRequest) {
  const json first = build_preview_config(default_tool_config());
  const json retry1 = build_cheaper_retry_config(first);
  const json retry2 = build_cheaper_retry_config(retry1);
  EXPECT_DOUBLE_EQ(calculate_dynamic_timeout(first, false), 300.0);
  EXPECT_DOUBLE_EQ(calculate_dynamic_timeout(first, true), 270.0);
  // The expected value is rounded to one decimal, hence a tolerance of half that step.
  EXPECT_NEAR(calculate_dynamic_timeout(retry1, false), 165.9, 0.05);
  EXPECT_NEAR(calculate_dynamic_timeout(retry2, false), 70.9, 0.05);
  // An unreadable font size does not throw: it gives a fixed limit, 180 or 90 seconds depending on
  // the flag.
  EXPECT_DOUBLE_EQ(calculate_dynamic_timeout(json{{"font_size", "big"}}, false), 180.0);
  EXPECT_DOUBLE_EQ(calculate_dynamic_timeout(json{{"font_size", "big"}}, true), 90.0);
  EXPECT_DOUBLE_EQ(calculate_dynamic_timeout(json{{"render_quality", "快速"}, {"font_size", 80}}, true), 60.0);
}

TEST(GifConfig, DefaultsGive96Over60AndA120SecondLimit) {
  const json gif = build_gif_config(default_tool_config());
  EXPECT_EQ(gif["font_size"], 96);
  EXPECT_EQ(gif["extrude_depth"], 60);
  EXPECT_EQ(gif["dpi"], 80);
  EXPECT_EQ(gif["render_quality"], "快速");
  EXPECT_EQ(gif["render_style"], "标准");
  EXPECT_EQ(gif["ao_enabled"], false);
  EXPECT_EQ(gif["text"], "Kelvora");
  EXPECT_DOUBLE_EQ(gif_render_timeout(gif, false), 120.0);
  EXPECT_EQ(gif_frame_count(default_tool_config()), 8);
  EXPECT_EQ(gif_frame_count(json::object()), 36);
  // 125, 100 and 83 ms are 8, 10 and about 12 frames a second. The default 8 frames thus play for
  // one second, the 36 of an empty configuration for 3.6.
  const std::pair<long long, int> durations[] = {{1, 125}, {8, 125}, {24, 125}, {36, 100}, {48, 83}};
  for (const auto& [frames, ms] : durations) EXPECT_EQ(gif_frame_duration_ms(frames), ms) << frames;
}

TEST(ErrorDetail, LongTextIsCutTo120CharactersAndAnEllipsis) {
  const std::string message(130 - 14, 'x');  // "RuntimeError: " is 14 characters
  const std::string detail = render_error_detail("RuntimeError", message);
  // The prefix counts towards the 120 and the ellipsis does not: 14 + 106 characters are kept,
  // then one more is added.
  EXPECT_EQ(detail, "RuntimeError: " + std::string(120 - 14, 'x') + "…");
  // Counted in characters, not bytes.
  std::string chinese;
  // Each of these characters takes three bytes in UTF-8, so a cut at 120 bytes would keep only 39
  // of them after the prefix instead of 117.
  for (int i = 0; i < 130; ++i) chinese += "错";
  std::string expected = "E: ";
  for (int i = 0; i < 117; ++i) expected += "错";
  EXPECT_EQ(render_error_detail("E", chinese), expected + "…");
  // An empty type still leaves the colon and space. Trimming applies to the joined text, so the
  // message loses its trailing spaces but keeps the leading ones.
  EXPECT_EQ(render_error_detail("", "  short  "), ":   short");
}

TEST(CacheKey, ChangesWithEveryKeyAndKeepsChineseText) {
  json cfg = default_tool_config();
  cfg["text"] = "文字";
  const auto key = render_cache_key(build_preview_config(cfg));
  ASSERT_TRUE(key.has_value());
  EXPECT_NE(key->find("文字"), std::string::npos);
  // Sorted keys: the same content in another order gives the same key.
  json reordered = json::object();
  // ordered_json keeps insertion order, so walking backwards really produces a differently ordered
  // object.
  for (auto it = cfg.rbegin(); it != cfg.rend(); ++it) reordered[it.key()] = it.value();
  EXPECT_EQ(render_cache_key(build_preview_config(reordered)), key);
  for (const char* change : {"line_spacing", "style_preset"}) {
    json other = cfg;
    other[change] = "宽松";
    EXPECT_NE(render_cache_key(build_preview_config(other)), key) << change;
  }
  json broken = cfg;
  // These bytes are not valid UTF-8 and cannot be serialised as JSON, so there is no key instead
  // of an exception reaching the caller.
  broken["text"] = std::string("\xFF\xFE");
  EXPECT_FALSE(render_cache_key(broken).has_value());
}

TEST(RenderSettings, EmptyOrBrokenConfigurationsReadAsDefaultsWithinTheirClamps) {
  // Missing keys take the reader's own defaults, not the tool's: the text is empty here, while the
  // tool's default text is "Kelvora".
  const RenderSettings empty = read_render_settings(json::object());
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.font_size, 150);
  EXPECT_EQ(empty.dpi, 200);
  EXPECT_DOUBLE_EQ(empty.figure_width, 14.0);
  EXPECT_DOUBLE_EQ(empty.height_boost, 2.0);
  EXPECT_EQ(empty.text_color, "#FF4444");
  EXPECT_EQ(render_config_keys().size(), 29u);

  // Out-of-range numbers clamp to the nearest limit, but a figure size of zero or less falls back
  // to its default: -3 gives 14.0, not the minimum of 1.0. Fractions are cut off, so depth 400.9
  // becomes 400.
  const RenderSettings odd = read_render_settings(json{{"text", "a\r\nb\rc"},
                                                       {"font_path", "  /x.ttf "},
                                                       {"font_size", 20},
                                                       {"ssaa", "many"},
                                                       {"text_scale", 9},
                                                       {"ao_strength", 2},
                                                       {"figure_width", -3},
                                                       {"figure_height", "0"},
                                                       {"render_engine", "OPEN3D"},
                                                       {"extrude_depth", 400.9},
                                                       {"dpi", 1e300}});
  EXPECT_EQ(odd.text, "a\nb\nc");
  EXPECT_EQ(odd.font_path, "/x.ttf");
  EXPECT_EQ(odd.font_size, 80);
  EXPECT_DOUBLE_EQ(odd.ssaa, 1.0);
  EXPECT_DOUBLE_EQ(odd.text_scale, 4.0);
  EXPECT_DOUBLE_EQ(odd.ao_strength, 0.9);
  EXPECT_DOUBLE_EQ(odd.figure_width, 14.0);
  EXPECT_DOUBLE_EQ(odd.figure_height, 11.0);
  EXPECT_EQ(odd.render_engine, "open3d");
  EXPECT_EQ(odd.extrude_depth, 400);
  EXPECT_EQ(odd.dpi, 200);
  EXPECT_EQ(read_render_settings(json{{"font_size", 400}}).font_size, 300);
  // A configuration that is no object reads like an empty one.
  EXPECT_EQ(read_render_settings(json::array()).font_size, 150);
}

}  // namespace

namespace {

// A configuration file is the worker's input: every number ends inside the
// ranges of the tool's own controls before anything converts it. The integer
// limit was once turned into a double and back (undefined behaviour, in
// practice the most negative integer).
TEST(RenderSettings, NumbersEndInsideTheToolsOwnRanges) {
  constexpr long long kBiggest = 9223372036854775807LL;
  struct Case {
    const char* key;
    json value;
    double expected;
  };
  // The expected ranges are depth 1 to 400, dpi 50 to 200, width 1.0 to 16.5 and height 1.0 to
  // 12.5. The smallest integer is written as -kBiggest - 1 because its positive counterpart does
  // not fit in a long long.
  const Case cases[] = {
      {"extrude_depth", kBiggest, 400},
      {"extrude_depth", -kBiggest - 1, 1},
      {"extrude_depth", "9223372036854775807", 400},
      {"extrude_depth", 0, 1},
      {"extrude_depth", 250, 250},
      {"dpi", kBiggest, 200},
      {"dpi", -kBiggest - 1, 50},
      {"dpi", 9.1e18, 200},
      {"dpi", 120, 120},
      {"figure_width", 9.2e18, 16.5},
      {"figure_width", 1e-9, 1.0},
      {"figure_width", 15.0, 15.0},
      {"figure_height", kBiggest, 12.5},
      {"figure_height", 1e308, 12.5},
      {"figure_height", 0.001, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    const RenderSettings s = read_render_settings(json{{c.key, c.value}});
    const std::string key = c.key;
    // The key's name selects the struct field to compare. A row with a new key needs its own
    // branch here, or nothing is checked for it.
    if (key == "extrude_depth") {
      EXPECT_EQ(s.extrude_depth, static_cast<long long>(c.expected));
    }
    if (key == "dpi") {
      EXPECT_EQ(s.dpi, static_cast<long long>(c.expected));
    }
    if (key == "figure_width") {
      EXPECT_DOUBLE_EQ(s.figure_width, c.expected);
    }
    if (key == "figure_height") {
      EXPECT_DOUBLE_EQ(s.figure_height, c.expected);
    }
  }
}

}  // namespace
