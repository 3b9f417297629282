// Updates and announcements through the whole application under Xvfb: the
// real main window with its strip, the dot on "ℹ️ 关于/升级", the about page
// and the forced-update dialog, against a service server on 127.0.0.1 and a
// fake web browser. Results are read back from the widgets and files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "services/threads/async_processor.hpp"
#include "services/updates/feedback_client.hpp"
#include "shell/announce_bar.hpp"
#include "shell/app_road_fixture.hpp"
#include "shell/feedback_history_card.hpp"
#include "shell/update_screens.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tk_click.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/inputs.hpp"
#include "ui/tk/capture.hpp"

namespace kelvora::testing {
namespace {

namespace th = ui::themed;
using nlohmann::ordered_json;
using shell::AnnounceBar;
using shell::ShellUpdateOptions;
using shell::ShellUpdateServices;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kCheckPath = "/api/public/applications/1002/check-update";
constexpr const char* kAnnouncePath = "/api/public/applications/1002/announcements";
const std::string kOffline(services::DEFAULT_FALLBACK_TEXT);

struct FakeBrowser : shell::BrowserOpener {
  Status open(const std::string& url) override {
    std::lock_guard lk(mu);
    opened.push_back(url);
    return Status::success();
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return opened;
  }
  std::mutex mu;
  std::vector<std::string> opened;
};

Reply envelope(const ordered_json& data, int code = 200) {
  Reply r = Reply::bytes(ordered_json{{"code", code}, {"message", code == 200 ? "ok" : "服务异常"}, {"data", data}}.dump());
  r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

ordered_json optional_update(const std::string& link = "https://example.com/kelvora-4.3.0.zip") {
  return {{"has_update", true}, {"latest_version", "4.3.0"}, {"is_forced", false},
          {"message", "发现新版本: V4.3.0"}, {"download_url", link}};
}
ordered_json forced_update(const std::string& link) {
  return {{"has_update", true}, {"latest_version", "4.3.0"}, {"is_forced", true},
          {"message", "发现新版本: V4.3.0"}, {"download_url", link}};
}
ordered_json up_to_date() { return {{"has_update", false}, {"latest_version", "4.2.6"}, {"message", "已是最新"}}; }

// A 50 ms heartbeat on the window's own timers: whether the event loop keeps
// running while a request is stalled. Gaps between beats are measured only
// between count_from_now() and stop_counting(), so the time the test itself
// spends building or closing a page is not counted; beats are also counted
// while `held` says the server holds a request. The beat stops with this
// object (a test that ends early leaves no timer behind that reads it).
class Heartbeat {
 public:
  explicit Heartbeat(shell::MainWindow& window, std::function<bool()> held = {})
      : state_(std::make_shared<State>()) {
    state_->held = std::move(held);
    state_->last = SteadyClock::now();
    schedule(window, state_);
  }
  ~Heartbeat() { state_->beating = false; }
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Pending layout is done first: its time belongs to the test, not to the wait.
  void count_from_now(ui::tk::Tk& tk) {
    tk.update_idletasks();
    state_->last = SteadyClock::now();
    state_->counting = true;
  }
  void stop_counting() { state_->counting = false; }
  double worst_gap() const { return state_->worst_gap; }
  int beats_while_held() const { return state_->beats_while_held; }

 private:
  struct State {
    bool beating = true;
    bool counting = false;
    double worst_gap = 0;
    int beats_while_held = 0;
    SteadyClock::time_point last;
    std::function<bool()> held;
  };

  static void schedule(shell::MainWindow& window, const std::shared_ptr<State>& state) {
    window.after(50, [&window, state] {
      if (!state->beating) return;
      const auto now = SteadyClock::now();
      if (state->counting) {
        state->worst_gap = std::max(state->worst_gap, std::chrono::duration<double>(now - state->last).count());
        if (state->held && state->held()) ++state->beats_while_held;
      }
      state->last = now;
      schedule(window, state);
    });
  }

  std::shared_ptr<State> state_;
};

// Server handlers that wait in it hold their requests until the test opens
// it (or the test ends): a stall that lasts as long as the test needs, however
// slow the machine, but never past `at_most` seconds, so that a held request
// is answered before the client's own time-out would end it.
class RequestHold {
 public:
  void wait(double at_most) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::duration<double>(at_most), [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class UpdatesRoadTest : public AppRoadTest {
 protected:
  void SetUp() override {
    AppRoadTest::SetUp();
    cert_ = make_test_certificate(dir_.path());
    server_ = std::make_unique<LoopbackServer>(cert_);
  }
  void TearDown() override {
    hold_->open();
    if (server_) server_->release_stalls();
    AppRoadTest::TearDown();
    server_.reset();
  }

  // `timeout_seconds` unset: the version check's usual wait.
  std::shared_ptr<services::UpdateServiceClient> make_client(std::optional<double> timeout_seconds = std::nullopt) {
    services::UpdateServiceDependencies deps;
    if (timeout_seconds) deps.check_timeout_seconds = *timeout_seconds;
    deps.settings.api_base_url = server_->base_url();
    deps.settings.api_key = "test-key";
    deps.settings.app_id = 1002;
    deps.client.ca_file = cert_.ca_file;
    deps.client.use_environment_proxy = false;
    deps.app_data_dir = dir_ / "data";
    deps.version = "v4.2.6";
    return std::make_shared<services::UpdateServiceClient>(std::move(deps));
  }

  std::shared_ptr<services::AnnounceService> make_announce(std::map<std::string, std::string> env = {}) {
    services::AnnounceDependencies deps;
    deps.environment = services::fixed_environment(std::move(env));
    deps.app_data_dir = [d = dir_ / "data"] { return d; };
    deps.home = dir_ / "home";
    deps.client.ca_file = cert_.ca_file;
    return std::make_shared<services::AnnounceService>(std::move(deps));
  }

  // The whole application with the updates side on the loopback server.
  void start_app(const std::function<void(ShellUpdateOptions&)>& adjust = {}) {
    ShellUpdateOptions o;
    o.client = make_client();
    if (!announce_) announce_ = make_announce();
    o.announce = announce_;
    o.environment = services::fixed_environment({});
    o.packaged = false;
    o.display_version = "V4.2.6";
    o.dpi_scale = 1.0;
    if (adjust) adjust(o);
    updates_ = ShellUpdateServices::create(std::move(o));
    start([&](shell::MainWindowOptions& w) {
      w.updates = updates_;
      w.browser = browser_;
      w.trace = [this](std::string_view s) { trace_.emplace_back(s); };
    });
  }

  // One reply per update check in order; the last one repeats.
  void serve_checks(std::vector<Reply> replies) {
    auto count = std::make_shared<std::atomic<size_t>>(0);
    server_->on_post(kCheckPath, [count, replies](const ServedRequest&) {
      const size_t i = (*count)++;
      return replies[std::min(i, replies.size() - 1)];
    });
  }

  std::shared_ptr<AnnounceBar> strip() { return std::dynamic_pointer_cast<AnnounceBar>(window_->announce_bar); }

  bool badge_mapped() {
    const std::string p = updates_->badge_path();
    return !p.empty() && tk().run({"winfo", "ismapped", p}) == "1";
  }

  std::string text_at(const std::string& path) {
    auto* w = widget_at(path);
    return w ? w->cget("text").text() : "";
  }
  std::string state_at(const std::string& path) {
    auto* w = widget_at(path);
    return w ? state_of(w) : "";
  }

  void open_about_page() {
    click(window_->sidebar_button("btn_about"));
    ASSERT_TRUE(pump_until([&] { return !window_->active_dialog().empty() && !updates_->about_status_label().empty(); }));
  }

  // Boxes answered by the test itself: title and message as given (the box
  // shows it broken into lines that fit it).
  void answer_boxes_recording_text() {
    *boxes_alive_ = false;
    window_->after(40, [this, alive = std::weak_ptr<int>(own_alive_)] {
      if (!alive.lock()) return;
      if (auto* open = window_->message_box()) {
        const std::string box = open->path();
        box_texts_.push_back({tk().run({"wm", "title", box}), open->message()});
        const std::string ok = window_->message_box_button("确定");
        if (!ok.empty()) tk().run({"event", "generate", ok, "<Button-1>", "-x", 5, "-y", 5});
      }
      answer_boxes_recording_text();
    });
  }

  void capture_light_and_dark(const std::string& path, const std::string& stem) { screenshot_light_and_dark(stem, path); }

  TestCertificate cert_;
  std::unique_ptr<LoopbackServer> server_;
  std::shared_ptr<RequestHold> hold_ = std::make_shared<RequestHold>();
  std::shared_ptr<FakeBrowser> browser_ = std::make_shared<FakeBrowser>();
  std::shared_ptr<services::AnnounceService> announce_;
  std::shared_ptr<ShellUpdateServices> updates_;
  std::vector<std::string> trace_;
  std::shared_ptr<int> own_alive_ = std::make_shared<int>(0);
  std::vector<std::pair<std::string, std::string>> box_texts_;
};

// An optional update lights the dot and opens no dialog; one check per run,
// also when the main interface is shown again; one hint timer.
TEST_F(UpdatesRoadTest, OptionalUpdateLightsTheDotOnceAndOpensNoDialog) {
  const std::string long_text(
      "新版本已发布：视觉水印设计支持更多图案，批量处理速度大幅提升，另有多项界面细节改进与问题修复，欢迎升级体验。"
      "新版本已发布：视觉水印设计支持更多图案，批量处理速度大幅提升。");
  server_->serve_post(kCheckPath, envelope(optional_update()));
  server_->serve(kAnnouncePath, envelope({{"list", ordered_json::array({{{"title", "公告"}, {"content", long_text}}})}}));
  start_app([](ShellUpdateOptions& o) { o.announce_first_ms = 100; });
  ASSERT_TRUE(pump_until([&] { return updates_->badge_visible() && badge_mapped(); }));
  EXPECT_TRUE(updates_->forced_dialog().empty());
  ASSERT_TRUE(updates_->cached_optional_update_info());

  // The main interface shown a second time: no second check, no second timer.
  const auto hint_timer = window_->background_version_hint_after_id;
  const auto announce_timer = window_->announce_auto_update_after_id;
  updates_->main_interface_shown(*window_);
  ASSERT_TRUE(pump_until([&] { return strip() && strip()->announce_text() == "公告 " + long_text; }));
  EXPECT_EQ(server_->request_count(kCheckPath), 1u);
  EXPECT_EQ(window_->background_version_hint_after_id, hint_timer);
  EXPECT_TRUE(hint_timer.has_value());
  EXPECT_TRUE(announce_timer.has_value());
  EXPECT_TRUE(updates_->badge_visible());
  ASSERT_TRUE(pump_until([&] { return strip()->is_scrolling(); }));
  screenshot_light_and_dark("updates_main_window");
}

// The start-up check against each kind of answer: the dot lit, hidden or
// left as it was.
TEST_F(UpdatesRoadTest, StartupCheckMovesTheDotByTheAnswer) {
  // The start-up answer "up to date" is held back until the dot is lit.
  auto go = std::make_shared<std::atomic<bool>>(false);
  auto count = std::make_shared<std::atomic<int>>(0);
  server_->on_post(kCheckPath, [go, count](const ServedRequest&) {
    if ((*count)++ > 0) return Reply::status_only(502);
    while (!go->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return envelope(up_to_date());
  });
  // The answer is held while the window lights the dot, which on a loaded
  // machine can take longer than the usual wait for an answer.
  start_app([&](ShellUpdateOptions& o) { o.client = make_client(300.0); });
  ASSERT_TRUE(pump_until([&] { return server_->request_count(kCheckPath) == 1; }));
  updates_->apply_optional_update_badge(services::normalize_version_response(optional_update(), "v4.2.6"), true, false);
  ASSERT_TRUE(pump_until([&] { return badge_mapped(); }));
  *go = true;
  ASSERT_TRUE(pump_until([&] { return !updates_->badge_visible(); }));
  pump_until([&] { return !badge_mapped(); });
  EXPECT_FALSE(badge_mapped());
  // Lit again; a failed check leaves it lit.
  updates_->apply_optional_update_badge(services::normalize_version_response(optional_update(), "v4.2.6"), true, false);
  std::atomic<bool> done{false};
  std::pair<bool, services::VersionInfo> failed;
  std::thread worker([&] {
    failed = updates_->fetch_version_update_info("V4.2.6", false);
    done = true;
  });
  ASSERT_TRUE(pump_until([&] { return done.load(); }));
  worker.join();
  EXPECT_FALSE(failed.first);
  updates_->apply_optional_update_badge(failed.second, failed.first, true);
  EXPECT_TRUE(updates_->badge_visible());
  pump_until([&] { return badge_mapped(); });
  EXPECT_TRUE(badge_mapped());
}

// A forced update blocks the application with "发现新版本"; its close box ends
// it through the shutdown sequence with exit code 0.
TEST_F(UpdatesRoadTest, ForcedUpdateShowsTheDialogAndItsCloseBoxEndsTheApplication) {
  const std::string link = "https://example.com/kelvora-4.3.0.zip";
  server_->serve_post(kCheckPath, envelope(forced_update(link)));
  start_app([&](ShellUpdateOptions& o) { o.packaged = true; });
  ASSERT_TRUE(pump_until([&] { return !updates_->forced_dialog().empty(); }));
  const std::string dlg = updates_->forced_dialog();
  tk().update();
  EXPECT_EQ(tk().run({"wm", "title", dlg}), "发现新版本");
  EXPECT_EQ(tk().run({"wm", "transient", dlg}), ".");
  EXPECT_EQ(tk().run({"wm", "attributes", dlg, "-topmost"}), "1");
  EXPECT_EQ(tk().run({"winfo", "width", dlg}), "520");
  EXPECT_EQ(tk().run({"winfo", "height", dlg}), "260");
  EXPECT_EQ(text_at(updates_->forced_dialog_label()),
            "最新版本：V4.3.0\n当前版本：V4.2.6\n\n发现新版本: V4.3.0");
  EXPECT_EQ(state_at(updates_->forced_button("立即下载")), "normal");
  EXPECT_FALSE(updates_->badge_visible());  // a forced update is no optional one
  EXPECT_FALSE(updates_->cached_optional_update_info());
  capture_light_and_dark(dlg, "updates_forced_dialog");

  // The window manager's close box.
  tk().run({"eval", tk().run({"wm", "protocol", dlg, "WM_DELETE_WINDOW"})});
  ASSERT_TRUE(tk().exit_code().has_value());
  EXPECT_EQ(*tk().exit_code(), 0);
  EXPECT_TRUE(window_->is_closing());
  ASSERT_FALSE(trace_.empty());
  EXPECT_EQ(trace_.front(), "closing");
  EXPECT_EQ(trace_.back(), "quit");
}

TEST_F(UpdatesRoadTest, ForcedUpdateWithAnHttpLinkInThePackagedBuildOffersNoDownload) {
  server_->serve_post(kCheckPath, envelope(forced_update("http://example.com/kelvora-4.3.0.zip")));
  start_app([](ShellUpdateOptions& o) { o.packaged = true; });
  ASSERT_TRUE(pump_until([&] { return !updates_->forced_dialog().empty(); }));
  EXPECT_EQ(state_at(updates_->forced_button("立即下载")), "disabled");
  EXPECT_EQ(state_at(updates_->forced_button("复制链接")), "disabled");
  EXPECT_EQ(state_at(updates_->forced_button("退出程序")), "normal");
  auto* quit = widget_at(updates_->forced_button("退出程序"));
  ASSERT_NE(quit, nullptr);
  // The dialog is on screen and holds the input grab before the user can press.
  ASSERT_TRUE(pump_until([&] {
    return tk().run({"winfo", "viewable", quit->path()}) == "1" && tk().run({"grab", "current"}) == updates_->forced_dialog();
  }));
  click(quit);
  ASSERT_TRUE(pump_until([&] { return tk().exit_code().has_value(); }));
  EXPECT_EQ(*tk().exit_code(), 0);
  EXPECT_EQ(trace_.back(), "quit");
}

// The about page: a failed check keeps the remembered update, an up-to-date
// answer puts the dot out; "下载新版" hands the link to the browser and closes
// the page; a file: link is refused with its scheme named.
TEST_F(UpdatesRoadTest, AboutPageChecksAgainAndOpensOnlySafeLinks) {
  const std::string link = "https://example.com/kelvora-4.3.0.zip";
  serve_checks({envelope(optional_update(link)), Reply::status_only(502), envelope(up_to_date())});
  start_app();
  ASSERT_TRUE(pump_until([&] { return updates_->badge_visible(); }));
  answer_boxes_recording_text();
  open_about_page();
  EXPECT_EQ(text_at(updates_->about_status_label()), "最新版本：V4.3.0（当前：V4.2.6）");
  auto* download = window_->dialog_button("_about_download_button");
  auto* check = window_->dialog_button("_about_check_update_button");
  ASSERT_TRUE(download && check);
  EXPECT_EQ(text_of(download), "下载新版");
  EXPECT_EQ(download->cget("state").text(), "normal");
  capture_light_and_dark(window_->active_dialog(), "updates_about_new_version");

  // A failed check: the stale note, the link still offered, the dot still lit.
  click(check);
  EXPECT_EQ(text_of(check), "检查中…");
  ASSERT_TRUE(pump_until([&] { return text_of(check) == "检查更新"; }));
  EXPECT_EQ(text_at(updates_->about_status_label()), "已保留上次检测到的更新信息");
  EXPECT_NE(text_at(updates_->about_detail_label()).find("当前无法连接版本服务器"), std::string::npos);
  EXPECT_EQ(download->cget("state").text(), "normal");
  EXPECT_TRUE(updates_->badge_visible());

  // A file: link is refused and the page stays.
  const std::string page = window_->active_dialog();
  updates_->open_download_url(*window_, "file:///etc/passwd", page);
  ASSERT_TRUE(pump_until([&] { return !box_texts_.empty(); }));
  EXPECT_EQ(box_texts_[0].first, "链接已被拦截");
  EXPECT_NE(box_texts_[0].second.find("协议类型：file"), std::string::npos) << box_texts_[0].second;
  EXPECT_TRUE(browser_->seen().empty());
  EXPECT_EQ(window_->active_dialog(), page);

  // "下载新版": the browser gets the link, the page closes.
  click(download);
  ASSERT_TRUE(pump_until([&] { return !browser_->seen().empty() && window_->active_dialog().empty(); }));
  EXPECT_EQ(browser_->seen(), std::vector<std::string>{link});

  // Up to date: the dot goes out.
  open_about_page();
  click(window_->dialog_button("_about_check_update_button"));
  ASSERT_TRUE(pump_until([&] { return text_at(updates_->about_status_label()) == "当前版本 V4.2.6 已是最新版本"; }));
  EXPECT_FALSE(updates_->badge_visible());
  EXPECT_FALSE(badge_mapped());
  EXPECT_EQ(text_of(window_->dialog_button("_about_download_button")), "已是最新");
  EXPECT_EQ(window_->dialog_button("_about_download_button")->cget("state").text(), "disabled");
}

// The page's check is held by the server (for less than the client's 10 s
// time-out): the UI thread never waits on the network, "关闭" closes the page
// while the check is still held and the late result changes nothing. How
// steady the window stays meanwhile (the 150 ms goal) is a figure of
// bench/about_page_bench.cpp, not a bound here.
TEST_F(UpdatesRoadTest, StalledServerNeverBlocksTheWindow) {
  std::atomic<int> answered{0};
  std::atomic<int> checks{0};
  std::atomic<bool> manual_answered{false};
  server_->on_post(kCheckPath, [&, hold = hold_](const ServedRequest&) {
    if (checks++ == 0) {
      ++answered;
      return envelope(optional_update());
    }
    hold->wait(6.0);  // well inside the check's 10 s time-out
    ++answered;
    manual_answered = true;
    return envelope(up_to_date());
  });
  server_->serve(kAnnouncePath, envelope({{"list", ordered_json::array()}}));
  // The periodic hint check would be answered "up to date" too and rightly
  // put the dot out; it stays beyond the test, however slow the run.
  start_app([](ShellUpdateOptions& o) {
    o.announce_first_ms = 100;
    o.hint_initial_delay_ms = 3600000;
  });
  // The window's own start-up work (tool page, preview, deferred set-up) is done.
  ASSERT_TRUE(pump_until([&] { return window_->loading_complete(); }));
  ASSERT_TRUE(wait_for_settled_preview(0));
  // The start-up check is the first the server hears, the page's the second.
  ASSERT_TRUE(pump_until([&] { return checks.load() >= 1; }));

  // Beats are counted while the server holds the page's check.
  Heartbeat heartbeat(*window_, [&] { return checks.load() >= 2 && !manual_answered.load(); });

  open_about_page();
  heartbeat.count_from_now(tk());
  click(window_->dialog_button("_about_check_update_button"));
  EXPECT_EQ(text_at(updates_->about_status_label()), "正在检查更新，请稍候…");
  EXPECT_EQ(text_at(updates_->about_detail_label()), "正在连接服务器…");
  EXPECT_EQ(text_of(window_->dialog_button("_about_check_update_button")), "检查中…");
  // The check reaches the server and is held there.
  ASSERT_TRUE(pump_until([&] { return checks.load() >= 2; }));
  // The loop beats on while the server holds the check. A network call on
  // the UI thread would stop it until the hold ends: no beat could come
  // while a request is held.
  ASSERT_TRUE(pump_until([&] { return heartbeat.beats_while_held() >= 3; }, 60));
  heartbeat.stop_counting();
  // "关闭" while the server still holds the check.
  EXPECT_FALSE(manual_answered.load());
  auto* close = find_button(*widget_at(window_->active_dialog()), "关闭");
  ASSERT_NE(close, nullptr);
  click(close);
  ASSERT_TRUE(pump_until([&] { return window_->active_dialog().empty(); }));
  EXPECT_FALSE(manual_answered.load());
  hold_->open();
  // The start-up answer (optional) lights the dot; the manual one (up to
  // date) arrives after the page closed and changes nothing.
  ASSERT_TRUE(pump_until([&] { return answered.load() >= 2 && updates_->badge_visible(); }, 30));
  ASSERT_TRUE(pump_until([] { return !background_task_running("AboutVersionCheck"); }, 30));
  pump_until([&] { return manual_answered.load(); }, 30);
  // Quiet period once the manual answer is in: it must change nothing later either.
  pump_for(0.3);
  EXPECT_TRUE(manual_answered.load());
  EXPECT_TRUE(updates_->badge_visible());
  EXPECT_TRUE(window_->active_dialog().empty());
  RecordProperty("worst_heartbeat_gap_ms", static_cast<int>(heartbeat.worst_gap() * 1000));
}

// The strip: the cached text at once, a long text entering at the right edge
// and slowing under the pointer; a failing fetch shows the offline text.
TEST_F(UpdatesRoadTest, StripShowsTheCachedTextAtOnceAndScrollsALongOne) {
  const std::string long_text(
      "缓存的公告：图像创作与版权保护工具的新版本带来了更快的批量处理、更清晰的预览和更多水印图案，请在关于页面检查更新。"
      "缓存的公告：图像创作与版权保护工具的新版本带来了更快的批量处理。");
  announce_ = make_announce();
  ASSERT_TRUE(announce_->cache_announce_text("kelvora-Por", long_text));
  server_->serve_post(kCheckPath, envelope(up_to_date()));
  server_->on_get(kAnnouncePath, [](const ServedRequest&) -> Reply { throw std::runtime_error("down"); });
  start_app([](ShellUpdateOptions& o) { o.strip_first_fetch_ms = 60000; });
  auto bar = strip();
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->announce_text(), long_text);
  ASSERT_TRUE(pump_until([&] { return bar->is_scrolling() && bar->canvas_width() > 100; }));
  EXPECT_GT(bar->text_width(), bar->canvas_width());
  // On its first pass, coming in from the right. How far it has come by now
  // depends on how long the start-up took on this machine, and the strip may
  // have changed its width meanwhile; where a text starts on a strip of known
  // width is StripLayoutFollowsTheWidthAndStopsAtDestroy's to check.
  EXPECT_LE(bar->scroll_position(), bar->canvas_width());
  EXPECT_GT(bar->scroll_position(), -bar->text_width()) << "the text went out of sight before it was read";
  // 2.4 px a 40 ms step (60 px/s), 1.1 px (27.5 px/s) with the pointer over
  // it: the distance of one step, whatever the machine's speed.
  auto one_step = [&] {
    const double p0 = bar->scroll_position();
    bar->scroll_step();
    return p0 - bar->scroll_position();
  };
  EXPECT_NEAR(one_step(), 2.4, 1e-9);
  ASSERT_TRUE(pump_until([&, p0 = bar->scroll_position()] { return bar->scroll_position() < p0; }));
  tk().run({"event", "generate", bar->canvas_path(), "<Enter>", "-x", 10, "-y", 10});
  EXPECT_DOUBLE_EQ(bar->scroll_speed(), 1.1);
  EXPECT_NEAR(one_step(), 1.1, 1e-9);
  tk().run({"event", "generate", bar->canvas_path(), "<Leave>"});
  EXPECT_DOUBLE_EQ(bar->scroll_speed(), 2.4);

  // A second request while one is in flight is refused; the service's fresh
  // cached text comes back. The window's periodic refresh (5 s after the
  // window is shown) may have started a fetch of its own by now on a slow
  // machine: the strip is asked once that one has ended.
  ASSERT_TRUE(pump_until([&] { return !bar->fetch_in_flight(); }, 30));
  ASSERT_TRUE(bar->update_announce_simple_async());
  EXPECT_FALSE(bar->update_announce_simple_async());
  ASSERT_TRUE(pump_until([&] { return !bar->fetch_in_flight(); }, 30));
  EXPECT_EQ(bar->announce_text(), long_text);
}

// The strip on its own: centred when it fits, restarted when narrowed, a
// throwing or blank callback gives the offline text, nothing after destroy.
TEST_F(UpdatesRoadTest, StripLayoutFollowsTheWidthAndStopsAtDestroy) {
  server_->serve_post(kCheckPath, envelope(up_to_date()));
  start_app();
  tk().run({"toplevel", ".strip_host"});
  tk().run({"wm", "geometry", ".strip_host", "900x40+0+0"});
  shell::AnnounceBarOptions o;
  o.dpi_scale = 1.0;
  o.peek_cached = [](std::string_view) { return std::optional<std::string>(); };
  auto bar = std::make_shared<AnnounceBar>(tk(), ".strip_host", o);
  EXPECT_EQ(bar->announce_text(), AnnounceBar::kLoadingText);
  const std::string text = "一条长度适中的公告文字，宽屏放得下，窄屏放不下。";
  bar->set_announce_text(text);
  ASSERT_TRUE(pump_until([&] { return bar->canvas_width() > 700 && !bar->is_scrolling() && bar->text_width() > 0; }));
  auto coords = [&] { return tk().run({bar->canvas_path(), "coords", "all"}); };
  EXPECT_EQ(coords(), std::to_string(bar->canvas_width() / 2) + ".0 15.0");
  const std::string still = coords();
  // Quiet period after the layout has settled (waited for above): nothing moves.
  pump_for(0.2);
  EXPECT_EQ(coords(), still);
  // Narrower than the text: the marquee starts at the right edge.
  const int narrow = bar->text_width() / 2 + 20;
  tk().run({"wm", "geometry", ".strip_host", std::to_string(narrow) + "x40"});
  ASSERT_TRUE(pump_until([&] { return bar->is_scrolling(); }));
  EXPECT_LE(bar->scroll_position(), bar->canvas_width());
  // Narrowed again while the text is still coming in (a window that settles
  // after the marquee began): it goes on entering at the new right edge.
  const int entering_width = bar->canvas_width();
  tk().run({"wm", "geometry", ".strip_host", std::to_string(std::max(120, narrow / 3)) + "x40"});
  ASSERT_TRUE(pump_until([&] { return bar->canvas_width() < entering_width; }));
  EXPECT_LE(bar->scroll_position(), bar->canvas_width());
  // Wide again: centred and still.
  tk().run({"wm", "geometry", ".strip_host", "900x40"});
  ASSERT_TRUE(pump_until([&] { return !bar->is_scrolling() && bar->canvas_width() > 700; }));
  EXPECT_EQ(coords(), std::to_string(bar->canvas_width() / 2) + ".0 15.0");
  // The same text again changes nothing; an empty one is ignored.
  bar->set_announce_text(text);
  bar->set_announce_text("");
  EXPECT_EQ(bar->announce_text(), text);

  struct Row {
    const char* name;
    std::function<services::AnnounceResult()> callback;
  };
  const std::vector<Row> rows = {
      {"throws", []() -> services::AnnounceResult { throw std::runtime_error("boom"); }},
      {"blank success", [] { return services::AnnounceResult{true, "   \n "}; }},
  };
  for (const auto& row : rows) {
    bar->set_announce_text(text);
    bar->set_announce_callback(row.callback);
    ASSERT_TRUE(bar->update_announce_simple_async()) << row.name;
    ASSERT_TRUE(pump_until([&] { return bar->announce_text() == kOffline; })) << row.name;
  }

  // Destroyed while a fetch is in flight: its timers are gone and its late
  // result is never shown.
  std::promise<void> release;
  auto gate = release.get_future().share();
  bar->set_announce_text(text);
  bar->set_announce_callback([gate] {
    gate.wait();
    return services::AnnounceResult{true, "迟到的公告"};
  });
  ASSERT_TRUE(bar->update_announce_simple_async());
  bar->destroy();
  EXPECT_EQ(tk().run({"winfo", "exists", bar->frame_path()}), "0");
  release.set_value();
  ASSERT_TRUE(pump_until([] { return !background_task_running("AnnounceFetch"); }));
  // Quiet period after the fetch has ended: its late result never shows.
  pump_for(0.3);
  EXPECT_EQ(bar->announce_text(), text);
  EXPECT_FALSE(bar->update_announce_simple_async());
  EXPECT_FALSE(bar->apply_cached_announce());
  EXPECT_FALSE(bar->is_scrolling());
}

TEST(AnnounceBarSizes, FollowTheDisplayScale) {
  struct Row {
    double scale;
    int icon, text, height;
  };
  for (const Row& r : {Row{1.0, 16, 14, 30}, Row{1.25, 16, 14, 30}, Row{1.5, 20, 18, 39}, Row{1.6, 24, 21, 39}}) {
    EXPECT_EQ(AnnounceBar::font_sizes_for_scale(r.scale), std::make_pair(r.icon, r.text)) << r.scale;
    EXPECT_EQ(AnnounceBar::height_for_scale(30, r.scale), r.height) << r.scale;
  }
}

// The feed: a blank text from the announcement service asks the server and
// caches its text; a fallback line whose fetch outlasts 6 s shows the offline text.
TEST_F(UpdatesRoadTest, FeedAsksTheServerAfterABlankServiceText) {
  LoopbackServer plain;
  plain.serve("/announce", Reply::bytes("   "));
  announce_ = make_announce({{"KLVR_SOFTWARE_ANNOUNCE_URL", plain.url("/announce")}});
  server_->serve_post(kCheckPath, envelope(up_to_date()));
  server_->serve(kAnnouncePath, envelope({{"list", ordered_json::array({{{"title", "服务器公告"}, {"content", "  今日维护  "}}})}}));
  start_app([](ShellUpdateOptions& o) { o.strip_first_fetch_ms = 60000; });
  auto result = std::async(std::launch::async, [&] { return updates_->get_announce_content(); });
  ASSERT_TRUE(pump_until([&] { return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
  const auto r = result.get();
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.text, "服务器公告   今日维护");
  EXPECT_GE(plain.request_count("/announce"), 1u);
  std::ifstream in(announce_->cache_file_path());
  const auto cache = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(cache.is_object()) << announce_->cache_file_path();
  ASSERT_TRUE(cache.contains("announce::kelvora-Por")) << cache.dump();
  EXPECT_EQ(cache["announce::kelvora-Por"]["text"], "服务器公告   今日维护");
}

TEST_F(UpdatesRoadTest, FallbackLineGivesUpOnASlowFetchAfterSixSeconds) {
  // The announcement source holds its answer until the line has given up, so
  // the give-up comes first however slow the machine is; the stored text is
  // stale at once. The gate opens before the server ends (it joins its threads).
  LoopbackServer plain;
  std::promise<void> answer;
  const std::shared_future<void> gate = answer.get_future().share();
  struct Opener {
    std::promise<void>& p;
    bool opened = false;
    void open() {
      if (!opened) p.set_value();
      opened = true;
    }
    ~Opener() { open(); }
  } opener{answer};
  plain.on_get("/announce", [gate](const ServedRequest&) {
    gate.wait();
    return Reply::bytes("迟到的公告");
  });
  announce_ = make_announce({{"KLVR_SOFTWARE_ANNOUNCE_URL", plain.url("/announce")}, {"KLVR_ANNOUNCE_CACHE_TTL", "0"}, {"KLVR_ANNOUNCE_TIMEOUT", "600"}});
  ASSERT_TRUE(announce_->cache_announce_text("kelvora-Por", "上次的公告"));
  server_->serve_post(kCheckPath, envelope(up_to_date()));
  server_->on_get(kAnnouncePath, [](const ServedRequest&) -> Reply { throw std::runtime_error("down"); });
  // One fetch: the window's periodic refresh (5 s after it is shown) would
  // start a second one with a give-up of its own.
  start_app([](ShellUpdateOptions& o) {
    o.strip_fails = true;
    o.announce_first_ms = 600000;
  });
  EXPECT_FALSE(strip());
  const std::string label = updates_->fallback_label();
  ASSERT_FALSE(label.empty());
  ASSERT_TRUE(pump_until([&] { return tk().run({label, "cget", "-text"}) == "📢 上次的公告"; }));
  const auto t0 = SteadyClock::now();
  ASSERT_TRUE(pump_until([&] { return tk().run({label, "cget", "-text"}) == "📢 " + kOffline; }, 30))
      << tk().run({label, "cget", "-text"});
  // 40 polls 150 ms apart: never sooner (a loaded machine only makes it later).
  EXPECT_GT(seconds_since(t0), 5.0);
  // The fetch's late text never replaces it.
  ASSERT_TRUE(pump_until([&] { return plain.request_count("/announce") >= 1; }));
  EXPECT_TRUE(background_task_running("FallbackAnnounceFetch"));
  opener.open();
  ASSERT_TRUE(pump_until([] { return !background_task_running("FallbackAnnounceFetch"); }, 30));
  // Quiet period after the fetch has ended: its late text never shows.
  pump_for(0.3);
  EXPECT_EQ(tk().run({label, "cget", "-text"}), "📢 " + kOffline);
}

}  // namespace
}  // namespace kelvora::testing

namespace kelvora::testing {
namespace {

// The feedback form, its history and a record's detail, opened with
// "💬 意见反馈" on the real main window against the loopback service server.
class FeedbackRoadTest : public UpdatesRoadTest {
 protected:
  void start_feedback_app() {
    services::FeedbackClientDependencies deps;
    deps.settings = [this] {
      services::ServiceSettings s;
      s.api_base_url = server_->base_url();
      s.api_key = "test-key";
      return s;
    };
    deps.client.ca_file = cert_.ca_file;
    deps.app_data_dir = dir_ / "data";
    feedback_ = std::make_shared<services::FeedbackClient>(std::move(deps));
    server_->serve_post(kCheckPath, envelope(up_to_date()));
    start_app([this](ShellUpdateOptions& o) { o.feedback = feedback_; });
    answer_boxes_recording_text();
  }
  void open_form() {
    click(window_->sidebar_button("btn_feedback"));
    ASSERT_TRUE(pump_until([&] { return updates_->feedback_widgets().title.get() != nullptr; }));
  }
  void fill(const std::string& title, const std::string& content) {
    auto& w = updates_->feedback_widgets();
    w.title->delete_text(0, "end");
    w.title->insert(0, title);
    w.content->delete_text("1.0", "end");
    w.content->insert("1.0", content);
  }
  // Presses "提交反馈" and returns the text of the box it leads to.
  std::pair<std::string, std::string> submit_and_read_box() {
    const size_t before = box_texts_.size();
    press(window_->dialog_button("_feedback_submit_button"));
    EXPECT_TRUE(pump_until([&] { return box_texts_.size() > before; }, 30));
    return box_texts_.size() > before ? box_texts_.back() : std::make_pair(std::string(), std::string());
  }
  // A user's click, once the widget is on screen (a click on a window the X
  // server has not mapped yet reaches no binding).
  void press(const th::Widget* widget) {
    ASSERT_NE(widget, nullptr);
    click_when_viewable(tk(), widget->path());
  }
  // Screenshot files with a PNG signature in the test's folder.
  std::vector<std::string> screenshot_files(const std::vector<std::string>& names) {
    std::vector<std::string> paths;
    for (const auto& n : names) {
      std::ofstream(dir_ / n, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << n;
      paths.push_back((dir_ / n).string());
    }
    return paths;
  }
  // Chooses `paths` through "📎 选择图片（最多5张）" and the (scripted) file dialog.
  void choose_screenshots(const std::vector<std::string>& paths) {
    dialogs_->file_answers.push_back(paths);
    press(find_button(*widget_at(window_->active_dialog()), "📎 选择图片（最多5张）"));
  }
  // Uploads answer with a relative address per file; submissions as `answer` says.
  void serve_feedback(std::function<Reply(const ServedRequest&)> answer) {
    server_->on_post("/api/public/feedbacks/upload-screenshot", [](const ServedRequest& q) {
      const std::string name = q.parts.empty() ? "none" : q.parts.front().filename;
      return envelope({{"url", "/files/" + name}});
    });
    server_->on_post("/api/public/feedbacks", std::move(answer));
  }
  std::vector<ordered_json> submissions() const {
    std::vector<ordered_json> bodies;
    for (const auto& q : server_->requests())
      if (q.method == "POST" && q.path == "/api/public/feedbacks") bodies.push_back(ordered_json::parse(q.body));
    return bodies;
  }
  static std::string repeat(const std::string& ch, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += ch;
    return s;
  }
  std::shared_ptr<services::FeedbackClient> feedback_;
};

TEST_F(FeedbackRoadTest, HistoryCardsAndDetail) {
  start_feedback_app();
  // Before any submission: no token.
  open_form();
  press(window_->dialog_button("_feedback_history_button"));
  ASSERT_TRUE(pump_until([&] {
    auto* s = updates_->feedback_widgets().history_status.get();
    return s && text_of(s) != "正在加载反馈记录...";
  }));
  EXPECT_EQ(text_of(updates_->feedback_widgets().history_status.get()),
            "加载反馈记录失败。\n\n暂无反馈查询凭证，请先成功提交一次反馈。");
  window_->close_active_dialog();

  feedback_->store_feedback_user_token("tok-1");
  const std::string ninety = repeat("字", 90), ninety_one = repeat("文", 91);
  server_->serve("/api/public/feedbacks",
                 envelope({{"records",
                            ordered_json::array({{{"id", "A1"}, {"title", "导出失败"}, {"content", ninety}, {"createdAt", "2026-12-01 10:00"}},
                                                 {{"title", "无编号"}, {"content", ninety_one}},
                                                 {{"feedback_id", "B2"}, {"status", "已回复"}}})}}));
  server_->serve("/api/public/feedbacks/A1",
                 envelope({{"id", "A1"}, {"title", "导出失败"}, {"createdAt", "2026-12-01 10:00"}, {"reply", "已修复，请更新。"}}));
  open_form();
  press(window_->dialog_button("_feedback_history_button"));
  ASSERT_TRUE(pump_until([&] {
    auto* s = updates_->feedback_widgets().history_status.get();
    return s && text_of(s) == "共获取到 3 条反馈记录。";
  }));
  tk().update();
  std::string texts;
  std::function<void(th::Widget&)> walk = [&](th::Widget& w) {
    if (dynamic_cast<th::Label*>(&w) || dynamic_cast<th::Button*>(&w)) texts += w.cget("text").text() + "\n";
    if (auto* card = dynamic_cast<shell::FeedbackHistoryCard*>(&w))
      for (std::string line : card->shown_texts()) {
        line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());  // the lines a text is broken into
        texts += line + "\n";
      }
    for (const auto& c : w.children())
      if (c) walk(*c);
  };
  walk(*updates_->feedback_widgets().history_list.get());
  EXPECT_NE(texts.find(ninety + "\n"), std::string::npos);
  EXPECT_NE(texts.find(repeat("文", 90) + "...\n"), std::string::npos);
  EXPECT_NE(texts.find("提交时间：2026-12-01 10:00"), std::string::npos);
  size_t details = 0, ids = 0;
  for (size_t at = texts.find("查看详情"); at != std::string::npos; at = texts.find("查看详情", at + 1)) ++details;
  for (size_t at = texts.find("编号："); at != std::string::npos; at = texts.find("编号：", at + 1)) ++ids;
  EXPECT_EQ(details, 2u);
  EXPECT_EQ(ids, 2u);
  capture_light_and_dark(window_->active_dialog(), "feedback_history");

  auto* open_detail = find_button(*updates_->feedback_widgets().history_list.get(), "查看详情");
  ASSERT_NE(open_detail, nullptr);
  press(open_detail);
  ASSERT_TRUE(pump_until([&] {
    auto* s = updates_->feedback_widgets().detail_status.get();
    return s && text_of(s) == "反馈编号：A1";
  }));
  EXPECT_EQ(tk().run({"wm", "title", window_->active_dialog()}), "反馈详情 #A1");
  texts.clear();
  walk(*updates_->feedback_widgets().detail_area.get());
  EXPECT_NE(texts.find("提交时间：\n-\n"), std::string::npos) << texts;
  EXPECT_NE(texts.find("处理回复：\n已修复，请更新。"), std::string::npos) << texts;
  capture_light_and_dark(window_->active_dialog(), "feedback_detail");
}

}  // namespace
}  // namespace kelvora::testing

namespace kelvora::testing {
namespace {

// "详细内容" opens with its prompt, which counts as empty; the prompt goes
// away when the user first puts the cursor into the box and comes back when
// the box is left empty, and what the user then types, key by key, is sent.
TEST_F(FeedbackRoadTest, ThePromptMakesWayForWhatTheUserTypes) {
  serve_feedback([](const ServedRequest&) { return envelope({{"feedback_id", "FB-1"}}); });
  start_feedback_app();
  open_form();
  auto& w = updates_->feedback_widgets();
  const std::string prompt(services::kFeedbackContentPrompt);
  ASSERT_EQ(w.content->get(), prompt);
  w.title->insert(0, repeat("题", 5));
  auto box = submit_and_read_box();
  EXPECT_EQ(box.first, "提示");
  EXPECT_NE(box.second.find("内容不能少于10个字符"), std::string::npos) << box.second;

  const std::string text = w.content->text_path();
  ASSERT_TRUE(focus_on(text));
  ASSERT_TRUE(pump_until([&] { return w.content->get().empty(); }, 5.0)) << w.content->get();
  ASSERT_TRUE(focus_on(w.title->entry_path()));
  ASSERT_TRUE(pump_until([&] { return w.content->get() == prompt; }, 5.0)) << w.content->get();

  const std::string typed = "export fails now";  // 16 characters
  ASSERT_TRUE(focus_on(text));
  ASSERT_TRUE(pump_until([&] { return w.content->get().empty(); }, 5.0)) << w.content->get();
  for (char c : typed) {
    const std::string keysym = c == ' ' ? std::string("space") : std::string(1, c);
    tk().run({"event", "generate", text, "<KeyPress>", "-keysym", keysym});
    tk().run({"event", "generate", text, "<KeyRelease>", "-keysym", keysym});
  }
  ASSERT_TRUE(pump_until([&] { return w.content->get() == typed; }, 5.0)) << w.content->get();
  box = submit_and_read_box();
  EXPECT_EQ(box.first, "提交成功") << box.second;
  ASSERT_EQ(submissions().size(), 1u);
  EXPECT_EQ(submissions()[0]["content"], typed);
}

// The form from "💬 意见反馈": its input rules, six screenshots, a failure that
// keeps what was typed, a double press, success with and without an id.
TEST_F(FeedbackRoadTest, FormChecksItsInputAndReportsTheAnswer) {
  std::mutex mu;
  std::vector<Reply> answers = {Reply::bytes("<html>bad gateway</html>", 502), envelope({{"feedback_id", "FB-9"}}),
                                envelope(ordered_json::object())};
  size_t answered = 0;
  serve_feedback([&](const ServedRequest&) {
    std::lock_guard lk(mu);
    return answers[std::min(answered++, answers.size() - 1)];
  });
  start_feedback_app();
  open_form();
  const std::string form = window_->active_dialog();
  EXPECT_EQ(updates_->feedback_widgets().content->get(), "请详细描述您的反馈内容（10-5000字）...");

  // Refused before anything is sent.
  const std::string ok_content = "导出第三张图片时程序提示失败。";
  struct Row {
    std::string title, content, problem;
  };
  const std::vector<Row> rows = {
      {repeat("题", 4), ok_content, "标题不能少于5个字符"},
      {repeat("题", 201), ok_content, "标题不能超过200个字符"},
      {repeat("题", 5), "请详细描述您的反馈内容（10-5000字）...", "内容不能少于10个字符"},
      {repeat("题", 200), repeat("字", 5001), "内容不能超过5000个字符"},
  };
  for (const auto& row : rows) {
    fill(row.title, row.content);
    const auto box = submit_and_read_box();
    EXPECT_EQ(box.first, "提示") << row.problem;
    EXPECT_NE(box.second.find(row.problem), std::string::npos) << box.second;
    EXPECT_EQ(window_->active_dialog(), form);
  }
  EXPECT_TRUE(submissions().empty());

  // Six files: a warning and the first five kept; a second choice replaces them.
  const auto six = screenshot_files({"a.png", "b.png", "c.png", "d.png", "e.png", "f.png"});
  const size_t boxes = box_texts_.size();
  choose_screenshots(six);
  ASSERT_TRUE(pump_until([&] { return updates_->feedback_screenshots().size() == 5 && box_texts_.size() > boxes; }));
  EXPECT_EQ(box_texts_.back().first, "提示");
  EXPECT_NE(box_texts_.back().second.find("最多只能选择5张图片"), std::string::npos);
  EXPECT_EQ(updates_->feedback_screenshots(), std::vector<std::string>(six.begin(), six.begin() + 5));
  EXPECT_EQ(text_of(updates_->feedback_widgets().screenshot_label.get()), "已选择 5 张图片");
  const auto two = screenshot_files({"g.png", "h.png"});
  choose_screenshots(two);
  ASSERT_TRUE(pump_until([&] { return updates_->feedback_screenshots() == two; }));
  EXPECT_EQ(text_of(updates_->feedback_widgets().screenshot_label.get()), "已选择 2 张图片");

  // HTTP 502 after a double press: one submission, the form keeps the text.
  fill("  " + repeat("题", 5) + "  ", repeat("字", 5000));
  capture_light_and_dark(form, "feedback_form");
  const size_t before = box_texts_.size();
  // Two clicks before the event loop runs anything else, as a quick hand makes them.
  auto* submit = window_->dialog_button("_feedback_submit_button");
  ASSERT_NE(submit, nullptr);
  ASSERT_TRUE(wait_until_viewable(tk(), submit->path()));
  for (int i = 0; i < 2; ++i)
    for (const char* e : {"<Enter>", "<ButtonPress-1>", "<ButtonRelease-1>"})
      tk().run({"event", "generate", submit->path(), e, "-x", 5, "-y", 5});
  ASSERT_TRUE(pump_until([&] { return box_texts_.size() > before; }, 30));
  EXPECT_EQ(box_texts_.size(), before + 1);
  EXPECT_EQ(box_texts_.back().first, "提交失败");
  EXPECT_NE(box_texts_.back().second.find("反馈提交失败，请稍后重试或联系客服。\n\n错误详情：HTTP 502"), std::string::npos)
      << box_texts_.back().second;
  ASSERT_EQ(submissions().size(), 1u);
  EXPECT_EQ(submissions()[0]["title"], repeat("题", 5));
  EXPECT_EQ(window_->active_dialog(), form);
  EXPECT_EQ(updates_->feedback_widgets().title->get(), "  " + repeat("题", 5) + "  ");
  EXPECT_EQ(services::trim_text(updates_->feedback_widgets().content->get()), repeat("字", 5000));

  // Success with an id: the thanks and the id, the form closed.
  fill(repeat("题", 200), "第二次提交：导出第三张图片时程序提示失败。");
  auto box = submit_and_read_box();
  EXPECT_EQ(box.first, "提交成功");
  EXPECT_NE(box.second.find("感谢您的反馈！我们会尽快处理。\n\n反馈编号：FB-9\n您可以使用此编号查询处理进度。"),
            std::string::npos)
      << box.second;
  ASSERT_TRUE(pump_until([&] { return window_->active_dialog().empty(); }));
  ASSERT_EQ(submissions().size(), 2u);
  EXPECT_EQ(submissions()[1]["screenshots"],
            ordered_json::array({server_->base_url() + "/files/g.png", server_->base_url() + "/files/h.png"}));
  EXPECT_EQ(submissions()[1]["feedback_type"], "suggestion");

  // Without an id: only the thanks; the screenshots were forgotten with the form.
  open_form();
  EXPECT_EQ(text_of(updates_->feedback_widgets().screenshot_label.get()), "未选择图片");
  fill(repeat("题", 5), "第三次提交：没有编号的回答。");
  box = submit_and_read_box();
  EXPECT_EQ(box.first, "提交成功");
  EXPECT_EQ(box.second.find("反馈编号"), std::string::npos) << box.second;
  EXPECT_NE(box.second.find("感谢您的反馈！我们会尽快处理。"), std::string::npos) << box.second;
  ASSERT_TRUE(pump_until([&] { return window_->active_dialog().empty(); }));
  ASSERT_EQ(submissions().size(), 3u);
  EXPECT_FALSE(submissions()[2].contains("screenshots"));
}

}  // namespace
}  // namespace kelvora::testing

namespace kelvora::testing {
namespace {

// A submission that the server holds: the window keeps answering, "关闭"
// closes the form meanwhile, and the late answer opens no box.
TEST_F(FeedbackRoadTest, StalledSubmissionNeverBlocksTheWindow) {
  std::atomic<int> answered{0};
  serve_feedback([&, hold = hold_](const ServedRequest&) {
    hold->wait(9.0);  // well inside the submission's 15 s time-out
    ++answered;
    return envelope({{"feedback_id", "LATE-1"}});
  });
  start_feedback_app();
  ASSERT_TRUE(pump_until([&] { return window_->loading_complete(); }));
  open_form();
  fill(repeat("题", 5), "服务器很慢的时候提交的反馈。");

  // Beats are counted while the server holds the submission.
  Heartbeat heartbeat(*window_, [&] { return answered.load() == 0; });

  const size_t boxes = box_texts_.size();
  press(window_->dialog_button("_feedback_submit_button"));
  ASSERT_TRUE(pump_until([&] { return updates_->feedback_submitting() && server_->request_count("/api/public/feedbacks") == 1; }));
  heartbeat.count_from_now(tk());
  // A submission on the UI thread would stop the loop until the hold ends:
  // no beat could come while the server holds it.
  ASSERT_TRUE(pump_until([&] { return heartbeat.beats_while_held() >= 3; }, 60));
  heartbeat.stop_counting();
  press(find_button(*widget_at(window_->active_dialog()), "关闭"));
  ASSERT_TRUE(pump_until([&] { return window_->active_dialog().empty(); }));
  hold_->open();
  ASSERT_TRUE(pump_until(
      [&] {
        auto tasks = services::background_manager().get_active_tasks();
        return answered.load() == 1 && std::none_of(tasks.begin(), tasks.end(), [](const std::string& t) {
                 return t.rfind("FeedbackSubmit", 0) == 0;
               });
      },
      30));
  // The late result has been handed to the window once the form's submission
  // is no longer marked running; a box it opened would have been answered
  // inside that same call.
  ASSERT_TRUE(pump_until([&] { return !updates_->feedback_submitting(); }, 30));
  EXPECT_EQ(box_texts_.size(), boxes);
  EXPECT_TRUE(window_->open_message_box().empty());
  EXPECT_TRUE(window_->active_dialog().empty());
  RecordProperty("worst_heartbeat_gap_ms", static_cast<int>(heartbeat.worst_gap() * 1000));
}

}  // namespace
}  // namespace kelvora::testing
