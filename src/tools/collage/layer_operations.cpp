// The collage's layer operations as the menu, the keys and the panels call
// them: each changes the model, redraws, refreshes the panels and records
// its history entry (stacking moves to the top or bottom, selection and
// scale changes record none). UI thread only.
#include <algorithm>
#include <cmath>
#include <exception>

#include "core/numeric.hpp"
#include "services/logging/logger.hpp"
#include "tools/collage/free_puzzle_module.hpp"
#include "ui/dialogs/dialog_service.hpp"

namespace kelvora::collage {

namespace {
constexpr const char* kLogTag = "自由拼图";
}  // namespace

// Redraws the handles alone, as the selection changes which layer carries them and not the layers'
// pictures.
void FreePuzzleModule::select_layer(const std::string& id) {
  model_.select(id);
  draw_handles();
  refresh_panels();
}

void FreePuzzleModule::duplicate_layer() {
  if (!model_.selected()) return;
  // The limit is tested here so that the user gets a message; a refusal by model_.duplicate_layer
  // below ends the operation silently, with no redraw and no history entry.
  if (model_.full()) {
    show_message("警告", "最多只能添加" + std::to_string(model_.max_layers) + "个图层", ui::MessageIcon::Warning);
    return;
  }
  if (!model_.duplicate_layer()) return;
  update_canvas();
  refresh_panels();
  save_state("复制图层");
}

void FreePuzzleModule::delete_current_layer() {
  const PuzzleLayer* current = model_.selected();
  if (!current) return;
  // The id is copied out because current points to the layer that is about to go, and the question
  // and the deletion both need the id.
  const std::string id = current->id;
  if (!ask("确认删除", "确定要删除图层 " + id + " 吗？")) return;
  if (!model_.delete_layer(id, true)) return;
  update_canvas();
  refresh_panels();
  save_state("删除图层");
}

void FreePuzzleModule::delete_layer_without_asking(const std::string& id) {
  if (!model_.delete_layer(id, false)) return;
  update_canvas();
  refresh_panels();
  save_state("删除图层");
}

// The model answers false when nothing moved, and then neither the canvas nor the history is
// touched, so undo has no empty step. move_layer_down works the same way.
void FreePuzzleModule::move_layer_up() {
  if (!model_.move_layer_up()) return;
  update_canvas();
  refresh_panels();
  save_state("上移图层");
}

void FreePuzzleModule::move_layer_down() {
  if (!model_.move_layer_down()) return;
  update_canvas();
  refresh_panels();
  save_state("下移图层");
}

void FreePuzzleModule::move_layer_to_top() {
  const PuzzleLayer* current = model_.selected();
  // A layer already on top is left alone. With 5 layers the top z_index is 4, so a layer at 4
  // returns here and one at 3 goes on.
  if (!current || current->z_index >= int(model_.layers.size()) - 1) return;
  model_.move_to_top();
  update_canvas();
  refresh_panels();
  services::log_user_action("置于顶层", current->id);
}

void FreePuzzleModule::move_layer_to_bottom() {
  const PuzzleLayer* current = model_.selected();
  if (!current || current->z_index <= 0) return;
  model_.move_to_bottom();
  update_canvas();
  refresh_panels();
  services::log_user_action("置于底层", current->id);
}

void FreePuzzleModule::toggle_visibility() {
  PuzzleLayer* current = model_.selected();
  if (!current) return;
  current->visible = !current->visible;
  update_canvas();
  refresh_panels();
  // The flag has been flipped by now, so the entry is named after the new state: a layer that was
  // hidden records 显示图层.
  save_state(current->visible ? "显示图层" : "隐藏图层");
}

void FreePuzzleModule::toggle_lock() {
  PuzzleLayer* current = model_.selected();
  if (!current) return;
  current->locked = !current->locked;
  refresh_panels();
  save_state(current->locked ? "锁定图层" : "解锁图层");
}

void FreePuzzleModule::clear_all_layers() {
  if (model_.layers.empty()) return;
  if (!ask("确认清空", "确定要清空所有图层吗？可通过撤销恢复。")) return;
  model_.clear_all_layers();
  update_canvas();
  refresh_panels();
  save_state("清空所有图层");
}

void FreePuzzleModule::align_layer_to_center(const std::string& id) {
  try {
    PuzzleLayer* layer = model_.find(id);
    if (!layer) return;
    auto picture = layer->get_transformed_image();
    if (!picture) return;
    const ContentArea area = content_bounds(model_.background_image != nullptr);
    // floor_div rounds down for negative numbers too. An area 800 wide and a picture 301 wide give
    // 499 / 2 = 249; a picture 1001 wide gives -201 / 2 = -101, so it starts 101 left of the area
    // and overhangs both sides.
    const double nx = area.x + double(numeric::floor_div(area.width - picture->width(), 2));
    const double ny = area.y + double(numeric::floor_div(area.height - picture->height(), 2));
    layer->move_by(nx - layer->position.x, ny - layer->position.y);
    sync_perspective_points(*layer);
    save_state("居中对齐图层");
    update_canvas();
    services::log_user_action("居中对齐", id);
  } catch (const std::exception& e) {
    services::warning(std::string("居中对齐失败: ") + e.what(), kLogTag);
  }
}

void FreePuzzleModule::move_layer_with_arrow(const std::string& direction) {
  PuzzleLayer* layer = model_.selected();
  if (!layer || layer->locked) return;
  double nx = layer->position.x, ny = layer->position.y;
  if (direction == "Up") ny -= 10;
  else if (direction == "Down") ny += 10;
  else if (direction == "Left") nx -= 10;
  else if (direction == "Right") nx += 10;
  // A layer that yields no picture is clamped as if it were 100 x 100, so the clamp still has a
  // size to work with.
  int w = 100, h = 100;
  if (auto picture = layer->get_transformed_image()) w = picture->width(), h = picture->height();
  // The step of 10 is clamped with the picture's size before the move, and move_by then gets the
  // distance that is left after clamping.
  std::tie(nx, ny) = clamp_to_content(nx, ny, w, h, content_bounds(model_.background_image != nullptr));
  layer->move_by(nx - layer->position.x, ny - layer->position.y);
  update_canvas();
  refresh_panels();
  save_state("方向键移动-" + direction);
}

// Gives false when there are no layers; otherwise a layer is selected on return, so callers may
// dereference model_.selected().
bool FreePuzzleModule::ensure_selection() {
  if (model_.selected()) return true;
  if (model_.layers.empty()) return false;
  const PuzzleLayer* chosen = nullptr;
  // Looks for the highest visible, unlocked layer. The >= lets the later of two layers with equal
  // z_index win.
  for (const PuzzleLayer& l : model_.layers)
    if (l.visible && !l.locked && (!chosen || l.z_index >= chosen->z_index)) chosen = &l;
  // When every layer is hidden or locked, the last one in the list is taken regardless.
  if (!chosen) chosen = &model_.layers.back();
  model_.select(chosen->id);
  draw_handles();
  refresh_panels();
  return true;
}

// Corners run clockwise from the top left. Position (10, 20), no offset and a size of 100 x 50
// give (10, 20), (110, 20), (110, 70), (10, 70).
void FreePuzzleModule::init_layer_perspective_points(PuzzleLayer& layer, int width, int height) {
  const double x = layer.position.x + layer.perspective_offset.x;
  const double y = layer.position.y + layer.perspective_offset.y;
  layer.perspective_points = Quad{Point{x, y}, Point{x + width, y}, Point{x + width, y + height}, Point{x, y + height}};
}

void FreePuzzleModule::sync_perspective_points(PuzzleLayer& layer) {
  // Corners the user has dragged are kept; only an untouched quad is laid on the picture again.
  if (!layer.perspective_enabled || !layer.perspective_points || layer.perspective_modified) return;
  if (auto picture = layer.get_transformed_image()) init_layer_perspective_points(layer, picture->width(), picture->height());
}

void FreePuzzleModule::apply_scale(PuzzleLayer& layer, double scale) {
  const double old = layer.scale;
  // Stored before the picture is fetched below, because the size of that picture gives the new
  // corners.
  layer.scale = scale;
  try {
    if (layer.perspective_enabled && !layer.perspective_modified) {
      if (auto picture = layer.get_transformed_image())
        init_layer_perspective_points(layer, picture->width(), picture->height());
    } else if (layer.perspective_enabled && layer.perspective_points && old > 0 && scale > 0 &&
               std::abs(scale - old) > 1e-6) {
      // Dragged corners keep their shape and spread from the layer's position. Going from scale
      // 1.0 to 1.5 with position x 100, a corner at x 300 moves to 100 + 200 * 1.5 = 400. The test
      // for old > 0 keeps this division valid.
      const double k = scale / old;
      for (Point& p : *layer.perspective_points) {
        p.x = layer.position.x + (p.x - layer.position.x) * k;
        p.y = layer.position.y + (p.y - layer.position.y) * k;
      }
    }
  } catch (const std::exception&) {
  }
}

// Takes the scale as given, without the clamp that nudge_scale applies.
void FreePuzzleModule::set_scale(double scale) {
  if (!ensure_selection()) return;
  apply_scale(*model_.selected(), scale);
  update_canvas();
  refresh_panels();
}

void FreePuzzleModule::nudge_scale(double factor) {
  if (!ensure_selection()) return;
  PuzzleLayer& layer = *model_.selected();
  // Repeated nudges stop at the ends of the range: 4.8 * 1.1 = 5.28 becomes 5.0.
  apply_scale(layer, std::clamp(layer.scale * factor, 0.1, 5.0));
  update_canvas();
  refresh_panels();
}

void FreePuzzleModule::reset_perspective() {
  PuzzleLayer* layer = model_.selected();
  if (!layer || !layer->perspective_modified) return;
  // The unwarped picture goes back to the layer's position, its points on it.
  layer->perspective_modified = false;
  // Cleared before the corners are rebuilt, since init_layer_perspective_points adds this offset
  // to the position.
  layer->perspective_offset = Point{0, 0};
  if (auto picture = layer->get_transformed_image())
    init_layer_perspective_points(*layer, picture->width(), picture->height());
  update_canvas();
  refresh_panels();
  services::log_module_action("透视变换已重置", kLogTag, layer->id);
}

}  // namespace kelvora::collage
