// Two windows (two processes of this test program) download the model at once
// from one loopback HTTPS server into one model folder, and one of them may be
// killed (SIGKILL) midway. The first download's reply is held after its first
// piece until the test lets it go, so a kill lands while that download writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/digest.hpp"
#include "platform/subprocess_utils.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "tools/background_removal/engine/model_dirs.hpp"
#include "tools/background_removal/engine/model_store.hpp"

using namespace kelvora;
using namespace kelvora::background_removal;
using kelvora::platform::ChildProcess;
using kelvora::testing::LoopbackServer;
using kelvora::testing::read_file_text;
using kelvora::testing::Reply;
using kelvora::testing::TempDir;
namespace fs = std::filesystem;

extern "C" char** environ;

namespace {

constexpr size_t kPiece = 65536;
constexpr const char* kWaitingText = "另一个窗口正在下载模型…";

std::string model_bytes() {
  std::string s(8 * kPiece, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = char((i * 2654435761u) >> 13);
  return s;
}

ModelStore store_over(const fs::path& folder, const std::string& url, const fs::path& ca_file, uint64_t size,
                      const std::string& md5) {
  ModelStoreSetup setup;
  setup.model_dir = folder;
  setup.models = {{"u2net", ModelEntry{.fname = "u2net.onnx", .size = size, .md5 = md5, .sources = {url}}}};
  setup.http.ca_file = ca_file;
  setup.http.use_environment_proxy = false;
  setup.http.packaged = false;
  setup.packaged = false;
  setup.environment = [](const char*) { return std::nullopt; };
  setup.settings.connect_timeout = 600;  // only the test's hold or its kill ends an attempt
  setup.settings.read_timeout = 600;
  return ModelStore(std::move(setup));
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// Child role: one window's download over the folder the parent names, each
// record and the result written as a line ("record\t<phase>\t<message>",
// "result\t<0|1>\t<message>").
TEST(ModelDownloadWindowChild, DownloadsInItsRole) {
  const std::string folder = env_or_empty("KELVORA_TEST_MODEL_FOLDER");
  if (folder.empty()) GTEST_SKIP() << "child role of the two-window download tests";
  const ModelStore store =
      store_over(folder, env_or_empty("KELVORA_TEST_MODEL_URL"), env_or_empty("KELVORA_TEST_MODEL_CA"),
                 std::stoull(env_or_empty("KELVORA_TEST_MODEL_SIZE")), env_or_empty("KELVORA_TEST_MODEL_MD5"));
  const DownloadResult result = store.download_model("u2net", [](const ModelDownloadProgress& p) {
    std::printf("record\t%s\t%s\n", p.phase.c_str(), p.message.c_str());
    std::fflush(stdout);
  });
  std::printf("result\t%d\t%s\n", result.ok ? 1 : 0, result.message.c_str());
  std::fflush(stdout);
}

namespace {

// The hold of the first reply after its first piece; later requests wait in
// the server until it is let go too (so a waiter takes over only once the
// test has reaped the window it killed).
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  bool let_go = false;
  int requests = 0;
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return let_go; });
  }
  void open() {
    {
      std::lock_guard lk(mu);
      let_go = true;
    }
    cv.notify_all();
  }
};

// One window: this program again in the child role.
struct Window {
  std::unique_ptr<ChildProcess> process;
  std::string out;
  bool killed = false;

  bool said(const std::string& line) const { return out.find(line + "\n") != std::string::npos; }
  // Reads what the window wrote so far (waits briefly on its output pipe).
  void read_some() {
    if (process && !killed) out = process->communicate(0.02).stdout_data;
  }
  std::optional<std::pair<bool, std::string>> result() const {
    const auto at = out.find("result\t");
    if (at == std::string::npos) return std::nullopt;
    const auto end = out.find('\n', at);
    return std::make_pair(out[at + 7] == '1', out.substr(at + 9, end - at - 9));
  }
};

struct WindowsCase {
  const char* name;
  int windows;
  enum class Kill { nobody, downloader, waiter } kill;
};

void PrintTo(const WindowsCase& c, std::ostream* out) { *out << c.name; }

class ModelDownloadWindows : public ::testing::TestWithParam<WindowsCase> {
 protected:
  ModelDownloadWindows() : cert(kelvora::testing::make_test_certificate(dir.path())), server(cert), model(model_bytes()) {
    fs::create_directories(folder());
    server.on_get("/u2net.onnx", [hold = hold](const kelvora::testing::ServedRequest&) {
      int request = 0;
      {
        std::lock_guard lk(hold->mu);
        request = hold->requests++;
      }
      if (request > 0) hold->wait();
      Reply reply = Reply::bytes(model_bytes());
      reply.piece_size = kPiece;
      if (request == 0)
        reply.before_piece = [hold](size_t piece) {
          if (piece == 1) hold->wait();
        };
      return reply;
    });
  }
  ~ModelDownloadWindows() override { hold->open(); }

  fs::path folder() const { return dir / "models"; }

  std::unique_ptr<ChildProcess> start_window() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["KELVORA_TEST_MODEL_FOLDER"] = folder().string();
    env["KELVORA_TEST_MODEL_URL"] = server.url("/u2net.onnx");
    env["KELVORA_TEST_MODEL_CA"] = cert.ca_file.string();
    env["KELVORA_TEST_MODEL_SIZE"] = std::to_string(model.size());
    env["KELVORA_TEST_MODEL_MD5"] = digest::md5_hex(model);
    ChildProcess::Options options;
    options.env = env;
    auto started = ChildProcess::start(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ModelDownloadWindowChild.DownloadsInItsRole"},
        options);
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(started).value() : nullptr;
  }

  // Temporary files in the model folder: the download's own while it writes.
  std::vector<std::string> temporary_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".kelvora-save-", 0) == 0) out.push_back(name);
    }
    return out;
  }
  std::vector<std::string> names_in_folder() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  kelvora::testing::TestCertificate cert;
  std::shared_ptr<Hold> hold = std::make_shared<Hold>();
  LoopbackServer server;
  const std::string model;
};

// Waits for `done` while reading the windows' output; the limit is a safety net.
bool wait_until(std::vector<Window*> windows, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    bool any_running = false;
    for (Window* w : windows) {
      w->read_some();
      any_running = any_running || !w->process->returncode();
    }
    if (!any_running) return done();  // every window ended: nothing more will come
  }
  return true;
}

}  // namespace

TEST_P(ModelDownloadWindows, OneModelWholeAndVerifiedWhateverIsKilled) {
  using Kill = WindowsCase::Kill;
  const WindowsCase c = GetParam();
  Window first, second;
  std::vector<Window*> windows = {&first};
  first.process = start_window();
  if (c.windows == 2) {
    second.process = start_window();
    windows.push_back(&second);
  }
  for (Window* w : windows) ASSERT_TRUE(w->process);

  // Midway: one window writes its temporary file and is held after the first
  // piece; the other (when there is one) has said that it waits for it.
  Window* downloader = nullptr;
  Window* waiter = nullptr;
  ASSERT_TRUE(wait_until(windows, [&] {
    const auto writing = temporary_files();
    if (writing.size() != 1 || server.request_count() != 1) return false;
    for (Window* w : windows)
      if (writing[0].rfind(".kelvora-save-" + std::to_string(w->process->pid()) + "-", 0) == 0) downloader = w;
    for (Window* w : windows)
      if (w != downloader) waiter = w;
    return downloader && (!waiter || waiter->said(std::string("record\twaiting\t") + kWaitingText));
  })) << "first window:\n" << first.out << "\nsecond window:\n" << second.out;
  const std::string left_behind = temporary_files().at(0);
  EXPECT_FALSE(fs::exists(folder() / "u2net.onnx"));

  Window* killed = c.kill == Kill::downloader ? downloader : c.kill == Kill::waiter ? waiter : nullptr;
  if (killed) {
    killed->process->kill();
    // Reaped before anything goes on: a process that is gone leaves no running PID behind.
    killed->process->wait();
    killed->killed = true;
    EXPECT_EQ(killed->process->returncode(), std::optional<int>(-9));
  }
  hold->open();
  for (Window* w : windows)
    if (!w->killed) w->out = w->process->communicate(180.0).stdout_data;

  if (c.kill == Kill::downloader && !waiter) {
    // Killed alone: no model, only its temporary file; the next start removes it.
    EXPECT_EQ(names_in_folder(), (std::vector<std::string>{left_behind, ".u2net.onnx.lock"}));  // in name order
    EXPECT_EQ(remove_abandoned_model_downloads(folder()), 1);
    EXPECT_EQ(names_in_folder(), std::vector<std::string>{".u2net.onnx.lock"});
    return;
  }
  // One model in place, whole and verified; nothing else left behind.
  EXPECT_EQ(read_file_text(folder() / "u2net.onnx"), model);
  EXPECT_EQ(names_in_folder(),
            (std::vector<std::string>{".u2net.onnx.lock", "u2net.onnx", "u2net.onnx.verify.json"}));
  const std::string saved = "模型已保存到 " + (folder() / "u2net.onnx").string();
  if (!downloader->killed) {
    EXPECT_EQ(downloader->result(), std::make_pair(true, saved)) << downloader->out;
  }
  if (waiter && !waiter->killed) {
    EXPECT_TRUE(waiter->said(std::string("record\twaiting\t") + kWaitingText)) << waiter->out;
    // It took over from a killed window, or found the model the other put in place.
    const std::string expected = downloader->killed ? saved : "模型已存在，无需下载";
    EXPECT_EQ(waiter->result(), std::make_pair(true, expected)) << waiter->out;
    if (!downloader->killed) {
      EXPECT_TRUE(waiter->said("record\tdone\t模型已存在")) << waiter->out;
    }
  }
  EXPECT_EQ(server.request_count("/u2net.onnx"), c.kill == Kill::downloader ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ModelDownloadWindows,
    ::testing::Values(WindowsCase{"two_at_once", 2, WindowsCase::Kill::nobody},
                      WindowsCase{"downloader_killed_while_another_waits", 2, WindowsCase::Kill::downloader},
                      WindowsCase{"waiter_killed", 2, WindowsCase::Kill::waiter},
                      WindowsCase{"downloader_killed_alone", 1, WindowsCase::Kill::downloader}),
    [](const auto& info) { return std::string(info.param.name); });
