// The model verified once: the readiness check of an unchanged model after
// the first one. The first check hashes the whole file (about 176 MB, 0.3 to
// 0.4 s); every later check of the same file (same device, inode, size and
// times) is one stat. Goal: the second check <= 1 ms, and it hashes nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_goals.hpp"
#include "core/digest.hpp"
#include "tools/background_removal/engine/model_store.hpp"

namespace {

namespace fs = std::filesystem;

// A file of the real model's size (its content does not matter to the
// check), written once into the bench data folder and kept between runs.
const fs::path& model_sized_file() {
  static const fs::path path = [] {
    const fs::path p = fs::path(KELVORA_BENCH_DATA_DIR) / "readiness" / "u2net.onnx";
    constexpr uint64_t kSize = 176'000'000;
    std::error_code ec;
    if (fs::exists(p, ec) && fs::file_size(p, ec) == kSize) return p;
    fs::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::vector<uint64_t> block(1 << 16);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t written = 0; written < kSize;) {
      for (auto& v : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        v = x;
      }
      const uint64_t n = std::min<uint64_t>(kSize - written, block.size() * sizeof(uint64_t));
      out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
      written += n;
    }
    return p;
  }();
  return path;
}

void BM_ModelReadySecondCheck(benchmark::State& state) {
  const fs::path& file = model_sized_file();
  const auto digests = kelvora::digest::digest_file(file);
  kelvora::background_removal::ModelStoreSetup setup;
  setup.model_dir = file.parent_path();
  kelvora::background_removal::ModelEntry entry;
  entry.fname = file.filename().string();
  entry.size = fs::file_size(file);
  entry.md5 = digests.md5;
  setup.models = {{"u2net", entry}};
  const kelvora::background_removal::ModelStore store(setup);

  const auto first_start = std::chrono::steady_clock::now();
  if (!store.is_model_ready("u2net")) {
    state.SkipWithError("the model is not ready at the first check");
    return;
  }
  const double first_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first_start).count();
  const uint64_t hashes = store.readiness_hashes();
  for (auto _ : state) {
    const bool ready = store.is_model_ready("u2net");
    benchmark::DoNotOptimize(ready);
  }
  if (store.readiness_hashes() != hashes) {
    state.SkipWithError("an unchanged model was hashed again");
    return;
  }
  state.counters["first_check_ms"] = first_ms;
  kelvora::bench::goal_ms(state, 1.0);
  state.SetLabel("second readiness check of an unchanged 176 MB model: no hash, goal <= 1 ms");
}
BENCHMARK(BM_ModelReadySecondCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
