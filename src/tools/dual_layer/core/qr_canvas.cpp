/*
 * Makes a two-level QR picture from text, fits a QR picture onto a white canvas, and turns scan
 * measurements into lines for the user. The builder returns the picture together with a QrSpec.
 * When a caller passes that spec on in QrSourceInfo, the size message works from exact module
 * counts instead of measuring runs. The canvas and message functions share no state and are joined
 * by what the caller passes: the canvas goes to the size check, the finished dark preview to the
 * reading check. Both message functions use an empty string for "nothing to say".
 */
#include "tools/dual_layer/core/qr_canvas.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/numeric.hpp"
#include "imaging/resample.hpp"
#include "services/text/utf8_text.hpp"
#include "tools/dual_layer/core/phantom_tank.hpp"

namespace kelvora::dual_layer {

namespace {

using imaging::Image;
using imaging::Mode;

// The menu values' threshold: darker than this after the contrast stretch is a dark module.
constexpr int kThreshold = 160;

// One table for both steps of the canvas: the linear contrast stretch that
// maps the darkest value to 0 and the lightest to 255 (a uniform picture is
// left as it is), then the two-level threshold.
cv::Mat stretch_and_threshold_table(const cv::Mat& grey) {
  double lo = 0, hi = 0;
  cv::minMaxLoc(grey, &lo, &hi);
  cv::Mat table(1, 256, CV_8UC1);
  const int low = static_cast<int>(lo), high = static_cast<int>(hi);
  // With a darkest value of 50 and a lightest of 200 the scale is 1.7 and the offset -85. Grey 144
  // then stretches to 159 and turns black, while 145 gives 161 and turns white. The identity
  // values for a uniform picture also avoid a division by zero.
  const double scale = high > low ? 255.0 / (high - low) : 1.0;
  const double offset = high > low ? -low * scale : 0.0;
  for (int i = 0; i < 256; ++i) {
    // Entries outside the picture's own range fall below 0 or above 255 here, so they are clamped
    // although no pixel looks them up.
    const int stretched = std::clamp(static_cast<int>(i * scale + offset), 0, 255);
    table.at<uint8_t>(i) = stretched < kThreshold ? 0 : 255;
  }
  return table;
}

// `picture` (grey) onto `canvas` at (x, y); parts outside are cut off.
void paste_clipped(Image& canvas, const Image& picture, int x, int y) {
  const cv::Rect target(x, y, picture.width(), picture.height());
  // A code wider than the canvas arrives with a negative x. For 30 pixels on a canvas of 10, x is
  // -10: the visible part covers canvas columns 0 to 9 and is read from column 10 of the picture.
  const cv::Rect visible = target & cv::Rect(0, 0, canvas.width(), canvas.height());
  if (visible.empty()) return;
  picture.mat(cv::Rect(visible.x - x, visible.y - y, visible.width, visible.height)).copyTo(canvas.mat(visible));
}

}  // namespace

int safe_int(double value, int fallback, int minimum, int maximum) {
  const double v = std::isfinite(value) ? std::trunc(value) : static_cast<double>(fallback);
  // Clamping happens while the value is still a double, because converting a double outside int's
  // range is undefined. The fallback passes through the same clamp.
  return static_cast<int>(std::clamp(v, static_cast<double>(minimum), static_cast<double>(maximum)));
}

int safe_int(std::string_view text, int fallback, int minimum, int maximum) {
  const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  // std::from_chars accepts a minus sign but no leading plus, so the plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "12.9" becomes 12, but "12px" gives the fallback. A number
  // too large for a double, such as "1e999", also gives the fallback and not the maximum.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return safe_int(static_cast<double>(fallback), fallback, minimum, maximum);
  return safe_int(value, fallback, minimum, maximum);
}

dual_layer::QrErrorLevel qr_level_from_menu_text(std::string_view level_text) {
  using dual_layer::QrErrorLevel;
  for (auto level : {QrErrorLevel::L, QrErrorLevel::M, QrErrorLevel::Q, QrErrorLevel::H})
    if (level_text.find(std::string("(") + dual_layer::qr_level_letter(level) + ")") != std::string_view::npos)
      return level;
  return QrErrorLevel::H;
}

Result<ScanSafeQr> build_scan_safe_qr_image(const dual_layer::QrEncoder& encoder, const std::string& content,
                                            std::string_view level_text, std::string_view box_size,
                                            std::string_view border) {
  QrSpec spec;
  spec.level = qr_level_from_menu_text(level_text);
  // The record takes the clamped values and the encoder is called with these same fields, so the
  // spec describes the picture as drawn.
  spec.box_size = safe_int(box_size, 12, 8, 20);
  spec.border = safe_int(border, 4, 4, 8);
  auto code = encoder.encode(content, spec.level, spec.box_size, spec.border);
  if (!code) return Result<ScanSafeQr>::fail(code.error());
  spec.modules = code->modules;
  // Only pure black and white: grey edge pixels would blur when the code is scaled.
  Image image = as_grey(code->image);
  cv::Mat two_level;
  // The comparison writes 255 where it holds and 0 elsewhere, so its mask is already the finished
  // picture: 127 becomes black, 128 white.
  cv::compare(image.mat, 128, two_level, cv::CMP_GE);
  return Result<ScanSafeQr>::ok({Image::wrap(Mode::L, two_level), spec});
}

int qr_canvas_target_side(int width, int height, double target_ratio) {
  const int shorter = std::max(1, std::min(width, height));
  // The upper cap is applied last and wins over the minimum of 16. At ratio 0.78 a 1920 x 1080
  // background gives 842, while a shorter side of 20 gives 15, raised to 16 and then capped at 12.
  return std::min(std::max(16, static_cast<int>(shorter * target_ratio)), std::max(1, shorter - 8));
}

Image compose_qr_canvas_for_background(const Image& qr_image, int width, int height, double target_ratio) {
  if (qr_image.empty() || width <= 0 || height <= 0) return {};
  Image canvas = Image::create(Mode::L, width, height, cv::Scalar(255));
  const Image grey = as_grey(qr_image);
  Image code = Image::create(Mode::L, grey.width(), grey.height());
  cv::LUT(grey.mat, stretch_and_threshold_table(grey.mat), code.mat);
  const int target = qr_canvas_target_side(width, height, target_ratio);
  // The smaller ratio keeps the proportions and fits both sides into the target. The floor of 0.01
  // can leave a huge code larger than a tiny canvas, which is when paste_clipped has something to
  // cut.
  const double scale =
      std::max(0.01, std::min(static_cast<double>(target) / code.width(), static_cast<double>(target) / code.height()));
  const int new_w = static_cast<int>(numeric::round_half_even_int(std::max(1.0, code.width() * scale)));
  const int new_h = static_cast<int>(numeric::round_half_even_int(std::max(1.0, code.height() * scale)));
  // Nearest-neighbour keeps every module a block of pure black or white.
  if (new_w != code.width() || new_h != code.height())
    code = imaging::resize(code, new_w, new_h, imaging::Filter::Nearest);
  paste_clipped(canvas, code, static_cast<int>(numeric::floor_div(width - new_w, 2)),
                static_cast<int>(numeric::floor_div(height - new_h, 2)));
  return canvas;
}

std::string scan_size_message(const Image& qr_canvas, const QrSourceInfo& source, const dual_layer::QrEncoder* encoder) {
  try {
    const auto box = qr_bbox(qr_canvas);
    if (!box) return "";
    const int data_width = box->width();
    const int modules = source.spec ? source.spec->modules : 0;
    // A missing spec and a recorded border of 0 both count as 4 modules.
    const int border = source.spec && source.spec->border != 0 ? source.spec->border : 4;
    double px = 0.0, available = 0.0;
    if (modules > 0) {
      px = module_px_from_data_width(data_width, modules);
      // The box spans only the modules, so the quiet zone is added in proportion: 678 pixels for
      // 33 modules with border 4 become 678 * 41 / 33, about 842.
      available = static_cast<double>(data_width) * (modules + 2 * border) / modules;
    } else {
      // An uploaded picture has no module count: measure its runs.
      px = estimate_module_px(qr_canvas, box);
      available = data_width;
    }
    ScanAdviceInput input;
    // The length is taken after UTF-8 decoding, not from the byte count.
    input.content_length = services::decode_utf8(source.content).size();
    input.content = source.content;
    input.available_qr_width = available;
    input.border = border;
    input.tail_hint = kCanvasTailHint;
    input.encoder = encoder;
    return scan_size_line(evaluate_module_px(px, input));
  } catch (...) {
    // The size line is optional, so any failure while measuring looks the same as a canvas without
    // a code.
    return "";
  }
}

std::string build_scan_precheck_message(const Image& dark_preview, const QrSourceInfo& source,
                                        const QrReaderMaker& reader) {
  // Three outcomes are kept apart: no value means no reading took place, an empty string means no
  // code was found, and anything else is the content read.
  const auto decoded = decode_qr(dark_preview, reader);
  if (!decoded) return "";
  if (decoded->empty()) return "扫码预检未通过：建议缩短内容、使用生成器二维码，或换更干净的背景图";
  // Only a generated code with known content can be compared. For an upload, any successful
  // reading passes.
  if (source.generated && !source.content.empty())
    return *decoded == source.content ? "扫码预检通过" : "扫码预检识别到二维码，但内容与当前输入不一致，请重新生成二维码";
  return "扫码预检通过";
}

}  // namespace kelvora::dual_layer
