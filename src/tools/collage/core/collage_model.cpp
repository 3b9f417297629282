/*
 * Edits the layer list and its undo history. Stacking lives in z_index, apart from the vector's
 * order, and the operations rely on the values running from 0 to count - 1 without gaps. History
 * entries are whole copies of the state, and history_index marks the one that matches the live
 * state. An edit therefore has to be followed by save_state, with save_history_baseline called
 * before the first edit so that undo has a state to return to.
 */
#include "tools/collage/core/collage_model.hpp"

#include <algorithm>
#include <cstdio>

namespace kelvora::collage {

std::string layer_id_for(int number) {
  char text[32];
  std::snprintf(text, sizeof text, "layer_%03d", number);
  return text;
}

PuzzleLayer* CollageModel::selected() {
  for (PuzzleLayer& l : layers)
    if (l.selected) return &l;
  return nullptr;
}

const PuzzleLayer* CollageModel::selected() const { return const_cast<CollageModel*>(this)->selected(); }

// The pointer aims into the vector, so adding or deleting a layer or restoring a state can
// invalidate it.
PuzzleLayer* CollageModel::find(const std::string& id) {
  for (PuzzleLayer& l : layers)
    if (l.id == id) return &l;
  return nullptr;
}

void CollageModel::select(const std::string& id) {
  // Rewrites every flag, which is what keeps at most one layer current as long as ids are unique.
  for (PuzzleLayer& l : layers) l.selected = !id.empty() && l.id == id;
}

int CollageModel::visible_count() const {
  return int(std::count_if(layers.begin(), layers.end(), [](const PuzzleLayer& l) { return l.visible; }));
}

std::string CollageModel::next_layer_id() { return layer_id_for(++layer_counter); }

PuzzleLayer& CollageModel::add_layer(PuzzleLayer layer) {
  // The old count is the next free z_index, one above the present top. The limit is not tested
  // here; duplicate_layer checks full() first.
  layer.z_index = int(layers.size());
  layers.push_back(std::move(layer));
  select(layers.back().id);
  return layers.back();
}

namespace {
// Searches by value because the vector is in order of addition, not of stacking.
PuzzleLayer* at_z(std::vector<PuzzleLayer>& layers, int z) {
  for (PuzzleLayer& l : layers)
    if (l.z_index == z) return &l;
  return nullptr;
}
}  // namespace

bool CollageModel::move_layer_up() {
  PuzzleLayer* current = selected();
  if (!current || current->z_index >= int(layers.size()) - 1) return false;
  PuzzleLayer* above = at_z(layers, current->z_index + 1);
  if (!above) return false;
  // Swapping two neighbouring values keeps the numbering dense and leaves the vector's order
  // alone.
  std::swap(above->z_index, current->z_index);
  return true;
}

bool CollageModel::move_layer_down() {
  PuzzleLayer* current = selected();
  if (!current || current->z_index <= 0) return false;
  PuzzleLayer* below = at_z(layers, current->z_index - 1);
  if (!below) return false;
  std::swap(below->z_index, current->z_index);
  return true;
}

bool CollageModel::move_to_top() {
  PuzzleLayer* current = selected();
  if (!current) return false;
  const int z = current->z_index;
  // Closes the gap the current layer leaves: with z 0, 1, 2, 3 and current 1, the layers at 2 and
  // 3 drop to 1 and 2, and the current one takes 3.
  for (PuzzleLayer& l : layers)
    if (l.z_index > z) --l.z_index;
  current->z_index = int(layers.size()) - 1;
  return true;
}

bool CollageModel::move_to_bottom() {
  PuzzleLayer* current = selected();
  if (!current) return false;
  const int z = current->z_index;
  // The mirror case: with current 2, the layers at 0 and 1 rise to 1 and 2, which frees 0.
  for (PuzzleLayer& l : layers)
    if (l.z_index < z) ++l.z_index;
  current->z_index = 0;
  return true;
}

PuzzleLayer* CollageModel::duplicate_layer() {
  PuzzleLayer* current = selected();
  // Tested before next_layer_id, so a refused copy uses up no number.
  if (!current || full()) return nullptr;
  PuzzleLayer copy(next_layer_id(), current->original_image,
                   Point{current->position.x + 20, current->position.y + 20});
  copy.rotation = current->rotation;
  copy.scale = current->scale;
  copy.opacity = current->opacity;
  copy.overlay_blend_mode = current->overlay_blend_mode;
  copy.edge_fade_radius = current->edge_fade_radius;
  copy.corner_radius = current->corner_radius;
  copy.blend_strength = current->blend_strength;
  copy.perspective_enabled = true;
  if (current->perspective_points) {
    Quad points = *current->perspective_points;
    // The corners move by the same 20 as the position, so the quad keeps its place relative to the
    // copy.
    for (Point& p : points) p.x += 20, p.y += 20;
    copy.perspective_points = points;
  }
  copy.perspective_modified = current->perspective_modified;
  // Adding may reallocate the vector and leave `current` dangling, so everything is read from it
  // before this call.
  return &add_layer(std::move(copy));
}

bool CollageModel::delete_layer(const std::string& id, bool select_last) {
  auto it = std::find_if(layers.begin(), layers.end(), [&](const PuzzleLayer& l) { return l.id == id; });
  if (it == layers.end()) return false;
  // Saved now because `it` is invalid after the erase.
  const int z = it->z_index;
  const bool was_current = it->selected;
  layers.erase(it);
  for (PuzzleLayer& l : layers)
    if (l.z_index > z) --l.z_index;
  if (select_last) {
    // back() is the most recently added layer, not necessarily the topmost.
    select(layers.empty() ? "" : layers.back().id);
  } else if (was_current) {
    deselect();
  }
  return true;
}

bool CollageModel::clear_all_layers() {
  if (layers.empty()) return false;
  layers.clear();
  // Numbering starts again at layer_001. The history and the background are left alone.
  layer_counter = 0;
  return true;
}

HistoryEntry CollageModel::snapshot(const std::string& action) const {
  HistoryEntry e;
  e.action = action;
  e.layers = layers;
  e.background_image = background_image;
  e.background_name = background_name;
  e.bg_fit_mode = bg_fit_mode;
  e.layer_counter = layer_counter;
  if (const PuzzleLayer* s = selected()) e.selected_layer_id = s->id;
  return e;
}

void CollageModel::save_state(const std::string& action) {
  HistoryEntry entry = snapshot(action);
  // A new action after an undo drops the entries that could be redone: with five entries and index
  // 2, three are kept and the new one becomes index 3.
  if (history_index < int(history.size()) - 1) history.resize(size_t(history_index + 1));
  history.push_back(std::move(entry));
  ++history_index;
  while (int(history.size()) > max_history) {
    history.erase(history.begin());
    // The index moves down with the entries, so it still marks the newest: at a limit of 20, the
    // 21st entry ends up at index 19.
    --history_index;
  }
}

void CollageModel::save_history_baseline() {
  if (history_index == -1 && history.empty()) save_state("初始状态");
}

bool CollageModel::undo() {
  if (!can_undo()) return false;
  --history_index;
  restore_state(history[size_t(history_index)]);
  return true;
}

bool CollageModel::redo() {
  if (!can_redo()) return false;
  ++history_index;
  restore_state(history[size_t(history_index)]);
  return true;
}

void CollageModel::restore_state(const HistoryEntry& entry) {
  // Copies the entry, so later edits leave the history intact and redo can return to it. Pointers
  // to the earlier layers are no longer usable.
  layers = entry.layers;
  background_image = entry.background_image;
  background_name = entry.background_name;
  bg_fit_mode = entry.bg_fit_mode;
  // Going back also frees later numbers, so the next layer can reuse the id of one that was
  // undone.
  layer_counter = entry.layer_counter;
  select(entry.selected_layer_id.value_or(""));
}

}  // namespace kelvora::collage
