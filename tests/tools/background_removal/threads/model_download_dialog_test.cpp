// The model download prompt under Xvfb over a model store in a test folder
// whose one source is a loopback HTTPS server. The prompt blocks in its own
// event loop, so each test drives it from timers: a list of steps, each run
// once its condition holds, with clicks sent as events to the real buttons.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "core/digest.hpp"
#include "platform/files/file_lock.hpp"
#include "services/threads/async_processor.hpp"
#include "tools/background_removal/engine/model_download_job.hpp"
#include "services/net/network_failure.hpp"
#include "tools/background_removal/model_download_dialog.hpp"
#include "support/loopback_server.hpp"
#include "support/matting_model.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/controls.hpp"
#include "ui/tk_fixture.hpp"

using namespace kelvora;
using namespace kelvora::services;
using namespace kelvora::background_removal;
namespace fs = std::filesystem;
namespace th = kelvora::ui::themed;
using kelvora::testing::LoopbackServer;
using kelvora::testing::Reply;

namespace {

class ModelPromptTest : public kelvora::testing::TkTest {
 protected:
  void SetUp() override {
    TkTest::SetUp();
    scope_ = std::make_unique<ui::tk::Scope>(tk());
    tk().run({"wm", "withdraw", "."});
    cert_ = kelvora::testing::make_test_certificate(dir_.path());
    server_ = std::make_unique<LoopbackServer>(cert_);
    model_ = kelvora::testing::red_minus_blue_model();
  }
  void TearDown() override {
    server_.reset();
    services::background_manager().stop_all_tasks();
    scope_.reset();
    TkTest::TearDown();
  }

  // A store over the test folder; the entry is the test model unless `size` says otherwise.
  std::shared_ptr<background_removal::ModelStore> store(uint64_t size = 0) {
    background_removal::ModelStoreSetup setup;
    setup.model_dir = dir_ / "models";
    setup.models = {{"u2net", background_removal::ModelEntry{.fname = "u2net.onnx",
                                         .size = size ? size : model_.size(),
                                         .md5 = digest::md5_hex(model_),
                                         .sources = {server_->url("/u2net.onnx")}}}};
    setup.environment = [](const char*) { return std::nullopt; };
    setup.http.ca_file = cert_.ca_file;
    return std::make_shared<background_removal::ModelStore>(std::move(setup));
  }

  // Runs the steps in order from a timer, each once its condition holds;
  // a step that waits too long closes the dialog (the test then fails).
  struct Step {
    std::function<bool()> ready;
    std::function<void()> act;
  };
  void drive(std::vector<Step> steps) {
    steps_ = std::move(steps);
    next_ = 0;
    started_ = std::chrono::steady_clock::now();
    tick();
  }
  void tick() {
    scope_->after(20, [this] {
      if (next_ >= steps_.size()) return;
      if (std::chrono::steady_clock::now() - started_ > std::chrono::seconds(40)) {
        ADD_FAILURE() << "step " << next_ << " never became ready";
        if (tk().run({"winfo", "exists", w_.window}) == "1") tk().run({"destroy", w_.window});
        return;
      }
      if (steps_[next_].ready()) {
        steps_[next_].act();
        ++next_;
      }
      tick();
    });
  }
  bool viewable(const th::Widget* w) { return w && tk().run({"winfo", "viewable", w->path()}) == "1"; }
  void click(const th::Widget* w) {
    tk().run({"event", "generate", w->path(), "<Enter>", "-x", 5, "-y", 5});
    const std::string path = w->path();
    tk().run({"event", "generate", path, "<ButtonPress-1>", "-x", 5, "-y", 5});
    if (tk().run({"winfo", "exists", path}) == "1")  // a button that closes the dialog takes it away
      tk().run({"event", "generate", path, "<ButtonRelease-1>", "-x", 5, "-y", 5});
  }
  static std::string text(const th::Widget* w) { return w->cget("text").text(); }
  // The window manager's close box.
  void close_box() {
    const std::string cmd = tk().run({"wm", "protocol", w_.window, "WM_DELETE_WINDOW"});
    tk().run({"eval", cmd});
  }
  int toplevels() {
    auto kids = tk().split_list(tk().run({"winfo", "children", "."}));
    int n = 0;
    if (kids)
      for (const auto& k : *kids)
        if (tk().run({"winfo", "class", k}) == "Toplevel") ++n;
    return n;
  }

  kelvora::testing::TempDir dir_;
  kelvora::testing::TestCertificate cert_;
  std::unique_ptr<LoopbackServer> server_;
  std::string model_;
  std::unique_ptr<ui::tk::Scope> scope_;
  ModelPromptWidgets w_;
  std::vector<Step> steps_;
  size_t next_ = 0;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

TEST_F(ModelPromptTest, ReadyModelAnswersAtOnceWithoutAWindow) {
  fs::create_directories(dir_ / "models");
  std::ofstream(dir_ / "models" / "u2net.onnx", std::ios::binary) << model_;
  bool opened = false;
  EXPECT_TRUE(background_removal::show_model_download_prompt(tk(), "", store(), "u2net", "智能抠图",
                                         [&](const ModelPromptWidgets&) { opened = true; }));
  EXPECT_FALSE(opened);
  EXPECT_EQ(toplevels(), 0);
  EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(ModelPromptTest, TheCloseBoxBeforeAnyDownloadAnswersNo) {
  // The published size in the table: the message names it as the user sees it.
  std::string message;
  const bool ok = show_model_download_prompt(tk(), "", store(175997641), "u2net", "自由拼图的图层去背景",
                                             [&](const ModelPromptWidgets& w) {
                                               w_ = w;
                                               drive({{[&] { return viewable(w_.download); },
                                                       [&] {
                                                         message = text(w_.message);
                                                         EXPECT_EQ(tk().run({"wm", "title", w_.window}), "需要下载 AI 模型");
                                                         EXPECT_EQ(tk().run({"winfo", "width", w_.window}), "520");
                                                         keep(capture(w_.window), "model_download_prompt_light.png");
                                                         close_box();
                                                       }}});
                                             });
  EXPECT_FALSE(ok);
  EXPECT_EQ(message,
            "「自由拼图的图层去背景」需要 AI 模型 u2net（约 168 MB）。\n\n"
            "首次使用需下载一次，之后永久可用（保存在本机用户目录，不会重复下载）。\n下载过程中可以取消。");
  EXPECT_EQ(toplevels(), 0);
  EXPECT_EQ(server_->request_count(), 0u);
}

// Without a network: the failure is one sentence (never libcurl's text),
// wrapped inside the dialog, which grows to show it whole together with the
// model folder the file can be copied into by hand.
TEST_F(ModelPromptTest, WithoutANetworkTheFailureIsASentenceShownWholeWithTheModelFolder) {
  background_removal::ModelStoreSetup setup;
  setup.model_dir = dir_ / "a folder with a rather long name for the models of this test";
  setup.models = {{"u2net", background_removal::ModelEntry{.fname = "u2net.onnx",
                                       .size = model_.size(),
                                       .md5 = digest::md5_hex(model_),
                                       .sources = {"http://kelvora-model-host-for-an-offline-test.invalid/u2net.onnx"}}}};
  setup.environment = [](const char*) { return std::nullopt; };
  setup.packaged = false;
  setup.http.packaged = false;
  setup.http.use_environment_proxy = false;
  auto offline = std::make_shared<background_removal::ModelStore>(std::move(setup));
  std::string failure, hint;
  int label_asks = 0, room = 0, window_asks = 0, window_height = 0;
  const bool ok = show_model_download_prompt(
      tk(), "", offline, "u2net", "智能抠图", [&](const ModelPromptWidgets& w) {
        w_ = w;
        drive({
            {[&] { return viewable(w_.download); }, [&] { click(w_.download); }},
            {[&] { return text(w_.progress_label).rfind("❌ ", 0) == 0 && viewable(w_.folder_hint); },
             [&] {
               tk().run({"update", "idletasks"});
               failure = text(w_.progress_label);
               hint = text(w_.folder_hint);
               label_asks = std::stoi(tk().run({"winfo", "reqwidth", w_.progress_label->path()}));
               room = std::stoi(tk().run({"winfo", "width", w_.progress_label->parent()->path()}));
               window_asks = std::stoi(tk().run({"winfo", "reqheight", w_.window}));
               window_height = std::stoi(tk().run({"winfo", "height", w_.window}));
               keep(capture(w_.window), "model_download_prompt_offline.png");
               click(w_.second);  // "关闭"
             }},
        });
      });
  EXPECT_FALSE(ok);
  EXPECT_EQ(failure, "❌ kelvora-model-host-for-an-offline-test.invalid: " +
                         network_failure_text(NetworkFailure::NoNetwork));
  EXPECT_EQ(hint, "没有网络时，也可以把模型文件 u2net.onnx 复制到模型文件夹：" + offline->model_dir().string());
  EXPECT_LE(label_asks, room);
  EXPECT_LE(window_asks, window_height);
}

// Cancel while the source hangs: the dialog stays until the worker has
// stopped, then offers a retry; the retry downloads and the dialog closes by
// itself with a yes.
TEST_F(ModelPromptTest, CancelThenRetrySucceeds) {
  Reply stalled = Reply::bytes(model_);
  stalled.stall = Reply::Stall::AfterHeaders;
  server_->serve_sequence("/u2net.onnx", {stalled, Reply::bytes(model_)});
  std::vector<std::string> seen;
  const bool ok = show_model_download_prompt(
      tk(), "", store(), "u2net", "智能抠图", [&](const ModelPromptWidgets& w) {
        w_ = w;
        drive({
            {[&] { return viewable(w_.download); }, [&] { click(w_.download); }},
            {[&] { return server_->request_count() == 1 && viewable(w_.second); },
             [&] {
               seen.push_back(text(w_.download));
               click(w_.second);
             }},
            {[&] { return text(w_.download) == "📥 重试下载"; },
             [&] {
               seen.push_back(text(w_.progress_label));
               seen.push_back(text(w_.second));
               EXPECT_NE(w_.second->cget("state").text(), "disabled");
               click(w_.download);
             }},
        });
      });
  EXPECT_TRUE(ok);
  EXPECT_EQ(seen, (std::vector<std::string>{"下载中…", "❌ 已取消下载", "关闭"}));
  EXPECT_EQ(toplevels(), 0);
  EXPECT_EQ(kelvora::testing::read_file_text(dir_ / "models" / "u2net.onnx"), model_);
}

// A download of the same model already running elsewhere (the tool's panel)
// is not joined: the prompt's own is refused and "关闭" answers no.
TEST_F(ModelPromptTest, ADownloadBesideAnotherIsRefused) {
  Reply stalled = Reply::bytes(model_);
  stalled.stall = Reply::Stall::AfterHeaders;
  server_->serve("/u2net.onnx", stalled);
  auto shared = store();
  auto other = ModelDownloadJob::start(shared, "u2net", "model-download-u2net");
  ASSERT_TRUE(other);
  ASSERT_TRUE(server_->wait_for_requests(1, 30.0));
  std::string refused;
  const bool ok = show_model_download_prompt(tk(), "", shared, "u2net", "智能抠图", [&](const ModelPromptWidgets& w) {
    w_ = w;
    drive({
        {[&] { return viewable(w_.download); }, [&] { click(w_.download); }},
        {[&] { return text(w_.download) == "📥 重试下载"; },
         [&] {
           refused = text(w_.progress_label);
           click(w_.second);
         }},
    });
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(refused, "❌ 模型正在下载中，请稍后再试");
  EXPECT_EQ(server_->request_count(), 1u);
  other->join();
}

// Another window (another process) downloads the model into the same
// folder: the prompt says so while its worker waits, the window stays
// responsive, and once the other is done the prompt finds the model and
// closes with a yes, without a download of its own.
TEST_F(ModelPromptTest, ADownloadInAnotherWindowIsWaitedForThenTheModelIsReady) {
  server_->serve("/u2net.onnx", Reply::bytes(model_));
  auto shared = store();
  fs::create_directories(shared->model_dir());
  platform::FileLock other_window;
  ASSERT_EQ(other_window.try_lock(shared->download_lock_path("u2net")), platform::FileLock::Outcome::locked);
  std::string waiting;
  const bool ok = show_model_download_prompt(tk(), "", shared, "u2net", "智能抠图", [&](const ModelPromptWidgets& w) {
    w_ = w;
    drive({
        {[&] { return viewable(w_.download); }, [&] { click(w_.download); }},
        {[&] { return text(w_.progress_label) == "另一个窗口正在下载模型…"; },
         [&] {
           waiting = text(w_.progress_label);
           EXPECT_EQ(text(w_.download), "下载中…");
           // The other window puts its verified model in place and lets go.
           std::ofstream(shared->model_path("u2net"), std::ios::binary) << model_;
           other_window.unlock();
         }},
    });
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(waiting, "另一个窗口正在下载模型…");
  EXPECT_EQ(toplevels(), 0);
  EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(ModelPromptTest, CallersCanReplaceThePrompt) {
  std::vector<std::string> asked;
  auto previous = background_removal::set_model_prompt([&](ui::tk::Tk&, const std::string& parent, const std::string& model,
                                       const std::string& feature) {
    asked = {parent, model, feature};
    return false;
  });
  EXPECT_FALSE(background_removal::prompt_and_download_model(tk(), ".", "u2net", "自由拼图的图层去背景"));
  EXPECT_EQ(asked, (std::vector<std::string>{".", "u2net", "自由拼图的图层去背景"}));
  background_removal::set_model_prompt(previous);
}
