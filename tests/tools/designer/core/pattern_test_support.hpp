#pragma once
// Shared fixtures of the pattern engine tests.
#include "tools/designer/core/patterns/base_generator.hpp"

#include <opencv2/core.hpp>

#include <atomic>

namespace kelvora::designer::testing {

// The designer's configuration as it stands after construction.
inline raster::Config designer_config() {
  raster::Config c = raster::Config::object();
  c["pattern_type"] = "锯齿条纹";
  c["pattern_enabled"] = true;
  c["pattern_color"] = "#000000";
  c["pattern_density"] = 25;
  c["pattern_intensity"] = 100;
  c["pattern_size"] = 50;
  c["pattern_complexity"] = 40;
  c["pattern_randomness"] = 60;
  c["contrast"] = 0.5;
  c["bg_color"] = "#F7F7F7";
  c["custom_bg_color"] = "#F7F7F7";
  c["hide_strength"] = 1.0;
  c["pattern_line_embed_enabled"] = true;
  c["outline_enabled"] = false;
  c["outline_width"] = 3;
  c["outline_color"] = "#FFFFFF";
  c["bg_enabled"] = false;
  return c;
}

inline bool same_mat(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  if (a.empty()) return true;
  cv::Mat d;
  cv::compare(a, b, d, cv::CMP_NE);
  return cv::countNonZero(d.reshape(1)) == 0;
}

// A generator for engine tests: a mask drawn from the thread's array source
// (so it shows the seeding), or a fixed shape chosen by the density.
class NoiseGenerator final : public PatternGenerator {
 public:
  using PatternGenerator::PatternGenerator;
  raster::Config get_default_config() const override {
    return raster::Config{{"pattern_density", 40}, {"pattern_intensity", 60}, {"pattern_size", 50}};
  }
  static inline std::atomic<int> draws{0};

 protected:
  imaging::Image draw(int width, int height) override {
    ++draws;
    const double d = param("pattern_density", 40.0);
    cv::Mat m(height, width, CV_8UC1);
    Random& r = thread_array_random();
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) m.at<uint8_t>(y, x) = r.random() < 0.5 ? 255 : 0;
    if (d < 1.0) m.setTo(0);  // "empty" mode for stabilisation tests
    return create_pattern_image(m, width, height);
  }
};

}  // namespace kelvora::designer::testing
