// The 3D text tool's render with time-out retries, over a fake worker
// program that never finishes in time: the retry statuses, the cheaper
// settings of each attempt, the time-out card; and the empty text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "support/line_capture.hpp"
#include "support/temp_dir.hpp"
#include "tools/text_3d/core/job_settings.hpp"
#include "tools/text_3d/text_3d_module.hpp"

using namespace kelvora;
using namespace kelvora::text_3d;
namespace fs = std::filesystem;

namespace {

struct Rig {
  kelvora::testing::TempDir tmp, scripts;
  std::mutex mu;
  std::vector<std::string> statuses;
  std::vector<std::string> configs;  // each attempt's configuration file, as the worker saw it

  std::shared_ptr<RenderShared> shared(double timeout_seconds = 1.5) {
    const fs::path seen = scripts / "seen";
    const fs::path worker = scripts / "worker";
    std::ofstream(worker) << "#!/bin/sh\ncat \"$1\" >> " << seen.string() << "\necho '----' >> " << seen.string()
                          << "\nexec sleep 30\n";
    ::chmod(worker.c_str(), 0755);
    text_3d::LaunchSettings s;
    s.order = text_3d::LaunchOrder::worker_program_first;
    s.worker_program = worker;
    s.temp_dir = tmp.path();
    // Long enough for the shell to start and copy its configuration on a
    // loaded machine before the attempt is given up; each attempt costs
    // this much real time.
    s.timeout_seconds = timeout_seconds;
    auto shared = std::make_shared<RenderShared>(s);
    shared->clock = clock;
    shared->status = [this](const std::string& t) {
      std::lock_guard<std::mutex> lock(mu);
      statuses.push_back(t);
    };
    return shared;
  }
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

// The application's status line, played by a UI thread of the test's own:
// texts wait for the next UI turn, and of the texts sent under one id before
// that turn only the last shows. Every sending, showing and dropping is
// written down with the time on the render's clock.
class CoalescingStatusLine {
 public:
  enum class Kind { Sent, Shown, Dropped };
  struct Event {
    Kind kind;
    std::string text;
    double time;
  };

  explicit CoalescingStatusLine(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {
    ui_ = std::thread([this] {
      while (!stop_) {
        turn();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~CoalescingStatusLine() {
    stop_ = true;
    ui_.join();
  }
  void hook(RenderShared& shared) {
    shared.status = [this](const std::string& t) { send("line", t, {}); };
    shared.status_with_receipt = [this](const std::string& t, std::function<void()> shown) {
      send("held", t, std::move(shown));
    };
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  struct Pending {
    std::string id, text;
    std::function<void()> shown;
  };
  void send(const std::string& id, const std::string& text, std::function<void()> shown) {
    std::lock_guard lock(mu_);
    events_.push_back({Kind::Sent, text, clock_->now()});
    for (auto& p : pending_)
      if (p.id == id) {
        events_.push_back({Kind::Dropped, p.text, clock_->now()});
        p = {id, text, std::move(shown)};
        return;
      }
    pending_.push_back({id, text, std::move(shown)});
  }
  void turn() {
    std::vector<Pending> due;
    {
      std::lock_guard lock(mu_);
      due.swap(pending_);
      for (const auto& p : due) events_.push_back({Kind::Shown, p.text, clock_->now()});
    }
    for (auto& p : due)
      if (p.shown) p.shown();
  }

  std::shared_ptr<FakeClock> clock_;
  std::mutex mu_;
  std::vector<Pending> pending_;
  std::vector<Event> events_;
  std::atomic<bool> stop_{false};
  std::thread ui_;
};

// The card's head colour marks a failure: count its pixels.
int danger_pixels(const imaging::Image& img, const IntroPalette& p) {
  const cv::Scalar d = tools::rgb_of(p.danger);
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const auto v = img.mat.at<cv::Vec3b>(y, x);
      n += std::abs(v[0] - d[0]) < 8 && std::abs(v[1] - d[1]) < 8 && std::abs(v[2] - d[2]) < 8;
    }
  return n;
}

}  // namespace

TEST(Text3DRetries, ThreeTimeOutsEndInTheTimeOutCardOnCheaperSettings) {
  Rig rig;
  auto shared = rig.shared();
  const IntroPalette palette;
  const auto source = text_3d::default_tool_config();
  bool rendered = true;
  const auto card = generate_with_retries(source, *shared, palette, 2, &rendered);
  EXPECT_FALSE(rendered);  // a placeholder never enters the cache
  EXPECT_EQ(card.width(), 640);
  EXPECT_EQ(card.height(), 360);
  EXPECT_GT(danger_pixels(card, palette), 20);  // "渲染超时…" is a failure head
  const std::vector<std::string> expected = {"🎨 正在渲染，请稍候… 请勿切换功能或进行其他操作",
                                             "🚀 启动渲染进程...",
                                             "⏱️ 渲染超时，重试 (1/2)...",
                                             "🚀 启动渲染进程...",
                                             "⏱️ 渲染超时，重试 (2/2)...",
                                             "🚀 启动渲染进程..."};
  EXPECT_EQ(rig.statuses, expected);
  EXPECT_FALSE(shared->warmup_done);
  // The three attempts' settings, as the worker read them: 160/115/96 dpi,
  // font 160/136/115, depth 400/312/243.
  const std::string seen = kelvora::testing::read_file_text(rig.scripts / "seen");
  std::vector<nlohmann::json> attempts;
  size_t start = 0;
  for (size_t cut; (cut = seen.find("----\n", start)) != std::string::npos; start = cut + 5)
    attempts.push_back(nlohmann::json::parse(seen.substr(start, cut - start)));
  ASSERT_EQ(attempts.size(), 3u);
  const int dpi[] = {160, 115, 96}, font[] = {160, 136, 115}, depth[] = {400, 312, 243};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(attempts[i]["dpi"].get<int>(), dpi[i]);
    EXPECT_EQ(attempts[i]["font_size"].get<int>(), font[i]);
    EXPECT_EQ(attempts[i]["extrude_depth"].get<int>(), depth[i]);
  }
  // Nothing left behind: no configuration, no picture, no log.
  EXPECT_TRUE(fs::is_empty(rig.tmp.path()));
}

TEST(Text3DRetries, BlankTextGivesTheInputCardWithoutStartingAnything) {
  Rig rig;
  auto shared = rig.shared();
  auto source = text_3d::default_tool_config();
  source["text"] = "  \n\t ";
  const IntroPalette palette;
  const auto card = generate_with_retries(source, *shared, palette);
  EXPECT_EQ(card.width(), 640);
  EXPECT_EQ(danger_pixels(card, palette), 0);  // a prompt, not a failure
  EXPECT_TRUE(rig.statuses.empty());
  EXPECT_FALSE(fs::exists(rig.scripts / "seen"));
}

TEST(Text3DRetries, EachRetryStatusShowsForASecondBeforeTheNextAttemptStarts) {
  Rig rig;
  auto shared = rig.shared();
  CoalescingStatusLine line(rig.clock);
  line.hook(*shared);
  const auto card = generate_with_retries(text_3d::default_tool_config(), *shared, IntroPalette{}, 2);
  EXPECT_EQ(card.width(), 640);
  const auto events = line.events();
  const std::string starting = "🚀 启动渲染进程...";
  for (const std::string retry : {"⏱️ 渲染超时，重试 (1/2)...", "⏱️ 渲染超时，重试 (2/2)..."}) {
    SCOPED_TRACE(retry);
    size_t shown_at = events.size();
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_FALSE(events[i].kind == CoalescingStatusLine::Kind::Dropped && events[i].text == retry);
      if (events[i].kind == CoalescingStatusLine::Kind::Shown && events[i].text == retry) shown_at = i;
    }
    ASSERT_LT(shown_at, events.size()) << "the retry status never reached the screen";
    // The next attempt announces itself only after that status has been in view for a second.
    size_t next = shown_at + 1;
    while (next < events.size() &&
           !(events[next].kind == CoalescingStatusLine::Kind::Sent && events[next].text == starting))
      ++next;
    ASSERT_LT(next, events.size()) << "no attempt followed the retry status";
    EXPECT_GE(events[next].time - events[shown_at].time, 1.0 - 1e-9);
  }
}

TEST(Text3DRetries, AClosingToolIsNotHeldByARetryStatus) {
  Rig rig;
  auto shared = rig.shared();
  // The tool closes as the text goes out, and the UI never shows it: only
  // the closing may let the hold go (the bounds are far beyond the test's).
  shared->status_with_receipt = [&](const std::string&, std::function<void()>) { shared->closing = true; };
  shared->receipt_wait_seconds = 600;
  const double before = rig.clock->now();
  const auto started = std::chrono::steady_clock::now();
  shared->show_and_hold("⏱️ 渲染超时，重试 (1/2)...", 600);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_LT(rig.clock->now() - before, 1.0);
}

// Closing the tool stops its render child: that is a cancel, and the log
// gets no error line for it (it used to say "渲染异常: 渲染进程返回码: -15").
TEST(Text3DRetries, ARenderStoppedByClosingTheToolLogsNoError) {
  Rig rig;
  auto live = rig.shared(120.0);  // no time-out while the test closes the tool
  kelvora::testing::LineCapture lines;
  std::thread render([&] { (void)generate_with_retries(text_3d::default_tool_config(), *live, IntroPalette{}, 0); });
  const auto wait_start = std::chrono::steady_clock::now();
  while (live->launcher.active_pid() == 0 && std::chrono::steady_clock::now() - wait_start < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(live->launcher.active_pid(), 0);
  // As the tool's destroy does it.
  live->closing = true;
  live->launcher.shutdown();
  render.join();
  for (const auto& line : lines.console()) EXPECT_EQ(line.find("渲染异常"), std::string::npos) << line;
  for (const auto& line : lines.errors()) EXPECT_EQ(line.find("渲染异常"), std::string::npos) << line;
}
