#pragma once
// Pictures and fakes for the dual-layer tests.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "imaging/image.hpp"
#include "tools/dual_layer/core/qr_encoder.hpp"
#include "tools/dual_layer/core/phantom_qr_presenter.hpp"
#include "tools/dual_layer/core/qr_scan_guard.hpp"

namespace kelvora::dual_layer::testing {

// A photo-like colour picture: smooth gradients with a few soft discs and some
// seeded grain, every channel within 20..235 (never pure white or black).
inline imaging::Image make_photo(int w, int h, uint32_t seed = 7) {
  imaging::Image img = imaging::Image::create(imaging::Mode::RGB, w, h);
  Random rng(seed);
  for (int y = 0; y < h; ++y) {
    auto* row = img.mat.ptr<uint8_t>(y);
    for (int x = 0; x < w; ++x) {
      const double fx = double(x) / w, fy = double(y) / h;
      const double disc = std::exp(-((fx - 0.3) * (fx - 0.3) + (fy - 0.6) * (fy - 0.6)) * 12.0);
      const double grain = rng.uniform(-6, 6);
      row[3 * x] = static_cast<uint8_t>(std::clamp(40 + 150 * fx + 40 * disc + grain, 20.0, 235.0));
      row[3 * x + 1] = static_cast<uint8_t>(std::clamp(60 + 120 * fy + grain, 20.0, 235.0));
      row[3 * x + 2] = static_cast<uint8_t>(std::clamp(200 - 140 * fx * fy + 30 * disc + grain, 20.0, 235.0));
    }
  }
  return img;
}

// A grey picture with distinct values 0..200 (none white), so where it was
// pasted can be told from the white around it.
inline imaging::Image make_ramp(int w, int h) {
  imaging::Image img = imaging::Image::create(imaging::Mode::L, w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.mat.at<uint8_t>(y, x) = static_cast<uint8_t>((x * 7 + y * 3) % 201);
  return img;
}

// An encoder that answers fixed module counts per level ("too long" where it
// has none) and draws nothing useful: for the advice rules.
class FakeQrEncoder final : public dual_layer::QrEncoder {
 public:
  std::map<dual_layer::QrErrorLevel, int> modules;
  Result<dual_layer::QrCodeImage> encode(const std::string&, dual_layer::QrErrorLevel level, int box,
                                       int border) const override {
    auto it = modules.find(level);
    if (it == modules.end()) return Result<dual_layer::QrCodeImage>::fail("内容过长");
    dual_layer::QrCodeImage out;
    out.modules = it->second;
    const int side = (it->second + 2 * border) * box;
    out.image = imaging::Image::create(imaging::Mode::L, side, side, cv::Scalar(255));
    return Result<dual_layer::QrCodeImage>::ok(std::move(out));
  }
};

// A reader that records every copy it is shown and reads nothing, or reads
// `answer` from the attempt numbered `succeed_at` (0-based).
struct RecordingReader {
  std::vector<cv::Mat> seen;
  int succeed_at = -1;
  std::string answer;
  QrReaderMaker maker() {
    return [this] {
      return QrReadAttempt([this](const cv::Mat& grey) {
        seen.push_back(grey.clone());
        return static_cast<int>(seen.size()) - 1 == succeed_at ? answer : std::string();
      });
    };
  }
};

// Whether every pixel of a grey picture lies within one level of `value`.
inline ::testing::AssertionResult plain_grey(const imaging::Image& picture, int value) {
  double low = 0, high = 0;
  cv::minMaxLoc(picture.mat, &low, &high);
  if (low >= value - 1 && high <= value + 1) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "grey values " << low << " to " << high << ", not " << value;
}

// Whether a page preview shows, pixel for pixel, the saved file at `saved_path`
// laid on that page (grey `page`) and fitted as the preview is.
inline ::testing::AssertionResult shows_saved_file_on_page(const imaging::Image& shown,
                                                           const std::filesystem::path& saved_path, uint8_t page,
                                                           int bound_w, int bound_h, bool crisp) {
  auto saved = imaging::decode_image_file(saved_path);
  if (!saved) return ::testing::AssertionFailure() << saved.error();
  if (saved->mode != imaging::Mode::LA) return ::testing::AssertionFailure() << "the saved file has no alpha";
  const imaging::Image laid = imaging::convert(imaging::flatten(*saved, {page, page, page}), imaging::Mode::L);
  const imaging::Image expected = PhantomQrPresenter::make_preview_thumbnail(laid, bound_w, bound_h, crisp);
  if (shown.width() != expected.width() || shown.height() != expected.height())
    return ::testing::AssertionFailure() << "size " << shown.width() << "x" << shown.height() << ", not "
                                         << expected.width() << "x" << expected.height();
  const double off = cv::norm(shown.mat, expected.mat, cv::NORM_INF);
  if (off == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "up to " << off << " grey levels off";
}

}  // namespace kelvora::dual_layer::testing
