// The feedback dialogs on the UI thread of a main window. Goals (one core, Xvfb):
//   the form opened (built and laid out)                 <= 60 ms
//   the history dialog filled with 20 cards              <= 100 ms
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "bench_goals.hpp"
#include "bench_rig.hpp"
#include "services/updates/feedback_client.hpp"
#include "shell/main_window.hpp"
#include "shell/update_screens.hpp"
#include "support/temp_dir.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/basic.hpp"
#include "ui/tk/tk.hpp"

namespace {

namespace svc = kelvora::services;
using kelvora::shell::MainWindow;
using kelvora::shell::ShellUpdateServices;
using namespace kelvora::ui;

// A main window without its tool pages (only its dialogs are measured), in a
// Tk interpreter of its own, with the feedback side on a client that has no
// service to reach. Made for each benchmark and taken down after it (the
// window first, then Tk); nullptr (with Tk's reason on stderr) when Tk cannot
// start, as without a display.
struct FeedbackRig {
  kelvora::testing::TempDir dir;
  std::unique_ptr<tk::Tk> tk;
  std::shared_ptr<ShellUpdateServices> updates;
  std::shared_ptr<MainWindow> window;

  void pump_for(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end)
      if (!tk->do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

std::unique_ptr<FeedbackRig> make_feedback_rig() {
  auto r = std::make_unique<FeedbackRig>();
  auto t = tk::Tk::create();
  if (!t) {
    std::fprintf(stderr, "feedback dialog benches skipped: %s\n", t.error().c_str());
    return nullptr;
  }
  r->tk = std::move(t).value();
  svc::FeedbackClientDependencies deps;
  deps.settings = [] {
    svc::ServiceSettings s;
    s.api_base_url = "https://127.0.0.1:9";
    s.api_key = "bench";
    return s;
  };
  deps.app_data_dir = r->dir / "data";
  kelvora::shell::ShellUpdateOptions u;
  u.feedback = std::make_shared<svc::FeedbackClient>(std::move(deps));
  u.packaged = false;
  u.dpi_scale = 1.0;
  r->updates = ShellUpdateServices::create(std::move(u));
  kelvora::shell::MainWindowOptions o;
  o.force_exit = [](int) {};
  o.watchdog_seconds = 3600;
  o.print = [](std::string_view) {};
  o.create_widgets = [] {};
  o.show_module = [](const std::string&) {};
  o.deferred_setup = [] {};
  o.dialogs = std::make_shared<ScriptedDialogService>();
  o.updates = r->updates;
  r->window = MainWindow::create(*r->tk, std::move(o));
  r->tk->run({"wm", "geometry", ".", "1440x860+0+0"});
  r->tk->update();
  return r;
}

using FeedbackSlot = kelvora::bench::RigSlot<FeedbackRig, make_feedback_rig>;

void BM_FeedbackFormOpen(benchmark::State& state) {
  FeedbackRig* rig = FeedbackSlot::get();
  if (!rig) {
    state.SkipWithError("no display");
    return;
  }
  tk::Tk* t = rig->tk.get();
  for (auto _ : state) {
    rig->updates->open_feedback_dialog(*rig->window);
    t->update_idletasks();
    state.PauseTiming();
    if (rig->window->active_dialog().empty()) state.SkipWithError("no form");
    rig->window->close_active_dialog();
    t->update();
    state.ResumeTiming();
  }
  kelvora::bench::goal_ms(state, 60.0);
}
BENCHMARK(BM_FeedbackFormOpen)->Unit(benchmark::kMillisecond)->Teardown(FeedbackSlot::drop);

// Twenty records as the list answer brings them: title, type, status, time,
// a text longer than the summary, and an id.
svc::FeedbackResult twenty_records() {
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (int i = 0; i < 20; ++i)
    records.push_back({{"id", "FB-" + std::to_string(1000 + i)},
                       {"title", "导出第 " + std::to_string(i + 1) + " 张图片时提示失败"},
                       {"feedback_type", "bug"},
                       {"status", i % 3 == 0 ? "已回复" : "处理中"},
                       {"createdAt", "2026-12-01 10:" + std::to_string(10 + i)},
                       {"content", std::string(40, 'x') + "点击导出按钮后进度条走到一半就停住，随后弹出保存失败的提示，"
                                                          "换了保存目录也一样，重启程序之后仍然如此，请帮忙看看。"}});
  return {true, {{"records", records}}};
}

void BM_FeedbackHistoryTwentyCards(benchmark::State& state) {
  FeedbackRig* rig = FeedbackSlot::get();
  if (!rig) {
    state.SkipWithError("no display");
    return;
  }
  tk::Tk* t = rig->tk.get();
  // The history dialog as it opens (its own load fails at once: no token).
  rig->updates->open_feedback_history_dialog(*rig->window);
  auto& w = rig->updates->feedback_widgets();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end &&
         !(w.history_status.get() && w.history_status->cget("text").text() != "正在加载反馈记录..."))
    rig->pump_for(0.01);
  if (!w.history_list.get()) {
    state.SkipWithError("no history dialog");
    return;
  }
  const auto answer = twenty_records();
  for (auto _ : state) {
    rig->updates->show_feedback_history_result(answer);
    t->update_idletasks();
    state.PauseTiming();
    auto cards = w.history_list->children();
    if (cards.size() != 20) state.SkipWithError("not 20 cards");
    for (const auto& c : cards) c->destroy();
    t->update();
    state.ResumeTiming();
  }
  rig->window->close_active_dialog();
  t->update();
  kelvora::bench::goal_ms(state, 100.0);
}
BENCHMARK(BM_FeedbackHistoryTwentyCards)->Unit(benchmark::kMillisecond)->Teardown(FeedbackSlot::drop);

}  // namespace
