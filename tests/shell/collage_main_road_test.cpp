// The free collage's main road, end to end, as a user walks it in the whole
// application under Xvfb: open the tool, a large background, a material, a
// drag with magnetic alignment, scale, rotation, opacity and effects, a corner
// warp, undo and redo, the cut-out (a fake service behind the real progress
// window) and the save through the (scripted) dialog. Each step keeps a
// picture in build/artifacts/collage_road_<nn>_<step>.png; the saved file is
// kept as collage_road_saved.png.
#include <gtest/gtest.h>

#include <filesystem>

#include "imaging/codec.hpp"
#include "shell/collage_app_fixture.hpp"
#include "ui/themed/themed.hpp"

using namespace kelvora;
using kelvora::testing::CollageAppTest;
namespace fs = std::filesystem;
namespace th = kelvora::ui::themed;

namespace {

// The pictures' sizes: under ThreadSanitizer every pixel loop is
// instrumented, so the road walks there with a quarter of the pixels.
#if defined(__SANITIZE_THREAD__)
constexpr int kShrink = 2;
#else
constexpr int kShrink = 1;
#endif
constexpr int kBackgroundWidth = 2400 / kShrink, kBackgroundHeight = 1600 / kShrink;
constexpr int kMaterialWidth = 600 / kShrink, kMaterialHeight = 400 / kShrink;

class CollageMainRoadTest : public CollageAppTest {
 protected:
  // A press on the slider at `fraction` of its width, then the release.
  void slide(th::Slider* slider, double fraction) {
    const int width = std::stoi(tk().run({"winfo", "width", slider->path()}));
    const int height = std::stoi(tk().run({"winfo", "height", slider->path()}));
    const int x = int(fraction * width);
    tk().run({"event", "generate", slider->path(), "<ButtonPress-1>", "-x", x, "-y", height / 2});
    tk().run({"event", "generate", slider->path(), "<ButtonRelease-1>", "-x", x, "-y", height / 2});
    tk().update_idletasks();
  }
  void step_picture(const std::string& stem) {
    pump_until([&] { return tool_->pending_slots().empty(); });
    screenshot("collage_road_" + stem);
  }
};

}  // namespace

TEST_F(CollageMainRoadTest, FromAnEmptyCanvasToASavedPicture) {
  open_collage();
  EXPECT_GT(canvas_items("empty_hint"), 0);
  step_picture("01_open");

  // A large background (2400 x 1600; half of each side under ThreadSanitizer).
  upload(cw().background_button,
         {write_picture("background.png", kelvora::testing::make_photo(kBackgroundWidth, kBackgroundHeight)).string()});
  ASSERT_TRUE(model().background_image);
  EXPECT_EQ(model().background_image->width(), kBackgroundWidth);
  EXPECT_EQ(canvas_items("empty_hint"), 0);
  step_picture("02_background");

  // A material: layer_001, current, with its four handles.
  upload(cw().material_button, {write_picture("material.png", kelvora::testing::disc_on_white(kMaterialWidth, kMaterialHeight)).string()});
  ASSERT_EQ(model().layers.size(), 1u);
  EXPECT_EQ(model().layers[0].id, "layer_001");
  EXPECT_EQ(text_of(cw().transform_target), "layer_001");
  EXPECT_GT(canvas_items("perspective_layer_001"), 0);
  step_picture("03_material");

  // A drag with magnetic alignment: guide lines while dragging, one entry after.
  click(cw().snap);
  ASSERT_TRUE(tool_->snap_enabled());
  {
    // A new material sits centred in the content area: away from the centre
    // in steps larger than the snap distance, then back to 3 px off it.
    auto [x, y] = layer_centre("layer_001");
    press(x, y);
    for (int i = 1; i <= 3; ++i) motion(x + 15.0 * i, y + 10.0 * i);
    motion(x + 3, y - 2);
    EXPECT_GT(canvas_items("snap_line"), 0);
    step_picture("04_drag_guides");
    release(x, y);
    EXPECT_EQ(canvas_items("snap_line"), 0);
    EXPECT_EQ(model().history.back().action, "拖拽移动图层");
  }

  // Scale, rotation, opacity and the effects, through their sliders.
  slide(cw().scale, 0.3);
  slide(cw().rotation, 0.6);
  slide(cw().opacity, 0.8);
  slide(cw().edge_fade, 0.2);
  slide(cw().corner_radius, 0.4);
  {
    const auto& layer = model().layers[0];
    EXPECT_NE(layer.scale, 1.0);
    EXPECT_NE(layer.rotation, 0.0);
    EXPECT_LT(layer.opacity, 1.0);
    EXPECT_GT(layer.edge_fade_radius, 0);
    EXPECT_GT(layer.corner_radius, 1);
  }
  step_picture("05_transform_effects");

  // A corner warp: the first handle dragged outwards.
  {
    const auto& points = *model().layers[0].perspective_points;
    const double hx = points[0].x, hy = points[0].y;
    press(hx, hy);
    ASSERT_TRUE(tool_->perspective_dragging());
    for (int i = 1; i <= 5; ++i) motion(hx - 8.0 * i, hy - 5.0 * i);
    release(hx - 40, hy - 25);
    EXPECT_TRUE(model().layers[0].perspective_modified);
    EXPECT_EQ(model().history.back().action, "调整透视变换");
  }
  step_picture("06_corner_warp");

  // Undo and redo through the layer card's buttons.
  {
    const int index = model().history_index;
    click(cw().undo);
    EXPECT_EQ(model().history_index, index - 1);
    EXPECT_FALSE(model().layers[0].perspective_modified);
    click(cw().redo);
    EXPECT_EQ(model().history_index, index);
    EXPECT_TRUE(model().layers[0].perspective_modified);
  }
  step_picture("07_undo_redo");

  // The cut-out from the canvas menu.
  {
    const auto before = model().layers[0].original_image;
    const size_t messages = dialogs_->messages().size();
    dialogs_->yes_no_answers.push_back(true);
    const auto [x, y] = layer_centre("layer_001");
    ASSERT_TRUE(invoke_menu_entry(x, y, "✂️ 智能抠图"));
    ASSERT_TRUE(pump_until([&] { return dialogs_->messages().size() > messages; }));
    EXPECT_EQ(last_message_title(), "成功");
    EXPECT_NE(model().layers[0].original_image, before);
    EXPECT_EQ(model().history.back().action, "智能抠图");
  }
  step_picture("08_cut_out");

  // Saved as PNG at the background's full size.
  {
    const fs::path file = dir_ / "collage_road.png";
    dialogs_->save_answers.push_back(file.string());
    click(cw().save_button);
    ASSERT_TRUE(pump_until([&] { return !tool_->saving(); }, 120.0));
    EXPECT_EQ(last_message_title(), "保存成功");
    auto header = imaging::read_image_header_file(file);
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(header->format, imaging::ImageFormat::PNG);
    EXPECT_EQ(header->width, kBackgroundWidth);
    EXPECT_EQ(header->height, kBackgroundHeight);
    std::error_code ec;
    fs::copy_file(file, kelvora::testing::artifacts_dir() / "collage_road_saved.png",
                  fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  pump_until([&] { return tool_->pending_slots().empty(); });
  screenshot_light_and_dark("collage_road_09_saved");
}
