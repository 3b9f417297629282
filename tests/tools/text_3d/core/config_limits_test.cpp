// The 3D text renderer's configuration from outside: a document nested
// 100,000 levels deep is refused by every reader of it (the worker program,
// its entry, the application as the spawned render process) with the unreadable
// configuration's exit code; numbers no sane configuration holds (angles of
// 1e308 degrees, huge depths, sizes and frame counts, negative sizes, NaN,
// infinity) still give a picture of the text through the worker program and
// through the reduced render inside the application, and the tool-side
// formulas keep them within their ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "imaging/codec.hpp"
#include "platform/subprocess_utils.hpp"
#include "support/child_run.hpp"
#include "support/temp_dir.hpp"
#include "tools/text_3d/core/job_settings.hpp"
#include "tools/text_3d/core/render_launch.hpp"
#include "tools/text_3d/core/render_output.hpp"
#include "tools/text_3d/core/render_worker.hpp"

using namespace kelvora::text_3d;
using kelvora::testing::run_child;
using kelvora::testing::TempDir;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

const std::string kWorker = KELVORA_TEXT3D_WORKER;
constexpr int kLevels = 100'000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string deep_members() {
  std::string s;
  for (int i = 0; i < kLevels; ++i) s += "{\"a\":";
  return s + "1" + std::string(kLevels, '}');
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }
std::string last_line(const std::string& text) {
  const size_t end = text.find_last_not_of('\n');
  const size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// A light render: two letters, fast quality, a small figure.
json light() {
  return {{"text", "Hi"}, {"render_quality", "快速"}, {"dpi", 60}, {"font_size", 80}, {"extrude_depth", 20},
          {"figure_width", 8.0}, {"figure_height", 6.0}, {"ao_enabled", false}};
}

// Opaque pixels of a rendered file: the text's ink.
size_t ink_of(const fs::path& png) {
  auto img = kelvora::imaging::decode_image_file(png);
  if (!img) return 0;
  size_t ink = 0;
  for (int y = 0; y < img->height(); ++y)
    for (int x = 0; x < img->width(); ++x) ink += img->mat.at<cv::Vec4b>(y, x)[3] == 255;
  return ink;
}

std::string row_name(const char* key, double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%s = %g", key, value);
  return text;
}

RenderOptions quiet() { return {[](const std::string&) {}, [](const std::string&) {}, false}; }

}  // namespace

TEST(Text3DConfigLimits, ADeepConfigurationIsRefusedByEveryReaderOfIt) {
  TempDir dir;
  struct Input {
    const char* name;
    std::string text;
  };
  const std::vector<Input> inputs = {
      {"arrays", std::string(kLevels, '[') + std::string(kLevels, ']')},
      {"members", deep_members()},
      {"deep beside the text", R"({"text":"Hi","style":)" + deep_members() + "}"},
  };
  const fs::path out = dir / "out.png";
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.name);
    const fs::path file = dir / "deep.json";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << in.text;

    // The worker program, from a file.
    const auto run = run_child({kWorker, file.string(), out.string()});
    EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
    EXPECT_EQ(first_line(run.out).rfind("[Worker] 解析配置失败: ", 0), 0u) << first_line(run.out);

    // Its entry, with the text as the argument itself.
    std::vector<std::string> lines;
    const int code = run_render_worker({"worker", in.text, out.string()},
                                       [&](const std::string& l) { lines.push_back(l); }, {}, {});
    EXPECT_EQ(code, 2);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[Worker] 解析配置失败: ", 0), 0u) << lines[0];

    // The application as the spawned render process, the text on its standard input.
    kelvora::platform::ChildProcess::Options options;
    options.input = in.text;
    auto started = kelvora::platform::ChildProcess::start(
        {KELVORA_APPLICATION, std::string("--kelvora-worker=") + kSpawnedRenderTask, out.string()}, options);
    ASSERT_TRUE(started) << started.error();
    auto child = std::move(started).value();
    const auto answer = child->communicate(120.0);
    ASSERT_FALSE(answer.timed_out);
    EXPECT_EQ(child->returncode().value_or(-1), 2);
    const json result = json::parse(last_line(kelvora::platform::decode_text_output(answer.stdout_data)));
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["error"].get<std::string>().rfind("[Worker] 解析配置失败: ", 0), 0u) << result;
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST(Text3DConfigLimits, ALongRunOfMembersStillReads) {
  TempDir dir;
  std::string text = R"({"text":"  ")";
  for (int i = 0; i < 60'000; ++i) text += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  std::vector<std::string> lines;
  // Read, then a blank text renders nothing: exit code 1, not 2.
  EXPECT_EQ(run_render_worker({"worker", text, (dir / "o.png").string()},
                              [&](const std::string& l) { lines.push_back(l); }, {}, {}),
            1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("[Worker] 开始渲染3D文字", 0), 0u) << lines[0];
}

struct BadNumber {
  const char* key;
  double value;
  bool through_worker = true;  // NaN and infinity have no JSON text: inside the application only
};

const BadNumber kBadNumbers[] = {
    {"view_elevation", 1e308},
    {"view_elevation", -1e308},
    {"view_azimuth", 1e308},
    {"rotation_x", 1e308},
    {"rotation_y", -1e308},
    {"rotation_z", 1e308},
    {"rotation_z", 7.3e307},
    {"edge_width", 1e6},
    {"edge_width", 1e308},
    {"extrude_depth", 9e18},
    {"extrude_depth", -9e18},
    {"dpi", 9e18},
    {"dpi", -1e18},
    {"font_size", 1e308},
    {"figure_width", -5.0},
    {"ssaa", 1e308},
    {"text_scale", -1e308},
    {"height_boost", 1e308},
    {"ao_strength", 1e308},
    {"view_azimuth", kNaN, false},
    {"rotation_x", kInf, false},
    {"view_elevation", -kInf, false},
    {"edge_width", kInf, false},
};

TEST(Text3DConfigLimits, BadNumbersStillGiveAPictureOfTheTextFromTheWorkerProgram) {
  TempDir dir;
  for (const auto& row : kBadNumbers) {
    if (!row.through_worker) continue;
    SCOPED_TRACE(row_name(row.key, row.value));
    json cfg = light();
    cfg[row.key] = row.value;
    cfg["show_edges"] = true;
    const fs::path out = dir / "worker.png";
    fs::remove(out);
    // The configuration as a short text of its own, like the 41-byte one that crashed the worker.
    const auto run = run_child({kWorker, cfg.dump(), out.string()});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_GT(ink_of(out), 100u);
  }
}

TEST(Text3DConfigLimits, BadNumbersStillGiveAPictureOfTheTextInsideTheApplication) {
  TempDir dir;
  LaunchSettings settings;
  settings.temp_dir = dir.path();
  settings.render_in_process = [](const Text3DRenderConfig& cfg, const fs::path& out) {
    return render_3d_text_in_process(cfg, out, quiet());
  };
  RenderLauncher launcher(settings);
  for (const auto& row : kBadNumbers) {
    SCOPED_TRACE(row_name(row.key, row.value));
    json cfg = light();
    cfg[row.key] = row.value;
    cfg["show_edges"] = true;
    const fs::path out = dir / "inside.png";
    fs::remove(out);
    // The reduced render that a failed worker, or the packaged build, falls back to.
    ASSERT_NO_THROW(launcher.render_reduced_in_process(cfg, out));
    EXPECT_GT(ink_of(out), 100u);
  }
}

TEST(Text3DConfigLimits, ToolFormulasKeepBadNumbersInTheirRanges) {
  struct Row {
    const char* name;
    json cfg;
  };
  const Row rows[] = {
      {"huge font size", {{"font_size", 1e308}}},
      {"huge negative font size", {{"font_size", -1e308}}},
      {"negative font size", {{"font_size", -5}}},
      {"huge depth", {{"extrude_depth", 1e308}}},
      {"huge dpi", {{"dpi", 1e308}}},
      {"huge frame count", {{"gif_frames", 1e18}}},
      {"huge integer frame count", {{"gif_frames", 9'000'000'000'000'000'000LL}}},
      {"negative frame count", {{"gif_frames", -7}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const json gif = build_gif_config(row.cfg);
    EXPECT_GE(gif["font_size"].get<long long>(), -9'200'000'000'000'000'000LL);
    EXPECT_LE(gif["font_size"].get<long long>(), 100);
    if (row.cfg.contains("font_size") && row.cfg["font_size"].get<double>() > 0) {
      EXPECT_EQ(gif["font_size"].get<long long>(), 100);
    }
    EXPECT_LE(gif["extrude_depth"].get<long long>(), 60);
    const json retry = build_cheaper_retry_config(row.cfg);
    EXPECT_GE(retry["dpi"].get<long long>(), 96);
    EXPECT_GE(retry["font_size"].get<long long>(), 90);
    EXPECT_GE(retry["extrude_depth"].get<long long>(), 24);
    for (bool warm : {false, true}) {
      const double t = calculate_dynamic_timeout(row.cfg, warm);
      EXPECT_TRUE(t >= 60.0 && t <= 300.0) << t;  // NaN fails both
    }
    const long long frames = gif_frame_count(row.cfg);
    EXPECT_GE(frames, 1);
    EXPECT_LE(frames, kMaxGifFrames);
  }
  EXPECT_EQ(gif_frame_count(json{{"gif_frames", 24}}), 24);
  EXPECT_EQ(gif_frame_count(json{{"gif_frames", 1e18}}), kMaxGifFrames);
}

TEST(Text3DConfigLimits, AFigureTooLargeForAnyResolutionIsCutToTheCanvasBudget) {
  struct Row {
    double width, height;
  };
  for (const Row& r : {Row{1e308, 11.0}, Row{11.0, 1e308}, Row{1e308, 1e308}, Row{1e9, 1e-9}}) {
    SCOPED_TRACE(row_name("width", r.width) + ", " + row_name("height", r.height));
    const CanvasSize size = canvas_size(r.width, r.height, 200, 1.0);
    EXPECT_GE(size.width, 1);
    EXPECT_GE(size.height, 1);
    EXPECT_LE(static_cast<long long>(size.width) * size.height, kMaxCanvasPixels);
  }
}
