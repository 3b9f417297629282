// A large collage saved in the whole application under Xvfb: while the file
// is composed and written, the window keeps answering (a Tcl heartbeat goes
// on ticking), the shared progress window is on screen and the save button
// cannot start a second save; the box follows, and the file holds exactly
// the picture the compositor makes of the same layers.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <opencv2/core.hpp>

#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "shell/collage_app_fixture.hpp"
#include "support/tcl_heartbeat.hpp"
#include "tools/collage/core/composition.hpp"

using namespace kelvora;
using kelvora::testing::CollageAppTest;
namespace fs = std::filesystem;

namespace {

class CollageSaveLiveTest : public CollageAppTest {
 protected:
  // The Tk path of the top-level window titled `title`, anywhere in the
  // window tree ("" when none).
  std::string toplevel_titled(const std::string& title) {
    std::vector<std::string> pending = {"."};
    while (!pending.empty()) {
      const std::string parent = pending.back();
      pending.pop_back();
      auto children = tk().split_list(tk().run({"winfo", "children", parent}));
      if (!children) continue;
      for (const std::string& path : *children) {
        if (tk().run({"winfo", "class", path}) == "Toplevel" && tk().run({"wm", "title", path}) == title) return path;
        pending.push_back(path);
      }
    }
    return "";
  }
};

}  // namespace

TEST_F(CollageSaveLiveTest, ALargeSaveLeavesTheWindowLiveShowsProgressAndWritesTheComposition) {
  open_collage();
  upload(cw().background_button, {write_picture("bg.png", kelvora::testing::make_photo(4000, 3000)).string()});
  upload(cw().material_button, {write_picture("m1.png", kelvora::testing::disc_on_white(600, 400)).string()});
  upload(cw().material_button, {write_picture("m2.png", kelvora::testing::disc_on_white(300, 300)).string()});
  ASSERT_EQ(model().layers.size(), 2u);
  ASSERT_TRUE(pump_until([&] { return tool_->pending_slots().empty(); }));
  // The picture the compositor makes of these layers, taken before the save.
  std::vector<collage::PuzzleLayer> layers = model().layers;
  const auto background = model().background_image;
  const std::string fit = model().bg_fit_mode;
  const auto [canvas_w, canvas_h] = tool_->preview_canvas_size();

  const fs::path file = dir_ / "out" / "large.png";
  fs::create_directories(file.parent_path());
  const size_t boxes_before = dialogs_->messages().size();
  kelvora::testing::TclHeartbeat heartbeat(tk());
  dialogs_->save_answers.push_back(file.string());
  click(cw().save_button);
  heartbeat.restart_gap();
  const int ticks_at_click = heartbeat.ticks();

  // The save is in flight: no box yet, the progress window up, the button off.
  ASSERT_EQ(dialogs_->messages().size(), boxes_before) << last_message_title() << ": " << last_message();
  const std::string window = toplevel_titled("保存拼图作品");
  ASSERT_FALSE(window.empty());
  EXPECT_FALSE(enabled(cw().save_button));
  bool shown = false;
  int ticks_while_saving = 0;
  ASSERT_TRUE(pump_until(
      [&] {
        if (dialogs_->messages().size() > boxes_before) return true;
        if (!shown && tk().run({"winfo", "exists", window}) == "1") {
          shown = tk().run({"winfo", "viewable", window}) == "1";
          if (shown) screenshot("collage_save_progress", window);  // for a person to look at
        }
        ticks_while_saving = heartbeat.ticks() - ticks_at_click;
        return false;
      },
      300.0));
  const int gap = heartbeat.largest_gap_ms();
  std::printf("[ collage save ] heartbeat: %d ticks while saving, largest gap %d ms\n", ticks_while_saving, gap);
  EXPECT_TRUE(shown);
  EXPECT_GE(ticks_while_saving, 3);
  EXPECT_EQ(last_message_title(), "保存成功") << last_message();
  EXPECT_EQ(tk().run({"winfo", "exists", window}), "0");
  EXPECT_TRUE(enabled(cw().save_button));

  // Pixel for pixel what the compositor makes of the same layers.
  collage::MaskCache masks{96};
  const imaging::Image expected =
      collage::compose_final_image(layers, background, fit, canvas_w, canvas_h, masks);
  auto saved = imaging::decode_image_file(file);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->width(), 4000);
  ASSERT_EQ(saved->height(), 3000);
  const imaging::Image read = imaging::convert(*saved, expected.mode);
  cv::Mat difference;
  cv::absdiff(read.mat, expected.mat, difference);
  EXPECT_EQ(cv::countNonZero(difference.reshape(1)), 0);
}
