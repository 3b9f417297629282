#pragma once
// A rig (a Tk interpreter with windows and a tool) that benchmarks drive:
// made when a benchmark first asks for it, taken down when that benchmark
// ends (`->Teardown(...)` with a function that calls drop()). Appearance
// observers, fonts and scaling are the themed layer's, process-wide: windows
// one benchmark left open would be redrawn at every later appearance switch
// and would slow down the benchmarks of other files, so no benchmark leaves
// any behind.
//
//   std::unique_ptr<MyRig> make_my_rig();           // nullptr when it cannot be made
//   using Slot = RigSlot<MyRig, make_my_rig>;
//   ... MyRig* r = Slot::get(); ...
//   BENCHMARK(BM_Mine)->Teardown(Slot::drop);
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "services/threads/async_processor.hpp"

namespace kelvora::bench {

// Waits, within a bound, until the worker pool has no task left: a render
// still running would report to a window that is about to go.
inline void wait_for_idle_workers(double seconds = 30.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (services::async_processor().get_stats().pending_tasks != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// One rig of type `Rig`, made by `Make` (which answers nullptr when it
// cannot be made).
template <class Rig, std::unique_ptr<Rig> (*Make)()>
class RigSlot {
 public:
  // The rig, made on first use. nullptr when it cannot be made (Tk cannot
  // start, as without a display); it is not tried again in this run.
  static Rig* get() {
    if (!rig_ && !failed_) {
      rig_ = Make();
      failed_ = !rig_;
    }
    return rig_.get();
  }

  // Takes the rig down (its destructor closes its windows and its Tk); the
  // signature is the one `->Teardown(...)` takes.
  static void drop(const benchmark::State&) {
    if (!rig_) return;
    wait_for_idle_workers();
    rig_.reset();
  }

 private:
  static inline std::unique_ptr<Rig> rig_;
  static inline bool failed_ = false;
};

}  // namespace kelvora::bench
