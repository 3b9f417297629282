#pragma once
// A faster convolution for the cut-out model's forward pass on OpenCV's dnn
// module. Nearly all of a U²-Net pass is spent in its 119 convolutions (3 x 3,
// stride 1, some dilated); OpenCV 4.6's own kernel reaches well under half of
// what one core can do, so the plain stride-1 convolutions are run by a packed
// matrix-product kernel of our own (AVX-512, or AVX2 with FMA) and every other
// convolution stays with OpenCV's. Results differ from OpenCV's by the order of
// float sums only.
//
// use_fast_convolution() registers the layer with OpenCV's layer factory for the
// whole process (once, thread-safe); networks read after the call get it. It
// does nothing and answers false on a CPU without AVX2, where OpenCV's own
// convolution keeps running. The layer keeps no copy of the weights; it splits
// its work with cv::parallel_for_, so cv::setNumThreads governs it as it does
// the rest of the network.
#include <opencv2/core.hpp>

namespace kelvora::services::matting {

// Whether the fast convolution is in use for networks read from now on.
bool use_fast_convolution();

enum class ConvolutionKernel { none, avx2, avx512 };
// The widest kernel this CPU runs (none: no AVX2 with FMA).
ConvolutionKernel fast_convolution_kernel();

// The convolution itself, exposed for tests: `input` 1 x C x H x W float,
// `weights` M x C x kh x kw, `bias` M values or empty, stride 1, the given
// dilation and leading paddings; `output` must already be 1 x M x OH x OW.
// ReLU applied to the result when `relu`. `kernel` must run on this CPU.
struct ConvolutionGeometry {
  int kernel_h = 3, kernel_w = 3;
  int dilation_h = 1, dilation_w = 1;
  int pad_top = 1, pad_left = 1;
};
void fast_convolution(const cv::Mat& input, const cv::Mat& weights, const cv::Mat& bias,
                      const ConvolutionGeometry& geometry, bool relu, cv::Mat& output,
                      ConvolutionKernel kernel = fast_convolution_kernel());

}  // namespace kelvora::services::matting
