// Building a panel of 200 mixed themed widgets, and switching its appearance.
// Goals: build under 300 ms, switch under 150 ms (one core, Xvfb). The same
// panel with an emoji opening every text (pictures of the colour emoji font,
// kept per size and background after the first build) stays within 10 % of
// the plain one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "bench_goals.hpp"
#include "ui/themed/themed.hpp"
#include "ui/tk/tk.hpp"

namespace {

using namespace kelvora::ui;

tk::Tk* bench_tk() {
  static std::unique_ptr<tk::Tk> t = [] {
    auto r = tk::Tk::create();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return std::unique_ptr<tk::Tk>();
    }
    return std::move(r).value();
  }();
  return t.get();
}

// With `emoji`, every text opens with one of the interface's emoji.
themed::Frame* build_panel(themed::Window& root, bool emoji = false) {
  auto* panel = root.add<themed::Frame>({{"width", 900}, {"height", 700}});
  panel->pack({"-fill", "both", "-expand", 1});
  const std::vector<std::string> values{"一", "二", "三"};
  const char* const icons[] = {"🧩 ", "🎨 ", "⚙️ ", "📁 ", "🧊 ", "✅ "};
  auto text = [&](int i, const std::string& t) { return emoji ? icons[i % 6] + t : t; };
  for (int i = 0; i < 200; ++i) {
    themed::Widget* w = nullptr;
    switch (i % 8) {
      case 0: w = panel->add<themed::Label>({{"text", text(i, "标签 " + std::to_string(i))}}); break;
      case 1: w = panel->add<themed::Button>({{"text", text(i, "按钮")}}); break;
      case 2: w = panel->add<themed::Slider>({{"from_", 0}, {"to", 100}, {"number_of_steps", 10}}); break;
      case 3: w = panel->add<themed::Switch>({{"text", text(i, "开关")}}); break;
      case 4: w = panel->add<themed::CheckBox>({{"text", text(i, "选项")}}); break;
      case 5: w = panel->add<themed::Entry>({{"placeholder_text", "输入"}}); break;
      case 6: w = panel->add<themed::OptionMenu>({{"values", themed::Value(values)}}); break;
      default: w = panel->add<themed::ProgressBar>({}); break;
    }
    w->grid({"-row", i / 8, "-column", i % 8, "-padx", 2, "-pady", 2});
  }
  return panel;
}

void BM_BuildPanel200(benchmark::State& state) {
  tk::Tk* t = bench_tk();
  if (!t) {
    state.SkipWithError("no display");
    return;
  }
  themed::set_appearance_mode("light");
  auto root = themed::Window::root(*t);
  const bool emoji = state.range(0) != 0;
  for (auto _ : state) {
    auto* panel = build_panel(*root, emoji);
    t->update_idletasks();
    state.PauseTiming();
    panel->destroy();
    t->update();
    state.ResumeTiming();
  }
  kelvora::bench::goal_ms(state, 300.0);
}
BENCHMARK(BM_BuildPanel200)->ArgName("emoji")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SwitchAppearance200(benchmark::State& state) {
  tk::Tk* t = bench_tk();
  if (!t) {
    state.SkipWithError("no display");
    return;
  }
  themed::set_appearance_mode("light");
  auto root = themed::Window::root(*t);
  auto* panel = build_panel(*root);
  t->update();
  // Every registered observer is called at a switch, this panel's and any
  // other window's still open in the process.
  state.counters["listeners"] = double(themed::appearance_listener_count());
  bool dark = false;
  for (auto _ : state) {
    dark = !dark;
    themed::set_appearance_mode(dark ? "dark" : "light");
    t->update_idletasks();
  }
  panel->destroy();
  t->update();
  kelvora::bench::goal_ms(state, 150.0);
}
BENCHMARK(BM_SwitchAppearance200)->Unit(benchmark::kMillisecond);

}  // namespace
