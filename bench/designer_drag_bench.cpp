// Frame time of the designer's drag-time previews on a 768×512 photo, each
// frame made and shown on the preview canvas as a motion event does it:
// a corner drag (fresh layer, nearest-neighbour perspective warp, handles,
// display) and an arc-handle drag (cached layer, 10×10 grid warp, display).
// Goal on one core: under 16 ms per frame.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "suanfa_mokuai/raster_interference/photo_support.hpp"
#include "suanfa_mokuai/raster_interference/raster_interference_module.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/basic.hpp"
#include "ui/tk/tk.hpp"

namespace {

using namespace kelvora;
namespace ri = raster_interference;

class DragBenchWindow : public modules::ModuleHostWindow {
 public:
  explicit DragBenchWindow(ui::tk::Tk& tk) : tk_(tk), scope_(tk) {}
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

struct DragRig {
  std::unique_ptr<ui::tk::Tk> tk;
  std::shared_ptr<ui::themed::Window> root;
  std::unique_ptr<DragBenchWindow> window;
  std::shared_ptr<ri::RasterInterferenceModule> designer;
  raster::PatternRect region;
};

void pump(ui::tk::Tk& tk) {
  for (int i = 0; i < 2000 && tk.do_one_event(false); ++i) {
  }
}

DragRig* drag_rig() {
  // Left to the end of the process: tearing Tk and the workers down from a
  // static destructor is not worth the risk in a benchmark.
  static DragRig* r = [] {
    auto out = std::make_unique<DragRig>();
    auto t = ui::tk::Tk::create();
    if (!t) {
      std::fprintf(stderr, "%s\n", t.error().c_str());
      return static_cast<DragRig*>(nullptr);
    }
    out->tk = std::move(t).value();
    auto& tk = *out->tk;
    out->root = ui::themed::Window::root(tk);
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
    out->window = std::make_unique<DragBenchWindow>(tk);
    out->designer = modules::BaseAlgorithmModule::create<ri::RasterInterferenceModule>(
        ".design", ".function", *out->window, std::make_shared<raster::JsonUserSettingsFile>("/dev/null"), false);
    auto& d = *out->designer;
    d.finish_construction();
    // A photo with some texture, loaded as an upload leaves it.
    imaging::Image photo = imaging::Image::create(imaging::Mode::RGB, 768, 512);
    for (int y = 0; y < 512; ++y)
      for (int x = 0; x < 768; ++x) {
        uint8_t* p = photo.mat.ptr<uint8_t>(y) + 3 * x;
        p[0] = uint8_t(x / 3);
        p[1] = uint8_t(y / 2);
        p[2] = uint8_t((x + y) / 5);
      }
    d.uploaded_image = std::make_shared<const imaging::Image>(std::move(photo));
    const auto region = ri::default_pattern_region(768, 512);
    out->region = raster::PatternRect{region.x, region.y, region.width, region.height};
    d.designer_config()["use_uploaded_image"] = true;
    d.designer_config()["canvas_width"] = region.width;
    d.designer_config()["canvas_height"] = region.height;
    d.pattern_rect = out->region;
    d.update_mode_strategy();
    d.show();
    pump(tk);
    tk.update();
    // The full picture the drag starts from, rendered here.
    d.sync_framework_config();
    auto first = d.generate_image(d.make_snapshot(false));
    d.display_image(first);
    pump(tk);
    return out.release();
  }();
  return r;
}

void corner_setup(ri::RasterInterferenceModule& d, const raster::PatternRect& r) {
  d.warp.perspective_mode = true;
  d.warp.perspective_points = {{double(r.x), double(r.y)},
                               {double(r.x + r.width), double(r.y)},
                               {double(r.x + r.width), double(r.y + r.height)},
                               {double(r.x), double(r.y + r.height)}};
}

void BM_DesignerCornerDragFrame(benchmark::State& state) {
  DragRig* r = drag_rig();
  if (!r || !r->designer->current_image) {
    state.SkipWithError("no display");
    return;
  }
  auto& d = *r->designer;
  corner_setup(d, r->region);
  d.warp.arc_enabled = false;
  d.show_selection_box = true;
  d.drag_mode = true;
  d.is_dragging_perspective = true;
  d.enable_ultra_smooth_drag();
  d.enable_perspective_realtime_drag();
  int step = 0;
  for (auto _ : state) {
    // The top-right corner follows the pointer; the region is the corners' box.
    step = (step + 1) % 40;
    auto& p = d.warp.perspective_points[1];
    p.x = r->region.x + r->region.width + step;
    p.y = r->region.y - step;
    d.pattern_rect = raster::PatternRect{r->region.x, r->region.y - step, r->region.width + step,
                                         r->region.height + step};
    d.update_perspective_visual_feedback();
  }
  d.is_dragging_perspective = false;
  d.disable_perspective_realtime_drag();
  d.disable_ultra_smooth_drag();
  d.drag_mode = false;
  d.pattern_rect = r->region;
  state.counters["layers"] = d.drag_layers_generated();
}

void BM_DesignerArcHandleDragFrame(benchmark::State& state) {
  DragRig* r = drag_rig();
  if (!r || !r->designer->current_image) {
    state.SkipWithError("no display");
    return;
  }
  auto& d = *r->designer;
  const auto& g = r->region;
  corner_setup(d, g);
  d.pattern_rect = g;
  d.warp.arc_enabled = true;
  d.warp.arc_control_points = {{g.x + g.width / 2.0, double(g.y)},
                               {double(g.x + g.width), g.y + g.height / 2.0},
                               {g.x + g.width / 2.0, double(g.y + g.height)},
                               {double(g.x), g.y + g.height / 2.0}};
  d.drag_mode = true;
  d.is_dragging_arc = true;
  d.enable_ultra_smooth_drag();
  int step = 0;
  for (auto _ : state) {
    step = (step + 1) % 40;
    d.warp.arc_strength = {0.01 * step, 0.0, 0.0, 0.0};
    d.update_arc_preview_lightweight();
  }
  d.is_dragging_arc = false;
  d.disable_ultra_smooth_drag();
  d.drag_mode = false;
  d.warp.arc_enabled = false;
}

BENCHMARK(BM_DesignerCornerDragFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesignerArcHandleDragFrame)->Unit(benchmark::kMillisecond);

}  // namespace
