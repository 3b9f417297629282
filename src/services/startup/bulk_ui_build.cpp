#include "services/startup/bulk_ui_build.hpp"

#include <atomic>

#include "services/logging/service_console.hpp"

namespace kelvora::services {

namespace {
// UI-thread state; atomics so that a stray read from elsewhere is no race.
std::atomic<int> bulk_build_depth{0};
std::atomic<int> suppressed_idle_flushes{0};
std::atomic<bool> scrollbar_patched{false};
std::atomic<bool> scrollbar_reachable{true};

void install_scrollbar_patch() {
  if (scrollbar_patched) return;
  if (!scrollbar_reachable) return;  // nothing to patch: stays unpatched
  scrollbar_patched = true;
}
}  // namespace

BulkUiBuild::BulkUiBuild(bool install_patch, std::function<std::optional<std::string>()> env) {
  const auto value = env ? env() : env_value("KLVR_BULK_UI_BUILD");
  if (install_patch && switch_is_on(value)) {
    install_scrollbar_patch();
    ++bulk_build_depth;  // counts also when the patch could not be installed
  }
}

BulkUiBuild::~BulkUiBuild() {
  // Leaving lowers the depth by one, never below zero.
  int d = bulk_build_depth.load();
  while (d > 0 && !bulk_build_depth.compare_exchange_weak(d, d - 1)) {
  }
}

BulkBuildStats bulk_build_stats() {
  return {suppressed_idle_flushes.load(), bulk_build_depth.load(), scrollbar_patched ? 1 : 0};
}

bool scrollbar_redraw_may_flush() {
  if (scrollbar_patched && bulk_build_depth > 0) {
    ++suppressed_idle_flushes;
    return false;
  }
  return true;
}

void set_scrollbar_redraw_reachable(bool reachable) { scrollbar_reachable = reachable; }

void reset_bulk_build_state_for_tests() {
  bulk_build_depth = 0;
  suppressed_idle_flushes = 0;
  scrollbar_patched = false;
  scrollbar_reachable = true;
}

}  // namespace kelvora::services
