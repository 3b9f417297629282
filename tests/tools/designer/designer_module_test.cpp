// The designer as a real tool under Xvfb: construction, first picture, its
// own canvas display, the fast-then-full preview road, clean exports.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "imaging/codec.hpp"
#include "tools/designer/designer_module_fixture.hpp"
#include "tools/designer/raster_interference_module.hpp"
#include "tools/framework/simple_preview.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/theme.hpp"
#include "ui/tk_fixture.hpp"

namespace kelvora::testing {
namespace {

namespace designer = kelvora::designer;
using imaging::Image;
using imaging::ImagePtr;

TEST_F(DesignerModule, BuiltQuietlyThenFirstPictureAfterShow) {
  ASSERT_TRUE(pump_until([&] { return !designer_->deferred_build_pending(); }, 20.0));
  // Quiet period once the build's own deferred work is done: nothing renders later.
  pump_for(0.3);
  // Building renders nothing and writes nothing into the settings file.
  EXPECT_TRUE(renders_.empty());
  EXPECT_FALSE(designer_->current_image);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "user_config.json"));
  EXPECT_EQ(designer_->get_title(), "\U0001F5BC\uFE0F 视觉水印设计");
  EXPECT_EQ(designer_->mode_strategy()->get_canvas_size(), (std::pair{1200, 800}));

  designer_->show();
  // The picture is on the canvas (one made before the canvas had its size is
  // shown once it has one).
  ASSERT_TRUE(pump_until([&] { return designer_->current_image != nullptr && designer_->frames_presented() > 0; },
                         20.0));
  EXPECT_EQ((std::pair{designer_->current_image->width(), designer_->current_image->height()}), (std::pair{1200, 800}));
  ASSERT_EQ(renders_.size(), 1u);
  // The picture holds the zigzag lines: dark and light pixels both.
  cv::Mat grey;
  cv::cvtColor(designer_->current_image->mat, grey, designer_->current_image->channels() == 4 ? cv::COLOR_RGBA2GRAY
                                                                                              : cv::COLOR_RGB2GRAY);
  double lo = 0, hi = 0;
  cv::minMaxLoc(grey, &lo, &hi);
  EXPECT_LT(lo, 60);
  EXPECT_GT(hi, 200);
  // Shown through the designer's one image item.
  EXPECT_EQ(canvas_images(), std::vector<std::string>{designer_->canvas_main_image_id});
  keep(capture("."), "designer_first_picture.png");
}

TEST_F(DesignerModule, FramesReuseOneImageItem) {
  designer_->show();
  auto a = std::make_shared<const Image>(Image::create(imaging::Mode::RGB, 1200, 800, cv::Scalar(200, 10, 10)));
  auto b = std::make_shared<const Image>(Image::create(imaging::Mode::RGB, 100, 50, cv::Scalar(10, 200, 10)));
  ASSERT_TRUE(pump_until([&] { return designer_->canvas_size().first > 1; }, 5.0));
  designer_->display_image(a);
  const std::string first = designer_->canvas_main_image_id;
  ASSERT_FALSE(first.empty());
  designer_->display_image(b);
  EXPECT_EQ(designer_->canvas_main_image_id, first);
  EXPECT_EQ(canvas_images(), std::vector<std::string>{first});
  // Placed by the designer's own geometry.
  auto [cw, ch] = designer_->canvas_size();
  auto p = designer::display_placement(cw, ch, 100, 50, 1.0);
  ASSERT_TRUE(p);
  auto coords = tk().split_list(tk().run({designer_->canvas, "coords", first})).value();
  ASSERT_EQ(coords.size(), 2u);
  EXPECT_EQ(std::lround(std::stod(coords[0])), p->x);
  EXPECT_EQ(std::lround(std::stod(coords[1])), p->y);
  EXPECT_EQ(designer_->current_image, b);
  // The mapping back from the canvas matches the drawing (no photo: the current frame).
  EXPECT_EQ(designer_->canvas_to_image_coords(p->x, p->y), (std::pair{0, 0}));
  EXPECT_EQ(designer_->canvas_to_image_coords(p->x - 1, p->y), (std::pair{-1, -1}));
}

TEST_F(DesignerModule, AQuickPictureIsShownScaledFromTheSmallerPictureItCarries) {
  designer_->show();
  ASSERT_TRUE(pump_until([&] { return designer_->canvas_size().first > 1; }, 5.0));
  // A full-size picture in one colour carrying a half-size one in another:
  // the canvas shows the carried one; everybody else sees the full size.
  auto shown_colour = [&] {
    const std::string photo = tk().run({designer_->canvas, "itemcget", designer_->canvas_main_image_id, "-image"});
    return tk().run({photo, "get", 3, 3});
  };
  const auto source = std::make_shared<const Image>(Image::create(imaging::Mode::RGB, 600, 400, cv::Scalar(10, 200, 10)));
  const ImagePtr quick =
      designer::picture_with_source(Image::create(imaging::Mode::RGB, 1200, 800, cv::Scalar(200, 10, 10)), source);
  designer_->display_image(quick);
  EXPECT_EQ(shown_colour(), "10 200 10");
  EXPECT_EQ(designer_->current_image, quick);
  EXPECT_EQ(designer_->current_image->width(), 1200);
  // An ordinary picture is scaled from itself.
  designer_->display_image(std::make_shared<const Image>(Image::create(imaging::Mode::RGB, 1200, 800, cv::Scalar(200, 10, 10))));
  EXPECT_EQ(shown_colour(), "200 10 10");
}

TEST_F(DesignerModule, SliderRoadGivesOneFastAndOneFullRender) {
  designer_->show();
  ASSERT_TRUE(pump_until([&] { return designer_->current_image != nullptr; }, 20.0));
  ASSERT_TRUE(wait_for_idle_previews());
  renders_.clear();
  // Five density moves 20 ms apart, as a dragged slider would send them.
  double last_move = 0;
  for (int i = 0; i < 5; ++i) {
    raster::Config& cfg = designer_->designer_config();
    cfg["锯齿条纹_config"]["pattern_density"] = 30.0 + i;
    designer_->request_fast_then_full_preview(28);
    last_move = now();
    pump_for(0.02);  // the hand's pace between moves, not a wait: the outcome is waited for below
  }
  ASSERT_TRUE(pump_until([&] { return !designer_->is_fast_preview() && renders_.size() >= 2 &&
                                      !renders_.back().fast; },
                         20.0));
  ASSERT_TRUE(wait_for_idle_previews());
  // Quiet period once no preview is due: no other render comes later.
  pump_for(0.5);
  std::lock_guard lk(mu_);
  // One fast render early, then exactly one full one.
  ASSERT_GE(renders_.size(), 2u);
  EXPECT_TRUE(renders_.front().fast);
  EXPECT_FALSE(renders_.back().fast);
  int full = 0;
  for (auto& r : renders_) full += !r.fast;
  EXPECT_EQ(full, 1);
  // The full one waits out the pause after the last move (260 + 50 ms at
  // least; a loaded machine only makes it later) and draws the last value.
  EXPECT_GE(renders_.back().t - last_move, 0.30);
  EXPECT_DOUBLE_EQ(renders_.back().zigzag_density, 34.0);
}

TEST_F(DesignerModule, PicturesOfOtherEditorStateAreNeverServedFromTheCache) {
  // The configuration alone does not say what a preview shows: a fast frame,
  // a moved region or drawn handles are other pictures of the same settings.
  const auto photo = std::make_shared<const Image>(Image::create(imaging::Mode::RGB, 400, 300, cv::Scalar(90, 120, 150)));
  designer_->uploaded_image = photo;
  designer_->designer_config()["use_uploaded_image"] = true;
  designer_->pattern_rect = designer::PatternRect{40, 30, 200, 150};
  designer_->show();
  ASSERT_TRUE(pump_until([&] { return designer_->current_image != nullptr; }, 20.0));
  ASSERT_TRUE(wait_for_idle_previews());
  auto renders = [&] {
    std::lock_guard lk(mu_);
    return renders_.size();
  };
  // Asks for a preview the way a drag or a late request does (the cache is
  // consulted, not emptied) and tells whether it rendered.
  auto preview_rendered = [&] {
    const size_t before = renders();
    const int frames = designer_->frames_presented();
    designer_->update_preview();
    EXPECT_TRUE(pump_until([&] { return designer_->frames_presented() > frames; }, 20.0));
    EXPECT_TRUE(wait_for_idle_previews());
    return renders() > before;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool renders;
  };
  preview_rendered();  // the first render may re-centre the region; settle it
  const std::vector<Step> steps = {
      {"same state again", [] {}, false},
      {"fast frame of a new text",
       [&] {
         designer_->designer_config()["text"] = "Other";
         designer_->set_fast_preview(true);
       },
       true},
      {"full quality of that text", [&] { designer_->set_fast_preview(false); }, true},
      {"region moved", [&] { designer_->pattern_rect = designer::PatternRect{90, 60, 200, 150}; }, true},
      {"handles shown", [&] { designer_->show_selection_box = true; }, true},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(preview_rendered(), step.renders) << step.what;
  }
}

TEST_F(DesignerModule, ExportSoonAfterASliderMoveEqualsASettledOne) {
  designer_->show();
  ASSERT_TRUE(pump_until([&] { return designer_->current_image != nullptr; }, 20.0));
  designer_->show_selection_box = true;  // the pointer is over the canvas
  designer_->designer_config()["pattern_line_embed_strength"] = 0.8;
  const int frames = designer_->frames_presented();
  designer_->request_fast_then_full_preview(28);
  // The hand still holds the slider: the full picture waits (its timer would
  // otherwise run out before the quick frame on a loaded machine).
  designer_->cancel_slot("full_preview_timer");
  // The quick frame is on the canvas.
  ASSERT_TRUE(pump_until([&] { return designer_->frames_presented() > frames; }, 20.0));
  ASSERT_TRUE(designer_->is_fast_preview());
  ImagePtr soon = designer_->render_export_image();
  // The hand lets go: the full picture follows.
  designer_->trigger_full_preview();
  ASSERT_TRUE(pump_until([&] { return !designer_->is_fast_preview(); }, 5.0));
  ASSERT_TRUE(wait_for_idle_previews());
  ImagePtr settled = designer_->render_export_image();
  ASSERT_TRUE(soon && settled);
  ASSERT_EQ(soon->mat.size(), settled->mat.size());
  EXPECT_EQ(cv::norm(soon->mat, settled->mat, cv::NORM_INF), 0.0);
}

TEST_F(DesignerModule, PatternTypeChangeAsksForTheFullPreviewAgain) {
  designer_->show();
  ASSERT_TRUE(pump_until([&] { return designer_->current_image != nullptr; }, 20.0));
  designer_->request_fast_then_full_preview(28);
  EXPECT_TRUE(designer_->full_preview_pending());
  // The type change clears every timer first.
  designer_->cleanup_timers();
  EXPECT_FALSE(designer_->is_fast_preview());
  EXPECT_TRUE(designer_->debounce().pending());
  // Hidden, the flag just goes.
  designer_->request_fast_then_full_preview(28);
  designer_->hide();
  EXPECT_FALSE(designer_->is_fast_preview());
}

TEST_F(DesignerModule, SingleExportWritesAPngWithoutHandles) {
  designer_->show();
  ASSERT_TRUE(pump_until([&] { return designer_->current_image != nullptr; }, 20.0));
  designer_->show_selection_box = true;
  const auto target = dir_ / "out.png";
  window_->scripted().save_answers.push_back(target.string());
  designer_->export_image();
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(target) && designer_->saves_in_flight() == 0; }, 20.0));
  auto saved = imaging::decode_image_file(target);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((std::pair{saved.value().width(), saved.value().height()}), (std::pair{1200, 800}));
  ImagePtr clean = designer_->render_export_image();
  ASSERT_TRUE(clean);
  EXPECT_EQ(cv::norm(saved.value().mat, clean->mat, cv::NORM_INF), 0.0);
  ASSERT_FALSE(window_->boxes.empty());
  EXPECT_EQ(window_->boxes.back().substr(0, 6), "成功");
}

TEST_F(DesignerModule, PerspectiveCornersWarpTheLayerOntoThePhoto) {
  const auto photo_path = dir_ / "photo.png";
  ASSERT_TRUE(imaging::write_image_file(
      imaging::Image::create(imaging::Mode::RGB, 600, 400, cv::Scalar(128, 128, 128)), photo_path));
  ASSERT_TRUE(load_photo(photo_path));
  ASSERT_TRUE(designer_->pattern_rect);
  designer_->toggle_perspective_mode(true);
  ImagePtr straight = designer_->render_export_image();
  ASSERT_TRUE(straight);
  // Pull the top-right corner out and up: the layer must now cover photo
  // pixels to the right of the region, where the straight render left the photo.
  const auto r = *designer_->pattern_rect;
  designer_->warp.perspective_points[1] = {double(r.x + r.width + 80), double(r.y - 40)};
  ImagePtr warped = designer_->render_export_image();
  ASSERT_TRUE(warped);
  auto changed = [&](const ImagePtr& img) {
    int n = 0;
    for (int y = r.y + 20; y < r.y + 120; ++y)
      for (int x = r.x + r.width + 5; x < r.x + r.width + 40; ++x) {
        const uint8_t* p = img->mat.ptr<uint8_t>(y) + x * img->mat.channels();
        if (p[0] != 128 || p[1] != 128 || p[2] != 128) ++n;
      }
    return n;
  };
  EXPECT_EQ(changed(straight), 0);
  EXPECT_GT(changed(warped), 100);
}

TEST_F(DesignerModule, PressAndReleaseLowerEffectsThenRenderOnceAtFullQuality) {
  designer_->show();
  ASSERT_TRUE(pump_until([&] { return designer_->current_image != nullptr; }, 20.0));
  ASSERT_TRUE(wait_for_idle_previews());
  // The press must land on the picture: wait until it is on the canvas.
  ASSERT_TRUE(pump_until([&] { return !designer_->canvas_main_image_id.empty(); }, 20.0));
  auto& cfg = designer_->designer_config();
  cfg["edge_fade_radius"] = 12;
  cfg["corner_radius"] = 30;
  renders_.clear();
  const std::string c = designer_->canvas;
  tk().run({"event", "generate", c, "<Button-1>", "-x", 40, "-y", 40});
  EXPECT_EQ(cfg["edge_fade_radius"], 0);
  EXPECT_EQ(cfg["corner_radius"], 1);
  EXPECT_TRUE(designer_->is_fast_preview());
  tk().run({"event", "generate", c, "<ButtonRelease-1>", "-x", 40, "-y", 40});
  const double released = now();
  EXPECT_EQ(cfg["edge_fade_radius"], 12);
  EXPECT_EQ(cfg["corner_radius"], 30);
  EXPECT_FALSE(designer_->is_fast_preview());
  ASSERT_TRUE(pump_until([&] { return !renders_.empty(); }, 10.0));
  ASSERT_TRUE(wait_for_idle_previews());
  // Quiet period once no preview is due: no second render comes later.
  pump_for(0.4);
  std::lock_guard lk(mu_);
  ASSERT_EQ(renders_.size(), 1u);
  EXPECT_FALSE(renders_[0].fast);
  EXPECT_GE(renders_[0].t - released, 0.045);
}

}  // namespace
}  // namespace kelvora::testing
