/*
 * Paints vertical stripes row by row, shifting each row sideways by a triangle wave, into a
 * single-channel 8-bit mask. The free functions go through one shared renderer: a caller's config
 * is validated, laid over the defaults, clamped once more and turned into float pixel geometry. A
 * lookup table then applies the contrast to each computed pixel. The renderer is only read after
 * construction, and every call keeps its merged config, table and mask to itself.
 */
#include "tools/designer/core/patterns/zigzag_stripes_core.hpp"

#include "core/numeric.hpp"
#include "tools/designer/core/patterns/zigzag_style_config.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace kelvora::designer {

// The keys added to the zigzag_* defaults have no entry in the parameter specs, so passing one of
// them to clamp_zigzag_param would throw UnknownZigzagParam.
ZigzagStripesCore::ZigzagStripesCore() {
  default_config_ = get_zigzag_defaults("锯齿条纹");
  default_config_["contrast"] = 0.8;
  default_config_["intensity_factor"] = 0.6;
  default_config_["edge_enhancement"] = true;
  default_config_["high_density_threshold"] = 2.2;
  default_config_["base_period"] = 60;
  default_config_["min_vertical_period"] = 8;
}

// Keys that are absent stay absent, so the merge in generate_zigzag_pattern can still supply their
// defaults. Anything but an object counts as an empty config.
Config ZigzagStripesCore::validate_config(const Config& config) const {
  Config out = config.is_object() ? config : Config::object();
  for (const char* key : {"zigzag_density", "zigzag_height", "zigzag_width"}) {
    if (out.contains(key)) out[key] = clamp_zigzag_param(key, out[key], default_config_[key]);
  }
  if (out.contains("intensity_factor")) {
    const auto v = raster::as_number(out["intensity_factor"]);
    out["intensity_factor"] = std::clamp(v ? *v : 0.6, 0.0, 1.0);
  }
  return out;
}

// Linear maps from 0..100 onto each parameter's range: density 50 gives 0.2 + 1.4 = 1.6. Nothing
// is clamped here; the renderer does that. The angle has no effect.
Config ZigzagStripesCore::convert_unified_params(double density, double intensity, double size, double) const {
  Config out = Config::object();
  out["zigzag_density"] = 0.2 + density / 100.0 * 2.8;
  out["zigzag_height"] = 5.0 + intensity / 100.0 * 55.0;
  out["zigzag_width"] = 2.0 + size / 100.0 * 18.0;
  out["intensity_factor"] = intensity / 100.0;
  return out;
}

namespace {
double number_or(const Config& cfg, const char* key, double def) {
  if (auto v = raster::as_number(raster::get_or(cfg, key, Config()))) return *v;
  return def;
}
}  // namespace

cv::Mat ZigzagStripesCore::generate_zigzag_pattern(int width, int height, const Config& config) const {
  Config cfg = default_config_;
  if (config.is_object())
    for (auto it = config.begin(); it != config.end(); ++it) cfg[it.key()] = it.value();

  // Clamped here as well because this method can be called directly, without validate_config.
  const double d = clamp_zigzag_param("zigzag_density", cfg["zigzag_density"], default_config_["zigzag_density"]);
  const double height_param = clamp_zigzag_param("zigzag_height", cfg["zigzag_height"], default_config_["zigzag_height"]);
  const double width_param = clamp_zigzag_param("zigzag_width", cfg["zigzag_width"], default_config_["zigzag_width"]);

  const double base_period = number_or(cfg, "base_period", 60.0);
  const double min_period = number_or(cfg, "min_vertical_period", 8.0);
  // Rows in one wave: density 0.5 gives 60 / 0.5 = 120. The lower bound matters for a small
  // base_period: 12 / 3.0 = 4 becomes 8.
  const long long period =
      std::max<long long>(numeric::round_half_even_int(base_period / d), static_cast<long long>(min_period));

  const float W = static_cast<float>(std::max(2.0, width_param));
  const float A = static_cast<float>(std::max(5.0, height_param));
  const float G = static_cast<float>(std::max(1.0, number_or(cfg, "zigzag_gap", 6.4)));
  // One stripe plus one gap, 8.9 + 6.4 = 15.3 px by default. The lower bounds of 2 and 1 keep this
  // divisor above zero.
  const float C = W + G;
  // Half-width of the soft border in pixels: the default width and density give 1.068 + 0.04 =
  // 1.108.
  const float Z = static_cast<float>(std::max(0.45, std::min(1.35, 0.12 * static_cast<double>(W) + 0.08 * d)));

  const bool hard_edge = raster::is_truthy(cfg["edge_enhancement"]) && d >= number_or(cfg, "high_density_threshold", 2.2);
  const double c = std::clamp(number_or(cfg, "contrast", 0.8), 0.0, 1.0);
  // Contrast 0.5 gives a factor of 1.0 and leaves the values alone; lower flattens them towards
  // mid grey, higher spreads them.
  const double f = 0.45 + 1.1 * c;
  uint8_t lut[256];
  for (int v = 0; v < 256; ++v) lut[v] = numeric::to_u8(127.5 + (v - 127.5) * f);

  cv::Mat mask(std::max(0, height), std::max(0, width), CV_8UC1);
  const float P = static_cast<float>(period);
  // A row depends on y only through y % period: each of the first `period`
  // rows is worked out once and the rows below are copies of it. Within a
  // period a row depends only on its offset o, which the falling half of the
  // wave mostly repeats from the rising half: a row whose offset was seen
  // before is a copy of that row.
  std::unordered_map<float, int> row_of_offset;
  // Rows must be filled from the top down, since both kinds of copy read a row above.
  for (int y = 0; y < height; ++y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    if (y >= period) {
      std::copy_n(mask.ptr<uint8_t>(static_cast<int>(y % period)), width, row);
      continue;
    }
    const float t = static_cast<float>(y % period) / P;
    const float w = t < 0.5f ? 2.0f * t : 2.0f - 2.0f * t;
    const float o = w * A;
    // With period 120 and height 60, rows 30 and 90 both have offset 30, so row 90 is a copy.
    // Offsets that differ by a rounding error merely cost a fresh computation.
    if (const auto [seen, fresh] = row_of_offset.try_emplace(o, y); !fresh) {
      std::copy_n(mask.ptr<uint8_t>(seen->second), width, row);
      continue;
    }
    for (int x = 0; x < width; ++x) {
      // x + o is never negative, so the floored remainder is fmod's.
      float u = numeric::floor_fmodf(static_cast<float>(x) + o, C);
      if (u < 0.0f) u += C;
      if (u >= C) u = 0.0f;
      const float right = std::fabs(u - W);
      // Distance to the nearest border, where C - u looks ahead to the next stripe: at u = 15 with
      // C = 15.3 it is 0.3, although the pixel lies in the gap.
      const float e = std::min(std::min(u, C - u), right);
      const bool on = u < W;
      float v;
      if (e < Z) {
        const float a = std::clamp(e / Z, 0.0f, 1.0f);
        // Both ramps meet at 127.5 on the border and reach full white or black at distance Z, so
        // there is no jump where the soft zone ends.
        v = on ? 127.5f + 127.5f * a : 127.5f * (1.0f - a);
      } else {
        v = on ? 255.0f : 0.0f;
      }
      // Z is at most 1.35, so this 2 px band replaces the whole ramp around the right border.
      if (hard_edge && right < 2.0f) v = on ? 255.0f : 0.0f;
      row[x] = lut[static_cast<uint8_t>(v)];
    }
  }
  return mask;
}

const ZigzagStripesCore& get_zigzag_core() {
  // Never destroyed: a render worker may still read it while the process exits.
  static const ZigzagStripesCore& core = *new ZigzagStripesCore();
  return core;
}

cv::Mat generate_zigzag_stripes(int width, int height, const Config& config) {
  const ZigzagStripesCore& core = get_zigzag_core();
  return core.generate_zigzag_pattern(width, height, core.validate_config(config));
}

Config convert_unified_to_zigzag_params(double density, double intensity, double size, double angle) {
  return get_zigzag_core().convert_unified_params(density, intensity, size, angle);
}

}  // namespace kelvora::designer
