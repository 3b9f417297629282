// The designer's debounce, its abort check and clean-render flag (also across
// threads), the last-good-preview backup and the error placeholder.
#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.hpp"
#include "tools/designer/core/preview_scheduling.hpp"

namespace designer = kelvora::designer;
using kelvora::FakeClock;
using kelvora::ManualTimerHost;

namespace {

struct DebounceRig {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(100.0);
  ManualTimerHost timers{clock};
  std::vector<double> updates;  // clock time of each update_preview
  designer::DesignerDebounce debounce{clock, [this] { updates.push_back(clock->now()); }};
  DebounceRig() { debounce.set_parent(&timers); }
};

}  // namespace

TEST(DesignerDebounce, BurstGivesOneUpdateAfterTheLastRequest) {
  DebounceRig rig;
  for (int i = 0; i < 3; ++i) {
    rig.debounce.schedule_debounced_preview(80);
    rig.timers.advance(10);
  }
  // The third request was made at +20 ms: its update comes at +100 ms, alone.
  rig.timers.advance(69);
  EXPECT_TRUE(rig.updates.empty());
  rig.timers.advance(1);
  ASSERT_EQ(rig.updates.size(), 1u);
  EXPECT_NEAR(rig.updates[0] - 100.0, 0.100, 1e-9);
  rig.timers.advance(500);
  EXPECT_EQ(rig.updates.size(), 1u);
  EXPECT_FALSE(rig.debounce.pending());
}

TEST(DesignerDebounce, FastWindowAndDelayPerRequest) {
  struct Case {
    double delay_ms;
    double window;
    int fires_after_ms;
  };
  const Case cases[] = {
      {0, 0.05, 0}, {28, 0.05, 28}, {50, 0.05, 50}, {120, 0.12, 120}, {260, 0.25, 260}, {400, 0.25, 400},
      {33.9, 0.05, 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay_ms);
    DebounceRig rig;
    const double t0 = rig.clock->now();
    rig.debounce.schedule_debounced_preview(c.delay_ms);
    EXPECT_NEAR(rig.debounce.fast_until() - t0, c.window, 1e-9);
    EXPECT_TRUE(rig.debounce.in_fast_window());
    if (c.fires_after_ms > 0) {
      rig.timers.advance(c.fires_after_ms - 1);
      EXPECT_TRUE(rig.updates.empty());
    }
    rig.timers.advance(1);
    EXPECT_EQ(rig.updates.size(), 1u);
  }
  EXPECT_NEAR(designer::fast_window_seconds(250.9), 0.25, 1e-12);
  EXPECT_EQ(designer::debounce_delay_ms(-5), 0);
}

TEST(DesignerDebounce, NothingWithoutParentAndNothingAfterDestruction) {
  auto clock = std::make_shared<FakeClock>();
  ManualTimerHost timers(clock);
  int updates = 0;
  {
    designer::DesignerDebounce d(clock, [&] { ++updates; });
    d.schedule_debounced_preview(10);  // no parent yet
    EXPECT_EQ(timers.pending(), 0u);
    d.set_parent(&timers);
    d.schedule_debounced_preview(10);
    EXPECT_EQ(timers.pending(), 1u);
  }
  timers.advance(100);
  EXPECT_EQ(updates, 0);
}

TEST(DesignerGeneration, AbortCheckFollowsNewerPreviewsButNeverAnExport) {
  designer::GenerationCounter gen;
  EXPECT_FALSE(gen.should_abort_generation());  // both 0
  const uint64_t first = gen.begin_preview();
  gen.stamp(first);
  EXPECT_FALSE(gen.should_abort_generation());
  gen.begin_preview();  // the user moved a slider: a newer preview starts
  EXPECT_TRUE(gen.should_abort_generation());
  EXPECT_TRUE(gen.superseded(first));
  {
    designer::CleanRenderScope clean;
    EXPECT_TRUE(designer::clean_render_active());
    EXPECT_FALSE(gen.should_abort_generation());
    EXPECT_FALSE(gen.superseded(first));
    EXPECT_FALSE(designer::should_draw_edit_overlay(true));
    {
      designer::CleanRenderScope nested;
    }
    EXPECT_TRUE(designer::clean_render_active());  // the nested scope put the previous value back
  }
  EXPECT_FALSE(designer::clean_render_active());
  EXPECT_TRUE(designer::should_draw_edit_overlay(true));
  EXPECT_FALSE(designer::should_draw_edit_overlay(false));
  gen.stamp_current();
  EXPECT_FALSE(gen.should_abort_generation());
}

TEST(DesignerGeneration, CleanFlagIsPerThread) {
  // An export thread and a preview thread at the same time, while the UI
  // thread keeps starting previews: the export never aborts and never draws
  // handles; the preview thread does see its supersession and its handles.
  designer::GenerationCounter gen;
  std::atomic<bool> go{false};
  std::atomic<int> export_aborts{0}, export_overlays{0}, preview_overlays{0}, preview_aborts{0};
  std::thread exporter([&] {
    designer::CleanRenderScope clean;
    gen.stamp_current();
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) {
      export_aborts += gen.should_abort_generation();
      export_overlays += designer::should_draw_edit_overlay(true);
    }
  });
  std::thread previewer([&] {
    const uint64_t mine = gen.begin_preview();
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) {
      preview_overlays += designer::should_draw_edit_overlay(true);
      if (gen.superseded(mine)) ++preview_aborts;
    }
  });
  go = true;
  for (int i = 0; i < 100; ++i) gen.begin_preview();
  exporter.join();
  previewer.join();
  EXPECT_EQ(export_aborts.load(), 0);
  EXPECT_EQ(export_overlays.load(), 0);
  EXPECT_EQ(preview_overlays.load(), 2000);
  EXPECT_TRUE(gen.superseded(1));
  EXPECT_FALSE(designer::clean_render_active());
}

TEST(DesignerBackup, OneBackupPerSecondShrunkButNeverEnlarged) {
  auto clock = std::make_shared<FakeClock>(50.0);
  designer::PreviewBackup backup(clock);
  using kelvora::imaging::Image;
  using kelvora::imaging::Mode;
  EXPECT_FALSE(backup.fitted(100, 100));
  const Image red = Image::create(Mode::RGB, 400, 200, cv::Scalar(255, 0, 0));
  const Image blue = Image::create(Mode::RGB, 400, 200, cv::Scalar(0, 0, 255));
  EXPECT_TRUE(backup.save(red));
  clock->advance(0.9);
  EXPECT_FALSE(backup.save(blue));  // within 1.0 s: the first stays
  auto f = backup.fitted(1000, 1000);
  ASSERT_TRUE(f);
  EXPECT_EQ((std::pair{f->width(), f->height()}), (std::pair{400, 200}));
  EXPECT_EQ(f->mat.at<cv::Vec3b>(0, 0)[0], 255);
  f = backup.fitted(100, 100);
  ASSERT_TRUE(f);
  EXPECT_EQ((std::pair{f->width(), f->height()}), (std::pair{100, 50}));
  clock->advance(0.2);
  EXPECT_TRUE(backup.save(blue));
  EXPECT_EQ(backup.fitted(400, 400)->mat.at<cv::Vec3b>(0, 0)[2], 255);
}

TEST(DesignerPlaceholder, SizeCentreAndMessageLine) {
  struct Case {
    std::optional<std::pair<int, int>> canvas;
    int w, h;
  };
  const Case cases[] = {
      {std::pair{1, 1}, 400, 300}, {std::pair{2500, 1400}, 1920, 1080}, {std::nullopt, 800, 600},
      {std::pair{700, 500}, 700, 500}};
  for (const Case& c : cases) {
    const auto p = designer::build_error_placeholder(c.canvas, "boom", nullptr);
    EXPECT_EQ((std::tuple{p.image.width(), p.image.height(), p.center_x, p.center_y}),
              (std::tuple{c.w, c.h, c.w / 2, c.h / 2}));
    EXPECT_EQ(p.image.mat.at<cv::Vec3b>(5, 5), cv::Vec3b(0xF5, 0xF5, 0xF5));
    EXPECT_EQ(p.image.mat.at<cv::Vec3b>(c.h / 2, 10), cv::Vec3b(0xDD, 0xDD, 0xDD));
    EXPECT_EQ(p.image.mat.at<cv::Vec3b>(c.h / 2, 11), cv::Vec3b(0xDD, 0xDD, 0xDD));
    EXPECT_EQ(p.image.mat.at<cv::Vec3b>(c.h / 2, 12), cv::Vec3b(0xF5, 0xF5, 0xF5));
  }
  const std::string sixty(60, 'x');
  EXPECT_EQ(designer::placeholder_error_line(sixty), "错误: " + std::string(50, 'x') + "...");
  EXPECT_EQ(designer::placeholder_error_line(std::string(50, 'y')), "错误: " + std::string(50, 'y'));
  // Characters, not bytes.
  std::string chinese;
  for (int i = 0; i < 51; ++i) chinese += "内";
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "内";
  EXPECT_EQ(designer::placeholder_error_line(chinese), "错误: " + fifty + "...");
  // A broken byte is one character of its own: the broken lead C3 does not
  // take the first byte of 内 with it, which would end the line in a piece of 内.
  const std::string broken = std::string(49, 'x') + "\xC3" + "内内";
  EXPECT_EQ(designer::placeholder_error_line(broken), "错误: " + std::string(49, 'x') + "\xC3" + "...");
  // A stray continuation byte counts too, and 50 characters stay whole.
  EXPECT_EQ(designer::placeholder_error_line(std::string(49, 'x') + "\x80"), "错误: " + std::string(49, 'x') + "\x80");
  EXPECT_EQ(designer::placeholder_error_line(std::string(50, 'x') + "\x80"), "错误: " + std::string(50, 'x') + "...");
}

TEST(DesignerPlaceholder, TextIsDrawnInGreyWhenAFontIsThere) {
  std::string err;
  auto font = kelvora::services::TextFont::load(
      kelvora::testing::source_dir() / "ziyuan_wenjian" / "fonts" / "DejaVuSans.ttf", 14, &err);
  ASSERT_TRUE(font) << err;
  const auto p = designer::build_error_placeholder(std::pair{600, 400}, "boom", font);
  // The message line (third, top at h/2 - 80 + 60) holds grey ink; the empty line above it does not.
  auto darkest = [&](int y0, int y1) {
    int m = 255;
    for (int y = y0; y < y1; ++y)
      for (int x = 20; x < 580; ++x) m = std::min<int>(m, p.image.mat.at<cv::Vec3b>(y, x)[0]);
    return m;
  };
  EXPECT_LT(darkest(180, 198), 0xC0);
  EXPECT_GE(darkest(100, 118), 0xDD);
  EXPECT_GE(darkest(150, 178), 0xDD);
}
