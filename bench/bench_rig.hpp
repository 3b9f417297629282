#pragma once
// A rig (a Tk interpreter with windows and a tool) that benchmarks drive:
// made when a benchmark first asks for it, taken down when that benchmark
// ends (`->Teardown(...)` with a function that calls drop()). Appearance
// observers, fonts and scaling are the themed layer's, process-wide: windows
// one benchmark left open would be redrawn at every later appearance switch
// and would slow down the benchmarks of other files, so no benchmark leaves
// any behind.
//
//   RigSlot<MyRig>& slot() { static RigSlot<MyRig> s(make_my_rig); return s; }
//   void drop_rig(const benchmark::State&) { slot().drop(); }
//   BENCHMARK(BM_Mine)->Teardown(drop_rig);
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "gongju_mokuai/async_processor.hpp"

namespace kelvora::bench {

// Waits, within a bound, until the worker pool has no task left: a render
// still running would report to a window that is about to go.
inline void wait_for_idle_workers(double seconds = 30.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (services::async_processor().get_stats().pending_tasks != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

template <class Rig>
class RigSlot {
 public:
  explicit RigSlot(std::function<std::unique_ptr<Rig>()> make) : make_(std::move(make)) {}

  // The rig, made on first use. nullptr when it cannot be made (Tk cannot
  // start, as without a display); it is not tried again in this run.
  Rig* get() {
    if (!rig_ && !failed_) {
      rig_ = make_();
      failed_ = !rig_;
    }
    return rig_.get();
  }

  // Takes the rig down (its destructor closes its windows and its Tk).
  void drop() {
    if (!rig_) return;
    wait_for_idle_workers();
    rig_.reset();
  }

 private:
  std::function<std::unique_ptr<Rig>()> make_;
  std::unique_ptr<Rig> rig_;
  bool failed_ = false;
};

}  // namespace kelvora::bench
