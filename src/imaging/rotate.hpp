#pragma once
// Turning a picture about its centre into the box that holds all of it.
// Angles are degrees, counter-clockwise as seen on screen. Whole quarter
// turns are exact pixel moves (a 3s x s piece becomes s x 3s); any other
// angle samples with the filter, and the new area is 0 in every channel
// (transparent for RGBA).
#include <opencv2/core.hpp>

#include "imaging/image.hpp"
#include "imaging/resample.hpp"

namespace kelvora::imaging {

// The size of the turned picture: for the four corners of the w x h box
// turned about its centre (w/2, h/2), ceil(largest) - floor(smallest) in x
// and in y, in the picture's own coordinates.
cv::Size rotated_size(int width, int height, double degrees);

// The 2 x 3 forward map (source pixel to output pixel) of the turn of a
// width x height picture into an output of `out`: the source centre lands on
// the output centre.
cv::Mat rotation_matrix(int width, int height, double degrees, cv::Size out);

// The turned picture of rotated_size(); Nearest, Bilinear, Bicubic or Lanczos
// (Box and Hamming sample as Bilinear). Any mode but P (P turns Nearest).
Image rotate_expand(const Image& src, double degrees, Filter filter = Filter::Nearest);

}  // namespace kelvora::imaging
