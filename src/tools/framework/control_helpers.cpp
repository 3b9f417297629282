/*
 * Works out, without any toolkit call, the outline of a binary shape, the place of a floating list
 * and small values for controls. The two image functions form a chain: the edge mask keeps the
 * size of the mask it came from, and the outline is painted only on an image of that same size.
 * The functions keep no state between calls.
 */
#include "tools/framework/control_helpers.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "core/colour.hpp"

namespace kelvora::tools {

std::optional<Rgb8> hex_to_rgb(std::string_view text) { return parse_hex_colour(text, kHexHashOptional); }

cv::Mat compute_edge_mask_from_binary(const cv::Mat& mask, double width) {
  if (mask.empty()) return cv::Mat();
  cv::Mat first = mask;
  if (mask.channels() > 1) cv::extractChannel(mask, first, 0);
  cv::Mat set;
  cv::compare(first, 0, set, cv::CMP_NE);  // 255 where set
  set.convertTo(set, CV_8U, 1.0 / 255.0);   // 0/1
  // Interior: the pixel and its four neighbours are set; outside counts as unset.
  cv::Mat interior;
  const cv::Mat cross = cv::getStructuringElement(cv::MORPH_CROSS, {3, 3});
  cv::erode(set, interior, cross, {-1, -1}, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
  // Erosion with the cross only clears pixels, so the difference stays 0 or 1. A filled 3x3 square
  // keeps just its centre as interior and gives 8 edge pixels.
  cv::Mat edge = set - interior;
  // The width is cut to a whole number of at least 1: 3.9 becomes 3, which grows the edge twice.
  const int w = std::max(1, int(width));
  if (w > 1) cv::dilate(edge, edge, cross, {-1, -1}, w - 1, cv::BORDER_CONSTANT, cv::Scalar(0));
  return edge;
}

imaging::Image apply_outline_to_image_array(const imaging::Image& image, const cv::Mat& edge,
                                            const std::optional<Rgb8>& colour) {
  if (!colour) return image;
  if (image.mode != imaging::Mode::RGB && image.mode != imaging::Mode::RGBA) return image;
  if (edge.empty() || edge.rows != image.height() || edge.cols != image.width()) return image;
  imaging::Image out = image.clone();
  cv::Mat on;
  cv::compare(edge.channels() > 1 ? edge.reshape(1) : edge, 0, on, cv::CMP_NE);
  if (on.rows != image.height() || on.cols != image.width()) return image;
  const bool alpha = image.mode == imaging::Mode::RGBA;
  const cv::Scalar fill = alpha ? cv::Scalar((*colour)[0], (*colour)[1], (*colour)[2], 255)
                                : cv::Scalar((*colour)[0], (*colour)[1], (*colour)[2]);
  out.mat.setTo(fill, on);
  return out;
}

DropdownGeometry place_dropdown(int value_count, int screen_w, int screen_h, int button_x, int button_y,
                                int button_w, int button_h) {
  const int m = kDropdownScreenMargin;
  DropdownGeometry g;
  g.height = int(std::min(double(value_count * kDropdownEntryHeight + 40), 0.4 * screen_h));
  g.width = std::min(std::max(button_w, 180), 220);
  g.top = button_y + button_h + 2;
  // With 10 values on a 1080 px high screen the height is min(280, 432) = 280. A 30 px high button
  // at y 900 puts the top at 932, the bottom 1212 passes 1074, and the list moves up to 900 - 280
  // - 2 = 618.
  if (g.top + g.height > screen_h - m) {
    g.top = button_y - g.height - 2;
    if (g.top < m) {
      g.top = button_y + button_h + 2;
      g.height = std::min(g.height, screen_h - g.top - m);
    }
  }
  g.left = button_x;
  if (g.left + g.width > screen_w - m) g.left = screen_w - m - g.width;
  if (g.left < m) g.left = m;
  // The inner max keeps the upper bound from falling below the margin, which std::clamp requires.
  g.left = std::clamp(g.left, m, std::max(m, screen_w - g.width - m));
  g.top = std::clamp(g.top, m, std::max(m, screen_h - g.height - m));
  return g;
}

int factory_slider_steps(double min_val, double max_val) {
  return std::min(100, int((max_val - min_val) * 10));
}

}  // namespace kelvora::tools
