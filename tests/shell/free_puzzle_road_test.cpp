// The free collage walked as a user walks it in the whole application under
// Xvfb: the sidebar button, uploads through the core card's buttons and the
// (scripted) file dialogs, the messages a full collage and an oversized
// file give, undo of a first upload, and a window resize. Results are read
// back from the widgets, the canvas and its photo, and the collage's state;
// pictures of the page for a person go to the artifacts folder.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "services/files/failure_words.hpp"
#include "core/clock.hpp"
#include "imaging/codec.hpp"
#include "imaging/image_limits.hpp"
#include "shell/app_road_fixture.hpp"
#include "support/claimed_png.hpp"
#include "tools/collage/free_puzzle_module.hpp"
#include "ui/themed/themed.hpp"
#include "ui/tk/photo.hpp"

using namespace kelvora;
namespace th = kelvora::ui::themed;
using kelvora::FakeClock;

namespace {

// A picture with soft gradients and a disc, in the given tint.
imaging::Image make_picture(int w, int h, int tint, bool alpha = false) {
  imaging::Image img = imaging::Image::create(alpha ? imaging::Mode::RGBA : imaging::Mode::RGB, w, h);
  const int ch = img.channels();
  for (int y = 0; y < h; ++y) {
    auto* row = img.mat.ptr<uint8_t>(y);
    for (int x = 0; x < w; ++x) {
      const double dx = (x - 0.5 * w) / w, dy = (y - 0.5 * h) / h;
      const double disc = std::exp(-(dx * dx + dy * dy) * 10.0);
      row[ch * x] = static_cast<uint8_t>((tint * 70 + 60 + 100.0 * x / w) * (0.6 + 0.4 * disc));
      row[ch * x + 1] = static_cast<uint8_t>((90 + tint * 40 + 80.0 * y / h) * (0.6 + 0.4 * disc));
      row[ch * x + 2] = static_cast<uint8_t>(200 - tint * 50);
      if (alpha) row[ch * x + 3] = disc > 0.3 ? 255 : 0;
    }
  }
  return img;
}

// Pointer and key events on the collage canvas, as a hand makes them. A key
// goes to the focus window, so the canvas is given the focus first and that
// is checked: the start-up schedule's own focus on the main window, or a
// loaded X server, can take or delay it.
struct CanvasHand {
  ui::tk::Tk& tk;
  std::string canvas;
  // Keyboard focus on a window, checked (the fixture's focus_on).
  std::function<bool(const std::string&)> focus;
  void press(double x, double y) { tk.run({"event", "generate", canvas, "<ButtonPress-1>", "-x", int(x), "-y", int(y)}); }
  void move(double x, double y) { tk.run({"event", "generate", canvas, "<B1-Motion>", "-x", int(x), "-y", int(y)}); }
  void release(double x, double y) {
    tk.run({"event", "generate", canvas, "<ButtonRelease-1>", "-x", int(x), "-y", int(y)});
    tk.update_idletasks();
  }
  void click(double x, double y) {
    press(x, y);
    release(x, y);
  }
  void drag(double fx, double fy, double tx, double ty, int steps = 6) {
    press(fx, fy);
    for (int i = 1; i <= steps; ++i) move(fx + (tx - fx) * i / steps, fy + (ty - fy) * i / steps);
    release(tx, ty);
  }
  void key(const std::string& keysym) {
    ASSERT_TRUE(focus(canvas));
    tk.run({"event", "generate", canvas, "<KeyPress>", "-keysym", keysym});
  }
};

class FreePuzzleRoadTest : public kelvora::testing::AppRoadTest {
 protected:
  void TearDown() override {
    tool_.reset();
    AppRoadTest::TearDown();
  }

  // The main window, then the sidebar's "🧩 自由拼图".
  void open_collage(const std::function<void()>& before_tool = {}) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (before_tool) before_tool();
    th::Button* button = nav_button("free_puzzle");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(text_of(button), "🧩 自由拼图");
    click(button);
    ASSERT_TRUE(pump_until([&] { return window_->status_label_text() == "已切换到 自由拼图"; }));
    tool_ = shown_tool<collage::FreePuzzleModule>();
    ASSERT_TRUE(tool_);
    // The first full drawing of the empty canvas.
    ASSERT_TRUE(pump_until([&] { return tool_->full_redraw_count() > 0 && tool_->pending_slots().empty(); }));
  }

  const collage::CollagePanel::Widgets& w() { return tool_->panel()->widgets(); }
  CanvasHand canvas_hand() {
    return {tk(), w().canvas, [this](const std::string& path) { return focus_on(path); }};
  }
  collage::CollageModel& model() { return tool_->model(); }

  std::filesystem::path write_picture(const std::string& name, const imaging::Image& img) {
    const auto file = dir_ / name;
    imaging::EncodeOptions fast;
    fast.png_compression = 1;
    EXPECT_TRUE(imaging::write_image_file(img, file, fast));
    return file;
  }
  // Chooses `files` in the next file dialog and clicks `button`.
  void upload(th::Widget* button, const std::vector<std::string>& files) {
    dialogs_->file_answers.push_back(files);
    click(button);
    // A pick (one file or a batch) is loaded on a worker: its result is awaited.
    ASSERT_TRUE(pump_until([&] { return !tool_->picture_loading(); }, 60.0));
  }
  std::string last_message() {
    const auto boxes = dialogs_->messages();
    return boxes.empty() ? std::string() : boxes.back().message.message;
  }
  int hint_items() {
    auto items = tk().split_list(tk().run({w().canvas, "find", "withtag", "empty_hint"}));
    return items ? int(items.value().size()) : -1;
  }

  std::shared_ptr<collage::FreePuzzleModule> tool_;
};

}  // namespace

TEST_F(FreePuzzleRoadTest, PageUploadsSizingLimitsAndPictures) {
  open_collage();

  // The page replaces the framework's card: header, canvas, four cards, the hint.
  {
    SCOPED_TRACE("page");
    EXPECT_TRUE(tool_->canvas.empty());
    EXPECT_EQ(tool_->export_button, nullptr);
    EXPECT_EQ(text_of(w().layer_count), "0/20");
    EXPECT_EQ(text_of(w().transform_target), "未选中");
    EXPECT_EQ(text_of(w().background_delete), "🗑️");
    EXPECT_EQ(w().background_delete->cget("state").text(), "disabled");
    EXPECT_EQ(w().fit_menu->get(), "适应");
    EXPECT_EQ(hint_items(), 6);
    // The framework's first preview pass (80 ms after showing) draws nothing.
    ASSERT_TRUE(pump_until([&] { return tool_->preview_passes_finished() >= 1; }));
    EXPECT_EQ(tool_->current_image, nullptr);
    EXPECT_EQ(tool_->generate_image(tool_->make_snapshot()), nullptr);
  }

  // Material sizing without a background, through the material button.
  {
    SCOPED_TRACE("sizing without a background");
    struct Case {
      int w, h, want_w, want_h;
    } cases[] = {{600, 200, 300, 100}, {200, 600, 100, 300}, {300, 300, 300, 300}, {301, 301, 300, 300}};
    for (const Case& c : cases) {
      const auto file = write_picture("m" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".png",
                                      make_picture(c.w, c.h, 1));
      upload(w().material_button, {file.string()});
      ASSERT_NE(model().selected(), nullptr);
      EXPECT_EQ(model().selected()->original_image->width(), c.want_w) << c.w << "x" << c.h;
      EXPECT_EQ(model().selected()->original_image->height(), c.want_h) << c.w << "x" << c.h;
    }
    EXPECT_EQ(dialogs_->records.back().file.title, "选择素材图片");
    ASSERT_EQ(dialogs_->records.back().file.filetypes.size(), 4u);
    EXPECT_EQ(dialogs_->records.back().file.filetypes[0].label, "图片文件");
    EXPECT_EQ(text_of(w().layer_count), "4/20");
    EXPECT_EQ(text_of(w().transform_target), "layer_004");
    EXPECT_EQ(hint_items(), 0);
    EXPECT_TRUE(dialogs_->messages().empty());
  }

  // A background with a long name: the label keeps 22 characters; a large
  // material on it takes at most 72 % of the content area.
  {
    SCOPED_TRACE("background");
    const std::string name = "collage_background_26c.png";  // 26 characters
    const auto file = write_picture(name, make_picture(1600, 1000, 0));
    upload(w().background_button, {file.string()});
    EXPECT_EQ(dialogs_->records.back().file.title, "选择背景图片");
    EXPECT_EQ(text_of(w().background_name), "📄 collage_background_26c...");
    EXPECT_EQ(w().background_delete->cget("state").text(), "normal");
    EXPECT_EQ(model().history.back().action, "上传背景图");
    const auto area = tool_->content_bounds(true);
    const auto big = write_picture("wide.png", make_picture(2000, 400, 2));
    upload(w().material_button, {big.string()});
    const double factor = std::min({std::max(50, int(area.width * 0.72)) / 2000.0,
                                    std::max(50, int(area.height * 0.72)) / 400.0, 1.0});
    EXPECT_EQ(model().selected()->original_image->width(), std::max(1, int(2000 * factor)));
    const auto small = write_picture("small.png", make_picture(100, 100, 2));
    upload(w().material_button, {small.string()});
    EXPECT_EQ(model().selected()->original_image->width(), 100);
  }

  // Pictures of the page: a background and the materials, light and dark.
  {
    SCOPED_TRACE("pictures");
    // Each picture once the page's redraws have run.
    const auto redrawn = [&] { return tool_->pending_slots().empty(); };
    ASSERT_TRUE(pump_until(redrawn));
    screenshot("collage_page_light");
    window_->change_appearance_mode_event("深色");
    ASSERT_TRUE(pump_until(redrawn));
    screenshot("collage_page_dark");
    window_->change_appearance_mode_event("浅色");
    ASSERT_TRUE(pump_until(redrawn));
  }

  // A header that claims 30000 x 30000 is refused before decoding, in both forms.
  {
    SCOPED_TRACE("oversized");
    const auto huge = dir_ / "huge.png";
    kelvora::testing::write_claimed_png(huge, 30000, 30000);
    const std::string reason = services::picture_open_message(imaging::safe_open_image(huge));
    const auto layers_before = model().layers.size();
    upload(w().background_button, {huge.string()});
    EXPECT_EQ(last_message(), "加载背景图失败: " + reason);
    EXPECT_EQ(dialogs_->messages().back().message.title, "错误");
    EXPECT_EQ(text_of(w().background_name), "📄 collage_background_26c...");  // the old background stays
    upload(w().material_button, {huge.string()});
    EXPECT_EQ(last_message(), reason + "\n\n请先缩小图片后再添加。");
    EXPECT_EQ(model().layers.size(), layers_before);
  }

  // 25 files for the rest: the collage fills to 20 without a word, one entry
  // names all 25; one more material is refused with the limit.
  {
    SCOPED_TRACE("batch");
    const auto boxes_before = dialogs_->messages().size();
    const auto one = write_picture("batch.png", make_picture(80, 60, 1, true));
    upload(w().batch_button, std::vector<std::string>(25, one.string()));
    EXPECT_EQ(dialogs_->records.back().file.title, "选择多个素材图片");
    EXPECT_EQ(model().layers.size(), 20u);
    EXPECT_EQ(model().history.back().action, "批量添加25个素材");
    EXPECT_EQ(dialogs_->messages().size(), boxes_before);
    EXPECT_EQ(text_of(w().layer_count), "20/20");
    upload(w().material_button, {one.string()});
    EXPECT_EQ(last_message(), "最多只能添加20个图层");
    EXPECT_EQ(dialogs_->messages().back().message.title, "警告");
    EXPECT_EQ(model().layers.size(), 20u);
  }
}

TEST_F(FreePuzzleRoadTest, FirstUploadUndoesToEmptyAndResizeBurstRedrawsOnce) {
  open_collage();
  const auto file = write_picture("first.png", make_picture(240, 160, 1));
  upload(w().material_button, {file.string()});
  ASSERT_EQ(model().layers.size(), 1u);
  EXPECT_EQ(model().history.size(), 2u);
  EXPECT_EQ(model().history.front().action, "初始状态");
  tool_->undo();
  EXPECT_TRUE(model().layers.empty());
  EXPECT_EQ(hint_items(), 6);
  EXPECT_EQ(text_of(w().layer_count), "0/20");
  // The counter had moved on before the baseline was taken.
  upload(w().material_button, {file.string()});
  EXPECT_EQ(model().selected()->id, "layer_002");

  // The canvas shows the layer in its one photo: a pixel of the layer's middle.
  const auto photo = ui::tk::read_photo(tk(), tool_->scene_photo());
  ASSERT_TRUE(photo);
  const auto box = *model().selected()->last_bbox;
  const cv::Vec4b shown = photo->mat.at<cv::Vec4b>(int(box[1] + 80), int(box[0] + 120));
  const cv::Vec3b source = model().selected()->original_image->mat.at<cv::Vec3b>(80, 120);
  EXPECT_EQ(shown[0], source[0]);
  EXPECT_EQ(shown[2], source[2]);

  // A burst of canvas resizes redraws once, 50 ms after the last one. The
  // <Configure> events are handled back to back, as one drag of the window's
  // edge delivers them, so no timer can run between them however loaded the
  // machine is.
  ASSERT_TRUE(pump_until([&] { return tool_->pending_slots().empty(); }));
  const int before = tool_->full_redraw_count();
  for (int size : {1000, 1020, 1040, 1060, 1080})
    tk().run({"event", "generate", w().canvas, "<Configure>", "-width", size, "-height", 700});
  EXPECT_EQ(tool_->full_redraw_count(), before);
  ASSERT_TRUE(pump_until([&] { return tool_->full_redraw_count() > before && tool_->pending_slots().empty(); }));
  // Quiet period after the redraw with no timer left: no second one comes.
  pump_for(0.15);
  EXPECT_EQ(tool_->full_redraw_count(), before + 1);
}

TEST_F(FreePuzzleRoadTest, HandlesLockedLayersDragsKeysAndWheel) {
  open_collage();
  CanvasHand hand = canvas_hand();
  for (int i = 0; i < 3; ++i)
    upload(w().material_button, {write_picture("l" + std::to_string(i) + ".png", make_picture(200, 120, i)).string()});
  ASSERT_EQ(model().layers.size(), 3u);
  collage::PuzzleLayer* top = model().find("layer_003");
  ASSERT_TRUE(top && top->selected);

  // A click 12 px from a handle grabs it; 13 px away it does not.
  {
    SCOPED_TRACE("handles");
    const auto corner = (*top->perspective_points)[2];
    hand.press(corner.x + 12, corner.y);
    EXPECT_TRUE(tool_->perspective_dragging());
    hand.release(corner.x + 12, corner.y);
    hand.press(corner.x + 13, corner.y);
    EXPECT_FALSE(tool_->perspective_dragging());
    hand.release(corner.x + 13, corner.y);
  }

  // One drag records one entry; an arrow at the edge records without moving.
  {
    SCOPED_TRACE("drag");
    model().select("layer_003");
    const auto before = top->position;
    const auto entries = model().history.size();
    const auto box = *top->last_bbox;
    const double cx = (box[0] + box[2]) / 2, cy = (box[1] + box[3]) / 2;
    hand.drag(cx, cy, cx - 40, cy + 30);
    EXPECT_EQ(top->position.x, before.x - 40);
    EXPECT_EQ(top->position.y, before.y + 30);
    EXPECT_EQ(model().history.size(), entries + 1);
    EXPECT_EQ(model().history.back().action, "拖拽移动图层");
    // The canvas photo shows the layer at its new place.
    const auto photo = ui::tk::read_photo(tk(), tool_->scene_photo());
    ASSERT_TRUE(photo);
    const auto nb = *top->last_bbox;
    const cv::Vec4b shown = photo->mat.at<cv::Vec4b>(int(nb[1] + 60), int(nb[0] + 100));
    const cv::Vec3b source = top->original_image->mat.at<cv::Vec3b>(60, 100);
    EXPECT_NEAR(shown[0], source[0], 2);

    const auto area = tool_->content_bounds(false);
    hand.key("Left");
    for (int i = 0; i < 100 && top->position.x > area.x; ++i) hand.key("Left");
    const auto at_edge = top->position;
    tool_->toggle_lock();
    tool_->toggle_lock();
    ASSERT_EQ(model().history.back().action, "解锁图层");
    hand.key("Left");
    EXPECT_EQ(top->position, at_edge);
    EXPECT_EQ(model().history.back().action, "方向键移动-Left");
  }

  // A locked layer: skipped by the left click, selected by the right, moved
  // by neither drag nor arrows, centred from the menu.
  {
    SCOPED_TRACE("locked");
    model().select("layer_003");
    tool_->toggle_lock();
    const auto box = *top->last_bbox;
    const double cx = (box[0] + box[2]) / 2, cy = (box[1] + box[3]) / 2;
    tool_->select_layer("");
    hand.click(cx, cy);
    ASSERT_NE(model().selected(), top);
    const auto before = top->position;
    tk().run({"event", "generate", w().canvas, "<ButtonPress-3>", "-x", int(cx), "-y", int(cy), "-rootx", 300, "-rooty", 300});
    tk().update_idletasks();
    EXPECT_TRUE(top->selected);
    const std::string menu = tool_->context_menu();
    EXPECT_EQ(tk().run({menu, "entrycget", 9, "-label"}), "🔓 解锁图层");
    tk().run({menu, "unpost"});
    (void)tk().call({"grab", "release", menu});
    hand.drag(cx, cy, cx + 50, cy + 50);
    hand.key("Right");
    EXPECT_EQ(top->position, before);
    tool_->align_layer_to_center("layer_003");
    EXPECT_EQ(model().history.back().action, "居中对齐图层");
    tool_->toggle_lock();
  }

  // Scale keys and the wheel.
  {
    SCOPED_TRACE("scale");
    model().select("layer_003");
    tool_->set_scale(1.0);
    const auto count = model().history.size();
    hand.key("4");
    EXPECT_DOUBLE_EQ(top->scale, 1.5);
    EXPECT_DOUBLE_EQ(w().scale->get(), 1.5);
    EXPECT_EQ(text_of(w().scale_value), "150%");
    EXPECT_EQ(model().history.size(), count);
    tool_->set_scale(4.9);
    tk().run({"event", "generate", w().canvas, "<MouseWheel>", "-delta", 120});
    EXPECT_DOUBLE_EQ(top->scale, 5.0);
    tk().run({"event", "generate", w().canvas, "<Button-4>"});
    EXPECT_DOUBLE_EQ(top->scale, 5.0);
    tool_->set_scale(0.1);
    tk().run({"event", "generate", w().canvas, "<Button-5>"});
    EXPECT_DOUBLE_EQ(top->scale, 0.1);
    tk().run({"event", "generate", w().canvas, "<MouseWheel>", "-delta", -120});
    EXPECT_DOUBLE_EQ(top->scale, 0.1);
    tool_->set_scale(1.0);
    // "3" with no current layer takes the topmost visible, unlocked layer.
    model().find("layer_002")->z_index = 2, top->z_index = 1;
    tool_->select_layer("");
    top->scale = 0.5;
    hand.key("3");
    ASSERT_NE(model().selected(), nullptr);
    EXPECT_EQ(model().selected()->id, "layer_002");
    EXPECT_DOUBLE_EQ(model().selected()->scale, 1.0);
  }

  // Typed positions: letters put X back; rotation and opacity need a current layer.
  {
    SCOPED_TRACE("typed");
    model().select("layer_002");
    tool_->select_layer("layer_002");
    const auto count = model().history.size();
    w().x_entry->delete_text(0, "end");
    w().x_entry->insert(0, "abc");
    ASSERT_TRUE(focus_on(w().x_entry->entry_path()));
    tk().run({"event", "generate", w().x_entry->entry_path(), "<KeyPress>", "-keysym", "Return"});
    EXPECT_EQ(w().x_entry->get(), std::to_string(int(model().selected()->position.x)));
    EXPECT_EQ(model().history.size(), count);
    tool_->select_layer("");
    tool_->on_rotation_changed(30);
    tool_->on_opacity_changed(0.3);
    for (const auto& l : model().layers) {
      EXPECT_EQ(l.rotation, 0);
      EXPECT_EQ(l.opacity, 1.0);
    }
  }
}

TEST_F(FreePuzzleRoadTest, PicturesOfADragWithGuideLinesBesideAWarpedLayer) {
  open_collage();
  CanvasHand hand = canvas_hand();
  for (int i = 0; i < 2; ++i)
    upload(w().material_button, {write_picture("p" + std::to_string(i) + ".png", make_picture(220, 140, i + 1)).string()});
  click(w().snap);
  ASSERT_TRUE(tool_->snap_enabled());
  // Warp the first layer by its bottom-right handle.
  tool_->select_layer("layer_001");
  collage::PuzzleLayer* warped = model().find("layer_001");
  warped->move_by(-200, -120);
  tool_->update_canvas();
  const auto corner = (*warped->perspective_points)[2];
  hand.drag(corner.x, corner.y, corner.x + 60, corner.y + 40);
  ASSERT_TRUE(warped->perspective_modified);
  EXPECT_EQ(model().history.back().action, "调整透视变换");
  // Drag the second layer towards the canvas centre and hold it there.
  tool_->select_layer("layer_002");
  collage::PuzzleLayer* moving = model().find("layer_002");
  const auto area = tool_->content_bounds(false);
  const auto box = *moving->last_bbox;
  const double px = (box[0] + box[2]) / 2, py = (box[1] + box[3]) / 2;
  const double want_x = area.x + area.width / 2 - 110 + 3, want_y = area.y + area.height / 2 - 70 - 2;
  const double tx = px + (want_x - moving->position.x), ty = py + (want_y - moving->position.y);
  hand.press(px, py);
  for (int i = 1; i <= 8; ++i) hand.move(px + (tx - px) * i / 8, py + (ty - py) * i / 8);
  hand.move(tx + 1, ty);
  auto lines = tk().split_list(tk().run({w().canvas, "find", "withtag", "snap_line"}));
  ASSERT_TRUE(lines);
  EXPECT_GE(lines.value().size(), 1u);
  screenshot("collage_canvas_drag_light");
  window_->change_appearance_mode_event("深色");
  pump_until([&] { return tool_->pending_slots().empty(); });
  hand.move(tx, ty);
  screenshot("collage_canvas_drag_dark");
  window_->change_appearance_mode_event("浅色");
  pump_until([&] { return tool_->pending_slots().empty(); });
  hand.release(tx, ty);
  EXPECT_EQ(model().history.back().action, "拖拽移动图层");
  lines = tk().split_list(tk().run({w().canvas, "find", "withtag", "snap_line"}));
  EXPECT_TRUE(lines && lines.value().empty());
}

TEST_F(FreePuzzleRoadTest, MenusListAndDeletes) {
  open_collage();
  // A fresh empty canvas: the add entry and two disabled history entries.
  {
    SCOPED_TRACE("empty menu");
    tk().run({"event", "generate", w().canvas, "<ButtonPress-3>", "-x", 20, "-y", 20, "-rootx", 200, "-rooty", 200});
    const std::string menu = tool_->context_menu();
    EXPECT_EQ(tk().run({menu, "entrycget", 0, "-label"}), "➕ 添加素材图");
    EXPECT_EQ(tk().run({menu, "entrycget", 2, "-label"}), "↩️ 撤销");
    EXPECT_EQ(tk().run({menu, "entrycget", 2, "-state"}), "disabled");
    EXPECT_EQ(tk().run({menu, "entrycget", 3, "-state"}), "disabled");
    tk().run({menu, "unpost"});
    (void)tk().call({"grab", "release", menu});
    // The strength slider is disabled under "正常" from the start.
    EXPECT_EQ(w().strength->cget("state").text(), "disabled");
    // An effect change with no layers reaches only the settings and the next material.
    tool_->on_edge_fade_change(7);
    EXPECT_EQ(tool_->config.value<int>("edge_fade_radius", 0), 7);
  }
  const auto file = write_picture("row.png", make_picture(90, 60, 1));
  // The batch is loaded on a worker: upload waits for it.
  upload(w().batch_button, std::vector<std::string>(12, file.string()));
  ASSERT_EQ(model().layers.size(), 12u);
  EXPECT_EQ(model().layers.front().edge_fade_radius, 7);

  // Rows newest first, also after moves; the search filters and counts.
  {
    SCOPED_TRACE("list");
    tool_->select_layer("layer_012");
    tool_->move_layer_down();
    ASSERT_EQ(w().rows.size(), 12u);
    EXPECT_EQ(w().rows.front().id, "layer_012");
    EXPECT_EQ(w().rows.back().id, "layer_001");
    tool_->on_layer_search("LAYER_01");
    ASSERT_EQ(w().rows.size(), 3u);
    EXPECT_EQ(w().rows[0].id, "layer_012");
    EXPECT_EQ(w().rows[1].id, "layer_011");
    EXPECT_EQ(w().rows[2].id, "layer_010");
    EXPECT_EQ(text_of(w().layer_count), "3/12 (过滤)");
    tool_->on_layer_search("x");
    EXPECT_TRUE(w().rows.empty());
    ASSERT_NE(w().list_hint, nullptr);
    EXPECT_EQ(text_of(w().list_hint), "未找到包含 'x' 的图层");
    tool_->clear_layer_search();
    EXPECT_EQ(w().rows.size(), 12u);
  }

  // A row's delete asks nothing and leaves no current layer; "🗑️ 删除" asks
  // and makes the last layer current; Delete asks once; clear asks its text.
  {
    SCOPED_TRACE("deletes");
    tool_->select_layer("layer_005");
    const auto asked = dialogs_->records.size();
    th::Button* remove = nullptr;
    for (const auto& row : w().rows)
      if (row.id == "layer_005") remove = row.remove;
    ASSERT_NE(remove, nullptr);
    w().list->scroll_to(*remove);
    tk().update();
    click(remove);
    ASSERT_TRUE(pump_until([&] { return model().find("layer_005") == nullptr; }));
    EXPECT_EQ(model().selected(), nullptr);
    EXPECT_EQ(dialogs_->records.size(), asked);

    model().select("layer_002");
    dialogs_->yes_no_answers.push_back(true);
    tool_->delete_current_layer();
    EXPECT_EQ(dialogs_->records.back().message.message, "确定要删除图层 layer_002 吗？");
    EXPECT_EQ(model().selected()->id, "layer_012");

    const auto before = dialogs_->records.size();
    dialogs_->yes_no_answers.push_back(false);
    canvas_hand().key("Delete");
    EXPECT_EQ(dialogs_->records.size(), before + 1);

    dialogs_->yes_no_answers.push_back(true);
    click(w().clear);
    EXPECT_EQ(dialogs_->records.back().message.message, "确定要清空所有图层吗？可通过撤销恢复。");
    EXPECT_TRUE(model().layers.empty());
  }
}

TEST_F(FreePuzzleRoadTest, AHandleDragWarpsAtMostOncePerFiftyMilliseconds) {
  // The collage takes a clock that moves only when told.
  auto fake = std::make_shared<FakeClock>();
  const auto previous = tools::framework_services();
  open_collage([&] {
    auto services = previous;
    services.clock = fake;
    tools::set_framework_services(services);
  });
  tools::set_framework_services(previous);
  CanvasHand hand = canvas_hand();
  upload(w().material_button, {write_picture("warp.png", make_picture(200, 120, 2)).string()});
  collage::PuzzleLayer* layer = model().selected();
  ASSERT_NE(layer, nullptr);
  const auto corner = (*layer->perspective_points)[2];
  hand.press(corner.x, corner.y);
  ASSERT_TRUE(tool_->perspective_dragging());
  const int before = tool_->perspective_redraws();
  for (int i = 1; i <= 20; ++i) {  // 200 ms of pointer motion in 10-ms steps
    fake->advance(0.010);
    hand.move(corner.x + 2 * i, corner.y + i);
  }
  const int warps = tool_->perspective_redraws() - before;
  EXPECT_GE(warps, 2);
  EXPECT_LE(warps, 5);
  const int redraws = tool_->full_redraw_count();
  hand.release(corner.x + 40, corner.y + 20);
  EXPECT_GT(tool_->full_redraw_count(), redraws);  // the release draws the final warp
  EXPECT_EQ((*layer->perspective_points)[2], (collage::Point{corner.x + 40, corner.y + 20}));
  const auto box = *layer->last_bbox;
  EXPECT_GE(box[2], corner.x + 40);
  EXPECT_GE(box[3], corner.y + 20);
  const auto photo = ui::tk::read_photo(tk(), tool_->scene_photo());
  ASSERT_TRUE(photo);
  const cv::Vec4b inside = photo->mat.at<cv::Vec4b>(int(corner.y + 20 - 4), int(corner.x + 40 - 6));
  EXPECT_EQ(inside[2], 200 - 2 * 50) << "the warped layer reaches the dragged corner";
  EXPECT_EQ(model().history.back().action, "调整透视变换");
}
