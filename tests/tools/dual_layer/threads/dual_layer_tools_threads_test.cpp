// The two dual-layer tools with real threads, run again under
// ThreadSanitizer: the QR code generator's render entry called on a worker
// thread before and after a generation (it only hands back the held result:
// no box, no widget, no generation), and a dual-background module destroyed
// while the shared worker pool still generates for it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "imaging/codec.hpp"
#include "services/threads/async_processor.hpp"
#include "support/temp_dir.hpp"
#include "tools/dual_layer/phantom_tank/phantom_tank_module.hpp"
#include "tools/dual_layer/qr_generator/qr_generator_module.hpp"
#include "tools/framework/framework_fakes.hpp"
#include "ui/themed/themed.hpp"

using namespace kelvora;

namespace {

class DualLayerToolThreadsTest : public kelvora::testing::FrameworkTest {
 protected:
  void TearDown() override {
    wait_until([] { return services::async_processor().get_stats().pending_tasks == 0; });
    FrameworkTest::TearDown();
  }
  std::filesystem::path write(const std::string& name, const imaging::Image& picture) {
    const auto file = dir_ / name;
    imaging::EncodeOptions fast;
    fast.png_compression = 1;
    EXPECT_TRUE(imaging::write_image_file(picture, file, fast));
    return file;
  }
  // generate_image on a thread of its own, as a pool worker calls it.
  static imaging::ImagePtr render_on_worker(tools::BaseAlgorithmModule& m, const tools::RenderSnapshot& s) {
    imaging::ImagePtr out;
    std::thread worker([&] { out = m.generate_image(s); });
    worker.join();
    return out;
  }
  kelvora::testing::TempDir dir_;
};

}  // namespace

TEST_F(DualLayerToolThreadsTest, TheQrGeneratorsRenderOnAWorkerOnlyHandsBackTheHeldResult) {
  auto m = make_tool<qr_generator::QRGeneratorModule>();
  m->finish_construction();
  m->show();
  tk().update();
  const auto& w = m->page()->widgets();
  const std::string status_before = w.status->cget("text").text();
  // Before any generation: nothing, and no box asking for content.
  EXPECT_EQ(render_on_worker(*m, m->make_snapshot()), nullptr);
  EXPECT_TRUE(window_->scripted.messages().empty());
  EXPECT_EQ(w.status->cget("text").text(), status_before);
  // The framework's own preview pass: no canvas, nothing drawn, nothing generated.
  show_and_render(m);
  EXPECT_EQ(m->current_image, nullptr);
  EXPECT_TRUE(window_->scripted.messages().empty());

  m->presenter()->load_background(write("bg.png", imaging::Image::create(imaging::Mode::RGB, 500, 400, cv::Scalar(200, 150, 90))));
  // The picture is read on a worker and arrives on the UI thread.
  ASSERT_TRUE(wait_until([&] { return !m->presenter()->busy(); }));
  w.content->delete_text("1.0");
  w.content->insert("1.0", "worker");
  m->presenter()->generate_qr();
  const auto result = m->presenter()->result_image();
  ASSERT_TRUE(result);
  const std::string status_after = w.status->cget("text").text();
  const auto boxes = window_->scripted.messages().size();
  EXPECT_EQ(render_on_worker(*m, m->make_snapshot()), result);
  EXPECT_EQ(window_->scripted.messages().size(), boxes);
  EXPECT_EQ(w.status->cget("text").text(), status_after);
  EXPECT_EQ(m->presenter()->result_image(), result);
}

TEST_F(DualLayerToolThreadsTest, ADualBackgroundModuleDestroyedDuringItsGenerationIgnoresTheLateResult) {
  auto m = make_tool<phantom_tank::PhantomTankModule>();
  m->finish_construction();
  m->presenter()->load_light(write("light.png", imaging::Image::create(imaging::Mode::RGB, 2400, 1600, cv::Scalar(200, 90, 40))));
  // Each picture is read on a worker and arrives on the UI thread.
  ASSERT_TRUE(wait_until([&] { return !m->presenter()->loading(); }));
  m->presenter()->load_dark(write("dark.png", imaging::Image::create(imaging::Mode::L, 1600, 1600, cv::Scalar(70))));
  ASSERT_TRUE(wait_until([&] { return !m->presenter()->loading(); }));
  m->presenter()->start_generation();
  ASSERT_TRUE(m->presenter()->generating());
  const auto boxes = window_->scripted.messages().size();
  const auto statuses = window_->statuses.size();
  m->destroy();
  for (auto& held : modules_)
    if (held == m) held.reset();
  std::weak_ptr<phantom_tank::PhantomTankModule> gone = m;
  m.reset();
  // The outcome comes back after the module is gone and touches nothing.
  ASSERT_TRUE(wait_until([] { return services::async_processor().get_stats().pending_tasks == 0; }));
  advance(10);
  EXPECT_EQ(window_->scripted.messages().size(), boxes);
  EXPECT_EQ(window_->statuses.size(), statuses);
  EXPECT_TRUE(gone.expired());
}
