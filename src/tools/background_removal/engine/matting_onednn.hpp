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
// Threads: forward() uses the application's one thread limit
// (kelvora::thread_limit(), read at each pass) and no more threads than the
// CPUs the process may run on that other programs left free since the
// previous pass (pass_team); one pass at a time per network (the caller locks). The OpenMP
// runtime's threads spin a moment between primitives before they sleep:
// sleeping, every primitive waits for them to wake (on a virtual machine a
// third of a quiet pass); spinning beside other programs' threads, they hold
// the CPUs that the rest of the team is waiting for, hence the team size.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "core/result.hpp"

namespace kelvora::background_removal::matting {

// Threads a pass may run with: the application's thread limit, at least one.
int pass_threads();

// The team a pass runs with: `limit` threads at most, and no more than the
// `cpus` of the machine less those other programs keep busy (nothing known:
// the limit). At least one.
int pass_team(int limit, int cpus, std::optional<double> others_busy);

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

  // The team of the last pass (for the benchmark and tests).
  int last_threads() const { return last_threads_; }

  // Where a pass reads the CPUs other programs kept busy since the previous
  // one (by default the system's clocks); for tests.
  void read_others_busy_with(std::function<std::optional<double>()> reader);

  // The same pass, each primitive timed on its own (a wait after each), for
  // the benchmark's layer-by-layer figures.
  struct StepTime {
    std::string what;  // the primitive, its implementation, output shape and the layout it writes
    double ms = 0;
  };
  cv::Mat forward_timed(const cv::Mat& blob, std::vector<StepTime>& times);

 private:
  struct Impl;
  explicit OnednnNetwork(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::vector<StepTime>* timed_ = nullptr;
  int last_threads_ = 0;
};

}  // namespace kelvora::background_removal::matting
