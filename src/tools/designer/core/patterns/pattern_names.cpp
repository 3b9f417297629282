/*
 * Maps pattern names to their current form and finds the three slider defaults of a type. Lookups
 * trim and translate the name first, then try the fixed table, then a generator built only to be
 * asked for its defaults, and end at 55, 100 and 50. The tables and the alias map are constant, so
 * results vary only with the registry and the configuration passed in.
 */
#include "tools/designer/core/patterns/pattern_names.hpp"

#include "tools/designer/core/patterns/base_generator.hpp"

#include <cctype>

namespace kelvora::designer {

std::map<std::string, SliderDefaults> get_pattern_defaults() {
  // Each row is density, intensity, size.
  return {
      {"条纹", {55, 100, 50}},         {"横纹", {55, 100, 50}},         {"斜线条纹", {69, 30, 80}},
      {"网格", {64, 68, 34}},          {"六边形", {68, 80, 18}},        {"棋盘格", {56, 72, 48}},
      {"抖动", {25, 40, 15}},          {"织物", {30, 70, 30}},          {"随机点", {60, 40, 20}},
      {"扫描线", {32, 73, 69}},        {"像素化", {76, 82, 64}},        {"条码", {35, 85, 25}},
      {"二维码", {25, 90, 40}},        {"迷宫", {25, 80, 45}},          {"混沌", {45, 65, 35}},
      {"同心圆", {70, 90, 85}},        {"故障效果", {65, 100, 55}},     {"莫尔条纹", {35, 100, 30}},
      {"旋涡扭曲", {75, 80, 30}},      {"阿基米德螺旋", {72, 78, 42}},  {"双螺旋", {68, 76, 40}},
      {"星芒放射", {66, 78, 48}},      {"人字纹", {30, 75, 40}},        {"鱼骨纹", {35, 70, 35}},
      {"砖块纹", {35, 70, 45}},        {"三角波", {40, 75, 30}},        {"锯齿波", {45, 80, 25}},
      {"菱形纹", {25, 85, 40}},        {"交叉线", {35, 75, 30}},        {"方形同心环", {68, 84, 62}},
      {"奢侈品防伪纹", {58, 78, 42}},  {"钞票雕刻纹", {62, 82, 36}},    {"微缩文字纹", {66, 72, 28}},
      {"票券安全纹", {52, 76, 48}},    {"海报颗粒半调", {54, 70, 46}},  {"等高线纹", {58, 76, 44}},
      {"编织网纹", {54, 78, 38}},      {"电路板纹", {50, 82, 42}},      {"细密格纹", {62, 74, 34}},
      {"玫瑰网纹", {64, 80, 54}},      {"波点渐变", {52, 72, 42}},
  };
}

const std::map<std::string, std::string>& pattern_alias_map() {
  static const std::map<std::string, std::string> m = {
      {"问心圆", "同心圆"}, {"鱼眼格", "鱼眼网格"}, {"龟裂纹", "混沌"}, {"准晶纹", "五向干涉"}};
  return m;
}

namespace {
// The cast is needed because UTF-8 names contain bytes above 127, which are negative where char is
// signed, and isspace is undefined for those.
std::string trim_blanks(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// Building a generator only for its defaults needs a host it never calls.
class DefaultsOnlyHost final : public PatternHost {
 public:
  explicit DefaultsOnlyHost(const raster::Config& c) : config_(c) {}
  const raster::Config& config() const override { return config_; }
  raster::Config get_pattern_specific_config(const std::string&, const raster::Config& d) override { return d; }
  imaging::Image create_pattern_image(const PatternMask& mask, int, int) override {
    return imaging::Image::wrap(imaging::Mode::L, mask);
  }

 private:
  // Held by reference, so the configuration must outlive the host and any generator using it.
  const raster::Config& config_;
};
}  // namespace

std::string normalize_pattern_type(const std::string& pattern_type) {
  const std::string t = trim_blanks(pattern_type);
  const auto& aliases = pattern_alias_map();
  // One step only: the target of an alias is not looked up again, so an alias must point straight
  // at a current name.
  if (auto it = aliases.find(t); it != aliases.end()) return it->second;
  return t;
}

// Aliases are not applied, and the similar 锯齿波 does not belong to the family.
bool is_zigzag_pattern_family(const std::string& pattern_type) { return trim_blanks(pattern_type) == "锯齿条纹"; }

raster::Config resolve_pattern_defaults(const raster::Config& config, const std::string& pattern_type) {
  raster::Config out = raster::Config::object();
  // Set before any lookup, so callers can rely on all three keys being present.
  out["pattern_density"] = 55;
  out["pattern_intensity"] = 100;
  out["pattern_size"] = 50;
  const auto table = get_pattern_defaults();
  const std::string normalized = normalize_pattern_type(pattern_type);
  bool found = false;
  // The normalised name comes second and wins if both have a row. 龟裂纹 has none, but its normalised
  // form 混沌 gives 45, 65 and 35.
  for (const std::string& name : {pattern_type, normalized}) {
    if (auto it = table.find(name); it != table.end()) {
      out["pattern_density"] = it->second.density;
      out["pattern_intensity"] = it->second.intensity;
      out["pattern_size"] = it->second.size;
      found = true;
    }
  }
  if (!found) {
    try {
      DefaultsOnlyHost host(config);
      if (auto gen = pattern_registry().get_generator(normalized, config, host)) {
        const raster::Config d = gen->get_default_config();
        for (const char* key : {"pattern_density", "pattern_intensity", "pattern_size"}) {
          // Copied key by key, so a generator that names only some sliders leaves the others at
          // 55, 100 or 50.
          if (d.is_object() && d.contains(key)) out[key] = d[key];
        }
      }
    } catch (...) {
      // The defaults resolution never fails: the row of 条纹 fills the gaps.
    }
  }
  return out;
}

// Having a row in the defaults table is a separate matter: 混沌 has one, while 径向波纹 does not and
// goes through the generator lookup. A type added here without a row gets 55, 100 and 50 unless a
// generator supplies values.
const std::vector<std::string>& designer_own_pattern_types() {
  static const std::vector<std::string> v = {"斜线条纹", "二维码",   "混沌",     "砖块纹",
                                             "径向波纹", "方形同心环", "径向网点屏", "条纹扰动",
                                             "双向干涉波", "旋转棋盘", "星芒放射", "阿基米德螺旋"};
  return v;
}

}  // namespace kelvora::designer
