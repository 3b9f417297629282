#include "shell/designer_app_fixture.hpp"

#include <cmath>

#include "imaging/codec.hpp"
#include "tools/designer/core/canvas_geometry.hpp"

namespace kelvora::testing {

namespace designer = kelvora::designer;

void DesignerAppTest::TearDown() {
  watch_.reset();
  AppRoadTest::TearDown();
}

void DesignerAppTest::start(const std::function<void(shell::MainWindowOptions&)>& adjust) {
  AppRoadTest::start(adjust);
  if (::testing::Test::HasFatalFailure()) return;
  watch_pointer_leaves();
}

// The test never sends a pointer-leave, but other programs on the same
// display move the real pointer across the window now and then, and the
// canvas then hears a real one (the editing overlay goes, the cursor is
// reset). A bind tag of the test's own, in front of the canvas's (so the
// designer's rebinding leaves it alone), counts them, and checks that a
// stray leave would spoil are made again or left out for that attempt.
void DesignerAppTest::watch_pointer_leaves() {
  watch_ = std::make_unique<ui::tk::Scope>(tk());
  auto tags = tk().split_list(tk().run({"bindtags", designer_->canvas}));
  ASSERT_TRUE(tags);
  std::vector<std::string> with_watch{"DesignerAppWatch"};
  with_watch.insert(with_watch.end(), tags->begin(), tags->end());
  tk().run({"bindtags", designer_->canvas, ui::tk::Word::list(with_watch)});
  ASSERT_TRUE(watch_->bind("DesignerAppWatch", "<Leave>", [this] { ++stray_leaves_; }));
}

bool DesignerAppTest::type_text(const std::string& text) {
  return type_into(w().text_entry->text_path(), text, [this] { return w().text_entry->get(); });
}

void DesignerAppTest::upload_photo(const imaging::Image& photo, const std::string& name) {
  const std::filesystem::path file = dir_ / name;
  imaging::EncodeOptions fast;
  fast.png_compression = 1;
  ASSERT_TRUE(imaging::write_image_file(photo, file, fast));
  dialogs_->file_answers.push_back({file.string()});
  click(w().upload_button);
  // The photo is decoded on a worker and arrives on the UI thread.
  ASSERT_TRUE(pump_until([&] { return !designer_->photo_upload_running(); }, 30.0));
  ASSERT_TRUE(designer_->uploaded_image);
}

std::pair<int, int> DesignerAppTest::canvas_point(double px, double py) {
  const auto [cw, ch] = designer_->canvas_size();
  const auto& photo = designer_->uploaded_image;
  const int iw = photo ? photo->width() : designer_->current_image->width();
  const int ih = photo ? photo->height() : designer_->current_image->height();
  const auto p = designer::display_placement(cw, ch, iw, ih, designer_->zoom_factor);
  EXPECT_TRUE(p);
  if (!p) return {0, 0};
  return {static_cast<int>(std::lround(p->x + (px + 0.5) * p->scale)),
          static_cast<int>(std::lround(p->y + (py + 0.5) * p->scale))};
}

std::string DesignerAppTest::canvas_signature() {
  const std::string c = designer_->canvas;
  std::string sig = std::to_string(designer_->frames_presented());
  auto items = tk().split_list(tk().run({c, "find", "all"}));
  if (items)
    for (const auto& id : *items) sig += "|" + id + ":" + tk().run({c, "coords", id});
  return sig;
}

DesignerAppTest::DragSeen DesignerAppTest::drag_on_canvas(double fx, double fy, double tx, double ty, int steps) {
  DragSeen seen;
  const std::string c = designer_->canvas;
  const int leaves = stray_leaves_;
  const auto [x0, y0] = canvas_point(fx, fy);
  tk().run({"event", "generate", c, "<Enter>", "-x", x0, "-y", y0});
  tk().run({"event", "generate", c, "<ButtonPress-1>", "-x", x0, "-y", y0});
  const std::string at_press = canvas_signature();
  pump_for(0.03);  // the hand's pace between moves, not a wait: the outcome is waited for below
  for (int i = 1; i <= steps; ++i) {
    const auto [x, y] = canvas_point(fx + (tx - fx) * i / steps, fy + (ty - fy) * i / steps);
    tk().run({"event", "generate", c, "<B1-Motion>", "-x", x, "-y", y});
    pump_for(0.03);  // the hand's pace
  }
  seen.cursor = tk().run({c, "cget", "-cursor"});
  seen.undisturbed = stray_leaves_ == leaves;
  // Before the release the hand rests until the canvas has followed (a new
  // frame, or the pattern moved as an item of its own).
  seen.followed = pump_until([&] { return canvas_signature() != at_press; }, 10.0);
  const auto [x1, y1] = canvas_point(tx, ty);
  tk().run({"event", "generate", c, "<ButtonRelease-1>", "-x", x1, "-y", y1});
  return seen;
}

}  // namespace kelvora::testing
