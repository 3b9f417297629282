// The picked-picture loader with a real worker pool (run under
// ThreadSanitizer too): picks made back to back while earlier ones are still
// decoding deliver only the last one, once, on the UI thread; a tool
// destroyed while its picture is still being prepared is never called back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "imaging/codec.hpp"
#include "services/files/failure_words.hpp"
#include "services/threads/async_processor.hpp"
#include "services/threads/call_marshaller.hpp"
#include "support/temp_dir.hpp"
#include "tools/framework/framework_fakes.hpp"
#include "tools/framework/picture_pick.hpp"

using namespace kelvora;
using namespace kelvora::tools;
using kelvora::testing::FakeHostWindow;
using kelvora::testing::FlatTool;

namespace {

// Holds the workers inside `prepare` until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};
  void pass() {
    std::unique_lock lk(mu);
    ++waiting;
    cv.wait(lk, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

class PictureLoaderThreads : public kelvora::testing::RealPoolTest {
 protected:
  void SetUp() override {
    workers_ = 5;  // three held in `prepare` and room for the fourth pick
    RealPoolTest::SetUp();
    for (int i = 0; i < 4; ++i) {
      files_[i] = dir_.path() / ("pick" + std::to_string(i) + ".png");
      ASSERT_TRUE(imaging::write_image_file(
          imaging::Image::create(imaging::Mode::RGB, 40 + i, 30, cv::Scalar(10 * i, 0, 0)), files_[i]));
    }
  }
  // Fires the window's due calls until `done` holds (real time, generous bound).
  bool wait_until(const std::function<bool()>& done, double seconds = 60.0) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
      if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) return false;
      timers_->advance(0);
      tk().update();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  kelvora::testing::TempDir dir_;
  std::filesystem::path files_[4];
};

}  // namespace

TEST_F(PictureLoaderThreads, OnlyTheLastOfPicksMadeBackToBackArrivesOnceOnTheUiThread) {
  auto tool = BaseAlgorithmModule::create<FlatTool>(".design", ".function", *window_);
  PictureLoader loader(*tool, "test_pick");
  Gate gate;
  const auto ui_thread = std::this_thread::get_id();
  std::atomic<int> prepared{0};
  int delivered = 0;
  PickedPicture last;
  bool on_ui_thread = true;
  for (int i = 0; i < 4; ++i) {
    // The first three wait in `prepare` until the fourth has been picked.
    auto prepare = [&gate, &prepared, i](imaging::Image picture) {
      ++prepared;
      if (i < 3) gate.pass();
      return picture;
    };
    loader.load(files_[i], prepare, [&](const PickedPicture& picked) {
      ++delivered;
      last = picked;
      on_ui_thread = on_ui_thread && std::this_thread::get_id() == ui_thread;
    });
    EXPECT_TRUE(loader.loading());
  }
  ASSERT_TRUE(wait_until([&] { return !loader.loading(); }));
  gate.release();
  ASSERT_TRUE(wait_until([&] { return prepared.load() == 4 && processor_->get_stats().pending_tasks == 0; }));
  // Late results of the first three are let go.
  for (int i = 0; i < 50; ++i) wait_until([] { return true; });
  EXPECT_EQ(delivered, 1);
  EXPECT_TRUE(on_ui_thread);
  ASSERT_TRUE(last.picture);
  EXPECT_EQ(last.path, files_[3]);
  EXPECT_EQ(last.picture->width(), 43);
  EXPECT_EQ(last.source_width, 43);
  tool->destroy();
}

TEST_F(PictureLoaderThreads, AToolDestroyedWhileItsPictureIsPreparedIsNeverCalledBack) {
  auto tool = BaseAlgorithmModule::create<FlatTool>(".design", ".function", *window_);
  auto loader = std::make_unique<PictureLoader>(*tool, "test_pick");
  Gate gate;
  std::atomic<bool> called{false};
  loader->load(files_[0], [&gate](imaging::Image picture) {
    gate.pass();
    return picture;
  }, [&](const PickedPicture&) { called = true; });
  ASSERT_TRUE(wait_until([&] { return gate.waiting.load() == 1; }));
  // The tool goes the way a tool goes: its loader with it, then the module.
  loader.reset();
  tool->destroy();
  tool.reset();
  gate.release();
  ASSERT_TRUE(wait_until([&] { return processor_->get_stats().pending_tasks == 0; }));
  for (int i = 0; i < 50; ++i) wait_until([] { return true; });
  EXPECT_FALSE(called.load());
}

// A file that fails comes back with the user's words, on the UI thread too.
TEST_F(PictureLoaderThreads, AFailedPickArrivesWithTheUsersWords) {
  auto tool = BaseAlgorithmModule::create<FlatTool>(".design", ".function", *window_);
  PictureLoader loader(*tool, "test_pick");
  const auto empty = dir_.path() / "empty.png";
  { std::ofstream(empty, std::ios::binary); }
  std::optional<PickedPicture> got;
  loader.load(empty, nullptr, [&](const PickedPicture& picked) { got = picked; });
  ASSERT_TRUE(wait_until([&] { return got.has_value(); }));
  EXPECT_FALSE(got->picture);
  EXPECT_EQ(got->failure_words, "无法打开图像文件: " + services::failure_words(services::FileFailure::Empty));
  EXPECT_FALSE(got->failure_detail.empty());
  tool->destroy();
}

// A batch is opened and prepared off the UI thread and arrives once, in the
// order of its paths with a failure in its place; a batch still loading when
// a single pick follows is replaced by it.
TEST_F(PictureLoaderThreads, ABatchArrivesInOrderAndALaterPickReplacesIt) {
  auto tool = BaseAlgorithmModule::create<FlatTool>(".design", ".function", *window_);
  PictureLoader loader(*tool, "test_batch");
  const auto ui_thread = std::this_thread::get_id();
  const auto empty = dir_.path() / "empty.png";
  { std::ofstream(empty, std::ios::binary); }
  std::atomic<bool> prepared_on_ui{false};
  auto prepare = [&](imaging::Image picture) {
    if (std::this_thread::get_id() == ui_thread) prepared_on_ui = true;
    return picture;
  };
  std::optional<std::vector<PickedPicture>> got;
  int deliveries = 0;
  loader.load_many({files_[2], empty, files_[0]}, prepare, [&](const std::vector<PickedPicture>& picked) {
    ++deliveries;
    got = picked;
  });
  ASSERT_TRUE(wait_until([&] { return !loader.loading(); }));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(deliveries, 1);
  EXPECT_FALSE(prepared_on_ui.load());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].path, files_[2]);
  ASSERT_TRUE((*got)[0].picture);
  EXPECT_EQ((*got)[0].picture->width(), 42);
  EXPECT_FALSE((*got)[1].picture);
  EXPECT_EQ((*got)[1].failure_words, "无法打开图像文件: " + services::failure_words(services::FileFailure::Empty));
  ASSERT_TRUE((*got)[2].picture);
  EXPECT_EQ((*got)[2].picture->width(), 40);

  // A batch held on its worker, then a single pick: only the single one arrives.
  Gate gate;
  bool batch_arrived = false;
  std::optional<PickedPicture> single;
  loader.load_many({files_[1], files_[3]}, [&gate](imaging::Image picture) {
    gate.pass();
    return picture;
  }, [&](const std::vector<PickedPicture>&) { batch_arrived = true; });
  ASSERT_TRUE(wait_until([&] { return gate.waiting.load() == 1; }));
  loader.load(files_[3], nullptr, [&](const PickedPicture& picked) { single = picked; });
  ASSERT_TRUE(wait_until([&] { return single.has_value(); }));
  gate.release();
  ASSERT_TRUE(wait_until([&] { return processor_->get_stats().pending_tasks == 0; }));
  for (int i = 0; i < 50; ++i) wait_until([] { return true; });
  EXPECT_FALSE(batch_arrived);
  EXPECT_EQ(single->path, files_[3]);
  tool->destroy();
}
