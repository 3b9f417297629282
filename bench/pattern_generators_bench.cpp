// Every registry generator at 1200x800 and 2400x1600, through the mask-only
// host with the designer's default slider values for its type.
#include "tools/designer/core/patterns/base_generator.hpp"
#include "tools/designer/core/patterns/pattern_names.hpp"
#include "tools/designer/core/patterns/stabilization.hpp"

#include <benchmark/benchmark.h>

#include "busy_processes.hpp"

using namespace kelvora::raster;
using namespace kelvora::designer;

namespace {
void BM_RegistryGenerator(benchmark::State& state, std::string type) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Config c = Config::object();
  c["pattern_type"] = type;
  c["contrast"] = 0.5;
  c[type + "_config"] = resolve_pattern_defaults(c, type);
  MaskOnlyHost host(c);
  for (auto _ : state) {
    auto gen = pattern_registry().get_generator(type, host.config(), host);
    benchmark::DoNotOptimize(gen->generate(w, h).mat.data);
  }
}

// The generators' rows on every core (the one parallel_for), on the quiet
// machine and while other programs keep half the CPUs busy: every registry
// generator at 2400x1600 in turn; goal busy <= 2.5x quiet.
void BM_GeneratorRowsBusy(benchmark::State& state) {
  const kelvora::bench::ApplicationThreads threads;
  std::vector<std::pair<std::string, std::unique_ptr<MaskOnlyHost>>> hosts;
  for (const auto& type : pattern_registry().list_patterns()) {
    Config c = Config::object();
    c["pattern_type"] = type;
    c["contrast"] = 0.5;
    c[type + "_config"] = resolve_pattern_defaults(c, type);
    hosts.emplace_back(type, std::make_unique<MaskOnlyHost>(c));
  }
  const auto every_generator = [&] {
    for (auto& [type, host] : hosts) {
      auto gen = pattern_registry().get_generator(type, host->config(), *host);
      benchmark::DoNotOptimize(gen->generate(2400, 1600).mat.data);
    }
  };
  kelvora::bench::quiet_and_busy_row(state, every_generator, 3, 2.5,
                                     "every generator at 2400x1600, one thread per CPU; goal busy <= 2.5x quiet");
}
BENCHMARK(BM_GeneratorRowsBusy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

const bool registered = [] {
  for (const auto& type : pattern_registry().list_patterns()) {
    benchmark::RegisterBenchmark(("Generator/" + type).c_str(), BM_RegistryGenerator, type)
        ->Args({1200, 800})
        ->Args({2400, 1600})
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();
}  // namespace
