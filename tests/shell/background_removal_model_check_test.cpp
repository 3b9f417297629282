// The background removal tool's model panel in the whole application under
// Xvfb, with a model file larger than the published one that has not been
// verified yet: the panel's check hashes it on a worker while the window
// stays live (a 100 ms Tk heartbeat keeps beating while the test holds the
// check before its hash), shows the ready face when the answer comes, and
// never hashes the unchanged file again; a window closed while the check runs
// takes no late answer.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/digest.hpp"
#include "services/threads/async_processor.hpp"
#include "tools/background_removal/engine/model_store.hpp"
#include "shell/background_removal_model_fixture.hpp"
#include "support/tcl_heartbeat.hpp"
#include "tools/background_removal/background_removal_module.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/controls.hpp"

using namespace kelvora;
namespace br = kelvora::background_removal;
namespace fs = std::filesystem;

namespace {

// Larger than the published model (176 MB), so that hashing it takes most of
// a second even on a fast machine.
constexpr uint64_t kModelSize = 400000000;

class BackgroundRemovalModelCheckTest : public kelvora::testing::RemovalModelRoadTest {
 protected:
  void SetUp() override {
    RemovalModelRoadTest::SetUp();
    use_model("", kModelSize);
    gate_->hold_from_now();
  }

  bool ready_face() {
    return text_of(tool_->widgets().model_status_label).rfind("✅ 模型已就绪：u2net（", 0) == 0;
  }
};

}  // namespace

TEST_F(BackgroundRemovalModelCheckTest, TheCheckHashesOnAWorkerWhileTheWindowBeatsAndShowsTheAnswerWhenItComes) {
  start();
  start_heartbeat();
  open_tool();
  // The panel was built before the answer could come: its check runs on a worker.
  const bool answered_at_once = ready_face();
  // The UI thread stays free while the check waits to hash the file.
  ASSERT_NO_FATAL_FAILURE(window_beats_while_hash_is_held(1));
  EXPECT_FALSE(ready_face());
  ASSERT_TRUE(pump_until([&] { return ready_face(); }, 60.0)) << text_of(tool_->widgets().model_status_label);
  EXPECT_FALSE(answered_at_once);
  EXPECT_EQ(text_of(tool_->widgets().btn_process), "🚀 开始智能抠图");
  EXPECT_TRUE(enabled(tool_->widgets().btn_process));
  EXPECT_TRUE(enabled(tool_->widgets().btn_batch));
  EXPECT_EQ(store_->readiness_hashes(), 1u);

  // The unchanged file is not hashed again: a mode change answers at once.
  tool_->select_preset_mode("通用");
  EXPECT_TRUE(ready_face());
  tool_->refresh_model_status();
  EXPECT_EQ(store_->readiness_hashes(), 1u);

  // A file rewritten behind the panel's back (same size, one byte changed) is
  // hashed again on the worker and shown as missing when the answer comes.
  {
    const int fd = ::open(model_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "!", 1, 4096), 1);
    ::close(fd);
    const auto later = fs::last_write_time(model_) + std::chrono::seconds(3);
    fs::last_write_time(model_, later);  // seen whatever the file system's clock granularity
  }
  tool_->refresh_model_status();
  EXPECT_TRUE(ready_face());  // the old face stays until the answer comes
  ASSERT_NO_FATAL_FAILURE(window_beats_while_hash_is_held(2));
  EXPECT_TRUE(ready_face());
  ASSERT_TRUE(pump_until([&] { return text_of(tool_->widgets().btn_process) == "⚠️ 请先下载模型"; }, 60.0));
  EXPECT_EQ(text_of(tool_->widgets().model_status_label).rfind("⚠️ 当前模式需要模型 u2net（", 0), 0u);
  EXPECT_FALSE(enabled(tool_->widgets().btn_process));
  EXPECT_FALSE(enabled(tool_->widgets().btn_batch));
  EXPECT_EQ(store_->readiness_hashes(), 2u);
}

// Closing the window while the check hashes: closing waits for the check's
// thread, and its answer, posted to a page that is gone, does nothing.
TEST_F(BackgroundRemovalModelCheckTest, AWindowClosedWhileTheCheckRunsTakesNoLateAnswer) {
  start();
  open_tool();
  ASSERT_FALSE(ready_face());
  ASSERT_TRUE(pump_until([&] { return gate_->arrived() >= 1; }, 60.0));
  gate_->release_one();
  tk().run({"eval", tk().run({"wm", "protocol", ".", "WM_DELETE_WINDOW"})});
  EXPECT_TRUE(window_->is_closing());
  EXPECT_FALSE(background_task_running("background_removal_model_check"));
  EXPECT_EQ(store_->readiness_hashes(), 1u);
  pump_until([&] { return tool_->destroyed(); });
  EXPECT_TRUE(tool_->destroyed());
}
