#pragma once
// The free collage's state without a screen: the background, the layers with
// the one current layer, the layer counter, the fit mode, and the undo
// history of whole-collage snapshots.
//
// History entries and the live state share their pictures: every picture is
// an immutable `ImagePtr`, so an entry is a list of small layer records that
// point at the same pixels as the live layers (twenty entries over one large
// background hold it once). Editing never changes a picture in place; a new
// picture replaces the pointer.
//
// UI thread only. Operations change the state and say whether they did; the
// module redraws and refreshes its panels after them.
#include <optional>
#include <string>
#include <vector>

#include "imaging/image.hpp"
#include "tools/collage/core/puzzle_layer.hpp"

namespace kelvora::collage {

struct HistoryEntry {
  std::string action;
  std::vector<PuzzleLayer> layers;
  imaging::ImagePtr background_image;
  std::string background_name;  // the file name shown beside the background buttons
  std::string bg_fit_mode = "fit";
  int layer_counter = 0;
  std::optional<std::string> selected_layer_id;
};

class CollageModel {
 public:
  // ---- State -----------------------------------------------------------------
  std::vector<PuzzleLayer> layers;  // in the order of addition
  imaging::ImagePtr background_image;
  std::string background_name;
  std::string bg_fit_mode = "fit";
  int layer_counter = 0;
  int max_layers = 20;
  std::vector<HistoryEntry> history;
  int history_index = -1;
  int max_history = 20;

  // ---- Selection (one layer or none; each layer's flag agrees) --------------
  PuzzleLayer* selected();
  const PuzzleLayer* selected() const;
  PuzzleLayer* find(const std::string& id);
  void select(const std::string& id);  // "" or an unknown id: none
  void deselect() { select(""); }
  int visible_count() const;
  bool full() const { return int(layers.size()) >= max_layers; }

  // ---- Layers ------------------------------------------------------------------
  // "layer_" + the counter with at least three digits, after incrementing it.
  std::string next_layer_id();
  // Appends a layer on top of the stack and makes it current.
  PuzzleLayer& add_layer(PuzzleLayer layer);
  // Moves the current layer up / down one step; false at the top / bottom.
  bool move_layer_up();
  bool move_layer_down();
  // The current layer moved to the top / bottom of the stack (z stays dense).
  bool move_to_top();
  bool move_to_bottom();
  // A copy of the current layer 20 px right and down, on top, made current;
  // nothing when full or without a current layer.
  PuzzleLayer* duplicate_layer();
  // Removes a layer, closing the gap in the stacking order. `select_last`:
  // the last layer becomes current (else none, when the removed one was).
  bool delete_layer(const std::string& id, bool select_last);
  // Empties the layers and resets the counter; false when there were none.
  bool clear_all_layers();

  // ---- History -------------------------------------------------------------------
  HistoryEntry snapshot(const std::string& action) const;
  void save_state(const std::string& action);
  // Records "初始状态" when the history is still empty.
  void save_history_baseline();
  bool can_undo() const { return history_index > 0; }
  bool can_redo() const { return history_index >= 0 && history_index < int(history.size()) - 1; }
  bool undo();
  bool redo();
  void restore_state(const HistoryEntry& entry);
};

// "layer_001", "layer_1000".
std::string layer_id_for(int number);

}  // namespace kelvora::collage
