/*
 * Compares the logger's console text, byte for byte, with the layout expected for messages, tags,
 * failures, stacks and fields. The logger is one shared object, so the fixture points it at a
 * captured stream with the threshold at Warning and undoes both afterwards; a test that needs INFO
 * or DEBUG text lowers the threshold itself. Further tests cover concurrent writers, the wrapper
 * that logs and rethrows, the choice of log folder, file statistics and level colours.
 */
#include "services/logging/logger.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/capture.hpp"
#include "support/temp_dir.hpp"

using namespace kelvora;
using namespace kelvora::services;
using kelvora::testing::CapturedStream;

namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger().set_stream(out.get());
    logger().set_threshold(LogLevel::Warning);
  }
  void TearDown() override {
    // The logger outlives the fixture, so it must let go of the stream before out is destroyed.
    logger().set_stream(nullptr);
    logger().set_threshold(LogLevel::Warning);
  }
  CapturedStream out;
};

// Builds a failure with a fixed two-frame stack, so the expected text does not depend on a real
// stack trace.
Failure failure_with_stack() {
  Failure f = Failure::of(std::runtime_error("磁盘已满"));
  f.with_stack({"  frame save_image", "  frame on_click"});
  return f;
}

}  // namespace

TEST_F(LoggerTest, LineLayout) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string expected;
  };
  // The parts come in a fixed order: level, optional tag, message, failure text, stack, then
  // fields. An empty tag gives the same line as no tag. Because fields come last, path=a.png lands
  // on the same line as the final stack frame.
  const std::vector<Case> cases = {
      {"info stays below the console", [] { info("x", "主程序"); }, ""},
      {"debug stays below the console", [] { debug("x", "主程序", {{"a", "1"}}); }, ""},
      {"warning with tag", [] { warning("x", "主程序"); }, "WARNING: [主程序] x\n"},
      {"warning without tag", [] { warning("x"); }, "WARNING: x\n"},
      {"warning with empty tag", [] { warning("x", ""); }, "WARNING: x\n"},
      {"fields in the caller's order", [] { warning("加载", "图像", {{"z", "1"}, {"a", "2"}}); },
       "WARNING: [图像] 加载 | z=1 | a=2\n"},
      {"an exception field on warning is a plain field",
       [] { warning("m", "T", {{"exception", "bad"}}); }, "WARNING: [T] m | exception=bad\n"},
      {"error with stack, fields last",
       [] { error("保存失败", "UI", failure_with_stack(), {{"path", "a.png"}}); },
       "ERROR: [UI] 保存失败 | 异常: 磁盘已满\n堆栈:\n  frame save_image\n  frame on_click | path=a.png\n"},
      {"error without stack", [] { error("保存失败", "UI", Failure::of(std::runtime_error("boom"))); },
       "ERROR: [UI] 保存失败 | 异常: boom\n"},
      {"error without failure", [] { error("保存失败"); }, "ERROR: 保存失败\n"},
      {"critical", [] { critical("崩溃", "主程序", Failure::of(std::logic_error("e")), {{"k", "v"}}); },
       "CRITICAL: [主程序] 崩溃 | 异常: e | k=v\n"},
      {"bug found is a warning", [] { log_bug_found("越界", "严重"); },
       "WARNING: [Bug] 发现 Bug: 越界 | 严重程度: 严重\n"},
      {"event functions stay below the console",
       [] {
         log_user_action("点击", "导出");
         log_module_action("加载", "qr_generator");
         log_system_event("启动");
       },
       ""},
  };
  for (const auto& c : cases) {
    // A new stream for each case keeps earlier output out of the comparison. It dies at the end of
    // the pass, so nothing may log before the next set_stream, or before TearDown after the last
    // case.
    CapturedStream s;
    logger().set_stream(s.get());
    c.call();
    EXPECT_EQ(s.text(), c.expected) << c.name;
  }
}

TEST_F(LoggerTest, InfoLevelLinesWhenShown) {
  // With the threshold lowered, the INFO and DEBUG texts can be read back.
  logger().set_threshold(LogLevel::Debug);
  // Durations are printed with three decimals, so 0.12345 becomes 0.123 and 2.0 becomes 2.000. The
  // optional third argument replaces the default tag 性能.
  log_performance("渲染", 0.12345);
  log_performance("保存", 2.0, "导出");
  log_user_action("点击", "导出");
  // Without a detail the whole 详情 part is left out, separator included; the empty detail passed to
  // log_ui_event below is dropped in the same way.
  log_user_action("点击");
  log_module_action("切换", "free_puzzle", "从 qr_generator");
  log_system_event("启动");
  log_config_change("theme", "dark", "light");
  log_image_operation("缩放", std::make_pair(800, 600), "PNG");
  log_ui_event("click", "button", "");
  EXPECT_EQ(out.text(),
            "DEBUG: [性能] 性能: 渲染 耗时 0.123 秒\n"
            "DEBUG: [导出] 性能: 保存 耗时 2.000 秒\n"
            "INFO: [用户操作] 用户操作: 点击 | 详情: 导出\n"
            "INFO: [用户操作] 用户操作: 点击\n"
            "INFO: [free_puzzle] 模块操作: 切换 | 详情: 从 qr_generator\n"
            "INFO: [系统] 系统事件: 启动\n"
            "INFO: [通用] 配置修改: theme | dark → light\n"
            "DEBUG: [图像] 操作: 缩放 | 尺寸: 800x600 | 格式: PNG\n"
            "DEBUG: [UI] UI事件: click | 控件: button\n");
}

TEST_F(LoggerTest, LogCallsPassesTheFailureOn) {
  // The explicit int return type is needed because a lambda that only throws would be deduced as
  // void. The exception must reach the caller with its type intact after being logged.
  EXPECT_THROW(log_calls("load", "图像", []() -> int { throw std::out_of_range("idx"); }), std::out_of_range);
  // A successful call hands back the result and adds nothing to the console at the Warning
  // threshold, so only the failure line is expected below.
  EXPECT_EQ(log_calls("sum", "图像", [] { return 3; }), 3);
  EXPECT_EQ(out.text(), "ERROR: [图像] 异常 load | 异常: idx\n");
}

TEST_F(LoggerTest, ParallelWritersNeverSplitALine) {
  // Each call writes two physical lines (a newline inside the message) with
  // Chinese text; every record must come back whole and exactly once.
  constexpr int kThreads = 8, kLines = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        warning("第" + std::to_string(i) + "行 甲乙丙\n续行 丁戊", "线程" + std::to_string(t), {{"i", std::to_string(i)}});
    });
  for (auto& th : threads) th.join();
  std::istringstream in(out.text());
  std::string first, second;
  std::set<std::pair<int, int>> seen;
  while (std::getline(in, first)) {
    ASSERT_TRUE(std::getline(in, second)) << first;
    // The two indexes start out unequal, so values that were never parsed cannot pass as a match.
    int t = -1, i = -1, i2 = -2;
    ASSERT_EQ(std::sscanf(first.c_str(), "WARNING: [线程%d] 第%d行 甲乙丙", &t, &i), 2) << first;
    ASSERT_EQ(std::sscanf(second.c_str(), "续行 丁戊 | i=%d", &i2), 1) << second;
    // sscanf stops counting at its last conversion, so damage after the line number would go
    // unnoticed. Rebuilding the line from the parsed values checks all of it: t=3 and i=17 must
    // give "WARNING: [线程3] 第17行 甲乙丙".
    ASSERT_EQ(first, "WARNING: [线程" + std::to_string(t) + "] 第" + std::to_string(i) + "行 甲乙丙");
    ASSERT_EQ(i, i2);
    EXPECT_TRUE(seen.insert({t, i}).second);
  }
  // Duplicates were ruled out by the insert above, so 8 × 1000 = 8000 distinct pairs means that no
  // record was lost.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(LogDir, FirstExistingChoice) {
  kelvora::testing::TempDir tmp;
  namespace fs = std::filesystem;
  const fs::path home = tmp / "home", root = tmp / "root", cwd = tmp / "cwd";
  fs::create_directories(home);
  EXPECT_EQ(compute_log_dir(home, root, cwd), root / "logs");
  EXPECT_EQ(compute_log_dir(home, "", cwd), cwd / "logs");
  // Creating AppData/Local under home changes the answer for the same arguments: it now takes
  // precedence over root, which in turn comes before cwd. An empty root is skipped.
  fs::create_directories(home / "AppData" / "Local");
  EXPECT_EQ(compute_log_dir(home, root, cwd), home / "AppData" / "Local" / "Kelvora" / "logs");
  EXPECT_FALSE(fs::exists(home / "AppData" / "Local" / "Kelvora"));  // computed, never created
}

TEST(LogStats, ListsLogFiles) {
  auto stats = logger().get_log_stats();
  ASSERT_TRUE(stats.contains("log_directory"));
  EXPECT_EQ(stats["log_directory"], logger().log_dir().string());
  EXPECT_TRUE(stats["log_files"].is_array());
}

TEST(ColoredLevel, AnsiCodes) {
  // The codes are the standard terminal sequences: 36 is cyan, 35 is magenta, and the closing 0
  // resets the colour so that later text is not tinted.
  EXPECT_EQ(colored_level_name(LogLevel::Debug), "\033[36mDEBUG\033[0m");
  EXPECT_EQ(colored_level_name(LogLevel::Critical), "\033[35mCRITICAL\033[0m");
}
