// The about page of the real main window, as a user opens it with
// "ℹ️ 关于/升级": the page with its version block built, on screen and drawn.
// The block shows a found update (title, both versions, the note and the
// download link), the fullest it gets. Goal (one core, Xvfb): <= 100 ms from
// the click to the drawn page.
//
// Beside it, how steadily the window keeps running while the page's
// "检查更新" waits on a server that holds the request: the worst gap between
// the beats of a 50 ms timer (goal <= 150 ms). A check made on the UI thread
// would leave a gap as long as the server holds it.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app_rig.hpp"
#include "bench_display.hpp"
#include "bench_goals.hpp"
#include "services/threads/async_processor.hpp"
#include "services/threads/background_thread.hpp"
#include "shell/main_window.hpp"
#include "shell/update_screens.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "tools/designer/raster_interference_module.hpp"
#include "tools/framework/base_module.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/theme.hpp"
#include "ui/tk/tk.hpp"

namespace {

using namespace kelvora;
namespace svc = kelvora::services;
namespace th = kelvora::ui::themed;
using kelvora::bench::AppRig;
using nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kCheckPath = "/api/public/applications/1002/check-update";

ordered_json optional_update() {
  return {{"has_update", true},
          {"latest_version", "4.3.0"},
          {"is_forced", false},
          {"message", "发现新版本: V4.3.0"},
          {"download_url", "https://example.com/kelvora-4.3.0.zip"}};
}


void BM_AboutPageWithVersionBlock(benchmark::State& state) {
  if (!kelvora::bench::display_or_skip(state)) return;
  AppRig rig;
  std::string error;
  if (!rig.start(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  // A found update, as the start-up check leaves it: the block at its fullest.
  rig.updates().apply_optional_update_badge(svc::normalize_version_response(optional_update(), "v4.2.6"), true,
                                            false);
  // One page opened and closed before the timing: fonts and images loaded once per run.
  if (!rig.open_about_page()) {
    state.SkipWithError("the about page did not open");
    return;
  }
  rig.close_page();
  for (auto _ : state) {
    if (!rig.open_about_page()) {
      state.SkipWithError("the about page did not open");
      break;
    }
    state.PauseTiming();
    rig.close_page();
    state.ResumeTiming();
  }
  kelvora::bench::goal_ms(state, 100.0);
}
BENCHMARK(BM_AboutPageWithVersionBlock)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// How long the server holds each manual check (seconds).
constexpr double kHold = 2.0;

// The manual check held by the server for kHold seconds while the event
// loop runs; the figure is the worst gap between heartbeats in that time.
void BM_AboutCheckHeartbeatGap(benchmark::State& state) {
  if (!kelvora::bench::display_or_skip(state)) return;
  kelvora::testing::TempDir certs;
  const auto cert = kelvora::testing::make_test_certificate(certs.path());
  kelvora::testing::LoopbackServer server(cert);
  // The start-up check answers at once; every manual check is held.
  auto checks = std::make_shared<std::atomic<int>>(0);
  auto held = std::make_shared<std::atomic<bool>>(false);
  server.on_post(kCheckPath, [checks, held](const kelvora::testing::ServedRequest&) {
    kelvora::testing::Reply r = kelvora::testing::Reply::bytes(
        ordered_json{{"code", 200}, {"message", "ok"}, {"data", optional_update()}}.dump());
    r.headers.push_back({"Content-Type", "application/json"});
    if ((*checks)++ > 0) {
      *held = true;
      std::this_thread::sleep_for(std::chrono::duration<double>(kHold));
      *held = false;
    }
    return r;
  });
  AppRig rig;
  std::string error;
  if (!rig.start(error, server.base_url(), cert.ca_file)) {
    state.SkipWithError(error.c_str());
    return;
  }
  double worst_ms = 0;
  for (auto _ : state) {
    if (!rig.open_about_page()) {
      state.SkipWithError("the about page did not open");
      break;
    }
    auto* check = rig.window().dialog_button("_about_check_update_button");
    if (!check) {
      state.SkipWithError("no check button");
      break;
    }
    const int before = checks->load();
    rig.click(*check);
    if (!rig.pump_until([&] { return checks->load() > before && held->load(); }, 10.0)) {
      state.SkipWithError("the check never reached the server");
      break;
    }
    // A 50 ms heartbeat while the server holds the request.
    auto last = SteadyClock::now();
    double worst = 0;
    auto beating = std::make_shared<bool>(true);
    std::function<void()> beat = [&, beating] {
      if (!*beating) return;
      const auto now = SteadyClock::now();
      worst = std::max(worst, std::chrono::duration<double>(now - last).count());
      last = now;
      rig.window().after(50, beat);
    };
    rig.window().after(50, beat);
    rig.pump_until([&] { return !held->load(); }, kHold + 10.0);
    *beating = false;
    worst_ms = std::max(worst_ms, worst * 1000.0);
    state.PauseTiming();
    rig.pump_until([&] { return check->cget("text").text() == "检查更新"; }, 10.0);
    rig.close_page();
    state.ResumeTiming();
  }
  state.counters["figure_ms"] = worst_ms;
  kelvora::bench::goal_ms(state, 150.0);
}
BENCHMARK(BM_AboutCheckHeartbeatGap)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
