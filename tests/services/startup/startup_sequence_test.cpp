/*
 * Drives the complete start-up sequence through fake steps and checks the order of calls, the exit
 * code and which failures are fatal. process_entry calls the steps, turns exceptions into exit
 * codes and finishes through force_process_exit. FakeSteps records what was called and throws
 * where a test asks for it, so a case needs just a set-up function and an expected trace. Failures
 * of the widget layer, main window or event loop generally end the program with code 1, while
 * failures of optional steps are reported, replaced by a fallback or passed over.
 */
#include "services/startup/startup_sequence.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace kelvora;
using namespace kelvora::services;

namespace {

// Records every step; a step named in `fail` throws the failure given for it.
class FakeSteps : public StartupSteps {
 public:
  std::vector<std::string> trace;
  // Texts are kept apart from the trace, by channel: console lines, dialogs as "title|message",
  // logger lines with level and tag, and raw text meant for both output streams.
  std::vector<std::string> console, dialogs, logs, raw;
  // Keys must equal the full trace name, including a suffix, as in "timing:75".
  std::map<std::string, std::function<void()>> fail;
  GuardOutcome guard = GuardOutcome::acquired;
  // With a value set, the run ends right after the worker check with that value as exit code,
  // before the single-instance guard is asked.
  std::optional<int> worker_child;
  bool init_ok = true;
  bool is_packaged = false;
  // Stays empty until an exit is requested, so a test can tell a missing exit call from an exit
  // with code 0.
  std::optional<int> exited;
  double clock = 100.0;

  void step(const std::string& name) {
    trace.push_back(name);
    // The name is recorded before the failure is thrown, so a failing step still appears in the
    // expected trace.
    if (auto it = fail.find(name); it != fail.end()) it->second();
  }
  std::optional<int> run_worker_child_if_any() override {
    step("worker_child_check");
    return worker_child;
  }
  GuardOutcome acquire_single_instance() override {
    step("single_instance");
    return guard;
  }
  // Not recorded in the trace, so the sequence may ask this at any point without changing the
  // expected order.
  bool packaged() const override { return is_packaged; }
  void configure_model_dirs() override { step("model_dirs"); }
  void write_numeric_environment() override { step("numeric_environment"); }
  // Each reading moves the time on by 0.75 s, so the duration depends on the number of readings:
  // start and end taken with none between give 0.75 s. Another reading in that span would turn
  // "timing:75" into "timing:150" and break the expected traces.
  double now() override { return clock += 0.75; }
  void init_performance_optimization() override { step("memory_monitor"); }
  void start_preload_thread() override { step("preload_thread"); }
  void route_console_through_filter() override { step("console_filter"); }
  void enable_silent_mode() override { step("output_muting"); }
  StartupLogger load_logger() override {
    // A failure planned for this step is thrown before the logger exists, so the caller must then
    // continue without it.
    step("logger");
    StartupLogger l;
    // The callbacks capture this, so the logger may be used no longer than the FakeSteps object
    // lives.
    l.info = [this](const std::string& m, const std::string& t) { logs.push_back("INFO[" + t + "] " + m); };
    l.warning = [this](const std::string& m, const std::string& t, const std::string&) {
      logs.push_back("WARNING[" + t + "] " + m);
    };
    l.critical = [this](const std::string& m, const std::string& t, const std::string&) {
      logs.push_back("CRITICAL[" + t + "] " + m);
    };
    l.log_system_event = [this](const std::string& e, const std::string& d) { logs.push_back("EVENT " + e + ": " + d); };
    return l;
  }
  void start_numeric_setup_thread() override { step("numeric_thread"); }
  void load_widget_layer() override { step("widget_layer"); }
  void apply_toolkit_theme() override { step("theme"); }
  void set_builtin_theme(const std::string& n) override { step("builtin_theme:" + n); }
  void apply_appearance() override { step("appearance"); }
  void configure_image_decode_limits() override { step("decode_limits"); }
  void apply_scroll_wheel_tuning() override { step("wheel_tuning"); }
  bool startup_initialization() override {
    step("data_folders");
    return init_ok;
  }
  void initialize_data_paths() override { step("data_paths"); }
  void create_main_window() override { step("main_window"); }
  // The seconds become whole hundredths to give a stable name: 0.75 * 100 is 75, hence
  // "timing:75". The cast drops any remaining fraction.
  void record_startup_timing(double s) override { step("timing:" + std::to_string(static_cast<int>(s * 100))); }
  void run_event_loop() override { step("event_loop"); }
  void console_print(const std::string& l) override { console.push_back(l); }
  void print_to_stdout_and_stderr(const std::string& t) override { raw.push_back(t); }
  void show_startup_error_dialog(const std::string& title, const std::string& m) override {
    dialogs.push_back(title + "|" + m);
  }
  // Returns at once to keep the tests fast, and bypasses step(), so no failure can be planned for
  // it.
  void sleep_seconds(double) override { trace.push_back("sleep"); }
  // Unlike a real process exit this returns, which lets process_entry hand its code back to the
  // test. The code is kept twice, in the trace for its position and in exited for its value.
  void force_process_exit(int code) override {
    trace.push_back("force_exit:" + std::to_string(code));
    exited = code;
  }
};

// The calls of a normal run, in order. "output_muting", "builtin_theme:green" and "data_paths" are
// not here because they are fallbacks that run after another step has failed.
const std::vector<std::string> kFullTrace = {
    "worker_child_check", "single_instance", "model_dirs", "numeric_environment", "memory_monitor",
    "preload_thread", "console_filter", "logger", "numeric_thread", "widget_layer", "theme", "appearance",
    "decode_limits", "wheel_tuning", "data_folders", "main_window", "timing:75", "event_loop", "force_exit:0"};

// Works on a copy, so kFullTrace stays intact, and removes each entry equal to name.
std::vector<std::string> without(std::vector<std::string> v, const std::string& name) {
  std::erase(v, name);
  return v;
}

template <typename E>
std::function<void()> throws(const char* what) {
  // Only the pointer is captured, so the text must live as long as the returned function; the
  // string literals passed here do.
  return [what] { throw E(what); };
}

}  // namespace

TEST(StartupSequence, StepsRunInOrderAndANormalCloseEndsWithZero) {
  FakeSteps s;
  EXPECT_EQ(process_entry(s), 0);
  EXPECT_EQ(s.trace, kFullTrace);
  // The whole list is compared, so an added, missing or reordered log line fails the test as well.
  EXPECT_EQ(s.logs, (std::vector<std::string>{
                        "EVENT 程序启动: Kelvora开始启动", "INFO[主程序] 正在启动Kelvora...", "INFO[主程序] 启动初始化成功",
                        "INFO[主程序] 正在创建主窗口...", "INFO[主程序] 主窗口创建成功",
                        "INFO[主程序] 程序启动完成，耗时: 0.75秒", "INFO[主程序] 启动主循环...", "INFO[主程序] 主循环结束"}));
  EXPECT_TRUE(s.dialogs.empty());
}

TEST(StartupSequence, EarlyEnds) {
  struct Case {
    const char* what;
    std::function<void(FakeSteps&)> setup;
    std::vector<std::string> trace;
    int code;
  };
  // Exit requests map to codes by their content: a number passes through, so 7 gives 7, no code
  // gives 0, and a text gives 1. A console interrupt ends with 0 both during start-up and in the
  // event loop.
  const Case cases[] = {
      {"second instance", [](FakeSteps& s) { s.guard = GuardOutcome::another_instance; },
       {"worker_child_check", "single_instance", "force_exit:0"}, 0},
      {"worker child runs before the guard", [](FakeSteps& s) { s.worker_child = 5; },
       {"worker_child_check", "force_exit:5"}, 5},
      {"toolkit absent", [](FakeSteps& s) { s.fail["widget_layer"] = throws<WidgetLayerAbsent>("no display"); },
       {"worker_child_check", "single_instance", "model_dirs", "numeric_environment", "memory_monitor",
        "preload_thread", "console_filter", "logger", "numeric_thread", "widget_layer", "force_exit:1"},
       1},
      {"toolkit fails otherwise", [](FakeSteps& s) { s.fail["widget_layer"] = throws<std::runtime_error>("bad"); },
       {"worker_child_check", "single_instance", "model_dirs", "numeric_environment", "memory_monitor",
        "preload_thread", "console_filter", "logger", "numeric_thread", "widget_layer", "force_exit:1"},
       1},
      {"main window fails",
       [](FakeSteps& s) { s.fail["main_window"] = throws<std::runtime_error>("no fonts"); },
       {"worker_child_check", "single_instance", "model_dirs", "numeric_environment", "memory_monitor",
        "preload_thread", "console_filter", "logger", "numeric_thread", "widget_layer", "theme", "appearance",
        "decode_limits", "wheel_tuning", "data_folders", "main_window", "force_exit:1"},
       1},
      {"Ctrl+C during start-up", [](FakeSteps& s) { s.fail["decode_limits"] = [] { throw ConsoleInterrupt(); }; },
       {"worker_child_check", "single_instance", "model_dirs", "numeric_environment", "memory_monitor",
        "preload_thread", "console_filter", "logger", "numeric_thread", "widget_layer", "theme", "appearance",
        "decode_limits", "force_exit:0"},
       0},
      {"Ctrl+C in the event loop", [](FakeSteps& s) { s.fail["event_loop"] = [] { throw ConsoleInterrupt(); }; },
       without(kFullTrace, "force_exit:0"), 0},
      {"exit request with a code", [](FakeSteps& s) { s.fail["event_loop"] = [] { throw ExitRequest(7); }; },
       without(kFullTrace, "force_exit:0"), 7},
      {"exit request without a code", [](FakeSteps& s) { s.fail["main_window"] = [] { throw ExitRequest(); }; },
       {"worker_child_check", "single_instance", "model_dirs", "numeric_environment", "memory_monitor",
        "preload_thread", "console_filter", "logger", "numeric_thread", "widget_layer", "theme", "appearance",
        "decode_limits", "wheel_tuning", "data_folders", "main_window", "force_exit:0"},
       0},
      {"exit request with text", [](FakeSteps& s) { s.fail["event_loop"] = [] { throw ExitRequest(std::nullopt, false); }; },
       without(kFullTrace, "force_exit:0"), 1},
      {"event loop fails", [](FakeSteps& s) { s.fail["event_loop"] = throws<std::runtime_error>("boom"); },
       without(kFullTrace, "force_exit:0"), 1},
      {"destroyed-application complaint is swallowed",
       [](FakeSteps& s) {
         // This is the same exception type as in the case above, which ends with 1. The text alone
         // makes the difference: it is recognised as a window already closed, and the code becomes
         // 0.
         s.fail["event_loop"] = throws<std::runtime_error>(
             "can't invoke \"wm\" command: application has been destroyed");
       },
       without(kFullTrace, "force_exit:0"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSteps s;
    c.setup(s);
    auto expected = c.trace;
    // Traces made with without() lack the exit step, so it is added from the code: the request
    // with 7 gets "force_exit:7". Traces that already end with an exit step are left as written.
    if (expected.back().rfind("force_exit", 0) != 0) expected.push_back("force_exit:" + std::to_string(c.code));
    EXPECT_EQ(process_entry(s), c.code);
    EXPECT_EQ(s.trace, expected);
    // The code given to the exit call must agree with the one process_entry returned.
    EXPECT_EQ(s.exited, c.code);
  }
}

TEST(StartupSequence, FailuresThatStartUpSurvives) {
  struct Case {
    const char* what;
    std::function<void(FakeSteps&)> setup;
    std::vector<std::string> trace;  // full trace with these differences
    std::string console_or_log;      // a line that must appear ("" for none)
  };
  // Swaps one entry for several at the same place: erase returns the position after the removed
  // entry, and the new ones go in there. For "theme" this puts "builtin_theme:green" directly
  // behind the failed step. The entry at must exist in v, because erasing the end iterator is
  // undefined.
  auto replace = [](std::vector<std::string> v, const std::string& at, std::vector<std::string> with) {
    auto it = std::find(v.begin(), v.end(), at);
    it = v.erase(it);
    v.insert(it, with.begin(), with.end());
    return v;
  };
  const Case cases[] = {
      {"model folder", [](FakeSteps& s) { s.fail["model_dirs"] = throws<std::runtime_error>("x"); }, kFullTrace, ""},
      {"memory monitor", [](FakeSteps& s) { s.fail["memory_monitor"] = throws<std::runtime_error>("x"); }, kFullTrace,
       ""},
      {"console filter missing: output muting instead",
       [](FakeSteps& s) { s.fail["console_filter"] = throws<ComponentMissing>("x"); },
       replace(kFullTrace, "console_filter", {"console_filter", "output_muting"}), ""},
      {"logger missing: quiet logger", [](FakeSteps& s) { s.fail["logger"] = throws<ComponentMissing>("x"); },
       kFullTrace, ""},
      {"numeric thread", [](FakeSteps& s) { s.fail["numeric_thread"] = throws<std::runtime_error>("no threads"); },
       kFullTrace, "[WARNING] 数值库初始化线程启动失败: no threads"},
      {"theme: built-in green instead", [](FakeSteps& s) { s.fail["theme"] = throws<std::runtime_error>("x"); },
       replace(kFullTrace, "theme", {"theme", "builtin_theme:green"}), ""},
      {"decode limits",
       [](FakeSteps& s) { s.fail["decode_limits"] = throws<std::runtime_error>("bad value"); }, kFullTrace,
       "[WARNING] 图像解码上限设置失败（继续运行）: bad value"},
      {"wheel tuning", [](FakeSteps& s) { s.fail["wheel_tuning"] = throws<std::runtime_error>("no"); }, kFullTrace,
       "WARNING[主程序] 滚动步长调优跳过: no"},
      {"data folders fail", [](FakeSteps& s) { s.init_ok = false; }, kFullTrace,
       "WARNING[主程序] 启动初始化部分失败，程序将继续运行"},
      {"data folder component missing",
       [](FakeSteps& s) { s.fail["data_folders"] = throws<ComponentMissing>("gone"); },
       replace(kFullTrace, "data_folders", {"data_folders", "data_paths"}),
       "WARNING[主程序] 启动初始化模块导入失败: gone"},
      {"timing", [](FakeSteps& s) { s.fail["timing:75"] = throws<std::runtime_error>("x"); }, kFullTrace, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSteps s;
    c.setup(s);
    EXPECT_EQ(process_entry(s), 0);
    EXPECT_EQ(s.trace, c.trace);
    if (!c.console_or_log.empty()) {
      // The warning may arrive on either channel: texts starting with "[WARNING]" are console
      // lines, those starting with "WARNING[" come through the logger.
      const bool seen = std::find(s.console.begin(), s.console.end(), c.console_or_log) != s.console.end() ||
                        std::find(s.logs.begin(), s.logs.end(), c.console_or_log) != s.logs.end();
      EXPECT_TRUE(seen) << c.console_or_log;
    }
    // A failure that start-up survives must not stop the user with a dialog.
    EXPECT_TRUE(s.dialogs.empty());
  }
}

TEST(StartupSequence, FailureReportsAndDialogTexts) {
  FakeSteps s;
  s.fail["main_window"] = throws<std::runtime_error>("no fonts");
  process_entry(s);
  // Comparing the whole list also proves that the failure is shown in one dialog and not repeated
  // by an outer handler.
  EXPECT_EQ(s.dialogs, std::vector<std::string>{"启动错误|程序启动失败: no fonts\n\n详细信息请查看日志文件"});
  EXPECT_NE(std::find(s.console.begin(), s.console.end(), "[ERROR] 启动失败: no fonts"), s.console.end());

  // A fresh object for each scenario keeps dialogs and logs of the previous run out of the
  // comparisons.
  FakeSteps loop;
  loop.fail["event_loop"] = throws<std::runtime_error>("boom");
  process_entry(loop);
  EXPECT_EQ(loop.dialogs, std::vector<std::string>{"启动错误|程序启动失败: boom\n\n详细信息请查看日志文件"});
  EXPECT_NE(std::find(loop.logs.begin(), loop.logs.end(), "CRITICAL[主程序] 程序启动失败: boom"), loop.logs.end());

  FakeSteps absent;
  absent.fail["widget_layer"] = throws<WidgetLayerAbsent>("the message");
  process_entry(absent);
  // Without the widget layer no dialog can be shown, so the message goes unchanged to the output
  // streams.
  EXPECT_EQ(absent.raw, std::vector<std::string>{"the message"});
  EXPECT_TRUE(absent.dialogs.empty());

  FakeSteps guard;
  // A guard that cannot do its check differs from one that finds another instance: the first gives
  // a warning and start-up goes on, the second ends the run.
  guard.fail["single_instance"] = throws<ComponentMissing>("no runtime folder");
  EXPECT_EQ(process_entry(guard), 0);
  // The guard runs before the logger is loaded, so its warning has to go to the console and is the
  // first line there.
  EXPECT_EQ(guard.console.front(), "[WARNING] 单实例检查跳过: no runtime folder");
  EXPECT_EQ(guard.trace.back(), "force_exit:0");
}

TEST(StartupSequence, DestroyedWmErrorRecognition) {
  struct Case {
    const char* text;
    bool expected;
  };
  // Both the "wm" command and the destroyed-application ending are needed, in upper or lower case.
  // The third text names another command and the fourth lacks the ending, so neither is accepted,
  // and an empty text is not either.
  const Case cases[] = {
      {"can't invoke \"wm\" command: application has been destroyed", true},
      {"CAN'T INVOKE \"WM\" COMMAND: APPLICATION HAS BEEN DESTROYED", true},
      {"can't invoke \"winfo\" command: application has been destroyed", false},
      {"can't invoke \"wm\" command", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_destroyed_wm_error(c.text), c.expected) << c.text;
}
