// The service server's update check and announcement, against a loopback
// HTTPS server: what is sent, what comes back, what is remembered and stored.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "services/threads/async_processor.hpp"
#include "services/updates/update_service.hpp"
#include "support/damaged_files.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace svc = kelvora::services;
using json = nlohmann::ordered_json;
using kelvora::testing::LoopbackServer;
using kelvora::testing::Reply;

namespace {

const char* kCheckPath = "/api/public/applications/1002/check-update";
const char* kAnnouncePath = "/api/public/applications/1002/announcements";

// The code argument goes into the JSON body and status becomes the HTTP status of the reply. They
// are separate so that a test can fail one while the other still says 200, as envelope(nullptr,
// 500) and envelope(kForced, 200, 500) do below.
Reply envelope(const json& data, int code = 200, int status = 200) {
  return Reply::bytes(json{{"code", code}, {"message", code == 200 ? "ok" : "服务繁忙"}, {"data", data}}.dump(),
                      status);
}

const json kForced = {{"version", "4.3.0"}, {"is_forced", true}, {"download_url", "https://d.example/k.exe"}};

class UpdateServiceClient : public ::testing::Test {
 protected:
  UpdateServiceClient() : cert(kelvora::testing::make_test_certificate(dir.path())), https(cert) {}

  // Empty arguments stand for the fixture's own server and data folder. A test that passes another
  // folder gets a client that shares no stored announcement with the first. Clients made here use
  // the fixture's clock, so advancing it ages what they remember.
  std::unique_ptr<svc::UpdateServiceClient> make_client(std::string base = "", std::filesystem::path data = {}) {
    svc::UpdateServiceDependencies deps;
    deps.settings.api_base_url = base.empty() ? https.base_url() : base;
    deps.settings.api_key = "public-client-id";
    deps.clock = clock;
    deps.client.ca_file = cert.ca_file;
    deps.client.packaged = false;
    deps.ssl_verify = [] { return true; };
    deps.app_data_dir = data.empty() ? dir / "data" : data;
    return std::make_unique<svc::UpdateServiceClient>(std::move(deps));
  }

  // Declaration order is construction order: the certificate is made with the path of dir, and the
  // server needs the certificate. Moving these three members would let one use another before it
  // exists.
  kelvora::testing::TempDir dir;
  kelvora::testing::TestCertificate cert;
  LoopbackServer https;
  std::shared_ptr<kelvora::FakeClock> clock = std::make_shared<kelvora::FakeClock>();
};

}  // namespace


TEST_F(UpdateServiceClient, SendsTheCheckAsTheServerExpectsAndReadsAForcedUpdate) {
  https.serve_post(kCheckPath, envelope(kForced));
  auto client = make_client();
  const auto result = client->check_version();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->code, 1);
  EXPECT_EQ(result->msg, "发现新版本: V4.3.0\n下载地址：https://d.example/k.exe");
  EXPECT_EQ(result->data, kForced);
  EXPECT_EQ(result->version_info["is_forced"], true);
  EXPECT_EQ(result->version_info["current_version"], "V4.2.6");

  ASSERT_EQ(https.request_count(), 1u);
  const auto sent = https.requests().front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, kCheckPath);
  // Compared as text, so key order and the absence of spaces count as well as the values. The
  // version goes out with a small v, while the record checked above holds V4.2.6.
  EXPECT_EQ(sent.body, R"({"application_id":1002,"current_version":"v4.2.6"})");
  EXPECT_EQ(sent.header("X-API-Key"), "public-client-id");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
}

TEST_F(UpdateServiceClient, FailuresGiveNothingAndKeepTheRememberedResult) {
  // Reply 0 succeeds and fills the remembered result; each later one fails in its own way and must
  // leave that result as it was.
  std::vector<Reply> replies = {
      envelope(kForced),
      envelope(nullptr, 500),                       // envelope code
      envelope(kForced, 200, 500),                  // HTTP status
      envelope(json::array({1, 2})),                // payload no object
      Reply::redirect("https://127.0.0.1:1/x"),     // a server call follows no redirect
      Reply::bytes(std::string(2u << 20, ' ')),     // above 1 MiB
  };
  auto next = std::make_shared<std::atomic<size_t>>(0);
  https.on_post(kCheckPath, [replies, next](const kelvora::testing::ServedRequest&) {
    // The counter hands out 0, 1, 2 and so on. The index is capped at the last reply, so an
    // unexpected extra request gets that reply again instead of reading past the vector, and the
    // request count below shows it.
    return replies[std::min(next->fetch_add(1), replies.size() - 1)];
  });
  auto client = make_client();
  const auto first = client->check_version();
  ASSERT_TRUE(first.has_value());
  for (size_t i = 1; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(client->check_version().has_value());
    const auto kept = client->get_cached_version_check_result();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->msg, first->msg);
  }
  // Six checks and six requests: a failed check is not tried again, and the redirect brings no
  // second request to this path.
  EXPECT_EQ(https.request_count(kCheckPath), replies.size());

  // Without a base address nothing is sent at all.
  svc::UpdateServiceDependencies deps;
  deps.clock = clock;
  svc::UpdateServiceClient unconfigured(deps);
  EXPECT_FALSE(unconfigured.check_version().has_value());
  EXPECT_EQ(https.request_count(), replies.size());
}

TEST_F(UpdateServiceClient, TheRememberedResultLastsThreeHundredSecondsOfMonotonicTime) {
  https.serve_post(kCheckPath, envelope(json{{"version", "4.2.6"}}));
  auto client = make_client();
  EXPECT_FALSE(client->get_cached_version_check_result().has_value());
  ASSERT_TRUE(client->check_version().has_value());
  struct Case {
    double advance;
    double max_age;
    bool returned;
  };
  // The advances add up, while max_age is judged afresh in each row. Zero and negative limits give
  // nothing even at age 0. At 300 seconds a limit of 300 still returns the result, at 300.001 it
  // does not, and a limit of 600 returns it again, so an expired lookup must not delete what is
  // remembered.
  const Case cases[] = {{0, 0, false}, {0, -1, false}, {300, 300, true}, {0.001, 300, false}, {0, 600, true}};
  for (const auto& c : cases) {
    clock->advance(c.advance);
    EXPECT_EQ(client->get_cached_version_check_result(c.max_age).has_value(), c.returned)
        << "age " << c.max_age << " after advancing " << c.advance;
  }
}

TEST_F(UpdateServiceClient, TheAnnouncementIsTheFirstEntryElseTheStoredText) {
  auto list = [](json entries) { return envelope(json{{"list", std::move(entries)}}); };
  https.serve_sequence(kAnnouncePath, {
                                          list(json::array({{{"title", "标题"}, {"content", ""}}, {{"title", "二"}}})),
                                          list(json::array({{{"title", nullptr}}})),
                                          list(json::array({{{"title", "维护"}, {"content", "今晚 22 点"}}})),
                                          list(json::array()),
                                          Reply::status_only(500),
                                      });
  auto client = make_client();
  const auto file = client->announce_cache_file();
  EXPECT_TRUE(std::filesystem::exists(file));  // made empty when first asked for
  struct Step {
    const char* what;
    std::string text;
    std::string stored;
  };
  // The steps depend on each other through the file and take the replies above in order. Step two
  // empties the file although the server answered, step three stores title and content joined by
  // one space, and the last two get that text back from the file.
  const Step steps[] = {
      {"title alone", "标题", "标题"},
      {"neither: empty, and the stored text emptied", "", ""},
      {"title and content", "维护 今晚 22 点", "维护 今晚 22 点"},
      {"empty list: the stored text", "维护 今晚 22 点", "维护 今晚 22 点"},
      {"failed call: the stored text", "维护 今晚 22 点", "维护 今晚 22 点"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(client->get_announcement(), s.text);
    EXPECT_EQ(kelvora::testing::read_file_text(file), s.stored);
  }
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

  // Nothing stored and no server: the empty text.
  auto fresh = make_client("https://127.0.0.1:1", dir / "other");
  // The separate folder matters: with the first client's folder the text stored in step three
  // would come back.
  EXPECT_EQ(fresh->get_announcement(), "");
}

// A stored announcement that holds no text (random bytes, a write of UTF-8 cut
// inside a character, a file of 50 MB) is set aside as
// "announce_cache.txt.damaged" and reads as no text (before, it was shown as
// it was, all 50 MB of it), and so is a folder in its place (before, every
// store failed for good); an empty text takes its place at once, and the
// next announcement from the server is stored in it. An empty file and whole text are what the file is for: they stay.
TEST_F(UpdateServiceClient, AStoredAnnouncementThatIsNoTextIsSetAsideAndTheNextOneStored) {
  using kelvora::testing::random_bytes;
  using kelvora::testing::write_bytes_to;
  // The Chinese characters take three bytes each in UTF-8, so the first four bytes used below are
  // one whole character and the first byte of the next.
  const std::string whole = "维护 今晚 22 点";
  struct Case {
    kelvora::testing::FileDamage damage;
    bool set_aside;
    std::string read;
  };
  const Case cases[] = {
      {{"4 KB of random bytes",
        [](const std::filesystem::path& f) { write_bytes_to(f, random_bytes(4096)); }},
       true, ""},
      {{"cut inside a character", [&](const std::filesystem::path& f) { write_bytes_to(f, whole.substr(0, 4)); }},
       true, ""},
      {{"50 MB",
        [](const std::filesystem::path& f) {
          // Growing a file with resize_file adds zero bytes, so this one begins with valid text
          // and runs to 52,428,800 bytes.
          write_bytes_to(f, "公告");
          std::filesystem::resize_file(f, std::uintmax_t(50) << 20);
        }},
       true, ""},
      {kelvora::testing::folder_in_place_of_file(), true, ""},
      {{"0 bytes", [](const std::filesystem::path& f) { write_bytes_to(f, ""); }}, false, ""},
      {{"whole text", [&](const std::filesystem::path& f) { write_bytes_to(f, whole); }}, false, whole},
  };
  const Reply refused = envelope(nullptr, 500);
  const Reply answer = envelope(json{{"list", json::array({{{"title", "新公告"}, {"content", "内容"}}})}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage.name);
    // A fresh folder for each row keeps the damaged copy of one row from satisfying the check of
    // the next.
    kelvora::testing::TempDir data;
    auto client = make_client("", data.path());
    const auto file = client->announce_cache_file();
    const std::filesystem::path aside = file.string() + ".damaged";
    c.damage.write(file);
    const bool folder = std::filesystem::is_directory(file);
    const auto size = folder ? 0 : std::filesystem::file_size(file);

    // With the server refusing, the returned text has to come from the stored file, which shows
    // how the damage was read.
    https.serve(kAnnouncePath, refused);
    EXPECT_EQ(client->get_announcement(), c.read);
    EXPECT_EQ(std::filesystem::exists(aside), c.set_aside);
    if (c.set_aside) {
      // A folder has no file size to compare, so the file inside it shows that it was moved with
      // its contents.
      if (folder) {
        EXPECT_EQ(kelvora::testing::read_file_text(aside / "left_inside.txt"), "inside");
      } else {
        EXPECT_EQ(std::filesystem::file_size(aside), size);
      }
      EXPECT_EQ(kelvora::testing::read_file_text(file), "") << "an empty text takes its place at once";
    }

    https.serve(kAnnouncePath, answer);
    EXPECT_EQ(client->get_announcement(), "新公告 内容");
    EXPECT_EQ(kelvora::testing::read_file_text(file), "新公告 内容");
    EXPECT_EQ(std::filesystem::exists(aside), c.set_aside);
  }
}

TEST_F(UpdateServiceClient, ThreeChecksAtOnceBesideReadersOfTheRememberedResult) {
  LoopbackServer one_worker(cert, 1);
  one_worker.serve_post(kCheckPath, envelope(kForced));
  auto client = make_client(one_worker.base_url());
  // Set to three before a thread starts, so the reading loop cannot see zero and stop before the
  // checks have begun.
  std::atomic<int> running{3};
  std::atomic<int> succeeded{0};
  std::vector<std::thread> checks;
  for (int i = 0; i < 3; ++i)
    checks.emplace_back([&] {
      if (client->check_version()) ++succeeded;
      --running;
    });
  size_t reads = 0;
  while (running > 0) {
    // Empty until the first check succeeds. From then on a reader must see a result with code 1,
    // even while another check stores its own.
    if (auto r = client->get_cached_version_check_result()) {
      EXPECT_EQ(r->code, 1);
    }
    ++reads;
  }
  for (auto& t : checks) t.join();
  EXPECT_EQ(succeeded, 3);
  EXPECT_TRUE(client->get_cached_version_check_result().has_value());
  EXPECT_GT(reads, 0u);
}

namespace {
// A window that records what the start-up check posts and runs the posts
// itself later, on the test's thread, as the UI thread would.
struct RecordingWindow : svc::UpdateWindow {
  // The mutex guards both the closing test and the list, since posts may come from another thread.
  // Once closing is set the function is dropped and the false return says so.
  bool post_to_ui(std::function<void()> fn) override {
    std::lock_guard lk(mu);
    if (closing) return false;
    posted.push_back(std::move(fn));
    return true;
  }
  void apply_optional_update_badge(const svc::VersionInfo& info, bool success, bool preserve) override {
    // Both flags become part of the text, for example "badge ok V4.3.0" or "badge failed keep
    // V4.3.0", so one string comparison checks the arguments.
    calls.push_back("badge " + std::string(success ? "ok" : "failed") + (preserve ? " keep" : "") + " " +
                    info.value("latest_version", std::string()));
  }
  void force_update(const svc::VersionInfo& info) override {
    calls.push_back("forced " + info.value("latest_version", std::string()));
  }
  void run_posts() {
    std::vector<std::function<void()>> take;
    {
      // The list is swapped out under the lock and run after its release. A post that itself calls
      // post_to_ui would otherwise lock a mutex its thread already holds.
      std::lock_guard lk(mu);
      take.swap(posted);
    }
    for (auto& f : take) f();
  }
  std::mutex mu;
  bool closing = false;
  std::vector<std::function<void()>> posted;
  std::vector<std::string> calls;  // test thread only
};
}  // namespace

TEST_F(UpdateServiceClient, StartupCheckPostsTheDotAndTheForcedDialogOnlyThroughTheWindow) {
  struct Row {
    const char* name;
    Reply answer;
    bool closing;
    std::vector<std::string> calls;
  };
  const json optional = {{"version", "4.3.0"}, {"is_forced", false}, {"download_url", "https://d.example/k.exe"}};
  std::vector<Row> rows;
  rows.push_back({"forced", envelope(kForced), false, {"badge ok V4.3.0", "forced V4.3.0"}});
  rows.push_back({"optional", envelope(optional), false, {"badge ok V4.3.0"}});
  // A failed check leaves the badge alone; it does not report success as false.
  rows.push_back({"failed check", Reply::status_only(502), false, {}});
  // The server still offers a forced update here; the empty list comes from post_to_ui returning
  // false.
  rows.push_back({"window closing", envelope(kForced), true, {}});
  for (auto& row : rows) {
    https.serve_post(kCheckPath, row.answer);
    std::shared_ptr<svc::UpdateServiceClient> client = make_client();
    auto window = std::make_shared<RecordingWindow>();
    window->closing = row.closing;
    client->bind_window(window);
    client->run_startup_checks();  // the thread's work, here on the test's thread
    EXPECT_TRUE(window->calls.empty()) << row.name;  // nothing ran off the UI thread
    window->run_posts();
    EXPECT_EQ(window->calls, row.calls) << row.name;
  }
}

TEST_F(UpdateServiceClient, StartupCheckRunsOncePerClient) {
  https.serve_post(kCheckPath, envelope(kForced));
  std::shared_ptr<svc::UpdateServiceClient> client = make_client();
  auto window = std::make_shared<RecordingWindow>();
  client->bind_window(window);
  ASSERT_TRUE(client->startup_checks());
  EXPECT_FALSE(client->startup_checks());
  // Waiting for both requests lets the background work reach the server before it is stopped;
  // otherwise the count below could be zero.
  ASSERT_TRUE(https.wait_for_requests(2, 30));  // the check, then the announcement
  svc::background_manager().stop_all_tasks();
  EXPECT_EQ(https.request_count(kCheckPath), 1u);
}
