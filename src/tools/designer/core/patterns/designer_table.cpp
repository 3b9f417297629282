/*
 * Maps pattern type names to callables that take the engine and a size and return an image. A
 * typical entry reads the three sliders, passes them to a mask function and gives the mask to
 * create_pattern_image; others delegate to the stripe generators or to a registry class. Random
 * entries draw from the thread's sources in whatever state the caller left them. The runtime table
 * is a merged copy of the other two, and each table is built once, on first use.
 */
#include "tools/designer/core/patterns/designer_table.hpp"

#include "tools/designer/core/patterns/designer_masks.hpp"
#include "tools/designer/core/patterns/fallback_masks.hpp"
#include "tools/designer/core/patterns/designer_stripes.hpp"
#include "tools/designer/core/patterns/registry_entries.hpp"
#include "tools/designer/core/patterns/stabilization.hpp"

#include <utility>

namespace kelvora::designer {

namespace {

// The three sliders as the generation reads them (effective values inside
// generate_pattern). The defaults passed along never apply in the designer,
// whose defaults resolution always supplies the three keys.
SliderValues read_sliders(PatternEngine& e, double d0, double i0, double s0) {
  const auto read = [&e](const char* key, double def) {
    return raster::as_number(e.get_pattern_specific_config(key, def)).value_or(def);
  };
  return {read("pattern_density", d0), read("pattern_intensity", i0), read("pattern_size", s0)};
}

// Wraps a mask function that needs no random source. The closure captures the defaults and the
// function by value because it is stored in a table that outlives this call.
template <typename MaskFn>
OwnGenerator deterministic(double d0, double i0, double s0, MaskFn fn) {
  return [=](PatternEngine& e, int w, int h) {
    const SliderValues v = read_sliders(e, d0, i0, s0);
    return e.create_pattern_image(fn(w, h, v), w, h);
  };
}

raster::Rgb colour_or(const std::string& text, const raster::Rgb& fallback) { return raster::hex_to_rgb(text).value_or(fallback); }

OwnGeneratorTable build_legacy() {
  OwnGeneratorTable t;
  // Uses the thread's array source without seeding it, so a repeatable picture depends on the
  // caller having seeded that source first.
  t["二维码"] = [](PatternEngine& e, int w, int h) {
    const SliderValues v = read_sliders(e, 25, 90, 40);
    return e.create_pattern_image(qrcode_mask(w, h, v, thread_array_random()), w, h);
  };
  t["混沌"] = [](PatternEngine& e, int w, int h) {
    const SliderValues v = read_sliders(e, 45, 65, 35);
    return e.create_pattern_image(chaos_mask(w, h, v, thread_array_random()), w, h);
  };
  // Unlike the other masks, this one depends on colours, so both are resolved before the mask is
  // built. A pattern colour that does not parse becomes black, a background colour white.
  t["砖块纹"] = [](PatternEngine& e, int w, int h) {
    const SliderValues v = read_sliders(e, 35, 70, 45);
    const bool transparent = raster::is_truthy(raster::get_or(e.config(), "bg_enabled", false));
    const raster::Rgb pattern = colour_or(e.get_current_pattern_color(), raster::Rgb{0, 0, 0});
    const raster::Rgb bg = colour_or(e.mode_bg_color(), raster::Rgb{255, 255, 255});
    return e.create_pattern_image(brick_mask(w, h, v, transparent, pattern, bg), w, h);
  };
  t["径向波纹"] = deterministic(55, 100, 50, radial_ripple_mask);
  t["方形同心环"] = deterministic(68, 84, 62, concentric_square_mask);
  t["径向网点屏"] = deterministic(55, 100, 50, radial_halftone_mask);
  t["条纹扰动"] = deterministic(55, 100, 50, distorted_stripe_mask);
  t["双向干涉波"] = deterministic(55, 100, 50, bidirectional_interference_mask);
  t["旋转棋盘"] = deterministic(55, 100, 50, rotated_checker_mask);
  t["星芒放射"] = deterministic(66, 78, 48, starburst_mask);
  t["阿基米德螺旋"] = deterministic(72, 78, 42, archimedean_spiral_mask);
  t["斜线条纹"] = [](PatternEngine& e, int w, int h) { return generate_diagonal_stripe_pattern(e, w, h); };
  return t;
}

// A fallback that draws what the registry class draws, from the thread's
// sources as the dispatcher seeded them (the class's construction seeds them
// too, so their state is put back before it draws).
OwnGenerator registry_class_twin(const GeneratorFactory& factory) {
  // The factory is captured by copy because the list it comes from is local to build_fallback and
  // is gone by the time this runs.
  return [factory](PatternEngine& e, int w, int h) {
    // These must be copies, not references: the accessors return the live sources, and the factory
    // call below changes them. Both have to be taken before the factory runs and written back
    // before drawing starts.
    const Random array_state = thread_array_random();
    const Random standard_state = thread_standard_random();
    std::unique_ptr<PatternGenerator> gen = factory(e.config(), e);
    thread_array_random() = array_state;
    thread_standard_random() = standard_state;
    // The generator lives for this one call, so each render constructs a new one from the current
    // configuration. The factory must return a non-null pointer, as it is dereferenced directly.
    return gen->generate_unseeded(w, h);
  };
}

OwnGeneratorTable build_fallback() {
  OwnGeneratorTable t;
  // Each name must equal a registry key exactly, since the loop below compares them as text.
  static const char* const kSameAsClass[] = {
      "网格",     "六边形",   "扭曲网格", "旋转网格",   "鱼眼网格", "透视网格", "摩尔纹方格",
      "摩尔纹圆形", "摩尔纹六边形", "摩尔纹交叉", "莫尔条纹", "干涉环",     "迷宫",     "同心圆",   "咖啡墙错觉",
      "圆点阵",   "流动波",   "李萨如波纹", "织物",     "扫描线",     "像素化",   "条码",     "故障效果",
      "人字纹",   "鱼骨纹",   "菱形纹",   "三角波",   "锯齿波",     "剪切波",   "双螺旋"};
  const auto entries = builtin_generator_entries();
  for (const char* name : kSameAsClass) {
    for (const auto& [key, factory] : entries) {
      // A name with no entry, or with an empty factory, is left out of the table, so users of the
      // table must expect a lookup to fail.
      if (key == name && factory) t[name] = registry_class_twin(factory);
    }
  }
  t["条纹"] = [](PatternEngine& e, int w, int h) { return generate_stripe_pattern(e, w, h); };
  t["锯齿条纹"] = [](PatternEngine& e, int w, int h) { return generate_zigzag_stripe_pattern(e, w, h); };
  t["摩尔纹斜线"] = deterministic(5, 50, 50, fallback_moire_diagonal_mask);
  t["棋盘格"] = [](PatternEngine& e, int w, int h) {
    const SliderValues v = read_sliders(e, 56, 72, 48);
    return e.create_pattern_image(build_equal_checkerboard_mask(w, h, v.density, v.intensity, v.size), w, h);
  };
  t["旋涡扭曲"] = deterministic(75, 80, 30, fallback_swirl_mask);
  t["随机点"] = [](PatternEngine& e, int w, int h) {
    const SliderValues v = read_sliders(e, 60, 40, 20);
    // The default of 60 lies above the mask's cut-off of 50, so single-pixel specks are added
    // unless the setting is lowered.
    const double randomness = raster::as_number(e.get_pattern_specific_config("pattern_randomness", 60)).value_or(60.0);
    return e.create_pattern_image(fallback_random_dots_mask(w, h, v, randomness, thread_array_random()), w, h);
  };
  t["抖动"] = [](PatternEngine& e, int w, int h) {
    const SliderValues v = read_sliders(e, 25, 40, 15);
    // The seed comes straight from the configuration, with 42 for a value that is not an integer.
    // The cast further down keeps the low 32 bits, so -1 becomes 4294967295.
    const long long seed = raster::as_integer(raster::get_or(e.config(), "random_seed", 42)).value_or(42);
    return e.create_pattern_image(
        fallback_dither_mask(w, h, v, static_cast<uint32_t>(seed), thread_array_random()), w, h);
  };
  t["交叉线"] = deterministic(35, 75, 30, fallback_crosshatch_mask);
  t["五向干涉"] = deterministic(55, 65, 40, fallback_pentad_interference_mask);
  t["斜网点屏"] = deterministic(55, 70, 40, fallback_halftone_angle_mask);
  // Aliases copy the finished entry, so they must come after the loop above, and they are missing
  // whenever their source name is.
  if (auto it = t.find("同心圆"); it != t.end()) t["问心圆"] = it->second;
  if (auto it = t.find("鱼眼网格"); it != t.end()) t["鱼眼格"] = it->second;
  return t;
}

}  // namespace

// The function-local static is initialised once, even with several threads calling, and the
// returned reference stays valid until program exit.
const OwnGeneratorTable& legacy_pattern_generators() {
  static const OwnGeneratorTable table = build_legacy();
  return table;
}

const OwnGeneratorTable& fallback_pattern_generators() {
  static const OwnGeneratorTable table = build_fallback();
  return table;
}

const OwnGeneratorTable& runtime_pattern_generators() {
  static const OwnGeneratorTable table = [] {
    // Starts from a copy, so the fallback table itself stays unchanged. Assignment lets the legacy
    // entry win if a name is in both; at present none is.
    OwnGeneratorTable t = fallback_pattern_generators();
    for (const auto& [name, fn] : legacy_pattern_generators()) t[name] = fn;
    return t;
  }();
  return table;
}

}  // namespace kelvora::designer
