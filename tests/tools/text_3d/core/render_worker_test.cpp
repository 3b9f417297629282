// Whole renders: in the test process and through the worker program.
#include "tools/text_3d/core/render_worker.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "imaging/codec.hpp"
#include "support/child_run.hpp"
#include "support/temp_dir.hpp"
#include "tools/text_3d/core/job_settings.hpp"

using namespace kelvora::text_3d;
using kelvora::testing::run_child;
using kelvora::testing::TempDir;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Renders whole pictures in two ways, by calling render_3d_text_in_process and by starting the
// worker program through run_child, then compares the files, log lines, exit codes and peak
// memory. Each test works in its own TempDir, so leftover files can be checked exactly. Captured
// collects the log of renders in this process, while the worker's log is read from its standard
// output.
const std::string kWorker = KELVORA_TEXT3D_WORKER;

// A final newline adds no empty entry, and empty output gives an empty vector, so callers check
// for that before using the first line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The tool's default request as a render inside the application sees it.
json reduced_default() { return build_reduced_config(build_preview_config(default_tool_config())); }

// The callback from options() points back at this object, which must therefore outlive the render.
// A temporary Captured().options() inside the call is enough, because it lives until the full
// expression ends. Lines from several renders add up in the same vector.
struct Captured {
  std::vector<std::string> lines;
  RenderOptions options() {
    return {[this](const std::string& l) { lines.push_back(l); }, [](const std::string&) {}, false};
  }
};

TEST(Render3D, BlankTextFailsWithoutWritingAnyFile) {
  TempDir dir;
  Captured log;
  EXPECT_FALSE(render_3d_text_in_process(json{{"text", " \n "}}, dir / "p.png", log.options()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // Counted before the second render, which appends to the same log.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1], "[Worker] 未生成3D数据");
  EXPECT_FALSE(render_3d_text_in_process(json::object(), dir / "p.png", log.options()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Render3D, WorkerAndInProcessRendersAreByteIdenticalWithTheEightLogLines) {
  TempDir dir;
  const json cfg = reduced_default();
  Captured log;
  ASSERT_TRUE(render_3d_text_in_process(cfg, dir / "inside.png", log.options()));
  const fs::path p = dir / "worker.png";
  // The configuration travels as JSON text in the argument; other tests pass the path of a file
  // instead.
  const auto run = run_child({kWorker, cfg.dump(), p.string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(kelvora::testing::read_file_text(p), kelvora::testing::read_file_text(dir / "inside.png"));
  for (const char* still : {".stage1.png", ".stage2.png"}) EXPECT_TRUE(fs::exists(p.string() + still)) << still;
  // The reduced configuration has ssaa 1.0; the intermediate file must not remain in any case,
  // while the two stage stills do.
  EXPECT_FALSE(fs::exists(p.string() + ".hires.png"));

  const auto out = lines_of(run.out);
  const std::vector<std::string> expected_starts = {
      "[Worker] 开始渲染3D文字，输出: " + p.string(),
      "[Worker] 阶段预览保存: " + p.string() + ".stage1.png",
      "[Worker] 使用3D实体渲染，点数: ",
      "[Worker] 体素降级: voxel_size=",
      "[Worker] 创建体素网格: (",
      "[Worker] 阶段轮廓预览保存: " + p.string() + ".stage2.png",
      "[Worker] 3D实体渲染完成，体素数: ",
      "[Worker] 渲染完成，已保存: " + p.string(),
  };
  ASSERT_EQ(out.size(), expected_starts.size()) << run.out;
  // rfind with position 0 matches only at the start, so this is a prefix test that leaves out the
  // counts and sizes ending some of the lines.
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].rfind(expected_starts[i], 0), 0u) << out[i];
  EXPECT_NE(out[2].find("(preview_fast=True)"), std::string::npos);
  // The same lines as the render inside the process, apart from the path.
  ASSERT_EQ(log.lines.size(), out.size());
  // The voxel line contains no path, so it can be compared whole: both renders must settle on the
  // same voxel size.
  EXPECT_EQ(log.lines[3], out[3]);

  auto picture = kelvora::imaging::decode_image_file(p);
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->mode, kelvora::imaging::Mode::RGBA);
  // The canvas is 16 × 12 inches at the effective 130 dpi of the reduced configuration.
  EXPECT_LT(picture->width(), 2080);  // cropped from the 2080 × 1560 canvas
}

TEST(Render3D, WorkerArgumentsAndExitCodes) {
  TempDir dir;
  std::ofstream(dir / "broken.json") << "{\"text\": \"Kelvora\",";
  std::ofstream(dir / "good.json") << json{{"text", "Hi"}, {"render_quality", "快速"}, {"dpi", 60}}.dump();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    const char* first_line;  // prefix
    bool picture;
  };
  const std::string out = (dir / "out.png").string();
  // Exit code 2 means the configuration could not be read as a JSON object, 1 means too few
  // arguments or nothing to render, and 0 means a picture was written. The first argument may be
  // JSON text or a file path, and a fourth argument is ignored.
  const Case cases[] = {
      {"one argument", {kWorker, "{}"}, 1, "用法: text_3d_render_worker <config_json> <output_path>", false},
      {"broken JSON file", {kWorker, (dir / "broken.json").string(), out}, 2, "[Worker] 解析配置失败: ", false},
      {"JSON that is no object", {kWorker, "[1, 2]", out}, 2, "[Worker] 解析配置失败: ", false},
      {"blank text", {kWorker, "{\"text\": \"  \"}", out}, 1, "[Worker] 开始渲染3D文字", false},
      {"configuration file", {kWorker, (dir / "good.json").string(), out, "ignored"}, 0, "[Worker] 开始渲染3D文字", true},
      {"OPEN3D engine", {kWorker, R"({"text": "3D", "render_engine": "OPEN3D", "dpi": 60})", out}, 0,
       "[Worker] 开始渲染3D文字", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one output path, so an earlier picture must go first or the existence check
    // would see it.
    fs::remove(out);
    const auto run = run_child(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    const auto lines = lines_of(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind(c.first_line, 0), 0u) << lines[0];
    EXPECT_EQ(fs::exists(out), c.picture);
    if (std::string(c.name) == "OPEN3D engine") {
      // Asking for this engine still succeeds with a picture; the log only notes that it is not
      // available.
      EXPECT_NE(run.out.find("Open3D 不可用"), std::string::npos);
    }
  }
}

TEST(Render3D, SupersamplingHalvesTheCropAndLeavesNoIntermediateFile) {
  TempDir dir;
  // Depth 60 is below the bands that raise dpi, so 60 dpi holds and the default 14 inch width
  // gives the 840-pixel canvas.
  json cfg = {{"text", "Kelvora"}, {"render_quality", "快速"}, {"dpi", 60}, {"extrude_depth", 60}};
  cfg["ssaa"] = 1.0;
  ASSERT_TRUE(render_3d_text_in_process(cfg, dir / "one.png", Captured().options()));
  cfg["ssaa"] = 2.0;
  ASSERT_TRUE(render_3d_text_in_process(cfg, dir / "two.png", Captured().options()));
  EXPECT_FALSE(fs::exists(dir / "two.png.hires.png"));
  const auto one = kelvora::imaging::decode_image_file(dir / "one.png");
  const auto two = kelvora::imaging::decode_image_file(dir / "two.png");
  ASSERT_TRUE(one && two);
  // The same content at twice the resolution, halved again. The pads
  // differ: 16 px around the 840-pixel canvas, 24 (the most) around the
  // 1680-pixel one, which halving makes 12.
  EXPECT_NEAR(two->width(), one->width() - 8, 2);
  EXPECT_NEAR(two->height(), one->height() - 8, 2);
}

TEST(Render3D, HugeTextAndHugeFigureStayUnderOneGigabyte) {
  TempDir dir;
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "Kelvora3D ";
  struct Case {
    const char* name;
    json cfg;
  };
  // Unclamped, the second figure would be 200,000 pixels on each side, or 160 GB at four bytes a
  // pixel. The reader's limits of 16.5 × 12.5 inches keep it to at most 3300 × 2500 before
  // supersampling.
  const Case cases[] = {
      {"10,000 characters", {{"text", long_text}, {"render_quality", "高清"}}},
      {"1000 × 1000 in figure", {{"text", "Kelvora"}, {"figure_width", 1000}, {"figure_height", 1000}, {"dpi", 200}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // worker opens it.
    std::ofstream(dir / "cfg.json") << c.cfg.dump();
    // A separate process makes the peak memory that of this render alone, without what the test
    // program itself has used.
    const auto run = run_child({kWorker, (dir / "cfg.json").string(), (dir / "huge.png").string()});
    // Rendering or refusing are both acceptable here; a crash or an unreadable configuration is
    // not.
    EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 1) << run.err;
    // The peak is in kilobytes, so 1024 × 1024 of them are the one gigabyte.
    EXPECT_LT(run.peak_rss_kb, 1024L * 1024L) << run.out;
    RecordProperty(std::string("peak_kb_") + (c.name[0] == '1' && c.name[1] == '0' ? "text" : "figure"),
                   std::to_string(run.peak_rss_kb));
    std::printf("%s: exit %d, peak %.0f MB\n", c.name, run.exit_code, run.peak_rss_kb / 1024.0);
  }
}

}  // namespace

namespace {

// Inside the application a preview render and the GIF export's render may
// run at the same time: neither may disturb the other.
TEST(Render3D, TwoRendersAtOnceGiveWhatEachGivesAlone) {
  TempDir dir;
  // The two requests differ in text, quality and dpi, and only the second sets a colour, so state
  // leaking from one render into the other would change the bytes.
  const json a = {{"text", "Kelvora"}, {"render_quality", "快速"}, {"dpi", 60}};
  const json b = {{"text", "三维"}, {"render_quality", "标准"}, {"dpi", 70}, {"text_color", "#3366FF"}};
  ASSERT_TRUE(render_3d_text_in_process(a, dir / "a_alone.png", Captured().options()));
  ASSERT_TRUE(render_3d_text_in_process(b, dir / "b_alone.png", Captured().options()));
  // Interference depends on timing, so one matching round would prove little.
  for (int round = 0; round < 3; ++round) {
    bool ok_a = false, ok_b = false;
    std::thread ta([&] { ok_a = render_3d_text_in_process(a, dir / "a_together.png", Captured().options()); });
    std::thread tb([&] { ok_b = render_3d_text_in_process(b, dir / "b_together.png", Captured().options()); });
    // Both joins come before the assertion: a failed one returns from the test, and destroying a
    // running std::thread ends the program. They also make the two flags safe to read.
    ta.join();
    tb.join();
    ASSERT_TRUE(ok_a && ok_b);
    EXPECT_EQ(kelvora::testing::read_file_text(dir / "a_together.png"), kelvora::testing::read_file_text(dir / "a_alone.png")) << round;
    EXPECT_EQ(kelvora::testing::read_file_text(dir / "b_together.png"), kelvora::testing::read_file_text(dir / "b_alone.png")) << round;
  }
}

}  // namespace
