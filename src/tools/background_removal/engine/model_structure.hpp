#pragma once
// The structure of a cut-out model, checked by our own reading of the ONNX
// file before OpenCV's importer sees a byte of it.
//
//   if (auto st = background_removal::check_model_structure(bytes); !st) refuse(st.message);
//
// OpenCV's importer trusts what it reads: a tensor whose dims ask for more
// bytes than it holds is read far past its end, a zero dim or a zero stride
// divides by zero, and either takes the whole process down. The digest the
// store checks says the file is the published one; this check says the file
// is one the importer can read safely, whatever its origin. It accepts the
// U²-Net export's layout and nothing more: a known opset, the operators that
// layout uses with their attributes in range, every tensor's bytes matching
// its dims and type, every input defined before it is used, and one graph
// input of 1 x 3 x 320 x 320 floats.
//
// Threads: a pure function of its bytes; never throws.
#include <cstdint>
#include <span>

#include "core/result.hpp"

namespace kelvora::background_removal {

// Success, or a failure whose message starts with "模型结构无效：" and names
// the first fault found.
Status check_model_structure(std::span<const uint8_t> onnx);

}  // namespace kelvora::background_removal
