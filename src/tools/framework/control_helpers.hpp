#pragma once
// Helpers behind the control factories that need no toolkit: colour text,
// the edge mask and outline of a binary shape, and the placement of the
// floating drop-down list against the screen edges.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <opencv2/core.hpp>

#include "imaging/image.hpp"

namespace kelvora::tools {

using Rgb8 = std::array<uint8_t, 3>;

// "#abc", "aabbcc", " #AABBCC " -> (r, g, b). Nothing for empty text,
// "transparent" (any case), a length other than 3 or 6 digits, or a bad digit.
std::optional<Rgb8> hex_to_rgb(std::string_view text);

// The edge of the set pixels of `mask` (any depth; a multi-channel mask uses
// its first channel): a set pixel whose four neighbours are not all set, with
// positions outside the mask unset. With width > 1 the edge grows width - 1
// times by its four-neighbourhood, on both sides of the shape's border.
// Result: CV_8U, 1 on the edge and 0 elsewhere.
cv::Mat compute_edge_mask_from_binary(const cv::Mat& mask, double width = 1);

// A copy of an RGB or RGBA image with `colour` in every edge pixel (alpha 255
// there for RGBA). The input itself comes back when there is no colour, the
// image is not RGB/RGBA, or the mask's size differs.
imaging::Image apply_outline_to_image_array(const imaging::Image& image, const cv::Mat& edge,
                                            const std::optional<Rgb8>& colour);

// Where the floating list of an option menu goes (screen pixels).
struct DropdownGeometry {
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const DropdownGeometry&) const = default;
};
inline constexpr int kDropdownEntryHeight = 24;
inline constexpr int kDropdownScreenMargin = 6;
// Below the button, or above it when the bottom would pass the screen's end;
// clamped into the screen with a 6 px margin.
DropdownGeometry place_dropdown(int value_count, int screen_w, int screen_h, int button_x, int button_y,
                                int button_w, int button_h);

// Steps of a factory slider: min(100, int((max - min) * 10)).
int factory_slider_steps(double min_val, double max_val);

}  // namespace kelvora::tools
