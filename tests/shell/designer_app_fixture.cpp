#include "shell/designer_app_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

#include "gongju_mokuai/async_processor.hpp"
#include "gongju_mokuai/background_thread.hpp"
#include "imaging/codec.hpp"
#include "suanfa_mokuai/framework/base_module.hpp"
#include "suanfa_mokuai/raster_interference/canvas_geometry.hpp"
#include "ui/themed/theme.hpp"
#include "ui/tk/capture.hpp"

namespace kelvora::testing {

namespace th = kelvora::ui::themed;
namespace ri = kelvora::raster_interference;
using SteadyClock = std::chrono::steady_clock;

imaging::Image make_photo(int w, int h) {
  imaging::Image img = imaging::Image::create(imaging::Mode::RGB, w, h);
  const double cx[] = {0.3 * w, 0.7 * w, 0.5 * w}, cy[] = {0.35 * h, 0.6 * h, 0.8 * h};
  for (int y = 0; y < h; ++y) {
    auto* row = img.mat.ptr<uint8_t>(y);
    for (int x = 0; x < w; ++x) {
      double r = 60 + 50.0 * x / w, g = 80 + 60.0 * y / h, b = 120 + 60.0 * (x + y) / (w + h);
      for (int i = 0; i < 3; ++i) {
        const double d = std::hypot(x - cx[i], y - cy[i]) / (0.15 * std::min(w, h));
        const double k = std::exp(-d * d);
        r += 15 * k;
        g += 20 * k;
        b += 20 * k;
      }
      row[3 * x] = static_cast<uint8_t>(r);
      row[3 * x + 1] = static_cast<uint8_t>(g);
      row[3 * x + 2] = static_cast<uint8_t>(b);
    }
  }
  return img;
}

void DesignerAppTest::SetUp() {
  saved_factories_ = modules::module_factories();
  modules::module_factories().clear();
  modules::register_builtin_modules();
  // The designer as the application builds it, remembering its pattern
  // settings in a folder of the test rather than in the data folder.
  modules::module_factories()["raster_interference"] = [this](const std::string& d, const std::string& f,
                                                              modules::ModuleHostWindow& win) {
    auto m = modules::BaseAlgorithmModule::create<ri::RasterInterferenceModule>(
        d, f, win, std::make_shared<raster::JsonUserSettingsFile>(user_config_file()));
    m->finish_construction();
    return std::static_pointer_cast<modules::HostedModule>(m);
  };
  th::set_default_color_theme("green");
  th::set_widget_scaling(1.0);
  th::set_appearance_mode("light");
  auto r = ui::tk::Tk::create();
  ASSERT_TRUE(r) << r.error();
  tk_ = std::move(r).value();
}

void DesignerAppTest::TearDown() {
  *boxes_alive_ = false;
  watch_.reset();
  if (window_) {
    pump_for(0.3);
    pump_until([] { return services::async_processor().get_stats().pending_tasks == 0; }, 20.0);
    pump_for(0.05);
  }
  designer_.reset();
  window_.reset();
  services::background_manager().stop_all_tasks();
  // Each test runs in a process of its own: the pool's workers are joined here
  // so none of them is still running while the process destroys its statics.
  services::async_processor().shutdown(true);
  tk_.reset();
  modules::module_factories() = saved_factories_;
  th::set_appearance_mode("light");
}

void DesignerAppTest::write_user_config(const nlohmann::ordered_json& document) {
  std::ofstream out(user_config_file(), std::ios::binary | std::ios::trunc);
  out << document.dump(2);
}

void DesignerAppTest::start(const std::function<void(shell::MainWindowOptions&)>& adjust) {
  shell::MainWindowOptions o;
  o.force_exit = [](int) {};
  o.watchdog_seconds = 120;
  o.print = [](std::string_view) {};
  o.screen_size = [] { return std::optional<std::pair<int, int>>(std::make_pair(1920, 1080)); };
  o.dialogs = window_dialogs_ ? window_dialogs_ : std::shared_ptr<ui::DialogService>(dialogs_);
  o.save_appearance = [](const std::string&) { return true; };
  if (adjust) adjust(o);
  window_ = shell::MainWindow::create(tk(), std::move(o));
  ASSERT_TRUE(pump_until([&] { return window_->status_label_text() == "已切换到 视觉水印设计"; }));
  tk().run({"wm", "geometry", ".", "1440x860+0+0"});
  designer_ = std::dynamic_pointer_cast<ri::RasterInterferenceModule>(window_->current_module());
  ASSERT_TRUE(designer_);
  ASSERT_NE(designer_->panel(), nullptr);
  // The recent-photos list in the test's folder, not the application's data folder.
  designer_->set_recent_store_path(dir_ / "raster_recent_images.json");
  watch_pointer_leaves();
  answer_boxes();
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

// Every message box the window opens is read and closed with "确定", as a
// user would, from the event loop running inside the box.
void DesignerAppTest::answer_boxes() {
  std::weak_ptr<bool> alive = boxes_alive_;
  window_->after(60, [this, alive] {
    auto a = alive.lock();
    if (!a || !*a || !window_) return;
    const std::string box = window_->open_message_box();
    if (!box.empty()) {
      const std::string ok = window_->message_box_button("确定");
      boxes_.push_back(tk().run({"wm", "title", box}));
      if (!ok.empty()) tk().run({"event", "generate", ok, "<Button-1>", "-x", 5, "-y", 5});
    }
    answer_boxes();
  });
}

double DesignerAppTest::seconds_since(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

bool DesignerAppTest::pump_until(const std::function<bool()>& done, double seconds) {
  const auto start = SteadyClock::now();
  while (!done()) {
    if (seconds_since(start) > seconds) return false;
    if (!tk().do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void DesignerAppTest::pump_for(double seconds) {
  pump_until([] { return false; }, seconds);
}

bool DesignerAppTest::wait_for_settled_preview(int frames, double max_seconds, const std::function<bool()>& also) {
  int seen = designer_->frames_presented();
  auto last_change = SteadyClock::now();
  return pump_until(
      [&] {
        if (designer_->frames_presented() != seen) {
          seen = designer_->frames_presented();
          last_change = SteadyClock::now();
        }
        return seen > frames && services::async_processor().get_stats().pending_tasks == 0 &&
               !designer_->full_preview_pending() && seconds_since(last_change) > 0.6 && (!also || also());
      },
      max_seconds);
}

th::Button* DesignerAppTest::find_button(const th::Widget& root, const std::string& text) {
  for (const auto& c : root.children()) {
    if (!c || !c->alive()) continue;
    if (auto* b = dynamic_cast<th::Button*>(c.get()); b && b->cget("text").text() == text) return b;
    if (auto* found = find_button(*c, text)) return found;
  }
  return nullptr;
}

std::string DesignerAppTest::text_of(const th::Widget* widget) { return widget->cget("text").text(); }

void DesignerAppTest::click(const th::Widget* widget, int x, int y) {
  ASSERT_NE(widget, nullptr);
  tk().run({"event", "generate", widget->path(), "<Enter>", "-x", x, "-y", y});
  tk().run({"event", "generate", widget->path(), "<ButtonPress-1>", "-x", x, "-y", y});
  tk().run({"event", "generate", widget->path(), "<ButtonRelease-1>", "-x", x, "-y", y});
  tk().update_idletasks();
}

bool DesignerAppTest::focus_on(const std::string& path) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    tk().run({"focus", "-force", path});
    tk().update();
    if (tk().run({"focus"}) == path) return true;
    pump_for(0.1);
  }
  return false;
}

bool DesignerAppTest::type_text(const std::string& text) {
  const std::string t = w().text_entry->text_path();
  for (int attempt = 0; attempt < 6; ++attempt) {
    focus_on(t);
    tk().run({"event", "generate", t, "<<SelectAll>>"});
    tk().run({"event", "generate", t, "<<Clear>>"});
    for (char c : text) {
      const std::string keysym = c == ' ' ? std::string("space") : std::string(1, c);
      tk().run({"event", "generate", t, "<KeyPress>", "-keysym", keysym});
      tk().run({"event", "generate", t, "<KeyRelease>", "-keysym", keysym});
    }
    tk().update();
    if (w().text_entry->get() == text) return true;
    pump_for(0.2);
  }
  return false;
}

void DesignerAppTest::upload_photo(const imaging::Image& photo, const std::string& name) {
  const std::filesystem::path file = dir_ / name;
  imaging::EncodeOptions fast;
  fast.png_compression = 1;
  ASSERT_TRUE(imaging::write_image_file(photo, file, fast));
  dialogs_->file_answers.push_back({file.string()});
  click(w().upload_button);
  ASSERT_TRUE(designer_->uploaded_image);
}

std::pair<int, int> DesignerAppTest::canvas_point(double px, double py) {
  const auto [cw, ch] = designer_->canvas_size();
  const auto& photo = designer_->uploaded_image;
  const int iw = photo ? photo->width() : designer_->current_image->width();
  const int ih = photo ? photo->height() : designer_->current_image->height();
  const auto p = ri::display_placement(cw, ch, iw, ih, designer_->zoom_factor);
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
  pump_for(0.03);
  for (int i = 1; i <= steps; ++i) {
    const auto [x, y] = canvas_point(fx + (tx - fx) * i / steps, fy + (ty - fy) * i / steps);
    tk().run({"event", "generate", c, "<B1-Motion>", "-x", x, "-y", y});
    pump_for(0.03);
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

void DesignerAppTest::screenshot(const std::string& file_stem) {
  tk().update();
  auto img = ui::tk::capture_window(tk(), ".");
  ASSERT_TRUE(img) << img.error();
  EXPECT_TRUE(ui::tk::write_png(*img, artifacts_dir() / (file_stem + ".png")));
}

void DesignerAppTest::screenshot_light_and_dark(const std::string& file_stem) {
  screenshot(file_stem + "_light");
  // Through the appearance menu's own handler, as the sidebar's menu runs it.
  window_->change_appearance_mode_event("深色");
  screenshot(file_stem + "_dark");
  window_->change_appearance_mode_event("浅色");
  tk().update();
}

}  // namespace kelvora::testing
