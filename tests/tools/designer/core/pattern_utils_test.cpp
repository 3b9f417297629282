// The pattern utilities: cache, per-pattern store, colour pipeline, validators.
#include "tools/designer/core/patterns/pattern_utils.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace kelvora::raster;
using namespace kelvora::designer;
namespace imaging = kelvora::imaging;

TEST(PatternCacheManager, StoresByKeyAndTellsWhenParametersChanged) {
  PatternCacheManager cache;
  // Name, width, height and the caller's parameter text form the key, so a change in one of them
  // misses, as height 9 does below.
  EXPECT_EQ(PatternCacheManager::cache_key("网格", 12, 8, "ab"), "网格_12_8_ab");
  EXPECT_FALSE(cache.get_cached_pattern("网格", 12, 8, "ab"));
  cache.set_cached_pattern("网格", 12, 8, "ab", imaging::Image::create(imaging::Mode::L, 12, 8, cv::Scalar(7)));
  ASSERT_TRUE(cache.get_cached_pattern("网格", 12, 8, "ab"));
  EXPECT_EQ(cache.get_cached_pattern("网格", 12, 8, "ab")->mat.at<uint8_t>(0, 0), 7);
  EXPECT_FALSE(cache.get_cached_pattern("网格", 12, 9, "ab"));

  const Config p{{"pattern_density", 50}};
  // A type without a record is compared as if its last parameters were empty, so empty parameters
  // count as unchanged.
  EXPECT_FALSE(cache.should_regenerate_pattern("条纹", Config::object()));  // empty map on first call
  // The call records what it is given: the first density of 50 is a change, the second is not, and
  // 51 is again.
  EXPECT_TRUE(cache.should_regenerate_pattern("网格", p));
  EXPECT_FALSE(cache.should_regenerate_pattern("网格", p));
  EXPECT_TRUE(cache.should_regenerate_pattern("网格", Config{{"pattern_density", 51}}));
  cache.clear_pattern_cache();
  EXPECT_FALSE(cache.get_cached_pattern("网格", 12, 8, "ab"));
  // Clearing removes images but not the record of 51. A caller must therefore also look for a
  // cached image: "unchanged" does not mean that one exists.
  EXPECT_FALSE(cache.should_regenerate_pattern("网格", Config{{"pattern_density", 51}}));  // record kept
}

TEST(PatternConfigManager, OwnStorePerCurrentType) {
  Config config{{"pattern_type", "网格"}};
  // The manager reads pattern_type from this configuration at the time of each call, so changing
  // the type below switches the store without telling it.
  PatternConfigManager m(config);
  EXPECT_TRUE(m.get_pattern_specific_config("pattern_size").is_null());
  EXPECT_EQ(m.get_pattern_specific_config("pattern_size", 9), 9);
  m.save_pattern_specific_config("pattern_size", 33.5);
  EXPECT_EQ(m.get_pattern_specific_config("pattern_size", 9), 33.5);
  EXPECT_FALSE(config.contains("网格_config"));  // kept apart from the configuration
  config["pattern_type"] = "条纹";
  // The 33.5 belongs to 网格, so 条纹 answers with the caller's default.
  EXPECT_EQ(m.get_pattern_specific_config("pattern_size", 9), 9);
  config.erase("pattern_type");  // "条纹" when absent
  EXPECT_EQ(m.get_pattern_specific_config("pattern_size", 9), 9);

  const Config d = PatternConfigManager::get_pattern_defaults();
  EXPECT_EQ(d.size(), 5u);
  EXPECT_EQ(d["斜线条纹"]["stripe_width"], 10.0);
  EXPECT_EQ(d["斜线条纹"]["pattern_intensity"], 100);
  EXPECT_EQ(d["锯齿条纹"]["zigzag_height"], 60.0);
  EXPECT_EQ(d["锯齿条纹"]["pattern_density"], 50);
  EXPECT_EQ(d["六边形"]["pattern_density"], 64);
  // The zigzag defaults use short keys: height here is the 60.0 found as zigzag_height above, and
  // density is 0.5, not the slider's 50.
  EXPECT_EQ(PatternConfigManager::get_zigzag_defaults("锯齿条纹"),
            (Config{{"density", 0.5}, {"height", 60.0}, {"width", 8.9}}));
}

TEST(PatternUtilities, ValidatePatternParamsNamesTheFirstValueOutOfRange) {
  // The limits are inclusive, and density is checked before size: with 101 and -1 together only
  // the density is named. Zigzag limits apply to the zigzag type alone, so a density of 3.5 fails
  // there and passes for 条纹. A zigzag_gap of 99 has no limit.
  struct Case {
    std::string type;
    Config params;
    std::string message;  // empty: valid
  } cases[] = {
      {"条纹", {{"pattern_density", 0}, {"pattern_intensity", 100}, {"pattern_size", 50.5}}, ""},
      {"条纹", {{"pattern_density", 101}, {"pattern_size", -1}}, "图案密度超出范围 [0, 100]: 101"},
      {"条纹", {{"pattern_intensity", 100.5}}, "图案强度超出范围 [0, 100]: 100.5"},
      {"条纹", {{"pattern_size", -0.1}}, "图案大小超出范围 [0, 100]: -0.1"},
      {"锯齿条纹", {{"zigzag_density", 3.5}}, "锯齿密度超出范围 [0.2, 3.0]: 3.5"},
      {"条纹", {{"zigzag_density", 3.5}}, ""},
      {"锯齿条纹", {{"zigzag_height", 4}}, "锯齿高度超出范围 [5.0, 60.0]: 4"},
      {"锯齿条纹", {{"zigzag_width", 20.01}}, "锯齿宽度超出范围 [2.0, 20.0]: 20.01"},
      {"锯齿条纹", {{"zigzag_width", 20.0}, {"zigzag_gap", 99}}, ""},
  };
  for (const auto& c : cases) {
    if (c.message.empty()) {
      EXPECT_TRUE(validate_pattern_params(c.type, c.params)) << c.params.dump();
      continue;
    }
    try {
      validate_pattern_params(c.type, c.params);
      // Reached only when nothing was thrown. Without it a missing error would let the case pass.
      ADD_FAILURE() << "no error for " << c.params.dump();
    } catch (const PatternParamError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(PatternUtilities, ValidateSliderValueClampsAndWarns) {
  // A number outside the range is clamped with a warning that prints it as a float, so 150 appears
  // as 150.0. Text that holds a number is converted. Text that does not, and null, give 0 with an
  // error line.
  struct Case {
    Config value;
    double expected;
    std::string console;
  } cases[] = {
      {50, 50, ""},
      {"12.5", 12.5, ""},
      {150, 100, "警告: 密度 值 150.0 超出范围 [0, 100]\n"},
      {-3.5, 0, "警告: 密度 值 -3.5 超出范围 [0, 100]\n"},
      {"abc", 0, "错误: 密度 值无效: abc\n"},
      {nullptr, 0, "错误: 密度 值无效: None\n"},
  };
  for (const auto& c : cases) {
    // A fresh stream per case, so the comparison sees one message and the empty cases prove
    // silence.
    std::ostringstream console;
    EXPECT_EQ(validate_slider_value(c.value, 0, 100, "密度", console), c.expected) << c.value.dump();
    EXPECT_EQ(console.str(), c.console);
  }
}

TEST(PatternUtilities, CreatePatternImageColoursAndPassesThroughTheCallbacks) {
  cv::Mat mask = cv::Mat::zeros(4, 6, CV_8UC1);
  mask.at<uint8_t>(1, 2) = 255;
  Config config{{"bg_color", "#102030"}};
  int corner_calls = 0;
  // Starts at a value that the callback is not expected to pass, so 0.0 afterwards proves that
  // rotation is called even without an angle in the configuration.
  double seen_angle = -1;
  PatternImageCallbacks cb;
  cb.get_current_pattern_color = [] { return std::string("#FF0000"); };
  cb.apply_corner_radius = [&](const imaging::Image& i) {
    ++corner_calls;
    return i;
  };
  cb.apply_pattern_rotation = [&](const imaging::Image& i, double a) {
    seen_angle = a;
    return i;
  };
  imaging::Image img = create_pattern_image(mask, 6, 4, config, cb);
  EXPECT_EQ(img.mode, imaging::Mode::RGB);
  // Pixels are in RGB order here, not OpenCV's usual BGR: #FF0000 is (255, 0, 0).
  EXPECT_EQ(img.mat.at<cv::Vec3b>(1, 2), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(img.mat.at<cv::Vec3b>(0, 0), cv::Vec3b(0x10, 0x20, 0x30));
  EXPECT_EQ(corner_calls, 1);
  EXPECT_EQ(seen_angle, 0.0);
  // The mode colours win over the configuration's background.
  cb.get_mode_colors = [] { return Config{{"bg_color", "#FFFFFF"}}; };
  EXPECT_EQ(create_pattern_image(mask, 6, 4, config, cb).mat.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 255, 255));
  // Rounded corners ask for transparency.
  config["corner_radius"] = 8;
  // A radius above zero switches the result from RGB to RGBA, since cut corners need an alpha
  // channel.
  EXPECT_EQ(create_pattern_image(mask, 6, 4, config, cb).mode, imaging::Mode::RGBA);
}

TEST(PatternUtilities, RotationKeepsTheSizeAndFillsCornersTransparent) {
  imaging::Image img = imaging::Image::create(imaging::Mode::RGBA, 40, 20, cv::Scalar(9, 9, 9, 255));
  // An angle of zero returns the same pixel buffer without copying, so writing to the result would
  // also change the source.
  EXPECT_EQ(apply_pattern_rotation(img, 0.0).mat.data, img.mat.data);
  const imaging::Image r = apply_pattern_rotation(img, 45.0);
  EXPECT_EQ(r.width(), 40);
  EXPECT_EQ(r.height(), 20);
  // Around the centre (20, 10) the corner lies at (-20, -10). Turned by 45 degrees it needs a
  // source point about 21 away along one axis, outside the image, so it becomes transparent.
  EXPECT_EQ(r.mat.at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 0, 0));
  // The centre maps onto itself and stays opaque.
  EXPECT_EQ(r.mat.at<cv::Vec4b>(10, 20)[3], 255);
}
