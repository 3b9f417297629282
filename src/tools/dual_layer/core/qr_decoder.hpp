#pragma once
// Reading a QR code back from a picture, as a phone's scanner would: one
// attempt on one 8-bit grey picture, dark modules on a light ground, any
// rotation. The content comes back as the code's own bytes (UTF-8 for codes
// of our encoder), not re-encoded by a guessed character set, so it can be
// compared with the text a code was made from.
//
// OpenCV's own QR detector can only decode when OpenCV was built with its
// decoding library, which the system's OpenCV is not; the reading here is
// ZXing's. Stateless; any thread.
#include <opencv2/core.hpp>

#include <string>

namespace kelvora::dual_layer {

// The content of the first QR code read in `grey` (CV_8UC1, any row stride);
// "" when none is read. Never throws; a picture of another type gives "".
std::string read_qr_code(const cv::Mat& grey);

}  // namespace kelvora::dual_layer
