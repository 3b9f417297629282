/*
 * Checks how a stored pattern type becomes a seed, a generator call and an image, and how
 * switching types fills in the settings behind it. PatternEngine takes a Config, derives a seed
 * text from type, size and sliders, and seeds the thread's random sources before a generator
 * draws. PatternSettings writes into the Config it was given, so the tests read its results
 * straight from there. The read mode and the random sources belong to the thread: a guard sets the
 * mode for a scope, and seeding must come before the first draw.
 */
#include "tools/designer/core/patterns/pattern_engine.hpp"
#include "tools/designer/core/patterns/pattern_settings.hpp"
#include "tools/designer/core/pattern_test_support.hpp"

#include <gtest/gtest.h>

using namespace kelvora::raster;
using namespace kelvora::designer;
namespace designer = kelvora::designer;
using kelvora::designer::testing::designer_config;

TEST(StableSeed, QrCodeAtTheDesignerDefaults) {
  Config c = designer_config();
  c["pattern_type"] = "二维码";
  designer::PatternEngine engine(c);
  // The seed text is built from slider reads, so the test asks for it in the mode that generators
  // run under.
  ReadModeGuard g(ReadMode::Effective);
  EXPECT_EQ(engine.stable_pattern_seed_text("二维码", 1200, 800),
            "二维码|1200x800|d=25.00|i=90.00|s=40.00|ox=0|oy=0|seed=42");
  EXPECT_EQ(crc32_of(engine.stable_pattern_seed_text("二维码", 1200, 800)), 2739884873u);
  // The applied seed is not the bare checksum: 2781884999 - 2739884873 = 42000126, which is 42 x
  // 1000003.
  EXPECT_EQ(engine.apply_stable_pattern_seed("二维码", 1200, 800), 2781884999u);
  kelvora::Random expected(2781884999u);
  EXPECT_EQ(kelvora::thread_standard_random().next_u32(), expected.next_u32());
}

// The first block pairs a disabled pattern with an unknown type: the plain background comes back
// and nothing is thrown, so the enabled check comes before the type lookup.
TEST(Dispatch, DisabledUnknownAliasAndOwnTable) {
  Config c = designer_config();
  c["pattern_enabled"] = false;
  c["pattern_type"] = "xyz";
  {
    designer::PatternEngine engine(c, PatternEngineOptions{std::string("#F7F7F7"), {}, nullptr});
    const auto img = engine.generate_pattern(8, 5);
    EXPECT_EQ(img.width(), 8);
    EXPECT_EQ(img.height(), 5);
    EXPECT_EQ(img.mat.at<cv::Vec3b>(4, 7), cv::Vec3b(0xF7, 0xF7, 0xF7));
  }
  c["pattern_enabled"] = true;
  designer::PatternEngine unknown(c);
  try {
    unknown.generate_pattern(8, 5);
    FAIL();
  } catch (const UnknownPatternType& e) {
    EXPECT_STREQ(e.what(), "未知图案类型，未生成替代图案: xyz");
  }
  // The exception left generate_pattern, and the read mode must still be back at Raw, or later
  // reads on this thread would be affected.
  EXPECT_EQ(thread_read_mode(), ReadMode::Raw);

  // The designer's own table: by the type as stored, then by its normalised name,
  // with the stable seed applied and effective reads in force.
  c["pattern_type"] = "龟裂纹";
  designer::PatternEngineOptions options;
  std::string seen_mode;
  uint32_t first_draw = 0;
  // The entry is stored under 混沌 while the configuration says 龟裂纹, so it is reached only through
  // the normalised name. Its first draw is recorded before anything else can advance the source.
  options.own_generators["混沌"] = [&](PatternEngine& e, int w, int h) {
    seen_mode = thread_read_mode() == ReadMode::Effective ? "effective" : "raw";
    first_draw = kelvora::thread_array_random().next_u32();
    return e.create_pattern_image(cv::Mat::zeros(h, w, CV_8UC1), w, h);
  };
  designer::PatternEngine own(c, options);
  own.generate_pattern(10, 10);
  EXPECT_EQ(seen_mode, "effective");
  designer::PatternEngine probe(c);
  uint32_t seed;
  {
    ReadModeGuard g(ReadMode::Effective);
    // Seven bytes are compared: three for each of the two characters in UTF-8, and one for the
    // bar.
    EXPECT_EQ(probe.stable_pattern_seed_text("混沌", 10, 10).substr(0, 7), "混沌|");
    seed = probe.apply_stable_pattern_seed("混沌", 10, 10);
  }
  // The probe has the same configuration and size, so it arrives at the same seed. Applying it
  // reseeds this thread, which does not matter because first_draw was taken earlier.
  EXPECT_EQ(first_draw, kelvora::Random(seed).next_u32());
}

TEST(Presets, FirstSwitchFillsOnlyWhatIsMissing) {
  Config c = designer_config();
  kelvora::ManualTimerHost timers(std::make_shared<kelvora::FakeClock>());
  designer::PatternSettings settings(c, timers, nullptr);
  settings.set_mode_bg_color_provider([] { return std::optional<std::string>("#F7F7F7"); });
  settings.apply_switch_pattern_preset("网格");
  const Config& sub = c["网格_config"];
  EXPECT_TRUE(sub["pattern_density"].is_number_float());
  // dump keeps the decimal point, so it tells the float 64.0 from an integer 64, which a numeric
  // comparison would accept as equal.
  EXPECT_EQ(sub["pattern_density"].dump(), "64.0");
  EXPECT_EQ(sub["pattern_intensity"].dump(), "68.0");
  EXPECT_EQ(sub["pattern_size"].dump(), "34.0");
  EXPECT_EQ(sub["pattern_color"], "#000000");
  EXPECT_EQ(c["pattern_color"], "#000000");

  // save_pattern_specific_config writes to the sub-configuration of the current type, so the type
  // is set first. After switching away and back, 80.5 and 12.0 must survive instead of the
  // preset's 64.0 and 34.0.
  c["pattern_type"] = "网格";
  settings.save_pattern_specific_config("pattern_density", 80.5);
  c["网格_config"]["pattern_size"] = 12.0;
  settings.apply_switch_pattern_preset("条纹");
  settings.apply_switch_pattern_preset("网格");
  EXPECT_EQ(c["网格_config"]["pattern_density"], 80.5);
  EXPECT_EQ(c["网格_config"]["pattern_size"], 12.0);
  EXPECT_EQ(c["网格_config"]["pattern_intensity"], 68.0);

  settings.apply_switch_pattern_preset("锯齿条纹");
  EXPECT_EQ(c["锯齿条纹_config"], (Config{{"pattern_color", "#000000"}}));
  // A sub-configuration that is not an object cannot be filled in, so the switch replaces it with
  // a new one.
  c["锯齿条纹_config"] = "broken";
  settings.apply_switch_pattern_preset("锯齿条纹");
  EXPECT_EQ(c["锯齿条纹_config"], (Config{{"pattern_color", "#000000"}}));

  // An alias keeps its own sub-configuration.
  settings.apply_switch_pattern_preset("问心圆");
  EXPECT_EQ(c["问心圆_config"]["pattern_size"].dump(), "85.0");
  EXPECT_FALSE(c.contains("同心圆_config"));
}

// The limit lies just under 128: #808080 has all channels at 128 and gets black, while red at 127
// pulls a weighted average slightly below and gives white. Unreadable or absent colours give
// black.
TEST(Presets, OptimalColour) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"#F7F7F7", "#000000"}, {"#333333", "#FFFFFF"}, {"#808080", "#000000"}, {"#7F8080", "#FFFFFF"},
      {"transparent", "#000000"}, {"#12", "#000000"}, {std::nullopt, "#000000"}};
  for (const auto& [bg, expected] : cases) {
    Config c = designer_config();
    c.erase("bg_color");
    kelvora::ManualTimerHost timers(std::make_shared<kelvora::FakeClock>());
    designer::PatternSettings settings(c, timers, nullptr);
    if (bg) settings.set_mode_bg_color_provider([bg = *bg] { return std::optional<std::string>(bg); });
    EXPECT_EQ(settings.get_optimal_pattern_color(), expected) << bg.value_or("none");
  }
  // A failing mode-colour call falls back to the configuration's colour.
  Config c = designer_config();
  // A dark colour is used because its answer, white, differs from the black given when no colour
  // is found.
  c["bg_color"] = "#101010";
  kelvora::ManualTimerHost timers(std::make_shared<kelvora::FakeClock>());
  designer::PatternSettings settings(c, timers, nullptr);
  settings.set_mode_bg_color_provider([]() -> std::optional<std::string> { throw std::runtime_error("no mode"); });
  EXPECT_EQ(settings.get_optimal_pattern_color(), "#FFFFFF");
}

// Setting the colour writes both the type's own value and the top-level one. The top-level value
// then changes to #00FF00, which 条纹 reads, while 网格 still answers with its own #FF0000, in the
// settings and in the engine alike.
TEST(Colour, CurrentColourFollowsTheType) {
  Config c = designer_config();
  c["pattern_type"] = "网格";
  kelvora::ManualTimerHost timers(std::make_shared<kelvora::FakeClock>());
  designer::PatternSettings settings(c, timers, nullptr);
  EXPECT_EQ(settings.get_current_pattern_color(), "#000000");
  settings.set_current_pattern_color("#FF0000");
  EXPECT_EQ(c["网格_config"]["pattern_color"], "#FF0000");
  EXPECT_EQ(c["pattern_color"], "#FF0000");
  c["pattern_type"] = "条纹";
  c["pattern_color"] = "#00FF00";
  EXPECT_EQ(settings.get_current_pattern_color(), "#00FF00");
  c["pattern_type"] = "网格";
  EXPECT_EQ(designer::PatternEngine(c).get_current_pattern_color(), "#FF0000");
}
