/*
 * Decides whether a picture may be decoded and turns each refusal into a failure kind with a
 * detail text. A path is read into memory and handed to the byte version, which reads the header,
 * checks the claimed size, decodes under the same limits and then checks the result against both
 * the limits and the header. The limits are read from the environment at each use and can only be
 * lowered there. Both open functions set OpenCV's own pixel limit before anything is decoded.
 */
#include "imaging/image_limits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>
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
SafeOpenResult refused(PictureFailure failure, std::string detail, int error_number = 0) {
  SafeOpenResult r;
  r.failure = failure;
  r.detail = std::move(detail);
  r.error_number = error_number;
  return r;
}
// A size the limits refuse: the user's reason, and the size and limits for the log.
SafeOpenResult refused_size(const SizeCheck& check, int64_t width, int64_t height) {
  SafeOpenResult r = refused(check.failure, "size refused: " + std::to_string(width) + "x" + std::to_string(height) +
                                                " (at most " + std::to_string(side_threshold_for_validation()) +
                                                " px a side, " + std::to_string(pixels_threshold_for_validation()) +
                                                " pixels)");
  r.size_reason = check.message;
  return r;
}
}  // namespace

// Repeated and concurrent calls are fine: the flag is tested under the lock, so the variable is
// set up once, and it turns true only after that. The final 0 passed to setenv leaves a value
// already in the environment untouched.
void configure_image_decode_limits() {
  std::lock_guard lk(g_configure_mu);
  if (g_configured.load()) return;
  // OpenCV reads this once, when its decoders are first used.
  ::setenv("OPENCV_IO_MAX_IMAGE_PIXELS", std::to_string(DECODE_GUARD_PIXELS).c_str(), 0);
  g_configured.store(true);
}

bool decode_limits_configured() { return g_configured.load(); }

// An override can tighten the built-in limit but not raise it. With a built-in limit of 1000, "
// 5e2 " gives 500, while "2000", "0.5" (truncated to 0), "-3", "12px" and blank text all give
// 1000.
uint64_t limit_from_override(const char* text, uint64_t builtin) {
  if (!text) return builtin;
  std::string s(text);
  // The blanks are trimmed because the check after strtod demands that the whole text was
  // consumed, and trailing spaces would fail it.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  s = s.substr(b, e - b);
  if (s.empty()) return builtin;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return builtin;
  const double whole = std::trunc(v);
  // Compared while still a double, so a huge or negative value never reaches the cast to an
  // unsigned integer.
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
  if (width <= 0 || height <= 0) return {false, "图像尺寸无效", PictureFailure::Damaged};
  const uint64_t max_pixels = pixels_threshold_for_validation();
  const int64_t max_side = side_threshold_for_validation();
  const std::string size = std::to_string(width) + "×" + std::to_string(height);
  // The sides must be judged before the pixel count, as the multiplication below relies on it. A
  // side or a total exactly at its limit passes.
  if (width > max_side || height > max_side)
    return {false, "图像单边尺寸过大（" + size + "，单边上限 " + std::to_string(max_side) + " 像素）",
            PictureFailure::TooLarge};
  // Both sides are at most the side limit here, so the product cannot overflow.
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (pixels > max_pixels)
    return {false,
            "图像像素总量过大（" + size + " = " + numeric::fixed_text(static_cast<double>(pixels) / 1e6, 1) +
                " 百万像素，上限 " + numeric::fixed_text(static_cast<double>(max_pixels) / 1e6, 0) + " 百万像素）",
            PictureFailure::TooLarge};
  return {true, "", PictureFailure::None};
}

namespace {
// Reads a size from loosely typed JSON: 12.9 becomes 12, true becomes 1 and " +40 " becomes 40.
// Null, arrays, objects and text such as "12.5" give no value.
std::optional<int64_t> whole_number(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound stays below the int64 maximum of about 9.22e18, so the cast is defined.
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
    // Refuses a lone sign, and caps the text at 18 characters so that stoll cannot overflow.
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
  // An unreadable value is reported apart from a readable one that is zero or negative, which the
  // integer overload refuses.
  if (!w || !h) return {false, "图像尺寸无法识别", PictureFailure::Damaged};
  return validate_image_size(*w, *h);
}

SafeOpenResult safe_open_image_bytes(std::span<const uint8_t> bytes, ImageOrientation orientation) {
  configure_image_decode_limits();
  if (bytes.empty()) return refused(PictureFailure::Empty, "the file is empty");
  auto header = imaging::read_image_header(bytes);
  if (!header)
    return refused(imaging::detect_format(bytes) == ImageFormat::Unknown ? PictureFailure::NotAPicture
                                                                         : PictureFailure::Damaged,
                   header.error());
  // Tested before the ordinary limits so that an extreme size gets its own failure kind instead of
  // TooLarge.
  if (header->pixel_count() > 2 * DECODE_GUARD_PIXELS)
    return refused(PictureFailure::DecompressionBomb,
                   "suspected decompression bomb refused: " + std::to_string(header->width) + "x" +
                       std::to_string(header->height) + " (" + short_type_name(typeid(DecompressionBombError)) + ")");
  SizeCheck check = validate_image_size(header->width, header->height);
  if (!check.ok) return refused_size(check, header->width, header->height);
  imaging::DecodeOptions options;
  options.max_pixels = pixels_threshold_for_validation();
  options.max_side = static_cast<int>(side_threshold_for_validation());
  options.apply_exif_orientation = orientation == ImageOrientation::Upright;
  auto image = imaging::decode_image(bytes, options);
  // Running out of memory is recognised only by how the decoder's message begins. If that wording
  // changes, such failures are reported as Damaged.
  if (!image)
    return refused(image.error().rfind("not enough memory", 0) == 0 ? PictureFailure::OutOfMemory
                                                                    : PictureFailure::Damaged,
                   image.error());
  // The decoded picture is judged again: a decoder must never hand over more than was checked.
  SizeCheck again = validate_image_size(image->width(), image->height());
  if (!again.ok) return refused_size(again, image->width(), image->height());
  // EXIF orientations 5 to 8 swap the axes, so a 4000x3000 header with orientation 6 must decode
  // to 3000x4000 when upright pictures are asked for.
  const bool turned = options.apply_exif_orientation && header->orientation >= 5;
  const int expected_w = turned ? header->height : header->width, expected_h = turned ? header->width : header->height;
  if (image->width() != expected_w || image->height() != expected_h)
    return refused(PictureFailure::Damaged, "decoded size differs from the header");
  SafeOpenResult opened;
  opened.image = std::move(image).value();
  return opened;
}

SafeOpenResult safe_open_image(const std::filesystem::path& path, bool /*copy*/, ImageOrientation orientation) {
  configure_image_decode_limits();
  // Read here rather than through read_file_bytes, so that the errno of a
  // failed open survives as the kind of the failure.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message below may itself change errno.
    const int err = errno;
    const PictureFailure kind = err == ENOENT || err == ENOTDIR ? PictureFailure::NotFound
                                : err == EACCES || err == EPERM ? PictureFailure::NoPermission
                                                                : PictureFailure::Unreadable;
    return refused(kind, "cannot open " + path.string() + ": " + std::strerror(err), err);
  }
  std::vector<uint8_t> bytes;
  struct stat st {};
  // Directories, pipes and devices are turned away here, since their reported size does not tell
  // how much there is to read. They count as not found.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refused(PictureFailure::NotFound, "not a file: " + path.string(), ENOENT);
  }
  try {
    bytes.resize(size_t(st.st_size));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return refused(PictureFailure::OutOfMemory, "not enough memory to read " + path.string(), ENOMEM);
  }
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated until the size seen by fstat
  // is reached. Bytes appended after that are not read.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    // A signal interrupted the call before any data arrived, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return refused(PictureFailure::Unreadable, "cannot read " + path.string() + ": " + std::strerror(err), err);
    }
    if (n == 0) break;  // the file shrank meanwhile: what is there is judged
    got += size_t(n);
  }
  ::close(fd);
  // Drops the zero-filled tail left when the file shrank, so the decoder sees only bytes that were
  // read. An empty file ends up as Empty in the call below.
  bytes.resize(got);
  return safe_open_image_bytes(bytes, orientation);
}

}  // namespace kelvora::imaging
