#include "tools/dual_layer/core/qr_decoder.hpp"

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

namespace kelvora::dual_layer {

std::string read_qr_code(const cv::Mat& grey) {
  try {
    if (grey.empty() || grey.type() != CV_8UC1) return {};
    ZXing::ImageView view(grey.data, grey.cols, grey.rows, ZXing::ImageFormat::Lum, static_cast<int>(grey.step[0]));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    // One plain attempt: the callers prepare their own reduced, blurred,
    // two-level, enlarged and inverted copies, as a camera would see them.
    hints.setTryHarder(true);
    hints.setTryRotate(false);
    hints.setTryDownscale(false);
    const ZXing::Result result = ZXing::ReadBarcode(view, hints);
    if (!result.isValid()) return {};
    const auto& bytes = result.bytes();
    return std::string(bytes.begin(), bytes.end());
  } catch (...) {
    return {};
  }
}

}  // namespace kelvora::dual_layer
