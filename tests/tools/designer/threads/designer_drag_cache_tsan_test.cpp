// The drag pattern cache across threads: a preview rendered on the worker
// during a drag hands its layer back to the UI thread, where the cheap arc
// frame takes it under the same key; a render outside a drag, or one that
// ends after the release, leaves the cache empty. Also run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include "tools/designer/designer_module_fixture.hpp"

namespace kelvora::testing {
namespace {

using imaging::Image;
using imaging::Mode;

TEST_F(DesignerModule, DragRenderOnTheWorkerFillsTheCacheTheArcFrameReuses) {
  auto photo = std::make_shared<const Image>(Image::create(Mode::RGB, 480, 320, cv::Scalar(0, 120, 255)));
  auto& cfg = designer_->designer_config();
  designer_->uploaded_image = photo;
  cfg["use_uploaded_image"] = true;
  cfg["canvas_width"] = 240;
  cfg["canvas_height"] = 160;
  designer_->pattern_rect = designer::PatternRect{120, 80, 240, 160};
  designer_->warp.perspective_mode = true;
  designer_->warp.perspective_points = {{120, 80}, {360, 80}, {360, 240}, {120, 240}};
  designer_->update_mode_strategy();
  designer_->show();
  ASSERT_TRUE(pump_until([&] { return designer_->current_image != nullptr; }, 20.0));
  ASSERT_TRUE(wait_for_idle_previews());
  EXPECT_FALSE(designer_->drag_cache);  // renders outside a drag store nothing

  // A corner drag without the cheap frame renders through the worker several times.
  designer_->drag_mode = true;
  designer_->is_dragging_perspective = true;
  designer_->enable_ultra_smooth_drag();
  for (int i = 0; i < 3; ++i) {
    designer_->warp.perspective_points[1].x = 360 + 5 * i;
    // The framework's picture cache is keyed by the configuration alone.
    designer_->clear_image_cache();
    designer_->update_preview_immediately();
    pump_for(0.05);  // the drag's pace between frames, not a wait: the outcome is waited for below
  }
  ASSERT_TRUE(pump_until([&] { return designer_->drag_cache.has_value(); }, 20.0));
  EXPECT_TRUE(designer_->is_pattern_cache_valid(240, 160));

  // The arc frame takes that layer instead of making one.
  designer_->warp.arc_enabled = true;
  designer_->warp.arc_control_points = {{240, 80}, {360, 160}, {240, 240}, {120, 160}};
  designer_->warp.arc_strength = {0.3, 0.0, 0.0, 0.0};
  designer_->is_dragging_arc = true;
  designer_->update_arc_preview_lightweight();
  EXPECT_EQ(designer_->drag_layers_generated(), 0);

  // Release while a render is still on its way: its late store is dropped.
  designer_->clear_image_cache();
  designer_->update_preview_immediately();
  designer_->is_dragging_arc = false;
  designer_->is_dragging_perspective = false;
  designer_->disable_ultra_smooth_drag();
  designer_->drag_mode = false;
  EXPECT_FALSE(designer_->drag_cache);
  ASSERT_TRUE(wait_for_idle_previews());
  // Quiet period once the late render has come back: nothing stores a drag layer later.
  pump_for(0.5);
  EXPECT_FALSE(designer_->drag_cache);
}

}  // namespace
}  // namespace kelvora::testing
