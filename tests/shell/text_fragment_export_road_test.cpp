// The text fragment tool's "单张导出" in the whole application under Xvfb,
// walked as a user reported it: text typed, "纹理映射", the mapping strength
// dragged down, a 4000 x 3000 backdrop loaded, then two exports. The picture
// on the screen is the one the file holds, an export changes nothing on the
// screen (neither the picture nor the corner handles), and a second export
// writes the same file. Events go to the real widgets; the screen's picture
// is read from the preview card's photo, the handles from the canvas items,
// the exports from their files.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "imaging/resample.hpp"
#include "services/threads/async_processor.hpp"
#include "shell/app_road_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tools/framework/simple_preview.hpp"
#include "tools/text_fragment/text_fragment_mosaic_module.hpp"
#include "ui/themed/themed.hpp"
#include "ui/tk/photo.hpp"

using namespace kelvora;
namespace th = kelvora::ui::themed;
namespace tf = kelvora::text_fragment;

namespace {

class TextFragmentExportRoadTest : public kelvora::testing::AppRoadTest {
 protected:
  void TearDown() override {
    tool_.reset();
    AppRoadTest::TearDown();
  }

  tf::Config cfg() { return tool_->config.snapshot(); }
  // No timer of the tool waits and no render runs.
  bool idle() {
    for (const auto& s : tool_->pending_slots())
      if (s.find("timer") != std::string::npos && s != "canvas_retry_timer") return false;
    return services::async_processor().get_stats().pending_tasks == 0 && !tool_->bg_gen_running() &&
           !tool_->preview_work_pending();
  }
  // Idle, and no render started during a quiet period after it: a preview
  // asked for with no delay leaves no timer to see, only a new render.
  bool calm() {
    for (int round = 0; round < 100; ++round) {
      const int renders = tool_->renders_started();
      if (!pump_until([&] { return idle(); }, 60.0)) return false;
      pump_for(0.2);
      if (tool_->renders_started() == renders && idle()) return true;
    }
    return false;
  }
  // The picture the preview card shows (its photo, without the canvas items drawn over it).
  imaging::Image screen() {
    auto photo = ui::tk::read_photo(tk(), tool_->simple_preview->photo_name());
    EXPECT_TRUE(photo) << photo.error();
    return photo ? imaging::convert(*photo, imaging::Mode::RGB) : imaging::Image{};
  }
  // The handles' canvas items: type, coordinates and every option, in stacking order.
  std::vector<std::string> handle_items() {
    std::vector<std::string> out;
    const std::string c = tool_->canvas;
    for (const auto& item : tk().split_list(tk().run({c, "find", "withtag", "tfm_handles"})).value())
      out.push_back(tk().run({c, "type", item}) + " | " + tk().run({c, "coords", item}) + " | " +
                    tk().run({c, "itemconfigure", item}));
    return out;
  }
  // "单张导出" into `file`, the save dialog answered with it, and the
  // written picture (opaque: the backdrop is under every pixel).
  imaging::Image export_to(const std::filesystem::path& file) {
    dialogs_->save_answers = {file.string()};
    const size_t answered = boxes_.size();
    click(tool_->simple_preview->export_button);
    EXPECT_TRUE(pump_until([&] { return boxes_.size() > answered; }));
    EXPECT_EQ(boxes_.empty() ? "" : boxes_.back(), "成功");
    // The Return that confirmed the save dialog is released once the dialog
    // has gone, over the main window, whose focus is back where the user
    // left it: in the text box they typed in. (Under Xvfb no window manager
    // hands the focus back; the test does.)
    const std::string box = tool_->widgets().text_textbox->text_path();
    EXPECT_TRUE(focus_on(box));
    tk().run({"event", "generate", box, "<KeyRelease>", "-keysym", "Return"});
    EXPECT_TRUE(calm());
    auto saved = imaging::decode_image_file(file);
    EXPECT_TRUE(saved) << saved.error();
    if (!saved) return {};
    EXPECT_EQ(saved->mode, imaging::Mode::RGBA);
    return imaging::convert(*saved, imaging::Mode::RGB);
  }
  // The share of pixels whose colour differs by more than 24 in some channel
  // once both pictures are reduced to `size`. A quarter of the export's size
  // averages the micro text into the band's tone, so the card's resampling
  // and the export's pixels agree, while the band's extent, its tone and any
  // handles painted in show plainly.
  static double share_apart(const imaging::Image& a, const imaging::Image& b, cv::Size size) {
    const imaging::Image ra = imaging::resize(a, size.width, size.height, imaging::Filter::Bilinear);
    const imaging::Image rb = imaging::resize(b, size.width, size.height, imaging::Filter::Bilinear);
    int apart = 0;
    for (int y = 0; y < size.height; ++y)
      for (int x = 0; x < size.width; ++x) {
        const auto pa = ra.mat.at<cv::Vec3b>(y, x), pb = rb.mat.at<cv::Vec3b>(y, x);
        int d = 0;
        for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int(pa[c]) - int(pb[c])));
        apart += d > 24;
      }
    return double(apart) / (size.width * size.height);
  }

  std::shared_ptr<tf::TextFragmentMosaicModule> tool_;
};

}  // namespace

TEST_F(TextFragmentExportRoadTest, TheScreenIsWhatTheFileHoldsAndAnExportChangesNothingOnIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  click(nav_button("text_fragment_mosaic"));
  ASSERT_TRUE(pump_until([&] {
    tool_ = shown_tool<tf::TextFragmentMosaicModule>();
    return tool_ && tool_->current_image && !tool_->canvas.empty();
  }));
  ASSERT_TRUE(calm());
  const auto& w = tool_->widgets();

  // The text, as an input method hands it over.
  ASSERT_TRUE(type_into(w.text_textbox->text_path(), "", [&] { return cfg()["text"].get<std::string>(); },
                        "错觉文字"));
  ASSERT_TRUE(calm());
  choose(w.render_mode_menu, 1);
  ASSERT_EQ(cfg()["render_mode"], "纹理映射");
  ASSERT_TRUE(calm());
  // "映射强度" dragged from its knob to the left end of its track.
  {
    th::Slider* strength = w.mapping_strength_slider;
    ASSERT_TRUE(wait_until_shown(strength));
    const int width = std::stoi(tk().run({"winfo", "width", strength->path()}));
    const int y = std::stoi(tk().run({"winfo", "height", strength->path()})) / 2;
    const int knob = static_cast<int>(width * (strength->get() - 0.1) / 0.9);
    tk().run({"event", "generate", strength->path(), "<ButtonPress-1>", "-x", knob, "-y", y});
    for (int x = knob; x > 0; x -= std::max(1, knob / 6))
      tk().run({"event", "generate", strength->path(), "<B1-Motion>", "-x", x, "-y", y, "-state", 256});
    tk().run({"event", "generate", strength->path(), "<B1-Motion>", "-x", 0, "-y", y, "-state", 256});
    tk().run({"event", "generate", strength->path(), "<ButtonRelease-1>", "-x", 0, "-y", y, "-state", 256});
    ASSERT_LT(cfg()["mapping_strength"].get<double>(), 0.2);
  }
  ASSERT_TRUE(calm());

  // A 4000 x 3000 backdrop through "📤": the output takes its size within the memory budget.
  {
    const auto photo = dir_.path() / "large.png";
    ASSERT_TRUE(imaging::write_image_file(kelvora::testing::make_photo(4000, 3000), photo));
    dialogs_->file_answers = {{photo.string()}};
    click(w.upload_button);
    ASSERT_TRUE(pump_until([&] { return cfg()["use_uploaded_image"] == true; }, 60.0));
    ASSERT_TRUE(calm());
  }
  const auto [width, height] = tf::canvas_size(cfg());
  ASSERT_LT(width, 1000);
  ASSERT_NEAR(double(width) / height, 4.0 / 3.0, 0.01);
  ASSERT_TRUE(tool_->perspective_points.has_value());

  const imaging::Image before = screen();
  const std::vector<std::string> handles_before = handle_items();
  ASSERT_EQ(handles_before.size(), 5u);  // the outline and four discs
  const cv::Size common(width / 4, height / 4);
  screenshot("text_fragment_export_1_before");

  const imaging::Image first = export_to(dir_.path() / "first.png");
  ASSERT_EQ(first.mat.size(), cv::Size(width, height));
  const imaging::Image after = screen();
  screenshot("text_fragment_export_2_after");
  const imaging::Image second = export_to(dir_.path() / "second.png");
  const imaging::Image after_second = screen();
  ASSERT_TRUE(imaging::write_image_file(first, kelvora::testing::artifacts_dir() / "text_fragment_export_file.png"));

  const double file_vs_screen = share_apart(first, before, common);
  const double screen_after = share_apart(after, before, common);
  const double screen_after_second = share_apart(after_second, before, common);
  const double files = share_apart(second, first, common);
  std::printf("[ export ] %dx%d; coarse pixels apart: file/screen %.4f, screen after/before %.4f and %.4f, "
              "second/first file %.4f\n",
              width, height, file_vs_screen, screen_after, screen_after_second, files);
  EXPECT_LT(file_vs_screen, 0.01);
  EXPECT_LT(screen_after, 0.01);
  EXPECT_LT(screen_after_second, 0.01);
  // Nothing in this mode is laid out at random: the second file is the first.
  EXPECT_EQ(cv::norm(second.mat, first.mat, cv::NORM_INF), 0.0);

  EXPECT_EQ(handle_items(), handles_before);
}
