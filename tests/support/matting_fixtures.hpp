#pragma once
// Pictures for the tests' cut-out model (support/matting_model.hpp): a red
// square on blue and what its cut-out's alpha looks like.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <string>

#include "imaging/convert.hpp"
#include "imaging/image.hpp"
#include "support/matting_model.hpp"

namespace kelvora::testing {

// width x height, blue with a red square over the middle 40 % x 47 % (at
// 200 x 150: (50, 40)-(130, 110)).
inline imaging::Image red_square_on_blue(imaging::Mode mode = imaging::Mode::RGB, int width = 200, int height = 150) {
  imaging::Image rgb = imaging::Image::create(imaging::Mode::RGB, width, height, cv::Scalar(0, 0, 255));
  cv::rectangle(rgb.mat, cv::Rect(width / 4, height * 4 / 15, width * 2 / 5, height * 7 / 15), cv::Scalar(255, 0, 0),
                cv::FILLED);
  if (mode == imaging::Mode::RGB) return rgb;
  return imaging::convert(rgb, mode);
}

struct AlphaStats {
  int inside_min = 255, outside_max = 0;
};

// Alpha inside the square of red_square_on_blue and outside it, kept 4 % of
// the width away from its edges.
inline AlphaStats alpha_stats(const imaging::Image& rgba) {
  AlphaStats s;
  const int w = rgba.width(), h = rgba.height(), m = std::max(1, w / 25);
  const int x0 = w / 4, y0 = h * 4 / 15, x1 = x0 + w * 2 / 5, y1 = y0 + h * 7 / 15;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int a = rgba.mat.ptr<uint8_t>(y)[4 * x + 3];
      const bool inside = x >= x0 + m && x < x1 - m && y >= y0 + m && y < y1 - m;
      const bool outside = x < x0 - m || x >= x1 + m || y < y0 - m || y >= y1 + m;
      if (inside) s.inside_min = std::min(s.inside_min, a);
      if (outside) s.outside_max = std::max(s.outside_max, a);
    }
  return s;
}

}  // namespace kelvora::testing
