// The text fragment tool as a module on a display (fake clock, timers and
// worker pool, scripted dialogs): the text drag on the real preview canvas
// with events sent to it, the export (what it writes, what it leaves alone,
// and when no picture can be had), key releases in the text box, and a
// render that crosses a change of the output size.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "support/temp_dir.hpp"
#include "tools/framework/framework_fakes.hpp"
#include "tools/framework/simple_preview.hpp"
#include "tools/text_fragment/text_fragment_mosaic_module.hpp"

namespace kelvora::testing {
namespace {

namespace tf = kelvora::text_fragment;

// The tool with every render failing: no clean render, no preview.
class NoPictureTool : public tf::TextFragmentMosaicModule {
 public:
  NoPictureTool(const std::string& d, const std::string& f, tools::ModuleHostWindow& w)
      : TextFragmentMosaicModule(d, f, w) {}
  tools::ImagePtr generate_image(const tools::RenderSnapshot&) override {
    ++asked;
    return nullptr;
  }
  int asked = 0;
};

class TextFragmentModule : public FrameworkTest {
 protected:
  // Shown with its first picture, its quad and its canvas bindings.
  std::shared_ptr<tf::TextFragmentMosaicModule> open() {
    auto m = make_tool<tf::TextFragmentMosaicModule>();
    m->show();
    tk().update();
    advance(120);  // the canvas set-up
    advance(60);
    return m;
  }
  std::pair<int, int> widget_size(const std::string& canvas) {
    return {std::atoi(tk().run({"winfo", "width", canvas}).c_str()),
            std::atoi(tk().run({"winfo", "height", canvas}).c_str())};
  }
  void send(const std::string& canvas, const char* event, double x, double y, int state = 0) {
    tk().run({"event", "generate", canvas, event, "-x", int(x), "-y", int(y), "-state", state});
  }
  // Runs timers and pool jobs until nothing of the tool waits.
  void settle(const std::shared_ptr<tf::TextFragmentMosaicModule>& m) {
    for (int round = 0; round < 500; ++round) {
      advance(20);
      pool_->run_all();
      advance(0);
      bool waiting = pool_->waiting() > 0 || !pool_->jobs.empty() || m->preview_work_pending();
      for (const auto& s : m->pending_slots()) waiting |= s != "canvas_retry_timer";
      if (!waiting) return;
    }
    ADD_FAILURE() << "the tool did not settle";
  }
  // The handles' canvas items: type, coordinates and every option.
  std::vector<std::string> handle_items(const std::string& canvas) {
    std::vector<std::string> out;
    for (const auto& item : tk().split_list(tk().run({canvas, "find", "withtag", "tfm_handles"})).value())
      out.push_back(tk().run({canvas, "type", item}) + " | " + tk().run({canvas, "coords", item}) + " | " +
                    tk().run({canvas, "itemconfigure", item}));
    return out;
  }
  static bool quad_inside(const tf::Quad& q, int w, int h) {
    for (const auto& c : q)
      if (c.x < 0 || c.y < 0 || c.x > w || c.y > h) return false;
    return true;
  }
};

TEST_F(TextFragmentModule, TextDragStoresThePointerAsAFractionOfTheWholeCanvas) {
  auto m = open();
  ASSERT_FALSE(m->canvas.empty());
  ASSERT_TRUE(m->perspective_points.has_value());
  ASSERT_TRUE(m->show_perspective_handles);
  const auto [iw, ih] = tf::canvas_size(m->config.snapshot());
  ASSERT_EQ(iw, 1200);
  ASSERT_EQ(ih, 800);

  struct Row {
    const char* name;
    const char* geometry;  // of the main window: the canvas widget's size follows
    double zoom;
    cv::Point2d press, through, release;
  };
  // Presses land away from the corners (a text drag wherever the press is);
  // the stored centre depends only on the release point and the widget size.
  const Row rows[] = {
      {"zoom 1", "1000x700", 1.0, {12, 14}, {100, 100}, {150, 300}},
      {"zoom 2", "1000x700", 2.0, {40, 30}, {250, 90}, {300, 120}},
      {"zoom 1 with the window smaller", "800x600", 1.0, {6, 8}, {60, 60}, {200, 250}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    tk().run({"wm", "geometry", ".", r.geometry});
    tk().update();
    m->simple_preview->set_zoom(r.zoom);
    advance(50);
    const auto [cw, ch] = widget_size(m->canvas);
    ASSERT_GT(cw, 100);
    ASSERT_GT(ch, 100);
    const double old_x = m->text_x, old_y = m->text_y;
    const tf::Quad before = *m->perspective_points;
    send(m->canvas, "<ButtonPress-1>", r.press.x, r.press.y);
    ASSERT_TRUE(m->dragging);
    ASSERT_FALSE(m->perspective_dragging);
    send(m->canvas, "<B1-Motion>", r.through.x, r.through.y, 256);
    send(m->canvas, "<B1-Motion>", r.release.x, r.release.y, 256);
    send(m->canvas, "<ButtonRelease-1>", r.release.x, r.release.y, 256);
    EXPECT_FALSE(m->dragging);
    const double want_x = r.release.x / cw, want_y = r.release.y / ch;
    EXPECT_NEAR(m->text_x, want_x, 1e-12) << "widget " << cw << "x" << ch;
    EXPECT_NEAR(m->text_y, want_y, 1e-12) << "widget " << cw << "x" << ch;
    // Every corner moved by the change of the stored centre times the output size.
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR((*m->perspective_points)[i].x - before[i].x, (want_x - old_x) * iw, 1e-6) << i;
      EXPECT_NEAR((*m->perspective_points)[i].y - before[i].y, (want_y - old_y) * ih, 1e-6) << i;
    }
    advance(500);  // the release's renders are asked for
    pool_->run_all();
    advance(0);
  }
}

TEST_F(TextFragmentModule, ExportWithNoPictureShowsTheToolsErrorBox) {
  auto m = make_tool<NoPictureTool>();
  tk().update();
  ASSERT_FALSE(m->current_image);
  m->export_image();
  // The clean render, then a preview render; both gave nothing.
  EXPECT_EQ(m->asked, 2);
  const auto messages = window_->scripted.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].message.title, "错误");
  EXPECT_EQ(messages[0].message.message, "无法生成导出图像\n\n请检查文字内容和参数设置");
  EXPECT_EQ(messages[0].message.icon, ui::MessageIcon::Error);
  EXPECT_TRUE(window_->box_list().empty());  // not the framework's "没有可导出的图像"
  for (const auto& r : window_->scripted.records) EXPECT_NE(r.kind, "save_file");
  EXPECT_FALSE(m->current_image);
}

// In "纹理映射" nothing is laid out at random and the background is white in
// the preview and the export alike: the file is, pixel for pixel, the picture
// on the screen, also right after a render-mode change, whose first render
// lays the text out unwarped to fit the quad around it. The export leaves the
// tool as it was: configuration, quad, text place and bounds, the picture
// shown and the handles on the canvas.
TEST_F(TextFragmentModule, ExportWritesThePictureOnTheScreenAndChangesNothing) {
  auto m = open();
  settle(m);
  m->on_render_mode_change("纹理映射");
  ASSERT_FALSE(m->perspective_points.has_value());
  settle(m);
  ASSERT_TRUE(m->perspective_points.has_value());
  EXPECT_TRUE(m->last_text_is_advanced);  // the screen shows the text warped into the quad
  ASSERT_FALSE(handle_items(m->canvas).empty());

  const tf::Config config = m->config.snapshot();
  const tf::Quad quad = *m->perspective_points;
  const auto bounds = m->text_bounds;
  const double text_x = m->text_x, text_y = m->text_y;
  const auto shown = m->current_image;
  const auto card_shown = m->simple_preview->current_image;
  const auto handles = handle_items(m->canvas);
  const auto drops = m->drops;

  TempDir dir;
  const auto file = dir / "export.png";
  window_->scripted.save_answers = {file.string()};
  m->export_image();
  pool_->run_all();  // the save
  advance(0);
  settle(m);
  auto saved = imaging::decode_image_file(file);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->mode, imaging::Mode::RGBA);
  const imaging::Image written = imaging::convert(*saved, imaging::Mode::RGB);
  ASSERT_EQ(written.mat.size(), shown->mat.size());
  EXPECT_EQ(cv::norm(written.mat, shown->mat, cv::NORM_INF), 0.0);

  EXPECT_EQ(m->config.snapshot(), config);
  EXPECT_EQ(*m->perspective_points, quad);
  EXPECT_EQ(m->text_bounds, bounds);
  EXPECT_EQ(m->text_x, text_x);
  EXPECT_EQ(m->text_y, text_y);
  EXPECT_EQ(m->current_image, shown);
  EXPECT_EQ(m->simple_preview->current_image, card_shown);
  EXPECT_EQ(handle_items(m->canvas), handles);
  EXPECT_EQ(m->drops.quad, drops.quad);
  EXPECT_EQ(m->drops.text_layer, drops.text_layer);
}

// Every key release in the text boxes reaches the tool: those that leave the
// text as it is (the Return that confirmed a dialog, a modifier, an arrow)
// keep the quad the user shaped and the text layer and ask for no render; a
// typed character drops both and asks for one.
TEST_F(TextFragmentModule, KeyReleasesThatChangeNoTextKeepTheQuadAndTheLayer) {
  auto m = open();
  settle(m);
  const tf::Quad shaped{cv::Point2d(150, 120), cv::Point2d(1000, 180), cv::Point2d(950, 600), cv::Point2d(200, 650)};
  m->perspective_points = shaped;
  ASSERT_TRUE(m->cached_text_fragment);
  const auto layer = m->cached_text_fragment;
  const auto drops = m->drops;
  const int renders = m->renders_started();
  for (const auto* box : {m->widgets().text_textbox, m->widgets().micro_textbox}) {
    const std::string path = box->text_path();
    for (const char* key : {"Return", "Shift_L", "Left", "Control_L"}) {
      SCOPED_TRACE(path + " " + key);
      tk().run({"focus", "-force", path});
      tk().run({"event", "generate", path, "<KeyRelease>", "-keysym", key});
      tk().update();
      EXPECT_EQ(m->perspective_points, std::optional<tf::Quad>(shaped));
      EXPECT_EQ(m->cached_text_fragment, layer);
      EXPECT_EQ(m->drops.quad, drops.quad);
      EXPECT_EQ(m->drops.text_layer, drops.text_layer);
      for (const auto& s : m->pending_slots()) EXPECT_NE(s, "debounce_timer");
    }
  }
  settle(m);
  EXPECT_EQ(m->renders_started(), renders);

  const std::string path = m->widgets().text_textbox->text_path();
  tk().run({path, "insert", "end-1c", "!"});
  tk().run({"focus", "-force", path});  // key events go to the focus
  tk().run({"event", "generate", path, "<KeyRelease>", "-keysym", "exclam"});
  tk().update();
  EXPECT_EQ(m->config.snapshot()["text"], "Kelvora!");
  EXPECT_FALSE(m->perspective_points.has_value());
  EXPECT_FALSE(m->cached_text_fragment);
  settle(m);
  EXPECT_GT(m->renders_started(), renders);
  EXPECT_TRUE(m->perspective_points.has_value());
}

// A render made for the old output size, shown after the size changed (a
// backdrop arrived meanwhile), does not hand back its quad or its text
// bounds: they are in the old size's pixels. The next render fits them to
// the new size.
TEST_F(TextFragmentModule, ARenderUnderTheOldSizeHandsBackNoQuad) {
  auto m = open();
  settle(m);
  const std::string box = m->widgets().text_textbox->text_path();
  tk().run({box, "insert", "end-1c", " 错觉"});
  m->on_text_change();
  ASSERT_FALSE(m->perspective_points.has_value());
  for (int round = 0; round < 50 && pool_->waiting() == 0; ++round) advance(20);
  ASSERT_EQ(pool_->waiting(), 1u);
  ASSERT_TRUE(pool_->start_next());  // the render, at 1200 x 800

  m->config.set("canvas_width", 600);
  m->config.set("canvas_height", 400);
  m->adjust_perspective_points_for_new_canvas(1200, 800);
  ASSERT_TRUE(pool_->finish_next());
  advance(0);
  if (m->perspective_points) {
    EXPECT_TRUE(quad_inside(*m->perspective_points, 600, 400));
  }
  EXPECT_FALSE(m->text_bounds.has_value());

  m->schedule_debounced_preview(0);
  settle(m);
  ASSERT_TRUE(m->perspective_points.has_value());
  EXPECT_TRUE(quad_inside(*m->perspective_points, 600, 400));
  ASSERT_TRUE(m->text_bounds.has_value());
}

}  // namespace
}  // namespace kelvora::testing
