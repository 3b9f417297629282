/*
 * Turns a few unified strength settings into detailed effect settings and applies those effects to
 * an RGBA picture. map_unified_enhance_to_legacy has to run first for the unified values to take
 * effect, since the layers read only the detailed keys. Each layer leaves its input untouched and
 * returns a new picture, so layers can be chained. The layers do not test the "_enabled" keys
 * themselves; that is up to the caller. Random layers draw from the Random passed in, so changing
 * their order or the picture size changes the result for a given generator state.
 */
#include "tools/text_fragment/core/enhancement_layers.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/numeric.hpp"
#include "imaging/convert.hpp"
#include "imaging/draw.hpp"
#include "services/logging/logger.hpp"
#include "tools/text_fragment/core/fragment_effect.hpp"

namespace kelvora::text_fragment {

namespace {

using imaging::Image;
using imaging::Mode;

constexpr double kPi = 3.14159265358979323846;

// A missing key counts as a preview, which caps the occlusion rate and thins the interference
// lines. A full-strength render therefore has to set it to false explicitly.
bool fast_preview(const Config& c) { return flag(c, "fast_preview", true); }

// A black overlay whose alpha is `alpha`, laid over the image.
Image over_black(const Image& image, const cv::Mat& alpha) {
  // insertChannel needs alpha to be a single 8-bit channel of exactly the image's size.
  Image overlay = Image::create(Mode::RGBA, image.width(), image.height());
  cv::insertChannel(alpha, overlay.mat, 3);
  return imaging::alpha_composite(image, overlay);
}

// Runs a layer so that a failure costs only that effect: the exception is logged and the caller
// gets a copy of the input. Random numbers drawn before the failure stay consumed, so later layers
// see an advanced generator.
template <typename Layer>
Image guarded(const char* failure_text, const Image& image, Layer layer) {
  try {
    return layer();
  } catch (const std::exception& e) {
    services::warning(std::string(failure_text) + e.what(), kLogTag);
  } catch (...) {
    services::warning(std::string(failure_text) + "unknown error", kLogTag);
  }
  return image.clone();
}

}  // namespace

// Reads every unified value before writing, clamping the strengths to 0..1 but not the angle. If
// something throws midway, the keys already written stay in the config.
void map_unified_enhance_to_legacy(Config& c) {
  try {
    const std::string style = text(c, "unified_texture_mode", kTextureOff);
    const double t = std::clamp(num(c, "unified_texture_strength", 0.0), 0.0, 1.0);
    const double d = std::clamp(num(c, "unified_direction_strength", 0.0), 0.0, 1.0);
    const double angle = num(c, "unified_direction_angle", 15.0);
    const double b = std::clamp(num(c, "unified_break_strength", 0.0), 0.0, 1.0);
    const double e = std::clamp(num(c, "unified_keep_edge", 0.65), 0.0, 1.0);
    const double g = std::clamp(num(c, "unified_roughness", 0.0), 0.0, 1.0);
    const double chroma = std::clamp(num(c, "unified_chroma", 0.0), 0.0, 1.0);

    // The three texture effects are switched off first, so a style left over from an earlier
    // mapping cannot linger. At most one branch below turns one back on, and a style matching no
    // branch leaves all three off.
    c["multiscale_enabled"] = false;
    c["interference_enabled"] = false;
    c["enhance_occlusion_rate"] = 0.0;
    if (style == kTextureGrain) {
      c["multiscale_enabled"] = t > 0.001;
      // Strength makes the grains smaller, denser and more opaque: t = 0.5 gives size 12 - 4 = 8,
      // density 0.55 and alpha 140.
      c["multiscale_micro_size"] = static_cast<double>(std::max(3, 12 - static_cast<int>(8 * t)));
      c["multiscale_micro_density"] = 0.2 + 0.7 * t;
      c["multiscale_alpha"] = static_cast<int>(60 + 160 * t);
    } else if (style == kTextureLines) {
      c["interference_enabled"] = t > 0.001;
      c["interference_line_density"] = 0.002 + 0.05 * std::pow(t, 1.2);
      c["interference_line_width"] = 0.8 + 2.0 * t;
      c["interference_alpha"] = static_cast<int>(20 + 160 * t);
    } else if (style == kTextureBlots) {
      // The rate jumps from 0 to just over 0.06 once t passes 0.001. As apply_occlusion_layer caps
      // previews at 0.06, strength there shows only through blot size and alpha.
      c["enhance_occlusion_rate"] = t <= 0.001 ? 0.0 : 0.06 + 0.22 * t;
      c["enhance_occlusion_size"] = std::max(8, static_cast<int>(12 + 40 * t));
      c["enhance_occlusion_alpha"] = static_cast<int>(50 + 180 * t);
    }
    c["enhance_flow_strength"] = 20 * d;
    c["enhance_rot_jitter"] = 18 * d;
    c["motion_enabled"] = d > 0.35;
    c["motion_rate"] = 0.1 + 0.35 * d;
    c["motion_length"] = std::max(3, static_cast<int>(4 + 22 * d));
    c["motion_angle"] = angle;
    c["enhance_light_dir_deg"] = angle;
    c["dropout_rate"] = b <= 0.001 ? 0.0 : 0.05 + 0.45 * b;
    c["shuffle_enabled"] = b > 0.25;
    c["shuffle_ratio"] = 0.1 + 0.5 * b;
    c["shuffle_radius"] = static_cast<int>(32 + 160 * b);
    c["keep_edge_ratio"] = e;
    c["erosion_enabled"] = g > 0.001;
    // Halves round to even, so small values can vanish: g = 0.1 gives 0.4 and then 0 pixels. The
    // enabled flag is still set, but apply_edge_erosion then returns a plain copy.
    c["erosion_pixels"] = static_cast<int>(std::max<int64_t>(0, numeric::round_half_even_int(4 * g)));
    c["chroma_enabled"] = chroma > 0.001;
    c["chroma_shift"] = static_cast<int>(numeric::round_half_even_int(4 * chroma));
  } catch (const std::exception& ex) {
    services::warning(std::string("统一增强映射失败: ") + ex.what(), kLogTag);
  }
}

// Not wrapped in guarded, so exceptions reach the caller. The early return comes before any draw,
// so a switched-off layer leaves the generator as it was.
Image apply_occlusion_layer(const Image& image, const Config& config, Random& rng) {
  double rate = num(config, "enhance_occlusion_rate", 0.04);
  if (fast_preview(config)) rate = std::min(rate, 0.06);
  const int z = static_cast<int>(num(config, "enhance_occlusion_size", 18));
  const int alpha = static_cast<int>(num(config, "enhance_occlusion_alpha", 80));
  if (rate <= 0 || z <= 0 || alpha <= 0 || image.empty()) return image.clone();
  const int w = image.width(), h = image.height();
  // The count follows the area divided by a nominal blot area, with at least one blot. At
  // 1000x1000, rate 0.06 and size 32 this is 60000 / 6144, so 9 blots. Starting with the double
  // rate keeps the product out of int arithmetic.
  const int n = std::max(1, static_cast<int>(rate * w * h / (6.0 * z * z)));
  cv::Mat blots(h, w, CV_8UC1, cv::Scalar(0));
  for (int i = 0; i < n; ++i) {
    const double cx = static_cast<double>(rng.randint(0, w)), cy = static_cast<double>(rng.randint(0, h));
    const int rx = static_cast<int>(z * rng.uniform(0.6, 1.6));
    const int ry = static_cast<int>(z * rng.uniform(0.6, 1.6));
    imaging::fill_ellipse(blots, imaging::Box{cx - rx, cy - ry, cx + rx, cy + ry}, cv::Scalar(alpha));
  }
  return over_black(image, blots);
}

// Builds small fragments from the glyph, thins them at random pixel by pixel, and lays the rest
// over a copy of the image. The conversion to RGBA matters because the loop steps four bytes per
// pixel.
Image apply_multiscale_layer(const Image& glyph, const Image& image, const Config& config, Random& rng) {
  return guarded("应用微粒层失败: ", image, [&] {
    const int m = std::max(2, static_cast<int>(num(config, "multiscale_micro_size", 6.0)));
    const double density = num(config, "multiscale_micro_density", 0.45);
    const int opacity = static_cast<int>(num(config, "multiscale_alpha", 110));
    Image particles = create_random_fragments(glyph, m, std::max(1, m / 2), config, rng);
    if (particles.mode != Mode::RGBA) particles = imaging::convert(particles, Mode::RGBA);
    // Matches the 0..254 range of v below: density 0.55 gives 140, so values 0 to 139 keep their
    // pixel, about 55 percent.
    const int keep_below = static_cast<int>(density * 255);
    for (int y = 0; y < particles.height(); ++y) {
      uint8_t* p = particles.mat.ptr<uint8_t>(y);
      for (int x = 0; x < particles.width(); ++x) {
        // Drawn even for transparent pixels, so the number of draws depends only on the particle
        // picture's size.
        const int v = static_cast<int>(rng.random() * 255);
        const int a = v < keep_below ? p[4 * x + 3] : 0;
        // Opacity must stay within 0..255 or the byte cast can wrap; the unified mapping gives at
        // most 220.
        p[4 * x + 3] = static_cast<uint8_t>(a * opacity / 255);
      }
    }
    Image out = image.clone();
    imaging::alpha_composite_at(out, particles, 0, 0);
    return out;
  });
}

Image apply_interference_layer(const Image& image, const Config& config, Random& rng) {
  return guarded("应用干扰线失败: ", image, [&] {
    double density = num(config, "interference_line_density", 0.015);
    if (fast_preview(config)) density *= 0.6;
    const int width = std::max(1, static_cast<int>(num(config, "interference_line_width", 1.0)));
    const int alpha = static_cast<int>(num(config, "interference_alpha", 45));
    const int w = image.width(), h = image.height();
    // Density is lines per pixel: 500x400 at 0.015 gives about 3000 lines. The cast to double
    // comes first so that w * h cannot overflow an int.
    const int n = std::max(0, static_cast<int>(static_cast<double>(w) * h * density));
    cv::Mat lines(h, w, CV_8UC1, cv::Scalar(0));
    const int shortest = static_cast<int>(0.04 * std::min(w, h)), longest = static_cast<int>(0.12 * std::min(w, h));
    for (int i = 0; i < n; ++i) {
      const int x1 = static_cast<int>(rng.randint(0, w)), y1 = static_cast<int>(rng.randint(0, h));
      const double psi = rng.uniform(0, 2 * kPi);
      // The upper bound is exclusive, and the + 1 also keeps the range non-empty when both lengths
      // truncate to 0 on a tiny picture.
      const int length = static_cast<int>(rng.randint(shortest, longest + 1));
      const int x2 = static_cast<int>(x1 + length * std::cos(psi)), y2 = static_cast<int>(y1 + length * std::sin(psi));
      imaging::draw_line(lines, {double(x1), double(y1)}, {double(x2), double(y2)}, width, cv::Scalar(alpha));
    }
    return over_black(image, lines);
  });
}

// Twice the fragment size, held to 16..64: 15 gives 30, 5 gives 16 and 40 gives 64.
int shuffle_tile_size(const Config& config) {
  return std::max(16, std::min(64, static_cast<int>(2 * num(config, "fragment_size", 15.0))));
}

Image apply_local_shuffle(const Image& image, const Config& config, Random& rng) {
  return guarded("局部洗牌失败: ", image, [&] {
    const int T = shuffle_tile_size(config);
    const double ratio = num(config, "shuffle_ratio", 0.2);
    const int radius = static_cast<int>(num(config, "shuffle_radius", 64));
    std::vector<cv::Point> tiles;
    // The strict comparison leaves out a tile that would end exactly on the edge: at height 90
    // with T = 30, rows start at 0 and 30 only. A picture no larger than T in either direction
    // yields no tiles and is returned unchanged.
    for (int y = 0; y < image.height() - T; y += T)
      for (int x = 0; x < image.width() - T; x += T) tiles.emplace_back(x, y);
    if (tiles.empty()) return image.clone();
    const int swaps = std::max(1, static_cast<int>(tiles.size() * ratio));
    Image out = image.clone();
    std::vector<int> near;
    for (int i = 0; i < swaps; ++i) {
      const cv::Point a = tiles[static_cast<size_t>(rng.randint(0, static_cast<int64_t>(tiles.size())))];
      near.clear();
      // Tile centres differ exactly as their corners do.
      for (size_t j = 0; j < tiles.size(); ++j)
        if (std::abs(tiles[j].x - a.x) <= radius && std::abs(tiles[j].y - a.y) <= radius) near.push_back(int(j));
      // With a radius of 0 or more, near always holds tile a itself, so this draw has a candidate;
      // picking a again is allowed. Radius 64 with T = 30 reaches two tiles each way, up to 25
      // candidates.
      const cv::Point b = tiles[static_cast<size_t>(near[static_cast<size_t>(rng.randint(0, int64_t(near.size())))])];
      // Both tiles are views into the input, not into out, so a tile drawn again pastes its
      // original pixels rather than what an earlier swap put there.
      const Image tile_a = Image::wrap(Mode::RGBA, image.mat(cv::Rect(a.x, a.y, T, T)));
      const Image tile_b = Image::wrap(Mode::RGBA, image.mat(cv::Rect(b.x, b.y, T, T)));
      imaging::masked_paste(out, tile_b, a.x, a.y);
      imaging::masked_paste(out, tile_a, b.x, b.y);
    }
    return out;
  });
}

// Blurs the whole picture along one direction, then copies the result only to randomly chosen
// pixels, so sharp and smeared pixels mix. Alpha is blurred along with the colours.
Image apply_motion_blur_on_subset(const Image& image, const Config& config, Random& rng) {
  return guarded("方向模糊失败: ", image, [&] {
    const double rate = num(config, "motion_rate", 0.18);
    const int k = std::max(3, static_cast<int>(num(config, "motion_length", 9)));
    const double angle = num(config, "motion_angle", 15.0);
    cv::Mat chosen(image.height(), image.width(), CV_8UC1);
    for (int y = 0; y < chosen.rows; ++y) {
      uint8_t* row = chosen.ptr<uint8_t>(y);
      for (int x = 0; x < chosen.cols; ++x) row[x] = rng.random() < rate ? 255 : 0;
    }
    // The kernel is a horizontal line through the middle row, turned by the angle. At angle 0 and
    // k = 9 it averages nine neighbours with weight 1/9 each.
    cv::Mat line = cv::Mat::zeros(k, k, CV_32F);
    line.row(k / 2).setTo(1.0f);
    const cv::Mat turn = cv::getRotationMatrix2D(cv::Point2f(k / 2.0f, k / 2.0f), angle, 1.0);
    cv::Mat kernel;
    cv::warpAffine(line, kernel, turn, line.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    // Weights must sum to 1 to keep brightness, and rotation changes their sum; the floor avoids
    // dividing by zero.
    kernel /= std::max(cv::sum(kernel)[0], 0.000001);
    cv::Mat blurred;
    cv::filter2D(image.mat, blurred, -1, kernel);
    Image out = image.clone();
    blurred.copyTo(out.mat, chosen);
    return out;
  });
}

// Shifts the three colour channels in different directions and keeps alpha in place. With a shift
// of 2, pixel x = 10 takes its first channel from x = 12 and its second from x = 8, while the
// third comes from two rows below. Sources outside the picture count as 0, and reading from the
// input keeps shifted values from being shifted again.
Image apply_chromatic_aberration(const Image& image, const Config& config) {
  return guarded("色差失败: ", image, [&] {
    const int c = static_cast<int>(num(config, "chroma_shift", 1));
    const int w = image.width(), h = image.height();
    Image out = image.clone();
    for (int y = 0; y < h; ++y) {
      uint8_t* d = out.mat.ptr<uint8_t>(y);
      const uint8_t* row = image.mat.ptr<uint8_t>(y);
      const uint8_t* below = (y + c >= 0 && y + c < h) ? image.mat.ptr<uint8_t>(y + c) : nullptr;
      for (int x = 0; x < w; ++x) {
        d[4 * x] = (x + c >= 0 && x + c < w) ? row[4 * (x + c)] : 0;
        d[4 * x + 1] = (x - c >= 0 && x - c < w) ? row[4 * (x - c) + 1] : 0;
        d[4 * x + 2] = below ? below[4 * x + 2] : 0;
      }
    }
    return out;
  });
}

Image apply_edge_erosion(const Image& image, const Config& config) {
  return guarded("侵蚀失败: ", image, [&] {
    const int k = static_cast<int>(num(config, "erosion_pixels", 1));
    if (k <= 0) return image.clone();
    cv::Mat alpha, eroded;
    cv::extractChannel(image.mat, alpha, 3);
    // k is the side of the square, not a radius: 1 changes nothing, and 3 takes one pixel off each
    // side of a shape. Only alpha shrinks; the colours stay.
    cv::erode(alpha, eroded, cv::Mat::ones(k, k, CV_8UC1));
    Image out = image.clone();
    cv::insertChannel(eroded, out.mat, 3);
    return out;
  });
}

}  // namespace kelvora::text_fragment
