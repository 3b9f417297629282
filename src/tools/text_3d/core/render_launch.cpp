/*
 * Runs one render and returns its picture, by a separate worker program, by a renderer inside this
 * process, or by a second copy of the application. render_once chooses the first route from the
 * launch order, switches to a second one when the first fails for a reason other than a time-out
 * or a cancellation, then loads the image file and removes it. Both child routes register their
 * process in one mutex-guarded slot, through which another thread can stop it while the render
 * thread waits. shutdown closes that slot for good. run_spawned_render is the counterpart of
 * run_spawned_process: it takes the configuration as text and answers with one line of JSON.
 */
#include "tools/text_3d/core/render_launch.hpp"

#include <unistd.h>
#include <sys/syscall.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/utf8.hpp"
#include "core/json_file.hpp"
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "platform/output_muting.hpp"
#include "platform/private_temp.hpp"
#include "platform/process_priority.hpp"
#include "platform/subprocess_utils.hpp"
#include "services/logging/console_print.hpp"
#include "core/failure.hpp"
#include "services/logging/logger.hpp"
#include "services/logging/silent_failures.hpp"
#include "tools/text_3d/core/job_settings.hpp"
#include "tools/text_3d/core/render_worker.hpp"

extern char** environ;

namespace kelvora::text_3d {

namespace fs = std::filesystem;
using kelvora::Failure;

namespace {

constexpr const char* kTag = "3D文字";
// Upper bound for each wait on a child that has just been told to stop, so cleanup cannot hang on
// it.
constexpr double kTerminateGraceSeconds = 5.0;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A file that is already gone is no error for fs::remove, so only a real failure to delete is
// recorded.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) services::log_silent_failure(Failure{"filesystem_error", ec.message() + ": " + path.string(), {}},
                                       KELVORA_SILENT_CONTEXT());
}

// "%g" drops needless zeros: 60.0 prints as "60" and 82.5 as "82.5".
std::string format_seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// The last non-empty line of a text.
std::string last_line(const std::string& text) {
  // Trailing blanks and line breaks are skipped first, then the search for a line start runs
  // backwards from there: "log\nanswer\n" gives "answer". Without the skip, the final line break
  // would yield an empty line.
  size_t end = text.find_last_not_of("\r\n \t");
  if (end == std::string::npos) return "";
  size_t start = text.rfind('\n', end);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, end - start + 1);
}

// Lowers the thread's priority because this render shares the process with the rest of the
// application.
bool default_in_process(const Text3DRenderConfig& config, const fs::path& output) {
  RenderOptions options;
  options.log = [](const std::string& line) { services::console_print(line); };
  options.error_log = options.log;
  options.lower_thread_priority = true;
  return render_3d_text_in_process(config, output, options);
}

}  // namespace

LaunchOrder LaunchSettings::default_order() {
  return platform::is_exe_environment() ? LaunchOrder::in_process_first : LaunchOrder::worker_program_first;
}

// An empty path signals failure; run_spawned_process tests for it before starting anything.
fs::path running_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

fs::path worker_program_beside(const fs::path& executable) {
  return executable.parent_path() / "text_3d_render_worker";
}

// emplace does not overwrite, so the order matters: the inherited environment goes in first and
// the thread counts only fill gaps. An inherited OMP_NUM_THREADS=4 stays 4; when unset it becomes
// 1.
std::map<std::string, std::string> build_worker_env() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const char* key : {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS"})
    env.emplace(key, "1");
  return env;
}

std::string config_file_text(const Text3DRenderConfig& config) {
  return config.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The log name is the whole output name plus a suffix, so "a.png" gives "a.png.log". A log that
// cannot be written is recorded and does not fail the render.
void write_worker_log(const fs::path& output, const std::string& stdout_text, const std::string& stderr_text) {
  std::string text = stdout_text;
  if (!stderr_text.empty()) text += "\n[stderr]\n" + stderr_text;
  if (text.empty()) return;
  fs::path log = output;
  log += ".log";
  auto written = platform::write_new_file(log, text);
  if (!written) {
    services::log_silent_failure(Failure{"OSError", written.message, {}}, KELVORA_SILENT_CONTEXT());
    return;
  }
  // The tail of the log: muted in normal runs like every console line.
  const size_t cut = utf8_boundary_at_or_after(text, text.size() > 2000 ? text.size() - 2000 : 0);
  // The cut was moved to a character boundary, so the tail never starts in the middle of a
  // multi-byte character.
  services::console_print("[3D] 子进程输出(截断):\n" + text.substr(cut));
}

// Callers get RGBA whatever mode the file was stored in; a decoding failure becomes an exception.
imaging::Image load_rendered_image(const fs::path& path) {
  auto decoded = imaging::decode_image_file(path);
  if (!decoded) throw std::runtime_error(decoded.error());
  if (decoded->mode == imaging::Mode::RGBA) return std::move(decoded).value();
  return imaging::convert(*decoded, imaging::Mode::RGBA);
}

RenderLauncher::RenderLauncher(LaunchSettings settings, StatusSink status)
    : settings_(std::move(settings)), status_(std::move(status)) {
  if (!settings_.render_in_process) settings_.render_in_process = default_in_process;
}

RenderLauncher::~RenderLauncher() { shutdown(); }

void RenderLauncher::status(const std::string& text) const {
  if (status_) status_(text);
}

fs::path RenderLauncher::temp_dir() const {
  if (!settings_.temp_dir.empty()) return settings_.temp_dir;
  auto dir = platform::private_temp_dir();
  if (!dir) throw std::runtime_error(dir.error());
  return *dir;
}

// Picks a name without creating the file. symlink_status does not follow links, so even a dangling
// link counts as a taken name.
fs::path RenderLauncher::new_temp_path(const std::string& prefix, const std::string& suffix) const {
  const fs::path dir = temp_dir();
  const std::string stem = prefix + std::to_string(now_ms());
  fs::path p = dir / (stem + suffix);
  std::error_code ec;
  // Two renders in one millisecond (preview and GIF) keep apart.
  for (int n = 1; fs::exists(fs::symlink_status(p, ec)) && n < 1000; ++n)
    p = dir / (stem + "_" + std::to_string(n) + suffix);
  return p;
}

// closed_ is tested under the same lock that guards the slot. A child registered during shutdown
// is therefore either found by terminate_active or killed here; it cannot slip between the two.
void RenderLauncher::set_active(std::shared_ptr<platform::ChildProcess> child) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) {
    child->kill();
    throw std::runtime_error("渲染已取消");
  }
  active_ = std::move(child);
}

// Empties the slot only if it still holds this child, so a late cleanup does not drop another
// render's process.
void RenderLauncher::clear_active(const std::shared_ptr<platform::ChildProcess>& child) {
  std::lock_guard<std::mutex> lock(mu_);
  if (active_ == child) active_.reset();
}

bool RenderLauncher::has_active_child() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_ != nullptr;
}

int RenderLauncher::active_pid() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_ ? active_->pid() : 0;
}

// The child is taken out under the lock but stopped after the lock is released: the two waits can
// last 2 s each, and other threads would otherwise block on has_active_child or active_pid for
// that long.
void RenderLauncher::terminate_active() {
  std::shared_ptr<platform::ChildProcess> child;
  {
    std::lock_guard<std::mutex> lock(mu_);
    child = std::exchange(active_, nullptr);
  }
  if (!child) return;
  child->terminate();
  if (!child->wait(2.0)) {
    child->kill();
    child->wait(2.0);
  }
}

// Must be asked before clear_active runs for the same child, since an emptied slot reads as a stop
// from here. Both callers therefore test it inside the try block, ahead of their cleanup.
bool RenderLauncher::stopped_from_here(const std::shared_ptr<platform::ChildProcess>& child) {
  // terminate_active takes the child out of the active slot before it stops it.
  std::lock_guard<std::mutex> lock(mu_);
  return closed_ || active_ != child;
}

void RenderLauncher::shutdown() {
  // Set before the slot is emptied; in the reverse order a child registered in between would keep
  // running.
  closed_ = true;
  terminate_active();
}

fs::path RenderLauncher::worker_program_path() const {
  return settings_.worker_program.empty() ? worker_program_beside(running_executable()) : settings_.worker_program;
}

void RenderLauncher::run_worker_program(const Text3DRenderConfig& config, const fs::path& output, double timeout_s) {
  const fs::path worker = worker_program_path();
  std::error_code ec;
  if (worker.empty() || !fs::is_regular_file(worker, ec)) throw FileNotFoundError("缺少渲染组件");
  // Process id, thread id and time together keep the files of concurrent renders apart.
  const fs::path cfg_path = temp_dir() / ("text3d_cfg_" + std::to_string(::getpid()) + "_" +
                                          std::to_string(::syscall(SYS_gettid)) + "_" + std::to_string(now_ms()) +
                                          ".json");
  auto written = platform::write_new_file(cfg_path, config_file_text(config));
  if (!written) throw std::runtime_error(written.message);

  std::shared_ptr<platform::ChildProcess> child;
  // Runs on success and on failure alike. child is still null when the start failed, and then only
  // the configuration file is left to remove. Otherwise the file goes last, after the child has
  // been killed and waited for.
  auto finally = [&] {
    if (child) {
      clear_active(child);
      child->kill();
      child->wait(kTerminateGraceSeconds);
    }
    remove_quietly(cfg_path);
  };
  try {
    platform::ChildProcess::Options options;
    options.env = build_worker_env();
    auto started = platform::ChildProcess::start({worker.string(), cfg_path.string(), output.string()}, options);
    if (!started) throw std::runtime_error(started.error());
    child = std::shared_ptr<platform::ChildProcess>(std::move(started).value());
    // Registered before the blocking communicate call, so that another thread can end the wait by
    // terminating the child.
    set_active(child);
    auto out = child->communicate(timeout_s);
    // Asks the child to end and gives it a grace period; the cleanup kills it if it is still
    // running. The exception type matters: render_once passes a time-out on without trying another
    // route.
    if (out.timed_out) {
      child->terminate();
      child->communicate(kTerminateGraceSeconds);
      throw RenderTimeoutError("渲染进程超时（" + format_seconds(timeout_s) + "秒）");
    }
    // Written before the exit code is judged, so a failed run leaves its output behind too.
    write_worker_log(output, platform::decode_text_output(out.stdout_data),
                     platform::decode_text_output(out.stderr_data));
    // An exit code that is not available counts as -1, hence as a failure.
    const int code = child->returncode().value_or(-1);
    // Only a non-zero exit can count as cancelled; a child that had already finished with 0 is
    // accepted even if a stop came late.
    if (code != 0 && stopped_from_here(child)) throw RenderCancelledError("渲染已取消");
    if (code != 0) throw std::runtime_error("渲染进程返回码: " + std::to_string(code));
  } catch (...) {
    finally();
    throw;
  }
  finally();
}

// Starts the application itself with a worker switch and hands over the configuration as the
// child's input, so there is no configuration file to clean up.
void RenderLauncher::run_spawned_process(const Text3DRenderConfig& config, const fs::path& output,
                                         double timeout_s) {
  const fs::path app = settings_.application.empty() ? running_executable() : settings_.application;
  if (app.empty()) throw FileNotFoundError("缺少渲染组件");
  std::shared_ptr<platform::ChildProcess> child;
  auto finally = [&] {
    if (!child) return;
    clear_active(child);
    child->kill();
    child->wait(kTerminateGraceSeconds);
  };
  std::string out_text;
  int code = 0;
  try {
    platform::ChildProcess::Options options;
    options.input = config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto started = platform::ChildProcess::start(
        {app.string(), std::string("--kelvora-worker=") + kSpawnedRenderTask, output.string()}, options);
    if (!started) throw std::runtime_error(started.error());
    child = std::shared_ptr<platform::ChildProcess>(std::move(started).value());
    set_active(child);
    auto out = child->communicate(timeout_s);
    if (out.timed_out) {
      child->terminate();
      child->communicate(kTerminateGraceSeconds);
      throw RenderTimeoutError("Text3DRenderWorker 超时（" + format_seconds(timeout_s) + "秒）");
    }
    out_text = platform::decode_text_output(out.stdout_data);
    code = child->returncode().value_or(-1);
    if (code != 0 && stopped_from_here(child)) throw RenderCancelledError("渲染已取消");
  } catch (...) {
    finally();
    throw;
  }
  finally();
  // Log lines may precede the answer in the child's output, so only the last non-empty line is
  // parsed.
  const std::string line = last_line(out_text);
  const JsonRead answer = parse_json_text(line);
  const nlohmann::ordered_json& result = answer.value;
  // Without an object that has "ok", the result rests on the exit code and the output file alone.
  // An "ok" that is not a boolean counts as a failure.
  if (result.is_object() && result.contains("ok")) {
    if (!result["ok"].is_boolean() || !result["ok"].get<bool>()) {
      std::string error = result.contains("error") && result["error"].is_string() ? result["error"].get<std::string>()
                                                                                    : std::string();
      throw std::runtime_error(error.empty() ? "渲染子进程执行失败" : error);
    }
  }
  std::error_code ec;
  // A non-zero exit is tolerated when the picture exists, for instance when the child fails only
  // after writing it.
  if (code != 0 && !fs::exists(output, ec))
    throw std::runtime_error("渲染子进程退出码异常: " + std::to_string(code));
}

// Success needs both a true result and a file on disk.
void RenderLauncher::render_reduced_in_process(const Text3DRenderConfig& config, const fs::path& output) {
  const Text3DRenderConfig reduced = build_reduced_config(config);
  std::error_code ec;
  if (!settings_.render_in_process(reduced, output) || !fs::exists(output, ec))
    throw std::runtime_error("进程内渲染未生成图像");
}

imaging::Image RenderLauncher::render_once(const Text3DRenderConfig& config, bool warmed_up) {
  const fs::path output = new_temp_path("text3d_preview_", ".png");
  // A configured time-out replaces the calculated one. The limit reaches only the child routes;
  // the render inside the process receives none.
  const double timeout_s = settings_.timeout_seconds.value_or(calculate_dynamic_timeout(config, warmed_up));
  status("🚀 启动渲染进程...");
  const bool packaged = settings_.order == LaunchOrder::in_process_first;
  auto cleanup = [&] {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(output, ec))) remove_quietly(output);
  };
  try {
    try {
      if (packaged) render_reduced_in_process(config, output);
      else run_worker_program(config, output, timeout_s);
      std::error_code ec;
      if (!fs::exists(output, ec)) throw std::runtime_error("未生成图像");
    } catch (const RenderTimeoutError&) {
      // Time-outs and cancellations leave here without a fallback: a second route would prolong
      // the wait or restart work that was just stopped.
      throw;
    } catch (const RenderCancelledError&) {
      throw;
    } catch (const std::exception& e) {
      // After shutdown any failure is final, so no new render begins while the launcher is
      // closing.
      if (closed_) throw;
      const Failure f = Failure::of(e);
      if (packaged) {
        services::error("进程内渲染失败（" + f.kind + ": " + f.text + "），改用独立渲染进程", kTag);
        status("⚠️ 进程内渲染失败，改用独立渲染进程重试…");
        // The child gets the full configuration, whereas the in-process attempt before it used the
        // reduced one.
        run_spawned_process(config, output, timeout_s);
      } else {
        services::error("渲染进程不可用（" + f.kind + ": " + f.text + "），改用进程内渲染", kTag);
        status("⚠️ 渲染进程不可用，已切换为进程内渲染…");
        render_reduced_in_process(config, output);
      }
    }
    // The pixels are in memory once this returns, so the temporary file can be deleted right
    // after.
    imaging::Image image = load_rendered_image(output);
    cleanup();
    return image;
  } catch (...) {
    cleanup();
    throw;
  }
}

// Returns 0 for a finished render, 1 when the renderer reports failure and 2 when the
// configuration is unusable. In the case of 1, "error" stays null, which run_spawned_process turns
// into its general failure message.
int run_spawned_render(const std::string& input, const fs::path& output, const LogSink& out) {
  nlohmann::json result = {{"ok", false}, {"error", nullptr}};
  int code = 1;
  (void)platform::lower_process_priority();
  JsonRead read = parse_json_text(input);
  // Only the value is moved out; the success test and the error text of read are still used below.
  const Text3DRenderConfig config = std::move(read.value);
  if (!read) {
    result["error"] = "[Worker] 解析配置失败: " + read.error;
    code = 2;
  } else if (!config.is_object()) {
    result["error"] = "[Worker] 解析配置失败: 配置不是 JSON 对象";
    code = 2;
  } else {
    RenderOptions options;
    options.log = out;
    options.error_log = out;
    const bool ok = render_3d_text_in_process(config, output, options);
    result["ok"] = ok;
    code = ok ? 0 : 1;
  }
  // Written last and without indentation, because the parent reads a single final line. JSON
  // escapes line breaks inside strings, so an error text cannot split it.
  out(result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return code;
}

}  // namespace kelvora::text_3d
