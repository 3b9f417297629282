/*
 * Creates, wraps and copies the tagged matrix, keeping its channel count in step with the mode
 * through channels_of.
 */
#include "imaging/image.hpp"
#include "imaging/picture_buffer.hpp"

#include <stdexcept>

namespace kelvora::imaging {

int channels_of(Mode m) {
  switch (m) {
    case Mode::L: return 1;
    case Mode::LA: return 2;
    case Mode::RGB: return 3;
    case Mode::RGBA: return 4;
    case Mode::P: return 1;
  }
  return 1;
}

const char* mode_name(Mode m) {
  switch (m) {
    case Mode::L: return "L";
    case Mode::LA: return "LA";
    case Mode::RGB: return "RGB";
    case Mode::RGBA: return "RGBA";
    case Mode::P: return "P";
  }
  return "?";
}

Image Image::create(Mode mode, int width, int height, cv::Scalar fill) {
  if (width < 0 || height < 0) throw std::invalid_argument("negative image size");
  Image img;
  img.mode = mode;
  img.mat = cv::Mat(height, width, CV_8UC(channels_of(mode)), fill);
  return img;
}

Image Image::wrap(Mode mode, cv::Mat mat) {
  // Eight-bit depth and the mode's channel count are both required, since later code trusts the
  // mode tag to describe the pixels.
  if (mat.depth() != CV_8U || mat.channels() != channels_of(mode))
    throw std::invalid_argument("matrix does not fit the image mode");
  Image img;
  img.mode = mode;
  img.mat = std::move(mat);
  return img;
}

Image Image::clone() const {
  Image img;
  img.mode = mode;
  // Allocated beforehand with the same size and type, so copyTo fills this buffer instead of
  // allocating another one.
  img.mat = new_picture_matrix(mat.rows, mat.cols, mat.type());
  mat.copyTo(img.mat);
  img.palette = palette;
  img.transparency = transparency;
  return img;
}

}  // namespace kelvora::imaging
