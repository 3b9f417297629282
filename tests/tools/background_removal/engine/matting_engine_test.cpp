// The cut-out service over a model the test writes: input "input.1"; the first
// output is sigmoid(k·(r − b)) of the normalised input, the six side outputs
// its inverse, and the names say nothing of their order.
#include "tools/background_removal/engine/matting_engine.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <fstream>
#include <thread>

#include "core/digest.hpp"
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "support/capture.hpp"
#include "services/logging/logger.hpp"
#include "tools/background_removal/engine/model_store.hpp"
#include "support/loopback_server.hpp"
#include "support/matting_fixtures.hpp"
#include "support/onnx_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/u2net_layout.hpp"

using namespace kelvora;
using namespace kelvora::services;
using namespace kelvora::background_removal;
using imaging::Image;
using imaging::ImagePtr;
using imaging::Mode;
using kelvora::testing::LoopbackServer;
using kelvora::testing::TempDir;
namespace onnx = kelvora::testing::onnx;
namespace fs = std::filesystem;

namespace {

using kelvora::testing::alpha_stats;
using kelvora::testing::AlphaStats;
using kelvora::testing::red_minus_blue_model;
using kelvora::testing::red_square_on_blue;

// Mode and size are compared first because cv::norm throws on matrices of different size. NORM_INF
// is the largest absolute difference over all channels, so 0 means an exact match, with no
// tolerance.
bool same_pixels(const Image& a, const Image& b) {
  return a.mode == b.mode && a.mat.size() == b.mat.size() && cv::norm(a.mat, b.mat, cv::NORM_INF) == 0;
}

// Each test gets a fresh fixture, hence its own folder and its own request count. Tests keep
// stores and engines as locals, so these are gone before the folder and the server are.
class MattingEngineTest : public ::testing::Test {
 protected:
  MattingEngineTest() {
#if defined(__SANITIZE_THREAD__)
    // OpenCV's own worker threads (TBB) synchronise in ways ThreadSanitizer
    // cannot see; the engine's threads are what is checked here.
    cv::setNumThreads(1);
#endif
    // This gives the store entry a source that really answers, so a download attempt would show up
    // in the server's request count.
    server.serve("/u2net.onnx", kelvora::testing::Reply::bytes("never fetched"));
    // The folder must exist before store_for runs: an ofstream creates no folders, and the write
    // there is not checked.
    fs::create_directories(dir / "models");
  }

  // A store whose u2net entry is the given model bytes (size and digest), the
  // file written unless told otherwise.
  std::unique_ptr<background_removal::ModelStore> store_for(const std::string& entry_bytes,
                                        std::optional<std::string> file_bytes = std::nullopt) {
    background_removal::ModelStoreSetup setup;
    setup.model_dir = dir / "models";
    // Size and digest come from entry_bytes while the file on disk may come from file_bytes.
    // Passing two different strings therefore gives a store whose model file fails its check.
    setup.models = {{"u2net", background_removal::ModelEntry{.fname = "u2net.onnx", .size = entry_bytes.size(),
                                         .md5 = digest::md5_hex(entry_bytes), .sources = {server.url("/u2net.onnx")}}}};
    // Each lookup answers "not set", so variables on the machine running the tests cannot reach
    // the store this way.
    setup.environment = [](const char*) { return std::nullopt; };
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the store is built. Truncating matters to tests that call this several times in one
    // folder.
    std::ofstream(dir / "models" / "u2net.onnx", std::ios::binary | std::ios::trunc)
        << file_bytes.value_or(entry_bytes);
    return std::make_unique<background_removal::ModelStore>(std::move(setup));
  }

  TempDir dir;
  LoopbackServer server;
};

}  // namespace

TEST(MattingTables, ModesFormatsAndSignature) {
  // The loop below indexes without a bounds check, so a wrong count has to end the test here.
  ASSERT_EQ(background_removal::matting_models().size(), 3u);
  const MattingMode expected[] = {{"极速", "u2net", "低分辨率处理，速度最快", "🚀", 512},
                                  {"通用", "u2net", "平衡速度和质量，推荐使用", "⚖️", 1024},
                                  {"高质量", "u2net", "高分辨率处理，质量最佳", "💎", 2048}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(background_removal::matting_models()[i].name, expected[i].name);
    EXPECT_EQ(background_removal::matting_models()[i].description, expected[i].description);
    EXPECT_EQ(background_removal::matting_models()[i].icon, expected[i].icon);
    EXPECT_EQ(background_removal::matting_models()[i].max_size, expected[i].max_size);
  }
  // This name is not in the table above, yet it resolves to the first row instead of failing.
  EXPECT_EQ(background_removal::matting_mode("快速").name, "极速");
  EXPECT_EQ(background_removal::matting_mode("高质量").max_size, 2048);
  // The extension is matched whatever its case, and only the longer spelling of TIFF is accepted.
  EXPECT_TRUE(background_removal::is_supported_format("a/B.JPEG"));
  EXPECT_TRUE(background_removal::is_supported_format("c.tiff"));
  EXPECT_FALSE(background_removal::is_supported_format("c.tif"));
  EXPECT_FALSE(background_removal::is_supported_format("c.gif"));

  const std::string model = red_minus_blue_model();
  // The signature is read straight from the serialized bytes, with no store or engine involved.
  // The argument is a view, so the string must stay alive during the call.
  const auto sig = background_removal::read_model_signature({reinterpret_cast<const uint8_t*>(model.data()), model.size()});
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_EQ(sig->input_name, "input.1");
  EXPECT_EQ(sig->input_dims, (std::vector<int64_t>{1, 3, 320, 320}));
  EXPECT_EQ(sig->output_name, "d0");
  // Bytes that do not parse must come back as an empty result with an error, not as a signature
  // with blank fields.
  const std::string junk = "not a model at all";
  EXPECT_FALSE(background_removal::read_model_signature({reinterpret_cast<const uint8_t*>(junk.data()), junk.size()}));
}

TEST_F(MattingEngineTest, CutsARedSquareOutOfBlueAtTheInputSize) {
  auto store = store_for(red_minus_blue_model());
  background_removal::MattingEngine engine(*store);
  struct Case {
    Mode mode;
    bool split;  // grey has no red or blue for the model to tell apart
  };
  for (const Case& c : {Case{Mode::RGB, true}, Case{Mode::RGBA, true}, Case{Mode::L, false}}) {
    SCOPED_TRACE(imaging::mode_name(c.mode));
    const auto input = std::make_shared<const Image>(red_square_on_blue(c.mode));
    const CutoutResult result = engine.remove_background_image(input, "通用");
    // A failed cut-out hands back the input itself, so the checks below mean something only once
    // this holds.
    ASSERT_TRUE(result.cut_out) << result.reason;
    EXPECT_TRUE(result.reason.empty());
    const Image& out = *result.image;
    EXPECT_EQ(out.mode, Mode::RGBA);
    EXPECT_EQ(out.width(), 200);
    EXPECT_EQ(out.height(), 150);
    // The colours are the input's own, not darkened by the mask.
    const Image rgba = imaging::convert(*input, Mode::RGBA);
    // The planes are split so that the three colours can be compared exactly while alpha, which is
    // meant to differ, is left out.
    std::vector<cv::Mat> got, want;
    cv::split(out.mat, got);
    cv::split(rgba.mat, want);
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(cv::norm(got[size_t(ch)], want[size_t(ch)], cv::NORM_INF), 0);
    if (c.split) {
      const AlphaStats s = alpha_stats(out);
      // A sigmoid nears 0 and 1 without reaching them, so the bounds leave some room: 250 of 255
      // is about 0.98, and 5 is about 0.02.
      EXPECT_GE(s.inside_min, 250);
      EXPECT_LE(s.outside_max, 5);
    }
    if (c.mode == Mode::RGB) imaging::write_image_file(out, kelvora::testing::artifacts_dir() / "background_removal_engine_cutout.png");
  }
}

TEST_F(MattingEngineTest, ClearPixelsStayClearAndFlatPicturesGiveAnEvenAlpha) {
  auto store = store_for(red_minus_blue_model());
  background_removal::MattingEngine engine(*store);
  Image rgba = red_square_on_blue(Mode::RGBA);
  // The hole is pure red, the colour this model scores highest, so a clear result there has to
  // come from the input's own alpha and not from the mask.
  cv::rectangle(rgba.mat, cv::Rect(60, 50, 20, 20), cv::Scalar(255, 0, 0, 0), cv::FILLED);  // a clear hole
  const auto hole = engine.remove_background_image(std::make_shared<const Image>(rgba));
  ASSERT_TRUE(hole.cut_out);
  // Row 60, column 70 is the middle of the hole (60 + 10 across, 50 + 10 down). With four bytes a
  // pixel, its alpha is byte 4 * 70 + 3 = 283 of the row.
  EXPECT_EQ(hole.image->mat.ptr<uint8_t>(60)[4 * 70 + 3], 0);

  struct Case {
    const char* what;
    cv::Scalar colour;
  };
  // Flat pictures have a value range of zero, and black also has a maximum of zero, so scaling by
  // either would divide by nothing and could fill the alpha with NaN.
  for (const Case& c : {Case{"one colour", {120, 80, 200}}, Case{"black", {0, 0, 0}}, Case{"white", {255, 255, 255}}}) {
    SCOPED_TRACE(c.what);
    const auto flat = std::make_shared<const Image>(Image::create(Mode::RGB, 64, 48, c.colour));
    const auto result = engine.remove_background_image(flat);
    ASSERT_TRUE(result.cut_out) << result.reason;
    std::vector<cv::Mat> planes;
    cv::split(result.image->mat, planes);
    double lo = 0, hi = 0;
    cv::minMaxLoc(planes[3], &lo, &hi);
    EXPECT_EQ(lo, hi);  // finite and the same everywhere
  }
}

TEST_F(MattingEngineTest, NoCutOutGivesBackTheVeryInputWithoutAnyRequest) {
  const std::string model = red_minus_blue_model();
  std::string wrong = model;
  // Flipping one bit keeps the length, so the size still agrees with the entry and only the digest
  // can refuse the file.
  wrong[wrong.size() / 2] ^= 1;
  struct Case {
    const char* what;
    std::optional<std::string> file;
  };
  for (const Case& c : {Case{"no model", std::nullopt}, Case{"wrong digest", wrong}}) {
    SCOPED_TRACE(c.what);
    // store_for writes a file in either case. For "no model" it is an empty one, which the next
    // line removes.
    auto store = store_for(model, c.file.value_or(""));
    if (!c.file) fs::remove(dir / "models" / "u2net.onnx");
    background_removal::MattingEngine engine(*store);
    kelvora::testing::CapturedStream log;
    logger().set_stream(log.get());
    const auto input = std::make_shared<const Image>(red_square_on_blue(Mode::RGB));
    const auto result = engine.remove_background_image(input);
    const auto bytes = imaging::encode_image(*input, imaging::ImageFormat::PNG);
    const auto from_bytes = engine.remove_background_bytes(*bytes);
    // The logger outlives this loop pass and the captured stream does not, so it must be detached
    // before log goes out of scope.
    logger().set_stream(nullptr);
    // Comparing pointers shows that the caller gets the same object back, not an equal copy.
    EXPECT_EQ(result.image.get(), input.get());
    EXPECT_FALSE(result.cut_out);
    EXPECT_EQ(result.reason, "抠图已跳过：本地模型 u2net 未就绪（请先点「下载模型」走国内代理下载）");
    EXPECT_NE(log.text().find("WARNING: [智能抠图] " + result.reason), std::string::npos);
    EXPECT_NE(log.text().find("ERROR: [智能抠图] " + result.reason), std::string::npos);  // the bytes form
    EXPECT_EQ(from_bytes.bytes, *bytes);
    EXPECT_FALSE(from_bytes.cut_out);
    // A refused model must leave nothing in the cache, or a later call could take it for ready.
    EXPECT_FALSE(engine.has_cached_session("u2net"));
  }
  // The count covers both cases and both call forms, four calls in all. Asking for a cut-out must
  // not start a download, even though the entry names a source.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(MattingEngineTest, AFailedLoadIsNotCachedAndTheNextCallLoadsAgain) {
  // Size and digest are not the point here: an entry without them trusts any file.
  background_removal::ModelStoreSetup setup;
  setup.model_dir = dir / "models";
  setup.models = {{"u2net", background_removal::ModelEntry{.fname = "u2net.onnx"}}};
  background_removal::ModelStore store(std::move(setup));
  background_removal::MattingEngine engine(store);
  const auto input = std::make_shared<const Image>(red_square_on_blue(Mode::RGB));
  struct Case {
    const char* what;
    std::string model;
    bool cut_out;
    std::string reason;
  };
  // The order matters because all cases share one engine and one file path. The two failures come
  // first, so the success at the end shows that neither was remembered; a good session loaded
  // first would stay cached and hide them.
  const Case cases[] = {
      {"another input layout", red_minus_blue_model(224), false, "抠图已跳过：模型 u2net 就绪但会话创建失败"},
      {"not a model", "garbage", false, "抠图已跳过：模型 u2net 就绪但会话创建失败"},
      {"the model", red_minus_blue_model(), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(dir / "models" / "u2net.onnx", std::ios::binary | std::ios::trunc) << c.model;
    const auto result = engine.remove_background_image(input);
    EXPECT_EQ(result.cut_out, c.cut_out);
    EXPECT_EQ(result.reason, c.reason);
    // The expected cut_out value serves here too: a session is cached exactly when the cut-out
    // worked.
    EXPECT_EQ(engine.has_cached_session("u2net"), c.cut_out);
  }
}

TEST_F(MattingEngineTest, BytesInPngOut) {
  auto store = store_for(red_minus_blue_model());
  background_removal::MattingEngine engine(*store);
  const auto png = imaging::encode_image(red_square_on_blue(Mode::RGB), imaging::ImageFormat::PNG);
  const auto result = engine.remove_background_bytes(*png, "高质量");
  ASSERT_TRUE(result.cut_out) << result.reason;
  // The bytes form must return PNG, a format that can carry the new alpha channel.
  EXPECT_EQ(imaging::detect_format(result.bytes), imaging::ImageFormat::PNG);
  const auto decoded = imaging::decode_image(result.bytes);
  ASSERT_TRUE(decoded);
  const AlphaStats s = alpha_stats(*decoded);
  EXPECT_GE(s.inside_min, 250);
  EXPECT_LE(s.outside_max, 5);

  const std::vector<uint8_t> junk = {1, 2, 3};
  const auto refused = engine.remove_background_bytes(junk);
  EXPECT_FALSE(refused.cut_out);
  EXPECT_EQ(refused.bytes, junk);
  // rfind with position 0 is a "starts with" test. The rest of the message depends on the
  // decoder's own error text, so it is not pinned down.
  EXPECT_EQ(refused.reason.rfind("外部抠图接口调用失败: ", 0), 0u);
}

TEST_F(MattingEngineTest, TwoFirstAskersCauseOneLoad) {
  auto store = store_for(red_minus_blue_model());
  background_removal::MattingEngine engine(*store);
  kelvora::testing::CapturedStream log;
  logger().set_stream(log.get());
  // The line counted below has to get past the logger's threshold. The threshold is put back after
  // the joins because later tests use the same logger.
  logger().set_threshold(LogLevel::Info);
  std::shared_ptr<background_removal::MattingSession> a, b;
  // Each thread writes only its own pointer, and both are read after the joins, so the test needs
  // no lock. Either thread may be the one that loads.
  std::thread ta([&] { a = engine.get_cached_session("u2net"); });
  std::thread tb([&] { b = engine.get_cached_session("u2net"); });
  ta.join();
  tb.join();
  logger().set_threshold(LogLevel::Warning);
  logger().set_stream(nullptr);
  ASSERT_TRUE(a);
  // The one that came second must receive the first one's session, not a second session that
  // behaves alike.
  EXPECT_EQ(a, b);
  const std::string text = log.text();
  const std::string line = "[智能抠图] 模型会话已缓存: u2net";
  const auto first = text.find(line);
  EXPECT_NE(first, std::string::npos);
  // Searching from one past the first match finds a second load if there was one. Had the first
  // search failed, npos + 1 wraps to 0 and the search is still valid.
  EXPECT_EQ(text.find(line, first + 1), std::string::npos);
}

TEST_F(MattingEngineTest, FourThreadsAtOnceMatchASerialRun) {
  auto store = store_for(red_minus_blue_model());
  background_removal::MattingEngine engine(*store);
  std::vector<ImagePtr> inputs;
  for (int i = 0; i < 4; ++i) {
    Image img = red_square_on_blue(Mode::RGB);
    // The red patch starts at x = 10, 30, 50 and 70, so the four inputs differ and results swapped
    // between threads would be noticed.
    cv::rectangle(img.mat, cv::Rect(10 + 20 * i, 10, 30, 30), cv::Scalar(255, 0, 0), cv::FILLED);
    inputs.push_back(std::make_shared<const Image>(img));
  }
  // parallel is sized up front so that each thread assigns its own element and the vector never
  // reallocates under them.
  std::vector<ImagePtr> serial, parallel(4);
  // The serial run uses the default mode and the threads name one. At 200 x 150 the pictures are
  // below even the smallest max_size, 512, so the two runs are expected to agree exactly.
  for (const auto& in : inputs) serial.push_back(engine.remove_background_image(in).image);
  std::vector<std::thread> threads;
  // The index is captured by value, since the loop variable moves on while the threads run.
  for (size_t i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { parallel[i] = engine.remove_background_image(inputs[i], "极速").image; });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < 4; ++i) {
    // A failed cut-out returns the input pointer. Without this check, a serial and a parallel run
    // that both failed would compare equal and pass.
    ASSERT_NE(parallel[i], inputs[i]);
    EXPECT_TRUE(same_pixels(*serial[i], *parallel[i])) << i;
  }
}

TEST_F(MattingEngineTest, TheU2netLayoutLoadsAndTheFusedOutputIsRead) {
  kelvora::testing::U2netLayoutOptions options;
  // Convolution weights grow with input times output channels, so a divisor of 16 leaves roughly
  // 1/256 of them: under 1 MB instead of about 176 MB, with the same layers and connections.
  options.width_divisor = 16;
  const auto net = kelvora::testing::make_u2net_model(options);
  auto store = store_for(net.bytes);
  background_removal::MattingEngine engine(*store);
  auto session = engine.get_cached_session("u2net");
  ASSERT_TRUE(session);
  // The layout has seven outputs, and the engine must read the one the graph lists first, whatever
  // its name.
  EXPECT_EQ(session->signature().output_name, net.fused_output);
  EXPECT_TRUE(session->on_onednn());
  const auto result = engine.remove_background_image(std::make_shared<const Image>(red_square_on_blue(Mode::RGB)));
  ASSERT_TRUE(result.cut_out) << result.reason;
  // The weights are random, so the mask itself means nothing; only success and the restored width
  // can be checked.
  EXPECT_EQ(result.image->width(), 200);
}

// A layer oneDNN would run differently (a nearest-neighbour resize) leaves the
// whole network with OpenCV: the cut-out is still made, and the log says why.
TEST_F(MattingEngineTest, ANetworkOneDnnCannotRunIsCutOutByOpenCv) {
  onnx::GraphWriter g;
  g.add_input("input.1", {1, 3, 320, 320});
  // The 1x1 kernel computes 2r - 2b for each pixel. A normalised difference of 2 gives a logit of
  // 4 and a sigmoid of about 0.98; a difference of -2 gives about 0.02.
  g.add_initializer("w", {1, 3, 1, 1}, std::vector<float>{2, 0, -2});
  g.add_initializer("roi", {0}, std::vector<float>{});
  // All scales are 1, so the resize changes neither size nor values. The mask stays that of the
  // plain model while the graph still contains a nearest-neighbour layer.
  g.add_initializer("scales", {4}, std::vector<float>{1, 1, 1, 1});
  g.add_node("Conv", {"input.1", "w"}, {"logit"}, {onnx::Attribute::integers("kernel_shape", {1, 1})});
  g.add_node("Resize", {"logit", "roi", "scales"}, {"same"},
             {onnx::Attribute::text("mode", "nearest"), onnx::Attribute::text("coordinate_transformation_mode", "asymmetric")},
             "keep");
  g.add_node("Sigmoid", {"same"}, {"d0"});
  g.add_output("d0", {1, 1, 320, 320});
  auto store = store_for(g.serialize_model());
  background_removal::MattingEngine engine(*store);
  kelvora::testing::CapturedStream log;
  logger().set_stream(log.get());
  auto session = engine.get_cached_session("u2net");
  logger().set_stream(nullptr);
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->on_onednn());
  // The message must name the layer and its type. "keep" is the node name given above, which is
  // why that node has one.
  EXPECT_NE(log.text().find("模型交由 OpenCV 运行（oneDNN 不能运行它：层 onnx_node!keep（Resize）"), std::string::npos)
      << log.text();
  const auto result = engine.remove_background_image(std::make_shared<const Image>(red_square_on_blue(Mode::RGB)));
  ASSERT_TRUE(result.cut_out) << result.reason;
  const AlphaStats stats = alpha_stats(*result.image);
  // These are the bounds used for the ordinary model, so falling back to OpenCV may not cost mask
  // quality.
  EXPECT_GE(stats.inside_min, 250);
  EXPECT_LE(stats.outside_max, 5);
}
