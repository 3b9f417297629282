#pragma once
// The designer as a real tool under Xvfb: a main window as a tool sees it
// (scripted dialogs, recorded message boxes, worker posts drained on demand)
// and the fixture that builds the designer in fixed columns.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "services/threads/async_processor.hpp"
#include "support/event_loop_wait.hpp"
#include "support/temp_dir.hpp"
#include "tools/designer/raster_interference_module.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/theme.hpp"
#include "ui/tk_fixture.hpp"

namespace kelvora::testing {

namespace designer = kelvora::designer;
using imaging::Image;
using imaging::ImagePtr;

// The main window as a tool sees it, on the test's Tk bridge.
class TestHostWindow : public tools::ModuleHostWindow {
 public:
  explicit TestHostWindow(ui::tk::Tk& tk) : tk_(tk), scope_(tk) {}
  ui::tk::Tk& tk() override { return tk_; }
  std::optional<std::string> after(int ms, std::function<void()> fn) override {
    if (ui::tk::Tk::current() == &tk_) return scope_.after(ms, std::move(fn));
    std::lock_guard lk(mu_);
    posted_.push_back(std::move(fn));
    return "posted";
  }
  std::optional<std::string> after_idle(std::function<void()> fn) override { return scope_.after_idle(std::move(fn)); }
  void cancel_after(const std::string& id) override { scope_.after_cancel(id); }
  bool is_closing() const override { return false; }
  void update_status(const std::string& text) override { status = text; }
  std::string show_custom_messagebox(const std::string& title, const std::string& text, const std::string& icon,
                                     const std::vector<std::string>&) override {
    boxes.push_back(title + "|" + text + "|" + icon);
    return "确定";
  }
  ui::dialogs::DialogService& dialogs() override { return dialogs_; }
  ui::ScriptedDialogService& scripted() { return dialogs_; }
  // Runs what worker threads posted (the marshaller's job in the application).
  void drain() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lk(mu_);
      fns.swap(posted_);
    }
    for (auto& f : fns) f();
  }
  std::vector<std::string> boxes;
  std::string status;

 private:
  ui::tk::Tk& tk_;
  ui::tk::Scope scope_;
  ui::ScriptedDialogService dialogs_;
  std::mutex mu_;
  std::vector<std::function<void()>> posted_;
};

class DesignerModule : public TkTest {
 protected:
  // Tests of the module alone leave the control panel out; the road through
  // the real controls builds it.
  virtual bool build_panel() const { return false; }
  void SetUp() override {
    TkTest::SetUp();
    ui::themed::set_default_color_theme("green");
    ui::themed::set_appearance_mode("light");
    root_ = ui::themed::Window::root(tk());
    tk().run({"wm", "geometry", ".", "1200x800+0+0"});
    tk().run({"frame", ".design", "-width", 860, "-height", 760});
    tk().run({"frame", ".function", "-width", 300, "-height", 760});
    tk().run({"pack", ".design", "-side", "left", "-fill", "both", "-expand", 1});
    tk().run({"pack", ".function", "-side", "right", "-fill", "y"});
    // Fixed columns, as the main window gives its tools.
    for (const char* f : {".design", ".function"}) {
      tk().run({"grid", "propagate", f, 0});
      tk().run({"pack", "propagate", f, 0});
      tk().run({"grid", "rowconfigure", f, 0, "-weight", 1});
      tk().run({"grid", "columnconfigure", f, 0, "-weight", 1});
    }
    window_ = std::make_unique<TestHostWindow>(tk());
    settings_ = std::make_shared<designer::JsonUserSettingsFile>(dir_ / "user_config.json");
    designer_ = tools::BaseAlgorithmModule::create<designer::RasterInterferenceModule>(".design", ".function", *window_,
                                                                                   settings_, build_panel());
    // The recent-photos list stays in the test's folder, not the data folder.
    designer_->set_recent_store_path(dir_ / "raster_recent_images.json");
    designer_->finish_construction();
    designer_->before_generate_for_test = [this](const tools::RenderSnapshot& s) {
      std::lock_guard lk(mu_);
      const auto& cfg = s.cfg();
      const auto zigzag = cfg.find("锯齿条纹_config");
      const double zigzag_density =
          zigzag != cfg.end() && zigzag->is_object() ? zigzag->value("pattern_density", -1.0) : -1.0;
      renders_.push_back({now(), cfg.value("pattern_density", -1.0), fast_of(s), zigzag_density});
    };
  }
  void TearDown() override {
    if (designer_) designer_->destroy();
    designer_.reset();
    // A preview still rendering on the shared pool must end before the
    // process does (its library state goes with the static destructors) and
    // before the window its callback posts to goes. Destroying the designer
    // cancels its keys, so a render already running counts only as running.
    const double end = now() + 30.0;
    auto busy = [] {
      const auto s = services::async_processor().get_stats();
      return s.pending_tasks > 0 || s.running_tasks > 0;
    };
    while (busy() && now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    window_.reset();
    root_.reset();
    TkTest::TearDown();
  }
  static bool fast_of(const tools::RenderSnapshot& s) {
    auto* st = s.state<std::shared_ptr<const designer::DesignerRenderState>>();
    return st && *st && (*st)->fast_preview;
  }
  static double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  // Runs the event loop (and worker posts) until pred or the time is up.
  template <class P>
  bool pump_until(P pred, double seconds) {
    return event_loop_until(tk(), pred, seconds, [this] { window_->drain(); });
  }
  // Loads the photo at `path` as the upload button does (decoded on a worker)
  // and waits for it; true when it became the designer's photo.
  bool load_photo(const std::filesystem::path& path) {
    if (!designer_->start_photo_upload(path.string())) return false;
    return pump_until([&] { return !designer_->photo_upload_running(); }, 30.0) && designer_->has_photo();
  }
  // A quiet period: only for a check that nothing more happens, after waiting
  // for the action's own work (see support/event_loop_wait.hpp).
  void pump_for(double seconds) { event_loop_quiet_for(tk(), seconds, [this] { window_->drain(); }); }
  // Waits until no preview is due or on its way: no timer of the framework's
  // or the designer's waits, no generation runs, the pool is idle.
  bool wait_for_idle_previews(double seconds = 20.0) {
    return pump_until(
        [&] {
          return !designer_->preview_work_pending() && !designer_->debounce().pending() &&
                 !designer_->full_preview_pending() && services::async_processor().get_stats().pending_tasks == 0;
        },
        seconds);
  }
  std::vector<std::string> canvas_images() {
    std::vector<std::string> out;
    auto items = tk().split_list(tk().run({designer_->canvas, "find", "all"}));
    for (auto& id : items.value())
      if (tk().run({designer_->canvas, "type", id}) == "image") out.push_back(id);
    return out;
  }
  struct RenderRecord {
    double t;
    double density;
    bool fast;
    double zigzag_density;  // the zigzag pattern's own density (-1 when absent)
  };

  TempDir dir_;
  std::shared_ptr<ui::themed::Window> root_;
  std::unique_ptr<TestHostWindow> window_;
  std::shared_ptr<designer::JsonUserSettingsFile> settings_;
  std::shared_ptr<designer::RasterInterferenceModule> designer_;
  std::mutex mu_;
  std::vector<RenderRecord> renders_;
};

}  // namespace kelvora::testing
