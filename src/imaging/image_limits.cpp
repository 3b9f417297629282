#include "imaging/image_limits.hpp"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "core/numeric.hpp"
#include "imaging/codec.hpp"
#include "core/failure.hpp"

namespace kelvora::imaging {

namespace {
std::atomic<bool> g_configured{false};
std::mutex g_configure_mu;
const char* kTimes = "×";
}  // namespace

void configure_image_decode_limits() {
  std::lock_guard lk(g_configure_mu);
  if (g_configured.load()) return;
  // OpenCV reads this once, when its decoders are first used.
  ::setenv("OPENCV_IO_MAX_IMAGE_PIXELS", std::to_string(DECODE_GUARD_PIXELS).c_str(), 0);
  g_configured.store(true);
}

bool decode_limits_configured() { return g_configured.load(); }

uint64_t limit_from_override(const char* text, uint64_t builtin) {
  if (!text) return builtin;
  std::string s(text);
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  s = s.substr(b, e - b);
  if (s.empty()) return builtin;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return builtin;
  const double whole = std::trunc(v);
  if (whole <= 0 || whole >= static_cast<double>(builtin)) return builtin;
  return static_cast<uint64_t>(whole);
}

uint64_t pixels_threshold_for_validation() {
  return limit_from_override(std::getenv("KLVR_MAX_IMAGE_PIXELS"), MAX_IMAGE_PIXELS);
}

int64_t side_threshold_for_validation() {
  return static_cast<int64_t>(limit_from_override(std::getenv("KLVR_MAX_IMAGE_SIDE"), MAX_IMAGE_SIDE));
}

SizeCheck validate_image_size(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return {false, "图像尺寸无效"};
  const uint64_t max_pixels = pixels_threshold_for_validation();
  const int64_t max_side = side_threshold_for_validation();
  const std::string size = std::to_string(width) + kTimes + std::to_string(height);
  if (width > max_side || height > max_side)
    return {false, "图像单边尺寸过大（" + size + "，单边上限 " + std::to_string(max_side) + " 像素）"};
  // Both sides are at most the side limit here, so the product cannot overflow.
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (pixels > max_pixels)
    return {false, "图像像素总量过大（" + size + " = " + numeric::fixed_text(static_cast<double>(pixels) / 1e6, 1) +
                       " 百万像素，上限 " + numeric::fixed_text(static_cast<double>(max_pixels) / 1e6, 0) +
                       " 百万像素）"};
  return {true, ""};
}

namespace {
std::optional<int64_t> whole_number(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return std::nullopt;
    s = s.substr(b, e - b + 1);
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i == s.size() || s.size() > 18) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k)
      if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}
}  // namespace

SizeCheck validate_image_size(const nlohmann::json& width, const nlohmann::json& height) {
  auto w = whole_number(width), h = whole_number(height);
  if (!w || !h) return {false, "图像尺寸无法识别"};
  return validate_image_size(*w, *h);
}

SafeOpenResult safe_open_image_bytes(std::span<const uint8_t> bytes, ImageOrientation orientation) {
  configure_image_decode_limits();
  auto header = imaging::read_image_header(bytes);
  if (!header) return {std::nullopt, "无法打开图像文件: " + header.error()};
  if (header->pixel_count() > 2 * DECODE_GUARD_PIXELS)
    return {std::nullopt, "图像疑似解压炸弹，已拒绝处理（" + short_type_name(typeid(DecompressionBombError)) + "）"};
  SizeCheck check = validate_image_size(header->width, header->height);
  if (!check.ok) return {std::nullopt, check.message};
  imaging::DecodeOptions options;
  options.max_pixels = pixels_threshold_for_validation();
  options.max_side = static_cast<int>(side_threshold_for_validation());
  options.apply_exif_orientation = orientation == ImageOrientation::Upright;
  auto image = imaging::decode_image(bytes, options);
  if (!image) return {std::nullopt, "无法打开图像文件: " + image.error()};
  // The decoded picture is judged again: a decoder must never hand over more than was checked.
  SizeCheck again = validate_image_size(image->width(), image->height());
  if (!again.ok) return {std::nullopt, again.message};
  const bool turned = options.apply_exif_orientation && header->orientation >= 5;
  const int expected_w = turned ? header->height : header->width, expected_h = turned ? header->width : header->height;
  if (image->width() != expected_w || image->height() != expected_h)
    return {std::nullopt, "无法打开图像文件: 解码尺寸与文件头不符"};
  return {std::move(image).value(), ""};
}

SafeOpenResult safe_open_image(const std::filesystem::path& path, bool /*copy*/, ImageOrientation orientation) {
  configure_image_decode_limits();
  auto bytes = imaging::read_file_bytes(path);
  if (!bytes) return {std::nullopt, "无法打开图像文件: " + bytes.error()};
  return safe_open_image_bytes(*bytes, orientation);
}

}  // namespace kelvora::imaging
