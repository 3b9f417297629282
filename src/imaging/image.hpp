#pragma once
// The one image type of the code base: an OpenCV matrix with a mode tag.
// Channels are kept in RGB(A) order in memory; conversion to OpenCV's BGR
// happens only at codec boundaries.
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvora::imaging {

enum class Mode { L, LA, RGB, RGBA, P };

int channels_of(Mode m);
const char* mode_name(Mode m);

struct Image {
  Mode mode = Mode::RGB;
  cv::Mat mat;                   // CV_8UC(channels_of(mode)); P holds palette indices
  std::vector<uint8_t> palette;  // P only: RGB triples, at most 256 of them
  int transparency = -1;         // P only: the palette index shown as transparent, -1 for none

  int width() const { return mat.cols; }
  int height() const { return mat.rows; }
  int channels() const { return channels_of(mode); }
  bool empty() const { return mat.empty(); }
  size_t byte_size() const { return mat.total() * mat.elemSize(); }

  // A new image filled with one colour (components beyond the mode's channels are ignored).
  static Image create(Mode mode, int width, int height, cv::Scalar fill = cv::Scalar::all(0));
  // Wraps a matrix whose channel count fits the mode (the data is shared, not copied).
  static Image wrap(Mode mode, cv::Mat mat);
  Image clone() const;
};

using ImagePtr = std::shared_ptr<const Image>;

}  // namespace kelvora::imaging
