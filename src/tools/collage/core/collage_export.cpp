/*
 * Composes the collage, encodes it in the chosen format and reports the size of the file on disk.
 * save_collage runs these steps in order and turns a failed status, a file system error or an
 * exception into a failed result. The remaining functions build the default file name and the
 * success text.
 */
#include "tools/collage/core/collage_export.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <system_error>

#include "services/files/failure_words.hpp"
#include "services/logging/logger.hpp"
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "tools/collage/core/composition.hpp"

namespace kelvora::collage {

namespace {
// The lambda takes unsigned char because std::tolower is undefined for negative char values, which
// bytes of UTF-8 text can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}
}  // namespace

Status save_image_by_format(const imaging::Image& picture, const std::filesystem::path& path,
                            const std::string& format, int quality) {
  using imaging::ImageFormat;
  imaging::EncodeOptions options;
  options.png_compression = 9;
  // The comparisons are exact and case-sensitive, so "png" matches none of them and reaches the
  // last line, where the path decides the encoder.
  if (format == kFormatPng) return imaging::write_image_file(picture, path, ImageFormat::PNG, options);
  if (format == kFormatJpeg) {
    options.quality = quality;
    options.jpeg_optimize = true;
    // JPEG holds no alpha: clear parts become white, as on a white page.
    const imaging::Image on_white =
        picture.mode == imaging::Mode::RGB ? picture : imaging::flatten(picture, {255, 255, 255});
    return imaging::write_image_file(on_white, path, ImageFormat::JPEG, options);
  }
  if (format == kFormatWebp) {
    options.quality = quality;
    options.webp_method = 6;
    return imaging::write_image_file(picture, path, ImageFormat::WebP, options);
  }
  return imaging::write_image_file(picture, path, options);
}

Result<std::uintmax_t> save_collage(std::vector<PuzzleLayer>& layers, const imaging::ImagePtr& background,
                                    const std::string& fit_mode, int cw, int ch, MaskCache& masks,
                                    const std::filesystem::path& path, const std::string& format, int quality) {
  using R = Result<std::uintmax_t>;
  // Covers composing as well as writing, so an exception from image processing reaches the caller
  // as a message instead of passing through.
  try {
    const imaging::Image picture = compose_final_image(layers, background, fit_mode, cw, ch, masks);
    const Status written = save_image_by_format(picture, path, format, quality);
    if (!written) {
      services::error("保存拼图失败", "自由拼图", std::nullopt, {{"detail", written.message}});
      return R::fail(services::failure_words(written));
    }
    // With an error code, file_size reports a failure here instead of throwing.
    std::error_code ec;
    const std::uintmax_t bytes = std::filesystem::file_size(path, ec);
    if (ec) return R::fail(ec.message());
    return R::ok(bytes);
  } catch (const std::exception& e) {
    return R::fail(e.what());
  }
}

std::string format_extension(const std::string& format) { return lower(format); }

std::string default_save_name(const std::string& format, std::time_t when) {
  std::tm local{};
  // Fills the caller's own struct, so calls on different threads share no static buffer.
  localtime_r(&when, &local);
  char stamp[32];
  // The stamp takes 15 characters and a terminator for a four-digit year, well within the buffer.
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return std::string("自由拼图_") + stamp + "." + format_extension(format);
}

std::string size_in_mb(std::uintmax_t bytes) {
  char text[64];
  // Divides by 1024 * 1024; files under about 5 KB therefore show as "0.00".
  std::snprintf(text, sizeof text, "%.2f", double(bytes) / 1048576.0);
  return text;
}

std::string save_success_text(const std::string& format, int quality, std::uintmax_t bytes,
                              const std::string& path) {
  // The quality number is left out for PNG, since it plays no part in PNG encoding.
  const std::string quality_text = format == kFormatPng ? std::string("无损") : std::to_string(quality) + "%";
  return "拼图作品已保存！\n\n格式: " + format + "\n质量: " + quality_text + "\n大小: " + size_in_mb(bytes) +
         " MB\n路径: " + path;
}

}  // namespace kelvora::collage
