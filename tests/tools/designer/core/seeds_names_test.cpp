/*
 * Checks how a pattern configuration becomes seeds, names and default sliders, using literal
 * expected values. The seed tests follow one path: the configuration is written out as text, the
 * text leads to a generation seed, and that seed and the picture size give the render seed. The
 * registry tests show that lookup takes exact keys, so menu names have to be normalised before
 * they reach it. The generator test ties both together by building a generator through a registry
 * and watching the calling thread's random source.
 */
#include "tools/designer/core/patterns/pattern_names.hpp"
#include "tools/designer/core/patterns/stabilization.hpp"
#include "tools/designer/core/pattern_test_support.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace kelvora::raster;
using namespace kelvora::designer;
namespace designer = kelvora::designer;

namespace {
Config stripe_seed_config() {
  Config c = Config::object();
  c["pattern_type"] = "条纹";
  // These three are stored as floating-point numbers and the two below as integers. The kind
  // matters, since the seed text writes 55.0 but 60.
  c["条纹_config"] = Config{{"pattern_density", 55.0}, {"pattern_intensity", 100.0}, {"pattern_size", 50.0}};
  c["pattern_randomness"] = 60;
  c["pattern_complexity"] = 40;
  return c;
}
}  // namespace

TEST(GenerationSeed, TextCrcAndSeedsOfTheReferenceCase) {
  const Config c = stripe_seed_config();
  EXPECT_EQ(PatternGenerator::generation_seed_text(c),
            "条纹|42|pattern_density=55.0|pattern_intensity=100.0|pattern_size=50.0|pattern_randomness=60|"
            "pattern_complexity=40");
  EXPECT_EQ(crc32_of(PatternGenerator::generation_seed_text(c)), 832433026u);
  const uint32_t g = PatternGenerator::build_generation_seed(c);
  EXPECT_EQ(g, 874433152u);
  EXPECT_EQ(crc32_of("1200x800"), 3415129566u);
  // The render seed here is the generation seed XOR the CRC of the size text: 874433152 XOR
  // 3415129566 is 4287657822.
  EXPECT_EQ(PatternGenerator::render_seed(g, 1200, 800), 4287657822u);
}

TEST(GenerationSeed, StoredKindAndMissingKeysShowInTheText) {
  struct Case {
    Config density;
    std::string expected_part;
  };
  // The closing bar makes each part exact: "pattern_density=55|" is not found in a text that holds
  // "pattern_density=55.0|".
  const Case cases[] = {{55, "pattern_density=55|"},
                        {55.0, "pattern_density=55.0|"},
                        {12.3, "pattern_density=12.3|"},
                        {"abc", "pattern_density=abc|"},
                        {true, "pattern_density=True|"},
                        {false, "pattern_density=False|"}};
  // A set drops equal seeds, so six entries at the end prove that the six stored values seed
  // differently.
  std::set<uint32_t> seeds;
  for (const auto& k : cases) {
    Config c = stripe_seed_config();
    c["条纹_config"]["pattern_density"] = k.density;
    EXPECT_NE(PatternGenerator::generation_seed_text(c).find(k.expected_part), std::string::npos) << k.expected_part;
    seeds.insert(PatternGenerator::build_generation_seed(c));
  }
  EXPECT_EQ(seeds.size(), std::size(cases));  // 55 and 55.0 seed differently

  Config bare = Config::object();
  bare["pattern_type"] = "问心圆";
  EXPECT_EQ(PatternGenerator::generation_seed_text(bare),
            "问心圆|42|pattern_density=|pattern_intensity=|pattern_size=|pattern_randomness=|pattern_complexity=");
  // Not a map: counts as empty.
  EXPECT_EQ(PatternGenerator::generation_seed_text(Config::array()),
            "|42|pattern_density=|pattern_intensity=|pattern_size=|pattern_randomness=|pattern_complexity=");
  Config seeded = bare;
  seeded["random_seed"] = 7;
  // The length counts bytes: three characters of three UTF-8 bytes each, plus "|7|", make 12.
  EXPECT_EQ(PatternGenerator::generation_seed_text(seeded).substr(0, 12), "问心圆|7|");
}

TEST(Registry, KeysAreExactAndNotNormalised) {
  const auto& reg = pattern_registry();
  Config c = kelvora::designer::testing::designer_config();
  designer::MaskOnlyHost host(c);
  EXPECT_EQ(reg.get_generator("问心圆", c, host), nullptr);
  EXPECT_EQ(reg.get_generator("xyz", c, host), nullptr);
  EXPECT_NE(reg.get_generator("锯齿条纹", c, host), nullptr);
  const auto names = reg.list_patterns();
  ASSERT_FALSE(names.empty());
  // Each registered key must survive normalising unchanged, otherwise a lookup by normalised name
  // could not reach it.
  for (const auto& n : names) EXPECT_EQ(designer::normalize_pattern_type(n), n);
}

TEST(Registry, RegisteringAgainKeepsThePlace) {
  PatternGeneratorRegistry reg;
  reg.register_generator("a", factory_of<kelvora::designer::testing::NoiseGenerator>());
  reg.register_generator("b", factory_of<kelvora::designer::testing::NoiseGenerator>());
  reg.register_generator("a", factory_of<kelvora::designer::testing::NoiseGenerator>());
  // Registering "a" again neither lists it twice nor moves it behind "b".
  EXPECT_EQ(reg.list_patterns(), (std::vector<std::string>{"a", "b"}));
}

TEST(Generator, ConstructionSeedsTheThreadAndGenerateReseedsPerSize) {
  PatternGeneratorRegistry reg;
  reg.register_generator("噪声", factory_of<kelvora::designer::testing::NoiseGenerator>());
  Config c = Config::object();
  c["pattern_type"] = "噪声";
  designer::MaskOnlyHost host(c);
  auto gen = reg.get_generator("噪声", host.config(), host);
  ASSERT_NE(gen, nullptr);
  EXPECT_EQ(gen->active_render_seed(), gen->generation_seed());
  kelvora::Random expected(gen->generation_seed());
  // Building the generator left the thread's source at the start of the generation seed's
  // sequence. This draw moves it on, yet the two pictures below still agree because generate seeds
  // again.
  EXPECT_EQ(kelvora::thread_array_random().next_u32(), expected.next_u32());

  const cv::Mat a = gen->generate(40, 30).mat.clone();
  const cv::Mat b = gen->generate(40, 30).mat.clone();
  EXPECT_TRUE(kelvora::designer::testing::same_mat(a, b));
  EXPECT_EQ(gen->active_render_seed(), PatternGenerator::render_seed(gen->generation_seed(), 40, 30));
  const cv::Mat other = gen->generate(30, 40).mat.clone();
  EXPECT_NE(gen->active_render_seed(), PatternGenerator::render_seed(gen->generation_seed(), 40, 30));
  // The width comes first in generate, so 30 by 40 gives 40 rows.
  EXPECT_EQ(other.rows, 40);
}

TEST(PatternNames, NormalisationAndZigzagFamily) {
  const std::pair<std::string, std::string> cases[] = {
      {"问心圆", "同心圆"}, {"鱼眼格", "鱼眼网格"}, {"龟裂纹", "混沌"}, {"准晶纹", "五向干涉"},
      {" 同心圆 ", "同心圆"}, {"", ""},            {"网格", "网格"},   {"\t问心圆\n", "同心圆"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(designer::normalize_pattern_type(in), out) << in;
  EXPECT_TRUE(designer::is_zigzag_pattern_family("锯齿条纹"));
  EXPECT_TRUE(designer::is_zigzag_pattern_family(" 锯齿条纹 "));
  // Surrounding blanks are ignored, but the rest must match in full; a name that merely starts
  // with 锯齿条纹 is not in the family.
  for (const char* n : {"条纹", "锯齿波", "", "锯齿条纹x"}) EXPECT_FALSE(is_zigzag_pattern_family(n)) << n;
}

TEST(PatternNames, DefaultsTableAndResolutions) {
  const auto table = designer::get_pattern_defaults();
  EXPECT_EQ(table.size(), 41u);
  struct Case {
    const char* type;
    Config d, i, s;
  };
  const Case cases[] = {
      {"网格", 64, 68, 34},      {"问心圆", 70, 90, 85},  {"同心圆", 70, 90, 85},   {"龟裂纹", 45, 65, 35},
      {"径向波纹", 55, 100, 50}, {"锯齿条纹", 50, 100, 50}, {"", 55, 100, 50},       {"旋转棋盘", 55, 100, 50},
      {"波点渐变", 52, 72, 42},  {"故障效果", 65, 100, 55}, {"方形同心环", 68, 84, 62}};
  Config cfg = kelvora::designer::testing::designer_config();
  // 问心圆 and 同心圆 resolve to the same 70, 90 and 85, so a menu name can be passed here as it is.
  for (const auto& k : cases) {
    const Config r = designer::resolve_pattern_defaults(cfg, k.type);
    EXPECT_EQ(r["pattern_density"], k.d) << k.type;
    EXPECT_EQ(r["pattern_intensity"], k.i) << k.type;
    EXPECT_EQ(r["pattern_size"], k.s) << k.type;
  }
}
