// The designer's canvas as an editing surface: the bindings, the hit tests of
// the handles and the drags of the region, the corners, the whole quad and the
// edge handles, the cursor feedback, the editing overlay and the bulge wheel.
// Everything is in photo pixels; UI thread only.
#include "tools/designer/raster_interference_module.hpp"

#include "tools/designer/core/geometry/bulge_control.hpp"
#include "raster/geometry/control_points.hpp"
#include "tools/designer/core/geometry/warp_controls.hpp"
#include "services/logging/logger.hpp"
#include "tools/designer/core/canvas_handles.hpp"
#include "tools/framework/simple_preview.hpp"

#include <cmath>
#include <cstdlib>

namespace kelvora::designer {

namespace {

namespace geo = raster::geometry;

// The event kinds the editing surface owns while a photo is loaded.
constexpr const char* kEditingEvents[] = {"<Button-1>", "<B1-Motion>", "<ButtonRelease-1>", "<Enter>",
                                          "<Leave>",    "<Configure>", "<MouseWheel>",      "<Button-4>",
                                          "<Button-5>", "<Double-Button-1>"};

std::vector<PointD> to_points(const std::vector<cv::Point2d>& pts) {
  std::vector<PointD> out;
  out.reserve(pts.size());
  for (const auto& p : pts) out.push_back({p.x, p.y});
  return out;
}

std::vector<cv::Point2d> to_cv(const std::vector<PointD>& pts) {
  std::vector<cv::Point2d> out;
  out.reserve(pts.size());
  for (const auto& p : pts) out.emplace_back(p.x, p.y);
  return out;
}

// Reads four points without checking, so callers test for a size of four first.
Quad to_quad(const std::vector<cv::Point2d>& pts) {
  return {PointD{pts[0].x, pts[0].y}, PointD{pts[1].x, pts[1].y}, PointD{pts[2].x, pts[2].y},
          PointD{pts[3].x, pts[3].y}};
}

// atof does not throw: text that is no number gives 0.
double to_double(const std::string& s) { return std::atof(s.c_str()); }

}  // namespace

// ---- bindings ----

void RasterInterferenceModule::bind_construction_canvas_events() {
  // Covers the time before a photo is loaded: only press, motion and release are bound, and they
  // lead to the same three handlers that bind_canvas_events uses later.
  if (canvas.empty()) return;
  try {
    canvas_scope_ = std::make_unique<ui::tk::Scope>(tk());
    const std::vector<std::string> xy = {"%x", "%y"};
    auto coords = [](const ui::tk::Args& a) -> std::pair<double, double> {
      // Missing arguments become (0, 0) instead of an out-of-range read.
      if (a.size() < 2) return {0, 0};
      return {std::atof(a[0].c_str()), std::atof(a[1].c_str())};
    };
    canvas_scope_->bind(canvas, "<Button-1>", [this, coords](const ui::tk::Args& a) {
      auto [x, y] = coords(a);
      on_canvas_click(x, y);
    }, xy);
    canvas_scope_->bind(canvas, "<B1-Motion>", [this, coords](const ui::tk::Args& a) {
      auto [x, y] = coords(a);
      on_canvas_drag(x, y);
    }, xy);
    canvas_scope_->bind(canvas, "<ButtonRelease-1>", [this, coords](const ui::tk::Args& a) {
      auto [x, y] = coords(a);
      on_canvas_release(x, y);
    }, xy);
  } catch (...) {
    // Without bindings the canvas answers no presses until a photo binds them.
  }
}

void RasterInterferenceModule::bind_canvas_events() {
  if (canvas.empty()) return;
  auto& t = tk();
  // A new scope per binding round: the previous round's commands and the
  // refit timer go with the old one, so repeated uploads leave nothing behind.
  editing_scope_.reset();
  // The timer id belongs to the scope just dropped; kept, it would be handed to the new scope's
  // after_cancel at the next resize.
  refit_timer_.reset();
  editing_scope_ = std::make_unique<ui::tk::Scope>(t);
  auto& s = *editing_scope_;
  const std::vector<std::string> xy = {"%x", "%y"};
  auto at = [](const ui::tk::Args& a, size_t i) { return i < a.size() ? to_double(a[i]) : 0.0; };
  // The bindings are made in three separate try blocks, so a failure in one group costs the rest
  // of that group but not the groups after it.
  try {
    (void)s.bind(canvas, "<Button-1>", [this, at](const ui::tk::Args& a) { on_canvas_click(at(a, 0), at(a, 1)); }, xy);
    (void)s.bind(canvas, "<B1-Motion>", [this, at](const ui::tk::Args& a) { on_canvas_drag(at(a, 0), at(a, 1)); }, xy);
    (void)s.bind(canvas, "<ButtonRelease-1>",
                 [this, at](const ui::tk::Args& a) { on_canvas_release(at(a, 0), at(a, 1)); }, xy);
    (void)s.bind(canvas, "<Enter>", [this] { on_canvas_enter(); });
    (void)s.bind(canvas, "<Leave>", [this] { on_canvas_leave(); });
    (void)s.bind(canvas, "<Configure>", [this] { on_canvas_configure(); });
  } catch (const std::exception& e) {
    warn(std::string("操作失败: ") + e.what());
  }
  try {
    // The wheel acts on the bulge only while the pointer is over the canvas
    // (its screen rectangle, edges included); there it goes no further, so
    // no scrolled parent moves as well. Elsewhere it passes on untouched.
    (void)s.bind(
        canvas, "<MouseWheel>",
        [this, at](const ui::tk::Args& a) -> std::string {
          try {
            // The arguments follow the substitution list below: 0 is the wheel delta, 1 and 2 the
            // pointer within the canvas, 3 and 4 the pointer on the screen. The last pair is
            // compared with the canvas's screen rectangle; with rootx 100 and width 400, X from
            // 100 to 500 passes.
            auto& tt = tk();
            const int rx = std::atoi(tt.run({"winfo", "rootx", canvas}).c_str());
            const int ry = std::atoi(tt.run({"winfo", "rooty", canvas}).c_str());
            const int w = std::atoi(tt.run({"winfo", "width", canvas}).c_str());
            const int h = std::atoi(tt.run({"winfo", "height", canvas}).c_str());
            const double X = at(a, 3), Y = at(a, 4);
            if (X >= rx && X <= rx + w && Y >= ry && Y <= ry + h) {
              on_mouse_wheel(static_cast<int>(at(a, 0)), at(a, 1), at(a, 2));
              // Returned whenever the pointer is over the canvas, even if the bulge is off and
              // on_mouse_wheel changed nothing.
              return "break";
            }
          } catch (...) {
          }
          // Also reached when a winfo query throws, so a failed lookup lets the event carry on to
          // the other bindings.
          return "";
        },
        {"%D", "%x", "%y", "%X", "%Y"});
    (void)s.bind(canvas, "<Button-4>", [this, at](const ui::tk::Args& a) { on_mouse_wheel_up(at(a, 0), at(a, 1)); },
                 xy);
    (void)s.bind(canvas, "<Button-5>",
                 [this, at](const ui::tk::Args& a) { on_mouse_wheel_down(at(a, 0), at(a, 1)); }, xy);
  } catch (...) {
    // The wheel stays unbound; the double press below still follows.
  }
  try {
    (void)s.bind(canvas, "<Double-Button-1>", [this] { on_double_click(); });
    (void)t.call({"focus", canvas});
  } catch (...) {
  }
}

void RasterInterferenceModule::unbind_canvas_events() {
  if (canvas.empty()) return;
  auto& t = tk();
  // An empty script removes a Tk binding. This must run before simple_preview binds the canvas
  // again below, or the loop would strip the preview's own handlers for the same events.
  for (const char* ev : kEditingEvents) (void)t.call({"bind", canvas, ev, ""});
  editing_scope_.reset();
  refit_timer_.reset();
  // Forgetting the size lets the next photo be refitted even if the canvas has not changed size
  // since the last one.
  last_refit_size_.reset();
  // Without a photo the card's own zoom, zoom reset and refit serve the
  // standalone picture again.
  try {
    if (simple_preview) simple_preview->bind_canvas();
  } catch (const std::exception& e) {
    warn(std::string("操作失败: ") + e.what());
  }
}

void RasterInterferenceModule::on_canvas_configure() {
  if (!current_image || !editing_scope_) return;
  try {
    // Each resize event cancels the pending refit and starts a new 100 ms wait, so a stream of
    // events 20 ms apart ends in one redraw, 100 ms after the last.
    if (refit_timer_) editing_scope_->after_cancel(*refit_timer_);
    refit_timer_ = editing_scope_->after(100, [this] {
      // The timer has fired, so its id is dropped at once; otherwise the next resize would try to
      // cancel a spent timer.
      refit_timer_.reset();
      try {
        const auto size = canvas_size();
        // The photo is tested again because it may have been removed during the wait. The size
        // test skips resize events that leave the canvas as it was at the last refit.
        if (current_image && (!last_refit_size_ || *last_refit_size_ != size)) {
          last_refit_size_ = size;
          display_image(current_image);
        }
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

// ---- coordinates and hit tests ----

std::pair<int, int> RasterInterferenceModule::event_to_image_coords(double x, double y) const {
  // Turns widget coordinates, as events carry them, into photo pixels: canvasx and canvasy add the
  // canvas's scroll offset, then canvas_to_image_coords maps the result to the photo. Each
  // failure, including a destroyed canvas, gives (-1, -1), which callers catch by testing for a
  // negative coordinate.
  try {
    if (canvas.empty()) return {-1, -1};
    auto& t = tk();
    auto cx = t.call({"winfo", "exists", canvas});
    if (!cx || cx.value() != "1") return {-1, -1};
    auto sx = t.call({canvas, "canvasx", x});
    auto sy = t.call({canvas, "canvasy", y});
    if (!sx || !sy) return {-1, -1};
    return canvas_to_image_coords(to_double(sx.value()), to_double(sy.value()));
  } catch (...) {
    return {-1, -1};
  }
}

std::optional<int> RasterInterferenceModule::get_arc_control_point_at(double x, double y) const {
  // The index returned is the edge's index, also used for arc_strength; nullopt means that no
  // handle was hit.
  if (warp.arc_control_points.empty()) return std::nullopt;
  return handle_at(to_points(warp.arc_control_points), x, y);
}

std::optional<int> RasterInterferenceModule::get_perspective_point_at(double x, double y) const {
  if (warp.perspective_points.empty()) return std::nullopt;
  return handle_at(to_points(warp.perspective_points), x, y);
}

bool RasterInterferenceModule::is_point_inside_perspective_area(double x, double y) const {
  return inside_inner_box(to_points(warp.perspective_points), x, y);
}

// ---- geometry on the module's state ----

bool RasterInterferenceModule::is_valid_perspective_point(int index, double x, double y) const {
  const auto size = uploaded_photo_size();
  // Without a photo there are no bounds to test against, so every corner move is refused.
  if (!size) return false;
  return geo::is_valid_perspective_point(to_points(warp.perspective_points), geo::Size{size->first, size->second},
                                         index, x, y);
}

void RasterInterferenceModule::update_pattern_rect_from_perspective_points() {
  // Makes the region the box around the four corners and shows it in the panel. The corners lead
  // here; init_perspective_points goes the other way, from region to corners.
  if (warp.perspective_points.size() != 4) return;
  const RectI r = bounding_rect(to_points(warp.perspective_points));
  pattern_rect = designer::PatternRect{r.x, r.y, r.width, r.height};
  if (panel_) panel_->set_rect_holders(r.x, r.y, r.width, r.height);
}

void RasterInterferenceModule::init_perspective_points() {
  const auto size = uploaded_photo_size();
  if (!size || !pattern_rect) return;
  geometry::WarpControlState s;
  s.pattern_rect = geo::Rect{pattern_rect->x, pattern_rect->y, pattern_rect->width, pattern_rect->height};
  // Works on a local copy of the state, so a refusal leaves the module's region and corners
  // untouched. On success the region is read back as well as the corners, because the call may
  // have adjusted it.
  if (!geometry::init_perspective_points(s, geo::Size{size->first, size->second})) return;
  pattern_rect = designer::PatternRect{s.pattern_rect->x, s.pattern_rect->y, s.pattern_rect->width,
                                     s.pattern_rect->height};
  warp.perspective_points = to_cv(s.perspective_points);
  if (panel_) panel_->set_rect_holders(pattern_rect->x, pattern_rect->y, pattern_rect->width, pattern_rect->height);
}

bool RasterInterferenceModule::init_arc_control_points() {
  if (warp.perspective_points.size() != 4) return false;
  // Handles and strengths are reset together, since a handle on the middle of its edge stands for
  // a strength of 0.
  warp.arc_control_points = to_cv(geo::edge_midpoints(to_quad(warp.perspective_points)));
  warp.arc_strength = {0, 0, 0, 0};
  return true;
}

void RasterInterferenceModule::update_arc_strength_from_control_point(int index) {
  if (index < 0 || index > 3 || warp.perspective_points.size() != 4 || warp.arc_control_points.size() != 4) return;
  const auto& h = warp.arc_control_points[size_t(index)];
  // Expects the raw pointer position already stored as the handle. arc_from_handle turns it into a
  // strength, and the handle it returns replaces the raw one at the end, so handle and strength
  // agree even where the pointer went further than the arc may.
  const ArcEdgeState e = arc_from_handle(to_quad(warp.perspective_points), index, PointD{h.x, h.y});
  warp.arc_strength[size_t(index)] = e.strength;
  arc_proximity[size_t(index)] = e.proximity;
  arc_at_limit[size_t(index)] = e.at_limit;
  warp.arc_control_points[size_t(index)] = {e.handle.x, e.handle.y};
}

bool RasterInterferenceModule::recalculate_arc_points_from_strength() {
  // The reverse of update_arc_strength_from_control_point: strengths stay and handles are placed
  // anew. It is needed after each change of the corners, because the handles are stored as
  // absolute photo positions and would otherwise stay behind.
  if (warp.perspective_points.size() != 4 || !warp.arc_enabled) return false;
  try {
    const std::vector<double> strengths(warp.arc_strength.begin(), warp.arc_strength.end());
    const Quad handles = arc_handles_from_strengths(to_quad(warp.perspective_points), strengths);
    // All four handles are checked before any is stored, so a degenerate quad that yields NaN or
    // infinity leaves the old set whole.
    for (const auto& p : handles)
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    warp.arc_control_points = to_cv({handles.begin(), handles.end()});
    return true;
  } catch (...) {
    return false;  // the old handles stay
  }
}

bool RasterInterferenceModule::perspective_points_match_pattern_rect(double tolerance) const {
  if (!pattern_rect) return false;
  return corners_match_region(to_points(warp.perspective_points),
                              RectI{pattern_rect->x, pattern_rect->y, pattern_rect->width, pattern_rect->height},
                              tolerance);
}

bool RasterInterferenceModule::sync_transform_points_for_concave_enable() {
  if (!warp.perspective_mode || !warp.arc_enabled || !uploaded_image || !pattern_rect) return false;
  // Corners more than 2 photo pixels from the region are rebuilt from the region, which discards
  // their shape. The drags therefore keep pattern_rect in step with the corners.
  if (!perspective_points_match_pattern_rect(2.0)) init_perspective_points();
  if (warp.perspective_points.size() != 4) return false;
  // The arc step comes after the quad is settled, because handles derive from it. An incomplete
  // handle set starts again at the edge midpoints with zero strength; a full set keeps its
  // strengths and is only placed anew.
  if (warp.arc_control_points.size() != 4)
    init_arc_control_points();
  else
    recalculate_arc_points_from_strength();
  // Centre and radius belong to the former quad; left empty, they are computed again by the next
  // render. The cache goes too, so no picture made with the old values is reused.
  warp.concave_convex_center.reset();
  warp.concave_convex_radius.reset();
  clear_image_cache();
  return true;
}

// ---- press, motion, release ----

void RasterInterferenceModule::on_canvas_click(double x, double y) {
  // Every press enters drag mode, hit or not: the costly effects go off and
  // previews are cheap until the release.
  // (The press time for the drag's duration check is the drag monitor's, set with the simplifications.)
  drag_mode = true;
  enable_ultra_smooth_drag();
  // The result is remembered: it chooses the kind of frame drawn in on_canvas_drag and tells
  // on_canvas_release whether there is a perspective drag mode to switch off.
  if (warp.perspective_mode)
    perspective_drag_active_ = enable_perspective_realtime_drag();
  else
    enable_realtime_drag_mode();

  const auto [px, py] = event_to_image_coords(x, y);
  if (px < 0 || py < 0) return;

  // The hit order is arc handle, corner, then inside of the quad, so a small handle wins over the
  // larger area around it. With a full quad the plain region test further down is not reached,
  // even on a miss.
  if (warp.perspective_mode && warp.perspective_points.size() == 4) {
    if (warp.arc_enabled && !warp.arc_control_points.empty()) {
      if (auto i = get_arc_control_point_at(px, py)) {
        is_dragging_arc = true;
        dragging_arc_index = *i;
        drag_start_x = px, drag_start_y = py;
        set_cursor_state("arc_dragging", *i);
        return;
      }
    }
    if (auto i = get_perspective_point_at(px, py)) {
      is_dragging_perspective = true;
      dragging_point_index = *i;
      drag_start_x = px, drag_start_y = py;
      set_cursor_state("perspective_dragging", *i);
      return;
    }
    if (is_point_inside_perspective_area(px, py)) {
      is_dragging_pattern = true;
      // Here the press point itself is kept, as move_quad wants the distance travelled since the
      // press. The plain region below keeps the grab offset in the same two fields instead.
      drag_start_x = px, drag_start_y = py;
      set_cursor_state("perspective_area_dragging");
    }
    return;
  }
  if (pattern_rect) {
    const auto& r = *pattern_rect;
    if (px >= r.x && px <= r.x + r.width && py >= r.y && py <= r.y + r.height) {
      is_dragging_pattern = true;
      drag_start_x = px - r.x, drag_start_y = py - r.y;  // the grab offset inside the region
      set_cursor_state("pattern_dragging");
    }
  }
}

void RasterInterferenceModule::on_canvas_drag(double x, double y) {
  const auto [px, py] = event_to_image_coords(x, y);
  if (px < 0 || py < 0) return;  // off the photo: the handle waits where it is

  const bool quad = warp.perspective_mode && warp.perspective_points.size() == 4;
  // The light feedback is used only if the press managed to switch the perspective drag mode on;
  // otherwise each motion renders the preview.
  auto perspective_frame = [this] {
    if (perspective_drag_active_)
      update_perspective_visual_feedback();
    else
      update_preview_immediately();
  };

  if (is_dragging_arc && dragging_arc_index) {
    const int i = *dragging_arc_index;
    if (warp.arc_control_points.size() != 4) return;
    // The raw pointer position goes in first because the next call reads the handle from this slot
    // and then overwrites it with the corrected one.
    warp.arc_control_points[size_t(i)] = {double(px), double(py)};
    update_arc_strength_from_control_point(i);
    update_arc_preview_lightweight();
    return;
  }
  if (is_dragging_perspective && dragging_point_index) {
    const int i = *dragging_point_index;
    // A refused position is skipped, so the corner rests at the last accepted place until the
    // pointer returns to a valid one.
    if (warp.perspective_points.size() != 4 || !is_valid_perspective_point(i, px, py)) return;
    warp.perspective_points[size_t(i)] = {double(px), double(py)};
    // The order matters: the corner is stored, then the region and the arc handles are derived
    // from it, and the frame is drawn last from state that agrees.
    update_pattern_rect_from_perspective_points();
    if (warp.arc_enabled) recalculate_arc_points_from_strength();
    perspective_frame();
    return;
  }
  if (is_dragging_pattern && quad) {
    const auto size = uploaded_photo_size();
    if (!size) return;
    // The quad is copied at the first motion, and each later motion moves that copy by the whole
    // distance from the press. After a press at x 100, motions to 110 and 130 give offsets of 10
    // and 30 from the start; applied to the current quad they would add up to 40. Working from the
    // copy also keeps limits at the photo's edge from building up.
    if (!initial_perspective_points) initial_perspective_points = warp.perspective_points;
    const Quad moved = move_quad(to_quad(*initial_perspective_points), px - drag_start_x, py - drag_start_y,
                                 size->first, size->second);
    warp.perspective_points = to_cv({moved.begin(), moved.end()});
    // The region follows the corners as after a corner drag; a stale region
    // would make the bulge switch rebuild the quad where it was before.
    update_pattern_rect_from_perspective_points();
    if (warp.arc_enabled) recalculate_arc_points_from_strength();
    perspective_frame();
    return;
  }
  if (is_dragging_pattern && pattern_rect) {
    const auto size = uploaded_photo_size();
    if (!size) return;
    const auto r = *pattern_rect;
    // The grab offset keeps the region from jumping under the pointer: a region at x 50 grabbed at
    // 60 has offset 10, so a pointer at 75 asks for a left edge of 65. The photo's size is passed
    // as the limit.
    const auto [nx, ny] =
        move_region(px, py, drag_start_x, drag_start_y, r.width, r.height, size->first, size->second);
    // The cheap path first: if the pattern already on the canvas can be moved, the state and
    // sliders follow and nothing is rendered. Failing that, the code below stores the same
    // position and renders a preview.
    if (auto c = image_to_canvas_coords(nx, ny, r.width, r.height)) {
      if (move_pattern_on_canvas((*c)[0], (*c)[1])) {
        pattern_rect = designer::PatternRect{nx, ny, r.width, r.height};
        sync_sliders_without_callback(nx, ny);
        return;
      }
    }
    pattern_rect = designer::PatternRect{nx, ny, r.width, r.height};
    sync_sliders_without_callback(nx, ny);
    monitor_performance();
    update_preview_immediately();
  }
}

void RasterInterferenceModule::on_canvas_release(double, double) {
  // The release position is ignored, since the motions have already applied the drag. Each flag is
  // cleared before the cursor is restored, and the cursor is then chosen from where the pointer is
  // now.
  if (is_dragging_arc) {
    const int i = dragging_arc_index.value_or(0);
    is_dragging_arc = false;
    dragging_arc_index.reset();
    restore_cursor_after_arc_drag(i);
  }
  if (is_dragging_perspective) {
    const int i = dragging_point_index.value_or(0);
    is_dragging_perspective = false;
    dragging_point_index.reset();
    restore_cursor_after_perspective_drag(i);
  }
  if (is_dragging_pattern) {
    is_dragging_pattern = false;
    restore_cursor_after_pattern_drag();
    // Without this the next drag of the quad would start from the corners of this one and undo
    // changes made in between.
    initial_perspective_points.reset();
  }
  if (ultra_drag_mode()) disable_ultra_smooth_drag();
  drag_mode = false;
  if (warp.perspective_mode && perspective_drag_active_) disable_perspective_realtime_drag();
  // Cleared even if perspective mode was switched off during the drag, so the next press starts
  // from a known state.
  perspective_drag_active_ = false;
}

// ---- cursor ----

void RasterInterferenceModule::set_cursor_state(const std::string& state, std::optional<int> index) {
  if (canvas.empty()) return;
  try {
    (void)tk().call({canvas, "configure", "-cursor", cursor_for_state(state)});
    // Recorded after the Tk call, so a call that throws leaves the previous state on record.
    cursor_state_ = state;
    cursor_index_ = index;
  } catch (...) {
  }
}

void RasterInterferenceModule::restore_cursor_from_pointer() {
  try {
    auto& t = tk();
    std::optional<std::pair<int, int>> screen;
    // A set pointer_on_screen replaces Tk's own pointer query; both give screen coordinates.
    if (pointer_on_screen) {
      screen = pointer_on_screen();
    } else {
      auto pointer = t.split_list(t.run({"winfo", "pointerxy", canvas}));
      if (pointer && pointer.value().size() == 2)
        screen = std::pair{std::atoi(pointer.value()[0].c_str()), std::atoi(pointer.value()[1].c_str())};
    }
    // Thrown only to reach the handler below, which sets the default cursor.
    if (!screen) throw std::runtime_error("pointer");
    // event_to_image_coords expects widget coordinates, so the canvas's screen origin is taken
    // off: a pointer at 640 over a canvas at 600 gives 40.
    const double x = screen->first - std::atoi(t.run({"winfo", "rootx", canvas}).c_str());
    const double y = screen->second - std::atoi(t.run({"winfo", "rooty", canvas}).c_str());
    const auto [px, py] = event_to_image_coords(x, y);
    if (px < 0 || py < 0) {
      set_cursor_state("default");
      return;
    }
    // Tests in the same order as on_canvas_click, so the hover cursor announces what the next
    // press would grab. Keep the two in step when changing either.
    if (warp.perspective_mode && warp.perspective_points.size() == 4) {
      if (warp.arc_enabled && !warp.arc_control_points.empty())
        if (auto i = get_arc_control_point_at(px, py)) return set_cursor_state("arc_hover", *i);
      if (auto i = get_perspective_point_at(px, py)) return set_cursor_state("perspective_hover", *i);
      if (is_point_inside_perspective_area(px, py)) return set_cursor_state("perspective_area_hover");
    } else if (pattern_rect) {
      const auto& r = *pattern_rect;
      if (px >= r.x && px <= r.x + r.width && py >= r.y && py <= r.y + r.height)
        return set_cursor_state("pattern_hover");
    }
    set_cursor_state("default");
  } catch (...) {
    set_cursor_state("default");
  }
}

void RasterInterferenceModule::restore_cursor_after_arc_drag(int) { restore_cursor_from_pointer(); }

void RasterInterferenceModule::restore_cursor_after_perspective_drag(int) { restore_cursor_from_pointer(); }

void RasterInterferenceModule::restore_cursor_after_pattern_drag() { restore_cursor_from_pointer(); }

// ---- editing overlay ----

void RasterInterferenceModule::show_selection_overlay() {
  // The early return spares a render when the overlay is already shown.
  if (show_selection_box) return;
  show_selection_box = true;
  update_preview_immediately();
}

void RasterInterferenceModule::hide_selection_overlay() {
  if (!show_selection_box) return;
  show_selection_box = false;
  update_preview_immediately();
}

void RasterInterferenceModule::on_canvas_enter() { show_selection_overlay(); }

void RasterInterferenceModule::on_canvas_leave() {
  set_cursor_state("default");
  hide_selection_overlay();
}

// ---- bulge wheel ----

namespace {

// The bulge rules over the designer's own state: a control that starts where
// the designer's bulge stands.
geometry::BulgeControl bulge_control_of(const designer::WarpGeometry& w, bool invert) {
  // A new control is built for each wheel event, so the strength lives only in the module's warp;
  // bulge_wheel writes the result back there.
  geometry::BulgeControl b;
  if (w.concave_convex_enabled) {
    b.on_toggle(true, true, true);
    b.adjust_strength(w.concave_convex_strength);
  }
  b.set_invert_scroll(invert);
  return b;
}

}  // namespace

// An empty button_up marks a wheel event that carries a delta. The two button handlers pass true
// or false instead, and their delta of 0 is not read.
void RasterInterferenceModule::on_mouse_wheel(int delta, double x, double y) { bulge_wheel(std::nullopt, delta, x, y); }

void RasterInterferenceModule::on_mouse_wheel_up(double x, double y) { bulge_wheel(true, 0, x, y); }

void RasterInterferenceModule::on_mouse_wheel_down(double x, double y) { bulge_wheel(false, 0, x, y); }

void RasterInterferenceModule::bulge_wheel(std::optional<bool> button_up, int delta, double x, double y) {
  try {
    // The bulge needs the perspective quad, the arcs and its own switch all on; otherwise the
    // wheel changes nothing.
    if (!warp.perspective_mode || !warp.arc_enabled || !warp.concave_convex_enabled ||
        warp.perspective_points.size() != 4)
      return;
    const auto [px, py] = event_to_image_coords(x, y);
    geometry::BulgeControl::WheelContext ctx{warp.perspective_mode, warp.arc_enabled, to_points(warp.perspective_points),
                                        std::nullopt};
    // A pointer off the photo does not end the step here: the context goes on without a pointer,
    // and the control decides.
    if (px >= 0 && py >= 0) ctx.pointer = PointD{double(px), double(py)};
    // The Windows wheel honours the inverted-scroll setting; the X11 buttons step as they are.
    const bool invert = !button_up && config_flag(designer_config(), "invert_concave_convex_scroll", false);
    auto b = bulge_control_of(warp, invert);
    const bool moved = button_up ? b.on_mouse_wheel_button(*button_up, ctx) : b.on_mouse_wheel(delta, ctx);
    // False means the strength did not change, so neither the label nor the preview is redone.
    if (!moved) return;
    warp.concave_convex_strength = b.strength();
    // Only the button path empties centre and radius; a delta wheel changes the strength and keeps
    // both as they are.
    if (button_up) {
      // Empty centre and radius are computed again from the quad by the next render.
      warp.concave_convex_center.reset();
      warp.concave_convex_radius.reset();
    }
    if (panel_) panel_->refresh_bulge_strength_label();
    update_preview_immediately();
  } catch (...) {
  }
}

}  // namespace kelvora::designer
