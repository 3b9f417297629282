/*
 * Repairs masks that come out nearly blank, nearly solid, or sparse or dense with hardly an edge,
 * by rendering the pattern again with milder slider values. The entry point measures the mask,
 * returns it if it is acceptable, and otherwise takes a repair outcome from a shared cache or
 * works one out. A repair renders candidates through a host that skips colouring, applies the
 * parameter effects and measures the result; if none passes, a mask drawn by formula competes with
 * the best failure. Generators draw on the thread's random sources, so a cache hit must also
 * restore their state.
 */
#include "tools/designer/core/patterns/stabilization.hpp"

#include "core/numeric.hpp"
#include "raster/draw_utils.hpp"
#include "tools/designer/core/patterns/param_effects.hpp"
#include "tools/designer/core/patterns/pattern_names.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace kelvora::designer {

// Fill is the share of lit pixels; edge density is the mean of the shares of horizontal and
// vertical neighbour pairs that differ. A 4 by 4 mask with its left two columns lit has fill 0.5,
// 4 of 12 horizontal pairs differing and no vertical ones, so its edge density is about 0.167.
MaskMetrics analyze_pattern_mask_metrics(const cv::Mat& mask) {
  MaskMetrics m;
  if (mask.empty()) return m;
  const cv::Mat fg = raster::binarize_mask(mask);
  const int h = fg.rows, w = fg.cols;
  m.fill_ratio = static_cast<double>(cv::countNonZero(fg)) / (static_cast<double>(h) * w);
  double hx = 0, vy = 0;
  // A mask one pixel wide has no horizontal pairs; the guard avoids a division by zero, as the one
  // for height does below.
  if (w > 1) {
    cv::Mat diff;
    cv::compare(fg.colRange(1, w), fg.colRange(0, w - 1), diff, cv::CMP_NE);
    hx = static_cast<double>(cv::countNonZero(diff)) / (static_cast<double>(h) * (w - 1));
  }
  if (h > 1) {
    cv::Mat diff;
    cv::compare(fg.rowRange(1, h), fg.rowRange(0, h - 1), diff, cv::CMP_NE);
    vy = static_cast<double>(cv::countNonZero(diff)) / (static_cast<double>(h - 1) * w);
  }
  m.edge_density = (hx + vy) / 2.0;
  return m;
}

double score_pattern_mask_metrics(const MaskMetrics& m) {
  const double f = m.fill_ratio, e = m.edge_density;
  return 28.0 * std::max(0.0, 0.04 - f) + 28.0 * std::max(0.0, f - 0.96) + 70.0 * std::max(0.0, 0.008 - e) +
         0.35 * std::fabs(f - 0.42);
}

bool needs_pattern_mask_stabilization(const MaskMetrics& m) {
  // Extreme fill is enough by itself, however many edges there are. Otherwise few edges count
  // against a mask only near the ends: edge density 0.005 fails at fill 0.08 but passes at 0.5.
  if (m.fill_ratio <= 0.03 || m.fill_ratio >= 0.97) return true;
  return m.edge_density <= 0.008 && (m.fill_ratio <= 0.1 || m.fill_ratio >= 0.9);
}

raster::Config MaskOnlyHost::get_pattern_specific_config(const std::string& key, const raster::Config& default_value) {
  const raster::Config& t = raster::get_or(config_, "pattern_type", raster::Config());
  if (t.is_string()) {
    // The type's own section wins over a top-level key of the same name, and the default comes
    // last. A key present with a null value counts as found.
    const raster::Config& sub = raster::get_or(config_, t.get<std::string>() + "_config", raster::Config());
    if (sub.is_object() && sub.contains(key)) return sub[key];
  }
  if (config_.is_object() && config_.contains(key)) return config_[key];
  return default_value;
}

namespace {
cv::Mat to_gray_u8(const imaging::Image& img) {
  cv::Mat m = img.mat;
  if (m.empty()) return m;
  if (m.channels() == 3 || m.channels() == 4) {
    cv::Mat g;
    cv::cvtColor(m, g, m.channels() == 3 ? cv::COLOR_RGB2GRAY : cv::COLOR_RGBA2GRAY);
    return g;
  }
  // Two-channel images keep their first channel. The conversion below saturates without scaling,
  // so a 16-bit value of 300 becomes 255.
  if (m.channels() > 1) cv::extractChannel(m, m, 0);
  if (m.depth() != CV_8U) {
    cv::Mat u;
    m.convertTo(u, CV_8U);
    return u;
  }
  return m;
}
}  // namespace

// Generators hand their mask to the host to be coloured; this host returns it as a grey image, so
// the renderer below gets the mask's own values back. The size arguments are ignored.
imaging::Image MaskOnlyHost::create_pattern_image(const PatternMask& mask, int, int) {
  cv::Mat m = mask;
  if (m.channels() > 1) cv::extractChannel(m, m, 0);
  if (m.depth() != CV_8U) {
    cv::Mat u;
    m.convertTo(u, CV_8U);
    m = u;
  }
  return imaging::Image::wrap(imaging::Mode::L, m);
}

std::optional<cv::Mat> render_pattern_mask_with_overrides(const raster::Config& config, const std::string& pattern_type,
                                                          int width, int height, const raster::Config& overrides,
                                                          const PatternGeneratorRegistry* registry) {
  try {
    const std::string n = normalize_pattern_type(pattern_type);
    // Works on a private copy, so the overrides do not leak into the caller's configuration.
    raster::Config priv = config.is_object() ? config : raster::Config::object();
    priv["pattern_type"] = n;
    const std::string key = n + "_config";
    // Starts from the type's existing section, so parameters that are not overridden keep their
    // values. Overrides go here because the host looks in this section first.
    raster::Config sub = (priv.contains(key) && priv[key].is_object()) ? priv[key] : raster::Config::object();
    for (auto it = overrides.begin(); it != overrides.end(); ++it) sub[it.key()] = it.value();
    priv[key] = sub;
    MaskOnlyHost host(std::move(priv));
    const PatternGeneratorRegistry& reg = registry ? *registry : pattern_registry();
    // The generator is given references to the host and its configuration, so the host is declared
    // first and destroyed last.
    auto gen = reg.get_generator(n, host.config(), host);
    if (!gen) return std::nullopt;
    imaging::Image out = gen->generate(width, height);
    cv::Mat m = to_gray_u8(out);
    if (m.empty()) return std::nullopt;
    return m;
  } catch (...) {
    // An exception counts as a failed render, which lets the repair loop go on to its next
    // candidate.
    return std::nullopt;
  }
}

namespace {
// The result stays between a and b even for t outside 0 to 1, and a may be the larger, as for the
// dither threshold.
double lerp(double a, double b, double t) { return a + (b - a) * std::clamp(t, 0.0, 1.0); }
}  // namespace

cv::Mat build_equal_checkerboard_mask(int width, int height, double density, double intensity, double size) {
  density = std::clamp(density, 0.0, 100.0);
  intensity = std::clamp(intensity, 0.0, 100.0);
  size = std::clamp(size, 0.0, 100.0);
  const int m = std::max(1, std::min(width, height));
  const double cells = lerp(8, 58, density / 100.0);
  const double scale = lerp(0.7, 1.22, size / 100.0);
  long long spacing = numeric::round_half_even_int(m / std::max(1.0, cells) * scale);
  // The upper bound is kept at 2 or more so that the clamp stays valid on tiny masks, where half
  // the shorter side may be 0 or 1.
  spacing = std::clamp<long long>(spacing, 2, std::max(2, m / 2));
  const double fill = lerp(0.34, 1.0, intensity / 100.0);
  long long square = numeric::round_half_even_int(static_cast<double>(spacing) * fill);
  square = std::clamp<long long>(square, 1, spacing);
  const long long offset = (spacing - square) / 2;
  cv::Mat out = cv::Mat::zeros(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = out.ptr<uint8_t>(y);
    const long long cy = y / spacing, my = y % spacing;
    const bool yin = my >= offset && my < offset + square;
    if (!yin) continue;
    for (int x = 0; x < width; ++x) {
      const long long cx = x / spacing, mx = x % spacing;
      if ((cx + cy) % 2 == 0 && mx >= offset && mx < offset + square) row[x] = 255;
    }
  }
  return out;
}

// Ordered dithering with a little noise. Intensity moves the threshold, density sets how many
// pixels flip, and size picks the 4 by 4 or the 2 by 2 matrix.
cv::Mat build_safe_dither_mask(const raster::Config& config, int width, int height, double density, double intensity,
                               double size) {
  density = std::clamp(density, 8.0, 78.0);
  intensity = std::clamp(intensity, 18.0, 82.0);
  size = std::clamp(size, 20.0, 72.0);
  static const int m4[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  static const int m2[2][2] = {{0, 2}, {3, 1}};
  const bool big = size >= 45.0;
  const int n = big ? 4 : 2;
  // The divisor is the largest matrix entry, so cell values run from 0 to 1. At intensity 50 the
  // threshold is 0.5, and the 4 by 4 entries 8 to 15 light up, half of the cell.
  const double div = big ? 15.0 : 3.0;
  const double threshold = lerp(0.72, 0.28, intensity / 100.0);
  const double flip = 0.12 * density / 100.0;
  long long base = 42;
  if (auto s = raster::as_integer(raster::get_or(config, "random_seed", 42))) base = *s;
  // The same settings repeat the same noise: density 50 and size 50 add 850 and 450 to the seed.
  // Intensity is left out, so changing it alone moves the threshold under unchanged draws.
  Random rng(static_cast<uint32_t>(base + numeric::round_half_even_int(density * 17.0 + size * 9.0)));
  cv::Mat out(height, width, CV_8UC1);
  // The matrix decided once per cell; one draw per pixel in row order, a
  // row's worth at a time.
  uint8_t on[4][4];
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) on[r][c] = (big ? m4[r][c] : m2[r][c]) / div >= threshold ? 255 : 0;
  std::vector<uint8_t> tiled(static_cast<size_t>(n) * static_cast<size_t>(std::max(0, width)));
  for (int r = 0; r < n; ++r)
    for (int x = 0; x < width; ++x) tiled[static_cast<size_t>(r) * width + x] = on[r][x % n];
  std::vector<double> draws(static_cast<size_t>(std::max(0, width)));
  for (int y = 0; y < height; ++y) {
    uint8_t* row = out.ptr<uint8_t>(y);
    const uint8_t* t = tiled.data() + static_cast<size_t>(y % n) * width;
    rng.random(draws.data(), draws.size());
    for (int x = 0; x < width; ++x) row[x] = draws[x] < flip ? static_cast<uint8_t>(255 - t[x]) : t[x];
  }
  return out;
}

// Draws round dots, with alternate rows of cells shifted by half a spacing. At 50 for all three
// sliders the spacing is 13.5 rounded to 14 and the radius 3.5, which lights 32 of the 196 pixels
// in a cell, about 16 percent and clear of the low-fill limit.
cv::Mat build_safe_generic_mask(int width, int height, double density, double intensity, double size) {
  density = std::clamp(density, 18.0, 82.0);
  intensity = std::clamp(intensity, 20.0, 80.0);
  size = std::clamp(size, 24.0, 74.0);
  const long long spacing = std::max<long long>(6, numeric::round_half_even_int(lerp(7, 20, size / 100.0)));
  const double r = std::clamp(0.18 + density / 100.0 * 0.08 + intensity / 100.0 * 0.06, 0.18, 0.34);
  const double radius = std::max(1.5, static_cast<double>(spacing) * r);
  // The centre lies between pixels when the spacing is even, which keeps the dot symmetrical.
  const double c = (static_cast<double>(spacing) - 1.0) / 2.0;
  cv::Mat out(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = out.ptr<uint8_t>(y);
    const long long shift = ((y / spacing) % 2 == 1) ? spacing / 2 : 0;
    const double dy = static_cast<double>(y % spacing) - c;
    for (int x = 0; x < width; ++x) {
      const double dx = static_cast<double>((x + shift) % spacing) - c;
      row[x] = (dx * dx + dy * dy <= radius * radius) ? 255 : 0;
    }
  }
  return out;
}

// Needs no registry, so it can still give a mask when the type has no generator or its renders
// fail.
cv::Mat build_emergency_preview_mask(const raster::Config& config, const std::string& pattern_type, int width, int height,
                                     double density, double intensity, double size) {
  const std::string n = normalize_pattern_type(pattern_type);
  if (n == "棋盘格") return build_equal_checkerboard_mask(width, height, density, intensity, size);
  if (n == "抖动") return build_safe_dither_mask(config, width, height, density, intensity, size);
  return build_safe_generic_mask(width, height, density, intensity, size);
}

namespace {

// What the repair loop concluded for one configuration, type, size and side
// of the input (little fill or much). None of it depends on the input's
// pixels: they only choose the candidate list (by that side) and decide,
// through the input's score, whether the best failed repair beats the input.
struct RepairOutcome {
  // A candidate that needs no repair: the answer whatever the input.
  bool accepted = false;
  // The accepted candidate, or the best of all tried when that one is good
  // enough to replace an input that scores worse (empty otherwise).
  cv::Mat mask;
  // Set when no candidate was accepted; covers the emergency mask as well as the failed
  // candidates.
  double best_score = 0.0;
  bool best_acceptable = false;
  StabilizationTrace trace;
  // Whether a registry generator ran (it seeds the thread's sources), and
  // where the sources stood when the loop ended.
  bool drew = false;
  Random array_after, standard_after;
};

// Tries candidates in order and stops at the first that passes, so the order is a preference:
// settings close to the current ones come before the defaults, and fixed values come last.
RepairOutcome run_repairs(const raster::Config& config, const std::string& type, int width, int height, bool little_fill,
                          const double def[3], const double cur[3], const raster::Config& defaults,
                          const PatternGeneratorRegistry* registry) {
  std::vector<std::array<double, 3>> candidates;
  // The factor is the share of the distance from the default that is kept. With default 50 and
  // current 100, density goes through 81, 71, 61 and 50.
  for (double a : {0.62, 0.42, 0.22, 0.0}) {
    const double d = std::clamp(def[0] + (cur[0] - def[0]) * a, 12.0, 92.0);
    const double i = std::clamp(def[1] + (cur[1] - def[1]) * a, 18.0, 95.0);
    const double s = std::clamp(def[2] + (cur[2] - def[2]) * a, 35.0, 85.0);
    candidates.push_back({d, i, s});
  }
  // A nearly blank mask gets denser fixed settings first, while a nearly solid one starts from a
  // lower density.
  if (little_fill) {
    candidates.push_back({65, 80, 55});
    candidates.push_back({55, 70, 45});
    candidates.push_back({45, 60, 40});
  } else {
    candidates.push_back({45, 70, 45});
    candidates.push_back({35, 60, 35});
    candidates.push_back({55, 55, 40});
  }

  const PatternGeneratorRegistry& reg = registry ? *registry : pattern_registry();
  RepairOutcome out;
  out.drew = reg.has(normalize_pattern_type(type));
  // Runs on both exits, so the recorded random state covers exactly the renders that took place.
  auto finish = [&out] {
    if (out.drew) {
      out.array_after = thread_array_random();
      out.standard_after = thread_standard_random();
    }
  };
  bool have_best = false;
  double best_score = 0.0;
  cv::Mat best_mask;
  MaskMetrics best_metrics;
  std::vector<std::array<double, 3>> rounded_seen;
  for (const auto& c : candidates) {
    const std::array<double, 3> r = {numeric::round_to(c[0], 2), numeric::round_to(c[1], 2),
                                     numeric::round_to(c[2], 2)};
    // When current and default values agree, the four blends are the same and one render serves
    // for them. Rounding is for this comparison; the render gets the unrounded values.
    if (std::find(rounded_seen.begin(), rounded_seen.end(), r) != rounded_seen.end()) continue;
    rounded_seen.push_back(r);
    raster::Config overrides = raster::Config::object();
    overrides["pattern_density"] = c[0];
    overrides["pattern_intensity"] = c[1];
    overrides["pattern_size"] = c[2];
    auto rendered = render_pattern_mask_with_overrides(config, type, width, height, overrides, registry);
    ++out.trace.candidates_rendered;
    if (!rendered) continue;
    // The effects change fill and edges, so the candidate is measured after them.
    cv::Mat adjusted = apply_param_effects_to_mask_values(config, *rendered, type, c[0], c[1], c[2], defaults);
    const MaskMetrics m = analyze_pattern_mask_metrics(adjusted);
    if (!needs_pattern_mask_stabilization(m)) {
      out.accepted = true;
      out.mask = adjusted;
      finish();
      return out;
    }
    // The first of equal scores wins.
    const double score = score_pattern_mask_metrics(m);
    if (!have_best || score < best_score) {
      have_best = true;
      best_score = score;
      best_mask = adjusted;
      best_metrics = m;
    }
  }
  // Uses the current slider values, not a candidate's; the builders clamp them to their own
  // ranges.
  cv::Mat emergency = build_emergency_preview_mask(config, type, width, height, cur[0], cur[1], cur[2]);
  out.trace.emergency_built = true;
  const MaskMetrics em = analyze_pattern_mask_metrics(emergency);
  const double emergency_score = score_pattern_mask_metrics(em);
  // On equal scores the pattern's own render is kept.
  if (!have_best || emergency_score < best_score) {
    best_score = emergency_score;
    best_mask = emergency;
    best_metrics = em;
  }
  out.best_score = best_score;
  out.best_acceptable = !needs_pattern_mask_stabilization(best_metrics);
  if (out.best_acceptable) out.mask = best_mask;
  finish();
  return out;
}

// The repair outcomes of the last few calls, shared by every render thread:
// a drag or a slider move asks again and again for the same configuration
// and size, and re-rendering up to seven candidates is most of the
// stabiliser's time. Only outcomes of the process-wide registry are kept,
// which never changes; a test's own registry may die and another take its
// address.
class RepairCache {
 public:
  // Holds what can change an outcome. The defaults are left out because they are resolved from the
  // configuration and type, while cur is needed because the host may supply values the
  // configuration lacks. A new input to run_repairs needs a field here.
  struct Key {
    raster::Config config;
    std::string type;
    int width = 0, height = 0;
    bool little_fill = false;
    double def[3] = {}, cur[3] = {};

    // The configuration is compared last, after the cheaper fields have had a chance to differ.
    bool operator==(const Key& o) const {
      return width == o.width && height == o.height && little_fill == o.little_fill && type == o.type &&
             std::equal(def, def + 3, o.def) && std::equal(cur, cur + 3, o.cur) && config == o.config;
    }
  };

  // The shared pointer keeps an outcome alive for its caller even if another thread evicts it
  // right after the lock is released.
  std::shared_ptr<const RepairOutcome> find(const Key& key) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.splice(entries_.begin(), entries_, it);  // most recent first
        return entries_.front().second;
      }
    }
    return nullptr;
  }

  void store(Key key, std::shared_ptr<const RepairOutcome> outcome) {
    const size_t bytes = outcome->mask.total() * outcome->mask.elemSize();
    // A mask over 24 MiB is not kept, for example 6000 by 5000 at one byte a pixel. This also
    // means the newest entry fits the budget and survives the trimming below.
    if (bytes > kByteBudget / 2) return;
    std::lock_guard lock(mutex_);
    // Two threads can miss on the same key and both compute it; the later result replaces the
    // earlier one.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.erase(it);
        break;
      }
    }
    entries_.emplace_front(std::move(key), std::move(outcome));
    size_t total = 0, count = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      total += it->second->mask.total() * it->second->mask.elemSize();
      // The list runs from most to least recently used, so cutting here drops this entry and the
      // older ones behind it.
      if (++count > kMaxEntries || total > kByteBudget) {
        entries_.erase(it, entries_.end());
        break;
      }
    }
  }

 private:
  static constexpr size_t kMaxEntries = 8;
  // 48 MiB of mask pixels; configurations and random states are not counted.
  static constexpr size_t kByteBudget = size_t{48} << 20;
  // Guards the list alone. Repairs run outside the lock, so a slow render does not hold up other
  // threads.
  std::mutex mutex_;
  std::list<std::pair<Key, std::shared_ptr<const RepairOutcome>>> entries_;
};

RepairCache& repair_cache() {
  static RepairCache cache;
  return cache;
}

}  // namespace

cv::Mat stabilize_extreme_pattern_mask(const raster::Config& config, PatternHost& host, const cv::Mat& mask, int width,
                                       int height, StabilizationTrace* trace,
                                       const PatternGeneratorRegistry* registry) {
  if (thread_read_mode() != ReadMode::Effective) return mask;
  const raster::Config& tv = raster::get_or(config, "pattern_type", raster::Config("条纹"));
  const std::string type = tv.is_string() ? tv.get<std::string>() : raster::seed_value_text(tv);
  if (type == "锯齿条纹") return mask;
  const MaskMetrics input = analyze_pattern_mask_metrics(mask);
  if (!needs_pattern_mask_stabilization(input)) return mask;

  const raster::Config defaults = resolve_pattern_defaults(config, type);
  double def[3], cur[3];
  const char* keys[3] = {"pattern_density", "pattern_intensity", "pattern_size"};
  try {
    for (int k = 0; k < 3; ++k) {
      def[k] = raster::as_number(defaults[keys[k]]).value_or(50.0);
      const auto v = raster::as_number(host.get_pattern_specific_config(keys[k], defaults[keys[k]]));
      // Without a readable current value there is nothing to blend from, so the input goes back
      // unchanged.
      if (!v) return mask;
      cur[k] = *v;
    }
  } catch (...) {
    return mask;
  }

  // A mask that reaches this point has fill of at most 0.1 or at least 0.9, so one flag tells the
  // two sides apart.
  const bool little_fill = input.fill_ratio <= 0.1;
  // Null and an explicit pointer to the process-wide registry mean the same thing here.
  const bool keepable = !registry || registry == &pattern_registry();
  std::shared_ptr<const RepairOutcome> outcome;
  RepairCache::Key key;
  if (keepable) {
    key.config = config;
    key.type = type;
    key.width = width;
    key.height = height;
    key.little_fill = little_fill;
    std::copy(def, def + 3, key.def);
    std::copy(cur, cur + 3, key.cur);
    outcome = repair_cache().find(key);
    if (outcome && outcome->drew) {
      // Where the candidates' renders would have left the thread's sources.
      thread_array_random() = outcome->array_after;
      thread_standard_random() = outcome->standard_after;
    }
  }
  if (!outcome) {
    auto fresh = std::make_shared<RepairOutcome>(
        run_repairs(config, type, width, height, little_fill, def, cur, defaults, registry));
    outcome = fresh;
    // The key is moved from and must not be read afterwards. The outcome stays valid even if the
    // cache declines to keep it.
    if (keepable) repair_cache().store(std::move(key), fresh);
  }
  // Counts are added to the caller's trace, and a cache hit reports the counts of the run that
  // produced the outcome.
  if (trace) {
    trace->candidates_rendered += outcome->trace.candidates_rendered;
    if (outcome->trace.emergency_built) trace->emergency_built = true;
  }
  // Callers own what they get back: never the kept mask itself.
  if (outcome->accepted) return outcome->mask.clone();
  // The margin makes a tie keep the input, so a failed repair must be measurably better to replace
  // it.
  if (outcome->best_acceptable && outcome->best_score + 0.000001 < score_pattern_mask_metrics(input))
    return outcome->mask.clone();
  return mask;
}

}  // namespace kelvora::designer
