// Layer operations and the undo history of the collage model.
#include <gtest/gtest.h>

#include "tools/collage/core/collage_model.hpp"

using namespace kelvora;
using namespace kelvora::collage;
using imaging::Image;
using imaging::Mode;

namespace {

imaging::ImagePtr picture(int w = 20, int h = 10) {
  return std::make_shared<const Image>(Image::create(Mode::RGBA, w, h, cv::Scalar(1, 2, 3, 255)));
}

// The quad traces the outline of the 20 x 10 picture placed at `at`, and the edited flag keeps its
// default. The returned reference is to the layer inside the model, so a caller's changes reach
// m.layers; it must not be used after that layer is deleted.
PuzzleLayer& add(CollageModel& m, Point at = {10, 10}) {
  PuzzleLayer layer(m.next_layer_id(), picture(), at);
  layer.perspective_enabled = true;
  layer.perspective_points = Quad{Point{at.x, at.y}, Point{at.x + 20, at.y}, Point{at.x + 20, at.y + 10},
                                  Point{at.x, at.y + 10}};
  return m.add_layer(std::move(layer));
}

// Heights come in the order of m.layers, which need not be the stacking order: {0, 2, 1} means the
// second layer now lies above the third.
std::vector<int> z_of(const CollageModel& m) {
  std::vector<int> z;
  for (const auto& l : m.layers) z.push_back(l.z_index);
  return z;
}

}  // namespace

TEST(CollageHistory, KeepsTwentyAndUndoReachesTheOldest) {
  CollageModel m;
  for (int i = 0; i < 25; ++i) {
    add(m);
    m.save_state("op " + std::to_string(i));
    // Emptied only after the save, so the entry "op 19" still holds twenty layers and "op 20"
    // starts again with one. Clearing the live list leaves the history alone.
    if (m.layers.size() == 20) m.layers.clear();
  }
  EXPECT_EQ(m.history.size(), 20u);
  EXPECT_EQ(m.history_index, 19);
  int undos = 0;
  while (m.undo()) ++undos;
  // Twenty entries allow nineteen steps back, because the oldest is a state to land on and not one
  // to step past. Of the 25 saves, "op 0" to "op 4" were dropped, which leaves "op 5" in front.
  EXPECT_EQ(undos, 19);
  EXPECT_EQ(m.history_index, 0);
  EXPECT_EQ(m.history.front().action, "op 5");
  EXPECT_FALSE(m.undo());
}

TEST(CollageHistory, UndoOfADeleteRestoresEveryFieldAndRecordingEndsRedo) {
  CollageModel m;
  // The empty collage takes entry 0, so the added layer is entry 1 and the deletion entry 2. One
  // undo after the deletion therefore lands on entry 1.
  m.save_history_baseline();
  PuzzleLayer& l = add(m, {40, 50});
  l.rotation = 33, l.scale = 1.7, l.opacity = 0.4, l.locked = true, l.edge_fade_radius = 12, l.corner_radius = 9;
  l.blend_strength = 0.3, l.overlay_blend_mode = kBlendMultiply, l.perspective_modified = true;
  (*l.perspective_points)[2] = Point{99.5, 77.25};
  l.perspective_offset = Point{-50, -60};
  // A copy by value, since `l` refers to an element that delete_layer takes out of the model.
  const PuzzleLayer before = l;
  m.save_state("添加素材");
  ASSERT_TRUE(m.delete_layer("layer_001", true));
  m.save_state("删除图层");
  EXPECT_TRUE(m.layers.empty());

  ASSERT_TRUE(m.undo());
  ASSERT_EQ(m.layers.size(), 1u);
  const PuzzleLayer& back = m.layers[0];
  EXPECT_EQ(back.id, before.id);
  EXPECT_EQ(back.position, before.position);
  EXPECT_EQ(back.rotation, 33);
  EXPECT_EQ(back.scale, 1.7);
  EXPECT_EQ(back.opacity, 0.4);
  EXPECT_TRUE(back.locked);
  EXPECT_EQ(back.edge_fade_radius, 12);
  EXPECT_EQ(back.corner_radius, 9);
  EXPECT_EQ(back.blend_strength, 0.3);
  EXPECT_EQ(back.overlay_blend_mode, kBlendMultiply);
  EXPECT_TRUE(back.perspective_modified);
  EXPECT_EQ(*back.perspective_points, *before.perspective_points);
  EXPECT_EQ(back.perspective_offset, before.perspective_offset);
  EXPECT_EQ(back.original_image, before.original_image);  // shared, not copied
  EXPECT_TRUE(back.selected);

  // Later editing never reaches the entry.
  m.layers[0].move_by(5, 5);
  EXPECT_EQ(m.history[1].layers[0].position, before.position);

  // The deletion still lies ahead of the current entry here. Recording a new state from this point
  // discards it.
  EXPECT_TRUE(m.can_redo());
  m.save_state("锁定图层");
  EXPECT_FALSE(m.can_redo());
}

// Pictures are compared by address, not by content. The background alone takes 4000 x 3000 x 4 =
// 48 MB, so twenty entries with their own copies would need 960 MB.
TEST(CollageHistory, EntriesShareTheLivePictures) {
  CollageModel m;
  m.background_image = picture(4000, 3000);
  for (int i = 0; i < 3; ++i) add(m);
  for (int i = 0; i < 20; ++i) m.save_state("op");
  for (const HistoryEntry& e : m.history) {
    EXPECT_EQ(e.background_image.get(), m.background_image.get());
    for (size_t i = 0; i < e.layers.size(); ++i)
      EXPECT_EQ(e.layers[i].original_image.get(), m.layers[i].original_image.get());
  }
}

TEST(CollageLayers, StackingOperations) {
  struct Case {
    const char* name;
    int select;  // index in layers
    bool (CollageModel::*op)();
    bool changed;
    // Expected heights in the order the layers were added. For "bottom to top" the first layer
    // goes from 0 to 2 and the other two each sink by one, so the heights stay 0 to 2 without
    // gaps.
    std::vector<int> z;
  } cases[] = {
      {"top up", 2, &CollageModel::move_layer_up, false, {0, 1, 2}},
      {"bottom down", 0, &CollageModel::move_layer_down, false, {0, 1, 2}},
      {"middle up", 1, &CollageModel::move_layer_up, true, {0, 2, 1}},
      {"bottom up", 0, &CollageModel::move_layer_up, true, {1, 0, 2}},
      {"bottom to top", 0, &CollageModel::move_to_top, true, {2, 0, 1}},
      {"top to bottom", 2, &CollageModel::move_to_bottom, true, {1, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollageModel m;
    for (int i = 0; i < 3; ++i) add(m);
    m.select(m.layers[size_t(c.select)].id);
    EXPECT_EQ((m.*c.op)(), c.changed);
    EXPECT_EQ(z_of(m), c.z);
  }
  // Deleting the middle of three leaves 0 and 1; moving the upper down swaps them.
  CollageModel m;
  for (int i = 0; i < 3; ++i) add(m);
  m.delete_layer("layer_002", false);
  EXPECT_EQ(z_of(m), (std::vector<int>{0, 1}));
  // Adding a layer also selects it, so layer_003 is still current after another layer is deleted,
  // and the move below acts on it.
  EXPECT_TRUE(m.selected() && m.selected()->id == "layer_003");
  m.move_layer_down();
  EXPECT_EQ(z_of(m), (std::vector<int>{1, 0}));
  // A row's delete of the current layer leaves none; the button's makes the last current.
  m.delete_layer("layer_003", false);
  EXPECT_EQ(m.selected(), nullptr);
  // Only layer_001 is left, yet this one becomes layer_004: deleting a layer does not free its
  // number.
  add(m);
  m.select("layer_001");
  m.delete_layer("layer_001", true);
  EXPECT_EQ(m.selected()->id, "layer_004");
}

TEST(CollageLayers, IdsDuplicateAndClear) {
  CollageModel m;
  for (int i = 0; i < 3; ++i) add(m);
  m.delete_layer("layer_002", false);
  EXPECT_EQ(add(m).id, "layer_004");
  m.layers[0].perspective_modified = true;
  m.select("layer_001");
  PuzzleLayer* copy = m.duplicate_layer();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->id, "layer_005");
  // The copy is shifted by 20 in both directions, from (10, 10) to (30, 30), and its quad has to
  // move along or the warp would stay at the old place.
  EXPECT_EQ(copy->position, (Point{30, 30}));
  EXPECT_EQ((*copy->perspective_points)[0], (Point{30, 30}));
  EXPECT_TRUE(copy->perspective_modified);
  EXPECT_EQ(copy->z_index, 3);
  EXPECT_TRUE(copy->selected);
  EXPECT_EQ(m.find("layer_001")->selected, false);
  EXPECT_TRUE(m.clear_all_layers());
  // Clearing everything starts the numbering again, unlike single deletions.
  EXPECT_EQ(add(m).id, "layer_001");
  EXPECT_EQ(layer_id_for(1000), "layer_1000");
  m.max_layers = 1;
  // The layer just added is selected, so it is the limit of one that refuses the copy, not a
  // missing selection.
  EXPECT_EQ(m.duplicate_layer(), nullptr);
}
