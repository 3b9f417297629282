#pragma once
// The dual-layer arithmetic: two pictures become one grey-plus-alpha (LA)
// image that shows the first when it lies on a white page and the second on
// a black page. Laid over white a pixel shows grey*alpha/255 + 255*(1 - alpha/255),
// which the composition makes equal to the light value l; laid over black it
// shows grey*alpha/255 = d, the dark value (both up to 8-bit rounding).
//
// Callers: optionally make_same_size, then light_process on the white-page
// picture and dark_process on the black-page picture, then
// generate_phantom_tank(light, dark). Used by the dual-layer visual tool and
// the dual-background module.
//
// An empty Image stands for "no picture": the operations give an empty image
// back for it. Nothing here keeps state or changes its inputs; any thread.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "imaging/image.hpp"

namespace kelvora::dual_layer {

// The size mismatch of generate_phantom_tank; what() is the user's four-line message.
struct PhantomTankSizeError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

class PhantomTankCore {
 public:
  PhantomTankCore() = delete;

  // The picture in grey (BT.601, alpha dropped without compositing), every
  // value v mapped to (v >> 1) + 128: the upper half of the grey range.
  static imaging::Image light_process(const imaging::Image& picture);
  // The same mapped to v >> 1: the lower half.
  static imaging::Image dark_process(const imaging::Image& picture);
  // Two pictures of one size, (max width, max height): the same pair when the
  // sizes already agree; otherwise each is enlarged with Lanczos to fit the
  // common size keeping its aspect ratio and, when it does not fill it,
  // centred on a white grey canvas. Never shrinks. (empty, empty) when either is empty.
  static std::pair<imaging::Image, imaging::Image> make_same_size(const imaging::Image& first,
                                                                  const imaging::Image& second);
  // The LA image of two pictures of equal size (converted to grey first when
  // they are not grey). Throws PhantomTankSizeError when the sizes differ.
  static imaging::Image generate_phantom_tank(const imaging::Image& light, const imaging::Image& dark);
};

// "双背景图像合成失败：两张图片尺寸必须完全一致！\n亮色图尺寸: (w, h)\n暗色图尺寸: (w, h)\n请确保…"
std::string phantom_tank_size_message(int light_width, int light_height, int dark_width, int dark_height);

// What a viewer sees of a grey-plus-alpha image laid on a page of one grey
// value (255 white, 0 black), as 8-bit grey: (g*a + page*(255 - a)) / 255,
// rounded, straight into grey without a colour copy. Another mode is taken
// as grey (opaque).
imaging::Image shown_over_page(const imaging::Image& la, uint8_t page);

// The picture as 8-bit grey: the same pixels when it is grey already, else
// the standard conversion (BT.601, palette through its colours, alpha dropped).
imaging::Image as_grey(const imaging::Image& picture);

}  // namespace kelvora::dual_layer
