/*
 * Blurs with OpenCV's Gaussian filter; the image form passes its pixels to the matrix form and
 * keeps the mode.
 */
#include "imaging/filter.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace kelvora::imaging {

cv::Mat gaussian_blur(const cv::Mat& m, double radius) {
  // The negated test also catches a NaN radius.
  if (m.empty() || !(radius > 0.0)) return m.clone();
  cv::Mat out;
  // A radius of 1.2 reaches ceil(3.6) = 4 pixels, giving 9 taps; OpenCV needs an odd size.
  const int k = std::max(3, static_cast<int>(std::ceil(radius * 3.0)) * 2 + 1);
  cv::GaussianBlur(m, out, cv::Size(k, k), radius, radius, cv::BORDER_REPLICATE);
  return out;
}

Image gaussian_blur(const Image& image, double radius) {
  if (image.mode == Mode::P) return image.clone();
  return Image::wrap(image.mode, gaussian_blur(image.mat, radius));
}

}  // namespace kelvora::imaging
