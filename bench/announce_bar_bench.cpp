// The announcement strip on the UI thread. Goals (one core, Xvfb):
//   one marquee step, the canvas redrawn               <= 1 ms
//   layout after a width change, the canvas redrawn    <= 1 ms
//   apply_cached_announce from disk (first read)       <= 5 ms
// The redraw runs when the event loop is next idle; it is the UI thread's
// work for the step all the same, so it is inside the timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "bench_display.hpp"
#include "bench_goals.hpp"
#include "bench_rig.hpp"
#include "services/updates/announce_service.hpp"
#include "shell/announce_bar.hpp"
#include "support/temp_dir.hpp"
#include "ui/tk/tk.hpp"

namespace {

namespace svc = kelvora::services;
using kelvora::shell::AnnounceBar;
using kelvora::shell::AnnounceBarOptions;
using namespace kelvora::ui;

// The strips' own Tk interpreter, made for each benchmark and taken down
// after it: a toplevel left standing would stay on the shared display (and
// its interpreter in the event loop) for every later benchmark of the run.
struct StripRig {
  std::unique_ptr<tk::Tk> tk;
};

std::unique_ptr<StripRig> make_strip_rig() {
  auto r = tk::Tk::create();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return nullptr;
  }
  auto rig = std::make_unique<StripRig>();
  rig->tk = std::move(r).value();
  return rig;
}

using StripSlot = kelvora::bench::RigSlot<StripRig, make_strip_rig>;

tk::Tk* strip_tk() {
  StripRig* rig = StripSlot::get();
  return rig ? rig->tk.get() : nullptr;
}

const std::string kLongText =
    "新版本已发布：视觉水印设计支持更多图案，批量处理速度大幅提升，另有多项界面细节改进与问题修复，欢迎升级体验。"
    "新版本已发布：视觉水印设计支持更多图案，批量处理速度大幅提升。";

// A strip in a toplevel of its own, `width` pixels wide, laid out.
std::shared_ptr<AnnounceBar> make_strip(tk::Tk& t, const std::string& host, int width, AnnounceBarOptions o = {}) {
  t.call({"destroy", host});
  t.run({"toplevel", host});
  t.run({"wm", "geometry", host, std::to_string(width) + "x40+0+0"});
  o.dpi_scale = 1.0;
  if (!o.peek_cached) o.peek_cached = [](std::string_view) { return std::optional<std::string>(); };
  auto bar = std::make_shared<AnnounceBar>(t, host, o);
  t.update();
  return bar;
}

void BM_StripMarqueeStep(benchmark::State& state) {
  if (!kelvora::bench::display_or_skip(state)) return;
  tk::Tk* t = strip_tk();
  if (!t) {
    state.SkipWithError("Tk did not start");
    return;
  }
  auto bar = make_strip(*t, ".bench_strip", 600);
  bar->set_announce_text(kLongText);
  t->update();
  bar->stop_scrolling();
  bar->start_scrolling();
  for (auto _ : state) {
    bar->scroll_step();
    t->update_idletasks();
  }
  bar->destroy();
  kelvora::bench::goal_ms(state, 1.0);
}
BENCHMARK(BM_StripMarqueeStep)->Unit(benchmark::kMillisecond)->Teardown(StripSlot::drop);

void BM_StripLayoutAfterWidthChange(benchmark::State& state) {
  if (!kelvora::bench::display_or_skip(state)) return;
  tk::Tk* t = strip_tk();
  if (!t) {
    state.SkipWithError("Tk did not start");
    return;
  }
  auto bar = make_strip(*t, ".bench_strip", 900);
  bar->set_announce_text("一条长度适中的公告文字，宽屏放得下，窄屏放不下。");
  t->update();
  bool wide = false;
  for (auto _ : state) {
    state.PauseTiming();
    wide = !wide;
    t->run({"wm", "geometry", ".bench_strip", wide ? "900x40" : "300x40"});
    t->update_idletasks();
    state.ResumeTiming();
    bar->update_canvas_size();
    t->update_idletasks();
  }
  bar->destroy();
  kelvora::bench::goal_ms(state, 1.0);
}
BENCHMARK(BM_StripLayoutAfterWidthChange)->Unit(benchmark::kMillisecond)->Teardown(StripSlot::drop);

void BM_StripApplyCachedAnnounceFromDisk(benchmark::State& state) {
  if (!kelvora::bench::display_or_skip(state)) return;
  tk::Tk* t = strip_tk();
  if (!t) {
    state.SkipWithError("Tk did not start");
    return;
  }
  kelvora::testing::TempDir dir;
  nlohmann::json all = nlohmann::json::object();
  for (int i = 0; i < 20; ++i)
    all["announce::p" + std::to_string(i)] = {{"text", kLongText}, {"timestamp", 1.7e9 + i}};
  all["announce::kelvora-Por"] = {{"text", kLongText}, {"timestamp", 1.7e9}};
  std::ofstream(dir / "announce_cache.json") << all.dump();
  auto bar = make_strip(*t, ".bench_strip", 600);
  std::shared_ptr<svc::AnnounceService> service;
  AnnounceBarOptions o;
  o.peek_cached = [&service](std::string_view key) { return service->peek_cached_announce(key); };
  bar = make_strip(*t, ".bench_strip", 600, o);
  for (auto _ : state) {
    state.PauseTiming();
    svc::AnnounceDependencies deps;
    deps.environment = svc::fixed_environment({{"KLVR_ANNOUNCE_CACHE_DIR", dir.path().string()}});
    service = std::make_shared<svc::AnnounceService>(std::move(deps));
    bar->set_announce_text("…");
    state.ResumeTiming();
    if (!bar->apply_cached_announce()) state.SkipWithError("no cached text");
  }
  bar->destroy();
  kelvora::bench::goal_ms(state, 5.0);
}
BENCHMARK(BM_StripApplyCachedAnnounceFromDisk)->Unit(benchmark::kMillisecond)->Teardown(StripSlot::drop);

}  // namespace
