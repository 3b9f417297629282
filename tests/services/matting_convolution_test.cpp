// The cut-out model's own convolution (both instruction sets) against a plain
// sum written here, over shapes that reach every edge of its blocking: pixel and channel counts that
// are no multiple of the tiles, rows shorter than a register tile, taps beyond
// one packed block, dilations whose reach passes the picture, a batch.
#include "services/matting_convolution.hpp"

#include <gtest/gtest.h>

#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>

#include <cmath>
#include <ostream>
#include <string>
#include <tuple>

using kelvora::services::matting::ConvolutionGeometry;
using kelvora::services::matting::ConvolutionKernel;

namespace {

bool fast_convolution_available() { return kelvora::services::matting::use_fast_convolution(); }

// The fixed seed makes a run repeatable. Values on both sides of zero give ReLU sums to clip and
// let terms cancel, which is why errors are judged against term sizes later.
cv::Mat random_blob(std::initializer_list<int> dims, uint64_t seed) {
  std::vector<int> d(dims);
  cv::Mat m(int(d.size()), d.data(), CV_32F);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, -1.0, 1.0);
  return m;
}

struct Shape {
  int batch, channels, height, width, outputs;
  ConvolutionGeometry geometry;
  bool bias, relu;
};

// Size along one axis at stride 1, with the same padding on both sides. A kernel reaches dilation
// * (kernel - 1) pixels past its first tap, so 17 rows with pad 1, kernel 3 and dilation 1 give 17
// + 2 - 2 = 17, and 12 rows without padding give 10.
int out_size(int in, int pad, int kernel, int dilation) { return in + 2 * pad - dilation * (kernel - 1); }

// The sum as written, in double, and the size of its terms (the tolerance).
void reference(const cv::Mat& in, const cv::Mat& w, const cv::Mat& b, const Shape& s, cv::Mat& out, cv::Mat& scale) {
  const ConvolutionGeometry& g = s.geometry;
  // The loops run over the size of out, so the caller must allocate out and scale alike before the
  // call.
  const int oh = out.size[2], ow = out.size[3];
  for (int n = 0; n < s.batch; ++n)
    for (int m = 0; m < s.outputs; ++m)
      for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
          double sum = s.bias ? b.ptr<float>()[m] : 0.0, size = std::fabs(sum);
          for (int c = 0; c < s.channels; ++c)
            for (int ky = 0; ky < g.kernel_h; ++ky)
              for (int kx = 0; kx < g.kernel_w; ++kx) {
                // Maps tap (ky, kx) to its input pixel. With dilation 8 and pad 8 on a 5x5
                // picture, ky = 0 reads row y - 8, ky = 1 reads y and ky = 2 reads y + 8, so the
                // centre tap alone lands inside.
                const int iy = y + ky * g.dilation_h - g.pad_top, ix = x + kx * g.dilation_w - g.pad_left;
                // Skipping a tap outside the picture is the same as padding with zeros; it adds to
                // neither the sum nor its size.
                if (iy < 0 || iy >= s.height || ix < 0 || ix >= s.width) continue;
                const int widx[4] = {m, c, ky, kx}, iidx[4] = {n, c, iy, ix};
                const double term = double(w.at<float>(widx)) * double(in.at<float>(iidx));
                sum += term;
                size += std::fabs(term);
              }
          const int oidx[4] = {n, m, y, x};
          out.at<float>(oidx) = float(s.relu ? std::max(0.0, sum) : sum);
          scale.at<float>(oidx) = float(size);
        }
}

struct Case {
  const char* name;
  Shape shape;
};

// A row gives batch, channels, height, width and outputs, then the geometry as kernel, dilation
// and padding pairs, then bias and ReLU. The second row has 300 * 3 * 3 = 2700 taps per output
// value.
const Case kCases[] = {
    {"odd sizes everywhere", {1, 5, 17, 23, 3, {3, 3, 1, 1, 1, 1}, true, true}},
    {"taps over several blocks", {1, 300, 9, 11, 20, {3, 3, 1, 1, 1, 1}, true, false}},
    {"many tiles, full panels", {1, 7, 40, 96, 16, {3, 3, 1, 1, 1, 1}, true, true}},
    {"dilation 2", {1, 6, 21, 19, 9, {3, 3, 2, 2, 2, 2}, true, true}},
    {"dilation beyond the picture", {1, 4, 5, 5, 8, {3, 3, 8, 8, 8, 8}, false, false}},
    {"one output channel", {1, 12, 33, 65, 1, {3, 3, 1, 1, 1, 1}, true, false}},
    {"two output channels, dilated", {1, 5, 11, 30, 2, {3, 3, 2, 2, 2, 2}, false, true}},
    {"one by one", {1, 6, 13, 40, 1, {1, 1, 1, 1, 0, 0}, true, false}},
    {"no padding", {1, 3, 12, 14, 10, {3, 3, 1, 1, 0, 0}, true, true}},
    {"batch of two", {2, 4, 10, 37, 12, {3, 3, 1, 1, 1, 1}, true, true}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FastConvolutionTable : public ::testing::TestWithParam<std::tuple<Case, ConvolutionKernel>> {};

TEST_P(FastConvolutionTable, MatchesThePlainSum) {
  const ConvolutionKernel kernel = std::get<1>(GetParam());
  const ConvolutionKernel best = kelvora::services::matting::fast_convolution_kernel();
  // A CPU whose best kernel is avx512 runs the avx2 rows too; one whose best is avx2 skips the
  // avx512 rows.
  if (best == ConvolutionKernel::none || (kernel == ConvolutionKernel::avx512 && best != kernel))
    GTEST_SKIP() << "this CPU does not run that kernel";
  const Shape& s = std::get<0>(GetParam()).shape;
  const ConvolutionGeometry& g = s.geometry;
  const cv::Mat in = random_blob({s.batch, s.channels, s.height, s.width}, 1);
  const cv::Mat w = random_blob({s.outputs, s.channels, g.kernel_h, g.kernel_w}, 2);
  const cv::Mat b = s.bias ? random_blob({s.outputs}, 3) : cv::Mat();
  const int oh = out_size(s.height, g.pad_top, g.kernel_h, g.dilation_h);
  const int ow = out_size(s.width, g.pad_left, g.kernel_w, g.dilation_w);
  const int out_dims[4] = {s.batch, s.outputs, oh, ow};
  // The fill value lies far from the expected results, so an element the kernel fails to write
  // shows up as a large error.
  cv::Mat out(4, out_dims, CV_32F, cv::Scalar(12345.0f)), expected(4, out_dims, CV_32F), scale(4, out_dims, CV_32F);
  reference(in, w, b, s, expected, scale);

  kelvora::services::matting::fast_convolution(in, w, b, g, s.relu, out, kernel);

  double worst = 0;
  for (size_t i = 0; i < out.total(); ++i) {
    const double error = std::fabs(double(out.ptr<float>()[i]) - double(expected.ptr<float>()[i]));
    // Rounding error grows with the terms added, not with their sum, which may cancel to nearly
    // zero; hence the division by scale. The 1e-6 keeps the divisor above zero.
    worst = std::max(worst, error / (1e-6 + scale.ptr<float>()[i]));
  }
  EXPECT_LT(worst, 1e-5) << "worst error relative to the sum of term sizes";
}

INSTANTIATE_TEST_SUITE_P(Shapes, FastConvolutionTable,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(ConvolutionKernel::avx512, ConvolutionKernel::avx2)),
                         [](const ::testing::TestParamInfo<std::tuple<Case, ConvolutionKernel>>& info) {
                           // GoogleTest wants unique names of letters, digits and underscores, so
                           // other characters are replaced and the kernel is appended: "one by
                           // one" becomes one_by_one_avx2.
                           std::string name = std::get<0>(info.param).name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name + (std::get<1>(info.param) == ConvolutionKernel::avx512 ? "_avx512" : "_avx2");
                         });

// Through a network as the model reader builds it: the convolution and its
// ReLU become one of our layers; a strided convolution stays with OpenCV.
TEST(FastConvolutionNet, TakesPlainConvolutionsAndLeavesStridedOnes) {
  if (!fast_convolution_available()) GTEST_SKIP() << "this CPU has no AVX2; OpenCV's convolution runs";
  struct Row {
    int stride;
    bool ours;
  };
  for (const Row row : {Row{1, true}, Row{2, false}}) {
    SCOPED_TRACE("stride " + std::to_string(row.stride));
    const Shape s{1, 5, 14, 18, 6, {3, 3, 1, 1, 1, 1}, true, true};
    const cv::Mat in = random_blob({1, 5, 14, 18}, 4);
    const cv::Mat w = random_blob({6, 5, 3, 3}, 5);
    const cv::Mat b = random_blob({6}, 6);
    cv::dnn::LayerParams conv;
    conv.set("kernel_size", 3);
    conv.set("pad", 1);
    conv.set("stride", row.stride);
    conv.set("num_output", 6);
    conv.set("bias_term", true);
    // Clones, so that reference() below reads weights the network cannot have changed.
    conv.blobs = {w.clone(), b.clone()};
    cv::dnn::LayerParams relu;
    cv::dnn::Net net;
    const int conv_id = net.addLayerToPrev("conv", "Convolution", conv);
    net.addLayerToPrev("relu", "ReLU", relu);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    net.setInput(in);
    const cv::Mat got = net.forward();

    // OpenCV's own convolution derives from BaseConvolutionLayer, so an empty cast means another
    // layer took its place. That is expected at stride 1 and not at stride 2.
    EXPECT_EQ(net.getLayer(conv_id).dynamicCast<cv::dnn::BaseConvolutionLayer>().empty(), row.ours);
    // Padding 1 on both sides and a 3x3 kernel: stride 1 gives 14 by 18, stride 2 gives 13 / 2 + 1
    // = 7 by 17 / 2 + 1 = 9 in whole numbers.
    const int oh = (14 + 2 - 3) / row.stride + 1, ow = (18 + 2 - 3) / row.stride + 1;
    ASSERT_EQ(got.size[2], oh);
    ASSERT_EQ(got.size[3], ow);
    const int full_dims[4] = {1, 6, 14, 18};
    cv::Mat expected(4, full_dims, CV_32F), scale(4, full_dims, CV_32F);
    reference(in, w, b, s, expected, scale);
    for (int m = 0; m < 6; ++m)
      for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
          // A strided convolution yields every stride-th value of the unstrided one, so one
          // full-size reference serves both rows. At stride 2 the last output, (6, 8), is compared
          // with element (12, 16) of the 14 by 18 result.
          const int gi[4] = {0, m, y, x}, ei[4] = {0, m, y * row.stride, x * row.stride};
          ASSERT_NEAR(got.at<float>(gi), expected.at<float>(ei), 1e-5 * (1 + scale.at<float>(ei)))
              << "channel " << m << " at " << x << "," << y;
        }
  }
}

}  // namespace
