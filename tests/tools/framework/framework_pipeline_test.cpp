// The module base under Xvfb with a fake clock, timer host and worker pool:
// life cycle, debounce, rate gates, the generation lane and the cache.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <optional>

#include "services/logging/perf_logger.hpp"
#include "tools/framework/framework_fakes.hpp"
#include "tools/framework/global_preview_optimizer.hpp"

using namespace kelvora;
using namespace kelvora::tools;
using kelvora::testing::FlatTool;
using kelvora::testing::FrameworkTest;

namespace {

// Reads the first byte of the top left pixel, which is where FlatTool puts its "value". A null
// image gives -1, which no byte can equal, so a missing picture cannot pass for a black one.
int red_of(const ImagePtr& img) { return img ? img->mat.ptr<uint8_t>(0)[0] : -1; }

class FrameworkPipeline : public FrameworkTest {};

TEST_F(FrameworkPipeline, ConstructionLeavesNothingPendingAndShowSchedulesOnlyOnce) {
  auto tool = make_tool();
  EXPECT_EQ(tool->controls_built, 1);
  EXPECT_TRUE(tool->pending_slots().empty());
  EXPECT_EQ(timers_->pending(), 0u);
  // A full second of fake time would fire a timer that construction had armed by mistake, so the
  // zero counts below cover delayed work too.
  advance(1000);
  EXPECT_EQ(pool_->submitted, 0);
  EXPECT_EQ(tool->generated, 0);
  EXPECT_FALSE(tool->is_visible);
  EXPECT_FALSE(tool->canvas.empty());

  show_and_render(tool);
  EXPECT_TRUE(tool->is_visible);
  EXPECT_EQ(tool->generated, 1);
  ASSERT_TRUE(tool->current_image);
  EXPECT_EQ(red_of(tool->current_image), 10);
  EXPECT_FALSE(tool->simple_preview->image_item().empty());

  // A second show asks for nothing.
  tool->show();
  // Checked before time moves on: the second show must not even arm a timer, and the submission
  // count below confirms that nothing came of it later.
  EXPECT_EQ(timers_->pending(), 0u);
  advance(1000);
  EXPECT_EQ(pool_->submitted, 1);

  // Switching away and back keeps the picture without regenerating.
  const ImagePtr before = tool->current_image;
  // Switching away is two calls, pause and then hide. Tk reports an empty manager for a frame that
  // is no longer gridded, which is how the test tells hidden from shown. The picture is compared
  // by pointer afterwards, so an equal but newly rendered image would fail.
  tool->pause_for_switch();
  tool->hide_for_switch();
  EXPECT_FALSE(tool->is_visible);
  EXPECT_EQ(tk().run({"winfo", "manager", tool->design_frame_path()}), "");
  tool->show();
  advance(1000);
  EXPECT_EQ(tool->current_image, before);
  EXPECT_EQ(pool_->submitted, 1);
  EXPECT_EQ(tk().run({"winfo", "manager", tool->design_frame_path()}), "grid");
}

TEST_F(FrameworkPipeline, ThePerformanceLineCountsTheSharedPreviewCacheOnceAModuleIsUp) {
  auto tool = make_tool();
  // The optimizer's cache outlives a single tool, so it is emptied before counting and again at
  // the end. Otherwise entries from other tests would shift the expected 0 and 1.
  preview_optimizer().clear_cache();
  const auto figures = services::default_perf_figures();
  ASSERT_TRUE(figures.preview_cache_len);
  EXPECT_EQ(figures.preview_cache_len(), std::optional<long long>(0));
  preview_optimizer().cache_preview("k", imaging::Image::create(imaging::Mode::RGB, 4, 4, cv::Scalar(1, 2, 3)));
  EXPECT_EQ(figures.preview_cache_len(), std::optional<long long>(1));
  preview_optimizer().clear_cache();
}

// Tk refuses to grid a widget into a parent that still has packed children, so a leftover in the
// design frame would stop the tool from appearing. The tool must detach packed and placed children
// before it grids its own frame.
TEST_F(FrameworkPipeline, ShowRemovesLeftoversOfOtherGeometryManagers) {
  tk().run({"label", ".design.packed", "-text", "x"});
  tk().run({"pack", ".design.packed"});
  tk().run({"label", ".design.placed", "-text", "y"});
  tk().run({"place", ".design.placed", "-x", 5, "-y", 5});
  auto tool = make_tool();
  tool->show();
  EXPECT_EQ(tk().run({"winfo", "manager", ".design.packed"}), "");
  EXPECT_EQ(tk().run({"winfo", "manager", ".design.placed"}), "");
  EXPECT_EQ(tk().run({"winfo", "manager", tool->design_frame_path()}), "grid");
}

// Cancelling in the fake pool drops only jobs that have not started. The started job therefore
// stays in the list, and finish_next still returns true for it after the tool is destroyed. What
// must not happen is any effect on the tool: no picture, no cache entry, no timer.
TEST_F(FrameworkPipeline, DestroyCancelsTheTaskAndALateWorkerChangesNothing) {
  auto tool = make_tool();
  show_and_render(tool);
  const std::string task = tool->preview_task_id();
  tool->config.set("value", 20);
  tool->update_preview();
  advance(200);
  ASSERT_EQ(pool_->waiting(), 1u);
  // The worker starts, the tool is destroyed, then the worker finishes.
  ASSERT_TRUE(pool_->start_next());
  // The path is copied now because destroy() clears the frame, and the test still has to ask Tk
  // whether that widget exists.
  const std::string design = tool->design_frame_path();
  tool->destroy();
  EXPECT_NE(std::find(pool_->cancelled.begin(), pool_->cancelled.end(), task), pool_->cancelled.end());
  EXPECT_TRUE(tool->canvas.empty());
  EXPECT_EQ(tool->design_frame, nullptr);
  EXPECT_EQ(tool->simple_preview, nullptr);
  EXPECT_EQ(tool->current_image, nullptr);
  EXPECT_EQ(tool->cache_size(), 0u);
  EXPECT_EQ(tk().run({"winfo", "exists", design}), "0");
  ASSERT_TRUE(pool_->finish_next());
  advance(1000);
  EXPECT_EQ(tool->current_image, nullptr);
  EXPECT_EQ(tool->cache_size(), 0u);
  EXPECT_EQ(timers_->pending(), 0u);
  // A waiting task of a destroyed tool never renders.
  tool->update_preview();
  advance(1000);
  pool_->run_all();
  // The two renders are the one from show and the one started before destroy(). The update_preview
  // after destruction adds none.
  EXPECT_EQ(tool->generated, 2);
}

// The wait is a base of 100 ms plus an extra that grows by 15 ms with each close call. After the
// tenth call the extra is 9 * 15 = 135, so the timer is due 235 ms after that call.
TEST_F(FrameworkPipeline, DebounceLengthensForCloseCallsAndDecaysAfterAQuietSpell) {
  auto tool = make_tool();
  show_and_render(tool);
  advance(1000);
  // Ten calls 50 ms apart after a quiet spell: extra 0, 15, ..., 135.
  for (int i = 0; i < 10; ++i) {
    tool->config.set("value", 30 + i);
    tool->schedule_debounced_preview();
    EXPECT_EQ(tool->debounce_extra_delay_ms(), 15 * i) << "call " << i;
    // The last round does not advance, so the 234 and 1 ms steps below are measured from the last
    // call itself.
    if (i < 9) advance(50);
  }
  const int before = pool_->submitted;
  advance(234);
  EXPECT_EQ(pool_->submitted, before) << "the last call's timer fires 235 ms after it";
  advance(1);
  EXPECT_EQ(pool_->submitted, before + 1);
  EXPECT_EQ(pool_->jobs.back().id, tool->preview_task_id());
  pool_->run_all();
  advance(0);
  EXPECT_EQ(red_of(tool->current_image), 39);

  // Close calls saturate at 150; quiet calls then decay by 40 %.
  for (int i = 0; i < 12; ++i) {
    tool->schedule_debounced_preview();
    advance(10);
  }
  EXPECT_EQ(tool->debounce_extra_delay_ms(), 150);
  // Each value is 60 % of the one before with the fraction dropped: 150 gives 90, 54 gives 32.4
  // and so 32, and 1 gives 0.6 and so 0. Dropping the fraction is what lets the extra reach zero;
  // rounding to nearest would hold it at 1.
  const int expected[] = {90, 54, 32, 19, 11, 6, 3, 1, 0, 0};
  for (int e : expected) {
    advance(400);
    tool->schedule_debounced_preview();
    EXPECT_EQ(tool->debounce_extra_delay_ms(), e);
  }
}

TEST_F(FrameworkPipeline, QuietDebouncedRequestWaitsDelayPlusDecayedExtra) {
  auto tool = make_tool();
  show_and_render(tool);
  // Eleven gaps of 10 ms would add 165 ms, which the cap holds at 150. The quiet second that
  // follows cuts this to 90 on the next call.
  for (int i = 0; i < 12; ++i) {
    tool->schedule_debounced_preview();
    advance(10);
  }
  advance(1000);
  pool_->run_all();
  advance(0);
  const int before = pool_->submitted;
  tool->config.set("value", 77);
  tool->schedule_debounced_preview();  // 100 + 90
  advance(189);
  EXPECT_EQ(pool_->submitted, before);
  advance(1);
  EXPECT_EQ(pool_->submitted, before + 1);
}

TEST_F(FrameworkPipeline, RefusedPassesArmExactlyOneRetry) {
  struct Case {
    bool dragging;
    int gap_ms;
    bool passes_at_once;
  };
  // A gap is the fake time since the last accepted pass. Without dragging the gate opens at 150
  // ms, so 100 is refused and 160 passes. While dragging the gate is shorter, and 40 is already
  // enough.
  const Case cases[] = {{false, 100, false}, {false, 160, true}, {true, 40, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "dragging " << c.dragging << " gap " << c.gap_ms);
    auto tool = make_tool();
    show_and_render(tool);
    advance(1000);
    tool->config.set("value", 1);
    tool->update_preview();
    advance(0);
    pool_->run_all();
    // Taken after the pass for value 1 was accepted, so any later rise in the number means that
    // another pass got through the gate.
    const uint64_t seq = tool->bg_seq();
    advance(0);
    tool->is_dragging_perspective = c.dragging;
    advance(c.gap_ms);
    tool->config.set("value", 2);
    tool->update_preview();
    advance(0);
    if (c.passes_at_once) {
      EXPECT_EQ(tool->bg_seq(), seq + 1);
    } else {
      EXPECT_EQ(tool->bg_seq(), seq);
      // More refused calls before the gate opens arm no second retry.
      advance(10);
      tool->update_preview();
      advance(0);
      tool->update_preview();
      advance(0);
      EXPECT_EQ(tool->bg_seq(), seq);
      // With a gap of 100 this advances 38 ms, which makes 100 + 10 + 38 = 148 ms since the
      // accepted pass, just short of the gate. The 4 ms after it lead to 152, where the retry must
      // have run.
      advance(150 - c.gap_ms - 10 - 2);
      EXPECT_EQ(tool->bg_seq(), seq) << "not before 0.15 s";
      advance(4);
      EXPECT_EQ(tool->bg_seq(), seq + 1) << "the retry runs once the gate opens";
      pool_->run_all();
      advance(1000);
      EXPECT_EQ(tool->bg_seq(), seq + 1) << "one retry only";
    }
    // Ends this case's tool so that it cannot submit into the pool the next case counts on. The
    // fixture also keeps the tool in its list and destroys it again in TearDown, so destroy() has
    // to tolerate a second call.
    tool->destroy();
    pool_->run_all();
  }
}

TEST_F(FrameworkPipeline, RequestsDuringAGenerationCollapseIntoOneFollowUp) {
  auto tool = make_tool();
  show_and_render(tool);
  advance(1000);
  tool->config.set("value", 50);
  tool->update_preview();
  advance(0);
  ASSERT_EQ(pool_->waiting(), 1u);
  // Generation 1 came from show and generation 2 is the one for value 50, which stays waiting in
  // the pool until run_all below.
  EXPECT_EQ(tool->bg_seq(), 2u);
  double last_call = 0;
  for (int v = 51; v <= 54; ++v) {
    // The calls are 200 ms apart, beyond the 0.15 s gate, so it is the busy lane and not the rate
    // gate that holds them back.
    advance(200);
    tool->config.set("value", v);
    tool->update_preview();
    // Read before advance(0). The fake clock moves only when the test moves it, so the deadline
    // can be compared exactly with this call's time plus 0.2 s.
    last_call = clock_->now();
    advance(0);
  }
  EXPECT_EQ(tool->bg_seq(), 2u);
  EXPECT_TRUE(tool->bg_gen_pending());
  EXPECT_DOUBLE_EQ(tool->fast_until(), last_call + 0.2);
  pool_->run_all();
  advance(0);  // display step
  EXPECT_EQ(red_of(tool->current_image), 50);
  // The follow-up is asked for 1 ms later and passes the 0.15 s gate.
  advance(1);
  advance(200);
  EXPECT_EQ(tool->bg_seq(), 3u);
  pool_->run_all();
  advance(1000);
  pool_->run_all();
  advance(1000);
  EXPECT_EQ(tool->bg_seq(), 3u) << "exactly one follow-up";
  // The follow-up reads the configuration when it starts, so it renders the newest value, 54.
  // Values 51 to 53 never get a generation of their own.
  EXPECT_EQ(red_of(tool->current_image), 54);
}

// A made picture is on its way until the UI thread has shown it: the lane
// is free for the next generation at once, yet the work is still pending,
// so whoever waits for the preview to settle does not stop before it shows.
TEST_F(FrameworkPipeline, AMadePictureIsPendingUntilItIsShown) {
  auto tool = make_tool();
  show_and_render(tool);
  advance(1000);
  ASSERT_FALSE(tool->preview_work_pending());
  tool->config.set("value", 70);
  tool->update_preview();
  advance(0);
  ASSERT_EQ(pool_->waiting(), 1u);
  // The job is stepped by hand, without moving the timers, to stop between the worker's completion
  // and the posted display step. That gap is the state under test.
  ASSERT_TRUE(pool_->start_next());
  ASSERT_TRUE(pool_->finish_next());  // made and fitted; the display is posted
  EXPECT_FALSE(tool->bg_gen_running());
  EXPECT_TRUE(tool->preview_work_pending());
  EXPECT_NE(red_of(tool->current_image), 70);
  advance(0);  // display step
  EXPECT_EQ(red_of(tool->current_image), 70);
  EXPECT_FALSE(tool->preview_work_pending());
}

TEST_F(FrameworkPipeline, NoImageLeavesThePictureAndStillServesTheFollowUp) {
  auto tool = make_tool();
  show_and_render(tool);
  const ImagePtr shown = tool->current_image;
  advance(1000);
  tool->return_nothing = true;
  tool->config.set("value", 60);
  tool->update_preview();
  // The first job is still waiting here, so the request for value 61 can only be noted as a
  // follow-up. The empty result must release the lane like a real one, or generation 3 would never
  // start.
  advance(200);
  tool->config.set("value", 61);
  tool->update_preview();
  advance(0);
  pool_->run_all();
  EXPECT_EQ(tool->current_image, shown);
  advance(1);
  advance(200);
  EXPECT_EQ(tool->bg_seq(), 3u);
}

// The first pass finds no configuration, fills in the defaults and stops without submitting. It
// takes a second request to render, and the single recorded snapshot shows that the defaults were
// in place by then.
TEST_F(FrameworkPipeline, EmptyConfigurationGetsTheDefaultsBeforeItGenerates) {
  auto tool = make_tool(false);
  EXPECT_TRUE(tool->config.empty());
  tool->show();
  advance(80);
  advance(0);
  EXPECT_EQ(pool_->submitted, 0);
  EXPECT_EQ(tool->config.snapshot(), default_module_config());
  advance(200);
  tool->update_preview();
  advance(0);
  pool_->run_all();
  ASSERT_EQ(tool->rendered.size(), 1u);
  EXPECT_EQ(tool->rendered[0], default_module_config());
}

TEST_F(FrameworkPipeline, FileNamePartTakesTheFirstTenCharactersWhole) {
  auto tool = make_tool();
  tool->config.set("text", "水印文字一二三四五六七");
  // The text has eleven characters and the name keeps ten, so it ends at 六. The "文字_" prefix is
  // not counted.
  EXPECT_EQ(tool->get_key_parameters_for_filename(), "文字_水印文字一二三四五六");
  // A byte that is not UTF-8 is one character and takes nothing after it:
  // the tenth character is 中 whole, not a piece of the 中 after it.
  tool->config.set("text", "aaaaaaaa\xC3中中");
  // \xC3 announces a two-byte character. A cutter that trusted it would swallow the first byte of
  // the next 中 and split that character. Counted alone, it is the ninth after eight letters, and 中
  // is the tenth.
  EXPECT_EQ(tool->get_key_parameters_for_filename(), "文字_aaaaaaaa\xC3中");
  // A stray continuation byte is one character too, not four bytes.
  tool->config.set("text", "\x80" "abcdefghijk");
  // The literal is split after \x80 because the letters a to f are hex digits and would be read as
  // part of the escape. The stray byte and the nine letters a to i make ten.
  EXPECT_EQ(tool->get_key_parameters_for_filename(), "文字_\x80" "abcdefghi");
}

// The fake pool's submit returns false here, so no job exists and run_all is not needed: the timer
// steps alone must render, show and cache the picture. The cache key must be the same as on the
// worker path, or later lookups would miss.
TEST_F(FrameworkPipeline, ShutDownPoolGeneratesOnTheUiThread) {
  auto tool = make_tool();
  pool_->refuse = true;
  tool->show();
  advance(80);
  advance(0);
  EXPECT_EQ(tool->generated, 1);
  EXPECT_EQ(red_of(tool->current_image), 10);
  EXPECT_EQ(tool->cache_size(), 1u);
  EXPECT_EQ(tool->cache_keys()[0], get_cache_key(tool->config.snapshot()));
}

TEST_F(FrameworkPipeline, HiddenModuleNeitherGeneratesNorDraws) {
  auto tool = make_tool();
  show_and_render(tool);
  tool->hide_for_switch();
  advance(1000);
  tool->config.set("value", 90);
  tool->update_preview();
  advance(1000);
  // The one submission is the first render. The request made while hidden is dropped, although its
  // new value is not in the cache and a full second passes.
  EXPECT_EQ(pool_->submitted, 1);
}

TEST_F(FrameworkPipeline, ConfigurationChangedMidRenderDoesNotPoisonTheCache) {
  auto tool = make_tool();
  show_and_render(tool);
  advance(1000);
  tool->config.set("value", 70);
  // While the worker renders value 70 the user moves the control to 71.
  tool->before_generate_for_test = [&](const RenderSnapshot& s) {
    // The hook acts only on the snapshot with value 70. The later pass for 71 runs through the
    // same hook and must leave the configuration alone.
    if (s.cfg().value("value", 0) == 70) tool->config.set("value", 71);
  };
  tool->update_preview();
  advance(0);
  pool_->run_all();
  advance(0);
  const Json v70 = Json{{"value", 70}, {"size", 64}};
  const Json v71 = Json{{"value", 71}, {"size", 64}};
  // The picture is stored under the snapshot it was rendered from, not the configuration as it
  // stands when the worker ends. With the live configuration as key, a picture with red 70 would
  // be served for value 71.
  ASSERT_EQ(red_of(tool->get_cached_image(v70)), 70);
  EXPECT_EQ(tool->get_cached_image(v71), nullptr);
  // The next pass misses and renders 71 under its own key.
  advance(200);
  tool->update_preview();
  advance(0);
  pool_->run_all();
  advance(0);
  EXPECT_EQ(red_of(tool->get_cached_image(v71)), 71);
  // Keys are the configuration as JSON text, so each can be parsed back and its value compared
  // with the red of the stored picture. This also covers the entry from the first show, where both
  // are 10.
  for (const auto& key : tool->cache_keys()) {
    const int value = Json::parse(key).value("value", -1);
    EXPECT_EQ(red_of(tool->get_cached_image(Json::parse(key))), value) << key;
  }
}

TEST_F(FrameworkPipeline, CacheHitShowsAtOnceWithoutGenerating) {
  auto tool = make_tool();
  show_and_render(tool);
  advance(1000);
  tool->config.set("value", 11);
  tool->update_preview();
  advance(0);
  pool_->run_all();
  advance(1000);
  tool->config.set("value", 10);  // back to the first setting
  tool->update_preview();
  advance(0);
  // No job is run after the switch back, so the picture with red 10 can only have come from the
  // cache. The two renders counted below are the first 10 and the 11.
  EXPECT_EQ(pool_->waiting(), 0u);
  EXPECT_EQ(red_of(tool->current_image), 10);
  EXPECT_EQ(tool->generated, 2);
}

TEST_F(FrameworkPipeline, CleanupTimersClearsEveryTimerSlotAndReleasesImages) {
  auto tool = make_tool();
  show_and_render(tool);
  tool->set_slot_timer("autosave_timer", 5000, [] {});
  tool->set_slot_timer("blink_handle", 5000, [] {});
  tool->schedule_debounced_preview(200);
  // The three slots are the two set by name above and the one behind the debounced preview. After
  // the cleanup only "blink_handle" is left, so a module that uses such a slot has to cancel it by
  // other means.
  EXPECT_EQ(tool->pending_slots().size(), 3u);
  tool->cleanup_timers();
  EXPECT_EQ(tool->pending_slots(), std::vector<std::string>{"blink_handle"});
  EXPECT_EQ(tool->current_image, nullptr);
  EXPECT_EQ(tool->cache_size(), 0u);
  EXPECT_EQ(tool->simple_preview->current_image, nullptr);
}

TEST_F(FrameworkPipeline, DeferredBuildersRunOnceInOrder) {
  auto tool = make_tool();
  std::vector<std::string> ran;
  tool->register_deferred_builder("a", [&] { ran.push_back("a"); });
  tool->register_deferred_builder("b", [&] { ran.push_back("b"); });
  EXPECT_TRUE(tool->deferred_build_pending());
  advance(60);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(tool->deferred_build_pending());
  // An explicit build after the timed one finds nothing left to run. Builders are used up by their
  // first run, so controls are not created twice.
  tool->build_deferred_controls();
  EXPECT_EQ(ran.size(), 2u);
}

TEST_F(FrameworkPipeline, PlaceholderFactoryBuildsAShowableTool) {
  auto factory = make_placeholder_module_factory("free_puzzle", "自由拼图");
  auto hosted = factory(".design", ".function", *window_);
  auto tool = std::dynamic_pointer_cast<BaseAlgorithmModule>(hosted);
  ASSERT_TRUE(tool);
  // The tool was not made by make_tool, so it is added to the fixture's list by hand. TearDown
  // then destroys it while the window and Tk still exist.
  modules_.push_back(tool);
  show_and_render(tool);
  ASSERT_TRUE(tool->current_image);
  EXPECT_EQ(tool->current_image->width(), 1200);
  EXPECT_EQ(tool->simple_preview->title, "自由拼图");
}

}  // namespace
