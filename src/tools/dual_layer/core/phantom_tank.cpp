#include "tools/dual_layer/core/phantom_tank.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "imaging/convert.hpp"
#include "imaging/resample.hpp"

namespace kelvora::dual_layer {

namespace {

using imaging::Image;
using imaging::Mode;

// Grey values of the composition for every (alpha, dark) pair: the quotient
// d / alpha * 255 in single precision, clamped and truncated, as the formula
// gives it; alpha 0 gives 0. 64 KiB, made once.
const std::array<uint8_t, 256 * 256>& grey_table() {
  static const auto table = [] {
    std::array<uint8_t, 256 * 256> t{};
    for (int a = 1; a < 256; ++a)
      for (int d = 0; d < 256; ++d) {
        const float q = static_cast<float>(d) / static_cast<float>(a) * 255.0f;
        t[a * 256 + d] = static_cast<uint8_t>(std::clamp(q, 0.0f, 255.0f));
      }
    return t;
  }();
  return table;
}

// A picture whose every pixel the caller writes: no fill pass first (on a
// 24-megapixel result that pass alone costs as much as the arithmetic).
Image unfilled(Mode mode, int width, int height) {
  return Image::wrap(mode, cv::Mat(height, width, CV_8UC(imaging::channels_of(mode))));
}

// Every grey value v of the picture as (v >> 1) + offset.
Image halve(const Image& picture, int offset) {
  if (picture.empty()) return {};
  const Image grey = as_grey(picture);
  Image out = unfilled(Mode::L, grey.width(), grey.height());
  for (int y = 0; y < grey.height(); ++y) {
    const uint8_t* s = grey.mat.ptr<uint8_t>(y);
    uint8_t* d = out.mat.ptr<uint8_t>(y);
    for (int x = 0; x < grey.width(); ++x) d[x] = static_cast<uint8_t>((s[x] >> 1) + offset);
  }
  return out;
}

// One picture fitted into (tw, th): Lanczos to the largest size that fits,
// then centred on white grey when it does not fill the target.
Image fit_into(const Image& picture, int tw, int th) {
  const int w = picture.width(), h = picture.height();
  if (w <= 0 || h <= 0 || tw <= 0 || th <= 0) return picture;
  const double scale = std::min(static_cast<double>(tw) / w, static_cast<double>(th) / h);
  const int nw = std::max(1, static_cast<int>(w * scale));
  const int nh = std::max(1, static_cast<int>(h * scale));
  Image resized = imaging::resize(picture, nw, nh, imaging::Filter::Lanczos);
  if (nw >= tw && nh >= th) return resized;
  Image canvas = Image::create(Mode::L, tw, th, cv::Scalar(255));
  const Image grey = as_grey(resized);
  const int x = (tw - nw) / 2, y = (th - nh) / 2;
  grey.mat.copyTo(canvas.mat(cv::Rect(x, y, nw, nh)));
  return canvas;
}

}  // namespace

Image as_grey(const Image& picture) {
  if (picture.empty() || picture.mode == Mode::L) return picture;
  return imaging::convert(picture, Mode::L);
}

Image shown_over_page(const Image& la, uint8_t page) {
  if (la.empty()) return {};
  if (la.mode != Mode::LA) return as_grey(la);
  Image out = unfilled(Mode::L, la.width(), la.height());
  const uint32_t p = page;
  for (int y = 0; y < la.height(); ++y) {
    const uint8_t* s = la.mat.ptr<uint8_t>(y);
    uint8_t* d = out.mat.ptr<uint8_t>(y);
    for (int x = 0; x < la.width(); ++x) {
      const uint32_t g = s[2 * x], a = s[2 * x + 1];
      d[x] = static_cast<uint8_t>((g * a + p * (255 - a) + 127) / 255);
    }
  }
  return out;
}

std::string phantom_tank_size_message(int light_width, int light_height, int dark_width, int dark_height) {
  auto size = [](int w, int h) { return "(" + std::to_string(w) + ", " + std::to_string(h) + ")"; };
  return "双背景图像合成失败：两张图片尺寸必须完全一致！\n亮色图尺寸: " + size(light_width, light_height) +
         "\n暗色图尺寸: " + size(dark_width, dark_height) + "\n请确保上传的图片尺寸相同，或启用自动调整尺寸功能。";
}

Image PhantomTankCore::light_process(const Image& picture) { return halve(picture, 128); }

Image PhantomTankCore::dark_process(const Image& picture) { return halve(picture, 0); }

std::pair<Image, Image> PhantomTankCore::make_same_size(const Image& first, const Image& second) {
  if (first.empty() || second.empty()) return {};
  if (first.width() == second.width() && first.height() == second.height()) return {first, second};
  const int tw = std::max(first.width(), second.width());
  const int th = std::max(first.height(), second.height());
  return {fit_into(first, tw, th), fit_into(second, tw, th)};
}

Image PhantomTankCore::generate_phantom_tank(const Image& light_picture, const Image& dark_picture) {
  if (light_picture.empty() || dark_picture.empty()) return {};
  const Image light = as_grey(light_picture);
  const Image dark = as_grey(dark_picture);
  if (light.width() != dark.width() || light.height() != dark.height())
    throw PhantomTankSizeError(
        phantom_tank_size_message(light.width(), light.height(), dark.width(), dark.height()));
  const auto& table = grey_table();
  Image out = unfilled(Mode::LA, light.width(), light.height());
  for (int y = 0; y < light.height(); ++y) {
    const uint8_t* l = light.mat.ptr<uint8_t>(y);
    const uint8_t* d = dark.mat.ptr<uint8_t>(y);
    uint8_t* o = out.mat.ptr<uint8_t>(y);
    for (int x = 0; x < light.width(); ++x) {
      const int alpha = std::clamp(255 - (l[x] - d[x]), 0, 255);
      o[2 * x] = table[alpha * 256 + d[x]];
      o[2 * x + 1] = static_cast<uint8_t>(alpha);
    }
  }
  return out;
}

}  // namespace kelvora::dual_layer
