// The three dual-layer tools' uploads on a real worker pool: the picture is
// opened (as the tools' modules open it: the framework loader's open step),
// converted and previewed on a worker, comes back through the way to
// the UI thread (a queue the test drains, as the UI thread would), the tool
// is busy meanwhile and refuses a second upload, and a presenter destroyed
// while its load runs ignores the late outcome. Also the QR code generator's
// save, written on a worker. Built also under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imaging/codec.hpp"
#include "imaging/png_writer.hpp"
#include "services/files/picture_open_hook.hpp"
#include "support/temp_dir.hpp"
#include "tools/dual_layer/core/dual_layer_fixtures.hpp"
#include "tools/dual_layer/core/phantom_qr_presenter.hpp"
#include "tools/dual_layer/core/phantom_tank_fakes.hpp"
#include "tools/dual_layer/core/phantom_tank_presenter.hpp"
#include "tools/dual_layer/core/picker_load.hpp"
#include "tools/dual_layer/core/qr_generator_presenter.hpp"
#include "tools/dual_layer/core/threads/ui_queue.hpp"
#include "ui/dialogs/dialog_service.hpp"

using namespace kelvora;
using namespace kelvora::dual_layer;
using dual_layer::testing::GatedPool;
using dual_layer::testing::UiQueue;

namespace {

// Views that count their calls and keep the last preview's width.
class CountingQrView final : public PhantomQrView {
 public:
  std::atomic<int> calls{0};
  int preview_width = 0;
  std::string qr_content() const override { return ""; }
  void set_char_count(const std::string&) override { ++calls; }
  std::string level_text() const override { return "最高 (H)"; }
  std::string box_size_text() const override { return "12"; }
  std::string border_text() const override { return "4"; }
  void show_preview(PreviewSlot, const imaging::Image& picture) override {
    ++calls;
    preview_width = picture.width();
  }
  void show_preview_text(PreviewSlot, const std::string&) override { ++calls; }
  void set_status(const std::string&) override { ++calls; }
  void set_busy(PhantomQrJob, bool) override { ++calls; }
};

class CountingGeneratorView final : public QrGeneratorView {
 public:
  std::atomic<int> calls{0};
  int preview_width = 0;
  std::string content = "Kelvora upload";
  std::vector<std::string> busy;  // "+load", "-save", ... in order
  std::string qr_content() const override { return content; }
  std::string level_text() const override { return "最高 (H)"; }
  double box_size() const override { return 12; }
  double border() const override { return 4; }
  void show_preview(QrGeneratorSlot, const imaging::Image& picture) override {
    ++calls;
    preview_width = picture.width();
  }
  void show_preview_text(QrGeneratorSlot, const std::string&) override { ++calls; }
  void set_status(const std::string&) override { ++calls; }
  void set_generate_button(const std::string&, bool) override { ++calls; }
  void set_save_enabled(bool) override { ++calls; }
  void set_busy(QrGeneratorJob job, bool on) override {
    ++calls;
    busy.push_back(std::string(on ? "+" : "-") + (job == QrGeneratorJob::Load ? "load" : "save"));
  }
};

// One tool behind the same handles: its view, its presenter, and what the test asks of them.
struct Harness {
  std::shared_ptr<void> view;
  std::shared_ptr<void> presenter;
  std::function<void(const std::filesystem::path&)> load;
  std::function<imaging::ImagePtr()> picture;
  std::function<bool()> busy;
  std::function<int()> preview_width;
  std::function<int()> view_calls;
};

struct Wiring {
  ui::DialogService* dialogs;
  SubmitWork submit;
  PostToUi to_ui;
};

// A tool's services with the test's dialogs, pool and way back, its pictures
// loaded as its module loads them.
template <class Services>
Services wired(const Wiring& w, const char* load_task_id) {
  Services s;
  s.dialogs = w.dialogs;
  s.submit = w.submit;
  s.to_ui = w.to_ui;
  s.load_picture = dual_layer::testing::load_through_picker(w.submit, w.to_ui, load_task_id);
  return s;
}

Harness phantom_qr_background(const Wiring& w) {
  auto view = std::make_shared<CountingQrView>();
  auto s = wired<PhantomQrServices>(w, kPhantomQrLoadTaskId);
  auto held = std::make_shared<PhantomQrPresenter>(*view, std::move(s));
  auto* p = held.get();  // the handles do not keep the presenter alive
  return {view, held, [p](const std::filesystem::path& f) { p->load_background(f); }, [p] { return p->bg_image(); },
          [p] { return p->busy(); }, [view] { return view->preview_width; }, [view] { return view->calls.load(); }};
}

Harness phantom_tank_light(const Wiring& w) {
  auto view = std::make_shared<dual_layer::testing::RecordingTankView>();
  auto s = wired<PhantomTankServices>(w, kPhantomTankLoadTaskId);
  auto held = std::make_shared<PhantomTankPresenter>(*view, std::move(s));
  auto* p = held.get();  // the handles do not keep the presenter alive
  return {view,
          held,
          [p](const std::filesystem::path& f) { p->load_light(f); },
          [p] { return p->light_image(); },
          [p] { return p->loading(); },
          [view] { return view->pictures.count(TankSlot::Light) ? view->pictures.at(TankSlot::Light).width() : 0; },
          [view] { return view->calls; }};
}

Harness qr_generator_background(const Wiring& w) {
  auto view = std::make_shared<CountingGeneratorView>();
  auto s = wired<QrGeneratorServices>(w, kQrGeneratorLoadTaskId);
  auto held = std::make_shared<QrGeneratorPresenter>(*view, std::move(s));
  auto* p = held.get();  // the handles do not keep the presenter alive
  return {view, held, [p](const std::filesystem::path& f) { p->load_background(f); },
          [p] { return p->background_image(); }, [p] { return p->busy(); }, [view] { return view->preview_width; },
          [view] { return view->calls.load(); }};
}

struct ToolCase {
  const char* name;
  Harness (*make)(const Wiring&);
  int preview_width;  // of a 640 x 400 picture
};
const ToolCase kTools[] = {
    {"dual-layer visual tool, background", phantom_qr_background, 220},
    {"dual-background module, light picture", phantom_tank_light, 200},
    {"QR code generator, background", qr_generator_background, 200},
};

// The pictures: a 640 x 400 photo in each of first.png, second.png and
// bg.png, and the names of those the loader opened (through the open hook).
class CountingPictures {
 public:
  CountingPictures() {
    for (const char* name : {"first.png", "second.png", "bg.png"})
      EXPECT_TRUE(imaging::write_png_file(dual_layer::testing::make_photo(640, 400), dir_ / name));
    services::set_picture_open_hook_for_test([mu = mu_, opened = opened_](const std::filesystem::path& p) {
      std::lock_guard lk(*mu);
      opened->push_back(p.filename().string());
    });
  }
  ~CountingPictures() { services::set_picture_open_hook_for_test(nullptr); }
  CountingPictures(const CountingPictures&) = delete;
  CountingPictures& operator=(const CountingPictures&) = delete;
  std::filesystem::path operator()(const std::string& name) const { return dir_ / name; }
  std::vector<std::string> paths() const {
    std::lock_guard lk(*mu_);
    return *opened_;
  }

 private:
  kelvora::testing::TempDir dir_;
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> opened_ = std::make_shared<std::vector<std::string>>();
};

// One tool wired to a gated pool and a queue standing for the UI thread.
struct Rig {
  ui::ScriptedDialogService dialogs;
  UiQueue ui;
  CountingPictures opener;
  GatedPool pool;
  Harness h;  // last: the presenter goes before the pool and the queue it posts to
  explicit Rig(const ToolCase& tool)
      : h(tool.make({&dialogs, pool.submit(), [this](std::function<void()> fn) { ui.post(fn); }})) {}
};

}  // namespace

TEST(DualLayerUploadThreads, TheLoadRunsOnAWorkerRefusesASecondUploadAndComesBackToTheUiThread) {
  for (const auto& tool : kTools) {
    SCOPED_TRACE(tool.name);
    Rig rig(tool);
    auto& [dialogs, ui, opener, pool, h] = rig;
    h.load(opener("first.png"));
    EXPECT_TRUE(h.busy());
    EXPECT_FALSE(h.picture());
    // The second choice while the first is read is refused, not queued.
    h.load(opener("second.png"));
    pool.open();
    ASSERT_TRUE(ui.run_when_posted());
    EXPECT_FALSE(h.busy());
    ASSERT_TRUE(h.picture());
    EXPECT_EQ(h.picture()->width(), 640);
    EXPECT_EQ(h.preview_width(), tool.preview_width);
    EXPECT_EQ(opener.paths(), std::vector<std::string>{"first.png"});
    EXPECT_TRUE(dialogs.messages().empty());
    h.presenter.reset();
  }
}

TEST(DualLayerUploadThreads, APresenterGoneDuringItsLoadIgnoresTheLateOutcome) {
  for (const auto& tool : kTools) {
    SCOPED_TRACE(tool.name);
    Rig rig(tool);
    auto& [dialogs, ui, opener, pool, h] = rig;
    h.load(opener("first.png"));
    const int calls = h.view_calls();
    h.presenter.reset();
    pool.open();
    ASSERT_TRUE(ui.run_when_posted());
    EXPECT_EQ(h.view_calls(), calls);
    EXPECT_TRUE(dialogs.messages().empty());
  }
}

TEST(DualLayerUploadThreads, TheQrGeneratorSavesOnAWorkerAndSaysSoAfterwards) {
  kelvora::testing::TempDir dir;
  ui::ScriptedDialogService dialogs;
  UiQueue ui;
  CountingPictures pictures;
  CountingGeneratorView view;
  GatedPool pool;
  QrGeneratorServices s;
  s.dialogs = &dialogs;
  s.reader = nullptr;
  // The upload is read in place (a refused submission); the save waits for the gate.
  s.submit = [gated = pool.submit()](const std::string& id, WorkerTask work, WorkerDone done) {
    return id != kQrGeneratorLoadTaskId && gated(id, std::move(work), std::move(done));
  };
  s.to_ui = [&ui](std::function<void()> fn) { ui.post(fn); };
  s.load_picture = dual_layer::testing::load_through_picker(s.submit, s.to_ui, kQrGeneratorLoadTaskId);
  QrGeneratorPresenter presenter(view, std::move(s));
  presenter.load_background(pictures("bg.png"));
  presenter.generate_qr();
  ASSERT_TRUE(presenter.result_image());

  const auto file = dir.path() / "qr.png";
  dialogs.save_answers.push_back(file.string());
  presenter.export_result();
  EXPECT_TRUE(presenter.busy());
  EXPECT_TRUE(dialogs.messages().empty());
  pool.open();
  ASSERT_TRUE(ui.run_when_posted());
  EXPECT_FALSE(presenter.busy());
  EXPECT_EQ(view.busy, (std::vector<std::string>{"+load", "-load", "+save", "-save"}));
  ASSERT_FALSE(dialogs.messages().empty());
  EXPECT_EQ(dialogs.messages().back().message.title, "成功");
  EXPECT_EQ(dialogs.messages().back().message.message, "二维码已保存到:\n" + file.string());
  auto saved = imaging::decode_image_file(file);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->width(), 640);
}
