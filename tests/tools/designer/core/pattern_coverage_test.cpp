// Every pattern type the designer offers, through the dispatcher, at sizes
// from a single pixel to twice the default canvas; a contact sheet of all of
// them for a person to look at; and two renders on two threads at once.
#include "tools/designer/core/contact_sheet.hpp"
#include "tools/designer/core/patterns/designer_table.hpp"
#include "tools/designer/core/patterns/registry_entries.hpp"
#include "tools/designer/core/patterns/pattern_engine.hpp"
#include "tools/designer/core/patterns/pattern_names.hpp"
#include "tools/designer/core/pattern_test_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace kelvora::raster;
using namespace kelvora::designer;
namespace designer = kelvora::designer;
using kelvora::designer::testing::designer_config;
using kelvora::designer::testing::same_mat;

namespace {

#if defined(__SANITIZE_THREAD__)
// Set when the thread sanitiser is on. The sanitiser is announced by a macro on some compilers and
// through __has_feature on others, so both are asked.
constexpr bool kUnderTsan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The feature test is nested because a preprocessor without __has_feature could not parse the call
// in the same condition.
constexpr bool kUnderTsan = true;
#else
constexpr bool kUnderTsan = false;
#endif
#else
constexpr bool kUnderTsan = false;
#endif

// The 63 names of the designer's picker plus "故障效果" (registered, not offered).
std::vector<std::string> all_pattern_names() {
  // Registry keys are turned into the names the picker shows, so rendering these two types also
  // goes through name normalisation.
  std::vector<std::string> names;
  for (const auto& [key, factory] : builtin_generator_entries()) {
    if (key == "同心圆") names.push_back("问心圆");
    else if (key == "鱼眼网格") names.push_back("鱼眼格");
    else names.push_back(key);
  }
  for (const auto& t : designer::designer_own_pattern_types()) names.push_back(t);
  return names;
}

// The registry is asked for the normalised name, the designer's own table for the name as given as
// well as the normalised one.
bool has_generator(const std::string& name) {
  const std::string n = designer::normalize_pattern_type(name);
  if (pattern_registry().has(n)) return true;
  const auto& table = designer::legacy_pattern_generators();
  return table.count(name) || table.count(n);
}

// A new engine per call keeps one render from feeding the next through engine state. The clone
// gives the result its own pixels, independent of the engine that goes away on return.
cv::Mat render(const std::string& type, int w, int h) {
  Config c = designer_config();
  c["pattern_type"] = type;
  designer::PatternEngine engine(c, PatternEngineOptions{std::string("#F7F7F7"), {}, nullptr});
  return engine.generate_pattern(w, h).mat.clone();
}

// Ink is a pixel that differs from the background passed in render, even by one level in one
// channel, since both bounds are inclusive and equal. Changing the background there means changing
// it here too.
int ink_pixels(const cv::Mat& img) {
  cv::Mat bg;
  cv::inRange(img, cv::Scalar(0xF7, 0xF7, 0xF7), cv::Scalar(0xF7, 0xF7, 0xF7), bg);
  return img.rows * img.cols - cv::countNonZero(bg);
}

}  // namespace

TEST(PatternCoverage, SixtyFourTypesKnown) {
  const auto names = all_pattern_names();
  // The name count is checked before the skip below, so a lost or doubled entry fails even when
  // generators are missing.
  ASSERT_EQ(names.size(), 64u);
  std::vector<std::string> missing;
  for (const auto& n : names)
    if (!has_generator(n)) missing.push_back(n);
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += m + " ";
    // The skip leaves the test, so the two table sizes are compared only once each name has a
    // generator: 52 + 12 = 64.
    GTEST_SKIP() << missing.size() << " of the 64 types have no generator in this build yet: " << list;
  }
  EXPECT_EQ(pattern_registry().list_patterns().size(), 52u);
  EXPECT_EQ(designer::legacy_pattern_generators().size(), 12u);
}

TEST(PatternCoverage, EveryKnownTypeAtEverySize) {
  // The large sizes only outside the sanitiser, which is here for the threads, not the sizes.
  std::vector<std::pair<int, int>> sizes = {{1, 1}, {7, 3}, {50, 50}};
  if (!kUnderTsan) {
    sizes.push_back({1200, 800});
    sizes.push_back({2400, 1600});
  }
  auto names = all_pattern_names();
  // These two can be listed without a condition, because the loop passes over names that have no
  // generator.
  names.push_back("龟裂纹");
  names.push_back("准晶纹");
  int covered = 0;
  for (const auto& type : names) {
    if (!has_generator(type)) continue;
    ++covered;
    for (const auto& [w, h] : sizes) {
      cv::Mat a, b;
      ASSERT_NO_THROW(a = render(type, w, h)) << type << " " << w << "x" << h;
      ASSERT_EQ(a.size(), cv::Size(w, h)) << type;
      // Rendering again with a fresh engine exposes randomness that is not seeded from the
      // configuration.
      ASSERT_NO_THROW(b = render(type, w, h)) << type;
      EXPECT_TRUE(same_mat(a, b)) << type << " " << w << "x" << h << " differs on repeat";
      // Ink is required at 1200x800 alone. On a canvas of 1x1 or 7x3 a sparse pattern may miss the
      // few pixels there are. Under the sanitiser this size is not in the list.
      if (w == 1200) {
        EXPECT_GT(ink_pixels(a), 0) << type << " draws no ink at its defaults";
      }
    }
  }
  // Without a lower bound the test would pass after skipping each type. 13 is the 12 table entries
  // plus the zigzag.
  EXPECT_GE(covered, 13);  // at least the designer's own types and the zigzag
}

TEST(PatternCoverage, ContactSheet) {
  if (kUnderTsan) GTEST_SKIP() << "pictures are made by the plain build";
  const auto names = all_pattern_names();
  const int tw = 240, th = 160;
  std::vector<kelvora::designer::testing::SheetTile> tiles;
  for (const auto& type : names) {
    // A type without a generator keeps an empty image but still gets its tile, so the gap is
    // visible on the sheet.
    kelvora::designer::testing::SheetTile tile{type, cv::Mat()};
    if (has_generator(type)) tile.image = render(type, tw, th);
    tiles.push_back(std::move(tile));
  }
  const cv::Mat sheet = kelvora::designer::testing::make_contact_sheet(tiles, tw, th, 8);
  const auto path = kelvora::testing::artifacts_dir() / "pattern_types_contact_sheet.png";
  ASSERT_TRUE(kelvora::designer::testing::write_sheet_png(sheet, path)) << path;
  EXPECT_GT(std::filesystem::file_size(path), 1000u);
}

TEST(PatternConcurrency, TwoThreadsRenderAsOneWould) {
  const std::vector<std::string> types = {"混沌", "二维码", "星芒放射", "锯齿条纹"};
  std::vector<cv::Mat> expected;
  // The reference images are drawn one after another before a second thread exists, so they cannot
  // be affected by a race.
  for (const auto& t : types) expected.push_back(render(t, 160, 120));
  // Both vectors have their full size before the threads start. Each thread writes its own vector
  // and nothing is resized, so no lock is needed.
  std::vector<cv::Mat> got_a(types.size()), got_b(types.size());
  std::thread a([&] {
    for (size_t k = 0; k < types.size(); ++k) got_a[k] = render(types[k], 160, 120);
  });
  std::thread b([&] {
    // Walking backwards lets the threads draw different types at the same time. The test comes
    // before the decrement takes effect in the body, so the unsigned k runs 3, 2, 1, 0 without
    // wrapping.
    for (size_t k = types.size(); k-- > 0;) got_b[k] = render(types[k], 160, 120);
  });
  // Both threads must be finished before their results are read.
  a.join();
  b.join();
  for (size_t k = 0; k < types.size(); ++k) {
    EXPECT_TRUE(same_mat(got_a[k], expected[k])) << types[k];
    EXPECT_TRUE(same_mat(got_b[k], expected[k])) << types[k];
  }
}
