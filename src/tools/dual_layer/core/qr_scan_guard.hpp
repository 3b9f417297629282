#pragma once
// The QR scan-safety guard: will a phone still scan a finished image that
// carries a scaled QR code? Two independent answers:
//  - the size rule: pixels per module in the finished image, safe from
//    MIN_SAFE_MODULE_PX on, with concrete advice below it (naming the
//    error-correction level that would reach the line, where one exists);
//  - the decode pre-check: the finished image read back over up to six
//    prepared copies that imitate a phone camera (reduced, blurred with JPEG
//    artefacts, full, two-level, enlarged, inverted), each made only when the
//    one before it failed.
// The guard only judges: it never changes an image or a setting, writes no
// log and throws nothing (every failure gives the neutral answer: 0.0, no
// box, no level, the empty text). No state; any thread.
//
// The encoder (to count modules for a level) and the reader (to decode) are
// passed in, so a missing one can be shown and tested: no encoder gives no
// level suggestion; no reader makes decode_qr answer nothing at all, and the
// callers then add no pre-check line.
#include <opencv2/core.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "imaging/image.hpp"
#include "tools/dual_layer/core/qr_encoder.hpp"

namespace kelvora::dual_layer {

// Pixels per module from which a code counts as safe to scan.
inline constexpr double MIN_SAFE_MODULE_PX = 3.0;

// Width including the quiet zone / (modules + 2 x border), modules and border
// truncated to integers first; 0.0 for modules <= 0, modules + 2 x border <= 0
// or a value that is not a finite number.
double module_px_from_size(double qr_pixel_width, double modules, double border = 4);
// Width of the dark modules' bounding box / modules (truncated first); 0.0 as above.
double module_px_from_data_width(double data_pixel_width, double modules);

// The QR area of a picture: leftmost, topmost, rightmost, bottommost pixel, all inclusive.
struct QrBox {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int width() const { return x1 - x0 + 1; }
  int height() const { return y1 - y0 + 1; }
  bool operator==(const QrBox&) const = default;
};

// The box of every pixel whose grey value is below 250; nothing for an empty
// picture or one without such a pixel.
std::optional<QrBox> qr_bbox(const imaging::Image& image);
// Pixels per module estimated from the runs of dark (< 128) and light pixels
// in about 24 sampled rows of the box (qr_bbox when none is given): the 10th
// percentile of the run lengths, so stray single pixels do not pull it down.
// 0.0 when nothing can be measured.
double estimate_module_px(const imaging::Image& image, std::optional<QrBox> box = std::nullopt);

struct LevelSuggestion {
  dual_layer::QrErrorLevel level = dual_layer::QrErrorLevel::H;
  double module_px = 0.0;
};
// The strongest level, trying H, Q, M, L in this order, at which the content's
// code reaches min_px in `available_qr_width` pixels (quiet zone included);
// nothing when none does or there is no encoder.
std::optional<LevelSuggestion> suggest_level(const dual_layer::QrEncoder* encoder, const std::string& content,
                                             double available_qr_width, int border = 4,
                                             double min_px = MIN_SAFE_MODULE_PX);

// The judgement of one module size.
struct ScanSafetyReport {
  double module_px = 0.0;
  bool safe = false;
  std::string advice;  // empty when safe; else the parts joined by "；"
};

// What the advice may use besides the module size.
struct ScanAdviceInput {
  std::size_t content_length = 0;     // characters of the content
  double min_px = MIN_SAFE_MODULE_PX;
  std::string content;                // the content itself ("" when unknown)
  double available_qr_width = 0.0;    // pixels available for the whole code, quiet zone included
  int border = 4;
  std::string tail_hint;              // the calling tool's closing sentence ("" for the general one)
  // For the level suggestion; nullptr: no suggestion.
  const dual_layer::QrEncoder* encoder = &dual_layer::qr_encoder();
};

ScanSafetyReport evaluate_module_px(double module_px, const ScanAdviceInput& input = {});

// A number written to one decimal of its exact binary value ("4.9").
std::string format_one_decimal(double v);
// The report as the first scan line a tool shows: "扫码尺寸检查通过：每个模块约
// {px} 像素" when safe, else "⚠️ 可能扫不出：" followed by the advice.
std::string scan_size_line(const ScanSafetyReport& report);

// One reading attempt on one prepared 8-bit grey picture: the content, "" when
// nothing is read. It may throw; that counts as "".
using QrReadAttempt = std::function<std::string(const cv::Mat& grey)>;
// Makes the reader of one decode_qr call. An empty maker: no reader at all.
using QrReaderMaker = std::function<QrReadAttempt()>;
// The application's reader (dual_layer::read_qr_code).
QrReaderMaker default_qr_reader();

// The decoded content of the first attempt that reads a code; "" when none
// does or the picture is empty; nothing when there is no reader.
std::optional<std::string> decode_qr(const imaging::Image& image, const QrReaderMaker& reader = default_qr_reader());

// The prepared copies of the pre-check, in their order, each made only when
// asked for (next() after a failed attempt). All 8-bit grey.
class DecodeAttempts {
 public:
  // `grey`: the picture as 8-bit grey at full size (kept by reference count, not copied).
  explicit DecodeAttempts(cv::Mat grey);
  // The next copy; nothing after the last.
  std::optional<cv::Mat> next();

  // A longer side above this is first tried reduced to it.
  static constexpr int kReducedSide = 1280;
  // The two-times enlargement is tried only up to this longer side.
  static constexpr int kEnlargeLimit = 1600;
  // The inverted copy needs more than this on both sides.
  static constexpr int kInvertMinSide = 64;

 private:
  cv::Mat reduced_to(int width, int height);
  cv::Mat grey_;
  int step_ = 0;
  cv::Mat reduced_;  // the Lanczos reduction, kept while a later copy may use it again
};

}  // namespace kelvora::dual_layer
