// One render attempt through the launch paths, with fake worker programs
// (shell scripts started by path) that sleep, fail to parse, write nothing
// or ignore SIGTERM, and with the real application as the second render
// process of the packaged build.
#include "tools/text_3d/core/render_launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "imaging/codec.hpp"
#include "support/temp_dir.hpp"
#include "tools/text_3d/core/job_settings.hpp"
#include "tools/text_3d/core/render_worker.hpp"

using namespace kelvora;
using namespace kelvora::text_3d;
using kelvora::testing::TempDir;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

fs::path write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

bool process_gone(int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

int read_pid(const fs::path& file) {
  try {
    return std::stoi(kelvora::testing::read_file_text(file));
  } catch (...) {
    return 0;
  }
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

bool any_named(const fs::path& dir, const std::string& prefix) {
  for (const auto& n : files_in(dir))
    if (n.rfind(prefix, 0) == 0) return true;
  return false;
}

// A light request: small text, fast quality.
json light_config() {
  json c = build_preview_config(default_tool_config());
  c["text"] = "Hi";
  c["render_quality"] = "快速";
  c["font_size"] = 80;
  c["extrude_depth"] = 30;
  c["dpi"] = 120;
  c["ssaa"] = 1.0;
  return c;
}

struct Rig {
  TempDir tmp, scripts;
  std::mutex mu;
  std::vector<std::string> statuses;
  std::vector<json> in_process_configs;
  bool in_process_result = true;

  LaunchSettings settings(LaunchOrder order) {
    LaunchSettings s;
    s.order = order;
    s.temp_dir = tmp.path();
    s.worker_program = scripts / "missing_worker";
    s.application = scripts / "missing_application";
    // A stand-in for the renderer inside the application: a 7 x 5 picture.
    s.render_in_process = [this](const json& cfg, const fs::path& out) {
      std::lock_guard<std::mutex> lock(mu);
      in_process_configs.push_back(cfg);
      if (!in_process_result) return false;
      auto img = imaging::Image::create(imaging::Mode::RGBA, 7, 5, cv::Scalar(10, 20, 30, 255));
      return static_cast<bool>(imaging::write_image_file(img, out));
    };
    return s;
  }
  std::unique_ptr<RenderLauncher> launcher(LaunchSettings s) {
    return std::make_unique<RenderLauncher>(std::move(s), [this](const std::string& t) {
      std::lock_guard<std::mutex> lock(mu);
      statuses.push_back(t);
    });
  }
  bool saw(const std::string& status) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
  }
};

}  // namespace

// A run from the source tree: every failure of the worker program but the
// time-out leads to the reduced render inside the application.
TEST(RenderLaunch, SourceRunFallsBackToTheReducedRenderInsideTheApplication) {
  struct Case {
    const char* name;
    const char* script;  // nullptr: no worker program at all
    const char* log_line;  // expected in P.log; nullptr: no log
  };
  const Case cases[] = {
      {"missing worker", nullptr, nullptr},
      {"unreadable configuration", "echo \"[Worker] 解析配置失败: broken\"; exit 2", "[Worker] 解析配置失败: broken"},
      {"exit 0 without a picture", "echo done; echo oops >&2; exit 0", "done\n\n[stderr]\noops\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto s = rig.settings(LaunchOrder::worker_program_first);
    if (c.script) s.worker_program = write_script(rig.scripts / "worker", c.script);
    auto launcher = rig.launcher(s);
    const json cfg = light_config();
    const auto img = launcher->render_once(cfg, false);
    EXPECT_EQ(img.width(), 7);
    EXPECT_EQ(img.mode, imaging::Mode::RGBA);
    EXPECT_TRUE(rig.saw("🚀 启动渲染进程..."));
    EXPECT_TRUE(rig.saw("⚠️ 渲染进程不可用，已切换为进程内渲染…"));
    ASSERT_EQ(rig.in_process_configs.size(), 1u);
    EXPECT_EQ(rig.in_process_configs[0], build_reduced_config(cfg));
    // The configuration file is gone, P too; the log stays.
    EXPECT_FALSE(any_named(rig.tmp.path(), "text3d_cfg_"));
    bool log_found = false;
    for (const auto& n : files_in(rig.tmp.path())) {
      EXPECT_EQ(n.find(".png.log") == std::string::npos, n.find(".png") == std::string::npos) << n;
      if (n.size() > 4 && n.substr(n.size() - 4) == ".log") {
        log_found = true;
        if (c.log_line) {
          EXPECT_NE(kelvora::testing::read_file_text(rig.tmp / n).find(c.log_line), std::string::npos);
        }
      }
    }
    EXPECT_EQ(log_found, c.log_line != nullptr);
  }
}

// Past its time limit a child is asked to end, killed when it ignores that,
// and reaped; the caller gets the time-out, no log is written and the
// configuration file is gone. The fallback does not run.
TEST(RenderLaunch, TimeOutEndsEvenAChildDeafToSigterm) {
  Rig rig;
  auto s = rig.settings(LaunchOrder::worker_program_first);
  s.timeout_seconds = 1.0;
  const fs::path pid_file = rig.scripts / "pid";
  s.worker_program =
      write_script(rig.scripts / "worker", "trap '' TERM\necho $$ > " + pid_file.string() + "\necho working\nsleep 60");
  auto launcher = rig.launcher(s);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(launcher->render_once(light_config(), false), RenderTimeoutError);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 9.0);  // one second, at most five of grace, then the kill
  EXPECT_TRUE(process_gone(read_pid(pid_file)));
  EXPECT_FALSE(launcher->has_active_child());
  EXPECT_TRUE(rig.in_process_configs.empty());
  EXPECT_TRUE(files_in(rig.tmp.path()).empty());  // no configuration, no picture, no log
}

// The tool closing while a child renders: the child ends within about two
// seconds (SIGTERM ignored, so killed), and nothing falls back afterwards.
TEST(RenderLaunch, ShutdownMidRenderEndsTheChildWithinTwoSeconds) {
  Rig rig;
  auto s = rig.settings(LaunchOrder::worker_program_first);
  s.worker_program = write_script(rig.scripts / "worker", "trap '' TERM\nsleep 60");
  auto launcher = rig.launcher(s);
  std::atomic<bool> threw{false}, cancelled{false};
  std::thread render([&] {
    try {
      launcher->render_once(light_config(), false);
    } catch (const RenderCancelledError&) {
      cancelled = true;  // a cancel, which the tool does not report as a failure
    } catch (...) {
      threw = true;
    }
  });
  const auto wait_start = std::chrono::steady_clock::now();
  while (launcher->active_pid() == 0 &&
         std::chrono::steady_clock::now() - wait_start < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int pid = launcher->active_pid();
  ASSERT_GT(pid, 0);
  const auto t0 = std::chrono::steady_clock::now();
  launcher->shutdown();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.8);
  EXPECT_TRUE(process_gone(pid));
  render.join();
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(threw);
  EXPECT_TRUE(rig.in_process_configs.empty());
  EXPECT_FALSE(launcher->has_active_child());
}

// The packaged build: a failed render inside the application goes to a second
// process of the application itself (the real executable and its worker
// flag), which renders the unreduced configuration.
TEST(RenderLaunch, PackagedOrderFallsBackToTheApplicationsOwnRenderProcess) {
  Rig rig;
  rig.in_process_result = false;
  auto s = rig.settings(LaunchOrder::in_process_first);
  s.application = KELVORA_APPLICATION;
  auto launcher = rig.launcher(s);
  const json cfg = light_config();
  const auto img = launcher->render_once(cfg, false);
  EXPECT_TRUE(rig.saw("⚠️ 进程内渲染失败，改用独立渲染进程重试…"));
  ASSERT_EQ(rig.in_process_configs.size(), 1u);
  EXPECT_EQ(rig.in_process_configs[0], build_reduced_config(cfg));
  // The same picture the renderer gives for the unreduced configuration.
  TempDir here;
  ASSERT_TRUE(render_3d_text_in_process(cfg, here / "direct.png"));
  const auto direct = load_rendered_image(here / "direct.png");
  ASSERT_EQ(img.width(), direct.width());
  ASSERT_EQ(img.height(), direct.height());
  EXPECT_EQ(cv::norm(img.mat, direct.mat, cv::NORM_INF), 0.0);
  // P is gone; its progress stills stay.
  for (const auto& n : files_in(rig.tmp.path())) EXPECT_NE(n.find(".stage"), std::string::npos) << n;
}

// What the second process answers decides the failure text.
TEST(RenderLaunch, SpawnedProcessAnswersBecomeFailureTexts) {
  struct Case {
    const char* name;
    const char* script;
    const char* failure;
  };
  const Case cases[] = {
      {"ok false, empty error", "cat > /dev/null; echo '{\"ok\": false, \"error\": \"\"}'; exit 1", "渲染子进程执行失败"},
      {"ok false, an error", "cat > /dev/null; echo '{\"ok\": false, \"error\": \"字体坏了\"}'; exit 1", "字体坏了"},
      {"no answer, exit 3", "cat > /dev/null; exit 3", "渲染子进程退出码异常: 3"},
      {"no answer, exit 0, no picture", "cat > /dev/null; exit 0", "not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.in_process_result = false;
    auto s = rig.settings(LaunchOrder::in_process_first);
    s.application = write_script(rig.scripts / "app", c.script);
    auto launcher = rig.launcher(s);
    try {
      launcher->render_once(light_config(), false);
      ADD_FAILURE() << "no failure";
    } catch (const RenderTimeoutError&) {
      ADD_FAILURE() << "time-out";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
    }
  }
}
