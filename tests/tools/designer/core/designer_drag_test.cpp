// Drag-time simplifications: lowered effects, emergency mode, the drag
// monitor on a fake clock and a fake memory reader, and the drag cache
// shared with the generation worker.
#include <gtest/gtest.h>

#include <thread>

#include "tools/designer/core/drag_time.hpp"
#include "tools/designer/core/raster_config.hpp"

namespace designer = kelvora::designer;
using designer::Config;

namespace {
class FakeRss : public kelvora::services::RssReader {
 public:
  // Empty stands for a reading that could not be obtained, which is also the state a new reader
  // starts in.
  std::optional<uint64_t> bytes;
  std::optional<uint64_t> rss_bytes() const override { return bytes; }
};
}  // namespace

TEST(DesignerDrag, EffectsLoweredForTheDragAndRestoredAfter) {
  Config cfg = designer::default_raster_interference_config();
  cfg["edge_fade_radius"] = 12;
  cfg["corner_radius"] = 30;
  // Keeps the original values between lower and restore, so both calls must go to the same object.
  designer::DragEffects fx;
  fx.lower(cfg);
  EXPECT_EQ(cfg["edge_fade_radius"], 0);
  EXPECT_EQ(cfg["corner_radius"], 1);
  fx.restore(cfg);
  EXPECT_EQ(cfg["edge_fade_radius"], 12);
  EXPECT_EQ(cfg["corner_radius"], 30);
  EXPECT_FALSE(fx.active());
  // Keys that are not there stay absent.
  Config bare = Config::object();
  // Lowering must not create the two keys, or a configuration without them would gain entries just
  // by being dragged.
  fx.lower(bare);
  fx.restore(bare);
  EXPECT_TRUE(bare.empty());
}

TEST(DesignerDrag, EmergencyAfterFiveSecondsHalvesAndRestores) {
  auto clock = std::make_shared<kelvora::FakeClock>();
  auto rss = std::make_shared<FakeRss>();
  designer::DragMonitor monitor(clock, rss);
  Config cfg = designer::default_raster_interference_config();  // density 25, hide strength 1.0
  designer::EmergencyMode emergency;
  // Starts the time measurement; the clock moves only through advance, so the 5 second limit can
  // be hit exactly.
  monitor.press();
  clock->advance(5.0);
  EXPECT_FALSE(monitor.check().emergency);  // exactly 5 s is not more than 5 s
  clock->advance(0.01);
  ASSERT_TRUE(monitor.check().emergency);
  emergency.on(cfg);
  emergency.on(cfg);  // at most once per drag
  // 25 / 2 is cut to the integer 12. A second halving would give 6, and saving the values again
  // would make 12 the value restored later.
  EXPECT_EQ(cfg["pattern_density"], 12);
  EXPECT_EQ(cfg["hide_strength"], 0.5);
  emergency.off(cfg);
  EXPECT_EQ(cfg["pattern_density"], 25);
  EXPECT_EQ(cfg["hide_strength"], 1.0);
  // 1 stays 1 and 0.15 becomes 0.1.
  cfg["pattern_density"] = 1;
  cfg["hide_strength"] = 0.15;
  emergency.on(cfg);
  // 1 / 2 would be cut to 0, so the density is held at 1.
  EXPECT_EQ(cfg["pattern_density"], 1);
  // Half of 0.15 is 0.075, which is raised to the lower limit of 0.1.
  EXPECT_DOUBLE_EQ(cfg["hide_strength"].get<double>(), 0.1);
  emergency.off(cfg);
  EXPECT_DOUBLE_EQ(cfg["hide_strength"].get<double>(), 0.15);
  monitor.release();
  // The clock still stands beyond the limit; it is the release that ends the emergency.
  EXPECT_FALSE(monitor.check().emergency);
}

TEST(DesignerDrag, MemoryAbove512MegabytesAsksForTheCleanUp) {
  auto clock = std::make_shared<kelvora::FakeClock>();
  auto rss = std::make_shared<FakeRss>();
  designer::DragMonitor monitor(clock, rss);
  struct Case {
    std::optional<uint64_t> bytes;
    bool cleanup;
  };
  // The limit itself, 512 × 2^20 bytes, does not count as above it; one byte more does. A missing
  // reading asks for nothing.
  const Case cases[] = {{512ull << 20, false}, {(512ull << 20) + 1, true}, {std::nullopt, false}, {100ull << 20, false}};
  for (const Case& c : cases) {
    rss->bytes = c.bytes;
    // There was no press, so the memory check works without a running drag.
    EXPECT_EQ(monitor.check().ultra_cleanup, c.cleanup);
  }
}

TEST(DesignerDrag, CacheKeyFollowsTheLayerValuesOnly) {
  Config a = designer::default_raster_interference_config();
  Config b = a;
  const std::string k = designer::drag_cache_key(a, "#000000", 300, 200);
  EXPECT_EQ(k.size(), 32u);
  EXPECT_EQ(k, designer::drag_cache_key(b, "#000000", 300, 200));
  b["text_font"] = "楷体";
  b["outline_enabled"] = true;
  b["锯齿条纹_config"] = {{"pattern_density", 80.0}};
  EXPECT_EQ(k, designer::drag_cache_key(b, "#000000", 300, 200));  // font, outline, per-pattern density: same key
  // The same record now holds a value that does shape the layer, so the key changes, although
  // pattern_density alone left it as it was.
  b["锯齿条纹_config"]["zigzag_width"] = 12.0;
  EXPECT_NE(k, designer::drag_cache_key(b, "#000000", 300, 200));
  EXPECT_NE(k, designer::drag_cache_key(a, "#000000", 301, 200));
  EXPECT_NE(k, designer::drag_cache_key(a, "#FF0000", 300, 200));
  // Comes last because it alters a, which the comparisons above use as their unchanged base.
  a["text"] = "Other";
  EXPECT_NE(k, designer::drag_cache_key(a, "#000000", 300, 200));
}

TEST(DesignerDrag, CacheSharedWithAWorker) {
  designer::DragPatternCache cache;
  auto layer = std::make_shared<const kelvora::imaging::Image>(
      kelvora::imaging::Image::create(kelvora::imaging::Mode::RGBA, 8, 8, cv::Scalar(1, 2, 3, 255)));
  std::atomic<int> hits{0};
  std::thread worker([&] {
    for (int i = 0; i < 2000; ++i) {
      // The shared pointer keeps the layer alive while it is read, even if the main thread clears
      // the cache in between.
      if (auto l = cache.get("k")) {
        hits += l->width() == 8;
      }
      if (i % 100 == 0) cache.store("k", layer);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Clears 40 times while the worker stores 20 times, so lookups meet both a full and an empty
    // cache. The order varies from run to run, so nothing is asserted until the join.
    if (i % 50 == 0) cache.clear();
    cache.valid("k");
  }
  worker.join();
  // Stores afresh, because whether the worker's last entry survived the clears depends on timing.
  cache.store("k", layer);
  EXPECT_TRUE(cache.valid("k"));
  EXPECT_FALSE(cache.valid("other"));
  cache.clear();
  EXPECT_TRUE(cache.empty());
}
