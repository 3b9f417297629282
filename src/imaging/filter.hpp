#pragma once
// Blurs of the image core. Every tool that softens a mask or a picture uses
// these, so one radius means the same softness everywhere.
#include "imaging/image.hpp"

#include <opencv2/core.hpp>

namespace kelvora::imaging {

// A Gaussian blur whose radius is the standard deviation, each channel on its
// own (no premultiplication), edges extended. The kernel reaches three
// deviations to each side (at least 3 taps). A radius of 0 or less, or an
// empty input, gives a copy.
cv::Mat gaussian_blur(const cv::Mat& m, double radius);
// The same on an image of any mode but P (a palette cannot be averaged;
// P gives a copy).
Image gaussian_blur(const Image& image, double radius);

}  // namespace kelvora::imaging
