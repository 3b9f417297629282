/*
 * Tests a background logger that writes one line of performance figures about a module, waits, and
 * repeats until it is stopped or the module is gone. Clock, environment, working folder, figures
 * and the wait itself are passed in through the registry's options, so most tests run without real
 * delays. Stepper replaces the wait to make the thread and the test take turns, while LineCapture
 * collects the console lines. Tests that start threads poll running_count or call join_finished
 * before looking at the results, because stopping only asks a thread to end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <regex>
#include <thread>

#include "support/line_capture.hpp"
#include "services/logging/perf_logger.hpp"
#include "support/temp_dir.hpp"

using namespace kelvora;
using namespace kelvora::services;
using kelvora::testing::LineCapture;
using kelvora::testing::TempDir;

namespace {

// Reports a fixed class name and cache figures that a test can change. A missing length and a
// throwing one are separate cases because they print differently: 0 for a missing value, -1 for a
// failure.
class Probe final : public PerfProbe {
 public:
  std::string class_name() const override { return "RasterInterferenceModule"; }
  std::optional<long long> image_cache_len() const override {
    if (len_fails) throw std::runtime_error("busy");
    return len;
  }
  std::optional<double> cache_memory_bytes() const override { return mem; }
  std::optional<long long> len = 2;
  // Given in bytes; the formatted line shows it as 18.3MB, so one MB there is 1024 × 1024 bytes.
  std::optional<double> mem = 18.3 * 1024 * 1024;
  bool len_fails = false;
};

PerfFigureSources fixed_figures() {
  PerfFigureSources f;
  f.memory_mb = [] { return std::optional<double>(412.7); };
  f.debouncer_keys = [] { return std::optional<long long>(0); };
  f.pool_pending = [] { return std::optional<long long>(0); };
  f.preview_cache_len = [] { return std::optional<long long>(0); };
  return f;
}

// Lets the logger thread take one step at a time: each wait blocks until the
// test allows another line (or the logger is stopped).
class Stepper {
 public:
  // Returns true when the logger should end and false when it may write another line. The count
  // rises before blocking, so a test that sees wait number n knows the thread has finished the
  // work before it. The short timed waits are needed because setting the StopEvent does not signal
  // cv_.
  bool wait(const StopEvent& stop) {
    std::unique_lock lk(mu_);
    ++waits_;
    cv_.notify_all();
    while (!stop.is_set() && tickets_ == 0) cv_.wait_for(lk, std::chrono::milliseconds(2));
    // Stop is checked before a ticket is taken, so a stopped logger ends even if a ticket is left
    // over.
    if (stop.is_set()) return true;
    --tickets_;
    return false;
  }
  void allow_one() {
    std::lock_guard lk(mu_);
    // No notify is needed here: the waiting thread looks at the ticket count again within about 2
    // ms.
    ++tickets_;
  }
  // Blocks with no time limit until the logger has entered its wait n times in total, counted from
  // the start and not from this call.
  void wait_for_waits(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return waits_ >= n; });
  }
  int waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int tickets_ = 0;
  int waits_ = 0;
};

std::vector<std::string> file_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace

TEST(PerfLog, SwitchTable) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Blanks around the value are trimmed first, so "  0  " is off and a value of blanks alone
  // counts as empty. Only the spellings false and False switch it off; FALSE is treated like any
  // other text and switches it on.
  const Case cases[] = {{std::nullopt, false}, {"", false},     {"  0  ", false}, {"false", false},
                        {"False", false},      {"FALSE", true}, {"no", true},     {"1", true},
                        {" yes ", true},       {"   ", false}};
  for (const auto& c : cases) EXPECT_EQ(perf_log_switch_on(c.value), c.on) << c.value.value_or("<unset>");
}

TEST(PerfLog, LineFormat) {
  Probe probe;
  const std::string line = format_perf_line(1.7e9, probe, fixed_figures());
  std::smatch m;
  // The clock time is checked for its shape only, and the rest of the line is compared exactly.
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(\[PERF\] (\d\d:\d\d:\d\d)( .*))"))) << line;
  EXPECT_EQ(m[2].str(),
            " module=RasterInterferenceModule mem=412.7MB timers=0 async={'pending':0} "
            "img_cache={'len':2,'mem':18.3MB} preview_cache_len=0");

  // Figures that cannot be read.
  Probe odd;
  odd.len_fails = true;
  odd.mem = std::nullopt;
  // Sources left unset print as -1, while a pool source that throws prints as a question mark. A
  // missing memory figure for the cache becomes 0.0MB.
  PerfFigureSources none;
  none.pool_pending = []() -> std::optional<long long> { throw std::runtime_error("x"); };
  const std::string l2 = format_perf_line(1.7e9, odd, none);
  EXPECT_NE(l2.find(" mem=-1.0MB timers=-1 async={'pending':?} img_cache={'len':-1,'mem':0.0MB} preview_cache_len=-1"),
            std::string::npos)
      << l2;
  Probe no_cache;
  no_cache.len = std::nullopt;
  EXPECT_NE(format_perf_line(1.7e9, no_cache, fixed_figures()).find("img_cache={'len':0,"), std::string::npos);
}

TEST(PerfLog, EnvironmentDecidesWhetherALoggerStarts) {
  struct Case {
    const char* what;
    std::optional<std::string> perf_log;
    std::optional<std::string> interval;
    bool starts;
  };
  // An interval must be a whole number for the logger to start: 2.5 and an empty value prevent it,
  // while 0 and -5 are accepted.
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, false}, {"0 with blanks", " 0 ", std::nullopt, false},
      {"FALSE turns it on", "FALSE", std::nullopt, true}, {"interval 0", "1", "0", true},
      {"interval -5", "1", "-5", true},                  {"interval 2.5", "1", "2.5", false},
      {"interval empty", "1", "", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Stepper stepper;
    PerfLogRegistry::Options o;
    o.clock = std::make_shared<FakeClock>();
    o.figures = fixed_figures();
    o.wait = [&](const StopEvent& s, double) { return stepper.wait(s); };
    o.env = [&](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "PERF_LOG") return c.perf_log;
      if (std::string(name) == "PERF_LOG_INTERVAL") return c.interval;
      return std::nullopt;
    };
    o.working_dir = dir.path();
    LineCapture capture;
    PerfLogRegistry reg(o);
    auto probe = std::make_shared<Probe>();
    auto id = reg.maybe_enable_from_env(probe);
    EXPECT_EQ(id.has_value(), c.starts) << c.what;
    if (id) {
      EXPECT_EQ(*id, "perf_logger_" + std::to_string(probe->serial()));
      // No ticket is ever given, so the stop is what releases the thread from Stepper.
      reg.stop_module_perf_logger(*id);
    }
    reg.join_finished();
    if (!c.starts) {
      // A logger that does not start must leave nothing on disk, not even an empty folder.
      EXPECT_FALSE(std::filesystem::exists(dir / "perf_logs")) << c.what;
    }
  }
}

TEST(PerfLog, WaitsAtLeastOneSecond) {
  std::vector<double> waits;
  std::mutex mu;
  PerfLogRegistry::Options o;
  o.figures = fixed_figures();
  // Returning true acts as a stop, so each thread records the seconds it was asked to wait and
  // then ends after a single line.
  o.wait = [&](const StopEvent&, double s) {
    std::lock_guard lk(mu);
    waits.push_back(s);
    return true;
  };
  TempDir dir;
  o.working_dir = dir.path();
  o.env = [](const char*) { return std::optional<std::string>(); };
  LineCapture capture;
  PerfLogRegistry reg(o);
  auto probe = std::make_shared<Probe>();
  // Intervals below 1 are raised to 1, so -5, 0 and 7 give waits of 1, 1 and 7 seconds.
  for (long long interval : {-5LL, 0LL, 7LL}) reg.start_module_perf_logger(probe, interval);
  while (reg.running_count() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard lk(mu);
  // The three threads record in no fixed order, so the values are sorted before comparing.
  std::sort(waits.begin(), waits.end());
  EXPECT_EQ(waits, (std::vector<double>{1, 1, 7}));
}

TEST(PerfLog, WritesLinesToConsoleAndFileAndStopsAfterAtMostOneMore) {
  TempDir dir;
  Stepper stepper;
  PerfLogRegistry::Options o;
  o.figures = fixed_figures();
  o.wait = [&](const StopEvent& s, double) { return stepper.wait(s); };
  o.env = [&](const char*) { return std::optional<std::string>(); };
  o.working_dir = dir.path();
  // The second argument is the wall time, from which the file name perf_1700000000.log below is
  // derived.
  o.clock = std::make_shared<FakeClock>(0.0, 1.7e9);
  LineCapture capture;
  PerfLogRegistry reg(o);
  auto probe = std::make_shared<Probe>();
  const std::string id = reg.start_module_perf_logger(probe, 60);
  stepper.wait_for_waits(1);  // the first line is written at once
  stepper.allow_one();
  // Waiting for the second wait before stopping fixes the count: one line at the start, one for
  // the ticket, and none after the stop.
  stepper.wait_for_waits(2);
  reg.stop_module_perf_logger(id);
  reg.stop_module_perf_logger(id);  // an id without an entry does nothing
  while (reg.running_count() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto file = dir / "perf_logs" / "perf_1700000000.log";
  const auto lines = file_lines(file);
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(capture.console().size(), 2u);
  for (const auto& l : lines) EXPECT_EQ(l.rfind("[PERF] ", 0), 0u);
}

TEST(PerfLog, StopRightAfterStartWritesAtMostOneLine) {
  TempDir dir;
  PerfLogRegistry::Options o;
  o.figures = fixed_figures();
  o.env = [&](const char* n) -> std::optional<std::string> {
    if (std::string(n) == "PERF_LOG_FILE") return (dir / "shared.log").string();
    return std::nullopt;
  };
  LineCapture capture;
  PerfLogRegistry reg(o);  // real waiting: the stop wakes the thread at once
  auto probe = std::make_shared<Probe>();
  // The stop may arrive before or after the first line, so both 0 and 1 are accepted. If no file
  // was made, file_lines returns an empty list, which also passes.
  reg.stop_module_perf_logger(reg.start_module_perf_logger(probe, 60));
  while (reg.running_count() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_LE(file_lines(dir / "shared.log").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "perf_logs")) << "PERF_LOG_FILE names the file";
}

TEST(PerfLog, ThreadEndsWhenItsModuleIsGone) {
  TempDir dir;
  Stepper stepper;
  PerfLogRegistry::Options o;
  o.figures = fixed_figures();
  o.wait = [&](const StopEvent& s, double) { return stepper.wait(s); };
  o.env = [&](const char*) { return std::optional<std::string>(); };
  o.working_dir = dir.path();
  LineCapture capture;
  PerfLogRegistry reg(o);
  auto probe = std::make_shared<Probe>();
  std::weak_ptr<Probe> weak = probe;
  reg.start_module_perf_logger(probe, 1);
  // Once the thread is waiting, its first line is done, so the reset below must destroy the probe.
  // If the logger held a strong reference while it waits, weak would not expire.
  stepper.wait_for_waits(1);
  probe.reset();
  EXPECT_TRUE(weak.expired()) << "the logger does not keep its module alive";
  // The ticket lets the thread run on; it then finds the module gone and ends by itself, without a
  // call to stop.
  stepper.allow_one();
  while (reg.running_count() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(capture.console().size(), 1u) << "no line after the module went";
}

TEST(PerfLog, UnwritableFolderLeavesConsoleOnly) {
  TempDir dir;
  const auto blocker = dir / "file_not_folder";
  std::ofstream(blocker) << "x";
  PerfLogRegistry::Options o;
  o.figures = fixed_figures();
  o.env = [](const char*) { return std::optional<std::string>(); };
  o.working_dir = blocker;  // perf_logs cannot be made below a file
  PerfLogRegistry reg(o);
  // Only the choice of file is asked for and no thread starts. Having no value is the answer when
  // the folder cannot be created.
  EXPECT_FALSE(reg.choose_log_file(1.7e9).has_value());
}
