// What the mouse and the keyboard do on the collage canvas: picking layers,
// dragging one (with magnetic alignment and its guide lines), dragging the
// current layer's perspective handles, the context menu and the keys.
//
// A layer drag recomposes only the rectangle it changed: at its first motion
// the pictures below and above the dragged layer are composed once (a
// DragFrame) and every motion puts the union of the old and the new
// rectangle into the canvas photo. The layer's effect picture is reused for
// the whole drag and made anew at the release. UI thread only.
#include <cmath>
#include <exception>

#include "services/logging/logger.hpp"
#include "tools/collage/free_puzzle_module.hpp"
#include "ui/themed/themed.hpp"
#include "ui/tk/photo.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::collage {

namespace th = kelvora::ui::themed;

namespace {
constexpr const char* kLogTag = "自由拼图";
// The handles are drawn with a radius of 8, so a press up to 4 pixels outside the visible circle
// still grabs one.
constexpr double kHandleReach = 12.0;
constexpr double kWarpInterval = 50.0;  // ms between live warps of a handle drag

// Turns a Tk event field into a number. Text that does not start with a number, or is out of
// range, gives 0 instead of an exception inside an event handler.
double to_double(const std::string& s) {
  try {
    return std::stod(s);
  } catch (const std::exception&) {
    return 0.0;
  }
}
}  // namespace

// The clock reading is scaled by 1000 so that on_canvas_drag can compare it with kWarpInterval.
double FreePuzzleModule::now_ms() const { return clock().now() * 1000.0; }

void FreePuzzleModule::bind_interaction() {
  const std::string& canvas = panel_->widgets().canvas;
  // The handlers keep a weak pointer, so a binding that outlives the module does not keep it
  // alive. Locking it holds the module for the length of one event.
  std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
  auto guard = [this, weak](auto fn) {
    return [this, weak, fn](const ui::tk::Args& a) -> std::string {
      auto self = weak.lock();
      // A module can be marked destroyed while something still owns it, so both conditions are
      // tested before the handler touches any member.
      if (!self || destroyed()) return "";
      return fn(a);
    };
  };
  // A field missing from the event's arguments reads as 0, so the handlers need no length checks
  // of their own.
  auto at = [](const ui::tk::Args& a, size_t i) { return i < a.size() ? to_double(a[i]) : 0.0; };
  const std::vector<std::string> xy = {"%x", "%y"};
  auto& s = *scope_;
  (void)s.bind(canvas, "<Button-1>", guard([this, at](const ui::tk::Args& a) {
    on_canvas_click(at(a, 0), at(a, 1));
    return std::string();
  }), xy);
  (void)s.bind(canvas, "<B1-Motion>", guard([this, at](const ui::tk::Args& a) {
    on_canvas_drag(at(a, 0), at(a, 1));
    return std::string();
  }), xy);
  (void)s.bind(canvas, "<ButtonRelease-1>", guard([this](const ui::tk::Args&) {
    on_canvas_release();
    return std::string();
  }));
  (void)s.bind(canvas, "<Button-3>", guard([this, at](const ui::tk::Args& a) {
    // The first pair is relative to the canvas and serves the hit test; the second is relative to
    // the screen, which is what tk_popup expects.
    on_canvas_right_click(at(a, 0), at(a, 1), int(at(a, 2)), int(at(a, 3)));
    return std::string();
  }), {"%x", "%y", "%X", "%Y"});
  (void)s.bind(canvas, "<MouseWheel>", guard([this, at](const ui::tk::Args& a) {
    on_mouse_wheel(int(at(a, 0)));
    return std::string();
  }), {"%D"});
  (void)s.bind(canvas, "<Button-4>", guard([this](const ui::tk::Args&) {
    // X11 reports wheel turns as presses of buttons 4 and 5 with no delta, so a fixed sign stands
    // in for it.
    on_mouse_wheel(1);
    return std::string();
  }));
  (void)s.bind(canvas, "<Button-5>", guard([this](const ui::tk::Args&) {
    on_mouse_wheel(-1);
    return std::string();
  }));
  // Delete goes through the key handler alone, so one press deletes once.
  (void)s.bind(canvas, "<Key>", guard([this, at](const ui::tk::Args& a) {
    // Returning "break" stops Tk from running the further bindings for a key that was used here.
    // Other keys get an empty string and go on as usual.
    const bool used = on_key_press(a.empty() ? std::string() : a[0], unsigned(at(a, 1)));
    return used ? std::string("break") : std::string();
  }), {"%K", "%s"});
}

// ---------------------------------------------------------------------------
// Hit tests

std::optional<std::pair<int, int>> FreePuzzleModule::layer_render_size(PuzzleLayer& layer) {
  // The box of the last drawing is preferred because it costs no rendering. A box that rounds to
  // an empty size falls through to the transformed picture.
  if (layer.last_bbox) {
    const auto& b = *layer.last_bbox;
    const int w = int(std::lround(b[2] - b[0])), h = int(std::lround(b[3] - b[1]));
    if (w > 0 && h > 0) return std::make_pair(w, h);
  }
  if (auto picture = layer.get_transformed_image(); picture && !picture->empty())
    return std::make_pair(picture->width(), picture->height());
  return std::nullopt;
}

// Picks the visible layer with the highest z_index whose box holds the point, and null when there
// is none. The test is on the rectangle, so a click on a transparent pixel inside it still hits.
// Of two layers with the same z_index the earlier in the list wins.
PuzzleLayer* FreePuzzleModule::hit_test(double x, double y, bool include_locked) {
  PuzzleLayer* hit = nullptr;
  int best_z = -1;
  for (PuzzleLayer& l : model_.layers) {
    if (!l.visible || (l.locked && !include_locked) || l.z_index <= best_z) continue;
    Box box{};
    if (l.last_bbox) {
      box = *l.last_bbox;
    } else {
      auto picture = l.get_transformed_image();
      if (!picture) continue;
      // A layer without a drawn box is placed by its position plus the perspective offset, with
      // the size of its transformed picture.
      const double x0 = l.position.x + l.perspective_offset.x, y0 = l.position.y + l.perspective_offset.y;
      box = Box{x0, y0, x0 + picture->width(), y0 + picture->height()};
    }
    if (x >= box[0] && x <= box[2] && y >= box[1] && y <= box[3]) hit = &l, best_z = l.z_index;
  }
  return hit;
}

// Returns the index of the first handle within reach, not the nearest one, or -1. With a handle at
// (100, 100), a press at (108, 108) is about 11.3 away and hits; (109, 109) is about 12.7 away and
// misses.
int FreePuzzleModule::perspective_point_at(const PuzzleLayer& layer, double x, double y) const {
  if (!layer.perspective_points) return -1;
  for (int i = 0; i < 4; ++i) {
    const Point& p = (*layer.perspective_points)[size_t(i)];
    if (std::hypot(p.x - x, p.y - y) <= kHandleReach) return i;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Handles and guide lines

void FreePuzzleModule::draw_handles() {
  if (!panel_) return;
  auto& t = tk();
  const std::string& canvas = panel_->widgets().canvas;
  // Handles are removed for every layer, not just the current one, because the selection may have
  // changed since they were drawn and the former layer's would stay behind.
  for (const PuzzleLayer& l : model_.layers) t.run({canvas, "delete", "perspective_" + l.id});
  const PuzzleLayer* current = model_.selected();
  if (!current || !current->visible || !current->perspective_enabled || !current->perspective_points) return;
  const std::string tag = "perspective_" + current->id;
  const Quad& q = *current->perspective_points;
  for (int i = 0; i < 4; ++i) {
    const Point& a = q[size_t(i)];
    // The modulo closes the outline: the corners join as 0-1, 1-2, 2-3 and 3-0.
    const Point& b = q[size_t((i + 1) % 4)];
    t.run({canvas, "create", "line", a.x, a.y, b.x, b.y, "-fill", "orange", "-width", 2, "-dash",
           ui::tk::Word::list({"5", "5"}), "-tags", tag});
  }
  for (const Point& p : q)
    t.run({canvas, "create", "oval", p.x - 8, p.y - 8, p.x + 8, p.y + 8, "-fill", "orange", "-outline", "white",
           "-width", 2, "-tags", tag});
  t.run({canvas, "raise", tag});
}

void FreePuzzleModule::clear_snap_lines() {
  if (panel_) tk().run({panel_->widgets().canvas, "delete", "snap_line"});
}

void FreePuzzleModule::draw_snap_lines(const std::vector<SnapLine>& lines, int cw, int ch) {
  auto& t = tk();
  const std::string& canvas = panel_->widgets().canvas;
  for (const SnapLine& l : lines) {
    if (l.vertical)
      t.run({canvas, "create", "line", l.position, 0, l.position, ch, "-fill", l.color, "-width", 2, "-dash",
             ui::tk::Word::list({"8", "4"}), "-tags", "snap_line"});
    else
      t.run({canvas, "create", "line", 0, l.position, cw, l.position, "-fill", l.color, "-width", 2, "-dash",
             ui::tk::Word::list({"8", "4"}), "-tags", "snap_line"});
  }
  // The guides are lifted above the picture first and the current layer's handles after them, so a
  // guide line never covers a handle.
  if (!lines.empty()) {
    t.run({canvas, "raise", "snap_line"});
    if (const PuzzleLayer* current = model_.selected()) t.run({canvas, "raise", "perspective_" + current->id});
  }
}

// ---------------------------------------------------------------------------
// Mouse

void FreePuzzleModule::on_canvas_click(double x, double y) {
  try {
    // The <Key> binding sits on the canvas, which receives keys only while it has the focus.
    tk().run({"focus", panel_->widgets().canvas});
    PuzzleLayer* current = model_.selected();
    if (current) {
      // Handles are tried before layers, since a corner can lie outside its layer's box or over
      // another layer. Without this order such a press would change the selection instead of
      // grabbing the handle.
      const int index = perspective_point_at(*current, x, y);
      if (index >= 0) {
        perspective_dragging_ = true;
        perspective_index_ = index;
        perspective_moved_ = false;
        last_mouse_ = std::make_pair(x, y);
        return;
      }
    }
    PuzzleLayer* hit = hit_test(x, y, false);
    const std::string before = current ? current->id : "";
    const std::string after = hit ? hit->id : "";
    // A click on empty ground leaves the new id empty, and that empty id is what select receives.
    // A click on the layer already selected skips the selection, the log entry and the panel
    // refresh.
    if (after != before) model_.select(after);
    if (hit) {
      dragging_ = true;
      drag_moved_ = false;
      last_mouse_ = std::make_pair(x, y);
      if (after != before) services::log_user_action("选中图层", after);
    } else {
      dragging_ = false;
      last_mouse_.reset();
    }
    if (after != before) {
      draw_handles();
      refresh_panels();
    }
  } catch (const std::exception& e) {
    services::warning(std::string("画布点击处理失败: ") + e.what(), kLogTag);
  }
}

// Serves both kinds of drag: a grabbed handle is followed first and returns early, otherwise the
// selected layer moves. For a layer the order is pointer step, snapping, drag_position, then the
// partial redraw.
void FreePuzzleModule::on_canvas_drag(double x, double y) {
  try {
    PuzzleLayer* current = model_.selected();
    if (perspective_dragging_ && current && perspective_index_ >= 0 && perspective_index_ < 4 &&
        current->perspective_points) {
      (*current->perspective_points)[size_t(perspective_index_)] = Point{x, y};
      current->perspective_modified = true;
      perspective_moved_ = true;
      const double now = now_ms();
      // Warping is limited to one per interval; motions in between redraw just the handles. After
      // a warp at 1000 ms, a motion at 1030 moves the outline alone and one at 1051 warps again.
      // The release redraws in full, so the last handle position is not lost.
      if (now - perspective_last_update_ > kWarpInterval) {
        perspective_last_update_ = now;
        ++perspective_redraws_;
        update_canvas();
      } else {
        draw_handles();
      }
      last_mouse_ = std::make_pair(x, y);
      return;
    }
    if (!dragging_ || !current || current->locked || !last_mouse_) return;
    double nx = current->position.x + (x - last_mouse_->first);
    double ny = current->position.y + (y - last_mouse_->second);
    // When the layer has no measurable size, 100 by 100 is assumed so that snapping and
    // drag_position still have something to work with.
    const auto size = layer_render_size(*current).value_or(std::make_pair(100, 100));
    const ContentArea area = content_bounds(model_.background_image != nullptr);
    const auto [cw, ch] = drawing_canvas_size();
    if (snap_enabled_) {
      // The guides of the previous motion go first, otherwise they would pile up along the path of
      // the drag.
      clear_snap_lines();
      SnapRequest request;
      request.x = nx, request.y = ny;
      request.width = size.first, request.height = size.second;
      request.area = area;
      request.threshold = snap_threshold_;
      for (PuzzleLayer& other : model_.layers) {
        // The dragged layer is left out because it would align with its own old edges, and hidden
        // layers because the user could not see what attracted the picture.
        if (&other == current || !other.visible) continue;
        const auto other_size = layer_render_size(other);
        if (!other_size) continue;
        request.others.push_back({other.id, other.position.x, other.position.y, other_size->first, other_size->second});
      }
      const SnapResult snapped = snap_position(request);
      nx = snapped.x, ny = snapped.y;
      draw_snap_lines(snapped.lines, cw, ch);
    }
    // This runs after snapping, so its result is the one that counts, even where it differs from
    // the snapped position.
    std::tie(nx, ny) = drag_position(nx, ny, size.first, size.second, area, current->perspective_modified);
    // The step is taken from the final position, not from the pointer, so the layer and its stored
    // box below shift by the same amount.
    const double dx = nx - current->position.x, dy = ny - current->position.y;
    last_mouse_ = std::make_pair(x, y);
    // A motion without effect stops before the frame is built and before drag_moved_ is set, so a
    // plain click adds no undo step.
    if (dx == 0 && dy == 0) return;
    // This must come before move_by: drag_drawn_ has to hold the rectangle where the layer is
    // still shown, or the first motion would leave its old picture behind.
    if (!drag_frame_) {
      const BackgroundDisplay* shown =
          model_.background_image ? &background_cache_.get(model_.background_image, cw, ch, model_.bg_fit_mode) : nullptr;
      if (!grid_key_ || std::get<0>(*grid_key_) != cw || std::get<1>(*grid_key_) != ch) {
        grid_ = make_grid(cw, ch, th::get_appearance_mode() == "Dark");
        grid_key_ = std::make_tuple(cw, ch, th::get_appearance_mode() == "Dark");
      }
      drag_frame_ = std::make_unique<DragFrame>(model_.layers, current->id, grid_, shown, masks_);
      const auto [px, py] = draw_position(*current);
      const auto& picture = drag_frame_->dragged_picture();
      drag_drawn_ = picture ? cv::Rect(px, py, picture->width(), picture->height()) : cv::Rect();
    }
    current->move_by(dx, dy);
    drag_moved_ = true;
    const auto [px, py] = draw_position(*current);
    const auto& picture = drag_frame_->dragged_picture();
    const cv::Rect now_drawn = picture ? cv::Rect(px, py, picture->width(), picture->height()) : cv::Rect();
    // The union covers both the place to clear and the place to paint. A 100 by 80 picture drawn
    // at (10, 10) and moved 5 to the right gives (10, 10) with 105 by 80. Clipping keeps the
    // region inside the canvas photo, and a layer wholly outside gives an empty one.
    const cv::Rect changed = (drag_drawn_ | now_drawn) & cv::Rect(0, 0, cw, ch);
    if (!changed.empty()) {
      const imaging::Image part = drag_frame_->region(changed, px, py);
      (void)ui::tk::put_photo_region(tk(), photo_name_, part, changed.x, changed.y, ui::tk::Rgb{255, 255, 255});
    }
    drag_drawn_ = now_drawn;
    // The box is shifted by hand because a drag does no full redraw. hit_test and
    // layer_render_size read it and would otherwise work with the old place.
    if (current->last_bbox) {
      auto& b = *current->last_bbox;
      b = Box{b[0] + dx, b[1] + dy, b[2] + dx, b[3] + dy};
    }
    draw_handles();
  } catch (const std::exception& e) {
    services::warning(std::string("画布拖拽处理失败: ") + e.what(), kLogTag);
  }
}

void FreePuzzleModule::on_canvas_release() {
  try {
    if (perspective_dragging_) {
      perspective_dragging_ = false;
      perspective_index_ = -1;
      const bool moved = perspective_moved_;
      perspective_moved_ = false;
      // A handle that was pressed but not moved leaves no undo step, though the canvas is still
      // redrawn.
      if (moved) save_state("调整透视变换");
      update_canvas();
      refresh_panels();
    } else if (dragging_ && model_.selected()) {
      PuzzleLayer& layer = *model_.selected();
      sync_perspective_points(layer);
      drag_frame_.reset();
      update_canvas();
      // The undo step is saved once per drag, at the release, so one undo takes back the whole
      // movement.
      if (drag_moved_) save_state("拖拽移动图层");
      services::log_user_action("移动图层", layer.id);
      refresh_panels();
    }
  } catch (const std::exception& e) {
    services::warning(std::string("画布释放处理失败: ") + e.what(), kLogTag);
  }
  // These resets stand after the try block so that they also run when the release failed. A frame
  // or flag left over would carry into the next drag.
  drag_frame_.reset();
  dragging_ = false;
  drag_moved_ = false;
  last_mouse_.reset();
  clear_snap_lines();
}

// ---------------------------------------------------------------------------
// Context menu

void FreePuzzleModule::on_canvas_right_click(double x, double y, int sx, int sy) {
  try {
    auto& t = tk();
    // Locked layers count here, unlike in a left click, because this menu is where a locked layer
    // can be unlocked.
    PuzzleLayer* hit = hit_test(x, y, true);
    // The hit layer is selected before the menu opens, since most entries take no id and act on
    // the current layer.
    if (hit && !hit->selected) {
      model_.select(hit->id);
      update_canvas();
      refresh_panels();
    }
    // The id and the lock state are copied because the entries run later, when the layer pointer
    // may no longer be valid.
    const std::string hit_id = hit ? hit->id : "";
    const bool hit_locked = hit && hit->locked;
    menu_scope_ = std::make_unique<ui::tk::Scope>(t);
    // The menu reuses one widget path. Tk refuses to create a window under a name in use, so the
    // former menu is destroyed first; destroying a path that does not exist is no error in Tk.
    if (context_menu_.empty()) context_menu_ = panel_->widgets().canvas + ".context";
    (void)t.call({"destroy", context_menu_});
    const std::string family = th::resolve_font_family("Microsoft YaHei UI");
    t.run({"menu", context_menu_, "-tearoff", 0, "-font", ui::tk::Word::list({family, "14"}), "-background",
           "#ffffff", "-foreground", "#000000", "-activebackground", "#0078d4", "-activeforeground", "#ffffff",
           "-relief", "flat", "-borderwidth", 1});
    std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
    auto entry = [&](const std::string& label, std::function<void()> fn, bool enabled = true) {
      // An entry may be chosen after the module has gone, so each command repeats the check the
      // canvas bindings make.
      const std::string command = menu_scope_->command([this, weak, fn] {
        if (auto self = weak.lock(); self && !destroyed()) fn();
      });
      t.run({context_menu_, "add", "command", "-label", label, "-command", command, "-state",
             enabled ? "normal" : "disabled"});
    };
    auto separator = [&] { t.run({context_menu_, "add", "separator"}); };
    if (hit) {
      entry("📋 复制图层 [" + hit_id + "]", [this] { duplicate_layer(); });
      entry("🗑️ 删除图层", [this] { delete_current_layer(); });
      separator();
      entry("⬆️ 上移一层", [this] { move_layer_up(); });
      entry("⬇️ 下移一层", [this] { move_layer_down(); });
      entry("🔝 置于顶层", [this] { move_layer_to_top(); });
      entry("🔚 置于底层", [this] { move_layer_to_bottom(); });
      separator();
      entry("🙈 隐藏图层", [this] { toggle_visibility(); });
      entry(hit_locked ? "🔓 解锁图层" : "🔒 锁定图层", [this] { toggle_lock(); });
      separator();
      entry("✂️ 智能抠图", [this, hit_id] { remove_background_layer(hit_id); });
      separator();
      entry("📐 居中对齐", [this, hit_id] { align_layer_to_center(hit_id); });
    } else {
      entry("➕ 添加素材图", [this] { upload_material(); });
      if (!model_.layers.empty()) {
        separator();
        entry("🗑️ 清空所有图层", [this] { clear_all_layers(); });
      }
      separator();
      entry("↩️ 撤销", [this] { undo(); }, model_.can_undo());
      entry("↪️ 重做", [this] { redo(); }, model_.can_redo());
    }
    (void)t.call({"tk_popup", context_menu_, sx, sy});
  } catch (const std::exception& e) {
    services::warning(std::string("右键菜单处理失败: ") + e.what(), kLogTag);
  }
}

// ---------------------------------------------------------------------------
// Keys and the wheel

bool FreePuzzleModule::on_key_press(const std::string& key, unsigned state) {
  try {
    // Bit 4 of Tk's state field is the Control key.
    const bool control = (state & 4u) != 0;
    // Both letter cases are tested because Shift or Caps Lock changes the key name Tk reports.
    if (control && (key == "c" || key == "C")) {
      if (model_.selected()) duplicate_layer();
      return true;
    }
    if (control && (key == "z" || key == "Z")) {
      undo();
      return true;
    }
    if (control && (key == "y" || key == "Y")) {
      redo();
      return true;
    }
    if (key == "Delete") {
      if (model_.selected()) delete_current_layer();
      return true;
    }
    if (key == "Up" || key == "Down" || key == "Left" || key == "Right") {
      // A locked layer stays where it is, yet the arrow key still counts as used and goes no
      // further.
      const PuzzleLayer* current = model_.selected();
      if (current && !current->locked) move_layer_with_arrow(key);
      return true;
    }
    static const std::map<std::string, double> presets{{"1", 0.5}, {"2", 0.75}, {"3", 1.0}, {"4", 1.5}, {"5", 2.0}};
    if (auto it = presets.find(key); it != presets.end()) {
      set_scale(it->second);
      return true;
    }
    // On many keyboards plus is the shifted equals key, so "equal" lets the user enlarge without
    // Shift.
    if (key == "plus" || key == "equal" || key == "KP_Add") {
      nudge_scale(1.1);
      return true;
    }
    if (key == "minus" || key == "KP_Subtract") {
      nudge_scale(1.0 / 1.1);
      return true;
    }
  } catch (const std::exception& e) {
    services::warning(std::string("键盘事件处理失败: ") + e.what(), kLogTag);
  }
  // Reached for keys without a meaning here and after a failure; in both cases Tk goes on with its
  // other bindings.
  return false;
}

// Only the sign of the delta matters: 120 and 240 both give one step, as do the fixed 1 and -1 of
// the button bindings.
void FreePuzzleModule::on_mouse_wheel(int delta) {
  try {
    if (delta > 0) nudge_scale(1.1);
    else if (delta < 0) nudge_scale(1.0 / 1.1);
  } catch (const std::exception&) {
  }
}

}  // namespace kelvora::collage
