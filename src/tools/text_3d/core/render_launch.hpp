#pragma once
// One render attempt of the 3D text tool, through the launch path of the
// build: a run from the source tree starts the worker program as a child
// process first and renders inside the application (reduced) when that
// fails; the packaged build renders inside the application (reduced) first
// and starts a second process of its own executable (unreduced) when that
// fails. Only a child process has a time limit; it is ended when it runs
// past it, and the time-out reaches the caller, which retries on cheaper
// settings.
//
// Threads: render_once runs on the tool's render thread (or the GIF
// thread), one attempt per launcher at a time; shutdown and terminate_active
// may be called from the UI thread meanwhile. The running child sits in one
// field under a lock; it is signalled only through its handle, which never
// signals a reaped child. Files go into the private temporary folder.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "imaging/image.hpp"
#include "tools/text_3d/core/render_config.hpp"
#include "tools/text_3d/core/render_output.hpp"

namespace kelvora::platform {
class ChildProcess;
}

namespace kelvora::text_3d {

// A render child ran past its time limit.
class RenderTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The render child was stopped from this side (the tool closed): a cancel,
// not a failure, and nothing for the log's error lines.
class RenderCancelledError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The worker program is not where it belongs.
class FileNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class LaunchOrder {
  worker_program_first,  // a run from the source tree
  in_process_first,      // the packaged build
};

// The task name after the worker-child flag that runs one render in a second
// process of the application: "--kelvora-worker=text3d <output_path>", the
// configuration on standard input, {"ok", "error"} as the last line of
// standard output, exit code 0 when rendered.
inline constexpr const char* kSpawnedRenderTask = "text3d";

struct LaunchSettings {
  LaunchOrder order = default_order();
  std::filesystem::path worker_program;  // empty: text_3d_render_worker beside the running executable
  std::filesystem::path application;     // empty: the running executable
  std::optional<double> timeout_seconds;  // replaces the computed time limit
  std::filesystem::path temp_dir;        // empty: the private temporary folder
  // The renderer inside the application (default: render_3d_text_in_process
  // on the calling thread at lowered priority, its lines to the muted console).
  std::function<bool(const Text3DRenderConfig&, const std::filesystem::path&)> render_in_process;

  static LaunchOrder default_order();
};

// The running executable (/proc/self/exe) and the worker program beside it.
std::filesystem::path running_executable();
std::filesystem::path worker_program_beside(const std::filesystem::path& executable);
// The child's environment: ours, with the numeric libraries' thread counts
// set to 1 where they are not set.
std::map<std::string, std::string> build_worker_env();
// The configuration as the worker reads it: JSON, UTF-8 kept, indented by 2.
std::string config_file_text(const Text3DRenderConfig& config);

class RenderLauncher {
 public:
  using StatusSink = std::function<void(const std::string&)>;
  explicit RenderLauncher(LaunchSettings settings = {}, StatusSink status = {});
  ~RenderLauncher();
  RenderLauncher(const RenderLauncher&) = delete;
  RenderLauncher& operator=(const RenderLauncher&) = delete;

  // One attempt at `config` (a preview configuration): an RGBA picture, or
  // RenderTimeoutError, or another exception with the failure's text.
  imaging::Image render_once(const Text3DRenderConfig& config, bool warmed_up);

  // The three paths, each leaving its picture at `output`.
  void run_worker_program(const Text3DRenderConfig& config, const std::filesystem::path& output, double timeout_s);
  void run_spawned_process(const Text3DRenderConfig& config, const std::filesystem::path& output, double timeout_s);
  void render_reduced_in_process(const Text3DRenderConfig& config, const std::filesystem::path& output);

  // Ends a running child: SIGTERM, up to 2 s, then SIGKILL. Any thread.
  void terminate_active();
  // terminate_active, and no child is started from now on (the tool closes).
  void shutdown();
  bool has_active_child() const;
  // The process id of the running child (0 when none), for tests.
  int active_pid() const;

  std::filesystem::path temp_dir() const;
  std::filesystem::path worker_program_path() const;
  const LaunchSettings& settings() const { return settings_; }

 private:
  void set_active(std::shared_ptr<platform::ChildProcess> child);
  void clear_active(const std::shared_ptr<platform::ChildProcess>& child);
  // Whether `child` was stopped by terminate_active or shutdown rather than ending by itself.
  bool stopped_from_here(const std::shared_ptr<platform::ChildProcess>& child);
  void status(const std::string& text) const;
  std::filesystem::path new_temp_path(const std::string& prefix, const std::string& suffix) const;

  LaunchSettings settings_;
  StatusSink status_;
  mutable std::mutex mu_;
  std::shared_ptr<platform::ChildProcess> active_;
  std::atomic<bool> closed_{false};
};

// The spawned process's side: renders the configuration in `input` to
// `output` at lowered priority, writes the log lines and last the result
// line to `out`, and returns the exit code (0 rendered, 1 not, 2 unreadable).
int run_spawned_render(const std::string& input, const std::filesystem::path& output, const LogSink& out);

// Writes the render log beside `output` (output + ".log"): the child's
// standard output, then "\n[stderr]\n" and its error output when there is
// any; nothing when both are empty. Failures are recorded silently.
void write_worker_log(const std::filesystem::path& output, const std::string& stdout_text,
                      const std::string& stderr_text);

// A rendered file as an RGBA picture.
imaging::Image load_rendered_image(const std::filesystem::path& path);

}  // namespace kelvora::text_3d
