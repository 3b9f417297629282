#pragma once
// Decode limits for user images. A small, highly compressed file (a one-colour
// PNG of 30000 x 30000) can expand to gigabytes; every user image is therefore
// judged by its header before a single pixel is decoded.
//
//   auto opened = imaging::safe_open_image(path);
//   if (!opened.image) ...  // opened.failure: the kind; opened.detail: for the log
//
// A size refusal carries the user's reason, made here because only this layer
// knows the picture's size and the limits in force ("图像单边尺寸过大（20001×10，
// 单边上限 20000 像素）"). Every other failure is reported as a kind (and the
// errno of a failed read); its words are made from the kind by the services
// layer (services/files/failure_words.hpp), never here.
//
// The limits may be lowered (never raised) through KLVR_MAX_IMAGE_PIXELS and
// KLVR_MAX_IMAGE_SIDE, read again on every check. Everything here is
// stateless apart from the one-time guard set-up and may run on any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "imaging/image.hpp"

namespace kelvora::imaging {

inline constexpr uint64_t MAX_IMAGE_PIXELS = 120'000'000;
inline constexpr int64_t MAX_IMAGE_SIDE = 20'000;
// The process-wide decode guard: twice MAX_IMAGE_PIXELS. Images above twice
// the guard are refused as decode bombs as soon as their header is read.
inline constexpr uint64_t DECODE_GUARD_PIXELS = 240'000'000;

// Why a picture could not be opened.
enum class PictureFailure {
  None,
  NotFound,           // no such file (or a folder)
  NoPermission,       // the file may not be read
  Unreadable,         // another read failure (error_number says which)
  Empty,              // 0 bytes
  NotAPicture,        // no image format recognised
  TooLarge,           // beyond the side or pixel limit
  DecompressionBomb,  // beyond twice the decode guard: refused from the header
  Damaged,            // a recognised format whose header or data is broken
  OutOfMemory,        // the decoder could not get its memory
};

// The failure kind of the decode guard (its name appears in the bomb detail).
struct DecompressionBombError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Sets the decode guard once per process (also OpenCV's own decoder limit,
// OPENCV_IO_MAX_IMAGE_PIXELS, unless already set). Call at start-up on the
// main thread before other threads start; later calls do nothing.
void configure_image_decode_limits();
bool decode_limits_configured();

// The limits in force now, after the environment overrides.
uint64_t pixels_threshold_for_validation();
int64_t side_threshold_for_validation();
// An override text: trimmed, read as a real number, truncated; used only when
// 0 < value < builtin, else the builtin value.
uint64_t limit_from_override(const char* text, uint64_t builtin);

struct SizeCheck {
  bool ok = false;
  // Empty when ok; else the reason as the user reads it, with the picture's
  // size and the limit in force: "图像单边尺寸过大（…）", "图像像素总量过大（…）",
  // "图像尺寸无效" or "图像尺寸无法识别".
  std::string message;
  PictureFailure failure = PictureFailure::None;  // TooLarge, or Damaged for a size that is no size
};

// Side test first, then the pixel test; a value exactly at a limit passes.
SizeCheck validate_image_size(int64_t width, int64_t height);
// The same for values of unknown type (numbers are truncated, integer texts
// are read; anything else is refused as unrecognised).
SizeCheck validate_image_size(const nlohmann::json& width, const nlohmann::json& height);

struct SafeOpenResult {
  std::optional<imaging::Image> image;
  PictureFailure failure = PictureFailure::None;
  std::string detail;       // empty on success; the technical reason, for the log
  int error_number = 0;     // errno of a failed read
  std::string size_reason;  // a size refusal: validate_image_size's reason for the user
};

// How the pixels come out: as stored, or turned upright by the EXIF
// orientation tag (the tag is then spent: a 6 or 8 swaps width and height).
enum class ImageOrientation { AsStored, Upright };

// Reads the file once, judges its header, and decodes those same bytes only
// when the size passes; the decoded size is checked again. `copy` is kept for
// callers' clarity: the image returned never refers back to the file.
SafeOpenResult safe_open_image(const std::filesystem::path& path, bool copy = false,
                               ImageOrientation orientation = ImageOrientation::AsStored);
// The same on bytes already in memory.
SafeOpenResult safe_open_image_bytes(std::span<const uint8_t> bytes,
                                     ImageOrientation orientation = ImageOrientation::AsStored);

}  // namespace kelvora::imaging
