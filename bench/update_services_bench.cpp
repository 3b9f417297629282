// Update and announcement services. Goals (one core):
//   normalize_version_response of a forced-update payload   <= 20 us
//   first peek_cached_announce of a key (reads the file)     <= 5 ms
//   later peek_cached_announce of that key (memory)          <= 5 us
//   one HTTPS GET on a fresh handle against loopback         <= 15 ms
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <thread>

#include "services/updates/announce_service.hpp"
#include "services/net/http_client.hpp"
#include "services/updates/version_service.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace svc = kelvora::services;

void BM_NormalizeForcedPayload(benchmark::State& state) {
  const nlohmann::ordered_json payload = {
      {"code", 200},
      {"data",
       {{"latest_update",
         {{"version", "4.3.0"},
          {"is_forced", true},
          {"update_title", "重要更新"},
          {"update_content", "修复若干问题，提升稳定性。"},
          {"download_url", "下载：https://downloads.example.com/kelvora/4.3.0/setup.exe）"}}}}}};
  for (auto _ : state) benchmark::DoNotOptimize(svc::normalize_version_response(payload, "v4.2.6"));
  state.SetLabel("goal <= 20 us");
}
BENCHMARK(BM_NormalizeForcedPayload)->Unit(benchmark::kMicrosecond);

// A cache file of twenty members, as a long-running installation has.
std::unique_ptr<svc::AnnounceService> service_over(const kelvora::testing::TempDir& dir) {
  nlohmann::json all = nlohmann::json::object();
  for (int i = 0; i < 20; ++i)
    all["announce::p" + std::to_string(i)] = {{"text", std::string(600, 'a') + "公告"}, {"timestamp", 1.7e9 + i}};
  std::ofstream(dir / "announce_cache.json") << all.dump();
  svc::AnnounceDependencies deps;
  deps.environment = svc::fixed_environment({{"KLVR_ANNOUNCE_CACHE_DIR", dir.path().string()}});
  return std::make_unique<svc::AnnounceService>(std::move(deps));
}

void BM_PeekCachedAnnounceFirst(benchmark::State& state) {
  kelvora::testing::TempDir dir;
  for (auto _ : state) {
    state.PauseTiming();
    auto service = service_over(dir);
    state.ResumeTiming();
    benchmark::DoNotOptimize(service->peek_cached_announce("p7"));
  }
  state.SetLabel("goal <= 5 ms");
}
BENCHMARK(BM_PeekCachedAnnounceFirst)->Unit(benchmark::kMillisecond);

void BM_PeekCachedAnnounceLater(benchmark::State& state) {
  kelvora::testing::TempDir dir;
  auto service = service_over(dir);
  service->peek_cached_announce("p7");
  for (auto _ : state) benchmark::DoNotOptimize(service->peek_cached_announce("p7"));
  state.SetLabel("goal <= 5 us");
}
BENCHMARK(BM_PeekCachedAnnounceLater)->Unit(benchmark::kMicrosecond);

void BM_HttpsGetFreshHandle(benchmark::State& state) {
  kelvora::testing::TempDir dir;
  const auto cert = kelvora::testing::make_test_certificate(dir.path());
  kelvora::testing::LoopbackServer https(cert);
  https.serve("/announce", kelvora::testing::Reply::bytes("公告"));
  svc::http::ClientOptions options;
  options.ca_file = cert.ca_file;
  options.use_environment_proxy = false;
  options.packaged = false;
  const svc::http::HttpClient client(options);
  svc::http::Request request;
  request.url = https.url("/announce");
  // The client refuses requests on the UI thread (a main window made by an
  // earlier benchmark of this process makes this thread the UI thread), and
  // the application always asks from a worker: so does the benchmark, one
  // thread per request as a background fetch has it.
  std::string failure;
  for (auto _ : state) {
    std::thread worker([&] {
      auto fetched = client.fetch(request, 1u << 20);
      if (!fetched.outcome.ok()) failure = fetched.outcome.error_text;
    });
    worker.join();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
  }
  state.SetLabel("goal <= 15 ms");
}
BENCHMARK(BM_HttpsGetFreshHandle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
