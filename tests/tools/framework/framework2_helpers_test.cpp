// Control helpers, preview choice, preview optimizer and canvas zoom math.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "core/clock.hpp"
#include "tools/framework/canvas_zoom.hpp"
#include "tools/framework/control_helpers.hpp"
#include "tools/framework/global_preview_optimizer.hpp"
#include "tools/framework/preview_choice.hpp"

namespace kelvora::tools {
namespace {

// A three-digit form doubles each digit, so "#abc" is aa, bb, cc, or 170, 187, 204. The leading #
// may be missing and outer spaces are dropped. Other lengths, a non-hex digit, a second # and the
// word for no colour in either case give an empty optional instead of black.
TEST(ControlHelpers, HexToRgbTable) {
  struct Case {
    const char* text;
    std::optional<Rgb8> want;
  } cases[] = {
      {"#abc", Rgb8{170, 187, 204}},   {"abc", Rgb8{170, 187, 204}},  {" #FF8000 ", Rgb8{255, 128, 0}},
      {"#10b981", Rgb8{16, 185, 129}}, {"#abcde", std::nullopt},      {"TRANSPARENT", std::nullopt},
      {"Transparent", std::nullopt},   {"", std::nullopt},            {"   ", std::nullopt},
      {"#12345g", std::nullopt},       {"#1234567", std::nullopt},    {"##abc", std::nullopt},
  };
  // The quotes around the text keep blank and padded inputs readable in a failure message.
  for (const auto& c : cases) EXPECT_EQ(hex_to_rgb(c.text), c.want) << '"' << c.text << '"';
}

// countNonZero takes a single-channel matrix and counts 1 and 255 alike, so the totals below do
// not depend on the value that marks a set pixel.
int count(const cv::Mat& m) { return cv::countNonZero(m); }

// The square covers rows and columns 2 to 6 of a 9x9 mask, which leaves room outside it for the
// wider edge to grow without touching the border.
TEST(ControlHelpers, EdgeMaskOfSquaresAndWidths) {
  cv::Mat mask = cv::Mat::zeros(9, 9, CV_8U);
  mask(cv::Rect(2, 2, 5, 5)).setTo(1);
  const cv::Mat edge = compute_edge_mask_from_binary(mask, 1);
  // At width 1 the edge lies inside the shape: 25 pixels less the inner 3x3 leaves 16.
  EXPECT_EQ(count(edge), 16);
  EXPECT_EQ(edge.at<uint8_t>(2, 2), 1);
  EXPECT_EQ(edge.at<uint8_t>(4, 4), 0);
  // Width 2: one more pixel outside (7x7 less its corners) and inside (the
  // 3x3 ring), the centre untouched.
  const cv::Mat wide = compute_edge_mask_from_binary(mask, 2.7);
  // The fraction of 2.7 is dropped. The 7x7 block spans rows and columns 1 to 7, and 49 less four
  // corners and the centre is 44.
  EXPECT_EQ(count(wide), 7 * 7 - 4 - 1);
  EXPECT_EQ(wide.at<uint8_t>(4, 4), 0);
  EXPECT_EQ(wide.at<uint8_t>(1, 4), 1);
  EXPECT_EQ(wide.at<uint8_t>(1, 1), 0);
  // Outside the mask counts as unset: a full mask has its border as edge.
  cv::Mat full(3, 3, CV_8U, cv::Scalar(255));
  // With the width left to its default, a pixel on the border of the full 3x3 mask has a neighbour
  // beyond the image, so eight of nine are edge. The mask holds 255 here and 1 above, and both
  // count as set.
  EXPECT_EQ(count(compute_edge_mask_from_binary(full)), 8);
  // A three-channel mask uses its first channel only.
  cv::Mat three(9, 9, CV_8UC3, cv::Scalar(0, 255, 255));
  // The other two channels are set exactly where the first is not. If they took part, the whole
  // 9x9 would count as set and its border of 32 pixels would come back instead of 16.
  three(cv::Rect(2, 2, 5, 5)).setTo(cv::Scalar(1, 0, 0));
  EXPECT_EQ(count(compute_edge_mask_from_binary(three)), 16);
}

TEST(ControlHelpers, OutlinePaintsEdgeOnlyAndKeepsOddInputs) {
  cv::Mat mask = cv::Mat::zeros(9, 9, CV_8U);
  mask(cv::Rect(2, 2, 5, 5)).setTo(1);
  const cv::Mat edge = compute_edge_mask_from_binary(mask);
  auto rgba = imaging::Image::create(imaging::Mode::RGBA, 9, 9, cv::Scalar(0, 0, 0, 0));
  const auto out = apply_outline_to_image_array(rgba, edge, Rgb8{255, 0, 0});
  // The edge pixel was fully transparent and comes out opaque: the outline writes alpha 255 along
  // with the colour, otherwise it would stay invisible on a clear background.
  EXPECT_EQ(out.mat.at<cv::Vec4b>(2, 2), cv::Vec4b(255, 0, 0, 255));
  EXPECT_EQ(out.mat.at<cv::Vec4b>(4, 4), cv::Vec4b(0, 0, 0, 0));
  EXPECT_EQ(rgba.mat.at<cv::Vec4b>(2, 2), cv::Vec4b(0, 0, 0, 0));  // input untouched
  auto rgb = imaging::Image::create(imaging::Mode::RGB, 9, 9, cv::Scalar(9, 9, 9));
  // Row 6, column 6 is the far corner of the square, so this also shows that the edge reaches the
  // last row and column of the shape.
  EXPECT_EQ(apply_outline_to_image_array(rgb, edge, Rgb8{1, 2, 3}).mat.at<cv::Vec3b>(6, 6), cv::Vec3b(1, 2, 3));
  // No colour, a grey image, or a mask of another size: the very input back.
  const auto same1 = apply_outline_to_image_array(rgb, edge, std::nullopt);
  // cv::Mat headers can share one pixel buffer, so equal data pointers show that no copy was made.
  // A caller that writes into such a result writes into its input too.
  EXPECT_EQ(same1.mat.data, rgb.mat.data);
  auto grey = imaging::Image::create(imaging::Mode::L, 9, 9);
  EXPECT_EQ(apply_outline_to_image_array(grey, edge, Rgb8{1, 2, 3}).mat.data, grey.mat.data);
  EXPECT_EQ(apply_outline_to_image_array(rgb, cv::Mat::zeros(8, 9, CV_8U), Rgb8{1, 2, 3}).mat.data, rgb.mat.data);
}

// The height is 24 a value plus 40, at most 40% of the screen height: 30 values want 760 and get
// 432 of 1080. The list sits 2 px from the button, so a button at y 100 and 36 high puts it at
// 138. From y 1000 it would run past 1080, hence 566 above. The last row leaves 600 - 452 - 6 =
// 142, the same 6 px margin as at the sides.
TEST(ControlHelpers, DropdownPlacementTable) {
  struct Case {
    // The order is the value count, the screen size, then the button's position and size. All are
    // plain ints, so swapped arguments would compile unnoticed.
    int n, sw, sh, bx, by, bw, bh;
    DropdownGeometry want;
  } cases[] = {
      // 30 values on a 1080 px screen: min(760, 432) high; near the bottom it opens above.
      {30, 1920, 1080, 500, 1000, 220, 36, {500, 1000 - 432 - 2, 220, 432}},
      {30, 1920, 1080, 500, 100, 220, 36, {500, 138, 220, 432}},
      // Few values: 5 * 24 + 40; a narrow button gives 180, a wide one 220.
      {5, 1920, 1080, 10, 10, 100, 30, {10, 42, 180, 160}},
      {5, 1920, 1080, 10, 10, 400, 30, {10, 42, 220, 160}},
      // Pushed left off the right edge; never left of 6.
      {5, 1920, 1080, 1850, 10, 200, 30, {1920 - 6 - 200, 42, 200, 160}},
      {5, 1920, 1080, -40, 10, 200, 30, {6, 42, 200, 160}},
      // Neither below nor above fits: below again, shrunk to the screen.
      {30, 800, 600, 10, 200, 200, 250, {10, 452, 200, 142}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(place_dropdown(c.n, c.sw, c.sh, c.bx, c.by, c.bw, c.bh), c.want) << c.n << " at " << c.by;
}

TEST(ControlHelpers, SliderSteps) {
  EXPECT_EQ(factory_slider_steps(0, 1), 10);
  EXPECT_EQ(factory_slider_steps(0, 100), 100);
  // A span of 0.49 holds four whole tenths, so the count is cut down and not rounded up to five.
  // The span of 100 above gives 100 steps, so a tenth is not the step for wide ranges.
  EXPECT_EQ(factory_slider_steps(0.01, 0.5), 4);
}

// The preview settings are shared by the whole process, so they are reset on both sides of a test:
// before, so that earlier changes cannot alter its expectations, and after, so that its own
// changes do not reach later tests.
class PreviewChoice : public ::testing::Test {
 protected:
  void SetUp() override { preview_config::reset_to_shipped(); }
  void TearDown() override { preview_config::reset_to_shipped(); }
};

// A key drops the ending "Module" and gets an underscore before each later capital, which is why
// QR becomes q_r. The ending is matched by case, so an all-lowercase name stays whole and is a
// different key. The bare word "Module" is kept as a name instead of becoming empty.
TEST_F(PreviewChoice, NamesAndNormalisation) {
  using namespace preview_config;
  EXPECT_EQ(normalize_module_key("RasterInterferenceModule"), "raster_interference");
  EXPECT_EQ(normalize_module_key("PhantomTankModule"), "phantom_tank");
  EXPECT_EQ(normalize_module_key("QRGeneratorModule"), "q_r_generator");
  EXPECT_EQ(normalize_module_key("phantomtankmodule"), "phantomtankmodule");
  EXPECT_EQ(normalize_module_key("智能抠图"), "智能抠图");
  EXPECT_EQ(normalize_module_key("Module"), "module");
  EXPECT_EQ(normalize_module_key("  "), "");
  struct Case {
    const char* name;
    bool simple;
  } cases[] = {{"phantom_tank", false},     {"PhantomTankModule", false}, {"phantomtankmodule", true},
               {"RasterInterferenceModule", true}, {"", true},          {"   ", true},
               {"智能抠图", true}};
  // A name without a setting of its own falls back to the simple preview. That is why
  // "phantomtankmodule" is simple while "PhantomTankModule", which normalises to the configured
  // phantom_tank, is not.
  for (const auto& c : cases) EXPECT_EQ(should_use_simple_preview(c.name), c.simple) << c.name;
  enable_global_simple_mode();
  EXPECT_TRUE(should_use_simple_preview("phantom_tank"));
  auto report = get_preview_status_report();
  // The global switch wins over the module's own complex setting, and the report marks this as
  // overridden, with the preview really in use under "actual".
  EXPECT_TRUE(report["modules"]["phantom_tank"]["overridden"].get<bool>());
  EXPECT_EQ(report["modules"]["phantom_tank"]["actual"], "simple");
  disable_global_simple_mode();
  set_module_simple_preview("TextFragmentMosaicModule", false);
  EXPECT_FALSE(should_use_simple_preview("TextFragmentMosaicModule"));
  // The setting was stored under text_fragment_mosaic. The lowercase spelling makes another key,
  // so it still gets the simple default.
  EXPECT_TRUE(should_use_simple_preview("textfragmentmosaicmodule"));
  quick_setup_all_complex();
  // The steps from here build on each other: all modules go complex first, so the simple result
  // for the raster module afterwards must come from the recommended setup.
  EXPECT_FALSE(should_use_simple_preview("raster_interference"));
  quick_setup_recommended();
  EXPECT_TRUE(should_use_simple_preview("RasterInterferenceModule"));
  EXPECT_FALSE(should_use_simple_preview("ZigzagStripeModule"));
  const std::string text = preview_status_text();
  EXPECT_NE(text.find("🖼️ 预览组件配置状态报告"), std::string::npos);
  EXPECT_NE(text.find("  ✅ zigzag_stripe: complex → complex\n"), std::string::npos) << text;
}

TEST(PreviewOptimizerTest, CacheStaysEmptyAndModesChangeOnlyWhatTheySay) {
  auto clock = std::make_shared<FakeClock>();
  PreviewOptimizer opt(clock);
  // The measured shrink time is replaced by a fixed 0.07 s, so the level that "auto" picks does
  // not depend on the speed of the machine.
  opt.measure_shrinks = [] { return 0.07; };
  EXPECT_EQ(opt.cache_size(), 0u);
  opt.clear_cache();
  // This is the shared optimizer, not the local one, so the line holds as long as nothing run
  // earlier in the same process has put a preview into it.
  EXPECT_EQ(preview_optimizer().cache_size(), 0u);
  const auto before_q = opt.current_quality();
  const double before_i = opt.min_update_interval();
  // An unknown mode name is stored and reported back, but quality and interval keep their values.
  opt.set_performance_mode("turbo");
  EXPECT_EQ(opt.performance_mode(), "turbo");
  EXPECT_EQ(opt.current_quality(), before_q);
  EXPECT_EQ(opt.min_update_interval(), before_i);
  opt.set_performance_mode("auto");  // 0.07 s measured: low, 0.1 s
  EXPECT_EQ(opt.current_quality(), "low");
  opt.set_performance_mode("fast");
  EXPECT_EQ(opt.current_quality(), "minimal");
  EXPECT_FALSE(opt.adaptive_enabled());
  opt.adjust_quality_based_on_performance(0.01);  // adaptation off
  EXPECT_EQ(opt.current_quality(), "minimal");
  opt.set_performance_mode("quality");
  // The order of the steps matters, since each starts from the level the one before left. The same
  // time can act differently: 0.5 s takes medium to low but leaves low alone, and 0.07 s lifts
  // minimal to low and then holds it. A step moves by one level at most, and 0.01 s does not lift
  // medium further.
  struct Step {
    double t;
    const char* want;
  } steps[] = {{0.5, "low"}, {0.5, "low"}, {0.9, "minimal"}, {0.2, "minimal"}, {0.07, "low"}, {0.07, "low"},
               {0.04, "medium"}, {0.01, "medium"}};
  for (const auto& s : steps) {
    opt.adjust_quality_based_on_performance(s.t);
    EXPECT_EQ(opt.current_quality(), s.want) << s.t;
  }
  // The cache keeps the three newest entries.
  auto img = imaging::Image::create(imaging::Mode::RGB, 4, 4);
  // Five entries go in and k2, k3 and k4 remain, so k1 must miss.
  for (int i = 0; i < 5; ++i) opt.cache_preview("k" + std::to_string(i), img);
  EXPECT_EQ(opt.cache_size(), 3u);
  EXPECT_FALSE(opt.get_cached_preview("k1"));
  EXPECT_TRUE(opt.get_cached_preview("k4"));
  // Shrinks never enlarge; medium shrinks into 280 x 210 keeping the aspect.
  opt.set_performance_mode("quality");
  auto big = imaging::Image::create(imaging::Mode::RGB, 800, 600);
  auto small = opt.optimize_image_for_preview(big);
  // Both sides give the same ratio, 280 / 800 = 210 / 600 = 0.35, so the picture fills the box
  // exactly.
  EXPECT_EQ(small.width(), 280);
  EXPECT_EQ(small.height(), 210);
  EXPECT_EQ(opt.optimize_image_for_preview(img).width(), 4);
  // Throttle: a second update within the interval is skipped.
  int runs = 0;
  auto op = [&]() -> std::optional<imaging::Image> {
    ++runs;
    return img;
  };
  EXPECT_TRUE(opt.optimize_preview_update(op, "a"));
  // The clock has not moved since "a", so the call returns empty without running the operation. It
  // is the one skip counted in the statistics at the end.
  EXPECT_FALSE(opt.optimize_preview_update(op, "b"));
  clock->advance(1);
  EXPECT_TRUE(opt.optimize_preview_update(op, "a"));  // cached: the operation does not run again
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(opt.get_stats()["skipped_updates"], 1);
}

TEST(CanvasZoom, StepZoomBounds) {
  StepZoom z;
  z.zoom_factor = 4.95;
  // The result tells whether the factor changed. A step that is cut short at 5.0 still counts as a
  // change; one that starts at the bound does not.
  EXPECT_TRUE(z.zoom_in());
  EXPECT_DOUBLE_EQ(z.zoom_factor, 5.0);
  EXPECT_FALSE(z.zoom_in());
  EXPECT_DOUBLE_EQ(z.zoom_factor, 5.0);
  z.zoom_factor = 0.15;
  EXPECT_TRUE(z.zoom_out());
  // One step goes from 0.15 to the floor. Dividing by 1.2 would reach just 0.125, so this stepping
  // is not the one the detached window uses below.
  EXPECT_DOUBLE_EQ(z.zoom_factor, 0.1);
  EXPECT_FALSE(z.zoom_out());
  EXPECT_EQ(zoom_info_text(1.0), "100%");
  EXPECT_EQ(zoom_info_text(0.333), "33%");
  EXPECT_DOUBLE_EQ(detached_zoom_in(4.5), 5.0);
  EXPECT_DOUBLE_EQ(detached_zoom_out(0.11), 0.1);
  EXPECT_NEAR(detached_zoom_in(1.0), 1.2, 1e-12);
}

TEST(CanvasZoom, MappingAndDragClamp) {
  // A 1200 x 800 image on a 600 x 600 canvas: half size, 100 px bands above and below.
  const auto m = canvas_mapping(600, 600, 1200, 800);
  // The smaller of 600 / 1200 and 600 / 800 wins. The picture is then 600 x 400, and half of the
  // 200 px left over is the vertical offset.
  EXPECT_DOUBLE_EQ(m.scale, 0.5);
  EXPECT_EQ(m.offset_x, 0);
  EXPECT_EQ(m.offset_y, 100);
  // The offset comes off before the scale is divided out: (300 - 0) / 0.5 = 600 and (300 - 100) /
  // 0.5 = 400.
  EXPECT_EQ(canvas_to_image(m, 300, 300), (std::pair{600, 400}));
  EXPECT_EQ(canvas_to_image(m, 600, 500), (std::pair{1200, 800}));  // the edge counts
  EXPECT_FALSE(canvas_to_image(m, 300, 99));
  // Never enlarged: a small image sits centred at scale 1.
  const auto s = canvas_mapping(0, 0, 10, 10);  // sizes below 1 count as 1
  EXPECT_DOUBLE_EQ(s.scale, 0.1);
  const auto c = canvas_mapping(600, 400, 100, 100);
  EXPECT_EQ(c.offset_x, 250);
  EXPECT_EQ(c.offset_y, 150);
  // The arguments are the position, the outer size and the size of the dragged part. The largest x
  // is 1000 - 500 = 500 and the largest y is 800 - 400 = 400. A part larger than the outer size
  // makes that limit negative, and the position then stays at 0.
  EXPECT_EQ(clamp_drag_position(900, 10, 1000, 800, 500, 400), (std::pair{500, 10}));
  EXPECT_EQ(clamp_drag_position(-5, 900, 1000, 800, 500, 400), (std::pair{0, 400}));
  EXPECT_EQ(clamp_drag_position(30, 30, 400, 300, 500, 400), (std::pair{0, 0}));
  const auto f = zoom_view_fractions(100, 50, 200, 100, 1.0, 2.0, 1000, 500);
  ASSERT_TRUE(f);
  EXPECT_DOUBLE_EQ(f->first, 0.3);
  EXPECT_DOUBLE_EQ(f->second, 0.3);
  // A total width of zero gives an empty result, as there is nothing to take a fraction of.
  EXPECT_FALSE(zoom_view_fractions(1, 1, 1, 1, 1, 2, 0, 10));
}

TEST(CanvasZoom, ResizeBurstRedrawsOnceAfterTheLastEvent) {
  auto clock = std::make_shared<FakeClock>();
  auto host = std::make_shared<ManualTimerHost>(clock);
  // The debouncer asks for the size through a lambda that holds this variable by reference, so
  // assigning to it later acts as a window resize.
  std::pair<int, int> size{800, 600};
  CanvasResizeDebouncer d(host, [&] { return size; }, [] {});
  d.on_configure(false);  // no current image: no timer
  EXPECT_FALSE(d.pending());
  // Each event restarts the 100 ms wait. The loop already moves 4 ms past the last event, so 95
  // more make 99. A wait counted from the first event would have ended by then.
  for (int i = 0; i < 20; ++i) {
    d.on_configure(true);
    host->advance(4);
  }
  host->advance(95);  // 99 ms after the last event
  EXPECT_EQ(d.redraws(), 0);
  host->advance(1);
  EXPECT_EQ(d.redraws(), 1);
  d.on_configure(true);  // same size again: nothing redrawn
  host->advance(100);
  EXPECT_EQ(d.redraws(), 1);
  size = {900, 600};
  d.on_configure(true);
  host->advance(100);
  EXPECT_EQ(d.redraws(), 2);
  // Both the waiting timer and the remembered size are dropped. Without the second part, the
  // unchanged 900 x 600 would be taken as already drawn.
  d.cancel_and_forget();  // the next one always redraws
  d.on_configure(true);
  host->advance(100);
  EXPECT_EQ(d.redraws(), 3);
}

TEST(CanvasZoom, DragUpdatesAtMostSixtyASecondFirstAtOnce) {
  auto clock = std::make_shared<FakeClock>();
  auto host = std::make_shared<ManualTimerHost>(clock);
  std::vector<double> at;
  DragUpdateLimiter d(host, clock, [&] { at.push_back(clock->now()); });
  const double t0 = clock->now();
  d.on_press();
  d.on_motion();
  host->advance(1);
  ASSERT_EQ(at.size(), 1u);  // the first update after the press is not held back
  EXPECT_NEAR(at[0] - t0, 0.001, 1e-9);
  // The loop covers 200 x 5 ms, one second. At most 60 updates fit in it besides the one already
  // made. Updates that waited for the next event on the 5 ms grid would come 20 ms apart, about 50
  // a second, so the lower bound catches a limiter that holds back longer than that.
  for (int i = 0; i < 200; ++i) {  // 200 motion events a second
    d.on_motion();
    host->run_idle();
    host->advance(5);
  }
  EXPECT_LE(at.size(), 61u);
  EXPECT_GE(at.size(), 50u);
  // The total alone could hide a burst followed by a pause, so each gap is checked too, with a
  // small allowance for floating-point error.
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 1.0 / 60.0 - 1e-9);
  d.on_release();
  EXPECT_FALSE(d.queued());
}

TEST(CanvasZoom, DetachedWindowSizes) {
  // The height is 90% of the screen's, 972 of 1080 and 1440 of 1600, up to 1608. The width follows
  // in the proportion 2207 to 1608, so 972 gives 1334.
  EXPECT_EQ(detached_window_size(1920, 1080), (std::pair{1334, 972}));
  EXPECT_EQ(detached_window_size(2560, 1600), (std::pair{1976, 1440}));
  EXPECT_EQ(detached_window_size(3840, 2160), (std::pair{2207, 1608}));
  const auto p = plan_detached_draw(1200, 800, 620, 420, 1.0);
  // The fit leaves 20 px of the window free each way: 600 / 1200 and 400 / 800 are both 0.5. The
  // zoom multiplies this base, so 2.0 shows the picture at 100%.
  EXPECT_DOUBLE_EQ(p.fit_scale, 0.5);
  EXPECT_EQ(p.width, 600);
  EXPECT_EQ(p.zoom_text, "自适应 50%");
  const auto z = plan_detached_draw(1200, 800, 620, 420, 2.0);
  EXPECT_EQ(z.zoom_text, "缩放 100% (基础50% × 200%)");
  const auto huge = plan_detached_draw(1000, 500, 4020, 2020, 5.0);  // capped at 2048
  // The cap shrinks both sides together, so the 2:1 picture stays 2:1 at 2048 x 1024.
  EXPECT_EQ(huge.width, 2048);
  EXPECT_EQ(huge.height, 1024);
}

}  // namespace
}  // namespace kelvora::tools
