/*
 * Tests start-up timing, a cache with time to live and a parallel task runner, using a fake clock
 * so that durations are chosen numbers. Metrics are started and finished by name; long ones become
 * bottlenecks, and the totals, grade, report text, JSON and suggestions are derived from them. The
 * task runner also involves real concurrency, which is why its test holds tasks back with a latch
 * and guards the collected lines with a mutex.
 */
#include "services/startup/startup_performance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <sstream>

#include "support/temp_dir.hpp"

using namespace kelvora;
using namespace kelvora::services;

namespace {

struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(1000.0, 2000.0);
  std::vector<std::string> lines;
  StartupPerformanceMonitor make(bool source_run = true) {
    // The callback captures this, so the Fixture must outlive the monitor and must not move while
    // the monitor is in use.
    return StartupPerformanceMonitor(clock, source_run, [this](std::string_view l) { lines.emplace_back(l); });
  }
};

}  // namespace

TEST(StartupPerformance, BottleneckBoundary) {
  struct Case {
    double seconds;
    bool bottleneck;
    std::string entry;
  };
  // The limit itself is still acceptable: 1.0 s gives no entry, 1.01 s does.
  const Case cases[] = {{1.0, false, ""}, {1.01, true, "load: 1.01s"}, {2.5, true, "load: 2.50s"}};
  for (const auto& c : cases) {
    Fixture f;
    auto m = f.make();
    m.start_metric("load");
    f.clock->advance(c.seconds);
    auto d = m.finish_metric("load", {{"k", 1}});
    ASSERT_TRUE(d.has_value());
    EXPECT_NEAR(*d, c.seconds, 1e-9);
    EXPECT_EQ(m.bottlenecks().size(), c.bottleneck ? 1u : 0u) << c.seconds;
    if (c.bottleneck) {
      EXPECT_EQ(m.bottlenecks()[0], c.entry);
      // Dropping the first six characters, "load: ", leaves the duration, for example "1.01s".
      EXPECT_EQ(f.lines.back(), "[性能瓶颈] load 耗时 " + c.entry.substr(6));
    }
  }
}

TEST(StartupPerformance, UnknownMetricAndQuietPackagedBuild) {
  Fixture f;
  auto m = f.make(false);
  EXPECT_FALSE(m.finish_metric("never").has_value());
  EXPECT_EQ(m.get_startup_summary().metrics_count, 0u);
  m.start_metric("slow");
  f.clock->advance(3);
  m.finish_metric("slow");
  m.record_phase("p");
  EXPECT_TRUE(f.lines.empty());  // no console lines outside a source run
  // Being quiet affects the console lines and not the records: the 3 s metric still counts as a
  // bottleneck.
  EXPECT_EQ(m.bottlenecks().size(), 1u);
}

TEST(StartupPerformance, Grades) {
  struct Case {
    double t;
    const char* grade;
  };
  // A limit belongs to the slower grade: 2.0 has already lost the top grade and 5.0 already gets
  // the lowest.
  const Case cases[] = {{1.99, "优秀"}, {2.0, "良好"}, {4.99, "一般"}, {5.0, "需要优化"}};
  for (const auto& c : cases) EXPECT_EQ(StartupPerformanceMonitor::calculate_performance_grade(c.t), c.grade) << c.t;
}

TEST(StartupPerformance, SummaryAndReportTexts) {
  Fixture f;
  auto m = f.make();
  f.clock->advance(0.5);
  m.record_phase("main创建完成");
  auto total = m.start_metric("主入口启动总耗时");
  // The returned pointer reaches the stored metric. No clock time passes before the finish, so its
  // duration is exactly the 1.5 s shifted here.
  total->start_time -= 1.5;  // moved back by the time measured before the monitor existed
  m.finish_metric("主入口启动总耗时");
  m.start_metric("Network check");
  f.clock->advance(0.25);
  m.finish_metric("Network check");
  m.start_metric("build widgets");
  f.clock->advance(0.5);
  m.finish_metric("build widgets");
  m.start_metric("unfinished ui");
  auto s = m.get_startup_summary();
  // The clock moved 0.5 + 0.25 + 0.5 = 1.25 s; the 1.5 s shifted into the metric is not part of
  // this total.
  EXPECT_DOUBLE_EQ(s.total_startup_time, 1.25);
  // Time is grouped by metric name: "Network check" gives 0.25 and "build widgets" 0.5.
  // "unfinished ui" raises the count to 4 but adds no time.
  EXPECT_DOUBLE_EQ(s.network_operations_time, 0.25);
  EXPECT_DOUBLE_EQ(s.ui_operations_time, 0.5);
  EXPECT_EQ(s.metrics_count, 4u);
  EXPECT_EQ(s.performance_grade, "优秀");
  EXPECT_EQ(s.bottlenecks, std::vector<std::string>{"主入口启动总耗时: 1.50s"});

  std::vector<std::string> report;
  m.print_performance_report([&](std::string_view l) { report.emplace_back(l); });
  const std::string rule(50, '=');
  EXPECT_EQ(report, (std::vector<std::string>{"\n" + rule, "启动性能报告", rule, "总启动时间: 1.25s", "性能等级: 优秀",
                                              "网络操作耗时: 0.25s", "UI操作耗时: 0.5s", "\n性能瓶颈:",
                                              "  - 主入口启动总耗时: 1.50s", "\n启动阶段:", "  main创建完成: 0.5s", rule}));
  // The live line shows two decimals, 0.50s, where the report prints 0.5s.
  EXPECT_EQ(f.lines.front(), "[启动阶段] main创建完成: 0.50s");

  kelvora::testing::TempDir dir;
  m.save_json_report(dir / "report.json");
  std::ifstream in(dir / "report.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::ordered_json::parse(ss.str());
  EXPECT_EQ(j["performance_grade"], "优秀");
  EXPECT_EQ(j["phase_times"]["main创建完成"], 0.5);
  EXPECT_NE(ss.str().find("\n  \"total_startup_time\""), std::string::npos);
  EXPECT_NE(ss.str().find("优秀"), std::string::npos);  // non-ASCII kept

  // The parent folder does not exist, so saving fails; the failure is logged instead of thrown.
  m.save_json_report(dir / "missing" / "r.json");
  EXPECT_EQ(f.lines.back().rfind("保存性能报告失败: ", 0), 0u);
}

TEST(SmartCache, TimeToLive) {
  auto clock = std::make_shared<FakeClock>();
  SmartCache c(clock);
  c.set("a", 1, 10);
  c.set("zero", 2, 0);  // 0 means the default 300 s
  EXPECT_EQ(c.get("a"), nlohmann::json(1));
  clock->advance(9.9);
  EXPECT_EQ(c.get("a"), nlohmann::json(1));
  // The age is now 9.9 + 0.1 = 10 s, and an entry that reaches its full lifetime has expired.
  clock->advance(0.1);
  EXPECT_EQ(c.get("a", nlohmann::json("dflt")), nlohmann::json("dflt"));
  EXPECT_EQ(c.size(), 1u);  // the expired entry was removed
  // 10 + 289 = 299 s is still within the default lifetime; one more second reaches 300 and the
  // entry goes.
  clock->advance(289.0);
  EXPECT_EQ(c.get("zero"), nlohmann::json(2));
  clock->advance(1.0);
  c.clear_expired();
  EXPECT_EQ(c.size(), 0u);
  c.set("b", 3);
  c.invalidate("b");
  EXPECT_FALSE(c.get("b").has_value());
}

TEST(StartupOptimizer, WaitsWithinOneBudgetAndReportsFailures) {
  auto clock = std::make_shared<FakeClock>();
  std::vector<std::string> lines;
  std::mutex mu;
  StartupOptimizer opt(clock, true, [&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  // The tasks hold references to the latch and the counter, so they have to finish before the test
  // returns.
  std::latch release(1);
  std::atomic<int> ran{0};
  std::vector<StartupOptimizer::Task> tasks;
  for (int i = 0; i < 3; ++i)
    tasks.push_back({"t" + std::to_string(i), [&] {
                       release.wait();
                       ++ran;
                     }});
  tasks.push_back({"bad", [] { throw std::runtime_error("broken"); }});
  EXPECT_EQ(opt.parallel_init(std::move(tasks)), 4u);
  // The blocked tasks cannot finish: the wait gives up once the budget is spent.
  opt.wait_for_critical_tasks(0.1);
  EXPECT_EQ(ran.load(), 0);
  release.count_down();
  opt.wait_for_critical_tasks(30.0);
  EXPECT_EQ(ran.load(), 3);
  std::lock_guard lk(mu);
  // Neither the wait that gave up nor the successful tasks log a line.
  EXPECT_EQ(lines, std::vector<std::string>{"[并行初始化] 任务 bad 失败: broken"});
}

TEST(StartupOptimizer, Suggestions) {
  auto clock = std::make_shared<FakeClock>();
  StartupOptimizer opt(clock, false);
  EXPECT_TRUE(opt.get_optimization_suggestions().empty());
  opt.monitor().start_metric("network fetch");
  // One metric of 3.5 s is enough for all three suggestions: slow start, slow network and a
  // bottleneck.
  clock->advance(3.5);
  opt.monitor().finish_metric("network fetch");
  EXPECT_EQ(opt.get_optimization_suggestions(),
            (std::vector<std::string>{"启动时间较长，建议启用并行初始化", "网络操作耗时较长，建议优化网络超时设置",
                                      "发现性能瓶颈，建议检查相关操作"}));
}
