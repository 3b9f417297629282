/*
 * Bends the density, intensity and size sliders to ranges that suit a pattern type, and corrects
 * finished masks for slider changes. A type name is normalised and mapped to a category, whose
 * table, sometimes overridden per type, yields a profile of spans, curve power and effect bounds.
 * read_pattern_specific_config and apply_unified_param_effect push raw values through that profile
 * around a baseline. apply_param_effects_to_mask_values does not use the profile: it works on mask
 * pixels from the distance between given values and their defaults. The tables are function-local
 * statics, built on first use and then only read.
 */
#include "tools/designer/core/patterns/param_effects.hpp"

#include "core/numeric.hpp"
#include "core/random.hpp"
#include "raster/draw_utils.hpp"
#include "tools/designer/core/patterns/base_generator.hpp"
#include "tools/designer/core/patterns/pattern_names.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

namespace kelvora::designer {

namespace {

// Names are looked up after normalize_pattern_type, so an entry must be spelled as that function
// returns it. The first category holding the name wins. A new category also needs a row in
// category_tables, or the at() call in unified_param_profile throws.
const std::vector<std::pair<std::string, std::set<std::string>>>& categories() {
  static const std::vector<std::pair<std::string, std::set<std::string>>> c = {
      {"structured",
       {"条码", "条纹", "横纹", "网格", "迷宫", "二维码", "像素化", "六边形", "扫描线", "棋盘格", "砖块纹", "扭曲网格",
        "斜线条纹", "旋转网格", "电路板纹", "透视网格", "锯齿条纹", "鱼眼网格", "方形同心环"}},
      {"texture", {"抖动", "混沌", "织物", "随机点", "故障效果", "波点渐变"}},
      {"interference",
       {"干涉环", "五向干涉", "斜网点屏", "莫尔条纹", "双向干涉波", "径向网点屏", "摩尔纹交叉", "摩尔纹圆形",
        "摩尔纹斜线", "摩尔纹方格", "摩尔纹六边形"}},
      {"wave",
       {"三角波", "剪切波", "双螺旋", "同心圆", "流动波", "锯齿波", "径向波纹", "旋涡扭曲", "星芒放射", "等高线纹",
        "李萨如波纹", "阿基米德螺旋"}},
      {"geometric", {"交叉线", "人字纹", "圆点阵", "菱形纹", "鱼骨纹", "细密格纹", "编织网纹", "咖啡墙错觉"}},
      {"commercial", {"玫瑰网纹", "微缩文字纹", "票券安全纹", "钞票雕刻纹", "奢侈品防伪纹", "海报颗粒半调"}},
  };
  return c;
}

struct CategoryTable {
  // The array order must match param_index, since its result indexes factor and bounds directly.
  // The factors scale the base spans, not the slider value.
  double factor[3];       // density, intensity, size
  double power;
  double bounds[3][2];    // density, intensity, size
};

const std::map<std::string, CategoryTable>& category_tables() {
  static const std::map<std::string, CategoryTable> t = {
      {"structured", {{0.85, 0.9, 0.85}, 1.08, {{12, 88}, {12, 100}, {24, 84}}}},
      {"texture", {{1.25, 1.15, 1.2}, 0.9, {{4, 82}, {12, 96}, {12, 78}}}},
      {"interference", {{0.95, 1.0, 0.95}, 1.0, {{8, 86}, {14, 100}, {16, 84}}}},
      {"wave", {{1.05, 1.0, 1.1}, 0.96, {{10, 88}, {12, 98}, {14, 86}}}},
      {"geometric", {{1.05, 1.0, 1.0}, 1.0, {{10, 88}, {12, 100}, {18, 86}}}},
      {"commercial", {{0.95, 0.95, 0.9}, 1.04, {{12, 86}, {16, 96}, {18, 82}}}},
      {"default", {{1.0, 1.0, 1.0}, 1.0, {{8, 90}, {12, 100}, {16, 86}}}},
  };
  return t;
}

// Per-type bounds; a negative pair keeps the category's.
const std::map<std::string, std::array<std::array<double, 2>, 3>>& type_bounds() {
  static const std::map<std::string, std::array<std::array<double, 2>, 3>> t = {
      {"棋盘格", {{{14, 92}, {12, 100}, {18, 92}}}},   {"抖动", {{{0, 72}, {14, 92}, {18, 70}}}},
      {"像素化", {{{15, 84}, {18, 96}, {24, 80}}}},    {"方形同心环", {{{10, 96}, {18, 96}, {6, 92}}}},
      {"同心圆", {{{8, 96}, {14, 100}, {8, 92}}}},     {"干涉环", {{{8, 96}, {14, 100}, {8, 92}}}},
      {"阿基米德螺旋", {{{24, 98}, {18, 96}, {12, 82}}}}, {"双螺旋", {{{24, 98}, {18, 96}, {12, 82}}}},
      {"星芒放射", {{{22, 96}, {18, 96}, {18, 84}}}},  {"莫尔条纹", {{{-1, -1}, {16, 100}, {18, 76}}}},
      {"故障效果", {{{12, 82}, {16, 100}, {20, 76}}}},
  };
  return t;
}

// The -1 for other names marks a parameter that is not a slider; callers must test it before using
// it as an index.
int param_index(const std::string& name) {
  if (name == "pattern_density") return 0;
  if (name == "pattern_intensity") return 1;
  if (name == "pattern_size") return 2;
  return -1;
}

double side_power(double span, double range, double curve_power) {
  const double ratio = std::clamp(span / std::max(1.0, range), 0.45, 1.45);
  return std::clamp((1.0 + (1.0 - ratio) * 0.55) * curve_power, 0.7, 1.45);
}

std::string current_type(const raster::Config& config) {
  const raster::Config& t = raster::get_or(config, "pattern_type", raster::Config("条纹"));
  return t.is_string() ? t.get<std::string>() : raster::seed_value_text(t);
}

// Maps raw in two pieces that meet at the baseline, so the baseline itself yields the anchor, 0
// yields min_effect and 100 yields max_effect. For 条纹 density with baseline 50 the bounds are 12
// and 88: raw 25 gives t = 0.5, power 1.39 and about 26.5, while raw 75 gives about 64.9.
double unified_effect_number(const std::string& type, int idx, double raw, double baseline) {
  static const char* names[] = {"pattern_density", "pattern_intensity", "pattern_size"};
  raw = std::clamp(raw, 0.0, 100.0);
  baseline = std::clamp(baseline, 0.0, 100.0);
  // This must come before names[idx], which a negative index would read out of bounds.
  if (idx < 0) return raw;
  UnifiedParamProfile p = unified_param_profile(type, names[idx]);
  if (p.min_effect > p.max_effect) std::swap(p.min_effect, p.max_effect);
  // A baseline outside the bounds is pulled to the nearer one, so even an untouched slider can
  // come out changed: baseline 5 with bounds 12 to 88 gives 12.
  const double anchor = std::clamp(baseline, p.min_effect, p.max_effect);
  double low_power = side_power(p.low_span, baseline == 0.0 ? 100.0 : baseline, p.curve_power);
  double high_power = side_power(p.high_span, baseline == 100.0 ? 100.0 : 100.0 - baseline, p.curve_power);
  const double ub = std::clamp((baseline - 90.0) / 10.0, 0.0, 1.0);
  const double lb = std::clamp((10.0 - baseline) / 10.0, 0.0, 1.0);
  // Within 10 of either end, the power of the long side is blended towards 0.45, which makes the
  // curve leave that far end quickly. At baseline 95 ub is 0.5, so low_power is half its own value
  // and half 0.45.
  if (ub > 0) low_power = low_power * (1 - ub) + 0.45 * ub;
  if (lb > 0) high_power = high_power * (1 - lb) + 0.45 * lb;
  double mapped;
  if (raw < baseline) {
    const double t = std::clamp(raw / std::max(0.000001, baseline), 0.0, 1.0);
    mapped = p.min_effect + (anchor - p.min_effect) * std::pow(t, low_power);
  } else {
    const double t = std::clamp((raw - baseline) / std::max(0.000001, 100.0 - baseline), 0.0, 1.0);
    mapped = anchor + (p.max_effect - anchor) * std::pow(t, high_power);
  }
  return std::clamp(mapped, p.min_effect, p.max_effect);
}

}  // namespace

std::string pattern_effect_category(const std::string& pattern_type) {
  const std::string n = normalize_pattern_type(pattern_type);
  for (const auto& [cat, names] : categories())
    if (names.count(n)) return cat;
  return "default";
}

// An unknown parameter name is treated as density here, unlike in unified_effect_number, which
// returns before asking for a profile.
UnifiedParamProfile unified_param_profile(const std::string& pattern_type, const std::string& param_name) {
  static const double base_spans[3][2] = {{28, 32}, {30, 30}, {28, 28}};
  const std::string cat = pattern_effect_category(pattern_type);
  const CategoryTable& t = category_tables().at(cat);
  int idx = param_index(param_name);
  if (idx < 0) idx = 0;
  UnifiedParamProfile p{};
  p.low_span = base_spans[idx][0] * t.factor[idx];
  p.high_span = base_spans[idx][1] * t.factor[idx];
  p.curve_power = t.power;
  p.min_effect = t.bounds[idx][0];
  p.max_effect = t.bounds[idx][1];
  const auto& tb = type_bounds();
  // The override works per parameter: 莫尔条纹 keeps the interference density bounds of 8 to 86 but
  // takes its own 16 to 100 for intensity and 18 to 76 for size.
  if (auto it = tb.find(normalize_pattern_type(pattern_type)); it != tb.end() && it->second[idx][0] >= 0) {
    p.min_effect = it->second[idx][0];
    p.max_effect = it->second[idx][1];
  }
  return p;
}

// True for types outside the list; the listed ones keep their mask geometry when density changes.
bool should_apply_density_resample(const std::string& pattern_type) {
  static const std::set<std::string> stable = {
      "条码", "条纹", "网格", "迷宫", "三角波", "二维码", "交叉线", "人字纹", "像素化", "六边形", "剪切波", "双螺旋",
      "同心圆", "圆点阵", "干涉环", "扫描线", "棋盘格", "流动波", "砖块纹", "锯齿波", "鱼骨纹", "五向干涉",
      "径向波纹", "扭曲网格", "斜线条纹", "斜网点屏", "旋涡扭曲", "旋转网格", "星芒放射", "波点渐变", "玫瑰网纹",
      "电路板纹", "等高线纹", "细密格纹", "编织网纹", "莫尔条纹", "透视网格", "鱼眼网格", "双向干涉波", "径向网点屏",
      "摩尔纹交叉", "摩尔纹圆形", "摩尔纹斜线", "摩尔纹方格", "方形同心环", "李萨如波纹", "摩尔纹六边形",
      "阿基米德螺旋"};
  return stable.count(normalize_pattern_type(pattern_type)) == 0;
}

bool is_slider_param(const std::string& param_name) { return param_index(param_name) >= 0; }

bool is_unified_param_effect_enabled(const raster::Config& config) {
  return raster::is_truthy(raster::get_or(config, "pattern_unified_param_effect", true));
}

// Returns raw untouched if either value is not a number. It neither checks the enable switch nor
// rounds, both of which read_pattern_specific_config does.
raster::Config apply_unified_param_effect(const raster::Config& config, const std::string& param_name, const raster::Config& raw,
                                  const raster::Config& baseline) {
  const auto r = raster::as_number(raw);
  const auto b = raster::as_number(baseline);
  if (!r || !b) return raw;
  return unified_effect_number(current_type(config), param_index(param_name), *r, *b);
}

raster::Config read_pattern_specific_config(const raster::Config& config, const std::string& param_name,
                                    const raster::Config& default_value) {
  const std::string type = current_type(config);
  const raster::Config empty = raster::Config::object();
  // The key uses the type as written in the config, not its normalised name.
  const raster::Config& sub = raster::get_or(config, type + "_config", empty);
  if (!sub.is_object()) throw std::runtime_error("sub-configuration of " + type + " is not a map");
  raster::Config baseline = default_value;
  if (is_slider_param(param_name)) {
    const raster::Config defaults = resolve_pattern_defaults(config, type);
    baseline = defaults.value(param_name, default_value);
  }
  // An absent slider takes the baseline as its raw value, so in Effective mode it still passes
  // through the mapping and lands on the anchor.
  const raster::Config raw = sub.contains(param_name) ? sub[param_name] : baseline;
  if (thread_read_mode() == ReadMode::Effective && is_slider_param(param_name)) {
    const auto r = raster::as_number(raw);
    // A slider value that is not numeric falls back to the baseline, rounded but not mapped; a
    // baseline that is not numeric throws, as there is nothing left to measure from.
    if (!r || !raster::as_number(baseline)) {
      const auto b = raster::as_number(baseline);
      if (!b) throw std::runtime_error("baseline of " + param_name + " is not a number");
      return numeric::round_to(*b, 2);
    }
    double v = *r;
    if (is_unified_param_effect_enabled(config)) v = unified_effect_number(type, param_index(param_name), *r, *raster::as_number(baseline));
    return numeric::round_to(v, 2);
  }
  return raw;
}

// Applies density, then size, then intensity to a binarised mask, each step working on the
// previous result. An empty or blank mask is returned as it came, not binarised. A default that is
// missing or not numeric counts as 50.
cv::Mat apply_param_effects_to_mask_values(const raster::Config& config, const cv::Mat& mask, const std::string& pattern_type,
                                           double density, double intensity, double size, const raster::Config& defaults) {
  if (pattern_type == "锯齿条纹") return mask;
  cv::Mat fg = raster::binarize_mask(mask);
  if (fg.empty() || cv::countNonZero(fg) == 0) return mask;
  const std::string n = normalize_pattern_type(pattern_type);
  raster::Config base = (defaults.is_object() && !defaults.empty()) ? defaults : resolve_pattern_defaults(config, pattern_type);
  auto base_of = [&](const char* key) {
    if (auto v = raster::as_number(raster::get_or(base, key, raster::Config()))) return *v;
    return 50.0;
  };
  const int h = fg.rows, w = fg.cols;

  const double d_delta = density - base_of("pattern_density");
  if (std::fabs(d_delta) >= 0.8 && should_apply_density_resample(n)) {
    // Scale is the source step per output pixel, taken about the centre. A delta of 20 gives 0.89;
    // the clamps take hold beyond about +47 and -51.
    const float scale = static_cast<float>(std::clamp(1.0 - d_delta * 0.0055, 0.74, 1.28));
    const float cy = static_cast<float>(h - 1) / 2.0f, cx = static_cast<float>(w - 1) / 2.0f;
    std::vector<int> xs(w);
    for (int x = 0; x < w; ++x) {
      const long long sx = static_cast<long long>(std::nearbyint((static_cast<float>(x) - cx) * scale + cx));
      // A scale above 1 reaches past the edges, so the index wraps: with w = 100 and scale 1.11, x
      // = 0 maps to -5 and reads column 95.
      xs[x] = static_cast<int>(numeric::floor_mod(sx, w));
    }
    cv::Mat out(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y) {
      const long long sy = static_cast<long long>(std::nearbyint((static_cast<float>(y) - cy) * scale + cy));
      const uint8_t* src = fg.ptr<uint8_t>(static_cast<int>(numeric::floor_mod(sy, h)));
      uint8_t* dst = out.ptr<uint8_t>(y);
      for (int x = 0; x < w; ++x) dst[x] = src[xs[x]];
    }
    fg = out;
  }

  if (n != "棋盘格") {
    const double s_delta = size - base_of("pattern_size");
    if (std::fabs(s_delta) >= 6.0) {
      // The lower clamp matters at the threshold: 6 / 12 = 0.5 rounds half to even, to 0, and is
      // lifted to 1. A delta of 30 gives 2.5, hence 2.
      const int k = static_cast<int>(std::clamp<long long>(numeric::round_half_even_int(std::fabs(s_delta) / 12.0), 1, 4));
      fg = s_delta > 0 ? raster::dilate_bool_mask(fg, k) : raster::erode_bool_mask(fg, k);
    }
  }
  if (n == "棋盘格") return fg;

  const double i_delta = intensity - base_of("pattern_intensity");
  // Deltas from -2 to 8 leave the mask alone. Below that, pixels are cleared with probability p:
  // -19 gives 0.2, and the cap of 0.55 is reached at about -52.
  if (i_delta < -2.0) {
    const double p = std::min(0.55, -i_delta / 95.0);
    long long seed = 42;
    if (auto s = raster::as_integer(raster::get_or(config, "random_seed", 42))) seed = *s;
    // Seeding from the config and the type name makes the same settings clear the same pixels on
    // every run, while types with different code point sums get different seeds.
    Random rng(static_cast<uint32_t>(seed + raster::code_point_sum(pattern_type)));
    // Every pixel draws its number, set or not, a row at a time; the choice
    // is made without a branch (it is a coin toss the processor cannot guess).
    std::vector<double> u(static_cast<size_t>(w));
    // Rows must stay in sequence, because they share one generator and its state decides which
    // numbers a row receives.
    for (int y = 0; y < h; ++y) {
      uint8_t* row = fg.ptr<uint8_t>(y);
      rng.random(u.data(), u.size());
      for (int x = 0; x < w; ++x) row[x] = u[static_cast<size_t>(x)] <= p ? uint8_t{0} : row[x];
    }
  } else if (i_delta > 8.0) {
    const int k = static_cast<int>(std::clamp<long long>(numeric::round_half_even_int(i_delta / 22.0), 1, 3));
    fg = raster::dilate_bool_mask(fg, k);
  }
  return fg;
}

}  // namespace kelvora::designer
