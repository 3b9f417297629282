#pragma once
// Pictures and fakes for the dual-layer tests.
#include <opencv2/core.hpp>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "imaging/image.hpp"
#include "services/qr_encoder.hpp"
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
class FakeQrEncoder final : public services::QrEncoder {
 public:
  std::map<services::QrErrorLevel, int> modules;
  Result<services::QrCodeImage> encode(const std::string&, services::QrErrorLevel level, int box,
                                       int border) const override {
    auto it = modules.find(level);
    if (it == modules.end()) return Result<services::QrCodeImage>::fail("内容过长");
    services::QrCodeImage out;
    out.modules = it->second;
    const int side = (it->second + 2 * border) * box;
    out.image = imaging::Image::create(imaging::Mode::L, side, side, cv::Scalar(255));
    return Result<services::QrCodeImage>::ok(std::move(out));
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

}  // namespace kelvora::dual_layer::testing
