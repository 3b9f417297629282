#pragma once
// The cut-out model's forward pass on oneDNN: the network OpenCV's importer
// read, taken layer by layer (convolutions with their ReLU or sigmoid fused,
// max pooling, bilinear resizing, concatenation, sums) and run as oneDNN
// primitives whose activations stay in oneDNN's own blocked layouts from the
// first layer to the last.
//
//   auto compiled = matting::OnednnNetwork::compile(net, onnx_bytes, "d0", 3, 320, 320);
//   if (compiled) mask = (*compiled)->forward(blob);   // 1 x C x H x W, plain
//   else fall back to net.forward("d0") (compiled.error() says which layer)
//
// The weights are copied once into the layout the convolutions want, so the
// OpenCV network may be dropped after the compile. The primitives and the
// activation buffers are made once per thread count (oneDNN fixes the number
// of threads of a primitive when it is made) and reused for every picture.
//
// Threads: forward() uses OpenCV's thread setting (cv::setNumThreads) of the
// calling thread's process, read at each pass; one pass at a time per network
// (the caller locks). The OpenMP runtime's threads sleep between primitives
// when the program started with the wait policy of
// restart_with_thread_runtime_environment (services/startup/numeric_setup.hpp);
// spinning, they starve each other as soon as other programs share the CPUs.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "core/result.hpp"

namespace kelvora::background_removal::matting {

// Threads a pass runs with: OpenCV's setting, at least one.
int pass_threads();

class OnednnNetwork {
 public:
  ~OnednnNetwork();
  OnednnNetwork(const OnednnNetwork&) = delete;
  OnednnNetwork& operator=(const OnednnNetwork&) = delete;

  // The part of `net` that `output` depends on, for one 1 x channels x height
  // x width float input. `onnx` is the file the network was read from (the resize and
  // sum nodes' attributes are read from it). Fails, naming the layer, on any
  // layer or setting this runner does not reproduce exactly.
  static Result<std::unique_ptr<OnednnNetwork>> compile(cv::dnn::Net& net, std::span<const uint8_t> onnx,
                                                        const std::string& output, int channels, int height,
                                                        int width);

  // The output for one 1 x C x height x width float blob, as a new Mat.
  cv::Mat forward(const cv::Mat& blob);

  // How many primitives a pass runs (fused layers count once), for tests.
  size_t steps() const;

  // The same pass, each primitive timed on its own (a wait after each), for
  // the benchmark's layer-by-layer figures.
  struct StepTime {
    std::string what;  // the primitive, its implementation and output shape
    double ms = 0;
  };
  cv::Mat forward_timed(const cv::Mat& blob, std::vector<StepTime>& times);

 private:
  struct Impl;
  explicit OnednnNetwork(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::vector<StepTime>* timed_ = nullptr;
};

}  // namespace kelvora::background_removal::matting
