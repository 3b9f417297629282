// The designer's road from a slider change to the picture on the canvas at
// 1200×800: generation, colouring, text, blend (one render on this thread,
// as the worker does it) and the display on the preview canvas.
// Goals on one core: fast preview under 16 ms, full preview under 60 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "suanfa_mokuai/raster_interference/raster_interference_module.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/basic.hpp"
#include "ui/tk/tk.hpp"

namespace {

using namespace kelvora;

class BenchWindow : public modules::ModuleHostWindow {
 public:
  explicit BenchWindow(ui::tk::Tk& tk) : tk_(tk), scope_(tk) {}
  ui::tk::Tk& tk() override { return tk_; }
  std::optional<std::string> after(int ms, std::function<void()> fn) override { return scope_.after(ms, std::move(fn)); }
  std::optional<std::string> after_idle(std::function<void()> fn) override { return scope_.after_idle(std::move(fn)); }
  void cancel_after(const std::string& id) override { scope_.after_cancel(id); }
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
};

struct Rig {
  std::unique_ptr<ui::tk::Tk> tk;
  std::shared_ptr<ui::themed::Window> root;
  std::unique_ptr<BenchWindow> window;
  std::shared_ptr<raster_interference::RasterInterferenceModule> designer;
};

Rig* rig() {
  static std::unique_ptr<Rig> r = [] {
    auto out = std::make_unique<Rig>();
    auto t = ui::tk::Tk::create();
    if (!t) {
      std::fprintf(stderr, "%s\n", t.error().c_str());
      return std::unique_ptr<Rig>();
    }
    out->tk = std::move(t).value();
    out->root = ui::themed::Window::root(*out->tk);
    out->tk->run({"wm", "geometry", ".", "1200x800+0+0"});
    out->tk->run({"frame", ".design", "-width", 860, "-height", 760});
    out->tk->run({"frame", ".function", "-width", 300, "-height", 760});
    out->tk->run({"pack", ".design", "-side", "left", "-fill", "both", "-expand", 1});
    out->tk->run({"pack", ".function", "-side", "right", "-fill", "y"});
    for (const char* f : {".design", ".function"}) {
      out->tk->run({"grid", "propagate", f, 0});
      out->tk->run({"pack", "propagate", f, 0});
      out->tk->run({"grid", "rowconfigure", f, 0, "-weight", 1});
      out->tk->run({"grid", "columnconfigure", f, 0, "-weight", 1});
    }
    out->window = std::make_unique<BenchWindow>(*out->tk);
    out->designer = modules::BaseAlgorithmModule::create<raster_interference::RasterInterferenceModule>(
        ".design", ".function", *out->window, std::make_shared<raster::JsonUserSettingsFile>("/dev/null"), false);
    out->designer->finish_construction();
    out->designer->show();
    for (int i = 0; i < 2000 && out->tk->do_one_event(false); ++i) {
    }
    return out;
  }();
  return r.get();
}

void slider_to_canvas(benchmark::State& state, bool fast) {
  Rig* r = rig();
  if (!r) {
    state.SkipWithError("no display");
    return;
  }
  auto& d = *r->designer;
  double density = 20.0;
  for (auto _ : state) {
    density = density >= 80.0 ? 20.0 : density + 0.1;
    d.designer_config()["锯齿条纹_config"]["pattern_density"] = density;
    if (fast) {
      d.request_fast_then_full_preview(28);
    } else {
      d.trigger_full_preview();
    }
    d.sync_framework_config();
    auto image = d.generate_image(d.make_snapshot(false));
    d.display_image(image);
    benchmark::DoNotOptimize(image);
  }
  d.cleanup_timers();
}

void BM_DesignerSliderToCanvasFast(benchmark::State& state) { slider_to_canvas(state, true); }
void BM_DesignerSliderToCanvasFull(benchmark::State& state) { slider_to_canvas(state, false); }
BENCHMARK(BM_DesignerSliderToCanvasFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesignerSliderToCanvasFull)->Unit(benchmark::kMillisecond);

}  // namespace
