// Every pattern type through the dispatcher (generation, slider effects,
// stabilisation and colouring) at the default canvas, 1200 x 800, and at the
// half-size preview drawn while the user drags, 600 x 400. Goals on one core:
// under 8 ms for every drag preview, under 40 ms at full size for the
// heaviest types (混沌, 随机点, 微缩文字纹).
#include "tools/designer/core/patterns/designer_table.hpp"
#include "tools/designer/core/patterns/registry_entries.hpp"
#include "tools/designer/core/patterns/pattern_engine.hpp"
#include "tools/designer/core/patterns/pattern_names.hpp"

#include <benchmark/benchmark.h>

#include "bench_goals.hpp"

#include <string>
#include <vector>

using namespace kelvora::raster;
using namespace kelvora::designer;

namespace {

// Every slider is fixed and only the type changes, so differences between rows come from the
// pattern types and not from their settings.
Config designer_defaults(const std::string& type) {
  Config c = Config::object();
  c["pattern_type"] = type;
  c["pattern_enabled"] = true;
  c["pattern_color"] = "#000000";
  c["pattern_density"] = 25;
  c["pattern_intensity"] = 100;
  c["pattern_size"] = 50;
  c["pattern_complexity"] = 40;
  c["pattern_randomness"] = 60;
  c["contrast"] = 0.5;
  c["bg_color"] = "#F7F7F7";
  c["custom_bg_color"] = "#F7F7F7";
  c["hide_strength"] = 1.0;
  c["pattern_line_embed_enabled"] = true;
  return c;
}

// Two registry keys are listed under another name, so those rows also pass through name
// resolution. The designer's own types follow; nothing removes duplicates, so a name in both lists
// would get two sets of rows.
std::vector<std::string> all_pattern_names() {
  std::vector<std::string> names;
  for (const auto& [key, factory] : builtin_generator_entries()) {
    if (key == "同心圆") names.push_back("问心圆");
    else if (key == "鱼眼网格") names.push_back("鱼眼格");
    else names.push_back(key);
  }
  for (const auto& t : designer_own_pattern_types()) names.push_back(t);
  return names;
}

// A type counts as present if its normalized name is in the registry, or if the other table holds
// it under either the given or the normalized name.
bool has_generator(const std::string& name) {
  const std::string n = normalize_pattern_type(name);
  const auto& table = legacy_pattern_generators();
  return pattern_registry().has(n) || table.count(name) || table.count(n);
}

bool heaviest_type(const std::string& type) { return type == "混沌" || type == "随机点" || type == "微缩文字纹"; }

void run_type(benchmark::State& state, const std::string& type, int w, int h) {
  // Checked before the loop, so a type without a generator shows up as an error row and the
  // remaining types still run.
  if (!has_generator(type)) {
    state.SkipWithError("no generator in this build");
    return;
  }
  const Config config = designer_defaults(type);
  for (auto _ : state) {
    PatternEngine engine(config);
    benchmark::DoNotOptimize(engine.generate_pattern(w, h).mat.data);
  }
  // The width tells the two sizes apart. For example 混沌 gets 8 ms at 600 and 40 ms at 1200, while
  // a type outside the heaviest three has no goal at 1200.
  if (w == 600) kelvora::bench::goal_ms(state, 8.0);
  else if (heaviest_type(type)) kelvora::bench::goal_ms(state, 40.0);
}

// The initializer runs during static initialization, which registers the rows before main starts
// the benchmarks; the bool exists only to trigger it.
const bool registered = [] {
  int k = 0;
  for (const auto& type : all_pattern_names()) {
    ++k;
    // Pads to two digits so that names sort in list order: 7 gives "07_", 12 gives "12_". The
    // number is the position in the list, so inserting a type renumbers those after it.
    const std::string label = (k < 10 ? "0" : "") + std::to_string(k) + "_" + type;
    // The lambda copies the type because it runs long after this loop variable is gone.
    benchmark::RegisterBenchmark(("PatternType/drag_600x400/" + label).c_str(),
                                 [type](benchmark::State& s) { run_type(s, type, 600, 400); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("PatternType/full_1200x800/" + label).c_str(),
                                 [type](benchmark::State& s) { run_type(s, type, 1200, 800); })
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
