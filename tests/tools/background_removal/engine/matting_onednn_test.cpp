// The cut-out model's oneDNN runner against OpenCV's own forward pass of the
// same file: small networks that reach the edges of oneDNN's blocking (channel
// counts off its 16-wide blocks, odd sizes, dilations past the picture,
// strides, pooling in ceil mode, resizes to odd sizes, sums, concatenations of
// single channels), the whole U²-Net layout, and the layers it must leave to OpenCV.
#include "tools/background_removal/engine/matting_onednn.hpp"

#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/parallel.hpp"
#include "support/child_run.hpp"
#include "support/onnx_writer.hpp"
#include "support/u2net_layout.hpp"

namespace {

using kelvora::available_cpus;
using kelvora::set_thread_limit;
using kelvora::background_removal::matting::OnednnNetwork;
namespace onnx = kelvora::testing::onnx;
using onnx::Attribute;

std::vector<float> random_values(size_t count, uint64_t seed, float scale = 1.0f) {
  std::vector<float> v(count);
  cv::RNG rng(seed);
  for (float& x : v) x = float(rng.uniform(-1.0, 1.0)) * scale;
  return v;
}

cv::Mat random_blob(int channels, int height, int width, uint64_t seed) {
  const int dims[4] = {1, channels, height, width};
  cv::Mat m(4, dims, CV_32F);
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, -1.0, 1.0);
  return m;
}

// A network written into `g` on input "x"; answers its output's name.
struct Builder {
  onnx::GraphWriter g;
  int fresh_id = 0;
  std::string fresh(const std::string& stem) { return stem + std::to_string(fresh_id++); }

  std::string conv(const std::string& x, int in, int out, int k, std::vector<Attribute> attrs, bool bias = true) {
    const std::string w = fresh("w"), y = fresh("conv");
    g.add_initializer(w, {out, in, k, k}, random_values(size_t(out * in * k * k), uint64_t(fresh_id), 0.5f));
    std::vector<std::string> inputs = {x, w};
    if (bias) {
      inputs.push_back(fresh("b"));
      g.add_initializer(inputs.back(), {out}, random_values(size_t(out), uint64_t(fresh_id)));
    }
    attrs.push_back(Attribute::integers("kernel_shape", {k, k}));
    g.add_node("Conv", inputs, {y}, attrs);
    return y;
  }
  std::string unary(const std::string& op, const std::string& x) {
    const std::string y = fresh(op);
    g.add_node(op, {x}, {y});
    return y;
  }
  std::string pool(const std::string& x, int k, int s, bool ceil) {
    const std::string y = fresh("pool");
    g.add_node("MaxPool", {x}, {y},
               {Attribute::integers("kernel_shape", {k, k}), Attribute::integers("strides", {s, s}),
                Attribute::integer("ceil_mode", ceil ? 1 : 0)});
    return y;
  }
  std::string resize(const std::string& x, float scale_h, float scale_w, const std::string& mode,
                     const std::string& coordinates) {
    const std::string roi = fresh("roi"), scales = fresh("scales"), y = fresh("resize");
    g.add_initializer(roi, {0}, std::vector<float>{});
    g.add_initializer(scales, {4}, std::vector<float>{1, 1, scale_h, scale_w});
    g.add_node("Resize", {x, roi, scales}, {y},
               {Attribute::text("coordinate_transformation_mode", coordinates), Attribute::text("mode", mode)});
    return y;
  }
  std::string join(const std::vector<std::string>& parts) {
    const std::string y = fresh("cat");
    g.add_node("Concat", parts, {y}, {Attribute::integer("axis", 1)});
    return y;
  }
  std::string add(const std::string& a, const std::string& b) {
    const std::string y = fresh("sum");
    g.add_node("Add", {a, b}, {y});
    return y;
  }
};

Attribute pads(int p) { return Attribute::integers("pads", {p, p, p, p}); }
Attribute dilations(int d) { return Attribute::integers("dilations", {d, d}); }
Attribute strides(int s) { return Attribute::integers("strides", {s, s}); }

struct Case {
  const char* name;
  int channels, height, width;
  std::function<std::string(Builder&)> build;
};

const Case kCases[] = {
    {"odd sizes everywhere", 5, 17, 23, [](Builder& b) { return b.unary("Relu", b.conv("x", 5, 3, 3, {pads(1)})); }},
    {"channels past several blocks", 300, 9, 11, [](Builder& b) { return b.conv("x", 300, 20, 3, {pads(1)}); }},
    {"sixteen-wide blocks with a tail", 40, 24, 40,
     [](Builder& b) { return b.unary("Relu", b.conv(b.conv("x", 40, 35, 3, {pads(1)}), 35, 16, 3, {pads(1)})); }},
    {"dilation 2", 6, 21, 19, [](Builder& b) { return b.unary("Relu", b.conv("x", 6, 9, 3, {pads(2), dilations(2)})); }},
    {"dilation beyond the picture", 4, 5, 5,
     [](Builder& b) { return b.conv("x", 4, 8, 3, {pads(8), dilations(8)}, false); }},
    {"one by one, one channel out", 12, 33, 65, [](Builder& b) { return b.conv("x", 12, 1, 1, {}); }},
    {"no padding", 3, 12, 14, [](Builder& b) { return b.unary("Relu", b.conv("x", 3, 10, 3, {})); }},
    {"stride 2", 5, 15, 18, [](Builder& b) { return b.conv("x", 5, 6, 3, {pads(1), strides(2)}); }},
    {"sigmoid fused", 3, 20, 20, [](Builder& b) { return b.unary("Sigmoid", b.conv("x", 3, 1, 3, {pads(1)})); }},
    {"a ReLU the convolution also feeds past", 4, 10, 12,
     [](Builder& b) {
       const std::string c = b.conv("x", 4, 16, 3, {pads(1)});
       return b.join({b.unary("Relu", c), c});
     }},
    {"max pooling in ceil mode on odd sizes", 18, 15, 21,
     [](Builder& b) { return b.pool(b.unary("Relu", b.conv("x", 18, 18, 3, {pads(1)})), 2, 2, true); }},
    {"bilinear resize to odd sizes", 16, 7, 9,
     [](Builder& b) { return b.resize(b.conv("x", 16, 17, 3, {pads(1)}), 3.0f, 2.0f, "linear", "pytorch_half_pixel"); }},
    {"half-pixel resize down", 4, 20, 24,
     [](Builder& b) { return b.resize(b.conv("x", 4, 4, 1, {}), 0.5f, 0.5f, "linear", "half_pixel"); }},
    {"sum of two branches", 8, 16, 16,
     [](Builder& b) {
       const std::string in = b.unary("Relu", b.conv("x", 8, 32, 3, {pads(1)}));
       return b.add(b.unary("Relu", b.conv(in, 32, 32, 3, {pads(2), dilations(2)})), in);
     }},
    {"a sum written over its other term", 8, 16, 16,
     [](Builder& b) {
       const std::string in = b.unary("Relu", b.conv("x", 8, 32, 3, {pads(1)}));
       const std::string mid = b.unary("Relu", b.conv(in, 32, 16, 3, {pads(1)}));
       return b.add(in, b.unary("Relu", b.conv(mid, 16, 32, 3, {pads(2), dilations(2)})));
     }},
    {"a sum whose convolution is read elsewhere too", 4, 9, 10,
     [](Builder& b) {
       const std::string c = b.conv("x", 4, 16, 3, {pads(1)});
       const std::string other = b.conv("x", 4, 16, 1, {});
       return b.join({b.add(c, other), c});
     }},
    {"a decoder's join: the upsampled branch and the encoder's output", 8, 16, 16,
     [](Builder& b) {
       const std::string enc = b.unary("Relu", b.conv("x", 8, 16, 3, {pads(1)}));
       const std::string deep = b.unary("Relu", b.conv(b.pool(enc, 2, 2, false), 16, 32, 3, {pads(1)}));
       const std::string up = b.resize(deep, 2.0f, 2.0f, "linear", "pytorch_half_pixel");
       return b.unary("Relu", b.conv(b.join({up, enc}), 48, 16, 3, {pads(1)}));
     }},
    {"a joined part read again after the join", 4, 10, 12,
     [](Builder& b) {
       const std::string a = b.unary("Relu", b.conv("x", 4, 16, 3, {pads(1)}));
       const std::string c = b.conv("x", 4, 32, 1, {});
       const std::string mixed = b.conv(b.join({a, c}), 48, 16, 3, {pads(1)});
       return b.add(mixed, a);
     }},
    {"the same parts in two joins", 4, 8, 8,
     [](Builder& b) {
       const std::string a = b.conv("x", 4, 16, 3, {pads(1)});
       const std::string c = b.unary("Relu", b.conv("x", 4, 16, 3, {pads(1)}));
       return b.add(b.join({a, c}), b.join({c, a}));
     }},
    {"a sum over a term that lies in a join", 8, 16, 16,
     [](Builder& b) {
       const std::string in = b.unary("Relu", b.conv("x", 8, 32, 3, {pads(1)}));
       const std::string side = b.unary("Relu", b.conv("x", 8, 16, 3, {pads(1)}));
       const std::string mid = b.unary("Relu", b.conv(b.join({in, side}), 48, 16, 3, {pads(1)}));
       return b.add(in, b.unary("Relu", b.conv(mid, 16, 32, 3, {pads(2), dilations(2)})));
     }},
    {"single channels joined then fused", 6, 12, 12,
     [](Builder& b) {
       std::vector<std::string> sides;
       for (int i = 0; i < 6; ++i) sides.push_back(b.conv("x", 6, 1, 3, {pads(1)}));
       return b.unary("Sigmoid", b.conv(b.join(sides), 6, 1, 1, {}));
     }},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The largest difference relative to the largest reference value.
double relative_difference(const cv::Mat& got, const cv::Mat& expected) {
  EXPECT_EQ(got.total(), expected.total());
  if (got.total() != expected.total()) return 1e9;
  double worst = 0, largest = 1;
  for (size_t i = 0; i < expected.total(); ++i) {
    worst = std::max(worst, double(std::fabs(got.ptr<float>()[i] - expected.ptr<float>()[i])));
    largest = std::max(largest, double(std::fabs(expected.ptr<float>()[i])));
  }
  return worst / largest;
}

struct Ran {
  cv::Mat onednn, opencv;
};

// Both runners on one model file and one input, at `threads` threads.
Ran run_both(const std::string& model, const std::string& output, const cv::Mat& blob, int threads) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(model.data()), model.size());
  cv::dnn::Net net = cv::dnn::readNetFromONNX(model.data(), model.size());
  auto compiled = OnednnNetwork::compile(net, bytes, output, blob.size[1], blob.size[2], blob.size[3]);
  EXPECT_TRUE(compiled) << compiled.error();
  if (!compiled) return {};
  set_thread_limit(threads);
  Ran ran;
  ran.onednn = (*compiled)->forward(blob);
  set_thread_limit(0);
  // The reference pass runs on this thread alone: OpenCV's own pool would
  // hand its rows to threads whose hand-over no race detector can see.
  cv::setNumThreads(0);
  cv::dnn::Net plain = cv::dnn::readNetFromONNX(model.data(), model.size());
  plain.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  plain.setInput(blob);
  ran.opencv = plain.forward(output).clone();
  return ran;
}

class OnednnAgainstOpenCv : public ::testing::TestWithParam<Case> {};

TEST_P(OnednnAgainstOpenCv, MatchesOpenCvsForwardPass) {
  const Case& c = GetParam();
  Builder b;
  b.g.add_input("x", {1, c.channels, c.height, c.width});
  const std::string out = c.build(b);
  b.g.add_output(out, {"n", "c", "h", "w"});
  const cv::Mat blob = random_blob(c.channels, c.height, c.width, 7);
  const Ran ran = run_both(b.g.serialize_model(), out, blob, 2);
  ASSERT_FALSE(ran.onednn.empty());
  ASSERT_EQ(ran.onednn.dims, 4);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(ran.onednn.size[i], ran.opencv.size[i]) << "dim " << i;
  EXPECT_LT(relative_difference(ran.onednn, ran.opencv), 2e-5);
}

INSTANTIATE_TEST_SUITE_P(Networks, OnednnAgainstOpenCv, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// The whole U²-Net layout with its channels cut by 8 (to keep it quick),
// compiled for one 320x320 picture, and OpenCV's own pass of the same file.
struct SmallU2net {
  kelvora::testing::U2netModel model;
  std::unique_ptr<OnednnNetwork> network;

  SmallU2net() {
    kelvora::testing::U2netLayoutOptions options;
    options.width_divisor = 8;
    model = kelvora::testing::make_u2net_model(options);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(model.bytes.data()), model.bytes.size());
    cv::dnn::Net net = cv::dnn::readNetFromONNX(model.bytes.data(), model.bytes.size());
    auto compiled = OnednnNetwork::compile(net, bytes, model.fused_output, 3, 320, 320);
    EXPECT_TRUE(compiled) << compiled.error();
    if (compiled) network = std::move(*compiled);
  }
  cv::Mat opencv_output(const cv::Mat& blob) const {
    cv::dnn::Net plain = cv::dnn::readNetFromONNX(model.bytes.data(), model.bytes.size());
    plain.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    plain.setInput(blob);
    return plain.forward(model.fused_output).clone();
  }
};

// What a test asserts of oneDNN's choices (its layouts and kernels) has to
// hold at every instruction set it may pick on some machine: these tests run
// where oneDNN is held to one set (ONEDNN_MAX_CPU_ISA, read once per process),
// in the children that the OnednnNetwork test of the same name starts, one
// per set this CPU has. Run alone (without the variable) they are skipped.
bool held_to_one_instruction_set() { return std::getenv("ONEDNN_MAX_CPU_ISA") != nullptr; }
constexpr const char* kRunByTheParent = "runs in the children of OnednnNetwork's test of the same name";

// The whole layout (channels cut by 8 to keep it quick), at one thread and at
// three: a change of thread count makes the primitives again and changes nothing.
TEST(OnednnAtOneInstructionSet, TheU2netLayoutMatchesOpenCvAtAnyThreadCount) {
  if (!held_to_one_instruction_set()) GTEST_SKIP() << kRunByTheParent;
  SmallU2net u2net;  // the OpenCV network it was compiled from is gone: the runner keeps what it needs
  ASSERT_TRUE(u2net.network);
  auto& compiled = u2net.network;
  compiled->read_others_busy_with([] { return std::nullopt; });  // the team is the setting
  const cv::Mat blob = random_blob(3, 320, 320, 11);
  const cv::Mat expected = u2net.opencv_output(blob);
  for (const int threads : {1, 3, 1}) {
    SCOPED_TRACE(threads);
    set_thread_limit(threads);
    const cv::Mat got = compiled->forward(blob);
    ASSERT_EQ(got.total(), size_t(320 * 320));
    double worst = 0;
    for (size_t i = 0; i < got.total(); ++i)
      worst = std::max(worst, double(std::fabs(got.ptr<float>()[i] - expected.ptr<float>()[i])));
    EXPECT_LT(worst, 1e-4) << "largest difference of the fused mask";
  }
  // Every convolution on one of oneDNN's own kernels: its reference loops
  // (what a fused residual sum gets in oneDNN's blocked layouts) are a hundred times slower.
  std::vector<OnednnNetwork::StepTime> steps;
  (void)compiled->forward_timed(blob, steps);
  for (const auto& step : steps) EXPECT_EQ(step.what.rfind("convolution ref", 0), std::string::npos) << step.what;
  set_thread_limit(0);
}

// The tool runs each cut-out on a thread of its own, and the collage on its
// pool's workers: a network compiled on one thread runs on any other, one
// pass after another, with the same result.
TEST(OnednnNetwork, ANetworkCompiledOnOneThreadRunsOnOthers) {
  set_thread_limit(4);
  SmallU2net u2net;
  ASSERT_TRUE(u2net.network);
  auto& compiled = u2net.network;
  compiled->read_others_busy_with([] { return std::nullopt; });  // the same team for every pass
  const cv::Mat blob = random_blob(3, 320, 320, 5);
  const cv::Mat expected = compiled->forward(blob).clone();
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    cv::Mat got;
    std::thread([&] { got = compiled->forward(blob).clone(); }).join();
    ASSERT_EQ(got.total(), expected.total());
    EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0);
  }
  set_thread_limit(0);
}

TEST(OnednnNetwork, TheTeamIsWhatOtherProgramsLeaveOfTheMachine) {
  using kelvora::background_removal::matting::pass_team;
  struct Case {
    int limit, cpus;
    std::optional<double> others;
    int team;
  };
  const Case cases[] = {
      {8, 8, std::nullopt, 8},  // nothing known: the setting
      {8, 8, 0.3, 8},           // a quiet desktop
      {8, 8, 0.6, 7},
      {8, 8, 4.0, 4},           // half the machine spinning elsewhere
      {8, 8, 3.6, 4},
      {8, 8, 20.0, 1},          // more than the machine: still one
      {2, 8, 4.0, 2},           // the setting stays the upper bound
      {4, 8, 5.0, 3},
      {0, 8, 0.0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " of " + std::to_string(c.cpus) + ", others " +
                 (c.others ? std::to_string(*c.others) : "unknown"));
    EXPECT_EQ(pass_team(c.limit, c.cpus, c.others), c.team);
  }
}

// As the load read before each pass changes, the pass changes its team: each
// team has primitives of its own and works in the same buffers, and the
// result stays OpenCV's.
TEST(OnednnNetwork, APassRunsWithTheTeamTheLoadLeaves) {
  SmallU2net u2net;
  ASSERT_TRUE(u2net.network);
  auto& compiled = u2net.network;
  const cv::Mat blob = random_blob(3, 320, 320, 13);
  const cv::Mat expected = u2net.opencv_output(blob);
  const int cpus = available_cpus();
  set_thread_limit(3);
  const int limit = kelvora::background_removal::matting::pass_threads();  // one under the race detector
  // Others' load as CPUs left free: all of them, one, none, all again.
  for (const int free_cpus : {cpus, 1, 0, cpus, 2}) {
    SCOPED_TRACE(free_cpus);
    compiled->read_others_busy_with([&] { return std::optional<double>(cpus - free_cpus); });
    const cv::Mat got = compiled->forward(blob);
    EXPECT_EQ(compiled->last_threads(), std::clamp(std::min(free_cpus, limit), 1, limit));
    ASSERT_EQ(got.total(), expected.total());
    EXPECT_LT(cv::norm(got, expected, cv::NORM_INF), 1e-4);
  }
  set_thread_limit(0);
}

// A join whose parts each fill whole blocks of its channels costs no copy:
// the parts' producers (convolutions, sums, pooling, resizing) write into the
// join's memory. Where the layout forbids it, the join copies; each such row
// names the condition.
TEST(OnednnAtOneInstructionSet, JoinedPartsAreWrittenWhereTheJoinKeepsThem) {
  if (!held_to_one_instruction_set()) GTEST_SKIP() << kRunByTheParent;
  using Steps = std::vector<OnednnNetwork::StepTime>;
  struct Row {
    const char* name;
    int channels, size;  // of the input
    std::function<std::string(Builder&)> build;
    // Where the join has to copy, read from the layouts the steps write (none: never).
    const char* copies_where;
    std::function<bool(const Steps&)> layout_forbids;
  };
  const auto contains = [](const std::string& text, const char* part) { return text.find(part) != std::string::npos; };
  const Row rows[] = {
      {"a decoder's join: the upsampled branch and the encoder's output", 8, 16,
       [](Builder& b) {
         const std::string enc = b.unary("Relu", b.conv("x", 8, 16, 3, {pads(1)}));
         const std::string deep = b.unary("Relu", b.conv(b.pool(enc, 2, 2, false), 16, 32, 3, {pads(1)}));
         const std::string up = b.resize(deep, 2.0f, 2.0f, "linear", "pytorch_half_pixel");
         return b.unary("Relu", b.conv(b.join({up, enc}), 48, 16, 3, {pads(1)}));
       },
       nullptr, {}},
      {"a pooled branch, a convolution and a residual sum side by side", 8, 32,
       [](Builder& b) {
         const std::string pooled = b.pool(b.unary("Relu", b.conv("x", 8, 16, 3, {pads(1)})), 2, 2, true);
         const std::string half = b.pool("x", 2, 2, true);
         const std::string in = b.unary("Relu", b.conv(half, 8, 32, 3, {pads(1)}));
         const std::string residual = b.add(b.unary("Relu", b.conv(in, 32, 32, 3, {pads(2), dilations(2)})), in);
         const std::string side = b.conv(half, 8, 16, 1, {});
         return b.unary("Relu", b.conv(b.join({pooled, residual, side}), 64, 16, 3, {pads(1)}));
       },
       nullptr, {}},
      {"single channels joined", 6, 12,
       [](Builder& b) {
         std::vector<std::string> sides;
         for (int i = 0; i < 6; ++i) sides.push_back(b.conv("x", 6, 1, 3, {pads(1)}));
         return b.unary("Sigmoid", b.conv(b.join(sides), 6, 1, 1, {}));
       },
       "the one-channel parts are written in blocks of channels: each fills a block of its own, "
       "which the join has not (in plain layout they lie one after another)",
       [&](const Steps& steps) {
         return std::any_of(steps.begin(), steps.end(), [&](const auto& step) {
           return contains(step.what, "convolution") && contains(step.what, " 6>1 ") && contains(step.what, ", nChw");
         });
       }},
      {"one part joined twice", 8, 16,
       [](Builder& b) {
         const std::string a = b.unary("Relu", b.conv("x", 8, 16, 3, {pads(1)}));
         return b.conv(b.join({a, a}), 32, 16, 1, {});
       },
       "one part cannot lie in two places of the join", [](const Steps&) { return true; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Builder b;
    b.g.add_input("x", {1, row.channels, row.size, row.size});
    const std::string out = row.build(b);
    b.g.add_output(out, {"n", "c", "h", "w"});
    const std::string model = b.g.serialize_model();
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(model.data()), model.size());
    cv::dnn::Net net = cv::dnn::readNetFromONNX(model.data(), model.size());
    auto compiled = OnednnNetwork::compile(net, bytes, out, row.channels, row.size, row.size);
    ASSERT_TRUE(compiled) << compiled.error();
    const cv::Mat blob = random_blob(row.channels, row.size, row.size, 3);
    Steps steps;
    const cv::Mat got = (*compiled)->forward_timed(blob, steps);
    std::string copies;
    for (const auto& step : steps)
      if (step.what.rfind("concat", 0) == 0) copies += "\n  " + step.what;
    if (row.layout_forbids && row.layout_forbids(steps))
      EXPECT_FALSE(copies.empty()) << "written in place, though " << row.copies_where;
    else
      EXPECT_TRUE(copies.empty()) << "still a copy:" << copies;
    // What the parts wrote where the join keeps them is what OpenCV computes.
    cv::dnn::Net plain = cv::dnn::readNetFromONNX(model.data(), model.size());
    plain.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    plain.setInput(blob);
    EXPECT_LT(relative_difference(got, plain.forward(out)), 2e-5);
  }
}

// The tests above, once per instruction set this CPU has, each set in a
// process of its own. Prints the sets it ran.
void run_at_every_instruction_set(const std::string& test) {
  __builtin_cpu_init();
  struct Set {
    const char* name;  // as ONEDNN_MAX_CPU_ISA takes it
    bool here;
  };
  const Set sets[] = {
      {"SSE41", __builtin_cpu_supports("sse4.1") != 0},
      {"AVX2", __builtin_cpu_supports("avx2") != 0},
      {"AVX512_CORE", __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")},
  };
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string ran;
  for (const Set& set : sets) {
    if (!set.here) continue;
    SCOPED_TRACE(set.name);
    const auto run = kelvora::testing::run_child({self, "--gtest_filter=OnednnAtOneInstructionSet." + test},
                                                 {std::string("ONEDNN_MAX_CPU_ISA=") + set.name});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out << run.err;
    ran += std::string(ran.empty() ? "" : " ") + set.name;
  }
  ASSERT_FALSE(ran.empty()) << "the CPU has none of SSE4.1, AVX2, AVX-512";
  std::printf("%s ran with ONEDNN_MAX_CPU_ISA = %s\n", test.c_str(), ran.c_str());
  ::testing::Test::RecordProperty("instruction_sets", ran);
}

TEST(OnednnNetwork, TheU2netLayoutMatchesOpenCvAtAnyThreadCount) {
  run_at_every_instruction_set("TheU2netLayoutMatchesOpenCvAtAnyThreadCount");
}

TEST(OnednnNetwork, JoinedPartsAreWrittenWhereTheJoinKeepsThem) {
  run_at_every_instruction_set("JoinedPartsAreWrittenWhereTheJoinKeepsThem");
}

// What oneDNN would compute differently stays with OpenCV, and the reason names the layer.
TEST(OnednnNetwork, RefusesLayersItWouldRunDifferently) {
  struct Row {
    const char* name;
    std::function<std::string(Builder&)> build;
    const char* reason;
  };
  const Row rows[] = {
      {"nearest resize", [](Builder& b) { return b.resize(b.conv("x", 3, 4, 1, {}), 2, 2, "nearest", "asymmetric"); },
       "nearest"},
      {"corner-aligned resize",
       [](Builder& b) { return b.resize(b.conv("x", 3, 4, 1, {}), 2, 2, "linear", "align_corners"); },
       "align_corners"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Builder b;
    b.g.add_input("x", {1, 3, 8, 8});
    const std::string out = row.build(b);
    b.g.add_output(out, {"n", "c", "h", "w"});
    const std::string model = b.g.serialize_model();
    cv::dnn::Net net = cv::dnn::readNetFromONNX(model.data(), model.size());
    auto compiled = OnednnNetwork::compile(
        net, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(model.data()), model.size()), out, 3, 8, 8);
    ASSERT_FALSE(compiled);
    EXPECT_NE(compiled.error().find(row.reason), std::string::npos) << compiled.error();
    EXPECT_NE(compiled.error().find("Resize"), std::string::npos) << compiled.error();
  }
}

TEST(OnednnNetwork, RefusesABlobOfAnotherShape) {
  Builder b;
  b.g.add_input("x", {1, 3, 8, 8});
  const std::string out = b.conv("x", 3, 2, 1, {});
  b.g.add_output(out, {"n", "c", "h", "w"});
  const std::string model = b.g.serialize_model();
  cv::dnn::Net net = cv::dnn::readNetFromONNX(model.data(), model.size());
  auto compiled = OnednnNetwork::compile(
      net, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(model.data()), model.size()), out, 3, 8, 8);
  ASSERT_TRUE(compiled) << compiled.error();
  EXPECT_THROW((*compiled)->forward(random_blob(3, 8, 9, 1)), std::invalid_argument);
  EXPECT_EQ((*compiled)->forward(random_blob(3, 8, 8, 1)).total(), size_t(2 * 8 * 8));
}

}  // namespace
