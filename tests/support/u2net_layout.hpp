#pragma once
// A network with U²-Net's exact layout (the full salient-object model: RSU-7,
// RSU-6, RSU-5, RSU-4 and two RSU-4F encoders, the five decoders, six side
// outputs and the fused output) with random weights, as an ONNX model written
// the way the published export is: 3x3 convolutions with batch norm folded in
// and dilations in the deep stages, 2x2 max pooling with ceil_mode, bilinear
// Resize to sizes taken from Shape, and seven Sigmoid outputs with the fused
// one first. At full width it is about 176 MB, like the published file.
#include <cstdint>
#include <string>

namespace kelvora::testing {

struct U2netLayoutOptions {
  int width_divisor = 1;  // channel counts divided by this (at least 1 channel each); 1: the real model
  uint32_t seed = 20200505;
  int input_size = 320;
  std::string input_name = "input.1";
};

struct U2netModel {
  std::string bytes;           // the serialized ModelProto
  std::string fused_output;    // name of graph.output[0]
  uint64_t parameters = 0;
};

U2netModel make_u2net_model(const U2netLayoutOptions& options = {});

}  // namespace kelvora::testing
