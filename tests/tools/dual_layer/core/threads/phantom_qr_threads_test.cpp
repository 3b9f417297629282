// The dual-layer visual tool's generation and save on a real worker pool: the
// work reads only the pictures and services it was handed, the outcome comes
// back through the way to the UI thread (here a queue the test drains, as the
// UI thread would), the view is told the tool is busy meanwhile, and a
// presenter destroyed while its job runs ignores the late outcome.
// Built also under ThreadSanitizer.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imaging/codec.hpp"
#include "imaging/png_writer.hpp"
#include "services/threads/async_processor.hpp"
#include "support/temp_dir.hpp"
#include "tools/dual_layer/core/dual_layer_fixtures.hpp"
#include "tools/dual_layer/core/phantom_qr_presenter.hpp"
#include "tools/dual_layer/core/picker_load.hpp"
#include "tools/dual_layer/core/threads/ui_queue.hpp"
#include "ui/dialogs/dialog_service.hpp"

using namespace kelvora;
using namespace kelvora::dual_layer;
using dual_layer::testing::GatedPool;
using dual_layer::testing::UiQueue;

namespace {

class RecordingQrView final : public PhantomQrView {
 public:
  std::string content = "Kelvora threads";
  std::map<PreviewSlot, imaging::Image> pictures;
  std::vector<std::string> busy;  // "+generate", "-generate", "+save", "-save" in order
  int calls = 0;

  std::string qr_content() const override { return content; }
  void set_char_count(const std::string&) override { ++calls; }
  std::string level_text() const override { return "最高 (H)"; }
  std::string box_size_text() const override { return "12"; }
  std::string border_text() const override { return "4"; }
  void show_preview(PreviewSlot slot, const imaging::Image& picture) override {
    ++calls;
    pictures[slot] = picture;
  }
  void show_preview_text(PreviewSlot slot, const std::string&) override {
    ++calls;
    pictures.erase(slot);
  }
  void set_status(const std::string&) override { ++calls; }
  void set_busy(PhantomQrJob job, bool on) override {
    ++calls;
    busy.push_back(std::string(on ? "+" : "-") + (job == PhantomQrJob::Generate ? "generate"
                                                          : job == PhantomQrJob::Save  ? "save"
                                                                                        : "load"));
  }
};

class PhantomQrThreadsTest : public ::testing::Test {
 protected:
  std::unique_ptr<PhantomQrPresenter> make(RecordingQrView& view) {
    PhantomQrServices s;
    s.dialogs = &dialogs_;
    s.save_folder = [this] { return dir_.path().string(); };
    // The uploads are refused by the pool and so read in place; the work
    // under test waits for the gate.
    s.submit = [gated = pool_.submit()](const std::string& id, WorkerTask work, WorkerDone done) {
      return id != kPhantomQrLoadTaskId && gated(id, std::move(work), std::move(done));
    };
    s.to_ui = [this](std::function<void()> fn) { ui_.post(std::move(fn)); };
    s.load_picture = dual_layer::testing::load_through_picker(s.submit, s.to_ui, kPhantomQrLoadTaskId);
    auto p = std::make_unique<PhantomQrPresenter>(view, std::move(s));
    const auto background = dir_ / "bg.png";
    EXPECT_TRUE(imaging::write_png_file(dual_layer::testing::make_photo(640, 400), background));
    p->load_background(background);
    p->generate_qr();
    return p;
  }

  UiQueue ui_;
  ui::ScriptedDialogService dialogs_;
  kelvora::testing::TempDir dir_;
  GatedPool pool_;  // last: its workers end before the rest goes
};

}  // namespace

TEST_F(PhantomQrThreadsTest, TheGenerationAndTheSaveComeBackToTheUiThread) {
  RecordingQrView view;
  auto presenter = make(view);
  ASSERT_TRUE(presenter->bg_image());
  ASSERT_TRUE(presenter->qr_image());
  presenter->generate_phantom_qr();
  EXPECT_TRUE(presenter->busy());
  EXPECT_FALSE(presenter->result_image());
  // Nothing else starts meanwhile.
  presenter->clear();
  EXPECT_TRUE(presenter->bg_image());
  pool_.open();
  ASSERT_TRUE(ui_.run_when_posted());
  EXPECT_FALSE(presenter->busy());
  ASSERT_TRUE(presenter->result_image());
  EXPECT_EQ(presenter->result_image()->width(), 640);
  EXPECT_EQ(view.pictures.at(PreviewSlot::Result).width(), 150);

  const auto file = dir_ / "result.png";
  dialogs_.save_answers.push_back(file.string());
  presenter->save_result();
  EXPECT_TRUE(presenter->busy());
  ASSERT_TRUE(ui_.run_when_posted());
  EXPECT_FALSE(presenter->busy());
  EXPECT_EQ(view.busy, (std::vector<std::string>{"+load", "-load", "+generate", "-generate", "+save", "-save"}));
  ASSERT_FALSE(dialogs_.messages().empty());
  EXPECT_EQ(dialogs_.messages().back().message.message, "已保存到:\n" + file.string());
  auto saved = imaging::decode_image_file(file);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(cv::norm(saved->mat, presenter->result_image()->mat, cv::NORM_INF), 0);
}

TEST_F(PhantomQrThreadsTest, APresenterGoneDuringItsGenerationIgnoresTheLateOutcome) {
  RecordingQrView view;
  auto presenter = make(view);
  presenter->generate_phantom_qr();
  const int calls = view.calls;
  presenter.reset();
  pool_.open();
  ASSERT_TRUE(ui_.run_when_posted());
  EXPECT_EQ(view.calls, calls);
  EXPECT_TRUE(dialogs_.messages().empty());
}
