// The dual-background generation on a real worker pool: the work reads only
// the two pictures it was handed, the outcome comes back through the way to
// the UI thread (here a queue the test drains, as the UI thread would), and a
// presenter destroyed while its generation runs ignores the late outcome.
// Built also under ThreadSanitizer.
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "imaging/png_writer.hpp"
#include "services/threads/async_processor.hpp"
#include "support/temp_dir.hpp"
#include "tools/dual_layer/core/dual_layer_fixtures.hpp"
#include "tools/dual_layer/core/phantom_tank_fakes.hpp"
#include "tools/dual_layer/core/phantom_tank_presenter.hpp"
#include "tools/dual_layer/core/picker_load.hpp"
#include "tools/dual_layer/core/threads/ui_queue.hpp"
#include "ui/dialogs/dialog_service.hpp"

using namespace kelvora;
using namespace kelvora::dual_layer;
using dual_layer::testing::RecordingTankView;
using dual_layer::testing::GatedPool;
using dual_layer::testing::UiQueue;

namespace {

class PhantomTankThreadsTest : public ::testing::Test {
 protected:
  std::unique_ptr<PhantomTankPresenter> make(RecordingTankView& view) {
    PhantomTankServices s;
    s.dialogs = &dialogs_;
    // The uploads are refused by the pool and so read in place; the work
    // under test waits for the gate.
    s.submit = [gated = pool_.submit()](const std::string& id, WorkerTask work, WorkerDone done) {
      return id != kPhantomTankLoadTaskId && gated(id, std::move(work), std::move(done));
    };
    s.to_ui = [this](std::function<void()> fn) { ui_.post(std::move(fn)); };
    s.load_picture = dual_layer::testing::load_through_picker(s.submit, s.to_ui, kPhantomTankLoadTaskId);
    auto p = std::make_unique<PhantomTankPresenter>(view, std::move(s));
    const auto light = dir_ / "light.png", dark = dir_ / "dark.png";
    EXPECT_TRUE(imaging::write_png_file(dual_layer::testing::make_photo(640, 360), light));
    EXPECT_TRUE(imaging::write_png_file(dual_layer::testing::make_ramp(360, 360), dark));
    p->load_light(light);
    p->load_dark(dark);
    return p;
  }

  kelvora::testing::TempDir dir_;
  UiQueue ui_;
  ui::ScriptedDialogService dialogs_;
  GatedPool pool_;  // last: its workers end before the rest goes
};

}  // namespace

TEST_F(PhantomTankThreadsTest, TheOutcomeComesBackToTheUiThread) {
  RecordingTankView view;
  auto presenter = make(view);
  presenter->start_generation();
  EXPECT_TRUE(presenter->generating());
  EXPECT_FALSE(presenter->result_image());
  pool_.open();
  ASSERT_TRUE(ui_.run_when_posted());
  ASSERT_TRUE(presenter->result_image());
  EXPECT_EQ(presenter->result_image()->width(), 640);
  EXPECT_EQ(presenter->result_image()->height(), 360);
  EXPECT_FALSE(presenter->generating());
  EXPECT_TRUE(view.enabled.at(TankButton::Save));
  EXPECT_EQ(view.status_bar.back(), "就绪");
}

TEST_F(PhantomTankThreadsTest, APresenterGoneDuringItsGenerationIgnoresTheLateOutcome) {
  RecordingTankView view;
  auto presenter = make(view);
  presenter->start_generation();
  const int calls = view.calls;
  presenter.reset();
  pool_.open();
  ASSERT_TRUE(ui_.run_when_posted());
  EXPECT_EQ(view.calls, calls);
  EXPECT_TRUE(dialogs_.messages().empty());
}
