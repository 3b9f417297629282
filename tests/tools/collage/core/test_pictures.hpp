#pragma once
// Small pictures the collage's headless tests build and read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "imaging/codec.hpp"
#include "imaging/image.hpp"

namespace kelvora::collage::testing {

// One colour all over, in `mode`.
inline imaging::ImagePtr solid(int w, int h, cv::Scalar colour, imaging::Mode mode = imaging::Mode::RGBA) {
  return std::make_shared<const imaging::Image>(imaging::Image::create(mode, w, h, colour));
}

// A written file decoded again (an empty picture, and a failure, when it cannot be).
inline imaging::Image read_back(const std::filesystem::path& file) {
  auto img = imaging::decode_image_file(file);
  EXPECT_TRUE(img) << img.error();
  return img ? *img : imaging::Image{};
}

}  // namespace kelvora::collage::testing
