#pragma once
// Colour parsing and the mask helpers of the pattern colouring. Pure and
// reentrant. Boolean masks are CV_8UC1 holding 0 and 255.
#include "imaging/image.hpp"

#include <opencv2/core.hpp>

#include <array>
#include <optional>
#include <string>

namespace kelvora::raster {

using Rgb = std::array<int, 3>;

// "#RRGGBB", "#RGB", without "#", any case, blanks around; nothing for
// "transparent" and for anything that is not a colour.
std::optional<Rgb> hex_to_rgb(const std::optional<std::string>& text);
// "#RRGGBB" upper case, or "transparent"; the default (normalised) otherwise.
std::string normalize_hex_color(const std::optional<std::string>& text, const std::string& default_color = "#000000");

// Foreground of a pattern mask: above the midpoint of its own minimum and
// maximum, or above 0 in a constant mask. A multi-channel mask is read
// through its first channel; other element types become 8-bit first.
cv::Mat binarize_mask(const cv::Mat& mask);
// What binarize_mask decides by: the 8-bit grey it reads (a view of the mask
// where that already is one) and the level above which a pixel is
// foreground.
struct MaskThreshold {
  cv::Mat grey;
  int level = 0;
};
MaskThreshold mask_threshold(const cv::Mat& mask);
// out(y, x) = mask(y - dy, x - dx) where that lies inside, else unset.
cv::Mat shift_bool_mask(const cv::Mat& mask, int dy, int dx);
// The mask's pixels with a four-neighbour outside it, grown width - 1 times.
cv::Mat compute_edge_mask_from_binary(const cv::Mat& mask, int width = 1);
// A copy of an RGB/RGBA image with the mask's pixels painted (alpha 255).
imaging::Image apply_outline_to_image_array(const imaging::Image& image, const cv::Mat& mask,
                                            const std::optional<Rgb>& color);
imaging::Image render_mask_with_colors(const cv::Mat& pattern_mask, const std::string& pattern_color_hex,
                                       const std::string& bg_color_hex, bool transparent, bool outline_enabled,
                                       int outline_width, const std::string& outline_color_hex);
// Counter-clockwise rotation about the centre, same size, nearest sampling,
// transparent fill (RGBA); angle 0 returns the image unchanged.
imaging::Image apply_pattern_rotation(const imaging::Image& image, double angle);
// WCAG 2.0 contrast ratio (1 to 21).
double calculate_color_contrast(const Rgb& a, const Rgb& b);

// Four-neighbour dilation and erosion; pixels outside count as unset.
cv::Mat dilate_bool_mask(const cv::Mat& mask, int iterations);
cv::Mat erode_bool_mask(const cv::Mat& mask, int iterations);

}  // namespace kelvora::raster
