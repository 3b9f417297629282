#pragma once
// A cut-out model the tests write: input "input.1" (1 x 3 x size x size); the
// first output "d0" is sigmoid(k·(r − b)) of the normalised input, six side
// outputs ("1960"…) its inverse, placed so that "d0" is neither the first nor
// the last layer and its name sorts last. A red subject on blue is therefore
// cut out cleanly. Pictures to match: support/matting_fixtures.hpp.
#include <string>

namespace kelvora::testing {

// The model's ONNX bytes (`size` 320 for a usable model).
std::string red_minus_blue_model(int size = 320, float k = 2.0f);

}  // namespace kelvora::testing
