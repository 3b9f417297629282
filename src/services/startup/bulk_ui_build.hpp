#pragma once
// A scope for building many widgets at once. While it is active and
// KLVR_BULK_UI_BUILD is on, the themed scrollbar's redraw skips its forced
// processing of idle work and counts the skipped flush instead.
//
// The scrollbar takes part through scrollbar_redraw_may_flush(): it calls it
// before its `update_idletasks` and skips that call on false. Installing the
// patch means routing the scrollbar through this check (once per process).
// UI thread only.
#include <functional>
#include <optional>
#include <string>

namespace kelvora::services {

struct BulkBuildStats {
  int suppressed_idle_flushes = 0;
  int bulk_depth = 0;
  int patched = 0;  // 0 or 1
};

class BulkUiBuild {
 public:
  // `env` reads KLVR_BULK_UI_BUILD (again at every entry); default: the process environment.
  explicit BulkUiBuild(bool install_patch = true,
                       std::function<std::optional<std::string>()> env = nullptr);
  ~BulkUiBuild();
  BulkUiBuild(const BulkUiBuild&) = delete;
  BulkUiBuild& operator=(const BulkUiBuild&) = delete;
};

BulkBuildStats bulk_build_stats();

// The themed scrollbar's check before it forces idle work: false (and one
// more suppressed flush) while a bulk build scope is active and patched.
bool scrollbar_redraw_may_flush();

// Whether the scrollbar's redraw can be reached; the themed layer sets it
// when its scrollbar consults scrollbar_redraw_may_flush().
void set_scrollbar_redraw_reachable(bool reachable);

// Test support: back to the state at process start.
void reset_bulk_build_state_for_tests();

}  // namespace kelvora::services
