// The designer's drag-time simplifications under Xvfb, called directly on
// the module as the canvas handlers call them: the lowered effects and the
// one full-quality render after the release, emergency mode and the memory
// clean-up on a fake clock and a fake memory reader, the cheap arc and
// perspective frames read back from the canvas, the drag pattern cache, and
// the movable items of a region drag.
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "core/clock.hpp"
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "tools/designer/core/compositor/compositor.hpp"
#include "tools/designer/designer_module_fixture.hpp"
#include "ui/tk/photo.hpp"

namespace kelvora::testing {
namespace {

namespace designer = kelvora::designer;
using imaging::Image;
using imaging::ImagePtr;
using imaging::Mode;
using raster::Config;

class FakeRss final : public services::RssReader {
 public:
  std::optional<uint64_t> bytes = 100ull << 20;
  std::optional<uint64_t> rss_bytes() const override { return bytes; }
};

// A colour no pattern of the designer draws: any other colour on the photo
// is the layer.
const cv::Scalar kPhotoColour(0, 120, 255);
constexpr designer::PatternRect kRegion{150, 100, 300, 200};

class DragPreview : public DesignerModule {
 protected:
  void SetUp() override {
    DesignerModule::SetUp();
    clock_ = std::make_shared<FakeClock>();
    rss_ = std::make_shared<FakeRss>();
    designer_->set_drag_clock(clock_);
    designer_->set_rss_reader(rss_);
    designer_->set_memory_monitor(nullptr);
  }

  // The photo loaded and the region placed (as an upload leaves them), then
  // the designer shown and its first picture presented.
  void start_with_photo(bool perspective) {
    photo_ = std::make_shared<const Image>(Image::create(Mode::RGB, 600, 400, kPhotoColour));
    auto& cfg = designer_->designer_config();
    designer_->uploaded_image = photo_;
    cfg["use_uploaded_image"] = true;
    cfg["canvas_width"] = kRegion.width;
    cfg["canvas_height"] = kRegion.height;
    designer_->pattern_rect = kRegion;
    if (perspective) {
      designer_->warp.perspective_mode = true;
      designer_->warp.perspective_points = {{150, 100}, {450, 100}, {450, 300}, {150, 300}};
    }
    designer_->update_mode_strategy();
    designer_->show();
    ASSERT_TRUE(pump_until([&] { return designer_->current_image != nullptr && designer_->canvas_size().first > 1; },
                           20.0));
    ASSERT_TRUE(wait_for_idle_previews());
    // The picture is on the canvas, not only made.
    ASSERT_TRUE(pump_until([&] { return !designer_->canvas_main_image_id.empty(); }, 20.0));
    ASSERT_EQ(designer_->pattern_rect, kRegion);
  }

  Image picture_of(const std::string& item) {
    const std::string name = tk().run({designer_->canvas, "itemcget", item, "-image"});
    auto img = ui::tk::read_photo(tk(), name);
    EXPECT_TRUE(img) << img.error();
    return img ? std::move(img).value() : Image{};
  }
  std::pair<double, double> coords_of(const std::string& item) {
    auto c = tk().split_list(tk().run({designer_->canvas, "coords", item})).value();
    if (c.size() < 2) return {-1e9, -1e9};
    return {std::stod(c[0]), std::stod(c[1])};
  }
  // The shown scale of the photo on the canvas.
  double shown_scale() {
    auto [cw, ch] = designer_->canvas_size();
    return std::min(double(cw) / photo_->width(), double(ch) / photo_->height()) * designer_->zoom_factor;
  }
  // Whether the shown picture has the photo's colour at the photo pixel (x, y).
  static bool photo_colour(const Image& shown, double s, double x, double y) {
    const cv::Vec4b p = shown.mat.at<cv::Vec4b>(int(y * s), int(x * s));
    return p[0] == 0 && p[1] == 120 && p[2] == 255;
  }
  static double share_not_photo(const Image& shown, double s, cv::Rect2d photo_box) {
    int n = 0, other = 0;
    for (double y = photo_box.y; y < photo_box.y + photo_box.height; y += 3)
      for (double x = photo_box.x; x < photo_box.x + photo_box.width; x += 3, ++n)
        if (!photo_colour(shown, s, x, y)) ++other;
    return n ? double(other) / n : 0.0;
  }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<FakeRss> rss_;
  ImagePtr photo_;
};

TEST_F(DragPreview, EffectsLoweredDuringTheDragAndOneFullRenderAfterTheRelease) {
  designer_->show();
  ASSERT_TRUE(pump_until([&] { return designer_->current_image != nullptr; }, 20.0));
  ASSERT_TRUE(wait_for_idle_previews());
  auto& cfg = designer_->designer_config();
  cfg["edge_fade_radius"] = 12;
  cfg["corner_radius"] = 30;
  {
    std::lock_guard lk(mu_);
    renders_.clear();
  }
  designer_->drag_mode = true;
  designer_->enable_ultra_smooth_drag();
  EXPECT_EQ(cfg["edge_fade_radius"], 0);
  EXPECT_EQ(cfg["corner_radius"], 1);
  EXPECT_TRUE(designer_->is_fast_preview());
  EXPECT_TRUE(designer_->ultra_drag_mode());
  // The renders' snapshots see the lowered values too.
  EXPECT_EQ(designer_->config.snapshot().value("edge_fade_radius", -1), 0);
  designer_->disable_ultra_smooth_drag();
  designer_->drag_mode = false;
  const double released = now();
  EXPECT_EQ(cfg["edge_fade_radius"], 12);
  EXPECT_EQ(cfg["corner_radius"], 30);
  EXPECT_FALSE(designer_->is_fast_preview());
  EXPECT_FALSE(designer_->ultra_drag_mode());
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lk(mu_);
    return !renders_.empty();
  }, 10.0));
  ASSERT_TRUE(wait_for_idle_previews());
  // Quiet period once no preview is due: no second render comes later.
  pump_for(0.4);
  std::lock_guard lk(mu_);
  ASSERT_EQ(renders_.size(), 1u);
  EXPECT_FALSE(renders_[0].fast);
  EXPECT_GE(renders_[0].t - released, 0.045);
}

TEST_F(DragPreview, LongFallbackDragHalvesDensityAndHideStrengthOnceAndTheReleaseRestoresThem) {
  struct Case {
    Config density, hide;
    Config halved_density, halved_hide;
  };
  const Case cases[] = {
      {25, 1.0, 12, 0.5},
      {1, 0.15, 1, 0.1},
      {10.0, 0.3, 5.0, 0.15},
  };
  auto& cfg = designer_->designer_config();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.density.dump() + " " + c.hide.dump());
    cfg["pattern_density"] = c.density;
    cfg["hide_strength"] = c.hide;
    designer_->drag_mode = true;
    designer_->enable_ultra_smooth_drag();
    clock_->advance(5.0);  // exactly 5 s: not yet
    designer_->monitor_performance();
    EXPECT_FALSE(designer_->emergency_mode());
    EXPECT_EQ(cfg["pattern_density"], c.density);
    clock_->advance(0.01);
    designer_->monitor_performance();
    EXPECT_TRUE(designer_->emergency_mode());
    EXPECT_EQ(cfg["pattern_density"], c.halved_density);
    EXPECT_NEAR(cfg["hide_strength"].get<double>(), c.halved_hide.get<double>(), 1e-12);
    // Once per drag: later checks halve nothing further.
    clock_->advance(3.0);
    designer_->monitor_performance();
    EXPECT_EQ(cfg["pattern_density"], c.halved_density);
    designer_->disable_ultra_smooth_drag();
    designer_->drag_mode = false;
    EXPECT_FALSE(designer_->emergency_mode());
    EXPECT_EQ(cfg["pattern_density"], c.density);
    EXPECT_EQ(cfg["hide_strength"], c.hide);
    // A new press starts a new 5 s.
    designer_->drag_mode = true;
    designer_->enable_ultra_smooth_drag();
    clock_->advance(1.0);
    designer_->monitor_performance();
    EXPECT_FALSE(designer_->emergency_mode());
    designer_->disable_ultra_smooth_drag();
    designer_->drag_mode = false;
  }
}

TEST_F(DragPreview, MemoryAbove512MegabytesRunsTheUltraCleanUp) {
  start_with_photo(true);
  struct Case {
    uint64_t bytes;
    bool cleans;
  };
  const Case cases[] = {{512ull << 20, false}, {(512ull << 20) + (1 << 20), true}, {4000ull << 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // A drag that has made its drag base (an arc frame) and its two movable items.
    designer_->drag_mode = true;
    designer_->enable_ultra_smooth_drag();
    designer_->warp.perspective_mode = true;
    designer_->warp.arc_enabled = true;
    designer_->warp.arc_control_points = {{300, 100}, {450, 200}, {300, 300}, {150, 200}};
    designer_->is_dragging_arc = true;
    designer_->update_arc_preview_lightweight();
    designer_->is_dragging_arc = false;
    designer_->warp.perspective_mode = false;
    ASSERT_TRUE(designer_->enable_realtime_drag_mode());
    ASSERT_TRUE(designer_->cached_drag_base());
    ASSERT_TRUE(designer_->drag_cache);
    const std::string base_item = designer_->canvas_base_image_id();
    ASSERT_FALSE(designer_->canvas_pattern_id().empty());

    rss_->bytes = c.bytes;
    designer_->monitor_performance();
    EXPECT_EQ(designer_->cached_drag_base() == nullptr, c.cleans);
    EXPECT_EQ(!designer_->drag_cache, c.cleans);
    EXPECT_EQ(designer_->canvas_pattern_id().empty(), c.cleans);
    const auto items = canvas_images();
    EXPECT_EQ(items.size(), c.cleans ? 2u : 3u);  // main and photo item stay
    EXPECT_EQ(designer_->canvas_base_image_id(), base_item);
    rss_->bytes = 100ull << 20;
    designer_->disable_ultra_smooth_drag();
    designer_->drag_mode = false;
    designer_->cleanup_realtime_drag_objects();
  }
}

TEST_F(DragPreview, ArcFrameIsShownWithoutTouchingTheCurrentPictureAndReusesTheDragLayer) {
  start_with_photo(true);
  auto& w = designer_->warp;
  w.arc_enabled = true;
  w.arc_control_points = {{300, 100}, {450, 200}, {300, 300}, {150, 200}};
  const ImagePtr full = designer_->current_image;
  const int presented = designer_->frames_presented();
  designer_->drag_mode = true;
  designer_->enable_ultra_smooth_drag();
  designer_->is_dragging_arc = true;

  // Straight edges first, then the top edge bent outwards: the layer reaches
  // above the top edge's middle only in the second frame.
  const double s = shown_scale();
  std::vector<double> above_top;
  std::vector<Image> frames;
  for (double strength : {0.0, 0.45}) {
    w.arc_strength = {strength, 0.0, 0.0, 0.0};
    designer_->update_arc_preview_lightweight();
    const Image shown = picture_of(designer_->canvas_main_image_id);
    ASSERT_EQ(shown.width(), int(600 * s));
    frames.push_back(shown);
    above_top.push_back(share_not_photo(shown, s, {260, 80, 80, 18}));
    // Inside the region: the layer; well outside: the photo.
    EXPECT_GT(share_not_photo(shown, s, {170, 120, 260, 160}), 0.3);
    EXPECT_EQ(share_not_photo(shown, s, {10, 10, 100, 60}), 0.0);
    EXPECT_EQ(share_not_photo(shown, s, {480, 320, 100, 60}), 0.0);
  }
  EXPECT_EQ(above_top[0], 0.0);
  EXPECT_GT(above_top[1], 0.2);
  EXPECT_EQ(designer_->frames_presented(), presented + 2);
  EXPECT_EQ(designer_->current_image, full);  // exports and later displays keep the full preview
  // One layer for the whole drag: the second frame took it from the drag cache.
  EXPECT_EQ(designer_->drag_layers_generated(), 1);
  ASSERT_TRUE(designer_->drag_cache);
  EXPECT_TRUE(designer_->is_pattern_cache_valid(kRegion.width, kRegion.height));
  EXPECT_TRUE(designer_->cached_drag_base());
  (void)imaging::write_image_file(frames.back(), artifacts_dir() / "designer_drag_arc_frame.png");

  // A store outside a drag only empties the cache.
  const ImagePtr layer = designer_->drag_cache->layer;
  designer_->drag_mode = false;
  designer_->cache_pattern_components(layer, kRegion.width, kRegion.height);
  EXPECT_FALSE(designer_->drag_cache);
  // So does a render's late store that arrives after the release.
  designer_->apply_drag_cache_update({layer, designer_->get_pattern_cache_key(kRegion.width, kRegion.height)});
  EXPECT_FALSE(designer_->drag_cache);
  designer_->drag_mode = true;
  designer_->cache_pattern_components(layer, kRegion.width, kRegion.height);
  EXPECT_TRUE(designer_->drag_cache);
  // A changed value of the key (the text) makes the layer stale.
  designer_->designer_config()["text"] = "另一段文字";
  EXPECT_FALSE(designer_->is_pattern_cache_valid(kRegion.width, kRegion.height));

  // The release gives the drag base and the cached layer up.
  designer_->is_dragging_arc = false;
  designer_->disable_ultra_smooth_drag();
  designer_->drag_mode = false;
  EXPECT_FALSE(designer_->cached_drag_base());
  EXPECT_FALSE(designer_->drag_cache);
}

TEST_F(DragPreview, PerspectiveFramePutsTheLayerInsideTheMovedQuad) {
  start_with_photo(true);
  const ImagePtr full = designer_->current_image;
  designer_->drag_mode = true;
  designer_->enable_ultra_smooth_drag();
  ASSERT_TRUE(designer_->enable_perspective_realtime_drag());
  EXPECT_TRUE(designer_->perspective_drag_mode());
  // The top-right corner pulled out and up, as a corner drag leaves it.
  designer_->warp.perspective_points[1] = {560, 30};
  designer_->pattern_rect = designer::PatternRect{150, 30, 410, 270};
  const double s = shown_scale();
  struct Case {
    bool handles;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.handles);
    designer_->show_selection_box = c.handles;
    const int generated = designer_->drag_layers_generated();
    designer_->update_perspective_visual_feedback();
    EXPECT_EQ(designer_->drag_layers_generated(), generated + 1);  // a fresh layer per event
    const Image shown = picture_of(designer_->canvas_main_image_id);
    ASSERT_EQ(shown.width(), int(600 * s));
    // Inside the new quad, also where the old region never was.
    EXPECT_GT(share_not_photo(shown, s, {200, 140, 200, 140}), 0.3);
    EXPECT_GT(share_not_photo(shown, s, {470, 60, 40, 60}), 0.3);
    // Outside it: the photo (the handles stay close to the corners).
    EXPECT_EQ(share_not_photo(shown, s, {20, 20, 100, 60}), 0.0);
    EXPECT_EQ(share_not_photo(shown, s, {480, 320, 100, 60}), 0.0);
    // Beyond the straight top edge, left of the pulled corner.
    EXPECT_EQ(share_not_photo(shown, s, {200, 40, 60, 20}), 0.0);
    // The handles: yellow corner squares at the moved corner only when asked for.
    int yellow = 0;
    for (int dy = -6; dy <= 6; ++dy)
      for (int dx = -6; dx <= 6; ++dx) {
        const int x = int((560 + dx) * s), y = int((30 + dy) * s);
        if (x < 0 || y < 0 || x >= shown.width() || y >= shown.height()) continue;
        const cv::Vec4b p = shown.mat.at<cv::Vec4b>(y, x);
        if (p[0] == 255 && p[1] == 255 && p[2] == 0) ++yellow;
      }
    EXPECT_EQ(yellow > 0, c.handles);
    if (c.handles) (void)imaging::write_image_file(shown, artifacts_dir() / "designer_drag_perspective_frame.png");
  }
  EXPECT_EQ(designer_->current_image, full);
  designer_->disable_perspective_realtime_drag();
  EXPECT_FALSE(designer_->perspective_drag_mode());
  designer_->disable_ultra_smooth_drag();
  designer_->drag_mode = false;
  // Outside perspective mode there is no perspective drag.
  designer_->warp.perspective_mode = false;
  EXPECT_FALSE(designer_->enable_perspective_realtime_drag());
}

TEST_F(DragPreview, RegionDragMovesItsOwnItemsUntilTheFullPictureReplacesThem) {
  start_with_photo(false);
  const std::string main_item = designer_->canvas_main_image_id;
  designer_->drag_mode = true;
  designer_->is_dragging_pattern = true;
  designer_->enable_ultra_smooth_drag();
  ASSERT_TRUE(designer_->enable_realtime_drag_mode());
  const std::string base_item = designer_->canvas_base_image_id();
  const std::string pattern_item = designer_->canvas_pattern_id();
  // Bottom to top: the main picture, the plain photo, the pattern layer.
  EXPECT_EQ(canvas_images(), (std::vector<std::string>{main_item, base_item, pattern_item}));
  const double s = shown_scale();
  auto [cw, ch] = designer_->canvas_size();
  const auto placed = designer::display_placement(cw, ch, 600, 400, 1.0);
  ASSERT_TRUE(placed);
  EXPECT_EQ(coords_of(base_item), (std::pair<double, double>(placed->x, placed->y)));
  // The plain photo: its own colour everywhere, at the shown size.
  const Image base_pic = picture_of(base_item);
  EXPECT_EQ(base_pic.width(), placed->width);
  EXPECT_EQ(share_not_photo(base_pic, s, {0, 0, 590, 390}), 0.0);
  // The layer sits at the region, less its transparent margin.
  const auto pos = designer_->image_to_canvas_coords(kRegion.x, kRegion.y, kRegion.width, kRegion.height);
  ASSERT_TRUE(pos);
  const auto pad = designer::get_embedded_content_padding(kRegion.width, kRegion.height);
  const auto [px0, py0] = coords_of(pattern_item);
  EXPECT_NEAR(px0, (*pos)[0] + pad.pad_x * s, 1.5);
  EXPECT_NEAR(py0, (*pos)[1] + pad.pad_y * s, 1.5);
  EXPECT_NEAR(picture_of(pattern_item).width(), pad.inner_width * s, 1.5);

  // Moving: the item follows the canvas position it is given; nothing is rendered.
  const int presented = designer_->frames_presented();
  ASSERT_TRUE(designer_->move_pattern_on_canvas((*pos)[0] + 37.0, (*pos)[1] - 11.5));
  const auto [px1, py1] = coords_of(pattern_item);
  EXPECT_DOUBLE_EQ(px1 - px0, 37.0);
  EXPECT_DOUBLE_EQ(py1 - py0, -11.5);
  EXPECT_EQ(designer_->frames_presented(), presented);

  // Release: the pattern item goes at once, the photo item stays over the
  // old picture until the full-quality picture is presented.
  designer_->is_dragging_pattern = false;
  designer_->disable_ultra_smooth_drag();
  designer_->drag_mode = false;
  EXPECT_TRUE(designer_->canvas_pattern_id().empty());
  EXPECT_EQ(canvas_images(), (std::vector<std::string>{main_item, base_item}));
  EXPECT_FALSE(designer_->move_pattern_on_canvas(10, 10));
  ASSERT_TRUE(pump_until([&] { return designer_->frames_presented() > presented; }, 10.0));
  EXPECT_EQ(canvas_images(), std::vector<std::string>{main_item});
  EXPECT_TRUE(designer_->canvas_base_image_id().empty());
}

TEST_F(DragPreview, ImageToCanvasCoordsIsTheDisplayGeometryFractionalAndUnclamped) {
  start_with_photo(false);
  auto [cw, ch] = designer_->canvas_size();
  struct Case {
    double zoom;
    double x, y;
  };
  const Case cases[] = {{1.0, 0, 0}, {1.0, 123, 77}, {1.0, 599, 399}, {0.5, 10, 20}, {2.0, 0, 0}, {2.0, 300, 200},
                        {1.7, 33.5, 12.25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.zoom) + " " + std::to_string(c.x) + "," + std::to_string(c.y));
    designer_->zoom_factor = c.zoom;
    const double s = std::min(cw / 600.0, ch / 400.0) * c.zoom;
    const auto r = designer_->image_to_canvas_coords(c.x, c.y, 40, 30);
    ASSERT_TRUE(r);
    EXPECT_NEAR((*r)[2], 40 * s, 1e-9);
    EXPECT_NEAR((*r)[3], 30 * s, 1e-9);
    // The centre of the photo pixel maps back to the same pixel.
    if (c.zoom == 1.0) {
      const auto back = designer_->canvas_to_image_coords((*r)[0] + 0.5 * s, (*r)[1] + 0.5 * s);
      EXPECT_EQ(back, (std::pair{int(c.x), int(c.y)}));
    }
    // Centred: the photo's middle lands on the canvas middle, whatever the zoom.
    const auto mid = designer_->image_to_canvas_coords(300, 200, 0, 0);
    EXPECT_NEAR((*mid)[0], cw / 2.0, 1e-9);
    EXPECT_NEAR((*mid)[1], ch / 2.0, 1e-9);
  }
  // Zoomed in the offset goes below 0 (the display clamps its corner, this does not).
  designer_->zoom_factor = 2.0;
  EXPECT_LT((*designer_->image_to_canvas_coords(0, 0, 1, 1))[0], 0.0);
  designer_->zoom_factor = 1.0;
  // Without a current picture there is nothing to map against.
  designer_->current_image.reset();
  EXPECT_FALSE(designer_->image_to_canvas_coords(0, 0, 1, 1));
}

TEST_F(DragPreview, QuickDisplayScalesAgainstThePhotoWithNearestPixelsAndKeepsTheCurrentPicture) {
  start_with_photo(false);
  const ImagePtr full = designer_->current_image;
  auto [cw, ch] = designer_->canvas_size();
  const double s = std::min(cw / 600.0, ch / 400.0);
  struct Case {
    int w, h;
  };
  for (const Case c : {Case{600, 400}, Case{300, 200}, Case{97, 301}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    // Random colours and alpha: every pixel of the result is checked.
    Image pic = Image::create(Mode::RGBA, c.w, c.h);
    cv::randu(pic.mat, cv::Scalar::all(0), cv::Scalar::all(256));
    ASSERT_TRUE(designer_->quick_display_to_canvas(pic));
    const int nw = int(c.w * s), nh = int(c.h * s);  // the photo is the reference, not the picture
    const Image shown = picture_of(designer_->canvas_main_image_id);
    ASSERT_EQ(shown.width(), nw);
    ASSERT_EQ(shown.height(), nh);
    const auto bg = ui::tk::parse_hex_colour(tk().run({designer_->canvas, "cget", "-background"})).value();
    const Image want = imaging::convert(
        ui::tk::flatten_opaque(imaging::resize(pic, nw, nh, imaging::Filter::Nearest), bg), Mode::RGBA);
    EXPECT_EQ(cv::norm(shown.mat, want.mat, cv::NORM_INF), 0.0);
    EXPECT_EQ(coords_of(designer_->canvas_main_image_id),
              (std::pair<double, double>(std::max(0, (cw - nw) / 2), std::max(0, (ch - nh) / 2))));
  }
  EXPECT_EQ(designer_->current_image, full);
}

// A canvas still white when a quick frame comes (before its first full
// picture turned it grey): the frame is made opaque on the grey it shows on.
TEST_F(DragPreview, AQuickFrameOnAStillWhiteCanvasIsMadeOnTheGreyItShowsOn) {
  start_with_photo(false);
  tk().run({designer_->canvas, "configure", "-background", "#ffffff"});
  auto [cw, ch] = designer_->canvas_size();
  const double s = std::min(cw / 600.0, ch / 400.0);
  Image pic = Image::create(Mode::RGBA, 600, 400);
  cv::randu(pic.mat, cv::Scalar::all(0), cv::Scalar::all(256));
  ASSERT_TRUE(designer_->quick_display_to_canvas(pic));
  EXPECT_EQ(tk().run({designer_->canvas, "cget", "-background"}), "#f0f0f0");
  const int nw = int(600 * s), nh = int(400 * s);
  const Image shown = picture_of(designer_->canvas_main_image_id);
  ASSERT_EQ(shown.width(), nw);
  const Image want = imaging::convert(
      ui::tk::flatten_opaque(imaging::resize(pic, nw, nh, imaging::Filter::Nearest), ui::tk::Rgb{0xF0, 0xF0, 0xF0}),
      Mode::RGBA);
  EXPECT_EQ(cv::norm(shown.mat, want.mat, cv::NORM_INF), 0.0);
}

TEST_F(DragPreview, SmartClearRunsItsFullFormAtMostOnceInFiveSeconds) {
  auto layer = std::make_shared<const Image>(Image::create(Mode::RGBA, 4, 4));
  struct Step {
    double advance;
    bool full;
  };
  const Step steps[] = {{0.0, true}, {1.0, false}, {4.0, false}, {0.5, true}, {5.0, false}, {0.01, true}};
  for (const Step& st : steps) {
    clock_->advance(st.advance);
    designer_->drag_cache = designer::DragLayerCache{"k", layer};
    designer_->smart_cache_clear();
    EXPECT_EQ(!designer_->drag_cache, st.full) << st.advance;
  }
}

class DragPreviewWithPanel : public DragPreview {
 protected:
  bool build_panel() const override { return true; }
};

TEST_F(DragPreviewWithPanel, RegionDragWritesTheHiddenPositionMirrorsWithoutHandlers) {
  auto* panel = designer_->panel();
  ASSERT_TRUE(panel);
  const auto& w = panel->widgets();
  ASSERT_TRUE(w.pattern_x_slider && w.pattern_y_slider);
  const double width_before = w.pattern_width_slider->get();
  designer_->sync_sliders_without_callback(123, 45);
  // The holders snap to their own steps (6 and 4 px); the labels carry the exact values.
  EXPECT_NEAR(w.pattern_x_slider->get(), 123.0, 6.0);
  EXPECT_NEAR(w.pattern_y_slider->get(), 45.0, 4.0);
  EXPECT_EQ(w.pattern_x_value->cget("text").text(), "123");
  EXPECT_EQ(w.pattern_y_value->cget("text").text(), "45");
  EXPECT_DOUBLE_EQ(w.pattern_width_slider->get(), width_before);
  EXPECT_FALSE(panel->updating_sliders());
}

}  // namespace
}  // namespace kelvora::testing
