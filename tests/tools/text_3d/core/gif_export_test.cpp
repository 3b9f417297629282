// The turning GIF without a screen: frames read back with giflib (count,
// size, delays, endless loop, white inside and black corners once turned),
// the log lines in order, and the placeholder GIF after a failed base render.
#include "tools/text_3d/core/gif_export.hpp"

#include <opencv2/imgproc.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "imaging/codec.hpp"
#include "support/gif_reader.hpp"
#include "support/temp_dir.hpp"
#include "tools/text_3d/core/job_settings.hpp"

using namespace kelvora;
using namespace kelvora::text_3d;
using kelvora::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The frame's colour at (x, y) as a player shows it.
cv::Vec3b shown_at(const kelvora::testing::GifRead& gif, size_t frame, int x, int y) {
  // Pixels lie row by row, three bytes each: in a picture 200 wide, (2, 2) starts at byte 3 * (2 *
  // 200 + 2) = 1206. The at() calls throw for a frame or start offset that does not exist.
  const uint8_t* p = &gif.frames.at(frame).rgb.at(3 * (static_cast<size_t>(y) * gif.width + x));
  return {p[0], p[1], p[2]};
}

std::vector<std::string> log_messages(const fs::path& log) {
  std::vector<std::string> out;
  std::istringstream in(kelvora::testing::read_file_text(log));
  // Lines of 11 characters or fewer are kept whole, since substr(11) throws on anything shorter
  // than 11.
  for (std::string l; std::getline(in, l);) out.push_back(l.size() > 11 ? l.substr(11) : l);  // after "HH:MM:SS - "
  return out;
}

// The base render inside the application: a red block on transparency,
// 200 x 120 (or no picture at all).
LaunchSettings fake_render(const fs::path& tmp, bool succeed, std::vector<Text3DRenderConfig>* seen) {
  // The lambda keeps the pointer to the caller's vector, so that vector must outlive the launcher
  // that holds these settings.
  LaunchSettings s;
  s.order = LaunchOrder::in_process_first;
  s.temp_dir = tmp;
  s.render_in_process = [succeed, seen](const Text3DRenderConfig& cfg, const fs::path& out) {
    // Recorded before the success check, so a render that is made to fail is still counted.
    seen->push_back(cfg);
    if (!succeed) return false;
    auto img = imaging::Image::create(imaging::Mode::RGBA, 200, 120, cv::Scalar(0, 0, 0, 0));
    // The block covers x 60 to 139 and y 40 to 79, so (100, 60) lies inside it and the corners
    // stay transparent.
    cv::rectangle(img.mat, cv::Rect(60, 40, 80, 40), cv::Scalar(255, 68, 68, 255), cv::FILLED);
    return static_cast<bool>(imaging::write_image_file(img, out));
  };
  return s;
}

// The size differs from the 200 x 120 render on purpose of the checks: the width of a finished GIF
// tells which picture it was made from.
imaging::Image card(const std::string&) {
  return imaging::Image::create(imaging::Mode::RGB, 640, 360, cv::Scalar(28, 29, 31));
}

}  // namespace

TEST(TurningGif, FramesDelaysLoopAndTheLogInOrder) {
  struct Case {
    long long frames;
    int delay_cs;
  };
  // The delay depends on the frame count: 8 and 24 frames are shown for 12 hundredths of a second
  // each, 36 for 10 and 48 for 8. A whole turn of 48 frames thus takes 384 hundredths.
  const Case cases[] = {{8, 12}, {24, 12}, {36, 10}, {48, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    // The GIF goes to a folder of its own, so whatever is found in tmp at the end was left there
    // by the export itself.
    TempDir tmp, out;
    std::vector<Text3DRenderConfig> seen;
    RenderLauncher launcher(fake_render(tmp.path(), true, &seen));
    std::vector<std::string> statuses;
    GifExportHooks hooks{[&](const std::string& s) { statuses.push_back(s); }, card, nullptr};
    GifExportRequest request{default_tool_config(), c.frames, out / "turning.gif", false};
    const auto outcome = run_gif_export(request, launcher, hooks);
    ASSERT_TRUE(outcome.saved) << outcome.failure;
    EXPECT_FALSE(outcome.base_failure);
    // One render serves every frame, whatever their number, and it gets the configuration that
    // build_gif_config makes from the request's.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], build_gif_config(default_tool_config()));

    const auto gif = kelvora::testing::read_gif(out / "turning.gif");
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(static_cast<long long>(gif.frames.size()), c.frames);
    EXPECT_EQ(gif.width, 200);
    EXPECT_EQ(gif.height, 120);
    for (const auto& frame : gif.frames) EXPECT_EQ(frame.delay_cs, c.delay_cs);
    // Zero is the GIF loop extension's value for repeating without end.
    EXPECT_EQ(gif.loop_count, 0);
    // Frame 0: white around the text colour, no black corner.
    EXPECT_GT(shown_at(gif, 0, 2, 2)[0], 240);
    // The source block is (255, 68, 68). The bounds are loose because a GIF frame holds at most
    // 256 colours, so exact values may shift.
    EXPECT_GT(shown_at(gif, 0, 100, 60)[0], 200);
    EXPECT_LT(shown_at(gif, 0, 100, 60)[1], 120);
    // Turned frames: the uncovered corners are black.
    EXPECT_LT(shown_at(gif, 1, 0, 0)[0], 30);
    EXPECT_LT(shown_at(gif, 1, 199, 119)[1], 30);

    // The expected texts contain the frame count, so they are compared for one case only.
    if (c.frames == 8) {
      const auto lines = log_messages(outcome.log_path);
      const std::vector<std::string> head = {"开始生成 8 帧 GIF（新方案：一次渲染+旋转）",
                                             "GIF 优化参数: DPI=80, 字体=96, 厚度=60", "步骤1：渲染一次 3D 文字",
                                             "步骤2：旋转图像生成剩余 7 帧", "生成帧 2/8 (25%)"};
      // Three opening lines, the step 2 line and seven progress lines for frames 2 to 8 fill
      // indexes 0 to 10; the two save lines follow at 11 and 12, which makes 13 at least.
      ASSERT_GE(lines.size(), 13u);
      EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), head);
      EXPECT_EQ(lines[10], "生成帧 8/8 (100%)");
      EXPECT_EQ(lines[11], "步骤3：保存 GIF，共 8 帧");
      EXPECT_EQ(lines[12], "✅ GIF已保存: turning.gif");
      EXPECT_EQ(lines.back(), "日志文件: " + outcome.log_path.string());
      // The status counts the first frame too: 1 of 8 is 12.5 %, shown as 12. Only its presence is
      // checked, not its place among the others.
      EXPECT_NE(std::find(statuses.begin(), statuses.end(), "🎬 生成GIF帧 12%"), statuses.end());
    }
    // The base picture is gone; the log stays.
    for (const auto& e : fs::directory_iterator(tmp.path()))
      EXPECT_EQ(e.path().extension(), ".log") << e.path();
  }
}

TEST(TurningGif, AFailedBaseRenderStillGivesTheTurningCard) {
  TempDir tmp, out;
  std::vector<Text3DRenderConfig> seen;
  RenderLauncher launcher(fake_render(tmp.path(), false, &seen));
  std::string card_message;
  // The status hook is null in this test, so the export has to run without one. The card hook
  // keeps its message for the check below.
  GifExportHooks hooks{nullptr, [&](const std::string& m) {
                         card_message = m;
                         return card(m);
                       },
                       nullptr};
  const auto outcome = run_gif_export({default_tool_config(), 8, out / "card.gif", false}, launcher, hooks);
  // A failed base render and a saved file go together here: saved tells about the GIF,
  // base_failure about the picture it should have turned.
  ASSERT_TRUE(outcome.saved) << outcome.failure;
  ASSERT_TRUE(outcome.base_failure);
  EXPECT_EQ(*outcome.base_failure, "基础帧生成失败（打包环境）");
  // The card's message is the recorded failure with a prefix in front, so the two strings differ.
  EXPECT_EQ(card_message, "基础帧失败: 基础帧生成失败（打包环境）");
  const auto gif = kelvora::testing::read_gif(out / "card.gif");
  EXPECT_EQ(gif.frames.size(), 8u);
  // 640 is the card's width; the block render would have given 200.
  EXPECT_EQ(gif.width, 640);
}

TEST(TurningGif, ASaveThatFailsLeavesNoGifAndSaysWhy) {
  TempDir tmp;
  std::vector<Text3DRenderConfig> seen;
  // The base render succeeds here, so the missing target folder is what makes the export fail.
  RenderLauncher launcher(fake_render(tmp.path(), true, &seen));
  std::vector<std::string> statuses;
  GifExportHooks hooks{[&](const std::string& s) { statuses.push_back(s); }, card, nullptr};
  const auto outcome =
      run_gif_export({default_tool_config(), 8, tmp / "no_such_folder" / "x.gif", false}, launcher, hooks);
  EXPECT_FALSE(outcome.saved);
  ASSERT_FALSE(statuses.empty());
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the reason after it open.
  EXPECT_EQ(statuses.back().rfind("❌ 导出GIF失败: ", 0), 0u) << statuses.back();
  // The export must not create the missing folder either.
  EXPECT_FALSE(fs::exists(tmp / "no_such_folder"));
}
