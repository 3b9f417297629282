/*
 * Judges scannability along two separate paths. On the size path a code width is divided by its
 * modules plus quiet zone, evaluate_module_px compares the quotient with the limit, and a value
 * below it sends suggest_level through the same division for other error-correction levels;
 * scan_size_line words the outcome. On the reading path decode_qr pulls prepared copies one at a
 * time from a DecodeAttempts object until the reader returns text. That object goes through its
 * steps once, so each decode needs a new one. estimate_module_px instead measures a picture
 * directly, within the area qr_bbox finds.
 */
#include "tools/dual_layer/core/qr_scan_guard.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "imaging/codec.hpp"
#include "imaging/resample.hpp"
#include "tools/dual_layer/core/qr_decoder.hpp"
#include "tools/dual_layer/core/phantom_tank.hpp"

namespace kelvora::dual_layer {

namespace {

using imaging::Image;
using imaging::Mode;

// A finite number truncated toward zero; nothing for NaN, infinities and
// values outside int.
std::optional<int> truncated(double v) {
  // The lower bound is one below INT_MIN because truncation goes toward zero: -2147483648.5 still
  // becomes a valid int.
  if (!std::isfinite(v) || v >= 2147483648.0 || v <= -2147483649.0) return std::nullopt;
  return static_cast<int>(v);
}

std::string no_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

constexpr const char* kGeneralTail = "也可以缩短内容或换更大的背景图";

}  // namespace

double module_px_from_size(double qr_pixel_width, double modules, double border) {
  const auto m = truncated(modules), b = truncated(border);
  if (!m || !b || !std::isfinite(qr_pixel_width)) return 0.0;
  // Summed in 64 bits so a huge border cannot overflow. With 21 modules and border 4 the span is
  // 29, so a 290 pixel wide code gives 10.0 pixels per module.
  const long long span = static_cast<long long>(*m) + 2LL * *b;
  if (*m <= 0 || span <= 0) return 0.0;
  return std::max(0.0, qr_pixel_width / static_cast<double>(span));
}

double module_px_from_data_width(double data_pixel_width, double modules) {
  const auto m = truncated(modules);
  if (!m || *m <= 0 || !std::isfinite(data_pixel_width)) return 0.0;
  return std::max(0.0, data_pixel_width / *m);
}

std::optional<QrBox> qr_bbox(const Image& image) {
  try {
    if (image.empty()) return std::nullopt;
    const Image grey = as_grey(image);
    std::optional<QrBox> box;
    for (int y = 0; y < grey.height(); ++y) {
      const uint8_t* row = grey.mat.ptr<uint8_t>(y);
      int first = -1, last = -1;
      for (int x = 0; x < grey.width(); ++x)
        if (row[x] < 250) {
          if (first < 0) first = x;
          last = x;
        }
      if (first < 0) continue;
      if (!box) {
        box = QrBox{first, y, last, y};
      } else {
        box->x0 = std::min(box->x0, first);
        box->x1 = std::max(box->x1, last);
        // Rows are visited from top to bottom, so the current row is already the lowest; y0 stays
        // at the first row that had a dark pixel.
        box->y1 = y;
      }
    }
    return box;
  } catch (...) {
    return std::nullopt;
  }
}

double estimate_module_px(const Image& image, std::optional<QrBox> given) {
  try {
    if (image.empty()) return 0.0;
    const auto box = given ? given : qr_bbox(image);
    if (!box) return 0.0;
    const Image grey = as_grey(image);
    // The patch inside the box, both ends included, within the picture.
    const int x0 = std::max(0, box->x0), y0 = std::max(0, box->y0);
    // A box handed in may reach past the picture. On a 400 pixel wide one, x1 = 500 is cut to 399,
    // and a box starting at 450 ends up reversed and gives 0.0.
    const int x1 = std::min(grey.width() - 1, box->x1), y1 = std::min(grey.height() - 1, box->y1);
    if (x1 < x0 || y1 < y0) return 0.0;
    const int patch_w = x1 - x0 + 1, patch_h = y1 - y0 + 1;
    // Integer division keeps the sample between 24 and 47 rows: a height of 240 steps by 10 and
    // reads 24 rows, a height of 47 steps by 1 and reads all of them.
    const int step = std::max(1, patch_h / 24);
    std::vector<int> runs;
    for (int r = 0; r < patch_h; r += step) {
      if (patch_w < 2) continue;
      const uint8_t* row = grey.mat.ptr<uint8_t>(y0 + r) + x0;
      bool dark = row[0] < 128;
      int length = 1;
      for (int x = 1; x < patch_w; ++x) {
        const bool d = row[x] < 128;
        if (d == dark) {
          ++length;
        } else {
          runs.push_back(length);
          dark = d;
          length = 1;
        }
      }
      // The row's end closes the last run, so a row of one shade adds a single run as wide as the
      // patch.
      runs.push_back(length);
    }
    if (runs.empty()) return 0.0;
    const auto n = static_cast<long long>(runs.size());
    // With 50 runs the index is 5, the sixth shortest; with fewer than 10 it is 0, the shortest.
    // Only that one position has to be in order, hence nth_element instead of a full sort.
    const long long index = std::max(0LL, std::min(n - 1, static_cast<long long>(static_cast<double>(n) * 0.1)));
    std::nth_element(runs.begin(), runs.begin() + index, runs.end());
    return static_cast<double>(runs[static_cast<size_t>(index)]);
  } catch (...) {
    return 0.0;
  }
}

std::optional<LevelSuggestion> suggest_level(const dual_layer::QrEncoder* encoder, const std::string& content,
                                             double available_qr_width, int border, double min_px) {
  if (!encoder) return std::nullopt;
  using dual_layer::QrErrorLevel;
  // The first level to pass wins, so the order decides the answer. For 120 pixels, border 4 and a
  // limit of 3, 41 modules at H give 2.4 and 33 at Q give 2.9, while 29 at M give 3.2, so M is
  // returned. An exception at one level only moves on to the next.
  for (auto level : {QrErrorLevel::H, QrErrorLevel::Q, QrErrorLevel::M, QrErrorLevel::L}) {
    try {
      auto modules = encoder->module_count(content, level);
      if (!modules) continue;  // too long at this level: a weaker one may hold it
      const double px = module_px_from_size(available_qr_width, *modules, border);
      if (px >= min_px) return LevelSuggestion{level, px};
    } catch (...) {
    }
  }
  return std::nullopt;
}

ScanSafetyReport evaluate_module_px(double module_px, const ScanAdviceInput& input) {
  const double px = std::isfinite(module_px) ? module_px : 0.0;
  if (px >= input.min_px) return {px, true, ""};
  std::vector<std::string> parts;
  parts.push_back("当前每个模块仅 " + format_one_decimal(px) + " 像素（建议 ≥" + no_decimals(input.min_px) + " 像素）");
  // Naming a level needs both the content and the width; without them the length alone can still
  // prompt a hint to shorten it.
  if (!input.content.empty() && input.available_qr_width > 0) {
    const auto suggestion =
        suggest_level(input.encoder, input.content, input.available_qr_width, input.border, input.min_px);
    if (!suggestion)
      parts.push_back("这个尺寸下任何容错等级都不到安全线，请缩短内容或换更大的背景图");
    else if (suggestion->level == dual_layer::QrErrorLevel::H)
      parts.push_back("当前容错等级已是最优，需要换更大的背景图");
    else
      parts.push_back(std::string("把容错等级降到 ") + dual_layer::qr_level_letter(suggestion->level) + " 级即可达到 " +
                      format_one_decimal(suggestion->module_px) + " 像素");
  } else if (input.content_length > 60) {
    parts.push_back("内容偏长（模块数多），建议缩短内容");
  }
  parts.push_back(input.tail_hint.empty() ? std::string(kGeneralTail) : input.tail_hint);
  std::string advice;
  for (size_t i = 0; i < parts.size(); ++i) advice += (i ? "；" : "") + parts[i];
  return {px, false, advice};
}

QrReaderMaker default_qr_reader() {
  return [] { return QrReadAttempt([](const cv::Mat& grey) { return dual_layer::read_qr_code(grey); }); };
}

std::optional<std::string> decode_qr(const Image& image, const QrReaderMaker& reader) {
  // Tested before the reader, so an empty picture answers "" even when there is no reader.
  if (image.empty()) return std::string();
  if (!reader) return std::nullopt;
  try {
    // One reader serves all the copies of this call. If making it throws, the outer catch turns
    // that into "", not into the answer for a missing reader.
    QrReadAttempt attempt = reader();
    if (!attempt) return std::nullopt;
    DecodeAttempts attempts(as_grey(image).mat);
    while (auto copy = attempts.next()) {
      try {
        std::string text = attempt(*copy);
        if (!text.empty()) return text;
      } catch (...) {
        // A failed attempt reads nothing; the next copy gets its chance.
      }
    }
  } catch (...) {
  }
  return std::string();
}

DecodeAttempts::DecodeAttempts(cv::Mat grey) : grey_(std::move(grey)) {}

// The cache is keyed by size. A 4000x3000 picture asks for 1280x960 in steps 0 and 1 and is
// resized once; a 3000x4000 one asks for 960x1280, then 1280x1706, and is resized twice.
cv::Mat DecodeAttempts::reduced_to(int width, int height) {
  if (reduced_.empty() || reduced_.cols != width || reduced_.rows != height)
    reduced_ = imaging::resize(Image::wrap(Mode::L, grey_), width, height, imaging::Filter::Lanczos).mat;
  return reduced_;
}

std::optional<cv::Mat> DecodeAttempts::next() {
  const int w = grey_.cols, h = grey_.rows;
  const int longer = std::max(w, h);
  while (step_ < 6) {
    // Advanced before the work starts, so a step that throws or is skipped is not tried again and
    // the loop must end.
    const int step = step_++;
    try {
      switch (step) {
        case 0: {
          // A large picture first as a phone sees it: reduced (and quicker to read).
          if (longer <= kReducedSide) return grey_;
          const auto other = [&](int side) {
            // Multiplying in 64 bits avoids overflow for very long sides, and the floor of 1 keeps
            // a thin picture valid: 10000x5 would otherwise get a height of 0.
            return std::max(1, static_cast<int>(static_cast<long long>(side) * kReducedSide / longer));
          };
          return w >= h ? reduced_to(kReducedSide, other(h)) : reduced_to(other(w), kReducedSide);
        }
        case 1: {
          // Slight blur and JPEG artefacts of a camera picture, at most 1280 wide.
          cv::Mat base = w <= kReducedSide
                             ? grey_
                             : reduced_to(kReducedSide,
                                          std::max(1, static_cast<int>(static_cast<long long>(h) * kReducedSide / w)));
          // Later steps start from the full-size grey, so the cache can go; `base` holds its own
          // reference to the pixels.
          reduced_.release();
          cv::Mat blurred;
          cv::GaussianBlur(base, blurred, cv::Size(0, 0), 0.8, 0.8, cv::BORDER_REPLICATE);
          imaging::EncodeOptions jpeg;
          jpeg.quality = 80;
          auto bytes = imaging::encode_image(Image::wrap(Mode::L, blurred), imaging::ImageFormat::JPEG, jpeg);
          if (!bytes) continue;
          auto decoded = imaging::decode_image(*bytes);
          if (!decoded) continue;
          return as_grey(*decoded).mat;
        }
        case 2:
          // A smaller picture was already returned at full size by step 0, so repeating it would
          // only cost time.
          if (longer > kReducedSide) return grey_;
          continue;
        case 3: {
          cv::Mat two_level;
          // With THRESH_OTSU the 0 passed as threshold is ignored; the cut is computed from the
          // picture's own histogram.
          cv::threshold(grey_, two_level, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
          return two_level;
        }
        case 4: {
          if (longer > kEnlargeLimit) continue;
          cv::Mat enlarged;
          cv::resize(grey_, enlarged, cv::Size(2 * w, 2 * h), 0, 0, cv::INTER_NEAREST);
          return enlarged;
        }
        case 5: {
          if (h <= kInvertMinSide || w <= kInvertMinSide) continue;
          cv::Mat inverted;
          cv::bitwise_not(grey_, inverted);
          return inverted;
        }
      }
    } catch (...) {
      // A copy that cannot be made is left out.
    }
  }
  return std::nullopt;
}

std::string format_one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string scan_size_line(const ScanSafetyReport& report) {
  if (!report.safe) return "⚠️ 可能扫不出：" + report.advice;
  return "扫码尺寸检查通过：每个模块约 " + format_one_decimal(report.module_px) + " 像素";
}

}  // namespace kelvora::dual_layer
