/*
 * Runs the recorder's window: it builds the controls, passes their values to the recorder, starts
 * and stops recordings, and saves the result on a thread of its own. Button commands and timers
 * run on the UI thread and hold the window weakly; the capture and save threads reach it only
 * through the Handover. A status poll once a second compares the recorder's state with
 * recording_status_ and so notices a recording that ended by itself. Closing is refused while a
 * save is running, and the destructor waits for the save thread before the recorder goes away.
 */
#include "tools/gif_recorder/window/gif_recorder_window.hpp"

#ifndef _WIN32
#include <pthread.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "imaging/resample.hpp"
#include "services/threads/call_marshaller.hpp"
#include "services/appearance/dpi_manager.hpp"
#include "services/logging/logger.hpp"
#include "services/ui/window_placement.hpp"
#include "tools/gif_recorder/window/gif_recorder_window_rules.hpp"
#include "ui/themed/image.hpp"
#include "ui/themed/theme.hpp"

namespace kelvora::gif_recorder {

namespace th = ui::themed;
namespace fs = std::filesystem;
using gif_recorder::StatusLine;

namespace {

constexpr const char* kTag = "GIF录制窗口";
constexpr int kPollMs = 1000;
constexpr int kDrainMs = 25;

// A failed read gives the fallback, 0 unless stated; fit_window_height uses that for a screen
// height it can't learn.
int to_int(const std::string& s, int fallback = 0) {
  try {
    return std::stoi(s);
  } catch (...) {
    return fallback;
  }
}

// Keeps the order of the table, so a menu lists its labels as the table does. The values are
// looked up again from the chosen label when settings are applied.
std::vector<std::string> labels_of(const auto& table) {
  std::vector<std::string> out;
  for (const auto& [label, value] : table) out.push_back(label);
  return out;
}

}  // namespace

// The way from the capture and save threads to the UI thread: the process's
// marshaller when there is one, else a queue of the window's own. Threads
// hold this object, never the window.
struct GifRecorderWindow::Handover {
  struct Item {
    std::chrono::steady_clock::time_point due;
    std::function<void()> fn;
  };
  // Weak, so a thread that holds the hand-over doesn't keep the window alive. It is set in
  // create(), once a shared_ptr to the window exists.
  std::weak_ptr<GifRecorderWindow> owner;
  // Guards queue, which other threads fill and the UI thread empties.
  std::mutex mu;
  std::deque<Item> queue;

  // May be called from any thread. It returns the marshaller's id, or "local" when the call went
  // into the window's own queue, where drain_local_queue picks it up; nullopt means that it could
  // not be queued at all.
  std::optional<std::string> post(int ms, std::function<void()> fn) {
    // Exceptions end here, so one failing callback can't stop drain_local_queue from running the
    // items after it.
    auto swallowing = [fn] {
      try {
        fn();
      } catch (const std::exception& e) {
        services::debug(std::string("界面回调失败: ") + e.what(), kTag);
      } catch (...) {
      }
    };
    if (auto id = services::post_to_ui(swallowing, std::max(0, ms), services::LifeWatch(owner))) return id;
    try {
      std::lock_guard lk(mu);
      // A negative delay counts as 0. The due time uses the steady clock, so setting the system
      // clock doesn't shift it.
      queue.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, ms)), swallowing});
      return std::string("local");
    } catch (...) {
      return std::nullopt;
    }
  }
};

// Building takes two steps because build() calls weak_from_this(), which gives an empty pointer
// until a shared_ptr owns the window. The hand-over also needs its owner before the first post.
std::shared_ptr<GifRecorderWindow> GifRecorderWindow::create(th::Widget& parent, GifRecorderWindowOptions options) {
  std::shared_ptr<GifRecorderWindow> w(new GifRecorderWindow(parent, std::move(options)));
  w->handover_->owner = w;
  w->build(parent);
  return w;
}

GifRecorderWindow::GifRecorderWindow(th::Widget& parent, GifRecorderWindowOptions options)
    : opt_(std::move(options)), tk_(parent.tk()), scope_(std::make_unique<ui::tk::Scope>(parent.tk())),
      parent_path_(parent.path()), handover_(std::make_shared<Handover>()) {}

GifRecorderWindow::~GifRecorderWindow() {
  // The save thread uses the recorder: it finishes first.
  if (save_thread_.joinable()) save_thread_.join();
  if (recorder_) recorder_->stop_recording();
  // Widgets may be destroyed only on the thread where this Tk is current. Setting closing_ first
  // keeps the poll and the queue drain from scheduling themselves again.
  if (window_ && ui::tk::Tk::current() == &tk_) {
    closing_ = true;
    window_->destroy();
  }
}

void GifRecorderWindow::build(th::Widget& parent) {
  auto* win = parent.add<th::Toplevel>({{"title", "🎬 GIF录制工具"}});
  window_ = win;
  path_ = win->path();
  win->title("🎬 GIF录制工具");
  try {
    // If the adaptive size or the centring fails, the catch below sets a fixed size and ties the
    // window to its parent, so the window opens either way.
    const auto [w, h] = services::get_adaptive_size(340, 760, "medium");
    services::center_window(tk_, path_, w, h, parent_path_);
  } catch (const std::exception& e) {
    services::debug(std::string("窗口定位失败: ") + e.what(), kTag);
    tk_.call({"wm", "geometry", path_, "340x760"});
    tk_.call({"wm", "transient", path_, parent_path_});
  }
  tk_.call({"wm", "resizable", path_, 1, 1});
  tk_.call({"wm", "minsize", path_, 320, 620});
  tk_.call({"wm", "maxsize", path_, 480, 1000});

  // Without an engine recorder_ stays null and the window still opens. The handlers therefore test
  // recorder_ before they use it.
  if (opt_.engine_available) {
    gif_recorder::RecorderDeps deps;
    // Only the options that are set replace a dependency; the others keep the defaults of
    // RecorderDeps. The home folder is passed on even when empty.
    if (opt_.screen) deps.screen = opt_.screen;
    if (opt_.clock) deps.clock = opt_.clock;
    deps.home = opt_.home;
    if (opt_.available_memory) deps.available_memory = opt_.available_memory;
    if (opt_.gif_writer) deps.writer = opt_.gif_writer;
    recorder_ = std::make_unique<gif_recorder::GifRecorder>(std::move(deps));
  }
  // Timers and commands capture this weak pointer. A shared one, stored in the window's own scope,
  // would keep the window alive through itself.
  std::weak_ptr<GifRecorderWindow> weak = weak_from_this();
  // The first link of a chain: drain_local_queue schedules its own next run. It starts whether or
  // not the process has a marshaller, because post() decides that anew for each call.
  local_ui_poll_job_ = scope_->after(kDrainMs, [weak] {
    if (auto self = weak.lock()) self->drain_local_queue();
  });

  // Must come before the next two calls: fit_window_height measures the main frame and poll_status
  // writes to the labels made here.
  build_layout();
  fit_window_height();
  poll_status();

  tk_.call({"raise", path_});
  tk_.call({"focus", "-force", path_});
  tk_.call({"wm", "attributes", path_, "-topmost", 1});
  // Sends the window manager's close button through on_closing, which can refuse. Without it Tk
  // would destroy the window at once, even during a save.
  tk_.call({"wm", "protocol", path_, "WM_DELETE_WINDOW", scope_->command([weak] {
              if (auto self = weak.lock()) self->on_closing();
            })});
}

// ------------------------------------------------------------------ layout

void GifRecorderWindow::build_layout() {
  th::Toplevel& win = *window_.get();
  std::weak_ptr<GifRecorderWindow> weak = weak_from_this();
  // Turns a member function into a button command that does nothing once the window is gone.
  auto call = [weak](void (GifRecorderWindow::*fn)()) {
    return [weak, fn] {
      if (auto self = weak.lock()) (self.get()->*fn)();
    };
  };
  auto* main = win.add<th::Frame>({{"fg_color", "transparent"}, {"corner_radius", 0}});
  // Kept because fit_window_height takes the needed size from this frame, which holds all the
  // cards.
  c_.main = main;
  main->pack({"-fill", "both", "-expand", 1, "-padx", 6, "-pady", 6});

  // Status bar and control row first, at the bottom, so that they stay
  // visible whatever the cards above need.
  auto* status_bar = main->add<th::Frame>({{"height", 42}, {"corner_radius", 8}});
  status_bar->pack({"-side", "bottom", "-fill", "x", "-pady", 4});
  // Keeps the bar at its set height instead of letting it shrink to its labels.
  status_bar->propagate(false);
  indicator_label_ = status_bar->add<th::Label>({{"text", "⚪"}, {"font", th::default_font(14)}});
  indicator_label_->pack({"-side", "left", "-padx", 8});
  counter_label_ = status_bar->add<th::Label>({{"text", "帧数: 0"}, {"font", th::default_font(11)}});
  counter_label_->pack({"-side", "right", "-padx", 8});
  status_label_ = status_bar->add<th::Label>(
      {{"text", "就绪 - 请选择录制区域"}, {"font", th::default_font(12, "bold")}, {"anchor", "w"}});
  status_label_->pack({"-side", "left", "-fill", "x", "-expand", 1});

  auto* controls = main->add<th::Frame>({{"fg_color", "transparent"}});
  controls->pack({"-side", "bottom", "-fill", "x", "-pady", 6});
  auto* holder = controls->add<th::Frame>({{"fg_color", "transparent"}});
  holder->pack({"-anchor", "center"});
  // The buttons sit side by side in the order of the calls below. The states given there match a
  // window with nothing recorded; after that set_state decides them.
  auto control_button = [&](const char* text, auto fn, bool enabled) {
    auto* b = holder->add<th::Button>({{"text", text},
                                       {"width", 96},
                                       {"height", 38},
                                       {"font", th::default_font(13, "bold")},
                                       {"state", enabled ? "normal" : "disabled"},
                                       {"command", call(fn)}});
    b->pack({"-side", "left", "-padx", 3});
    return b;
  };
  c_.start = control_button("🎬 开始", &GifRecorderWindow::start_recording, true);
  c_.stop = control_button("⏹️ 停止", &GifRecorderWindow::stop_recording, false);
  c_.save = control_button("💾 保存", &GifRecorderWindow::save_gif, false);

  // Header card.
  auto* header = main->add<th::Frame>({{"corner_radius", 10}});
  header->pack({"-fill", "x"});
  header->add<th::Label>({{"text", "🎬 GIF 录制"}, {"font", th::default_font(16, "bold")}})
      ->pack({"-side", "left", "-padx", 10, "-pady", 8});
  header->add<th::Label>({{"text", "选择区域 → 录制 → 保存"},
                          {"font", th::default_font(11)},
                          {"text_color", th::Color("gray40", "gray60")}})
      ->pack({"-side", "right", "-padx", 10});

  // Area card.
  auto* area = main->add<th::Frame>({{"corner_radius", 10}});
  area->pack({"-fill", "x", "-pady", 6});
  area->add<th::Label>({{"text", "📍 录制区域"}, {"font", th::default_font(13, "bold")}, {"anchor", "w"}})
      ->pack({"-fill", "x", "-padx", 10, "-pady", 4});
  auto* area_buttons = area->add<th::Frame>({{"fg_color", "transparent"}});
  area_buttons->pack({"-fill", "x", "-padx", 10});
  c_.select = area_buttons->add<th::Button>(
      {{"text", "🖱️ 选择区域"}, {"height", 38}, {"command", call(&GifRecorderWindow::select_area)}});
  c_.fullscreen = area_buttons->add<th::Button>(
      {{"text", "🖥️ 全屏"}, {"height", 38}, {"command", call(&GifRecorderWindow::select_fullscreen)}});
  c_.select->grid({"-row", 0, "-column", 0, "-sticky", "ew", "-padx", 3});
  c_.fullscreen->grid({"-row", 0, "-column", 1, "-sticky", "ew", "-padx", 3});
  // The shared uniform group gives both columns the same width, whatever the lengths of the two
  // button texts.
  tk_.call({"grid", "columnconfigure", area_buttons->path(), 0, "-weight", 1, "-uniform", "area"});
  tk_.call({"grid", "columnconfigure", area_buttons->path(), 1, "-weight", 1, "-uniform", "area"});
  area_label_ = area->add<th::Label>({{"text", "📏 未选择录制区域"},
                                      {"font", th::default_font(11)},
                                      {"text_color", th::Color("gray60", "gray40")},
                                      {"anchor", "w"}});
  area_label_->pack({"-fill", "x", "-padx", 10, "-pady", 4});
  auto* preview_box = area->add<th::Frame>({{"width", 320}, {"height", 78}, {"corner_radius", 8}});
  preview_box->pack({"-padx", 10});
  // The box keeps its set size, so changing between a text and a preview picture doesn't alter the
  // height of the card.
  preview_box->propagate(false);
  preview_label_ = preview_box->add<th::Label>({{"text", "📷 选择区域后显示预览"}, {"font", th::default_font(11)}});
  preview_label_->pack({"-fill", "both", "-expand", 1});
  preview_info_label_ = area->add<th::Label>({{"text", ""}, {"font", th::default_font(10)}});
  preview_info_label_->pack({"-fill", "x", "-padx", 10, "-pady", 2});

  // Frame rate and duration.
  auto* fps_row = main->add<th::Frame>({{"fg_color", "transparent"}});
  fps_row->pack({"-fill", "x", "-pady", 2});
  fps_row->add<th::Label>({{"text", "⏱️ 帧率"}, {"font", th::default_font(12)}})->pack({"-side", "left", "-padx", 6});
  c_.fps_value = fps_row->add<th::Label>({{"text", "24"}, {"width", 32}, {"font", th::default_font(12)}});
  c_.fps_value->pack({"-side", "right", "-padx", 6});
  // 50 steps over 10 to 60 make one step one frame per second.
  c_.fps = fps_row->add<th::Slider>({{"from_", 10}, {"to", 60}, {"number_of_steps", 50}, {"width", 170}});
  c_.fps->set(24);
  // Attached after set(), so filling in the first value can't run it. The command only rewrites
  // the label; the recorder gets the rate when apply_all_settings reads the slider.
  c_.fps->configure({{"command", [weak](double v) {
                        if (auto self = weak.lock()) self->c_.fps_value->configure({{"text", std::to_string(int(v))}});
                      }}});
  c_.fps->pack({"-side", "left", "-fill", "x", "-expand", 1});

  auto* duration_row = main->add<th::Frame>({{"fg_color", "transparent"}});
  duration_row->pack({"-fill", "x", "-pady", 2});
  duration_row->add<th::Label>({{"text", "⏰ 录制时长"}, {"font", th::default_font(12)}})
      ->pack({"-side", "left", "-padx", 6});
  // A choice applies all settings at once, the frame rate included, and not just the duration.
  c_.duration = duration_row->add<th::OptionMenu>(
      {{"values", labels_of(gif_recorder::duration_options())}, {"width", 100}, {"command", [weak](const std::string&) {
         if (auto self = weak.lock()) self->apply_all_settings();
       }}});
  c_.duration->set("不限");
  c_.duration->pack({"-side", "left", "-padx", 4});
  duration_row->add<th::Label>(
                  {{"text", "到点自动停止"}, {"font", th::default_font(10)}, {"text_color", th::Color("gray40", "gray60")}})
      ->pack({"-side", "left", "-padx", 4});

  // Settings card with the watermark section, hidden at first.
  auto* settings = main->add<th::Frame>({{"corner_radius", 10}});
  settings->pack({"-fill", "x", "-pady", 6});
  c_.settings = settings->add<th::Button>(
      {{"text", "⚙️ 设置  ▾"}, {"height", 32}, {"command", call(&GifRecorderWindow::toggle_settings)}});
  c_.settings->pack({"-fill", "x", "-padx", 6, "-pady", 6});
  build_watermark_section(*settings);
}

void GifRecorderWindow::build_watermark_section(th::Widget& card) {
  std::weak_ptr<GifRecorderWindow> weak = weak_from_this();
  auto changed = [weak] {
    if (auto self = weak.lock()) self->on_watermark_changed();
  };
  auto* section = card.add<th::Frame>({{"fg_color", "transparent"}});
  // Not packed here, which is what hides it at first; toggle_settings packs it and takes it away
  // again.
  c_.watermark_section = section;
  section->add<th::Label>({{"text", "💧 水印"}, {"font", th::default_font(13, "bold")}, {"anchor", "w"}})
      ->pack({"-fill", "x", "-padx", 6});
  auto row = [&] {
    auto* r = section->add<th::Frame>({{"fg_color", "transparent"}});
    r->pack({"-fill", "x", "-padx", 6, "-pady", 2});
    return r;
  };
  // A slider with its value label; `label_of` writes the label from the value.
  auto slider = [&](th::Widget& r, double from, double to, int steps, double initial, th::Label*& value_label,
                    std::string (*label_of)(double)) {
    value_label = r.add<th::Label>({{"text", label_of(initial)}, {"width", 44}, {"font", th::default_font(11)}});
    value_label->pack({"-side", "right"});
    auto* s = r.add<th::Slider>({{"from_", from}, {"to", to}, {"number_of_steps", steps}, {"width", 150}});
    s->set(initial);
    th::Label* label = value_label;
    s->configure({{"command", [weak, label, label_of](double v) {
                     // The lock comes before the label is touched, since the bare label pointer is
                     // of use only while the window exists.
                     if (auto self = weak.lock()) {
                       label->configure({{"text", label_of(v)}});
                       self->on_watermark_changed();
                     }
                   }}});
    s->pack({"-side", "left", "-fill", "x", "-expand", 1, "-padx", 4});
    return s;
  };
  // Also adds the caption for the size slider that the caller puts in the same row next.
  auto position_menu = [&](th::Widget& r) {
    auto* m = r.add<th::OptionMenu>({{"values", labels_of(gif_recorder::position_options())},
                                     {"width", 96},
                                     {"command", [changed](const std::string&) { changed(); }}});
    m->set("右下角");
    m->pack({"-side", "left"});
    r.add<th::Label>({{"text", "大小"}, {"font", th::default_font(11)}})->pack({"-side", "left", "-padx", 4});
    return m;
  };

  auto* t1 = row();
  c_.text_switch = t1->add<th::Switch>({{"text", "文字水印"}, {"command", changed}});
  c_.text_switch->pack({"-side", "left"});
  c_.text_entry = t1->add<th::Entry>({{"placeholder_text", "水印文字"}, {"width", 150}});
  // The sample text goes in before the key binding below exists, so it sets off no preview.
  c_.text_entry->insert(0, "Kelvora");
  c_.text_entry->pack({"-side", "left", "-fill", "x", "-expand", 1, "-padx", 4});
  // On release rather than press, so the entry already holds the changed text when
  // apply_watermark_settings reads it. Each key released in the entry therefore also grabs a new
  // preview.
  scope_->bind(c_.text_entry->entry_path(), "<KeyRelease>", [changed] { changed(); });
  auto* t2 = row();
  c_.text_position = position_menu(*t2);
  // 50 steps over 10 to 60 move the font size by one at a time, so the int() in
  // apply_watermark_settings has next to nothing to cut off.
  c_.text_size = slider(*t2, 10, 60, 50, 20, c_.text_size_value, &gif_recorder::pixels_label);
  auto* t3 = row();
  t3->add<th::Label>({{"text", "透明度"}, {"font", th::default_font(11)}})->pack({"-side", "left"});
  // 90 steps over 0.1 to 1.0 are steps of 0.01. The lower end keeps switched-on text from becoming
  // fully transparent.
  c_.text_opacity = slider(*t3, 0.1, 1.0, 90, 1.0, c_.text_opacity_value, &gif_recorder::percent_label);

  auto* p1 = row();
  c_.picture_switch = p1->add<th::Switch>({{"text", "图片水印"}, {"command", changed}});
  c_.picture_switch->pack({"-side", "left"});
  c_.choose_picture = p1->add<th::Button>({{"text", "选择图片"}, {"width", 70}, {"height", 28}, {"command", [weak] {
                                             if (auto self = weak.lock()) self->choose_picture();
                                           }}});
  c_.choose_picture->pack({"-side", "right"});
  c_.picture_name = p1->add<th::Label>({{"text", "未选择"}, {"font", th::default_font(10)}});
  c_.picture_name->pack({"-side", "left", "-fill", "x", "-expand", 1, "-padx", 4});
  auto* p2 = row();
  c_.picture_position = position_menu(*p2);
  // A share of the frame width, not of the picture's own size: at 0.2 a frame 800 wide gets a
  // picture 160 wide. 90 steps over 0.05 to 0.5 are steps of 0.005.
  c_.picture_size = slider(*p2, 0.05, 0.5, 90, 0.2, c_.picture_size_value, &gif_recorder::percent_label);
  auto* p3 = row();
  p3->add<th::Label>({{"text", "透明度"}, {"font", th::default_font(11)}})->pack({"-side", "left"});
  c_.picture_opacity = slider(*p3, 0.1, 1.0, 90, 0.8, c_.picture_opacity_value, &gif_recorder::percent_label);
}

void GifRecorderWindow::toggle_settings() {
  if (!window_) return;
  // The flag turns before the widgets change, and the window is fitted again at the end because
  // the section changes the height the main frame asks for.
  settings_expanded_ = !settings_expanded_;
  if (settings_expanded_) {
    c_.watermark_section->pack({"-fill", "x", "-padx", 4, "-pady", 4});
    c_.settings->configure({{"text", "⚙️ 设置  ▴"}});
  } else {
    c_.watermark_section->pack_forget();
    c_.settings->configure({{"text", "⚙️ 设置  ▾"}});
  }
  fit_window_height();
}

// Tk reports and takes real pixels, while fit_window's result is in unscaled units that are
// multiplied by the widget scaling here. At a scaling of 1.5 a window 510 pixels wide is passed on
// as 340, and a result of 340 is set as 510 again. A failure is only logged and leaves the window
// as it was at that step.
void GifRecorderWindow::fit_window_height() {
  if (!window_) return;
  try {
    // Lets Tk finish its pending layout first; otherwise the requested sizes below could still be
    // those from before a section was shown or hidden.
    tk_.update_idletasks();
    const double s = th::widget_scaling() > 0 ? th::widget_scaling() : 1.0;
    std::optional<int> work_height, screen_height;
    // A missing work area stays empty instead of becoming 0, so fit_window can tell an unknown
    // height from a real one.
    const auto area = opt_.work_area ? opt_.work_area() : platform::work_area();
    if (area) work_height = area->height;
    const int sw = to_int(tk_.run({"winfo", "screenwidth", path_}));
    const int sh = to_int(tk_.run({"winfo", "screenheight", path_}));
    if (sh > 0) screen_height = sh;
    const int req_w = to_int(tk_.run({"winfo", "reqwidth", c_.main->path()}));
    const int req_h = to_int(tk_.run({"winfo", "reqheight", c_.main->path()}));
    const int current = int(to_int(tk_.run({"winfo", "width", path_})) / s + 0.5);
    const auto fit = gif_recorder::fit_window(s, work_height, screen_height, req_w, req_h, current);
    const int w = int(fit.width * s + 0.5), h = int(fit.height * s + 0.5);
    tk_.call({"wm", "minsize", path_, int(fit.min_width * s + 0.5), int(fit.min_height * s + 0.5)});
    int x = to_int(tk_.run({"winfo", "x", path_})), y = to_int(tk_.run({"winfo", "y", path_}));
    // Moves the window back onto the screen: with a screen 1920 wide and a window 510 wide, x ends
    // up between 0 and 1410. The inner max keeps the upper limit from falling below the lower one,
    // which std::clamp doesn't allow; a window wider than the screen goes to 0.
    x = std::clamp(x, 0, std::max(0, sw - w));
    y = std::clamp(y, 0, std::max(0, sh - h));
    tk_.call({"wm", "geometry", path_,
              std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y)});
  } catch (const std::exception& e) {
    services::debug(std::string("调整窗口高度失败: ") + e.what(), kTag);
  }
}

// ------------------------------------------------------------------ state

std::string GifRecorderWindow::status_text() const { return window_ ? status_label_->cget("text").text() : ""; }
// Like the other text readers here, it gives an empty string once the window is gone, because the
// label pointers may be used only while window_ is set.
std::string GifRecorderWindow::indicator() const { return window_ ? indicator_label_->cget("text").text() : ""; }
std::string GifRecorderWindow::frame_counter_text() const {
  return window_ ? counter_label_->cget("text").text() : "";
}
std::string GifRecorderWindow::area_text() const { return window_ ? area_label_->cget("text").text() : ""; }
std::string GifRecorderWindow::preview_text() const { return window_ ? preview_label_->cget("text").text() : ""; }
std::string GifRecorderWindow::preview_info_text() const {
  return window_ ? preview_info_label_->cget("text").text() : "";
}

// The indicator does more than show a symbol: look_for takes the text colour and the window title
// from it, so the two arguments have to fit together.
void GifRecorderWindow::update_status(const std::string& message, const std::string& indicator) {
  if (!window_) return;
  const auto look = gif_recorder::look_for(indicator);
  status_label_->configure({{"text", message}, {"text_color", th::Color(look.light, look.dark)}});
  indicator_label_->configure({{"text", indicator}});
  // Through the option: a redraw of the window applies its title option again.
  window_->configure({{"title", look.title}});
  window_->title(look.title);
}

void GifRecorderWindow::set_state(const std::string& state) {
  // Kept even without a window, since on_closing, poll_status and on_save_finished decide by it.
  // It is the window's own view and can lag behind the recorder until the next poll.
  recording_status_ = state;
  if (!window_) return;
  const auto b = gif_recorder::buttons_for(state);
  c_.start->configure({{"state", b.start_enabled ? "normal" : "disabled"}, {"text", b.start_text}});
  c_.stop->configure({{"state", b.stop_enabled ? "normal" : "disabled"}});
  c_.save->configure({{"state", b.save_enabled ? "normal" : "disabled"}});
}

void GifRecorderWindow::show_box(const std::string& title, const std::string& message, ui::MessageIcon icon,
                                 bool owned) {
  ui::MessageRequest r;
  r.title = title;
  r.message = message;
  r.icon = icon;
  // Only an owned box names this window as its parent, and only while the window exists; otherwise
  // the parent stays empty.
  r.parent = owned && window_ ? path_ : "";
  // A box that can't be shown is logged and nothing more, so callers carry on as if it had been
  // read.
  if (auto s = dialogs().show_message(r); !s) services::error("消息框显示失败: " + s.message, kTag);
}

ui::DialogService& GifRecorderWindow::dialogs() { return opt_.dialogs ? opt_.dialogs() : ui::dialog_service(); }

// The home folder comes from the options, then from HOME, and last is the current folder. The path
// is only put together here: nothing checks that it exists or creates it.
std::string GifRecorderWindow::desktop_folder() const {
  std::string home = opt_.home;
  if (home.empty()) {
    const char* h = std::getenv("HOME");
    home = h ? h : ".";
  }
  return (fs::path(home) / "Desktop").string();
}

// ------------------------------------------------------------------ area and preview

void GifRecorderWindow::refresh_area_line() {
  // Shows what the recorder holds, not what was clicked, so it has to be called after the area is
  // set.
  if (!window_) return;
  const auto area = recorder_ ? recorder_->record_area() : std::nullopt;
  if (area) {
    area_label_->configure({{"text", "📏 区域: " + std::to_string(area->x) + ", " + std::to_string(area->y) +
                                         " | 尺寸: " + std::to_string(area->width) + " x " +
                                         std::to_string(area->height)},
                            {"text_color", th::Color("green", "lightgreen")}});
  } else {
    area_label_->configure({{"text", "📏 未选择录制区域"}, {"text_color", th::Color("gray60", "gray40")}});
  }
}

// Ends in one of three displays: a hint without an area, a failure text when the grab gives
// nothing, or the scaled picture. It grabs the screen on the UI thread, so the window doesn't
// respond meanwhile.
void GifRecorderWindow::refresh_preview() {
  if (!window_) return;
  try {
    const auto area = recorder_ ? recorder_->record_area() : std::nullopt;
    if (!area) {
      preview_image_.reset();
      // The empty value takes the old picture off the label; setting the text alone would leave
      // the image option as it was.
      preview_label_->configure({{"image", th::Value()}, {"text", "📷 选择区域后显示预览"}});
      preview_info_label_->configure({{"text", ""}});
      return;
    }
    auto picture = recorder_->capture_preview();
    if (!picture) {
      preview_image_.reset();
      preview_label_->configure({{"image", th::Value()}, {"text", "📷 预览获取失败"}});
      preview_info_label_->configure({{"text", "获取失败"}});
      return;
    }
    imaging::Image small = imaging::thumbnail(*picture, 300, 90, imaging::Filter::Lanczos);
    // Held in a member as well as given to the label, so that the window can drop it when the
    // preview is cleared. The thumbnail's own size is passed as the display size.
    preview_image_ = th::ThemedImage::create(small, {}, small.width(), small.height());
    preview_label_->configure({{"image", preview_image_}, {"text", ""}});
    preview_info_label_->configure({{"text", "区域 " + std::to_string(area->x) + "," + std::to_string(area->y) +
                                                 " | " + std::to_string(area->width) + "x" +
                                                 std::to_string(area->height)}});
    update_status("预览已更新 | " + std::to_string(area->width) + "x" + std::to_string(area->height), "👁️");
  } catch (const std::exception& e) {
    services::error(std::string("刷新预览失败: ") + e.what(), kTag);
    preview_image_.reset();
    preview_label_->configure({{"image", th::Value()}, {"text", "📷 预览获取失败"}});
  }
}

void GifRecorderWindow::select_area() {
  try {
    if (!recorder_ || !recorder_->check_dependencies()) {
      show_box("错误", "GIF录制功能不可用\n请安装必要的依赖库：X11 屏幕截取 (libX11/libXext)、GIF 编码 (giflib)",
               ui::MessageIcon::Error, false);
      return;
    }
    std::weak_ptr<GifRecorderWindow> weak = weak_from_this();
    // Replaces an earlier selector. If that one was still open, its destructor closes its overlay
    // before the new one starts, so two overlays are never up together.
    area_selector_ = std::make_unique<gif_recorder::AreaSelector>(
        tk_,
        [weak](int x, int y, int w, int h) {
          if (auto self = weak.lock()) self->on_area_selected(x, y, w, h);
        },
        opt_.screen ? opt_.screen : platform::system_screen_source());
    // A failure to build the overlay is caught and logged inside the selector and doesn't reach
    // the catch below.
    area_selector_->start_selection();
    update_status("正在选择录制区域...", "🎯");
  } catch (const std::exception& e) {
    services::error(std::string("启动区域选择失败: ") + e.what(), kTag);
    show_box("错误", std::string("启动区域选择失败: ") + e.what(), ui::MessageIcon::Error, false);
  }
}

void GifRecorderWindow::on_area_selected(int x, int y, int width, int height) {
  try {
    if (!recorder_) return;
    // The area goes to the recorder first, because both the line below and the later preview read
    // it back from there.
    recorder_->set_record_area(x, y, width, height);
    refresh_area_line();
    update_status("录制区域已选择", "✅");
    // The overlay was just closed: the grab waits until the server has
    // redrawn what it covered.
    std::weak_ptr<GifRecorderWindow> weak = weak_from_this();
    scope_->after_idle([weak] {
      if (auto self = weak.lock()) {
        // Handles the waiting events, redraws among them. Others may run here too, such as closing
        // the window, which is why refresh_preview tests window_ for itself.
        self->tk_.update();
        self->refresh_preview();
      }
    });
  } catch (const std::exception& e) {
    services::error(std::string("设置录制区域失败: ") + e.what(), kTag);
  }
}

void GifRecorderWindow::select_fullscreen() {
  try {
    if (!recorder_ || !recorder_->check_dependencies()) {
      show_box("错误", "GIF录制功能不可用", ui::MessageIcon::Error, false);
      return;
    }
    recorder_->set_fullscreen_area();
    refresh_area_line();
    update_status("已选择全屏录制", "✅");
    // No overlay was in the way here, so the grab needs no wait as it does in on_area_selected.
    refresh_preview();
  } catch (const std::exception& e) {
    services::error(std::string("设置全屏录制失败: ") + e.what(), kTag);
    show_box("错误", std::string("设置全屏录制失败: ") + e.what(), ui::MessageIcon::Error, false);
  }
}

// ------------------------------------------------------------------ watermarks and settings

void GifRecorderWindow::apply_watermark_settings() {
  if (!recorder_ || !window_) return;
  try {
    gif_recorder::TextWatermark text;
    text.enabled = c_.text_switch->is_on();
    text.text = c_.text_entry->get();
    text.font_size = int(c_.text_size->get());
    // Opacity becomes an alpha from 0 to 255, cut to a whole number: 1.0 gives 255 and 0.5 gives
    // 127.
    text.color = {255, 255, 255, int(255 * c_.text_opacity->get())};
    text.position = gif_recorder::position_key(c_.text_position->get());
    text.shadow = true;
    recorder_->set_text_watermark(text);
    // Without a choice made in this window, the path already in the recorder is kept; writing an
    // empty one would wipe it.
    const std::string path =
        watermark_image_path_.empty() ? recorder_->image_watermark().image_path : watermark_image_path_;
    gif_recorder::ImageWatermark picture;
    // The switch alone isn't enough: without a path the picture stays off and no missing file is
    // reported.
    picture.enabled = c_.picture_switch->is_on() && !path.empty();
    picture.image_path = path;
    picture.opacity = c_.picture_opacity->get();
    picture.scale = c_.picture_size->get();
    picture.position = gif_recorder::position_key(c_.picture_position->get());
    recorder_->set_image_watermark(picture);
  } catch (const std::exception& e) {
    services::error(std::string("应用水印设置失败: ") + e.what(), kTag);
  }
}

void GifRecorderWindow::apply_all_settings() {
  if (!recorder_ || !window_) return;
  try {
    // Only the frame rate and the duration come from widgets; the two values between them are the
    // same for each recording.
    recorder_->set_recording_params(int(c_.fps->get()), 85, 0, gif_recorder::duration_seconds(c_.duration->get()));
    recorder_->set_output_path(desktop_folder());
    recorder_->set_output_max_width(720);
    apply_watermark_settings();
  } catch (const std::exception& e) {
    services::error(std::string("应用设置失败: ") + e.what(), kTag);
  }
}

// The order matters: the preview is grabbed with the recorder's settings, so they must be up to
// date before it.
void GifRecorderWindow::on_watermark_changed() {
  apply_watermark_settings();
  refresh_preview();
}

void GifRecorderWindow::choose_picture() {
  try {
    ui::FileRequest r;
    r.title = "选择水印图片";
    r.parent = path_;
    r.filetypes = {{"图片文件", {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.bmp"}},
                   {"PNG文件", {"*.png"}},
                   {"JPEG文件", {"*.jpg", "*.jpeg"}},
                   {"所有文件", {"*.*"}}};
    r.multiple = false;  // one file: a typed name with blanks stays one name
    auto chosen = dialogs().open_files(r);
    if (!chosen) throw std::runtime_error(chosen.error());
    // An empty answer means that the dialog was left without a choice, and the earlier picture
    // stays. The window is tested again because it may have gone while the dialog was open.
    if (chosen->empty() || chosen->front().empty() || !window_) return;
    watermark_image_path_ = chosen->front();
    c_.picture_name->configure({{"text", fs::path(watermark_image_path_).filename().string()}});
    if (recorder_) recorder_->set_image_watermark_path(watermark_image_path_);
    // Doesn't turn the picture watermark on: with the switch off, the new path is stored but the
    // picture stays disabled.
    on_watermark_changed();
  } catch (const std::exception& e) {
    services::error(std::string("选择水印图片失败: ") + e.what(), kTag);
  }
}

// ------------------------------------------------------------------ recording and saving

void GifRecorderWindow::start_recording() {
  try {
    if (!recorder_ || !recorder_->check_dependencies()) {
      show_box("错误", "GIF录制功能不可用\n请安装必要的依赖库", ui::MessageIcon::Error, false);
      return;
    }
    if (!recorder_->record_area()) {
      show_box("警告", "请先选择录制区域", ui::MessageIcon::Warning, false);
      return;
    }
    // Done after the checks and before the start, so that the recording runs with what the widgets
    // show now, even if no change had passed the values on before.
    apply_all_settings();
    auto handover = handover_;
    std::weak_ptr<GifRecorderWindow> weak = weak_from_this();
    // The capture thread holds the hand-over, never the window. It starts
    // held: the window first shows the recording state and lets Tk draw it,
    // and only when the event loop comes to rest does the capture's clock
    // start. A stop clicked meanwhile is an event queued before that rest,
    // so it ends a recording of nothing instead of one that ran through the
    // start's redraws.
    const bool started = recorder_->start_recording(
        [handover, weak](int n) {
          // Passes the count to the UI thread, since widgets may not be touched from the thread
          // that reports it. The label is changed later and only if the window is still there.
          handover->post(0, [weak, n] {
            if (auto self = weak.lock(); self && self->window_)
              self->counter_label_->configure({{"text", "帧数: " + std::to_string(n)}});
          });
        },
        /*held=*/true);
    if (started) {
      // Clears the failure of an earlier recording; otherwise poll_status would show it again as
      // long as the new one has no frames.
      capture_failed_ = false;
      set_state("recording");
      if (window_) counter_label_->configure({{"text", "帧数: 0"}});
      update_status("正在录制...", "🔴");
      // Ties the idle callback to this recording. If start, stop and start again all come before
      // the loop rests, two callbacks are waiting: the first holds 1 while the counter is 2, so
      // only the second begins a capture.
      const uint64_t recording = ++recordings_started_;
      scope_->after_idle([weak, recording] {
        auto self = weak.lock();
        if (self && self->recorder_ && self->recordings_started_ == recording) self->recorder_->begin_capture();
      });
    } else {
      show_box("错误", "启动录制失败", ui::MessageIcon::Error, false);
    }
  } catch (const std::exception& e) {
    services::error(std::string("开始录制失败: ") + e.what(), kTag);
    show_box("错误", std::string("开始录制失败: ") + e.what(), ui::MessageIcon::Error, false);
  }
}

void GifRecorderWindow::on_frame_captured(int frame_count) {
  std::weak_ptr<GifRecorderWindow> weak = weak_from_this();
  // Takes the same way as the count callback in start_recording, so it may run off the UI thread
  // as long as the window is held by a shared_ptr there.
  handover_->post(0, [weak, frame_count] {
    if (auto self = weak.lock(); self && self->window_)
      self->counter_label_->configure({{"text", "帧数: " + std::to_string(frame_count)}});
  });
}

void GifRecorderWindow::stop_recording() {
  try {
    if (!recorder_) return;
    // Read before the stop, which would otherwise hide whether anything was running.
    const bool was = recorder_->is_recording();
    const bool stopped = recorder_->stop_recording();
    // The last condition covers a recording that ended by itself since the latest poll: the
    // recorder has nothing to stop, but the buttons still show a running one.
    if (was || stopped || recording_status_ == "recording") {
      set_state("stopped");
      update_status("录制已停止，共 " + std::to_string(recorder_->get_status().frame_count) + " 帧", "⏹️");
    }
  } catch (const std::exception& e) {
    services::error(std::string("停止录制失败: ") + e.what(), kTag);
  }
}

// Saves on a separate thread so the window stays usable. The UI thread takes the frames, the file
// name and the flag beforehand; the thread only encodes and hands its result back.
void GifRecorderWindow::save_gif() {
  // Set and cleared on the UI thread alone, so a plain test is enough to keep a second save from
  // starting.
  if (saving_gif_) {
    show_box("提示", "正在保存中，请勿重复点击！", ui::MessageIcon::Warning, true);
    return;
  }
  // The frames as they are at the click: a recording started right after it
  // empties the recorder's list, never this save's.
  auto recorded = recorder_ ? std::make_shared<const gif_recorder::GifRecorder::RecordedFrames>(
                                  recorder_->recorded_frames())
                            : nullptr;
  if (!recorded || recorded->frames.empty()) {
    show_box("警告", "没有录制内容可保存", ui::MessageIcon::Warning, true);
    return;
  }
  saving_gif_ = true;
  c_.save->configure({{"state", "disabled"}, {"text", "💾 保存中..."}});
  update_status("正在保存GIF，请稍候...", "💾");
  // Giving a new thread to a std::thread that is still joinable would end the process. The wait is
  // short, because saving_gif_ was cleared by the last thread's final post.
  if (save_thread_.joinable()) save_thread_.join();  // the last save has handed its result over
  std::string folder = recorder_->output_path();
  if (folder.empty()) folder = desktop_folder();
  const std::string file = (fs::path(folder) / recorder_->get_auto_filename()).string();
  // A new flag for each save. The thread keeps its own reference, so it can set the flag even if
  // the window has moved on to another.
  save_done_ = std::make_shared<std::atomic<bool>>(false);
  auto done = save_done_;
  auto handover = handover_;
  std::weak_ptr<GifRecorderWindow> weak = weak_from_this();
  // A raw pointer is enough because the destructor joins the thread before recorder_ is destroyed.
  gif_recorder::GifRecorder* rec = recorder_.get();
  save_thread_ = std::thread([rec, recorded, handover, weak, file, done] {
#ifndef _WIN32
    // Linux accepts names of up to 15 characters here.
    pthread_setname_np(pthread_self(), "GifSave");
#endif
    bool ok = false;
    std::string error;
    try {
      // Two ways to fail: a false result leaves error empty, while an exception fills it.
      // on_save_finished shows a different message for each.
      ok = rec->save_gif(file, *recorded);
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "未知错误";
    }
    handover->post(0, [weak, ok, error, file] {
      if (auto self = weak.lock()) self->on_save_finished(ok, error, file);
    });
    // Set after the post, as on_closing lets the window go once this is true. By then the result
    // has been handed over and the thread has nothing left to do with the recorder.
    done->store(true);
  });
}

void GifRecorderWindow::on_save_finished(bool ok, const std::string& error, const std::string& file) {
  // Cleared before the window test, so each finished save ends the saving state. Without this
  // save_gif would turn down all later clicks.
  saving_gif_ = false;
  if (!window_) return;
  // The button follows the state as it is now, not as it was at the click, since a recording may
  // have started or stopped during the save.
  c_.save->configure({{"text", "💾 保存GIF"},
                      {"state", gif_recorder::buttons_for(recording_status_).save_enabled ? "normal" : "disabled"}});
  if (!error.empty()) {
    services::error("保存GIF失败: " + error, kTag);
    update_status("保存失败", "❌");
    show_box("错误", "保存GIF失败: " + error, ui::MessageIcon::Error, true);
    return;
  }
  if (!ok) {
    update_status("保存失败", "❌");
    show_box("错误", "保存GIF失败", ui::MessageIcon::Error, true);
    return;
  }
  last_saved_file_ = file;
  std::error_code ec;
  const auto bytes = fs::file_size(file, ec);
  // If the size can't be read, bytes holds no real size, so nothing is passed on instead. The save
  // still counts as a success.
  const std::string size = gif_recorder::size_text(ec ? std::nullopt : std::optional<uintmax_t>(bytes));
  update_status("GIF已保存: " + file + "（" + size + "）", "✅");
  show_box("成功", "GIF已保存: " + file + (size.empty() ? "" : "\n文件大小: " + size), ui::MessageIcon::Info, true);
}

void GifRecorderWindow::poll_status() {
  // Returning without a new timer ends the chain for good.
  if (closing_ || !window_) return;
  try {
    if (recorder_) {
      const auto st = recorder_->get_status();
      counter_label_->configure({{"text", "帧数: " + std::to_string(st.frame_count)}});
      // The window still believes in a running recording but the recorder has finished, for
      // example at its time limit. set_state changes recording_status_, so this branch runs once
      // for each recording.
      if (recording_status_ == "recording" && !st.recording) {
        set_state("stopped");
        if (st.frame_count > 0) {
          update_status("录制完成，共 " + std::to_string(st.frame_count) + " 帧", "✅");
        } else {
          // The capture ended without a single frame (the first grab failed).
          capture_failed_ = true;
        }
      }
      // The failure line stays through later polls until a recording starts again or there are
      // frames; the recorder's own status wouldn't tell it from a window that has not recorded
      // yet.
      const StatusLine line = capture_failed_ && !st.recording && st.frame_count == 0
                                  ? StatusLine{"录制失败，未捕获到画面", "❌"}
                                  : gif_recorder::status_from(st);
      // Written at each poll, so a message set by another method stands for about a second at most
      // while there is a recorder.
      update_status(line.text, line.indicator);
    }
  } catch (const std::exception& e) {
    services::debug(std::string("状态轮询失败: ") + e.what(), kTag);
  }
  std::weak_ptr<GifRecorderWindow> weak = weak_from_this();
  // Outside the try, so a poll that failed doesn't end the polling. The id is kept for on_closing
  // to cancel.
  status_update_job_ = scope_->after(kPollMs, [weak] {
    if (auto self = weak.lock()) self->poll_status();
  });
}

// On the UI thread a Tk timer is used directly; from another thread the call goes through the
// hand-over, since Tk may not be called there. Either way it is dropped if the window has gone by
// the time it is due.
std::optional<std::string> GifRecorderWindow::ui_after(int ms, std::function<void()> fn) {
  if (ui::tk::Tk::current() == &tk_) {
    std::weak_ptr<GifRecorderWindow> weak = weak_from_this();
    return scope_->after(std::max(0, ms), [weak, fn] {
      if (weak.lock()) fn();
    });
  }
  return handover_->post(ms, std::move(fn));
}

void GifRecorderWindow::drain_local_queue() {
  if (closing_ || !window_) return;
  std::deque<Handover::Item> items;
  {
    std::lock_guard lk(handover_->mu);
    // The queue is taken whole and the lock released before anything runs. A callback may
    // therefore post again without a deadlock, and threads that post don't wait for the callbacks.
    items.swap(handover_->queue);
  }
  const auto now = std::chrono::steady_clock::now();
  std::deque<Handover::Item> later;
  for (auto& item : items) {
    // All items are measured against one time read before the loop, so a slow callback doesn't
    // make later items due in the same round.
    if (item.due <= now) item.fn();
    else later.push_back(std::move(item));
  }
  if (!later.empty()) {
    std::lock_guard lk(handover_->mu);
    // Going backwards with push_front keeps the order and puts the older items ahead of those
    // posted meanwhile: A and B left over, with C new, give A, B, C.
    for (auto it = later.rbegin(); it != later.rend(); ++it) handover_->queue.push_front(std::move(*it));
  }
  // Tested again because one of the callbacks may have closed the window.
  if (closing_ || !window_) return;
  std::weak_ptr<GifRecorderWindow> weak = weak_from_this();
  local_ui_poll_job_ = scope_->after(kDrainMs, [weak] {
    if (auto self = weak.lock()) self->drain_local_queue();
  });
}

void GifRecorderWindow::on_closing() {
  // Asks the flag as well as saving_gif_: once the thread is done, the window may close even if
  // on_save_finished has not run yet, and the join in the destructor is then short.
  if (saving_gif_ && save_done_ && !save_done_->load()) {
    show_box("正在保存", "GIF 正在保存，请等待保存完成后再关闭窗口。", ui::MessageIcon::Warning, true);
    return;
  }
  // Set before anything else, so that a poll or a drain that still runs returns at once and
  // schedules nothing.
  closing_ = true;
  try {
    if (recording_status_ == "recording" && recorder_) recorder_->stop_recording();
    // The timers are cancelled before the window is destroyed, as their callbacks work with its
    // widgets.
    if (!status_update_job_.empty()) scope_->after_cancel(status_update_job_);
    if (!local_ui_poll_job_.empty()) scope_->after_cancel(local_ui_poll_job_);
  } catch (const std::exception& e) {
    services::error(std::string("关闭窗口时出错: ") + e.what(), kTag);
  }
  // Outside the try, so the window goes away even if stopping the recorder or cancelling a timer
  // failed.
  if (window_) window_->destroy();
}

}  // namespace kelvora::gif_recorder
