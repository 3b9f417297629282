// The announcement service: its two addresses, the memory and disk caches,
// freshness on the wall clock, and the file under concurrent writers.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "core/json_file.hpp"
#include "services/updates/announce_service.hpp"
#include "support/damaged_files.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace svc = kelvora::services;
using json = nlohmann::ordered_json;
using kelvora::testing::LoopbackServer;
using kelvora::testing::Reply;

namespace {

const std::string kFallback(svc::DEFAULT_FALLBACK_TEXT);

class AnnounceService : public ::testing::Test {
 protected:
  AnnounceService() : cert(kelvora::testing::make_test_certificate(dir.path())), https(cert) {}

  // A service whose cache lies in dir/cache unless `env` says otherwise.
  std::unique_ptr<svc::AnnounceService> make(std::map<std::string, std::string> env = {}, bool packaged = false) {
    // try_emplace adds the folder only if the caller gave none, so by default the cache stays
    // inside the test's own folder.
    env.try_emplace("KLVR_ANNOUNCE_CACHE_DIR", (dir / "cache").string());
    svc::AnnounceDependencies deps;
    deps.environment = svc::fixed_environment(std::move(env));
    // The clock is shared with the fixture, so a test that advances it also ages the entries of
    // services already made.
    deps.clock = clock;
    // The loopback server shows a certificate made for the test, which the client accepts only
    // through this CA file.
    deps.client.ca_file = cert.ca_file;
    deps.client.packaged = packaged;
    deps.ssl_verify = [] { return true; };
    return std::make_unique<svc::AnnounceService>(std::move(deps));
  }
  std::filesystem::path cache_file() const { return dir / "cache" / "announce_cache.json"; }
  // Parsing without exceptions turns a missing or broken file into a discarded value, which a test
  // can check instead of having to catch an error.
  json file_content() const { return json::parse(kelvora::testing::read_file_text(cache_file()), nullptr, false); }
  void write_cache(const std::string& text) {
    std::filesystem::create_directories(dir / "cache");
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // when this returns.
    std::ofstream(cache_file()) << text;
  }

  // The order of these members matters: the certificate is written into dir, and the server is
  // built from the certificate. Members are initialised in the order of their declaration.
  kelvora::testing::TempDir dir;
  kelvora::testing::TestCertificate cert;
  LoopbackServer https;
  // The second number is the wall time, which the timestamps in the cache files below are set
  // against.
  std::shared_ptr<kelvora::FakeClock> clock = std::make_shared<kelvora::FakeClock>(1000.0, 1.7e9);
};

}  // namespace

TEST_F(AnnounceService, WithNothingSetAndNothingCachedTheFallbackIsReturnedAndNothingStored) {
  auto service = make();
  const auto r = service->get_announce("kelvora-Por");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.text, kFallback);
  EXPECT_EQ(r.text.rfind("当前处于离线公告模式", 0), 0u);
  // The fallback text must not reach the cache, or a later call would take it for a real
  // announcement.
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
  EXPECT_FALSE(service->peek_cached_announce("kelvora-Por").has_value());
}

TEST_F(AnnounceService, FreshTextsAnswerAtOnceAndStaleOnesOnlyWhenTheAddressesFail) {
  // The first request gets an error and the second the new text, so one service goes through a
  // failed and a successful refresh.
  https.serve_sequence("/general", {Reply::status_only(500), Reply::bytes("  新公告 \n")});
  auto service = make({{"KLVR_ANNOUNCE_URL", https.url("/general")}});
  ASSERT_TRUE(service->cache_announce_text("kelvora-Por", " 旧公告 "));

  // 100 s is within the time to live, so the text comes from the cache and the server sees no
  // request.
  clock->advance(100);
  auto r = service->get_announce("kelvora-Por");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.text, "旧公告");
  EXPECT_EQ(https.request_count(), 0u);

  clock->advance(1900);  // 2000 s old: stale at a time to live of 1800 s
  // The request fails, so the stale text is served, and that still counts as a success.
  r = service->get_announce("kelvora-Por");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.text, "旧公告");
  EXPECT_EQ(https.request_count(), 1u);

  // The clock has not moved, yet the server is asked again: serving a stale text does not renew
  // its timestamp. This time the new text is trimmed, returned and stored with the present wall
  // time.
  r = service->get_announce("kelvora-Por");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.text, "新公告");
  EXPECT_EQ(file_content()["announce::kelvora-Por"]["text"], "新公告");
  EXPECT_EQ(file_content()["announce::kelvora-Por"]["timestamp"], clock->wall_time());
}

TEST_F(AnnounceService, AnEntryFromTheFarFutureIsNeverFreshButServesAsStale) {
  https.serve("/general", Reply::status_only(503));
  // The entry lies 301 s ahead of the clock. Its age would be negative, which a plain comparison
  // with the time to live would take for fresh.
  write_cache(json{{"announce::kelvora-Por", {{"text", "未来"}, {"timestamp", 1.7e9 + 301}}}}.dump());
  auto service = make({{"KLVR_ANNOUNCE_URL", https.url("/general")}});
  const auto r = service->get_announce("kelvora-Por");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.text, "未来");
  // The one request shows that the entry was not taken as fresh; the text was served only after
  // the address had failed.
  EXPECT_EQ(https.request_count(), 1u);
}

TEST_F(AnnounceService, TheTimeToLiveComesFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    double ttl;
  };
  // A negative value is raised to 0, one that is no number gives the default of 1800, and outer
  // spaces are ignored.
  const Case cases[] = {{nullptr, 1800}, {"0", 0}, {"-5", 0}, {"abc", 1800}, {" 60 ", 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    std::map<std::string, std::string> env;
    if (c.value) env["KLVR_ANNOUNCE_CACHE_TTL"] = c.value;
    EXPECT_EQ(make(env)->cache_ttl(), c.ttl);
  }
  // A time to live of 0 asks the network every time; the stale text still answers failures.
  https.serve("/general", Reply::status_only(500));
  auto service = make({{"KLVR_ANNOUNCE_CACHE_TTL", "0"}, {"KLVR_ANNOUNCE_URL", https.url("/general")}});
  service->cache_announce_text("", "缓存");
  // The clock stands still, so the text is 0 s old, and even that is not fresh at a time to live
  // of 0. Both rounds reach the server, fail, and are answered from the cache.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(service->get_announce().text, "缓存");
  EXPECT_EQ(https.request_count(), 2u);
}

TEST_F(AnnounceService, TheProductAddressIsAskedFirstAndTheGeneralOneAnswersForIt) {
  // A second server without a certificate stands for the plain http address. Its request count
  // shows below whether it was ever contacted.
  LoopbackServer plain;
  plain.serve("/general", Reply::bytes("明文"));
  https.serve("/product", Reply::status_only(404));
  https.serve("/general", Reply::bytes("通用公告"));
  https.serve("/blank", Reply::bytes("  \n "));

  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool packaged;
    bool success;
    std::string text;
  };
  // The second case is about trimming: a body of blanks is empty afterwards and counts as a failed
  // fetch, not as an empty announcement.
  const Case cases[] = {
      {"product fails, general answers",
       {{"KLVR_SOFTWARE_ANNOUNCE_URL", https.url("/product")}, {"KLVR_ANNOUNCE_URL", https.url("/general")}},
       false, true, "通用公告"},
      {"a blank body is a failure", {{"KLVR_ANNOUNCE_URL", https.url("/blank")}}, false, false, kFallback},
      {"http is never asked when packaged", {{"KLVR_ANNOUNCE_URL", plain.url("/general")}}, true, false, kFallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new service and no cache file, so no text from an earlier case can answer
    // for it.
    std::filesystem::remove(cache_file());
    const auto r = make(c.env, c.packaged)->get_announce("kelvora-Por");
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.text, c.text);
    // The file appears exactly when a fetch succeeded; a fallback answer leaves none behind.
    EXPECT_EQ(std::filesystem::exists(cache_file()), c.success);
  }
  EXPECT_EQ(file_content().is_discarded(), true);  // the last case stored nothing
  EXPECT_EQ(plain.request_count(), 0u);
  // The first two requests belong to the first case and show the order: the product address, then
  // the general one after the 404.
  const auto order = https.requests();
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0].path, "/product");
  EXPECT_EQ(order[1].path, "/general");
}

TEST_F(AnnounceService, TheDiskCacheKeepsTwentyNewestAndRecoversFromBrokenFiles) {
  auto service = make();
  // An empty text, a blank one and the fallback text are all refused, and none of them creates the
  // file.
  for (const std::string& bad : std::vector<std::string>{"", "   ", kFallback}) EXPECT_FALSE(service->cache_announce_text("x", bad));
  EXPECT_FALSE(std::filesystem::exists(cache_file()));

  // One entry more than the file keeps. The clock moves before each store, so all timestamps
  // differ and p0 is clearly the oldest.
  for (int i = 0; i < 21; ++i) {
    clock->advance(1);
    ASSERT_TRUE(service->cache_announce_text("p" + std::to_string(i), "公告 " + std::to_string(i)));
  }
  const json all = file_content();
  ASSERT_TRUE(all.is_object());
  EXPECT_EQ(all.size(), 20u);
  EXPECT_FALSE(all.contains("announce::p0"));
  EXPECT_EQ(all.begin().key(), "announce::p20");  // newest first
  EXPECT_EQ(service->peek_cached_announce("p0"), "公告 0");  // the memory cache keeps every key

  for (const char* broken : {"[1,2]", "{broken"}) {
    SCOPED_TRACE(broken);
    write_cache(broken);
    // A new service has an empty memory cache and must read the broken file. It finds nothing
    // there, and the next store replaces the content as a whole.
    auto fresh = make();
    EXPECT_FALSE(fresh->peek_cached_announce("p1").has_value());
    ASSERT_TRUE(fresh->cache_announce_text("p1", "新"));
    EXPECT_EQ(file_content(), (json{{"announce::p1", {{"text", "新"}, {"timestamp", clock->wall_time()}}}}));
  }
}

// A damaged cache file is set aside as "announce_cache.json.damaged" at the
// first read (before, it stayed and counted as no cache at every start until
// a store happened to replace it), without a word to the user; an empty cache
// takes its place, and the next store writes into it. A folder in the file's
// place is damage too (before, every store failed for good). A file that is
// JSON of another shape is no damage.
TEST_F(AnnounceService, ADamagedCacheFileIsSetAsideAndTheNextStoreWritesAGoodOne) {
  const std::string good = json{{"announce::kelvora-Por", {{"text", "旧公告"}, {"timestamp", 1.7e9}}}}.dump();
  auto damages = kelvora::testing::json_file_damages(good);
  // Valid JSON, but a list where an object is expected. It yields no announcement, yet it must not
  // be set aside.
  damages.push_back({"a list, not an object", [](const std::filesystem::path& f) {
                       kelvora::testing::write_bytes_to(f, "[1, 2]");
                     }});
  damages.push_back(kelvora::testing::folder_in_place_of_file());
  const std::filesystem::path aside = cache_file().string() + ".damaged";
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    // The name is compared with the one given to the list case above; the two strings have to stay
    // equal.
    const bool is_damage = std::string(damage.name) != "a list, not an object";
    // Clears what the previous case set aside, so the check below speaks of this case alone. It
    // may have been a folder, hence remove_all.
    std::filesystem::remove_all(aside);
    std::filesystem::create_directories(dir / "cache");
    damage.write(cache_file());
    const bool folder = std::filesystem::is_directory(cache_file());
    // Taken before the service touches the file, to show later that the file set aside has kept
    // its size. A folder has no such size and is recognised by the file inside it.
    const auto size = folder ? 0 : std::filesystem::file_size(cache_file());

    auto service = make();
    // This first read is what sets a damaged file aside; making the service does not need to touch
    // the disk for the test to hold.
    EXPECT_FALSE(service->peek_cached_announce("kelvora-Por").has_value());
    EXPECT_EQ(std::filesystem::exists(aside), is_damage);
    if (is_damage) {
      if (folder) {
        EXPECT_EQ(kelvora::testing::read_file_text(aside / "left_inside.txt"), "inside");
      } else {
        EXPECT_EQ(std::filesystem::file_size(aside), size);
      }
      // An empty cache takes its place at once.
      EXPECT_EQ(kelvora::testing::read_file_text(cache_file()), "{}");
    }

    ASSERT_TRUE(service->cache_announce_text("kelvora-Por", "新公告"));
    const kelvora::JsonRead back = kelvora::read_json_file(cache_file());
    ASSERT_TRUE(back) << back.error;
    EXPECT_EQ(back.value["announce::kelvora-Por"]["text"], "新公告");
    // Another new service is asked, so the answer comes from the disk and not from the memory of
    // the one that stored it.
    EXPECT_EQ(make()->peek_cached_announce("kelvora-Por").value_or(""), "新公告");
    // The store changes nothing about the file set aside: it is still there after damage, and
    // still absent in the list case.
    EXPECT_EQ(std::filesystem::exists(aside), is_damage);
  }
}

TEST_F(AnnounceService, PeekReadsTheDiskOncePerKeyAndTheFolderFollowsTheSettings) {
  write_cache(json{{"announce::default", {{"text", " 磁盘 "}, {"timestamp", 1.0}}}}.dump());
  auto service = make();
  // Without a name the key is "announce::default", and an empty name below means the same. The
  // entry is far older than any time to live, but a peek does not look at the age.
  EXPECT_EQ(service->peek_cached_announce(), "磁盘");
  // The file changes behind the service's back. The second peek still gives the old text, because
  // the first one put it into memory.
  write_cache(json{{"announce::default", {{"text", "改过"}, {"timestamp", 2.0}}}}.dump());
  EXPECT_EQ(service->peek_cached_announce(""), "磁盘");

  struct Case {
    const char* what;
    std::string env_dir;
    std::filesystem::path data;
    std::filesystem::path expected;
  };
  // The variable comes first and is trimmed, then the data folder with "cache" below it, then the
  // home folder. An empty variable counts as not set, which the last two cases rely on.
  const Case cases[] = {
      {"variable", "  " + (dir / "v").string() + " ", dir / "d", dir / "v" / "announce_cache.json"},
      {"data folder", "", dir / "d", dir / "d" / "cache" / "announce_cache.json"},
      {"home", "", {}, dir / "h" / ".kelvora" / "cache" / "announce_cache.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    svc::AnnounceDependencies deps;
    deps.environment = svc::fixed_environment({{"KLVR_ANNOUNCE_CACHE_DIR", c.env_dir}});
    deps.app_data_dir = [d = c.data] { return d; };
    deps.home = dir / "h";
    EXPECT_EQ(svc::AnnounceService(deps).cache_file_path(), c.expected);
  }
}

TEST_F(AnnounceService, AReaderAlwaysFindsAWholeFileWhileTwoHundredWritesGoOn) {
  auto service = make();
  // The first store makes sure that the file exists before the reader starts; a missing file would
  // read as empty and count as unreadable.
  ASSERT_TRUE(service->cache_announce_text("r", "起始"));
  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(cache_file(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A file caught half written would fail to parse or be empty, so every read must give a
      // complete object.
      if (!json::parse(text, nullptr, false).is_object()) ++unreadable;
      ++reads;
    }
  });
  std::thread writer([&] {
    // Thirty names are more than the file keeps, so the writes also drop old entries while the
    // reader looks on. The texts vary from 1 to 7 characters, which changes the file's length.
    for (int i = 0; i < 200; ++i) service->cache_announce_text("w" + std::to_string(i % 30), std::string(i % 7 + 1, 'x'));
  });
  // The reader goes on after the writer has ended until it has made at least ten reads, so the
  // test cannot pass without having looked at the file.
  writer.join();
  while (reads < 10) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(unreadable, 0);
}

TEST_F(AnnounceService, FetchesRunBesideStoresOfTextsFromElsewhere) {
  https.serve("/general", Reply::bytes("网络公告"));
  auto service = make({{"KLVR_ANNOUNCE_URL", https.url("/general")}});
  std::thread fetcher([&] {
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(service->get_announce("kelvora-Por", false).success);
  });
  std::thread storer([&] {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(service->cache_announce_text("kelvora-Por", "服务器公告"));
  });
  // The peeks run only to overlap with the fetches and stores; what they return depends on timing
  // and is not checked.
  std::thread peeker([&] {
    for (int i = 0; i < 50; ++i) service->peek_cached_announce("kelvora-Por");
  });
  fetcher.join();
  storer.join();
  peeker.join();
  // Which thread writes last is open, so either text is right. What must not happen is a missing
  // entry or a mixture of the two.
  const auto last = service->peek_cached_announce("kelvora-Por");
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(*last == "网络公告" || *last == "服务器公告");
}
