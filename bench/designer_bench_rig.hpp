#pragma once
// The visual watermark designer as the benchmarks drive it: a Tk interpreter,
// the main window as a tool sees it, and the designer without its control
// panel in the main window's fixed columns at 1200×800.
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tools/designer/raster_interference_module.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/basic.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::bench {

class BenchWindow : public tools::ModuleHostWindow {
 public:
  explicit BenchWindow(ui::tk::Tk& tk) : tk_(tk), scope_(tk) {}
  ui::tk::Tk& tk() override { return tk_; }
  // Timers belong to the UI thread; what a worker hands back (render
  // effects) is dropped here, as nothing in a benchmark waits for it.
  // With `hold_posted`, what a render on the UI thread hands back at once
  // (its effects, after 0 ms) waits for run_posted, the UI thread's turn
  // after a frame, so that a benchmark that times frames applies them
  // without running the event loop (and with it a debounced preview).
  bool hold_posted = false;
  std::optional<std::string> after(int ms, std::function<void()> fn) override {
    if (ui::tk::Tk::current() != &tk_) return std::nullopt;
    if (hold_posted && ms <= 0) {
      posted_.push_back(std::move(fn));
      return "bench_posted";
    }
    return scope_.after(ms, std::move(fn));
  }
  void run_posted() {
    std::vector<std::function<void()>> now;
    now.swap(posted_);
    for (auto& fn : now)
      if (fn) fn();
  }
  std::optional<std::string> after_idle(std::function<void()> fn) override { return scope_.after_idle(std::move(fn)); }
  void cancel_after(const std::string& id) override {
    if (id != "bench_posted") scope_.after_cancel(id);
  }
  bool is_closing() const override { return false; }
  void update_status(const std::string&) override {}
  std::string show_custom_messagebox(const std::string&, const std::string&, const std::string&,
                                     const std::vector<std::string>&) override {
    return "";
  }
  ui::dialogs::DialogService& dialogs() override { return dialogs_; }

 private:
  ui::tk::Tk& tk_;
  ui::tk::Scope scope_;
  ui::ScriptedDialogService dialogs_;
  std::vector<std::function<void()>> posted_;
};

// Takes down a tool and its windows as the main window does: the tool's
// timers and widgets first, then the root window's observers, the window's
// timers and Tk itself. The worker pool is idle by then (RigSlot::drop).
template <class Tool>
void take_down_tool(std::shared_ptr<Tool>& tool, std::shared_ptr<ui::themed::Window>& root,
                    std::unique_ptr<BenchWindow>& window, std::unique_ptr<ui::tk::Tk>& tk) {
  if (tool) {
    tool->cleanup_timers();
    tool->destroy();
  }
  tool.reset();
  if (root) root->destroy();
  root.reset();
  window.reset();
  tk.reset();
}

struct DesignerRig {
  // The tool's settings go to a file of the rig's own: one it cannot keep
  // would leave a notice behind for the next benchmark's main window.
  kelvora::testing::TempDir settings_dir;
  std::unique_ptr<ui::tk::Tk> tk;
  std::shared_ptr<ui::themed::Window> root;
  std::unique_ptr<BenchWindow> window;
  std::shared_ptr<designer::RasterInterferenceModule> designer;

  DesignerRig() = default;
  DesignerRig(const DesignerRig&) = delete;
  DesignerRig& operator=(const DesignerRig&) = delete;
  virtual ~DesignerRig() { take_down_tool(designer, root, window, tk); }
};

// Runs what is ready in the event loop.
inline void pump(ui::tk::Tk& tk) {
  for (int i = 0; i < 2000 && tk.do_one_event(false); ++i) {
  }
}

// The main window's two fixed columns at 1200×800 (".design" and
// ".function"), as a tool finds them.
inline void lay_out_tool_columns(ui::tk::Tk& tk) {
  tk.run({"wm", "geometry", ".", "1200x800+0+0"});
  tk.run({"frame", ".design", "-width", 860, "-height", 760});
  tk.run({"frame", ".function", "-width", 300, "-height", 760});
  tk.run({"pack", ".design", "-side", "left", "-fill", "both", "-expand", 1});
  tk.run({"pack", ".function", "-side", "right", "-fill", "y"});
  for (const char* f : {".design", ".function"}) {
    tk.run({"grid", "propagate", f, 0});
    tk.run({"pack", "propagate", f, 0});
    tk.run({"grid", "rowconfigure", f, 0, "-weight", 1});
    tk.run({"grid", "columnconfigure", f, 0, "-weight", 1});
  }
}

// Builds the rig (not yet shown); false, with Tk's message, when Tk cannot
// start. A rig lives in a RigSlot (bench_rig.hpp) and is taken down when its
// benchmark ends, never from a static destructor at exit.
inline bool build_designer_rig(DesignerRig& out) {
  auto t = ui::tk::Tk::create();
  if (!t) {
    std::fprintf(stderr, "%s\n", t.error().c_str());
    return false;
  }
  out.tk = std::move(t).value();
  auto& tk = *out.tk;
  out.root = ui::themed::Window::root(tk);
  lay_out_tool_columns(tk);
  out.window = std::make_unique<BenchWindow>(tk);
  out.designer = tools::BaseAlgorithmModule::create<designer::RasterInterferenceModule>(
      ".design", ".function", *out.window, std::make_shared<designer::JsonUserSettingsFile>(out.settings_dir / "user_config.json"), false);
  out.designer->finish_construction();
  return true;
}

}  // namespace kelvora::bench
