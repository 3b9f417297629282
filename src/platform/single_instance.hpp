#pragma once
// One interactive instance per user log-on on Windows (a named mutex): a
// second launch raises the running window and ends. On other systems the
// process-wide guard always lets the process run. SingleInstanceGuard is the
// Linux lock for one instance per name (the cross-process FileLock on a lock
// file in the user's runtime folder, dropped by the kernel however its owner
// ends). Nothing on Linux runs it: the process-wide guard lets every start run.
#ifdef _WIN32
using pid_t = int;
#else
#include <sys/types.h>
#endif

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files/file_lock.hpp"
#include "platform/version.hpp"

namespace kelvora::platform {

// The guard's name unless KLVR_SINGLE_INSTANCE_NAME holds a non-blank value.
inline constexpr std::string_view BASE_INSTANCE_NAME = "Local\\Kelvora_Pro_SingleInstance";

// KLVR_SINGLE_INSTANCE_NAME trimmed when non-blank, else BASE_INSTANCE_NAME.
std::string instance_name();

// The per-user folder for the lock: XDG_RUNTIME_DIR when it is a folder,
// else a private folder (mode 0700, owned by this user) under /tmp.
std::optional<std::filesystem::path> runtime_dir();

// Lock file for a guard name inside `folder`; names are reduced to safe file
// name characters, with a hash of the full name so distinct names never share a file.
std::filesystem::path instance_lock_path(const std::filesystem::path& folder, std::string_view name);

class SingleInstanceGuard {
 public:
  SingleInstanceGuard() = default;
  ~SingleInstanceGuard() { release(); }
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // True: this process is the only instance under `name` and may start (also
  // when the guard cannot work at all: every failure favours starting).
  // False: another process holds it; with `activate_existing` its window is raised.
  // `title_marker` is what the running window's title must contain (APP_NAME).
  bool acquire(std::string_view name, const std::filesystem::path& folder, bool activate_existing = true,
               std::string_view title_marker = APP_NAME);
  // Safe to call repeatedly and without a prior acquire.
  void release();
  bool held() const { return lock_.held(); }
  // PID recorded in the lock file by the process that holds it (when readable).
  std::optional<pid_t> other_pid() const { return other_pid_; }

 private:
  FileLock lock_;
  std::optional<pid_t> other_pid_;
};

// Process-wide guard used by the entry point. Windows: the named mutex
// instance_name(); false when another instance holds it. Elsewhere: true.
bool acquire_single_instance(bool activate_existing = true);
void release_single_instance();

// Finds the running instance's visible top-level window (one whose title contains
// APP_NAME; a window of `pid` first when given) and brings it to the front:
// EWMH _NET_ACTIVE_WINDOW when a window manager runs, and a map-and-raise.
// True when a window was found.
bool signal_existing_instance(std::optional<pid_t> pid = std::nullopt, std::string_view title_marker = APP_NAME);

// Records this process's PID on a top-level window (_NET_WM_PID), so that a
// second launch picks our window out first. `window` is an X window id.
bool mark_window_with_pid(unsigned long window);

}  // namespace kelvora::platform
