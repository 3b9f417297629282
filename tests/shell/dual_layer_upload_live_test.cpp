// A 4000 × 3000 picture uploaded into each of the three dual-layer tools in
// the whole application under Xvfb, with a Tcl heartbeat running: the click
// returns at once with the tool busy (its upload button disabled, the
// progress window up), the window keeps beating while the picture is read,
// and the picture, its preview and the status arrive afterwards. The
// dual-background module has no sidebar entry of its own; it is hosted here
// in the window under the dual-layer tool's key, as any host of it would.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "imaging/codec.hpp"
#include "services/files/picture_open_hook.hpp"
#include "shell/app_road_fixture.hpp"
#include "support/tcl_heartbeat.hpp"
#include "support/worker_hold.hpp"
#include "tools/dual_layer/phantom_qr/phantom_qr_module.hpp"
#include "tools/dual_layer/phantom_tank/phantom_tank_module.hpp"
#include "tools/dual_layer/qr_generator/qr_generator_module.hpp"
#include "tools/framework/host_api.hpp"
#include "ui/themed/themed.hpp"

using namespace kelvora;

namespace {

// What the test asks of one tool's page and presenter.
struct UploadProbe {
  const ui::themed::Widget* upload_button = nullptr;
  const ui::themed::Widget* status_label = nullptr;
  std::function<imaging::ImagePtr()> picture;
  std::function<bool()> busy;
  std::function<int()> preview_width;  // of the uploaded picture's preview (0 while it shows a text)
  std::function<std::string()> progress_window;
  std::function<void(int)> set_progress_delay;
};

UploadProbe phantom_qr_probe(const std::shared_ptr<tools::HostedModule>& hosted) {
  auto m = std::dynamic_pointer_cast<phantom_qr::PhantomQRModule>(hosted);
  if (!m || !m->page() || !m->presenter()) return {};
  auto* page = m->page();
  auto* p = m->presenter();
  return {page->widgets().upload_background,
          page->widgets().status,
          [p] { return p->bg_image(); },
          [p] { return p->busy(); },
          [page] { return page->shown_picture(dual_layer::PreviewSlot::Background).width(); },
          [page] { return page->progress_window(); },
          [page](int ms) { page->progress_delay_ms = ms; }};
}

UploadProbe phantom_tank_probe(const std::shared_ptr<tools::HostedModule>& hosted) {
  auto m = std::dynamic_pointer_cast<phantom_tank::PhantomTankModule>(hosted);
  if (!m || !m->page() || !m->presenter()) return {};
  auto* page = m->page();
  auto* p = m->presenter();
  return {page->widgets().buttons.at(dual_layer::TankButton::UploadLight),
          page->widgets().status,
          [p] { return p->light_image(); },
          [p] { return p->loading(); },
          [page] { return page->shown_picture(dual_layer::TankSlot::Light).width(); },
          [page] { return page->progress_window(); },
          [page](int ms) { page->progress_delay_ms = ms; }};
}

UploadProbe qr_generator_probe(const std::shared_ptr<tools::HostedModule>& hosted) {
  auto m = std::dynamic_pointer_cast<qr_generator::QRGeneratorModule>(hosted);
  if (!m || !m->page() || !m->presenter()) return {};
  auto* page = m->page();
  auto* p = m->presenter();
  return {page->widgets().upload_background,
          page->widgets().status,
          [p] { return p->background_image(); },
          [p] { return p->busy(); },
          [page] { return page->shown_picture(dual_layer::QrGeneratorSlot::Background).width(); },
          [page] { return page->progress_window(); },
          [page](int ms) { page->progress_delay_ms = ms; }};
}

struct UploadCase {
  const char* name;
  const char* key;         // the window's key the tool is shown under
  bool host_phantom_tank;  // the dual-background module under that key
  UploadProbe (*probe)(const std::shared_ptr<tools::HostedModule>&);
  int preview_width;  // of the 4000 × 3000 picture
  const char* status;
};

const UploadCase kCases[] = {
    {"PhantomQr", "phantom_qr", false, phantom_qr_probe, 220, "已加载背景: large_upload.png"},
    {"PhantomTank", "phantom_qr", true, phantom_tank_probe, 200, "✅ 亮色图片 ❌ 暗色图片\n请上传暗色图片"},
    {"QrGenerator", "qr_generator", false, qr_generator_probe, 200, "✅ 背景图片已上传: large_upload.png"},
};

void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

class DualLayerUploadLiveTest : public kelvora::testing::AppRoadTest,
                                public ::testing::WithParamInterface<UploadCase> {};

}  // namespace

TEST_P(DualLayerUploadLiveTest, TheWindowKeepsBeatingWhileALargePictureLoads) {
  const UploadCase& c = GetParam();
  if (c.host_phantom_tank) tools::module_factories()[c.key] = phantom_tank::PhantomTankModule::factory();
  start();
  window_->show_module(c.key);
  UploadProbe probe;
  ASSERT_TRUE(pump_until([&] { return (probe = c.probe(window_->current_module())).picture != nullptr; }, 60.0));
  probe.set_progress_delay(0);  // the window at once: this test looks for it

  const auto file = dir_ / "large_upload.png";
  imaging::EncodeOptions fast;
  fast.png_compression = 1;
  ASSERT_TRUE(imaging::write_image_file(kelvora::testing::make_photo(4000, 3000), file, fast));

  // The worker is held before it opens the file until the test has seen the
  // window beat and the progress window: a fast machine would otherwise
  // finish the load before there is anything to see.
  kelvora::testing::WorkerHold hold([] { services::set_picture_open_hook_for_test(nullptr); });
  services::set_picture_open_hook_for_test([&](const auto&) { hold.hold(); });

  kelvora::testing::TclHeartbeat heartbeat(tk());
  pump_for(0.25);
  dialogs_->file_answers.push_back({file.string()});
  heartbeat.restart_gap();
  const int ticks_before = heartbeat.ticks();
  click(probe.upload_button);
  // The click came back before the picture: it is read off the UI thread.
  EXPECT_TRUE(probe.busy());
  EXPECT_FALSE(probe.picture());
  EXPECT_FALSE(enabled(probe.upload_button));
  std::string progress;
  EXPECT_TRUE(pump_until(
      [&] {
        if (progress.empty()) progress = probe.progress_window();
        return hold.held() && !progress.empty() && heartbeat.ticks() - ticks_before >= 2;
      },
      60.0));
  hold.release();
  ASSERT_TRUE(pump_until([&] { return probe.picture() != nullptr; }, 120.0));
  const int ticks_in_flight = heartbeat.ticks() - ticks_before;
  const double cpu_gap = heartbeat.largest_cpu_gap_ms();
  std::printf("heartbeat during a 4000x3000 upload into %s: %d ticks, largest gap %d ms, largest UI-thread CPU gap "
              "%.1f ms\n",
              c.name, ticks_in_flight, heartbeat.largest_gap_ms(), cpu_gap);
  EXPECT_GE(ticks_in_flight, 2) << "the UI thread was blocked while the picture loaded";
  if (kelvora::testing::kUiCpuBudgetHeld) {
    EXPECT_LE(cpu_gap, kelvora::testing::kUiCpuBudgetMs) << "the UI thread worked too long in one stretch";
  }
  EXPECT_FALSE(progress.empty()) << "no progress window while the picture loaded";

  // The picture and what the page shows of it.
  EXPECT_EQ(probe.picture()->width(), 4000);
  EXPECT_EQ(probe.picture()->height(), 3000);
  EXPECT_FALSE(probe.busy());
  EXPECT_EQ(probe.preview_width(), c.preview_width);
  EXPECT_EQ(text_of(probe.status_label), c.status);
  EXPECT_TRUE(enabled(probe.upload_button));
  if (!progress.empty()) {
    EXPECT_EQ(tk().run({"winfo", "exists", progress}), "0");
  }
  EXPECT_TRUE(dialogs_->messages().empty());
}

INSTANTIATE_TEST_SUITE_P(ThreeTools, DualLayerUploadLiveTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<UploadCase>& info) { return info.param.name; });

namespace {

class DualLayerResultCellsTest : public kelvora::testing::AppRoadTest {};

}  // namespace

// The dark result card ends just under its preview, as its neighbours do,
// however tall the row the cells share.
TEST_F(DualLayerResultCellsTest, TheDarkCardIsAsTallAsItsPreview) {
  start();
  window_->show_module("phantom_qr");
  std::shared_ptr<phantom_qr::PhantomQRModule> tool;
  ASSERT_TRUE(pump_until([&] { return (tool = std::dynamic_pointer_cast<phantom_qr::PhantomQRModule>(
                                           window_->current_module())) != nullptr; },
                         60.0));
  auto pixels = [&](const char* what, const std::string& path) { return std::stoi(tk().run({"winfo", what, path})); };
  auto bottom = [&](const std::string& path) { return pixels("rooty", path) + pixels("height", path); };
  const std::string dark_preview = tool->page()->widgets().previews.at(dual_layer::PreviewSlot::ResultOnBlack)->path();
  const std::string white_preview =
      tool->page()->widgets().previews.at(dual_layer::PreviewSlot::ResultOnWhite)->path();
  const std::string card = tk().run({"winfo", "parent", dark_preview});
  const int most_below = static_cast<int>(6 * ui::themed::widget_scaling()) + 4;
  // The page lays itself out over several passes of the event loop, more of
  // them on a loaded machine: the wait is for the laid-out page, bounded.
  pump_until(
      [&] {
        return pixels("height", dark_preview) > 1 && bottom(card) - bottom(dark_preview) <= most_below &&
               bottom(white_preview) == bottom(dark_preview);
      },
      30.0);
  const int below = bottom(card) - bottom(dark_preview);
  std::printf("the dark card ends %d px under its preview\n", below);
  EXPECT_LE(below, most_below);
  // The three previews end on one line.
  EXPECT_EQ(bottom(white_preview), bottom(dark_preview));
}
