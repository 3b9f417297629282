#pragma once
// Benchmarks that need Tk need an X display. Without one they are skipped
// with a message saying how to run them (`make bench` starts them under
// xvfb-run), not failed with Tk's own start-up error.
#include <benchmark/benchmark.h>

#include <cstdlib>

namespace kelvora::bench {

inline bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

// True when the benchmark can go on; otherwise `state` is marked skipped.
inline bool display_or_skip(benchmark::State& state) {
  if (have_display()) return true;
  state.SkipWithError("skipped: no X display (DISPLAY is unset); run under xvfb-run, as `make bench` does");
  return false;
}

}  // namespace kelvora::bench
