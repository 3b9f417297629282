// The visual watermark designer's main road, walked as a user walks it in the
// whole application under Xvfb: type a text, pick a pattern, move a slider,
// load a photo through the upload button, drag the region on the canvas,
// switch perspective on and drag a corner and the quad, switch the arc on and
// drag an edge handle, switch the bulge on and turn the wheel, export a PNG
// through the export button and clear the photo again. Every step sends
// real events to the real widgets and reads the results back from the
// widgets, the designer's state and the pictures; a picture of the main
// window after each step goes to the artifacts folder for a person to look at.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "shell/designer_app_fixture.hpp"
#include "tools/designer/core/canvas_geometry.hpp"
#include "tools/designer/core/photo_support.hpp"
#include "tools/designer/raster_interference_module.hpp"
#include "tools/framework/background_budget.hpp"

using namespace kelvora;
namespace th = kelvora::ui::themed;
namespace designer = kelvora::designer;

namespace {

// Pixels in the colours of the edit handles: the orange and yellow family
// (quad outline, corner squares, limit handles, arc guides) and the cyan of
// the edge handles' outline.
long handle_coloured_pixels(const imaging::Image& image) {
  const int ch = image.mat.channels();
  if (ch < 3) return 0;
  long n = 0;
  for (int y = 0; y < image.height(); ++y) {
    const auto* row = image.mat.ptr<uint8_t>(y);
    for (int x = 0; x < image.width(); ++x) {
      const int r = row[ch * x], g = row[ch * x + 1], b = row[ch * x + 2];
      if ((r >= 200 && g >= 60 && b <= 80) || (r <= 40 && g >= 170 && b >= 170)) ++n;
    }
  }
  return n;
}

class DesignerRoadTest : public kelvora::testing::DesignerAppTest {
 protected:
  void screenshot(const std::string& step) { DesignerAppTest::screenshot("designer_road_" + step); }
};

}  // namespace

TEST_F(DesignerRoadTest, MainRoadFromTextToExportAndBack) {
  start();
  ASSERT_TRUE(pump_until([&] { return designer_->current_image != nullptr; }, 30.0));
  ASSERT_TRUE(wait_for_settled_preview(0));
  EXPECT_EQ(designer_->current_image->width(), 1200);
  EXPECT_EQ(designer_->current_image->height(), 800);
  screenshot("00_start");

  // 1. The watermark text, typed into the core card's text box.
  {
    SCOPED_TRACE("type a text");
    const int frames = designer_->frames_presented();
    ASSERT_TRUE(type_text("Road Test 18"));
    EXPECT_EQ(designer_->designer_config()["text"], "Road Test 18");
    ASSERT_TRUE(wait_for_settled_preview(frames));
    EXPECT_EQ(designer_->designer_config()["text"], "Road Test 18");
    screenshot("01_text");
  }

  // 2. A pattern from the pop-up list, then one from the quick row.
  {
    SCOPED_TRACE("pick a pattern");
    auto* panel = designer_->panel();
    click(w().pattern_selector_btn);
    ASSERT_TRUE(panel->pattern_dropdown_visible());
    tk().update();
    th::Button* entry = nullptr;
    for (auto* b : panel->dropdown_entries())
      if (text_of(b) == "问心圆") entry = b;
    ASSERT_NE(entry, nullptr);
    tk().run({"event", "generate", entry->path(), "<ButtonPress-1>", "-x", 3, "-y", 3});
    tk().update();
    EXPECT_FALSE(panel->pattern_dropdown_visible());
    EXPECT_EQ(designer_->designer_config()["pattern_type"], "问心圆");
    EXPECT_EQ(text_of(w().pattern_selector_btn), "问心圆 ▼");

    th::Button* grid = nullptr;
    for (auto* b : w().pattern_buttons)
      if (text_of(b) == "网格") grid = b;
    ASSERT_NE(grid, nullptr);
    const int frames = designer_->frames_presented();
    click(grid);
    EXPECT_EQ(designer_->designer_config()["pattern_type"], "网格");
    EXPECT_EQ(text_of(w().pattern_selector_btn), "网格 ▼");
    // The pressed quick button carries the selected fill, the others not.
    const std::string selected = grid->cget("fg_color").color().light();
    for (auto* b : w().pattern_buttons) {
      if (b == grid) continue;
      EXPECT_NE(b->cget("fg_color").color().light(), selected) << text_of(b);
    }
    ASSERT_TRUE(wait_for_settled_preview(frames));
    screenshot("02_pattern");
  }

  // 3. A pattern slider dragged to the right.
  {
    SCOPED_TRACE("move a slider");
    auto* s = w().pattern_density.slider;
    const double before = s->get();
    const std::string label_before = text_of(w().pattern_density.value_label);
    const int frames = designer_->frames_presented();
    const std::string p = s->path();
    const int width = std::stoi(tk().run({"winfo", "width", p}));
    ASSERT_GT(width, 40);
    tk().run({"event", "generate", p, "<Enter>", "-x", width / 4, "-y", 5});
    tk().run({"event", "generate", p, "<ButtonPress-1>", "-x", width / 4, "-y", 5});
    for (int i = 1; i <= 6; ++i) {
      tk().run({"event", "generate", p, "<B1-Motion>", "-x", width / 4 + i * width / 12, "-y", 5});
      pump_for(0.02);  // the hand's pace between moves, not a wait: the outcome is waited for below
    }
    tk().run({"event", "generate", p, "<ButtonRelease-1>", "-x", 3 * width / 4, "-y", 5});
    EXPECT_GT(s->get(), before);
    EXPECT_NE(text_of(w().pattern_density.value_label), label_before);
    ASSERT_TRUE(designer_->designer_config().contains("网格_config"));
    EXPECT_NEAR(designer_->designer_config()["网格_config"]["pattern_density"].get<double>(), s->get(), 0.5);
    ASSERT_TRUE(wait_for_settled_preview(frames));
    EXPECT_FALSE(designer_->is_fast_preview());
    screenshot("03_slider");
  }

  // 4. A 4000 × 3000 photo through the upload button and the file dialog:
  // embedded mode, the photo reduced to the memory budget, the file line.
  const std::filesystem::path photo_file = dir_ / "road_photo.png";
  {
    SCOPED_TRACE("upload a photo");
    imaging::EncodeOptions fast;
    fast.png_compression = 1;
    ASSERT_TRUE(imaging::write_image_file(kelvora::testing::make_photo(4000, 3000), photo_file, fast));
    dialogs_->file_answers.push_back({photo_file.string()});
    const int frames = designer_->frames_presented();
    click(w().upload_button);
    ASSERT_FALSE(dialogs_->records.empty());
    EXPECT_EQ(dialogs_->records.back().kind, "open_files");
    EXPECT_EQ(dialogs_->records.back().file.title, "🖼️ 选择要上传的图片文件");
    ASSERT_TRUE(pump_until([&] { return !designer_->photo_upload_running(); }, 30.0));
    ASSERT_TRUE(designer_->uploaded_image);
    EXPECT_EQ(designer_->uploaded_image->width(), 687);
    EXPECT_EQ(designer_->uploaded_image->height(), 515);
    EXPECT_EQ(designer_->designer_config()["use_uploaded_image"], true);
    EXPECT_EQ(text_of(w().file_info_label), "📁 road_photo.png | 📏 687×515");
    EXPECT_EQ(text_of(w().upload_status_indicator), "●");
    ASSERT_TRUE(designer_->pattern_rect);
    const auto r = *designer_->pattern_rect;
    EXPECT_EQ(std::vector<int>({r.x, r.y, r.width, r.height}), std::vector<int>({137, 103, 412, 309}));
    ASSERT_FALSE(designer_->recent_image_paths().empty());
    EXPECT_EQ(std::filesystem::path(designer_->recent_image_paths().front()), std::filesystem::absolute(photo_file));
    const auto stored = designer::RecentImages::read(dir_ / "raster_recent_images.json");
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.front(), designer_->recent_image_paths().front());
    EXPECT_TRUE(boxes_.empty()) << boxes_.front();
    ASSERT_TRUE(wait_for_settled_preview(frames));
    ASSERT_TRUE(designer_->current_image);
    EXPECT_EQ(designer_->current_image->width(), 687);
    EXPECT_EQ(designer_->current_image->height(), 515);
    screenshot("04_upload");
  }

  // 5. The pattern region dragged on the canvas: once against the photo's
  // right edge (it stops there), once back; the hidden position mirrors follow.
  {
    SCOPED_TRACE("drag the region");
    const auto r0 = *designer_->pattern_rect;
    const int frames = designer_->frames_presented();
    const double gx = r0.x + r0.width / 2.0, gy = r0.y + r0.height / 2.0;
    const auto to_edge = drag_on_canvas(gx, gy, 686, gy);
    if (to_edge.undisturbed) {
      EXPECT_EQ(to_edge.cursor, "fleur");
    }
    EXPECT_TRUE(to_edge.followed);
    const auto r1 = *designer_->pattern_rect;
    EXPECT_EQ(r1.x, 687 - r0.width);
    EXPECT_NEAR(r1.y, r0.y, 1);
    EXPECT_EQ(r1.width, r0.width);
    EXPECT_EQ(r1.height, r0.height);
    // The release's own redraw has run before the next drag.
    ASSERT_TRUE(pump_until([&] {
      return !designer_->full_preview_pending() && services::async_processor().get_stats().pending_tasks == 0;
    }));
    const double hx = r1.x + r1.width / 2.0, hy = r1.y + r1.height / 2.0;
    EXPECT_TRUE(drag_on_canvas(hx, hy, hx - 140, hy + 40).followed);
    const auto r2 = *designer_->pattern_rect;
    EXPECT_NEAR(r2.x, r1.x - 140, 2);
    EXPECT_NEAR(r2.y, r1.y + 40, 2);
    EXPECT_EQ(text_of(w().pattern_x_value), std::to_string(r2.x));
    EXPECT_EQ(text_of(w().pattern_y_value), std::to_string(r2.y));
    ASSERT_TRUE(wait_for_settled_preview(frames));
    EXPECT_FALSE(designer_->drag_mode);
    screenshot("05_region");
  }

  // 6. Perspective on: four corners on the region, the block shown.
  {
    SCOPED_TRACE("perspective on");
    tk().update();
    EXPECT_EQ(tk().run({"winfo", "ismapped", w().perspective_container->path()}), "1");
    const int frames = designer_->frames_presented();
    click(w().perspective_switch, 10, 10);
    EXPECT_TRUE(w().perspective_switch->is_on());
    EXPECT_TRUE(designer_->warp.perspective_mode);
    ASSERT_EQ(designer_->warp.perspective_points.size(), 4u);
    const auto r = *designer_->pattern_rect;
    EXPECT_DOUBLE_EQ(designer_->warp.perspective_points[0].x, r.x);
    EXPECT_DOUBLE_EQ(designer_->warp.perspective_points[2].y, r.y + r.height);
    ASSERT_TRUE(wait_for_settled_preview(frames));
    screenshot("06_perspective");

    // The top-left corner dragged up and to the left: the region follows the
    // corners' bounding box.
    const auto c0 = designer_->warp.perspective_points[0];
    const auto corner = drag_on_canvas(c0.x, c0.y, c0.x - 30, c0.y - 20);
    if (corner.undisturbed) {
      EXPECT_EQ(corner.cursor, "crosshair");
    }
    EXPECT_TRUE(corner.followed);
    const auto& pts = designer_->warp.perspective_points;
    ASSERT_EQ(pts.size(), 4u);
    EXPECT_NEAR(pts[0].x, c0.x - 30, 1.5);
    EXPECT_NEAR(pts[0].y, c0.y - 20, 1.5);
    EXPECT_DOUBLE_EQ(pts[2].x, r.x + r.width);  // the other corners stay
    const auto bounded = *designer_->pattern_rect;
    EXPECT_NEAR(bounded.x, pts[0].x, 1.0);
    EXPECT_NEAR(bounded.y, pts[0].y, 1.0);
    EXPECT_NEAR(bounded.x + bounded.width, pts[2].x, 1.0);
    EXPECT_NEAR(bounded.y + bounded.height, pts[2].y, 1.0);
    ASSERT_TRUE(wait_for_settled_preview(0));
    screenshot("06_corner");

    // The whole quad moved from its inside: every corner by the same step,
    // and the region again on the corners' bounding box.
    const auto before = pts;
    const double mx = (pts[0].x + pts[2].x) / 2, my = (pts[0].y + pts[2].y) / 2;
    const auto quad = drag_on_canvas(mx, my, mx + 20, my + 10);
    if (quad.undisturbed) {
      EXPECT_EQ(quad.cursor, "fleur");
    }
    EXPECT_TRUE(quad.followed);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(pts[i].x - before[i].x, 20, 1.5) << i;
      EXPECT_NEAR(pts[i].y - before[i].y, 10, 1.5) << i;
    }
    const auto moved = *designer_->pattern_rect;
    EXPECT_NEAR(moved.x, std::min(pts[0].x, pts[3].x), 1.0);
    EXPECT_NEAR(moved.y, std::min(pts[0].y, pts[1].y), 1.0);
    ASSERT_TRUE(wait_for_settled_preview(0));
  }

  // 7. The arc on: the switch enables the bulge switch.
  {
    SCOPED_TRACE("arc on");
    const int frames = designer_->frames_presented();
    click(w().arc_switch, 10, 10);
    EXPECT_TRUE(w().arc_switch->is_on());
    EXPECT_TRUE(designer_->warp.arc_enabled);
    EXPECT_EQ(w().concave_convex_switch->cget("state").text(), "normal");
    // Every edge handle sits on the middle of its edge as the corner drag and
    // the quad move left the corners (no bend yet).
    {
      const auto& g = designer_->warp;
      ASSERT_EQ(g.arc_control_points.size(), 4u);
      for (size_t i = 0; i < 4; ++i) {
        const auto p = g.perspective_points[i], q = g.perspective_points[(i + 1) % 4];
        EXPECT_NEAR(g.arc_control_points[i].x, (p.x + q.x) / 2, 1e-6) << "edge " << i;
        EXPECT_NEAR(g.arc_control_points[i].y, (p.y + q.y) / 2, 1e-6) << "edge " << i;
      }
    }
    ASSERT_TRUE(wait_for_settled_preview(frames));

    // The top edge's handle pulled 30 photo pixels up, away from the quad:
    // the edge bends outwards by the arc rule, the handle stays on the
    // edge's normal.
    const auto& g = designer_->warp;
    const auto a = g.perspective_points[0], b = g.perspective_points[1];
    const auto h0 = g.arc_control_points[0];
    const auto arc = drag_on_canvas(h0.x, h0.y, h0.x, h0.y - 30);
    if (arc.undisturbed) {
      EXPECT_EQ(arc.cursor, "sizing");
    }
    EXPECT_TRUE(arc.followed);
    const double len = std::hypot(b.x - a.x, b.y - a.y);
    const double nx = -(b.y - a.y) / len, ny = (b.x - a.x) / len;  // points down, into the quad
    const double expected = std::clamp(30.0 * ny / (0.25 * len), -0.5, 0.5);
    EXPECT_NEAR(g.arc_strength[0], expected, 0.02);
    EXPECT_GT(g.arc_strength[0], 0.1);
    const auto h1 = g.arc_control_points[0];
    const double mx = (a.x + b.x) / 2, my = (a.y + b.y) / 2;
    EXPECT_NEAR((h1.x - mx) * ny - (h1.y - my) * nx, 0.0, 1e-6);  // on the normal
    EXPECT_NEAR(g.arc_strength[1], 0.0, 1e-12);
    ASSERT_TRUE(wait_for_settled_preview(0));
    screenshot("07_arc");
  }

  // 8. The bulge on: the corners stay where the drags left them (the region
  // follows the quad, so nothing looks stale), then the wheel inside the quad.
  {
    SCOPED_TRACE("bulge on");
    const auto corners = designer_->warp.perspective_points;
    click(w().concave_convex_switch, 10, 10);
    EXPECT_TRUE(w().concave_convex_switch->is_on());
    EXPECT_TRUE(designer_->warp.concave_convex_enabled);
    EXPECT_EQ(text_of(w().concave_convex_info), "💡 在透视区域内滚动鼠标滚轮控制凹凸");
    ASSERT_EQ(designer_->warp.perspective_points.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_DOUBLE_EQ(designer_->warp.perspective_points[i].x, corners[i].x) << i;
      EXPECT_DOUBLE_EQ(designer_->warp.perspective_points[i].y, corners[i].y) << i;
    }
    // The switch's preview has left the debounce before the settled one is awaited.
    ASSERT_TRUE(pump_until([&] { return !designer_->debounce().pending(); }));
    ASSERT_TRUE(wait_for_settled_preview(0));

    // The wheel turned inside the quad: the bulge strength and its label change.
    const auto& pts = designer_->warp.perspective_points;
    const std::string label = text_of(w().concave_convex_strength_label);
    const auto [x, y] = canvas_point((pts[0].x + pts[2].x) / 2, (pts[0].y + pts[2].y) / 2);
    const int frames = designer_->frames_presented();
    for (int i = 0; i < 3; ++i) {
      tk().run({"event", "generate", designer_->canvas, "<Button-4>", "-x", x, "-y", y});
      pump_for(0.05);  // the hand's pace between turns, not a wait: the outcome is waited for below
    }
    EXPECT_NE(designer_->warp.concave_convex_strength, 0.0);
    EXPECT_NE(text_of(w().concave_convex_strength_label), label);
    ASSERT_TRUE(wait_for_settled_preview(frames));

    // With the pointer over the canvas the preview carries the handles. The
    // pointer leaves and comes back, so the picture is rendered afresh; when a
    // stray leave from another program spoiled an attempt, it is made again.
    bool shown = false;
    long handle_pixels = 0;
    for (int attempt = 0; attempt < 10 && !shown; ++attempt) {
      tk().run({"event", "generate", designer_->canvas, "<Leave>", "-x", x, "-y", y});
      const int leaves = stray_leaves_;
      tk().run({"event", "generate", designer_->canvas, "<Enter>", "-x", x, "-y", y});
      ASSERT_TRUE(wait_for_settled_preview(0));
      if (stray_leaves_ != leaves || !designer_->show_selection_box) continue;
      handle_pixels = handle_coloured_pixels(*designer_->current_image);
      shown = handle_pixels > 100;
    }
    EXPECT_TRUE(shown) << "handle-coloured pixels in the last preview: " << handle_pixels;
    screenshot("08_bulge");
  }

  // 9. The export button and the save dialog: a clean picture of the held
  // photo's size (well under 0.39 megapixels for the large photo), no handles.
  {
    SCOPED_TRACE("export");
    const std::filesystem::path out = dir_ / "road_export.png";
    dialogs_->save_answers.push_back(out.string());
    boxes_.clear();
    // The pointer is over the canvas, the preview shows handles; the export must not.
    tk().run({"event", "generate", designer_->canvas, "<Enter>", "-x", 5, "-y", 5});
    ASSERT_NE(designer_->simple_preview, nullptr);
    click(designer_->simple_preview->export_button, 10, 10);
    ASSERT_TRUE(pump_until([&] { return std::find(boxes_.begin(), boxes_.end(), "成功") != boxes_.end(); }, 60.0))
        << (boxes_.empty() ? std::string("no box") : boxes_.back());
    EXPECT_EQ(dialogs_->records.back().kind, "save_file");
    auto saved = imaging::decode_image_file(out);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->width(), designer_->uploaded_image->width());
    EXPECT_EQ(saved->height(), designer_->uploaded_image->height());
    EXPECT_LE(saved->width() * saved->height(), 390000);
    EXPECT_EQ(handle_coloured_pixels(*saved), 0);
    // The pattern is in it: the picture is not the bare photo.
    const auto bare = imaging::convert(tools::smart_compress_background(*imaging::decode_image_file(photo_file)),
                                       imaging::Mode::RGB);
    const auto rgb = imaging::convert(*saved, imaging::Mode::RGB);
    ASSERT_EQ(bare.width(), rgb.width());
    const cv::Rect region(137, 103, 412, 309);
    EXPECT_GT(cv::norm(rgb.mat(region), bare.mat(region), cv::NORM_L1) / region.area(), 5.0);
    screenshot("09_export");
  }

  // 10. The photo cleared: standalone again at 1200 × 800, and the preview
  // card's wheel zoom and double-press reset work on the canvas again.
  {
    SCOPED_TRACE("clear the photo");
    const int frames = designer_->frames_presented();
    click(w().clear_button);
    EXPECT_FALSE(designer_->uploaded_image);
    EXPECT_EQ(designer_->designer_config()["use_uploaded_image"], false);
    EXPECT_EQ(text_of(w().file_info_label), "未选择图片");
    EXPECT_EQ(text_of(w().upload_status_indicator), "○");
    EXPECT_FALSE(designer_->pattern_rect);
    EXPECT_FALSE(designer_->warp.perspective_mode);
    const auto standalone = [&] {
      return designer_->current_image && designer_->current_image->width() == 1200 &&
             designer_->current_image->height() == 800;
    };
    EXPECT_TRUE(wait_for_settled_preview(frames, 40.0, standalone));
    ASSERT_TRUE(designer_->current_image);
    EXPECT_EQ(designer_->current_image->width(), 1200);
    EXPECT_EQ(designer_->current_image->height(), 800);
    EXPECT_EQ(tk().run({"winfo", "ismapped", w().perspective_container->path()}), "0");
    screenshot("10_cleared");

    auto& card = *designer_->simple_preview;
    const std::string c = designer_->canvas;
    const auto [cw, ch] = designer_->canvas_size();
    const double zoom = card.zoom_factor;
    const std::string hint = text_of(card.zoom_hint_label);
    tk().run({"event", "generate", c, "<Button-4>", "-x", cw / 2, "-y", ch / 2});
    tk().update_idletasks();
    EXPECT_DOUBLE_EQ(card.zoom_factor, zoom * 1.25);
    EXPECT_NE(text_of(card.zoom_hint_label), hint);
    kelvora::testing::run_due_events(tk());  // the zoomed redraw, before the picture
    screenshot("10_zoomed");
    tk().run({"event", "generate", c, "<Button-5>", "-x", cw / 2, "-y", ch / 2});
    tk().run({"event", "generate", c, "<Button-5>", "-x", cw / 2, "-y", ch / 2});
    EXPECT_DOUBLE_EQ(card.zoom_factor, zoom * 1.25 / 1.25 / 1.25);
    for (int i = 0; i < 2; ++i) {
      tk().run({"event", "generate", c, "<ButtonPress-1>", "-x", cw / 2, "-y", ch / 2});
      tk().run({"event", "generate", c, "<ButtonRelease-1>", "-x", cw / 2, "-y", ch / 2});
    }
    EXPECT_DOUBLE_EQ(card.zoom_factor, 1.0);
  }
}
