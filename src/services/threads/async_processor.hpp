#pragma once
// Work off the UI thread: the keyed worker pool, the coalescing UI-update
// queue and the manager of named background threads.
#include <any>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "services/threads/liveness.hpp"
#include "services/threads/stop_event.hpp"

namespace kelvora::services {

// ---------------------------------------------------------------------------
// Pool size

// Reads the user settings (UserConfig) as a JSON value; nothing when the
// settings manager cannot be reached.
using UserConfigLoader = std::function<std::optional<nlohmann::json>()>;

// The size rule: default 3; KLVR_ASYNC_MAX_WORKERS (when set and not empty)
// or else the settings key async_max_workers; clamped to [1, processors]
// except when the environment value does not parse (then 3 as it is).
// `processors` 0 counts as 1. The process-wide pool passes the one thread
// limit (core/parallel.hpp) as `processors`, read when the pool is created.
int determine_max_workers(const std::optional<std::string>& env_value, const UserConfigLoader& loader,
                          unsigned processors, int default_workers = 3);

// ---------------------------------------------------------------------------
// Keyed worker pool

class TaskHandle {
 public:
  enum class State { waiting, running, done, cancelled };
  // Cancels the task while it waits; false once it has started.
  bool cancel();
  bool cancelled() const;
  // Finished or cancelled.
  bool done() const;
  State state() const;
  // Blocks until done() (tests and shutdown only).
  void wait() const;
  // After a normal return: the function's result.
  std::optional<std::any> result() const;
  // After a failure: its text.
  std::optional<std::string> failure() const;

 private:
  friend class AsyncImageProcessor;
  bool try_start();
  void finish(std::optional<std::any> result, std::optional<std::string> failure);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  State state_ = State::waiting;
  std::optional<std::any> result_;
  std::optional<std::string> failure_;
};
using TaskHandlePtr = std::shared_ptr<TaskHandle>;

struct PoolStats {
  long long tasks_submitted = 0;
  long long tasks_completed = 0;
  long long tasks_cancelled = 0;
  double average_processing_time = 0.0;  // seconds
  long long pending_tasks = 0;           // keys held
  // Jobs between their start and the end of their callback. A cancelled key
  // is no longer held while its job may still be running: a caller about to
  // free what a callback reaches waits for this to be 0 as well.
  long long running_tasks = 0;
  long long active_threads = 0;          // worker threads started so far
};

class AsyncImageProcessor {
 public:
  using Task = std::function<std::any()>;
  using Callback = std::function<void(const std::any&)>;

  explicit AsyncImageProcessor(int max_workers = 2, std::shared_ptr<Clock> clock = system_clock());
  ~AsyncImageProcessor();
  AsyncImageProcessor(const AsyncImageProcessor&) = delete;
  AsyncImageProcessor& operator=(const AsyncImageProcessor&) = delete;

  // Submits under `task_id`, superseding the key's task if it has not started.
  // The callback runs on the worker after a normal return only. With a bound
  // `owner`, neither the task nor the callback runs once the owner is gone.
  // Fails once the pool is shut down.
  Result<TaskHandlePtr> submit_task(const std::string& task_id, Task fn, Callback callback = nullptr,
                                    LifeWatch owner = {});
  bool cancel_task(const std::string& task_id);
  int cancel_all_tasks();
  PoolStats get_stats() const;
  // Ends the pool; with `wait` the running tasks are waited for.
  void shutdown(bool wait = true);
  int max_workers() const { return max_workers_; }
  bool has_key(const std::string& task_id) const;

 private:
  struct Job {
    std::string key;
    uint64_t generation;
    TaskHandlePtr handle;
    Task fn;
    Callback callback;
    LifeWatch owner;
  };
  void worker_loop();
  void run_job(Job& job);

  const int max_workers_;
  std::shared_ptr<Clock> clock_;

  mutable std::mutex task_lock_;  // guards the maps and the statistics
  std::map<std::string, TaskHandlePtr> pending_tasks_;
  std::map<std::string, uint64_t> task_generations_;
  uint64_t next_generation_ = 0;
  PoolStats stats_;

  std::mutex queue_mu_;  // guards the queue and the threads
  std::condition_variable queue_cv_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  int idle_workers_ = 0;
  bool shut_down_ = false;
};

// The process-wide pool (created on first use with the size rule above, so
// never larger than the one thread limit at that moment). It is shut down
// and joined with the process's workers (core/worker_stop.hpp); it then
// refuses every task, so its callers fall back as they do for a refusal.
AsyncImageProcessor& async_processor();
Result<TaskHandlePtr> submit_async_task(const std::string& task_id, AsyncImageProcessor::Task fn,
                                        AsyncImageProcessor::Callback callback = nullptr, LifeWatch owner = {});

// Wraps a function so that each call is submitted to the process-wide pool
// under one key: the given id, or the name, "_" and the time of the first call.
class AsyncTask {
 public:
  AsyncTask(std::string name, AsyncImageProcessor::Task fn, std::optional<std::string> task_id = std::nullopt,
            AsyncImageProcessor::Callback callback = nullptr);
  Result<TaskHandlePtr> operator()();

 private:
  std::string name_;
  AsyncImageProcessor::Task fn_;
  std::optional<std::string> task_id_;
  AsyncImageProcessor::Callback callback_;
  std::mutex mu_;
};

// ---------------------------------------------------------------------------
// Coalescing UI-update queue

// The process's default UI root: the main window while it exists. Its
// after_idle may be called from any thread. Thread-safe slot.
void set_default_ui_root(std::shared_ptr<TimerHost> root);
std::shared_ptr<TimerHost> default_ui_root();

class UIUpdateQueue {
 public:
  using RootProvider = std::function<std::shared_ptr<TimerHost>()>;

  // `retry_host` runs the retries while there is no root (background timers).
  explicit UIUpdateQueue(RootProvider root = default_ui_root, std::shared_ptr<TimerHost> retry_host = nullptr,
                         std::shared_ptr<Clock> clock = system_clock());
  ~UIUpdateQueue();
  UIUpdateQueue(const UIUpdateQueue&) = delete;
  UIUpdateQueue& operator=(const UIUpdateQueue&) = delete;

  // Any thread. `fn` later runs on the UI thread; only the latest request per
  // id is kept. With a bound owner it does nothing once the owner is gone.
  void schedule_update(const std::string& update_id, std::function<void()> fn, LifeWatch owner = {});
  size_t pending_count() const;
  bool is_processing() const;

  static constexpr int kMaxRetries = 12;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

UIUpdateQueue& ui_queue();
void schedule_ui_update(const std::string& update_id, std::function<void()> fn, LifeWatch owner = {});

// Wraps a function so that each call goes through schedule_update under one
// id: the given id, or the name, "_" and a number unique to the wrapper.
class UiThreadSafe {
 public:
  UiThreadSafe(std::string name, std::function<void()> fn, std::optional<std::string> update_id = std::nullopt);
  void operator()();

 private:
  std::string id_;
  std::function<void()> fn_;
};

// ---------------------------------------------------------------------------
// Named background threads

class BackgroundTaskManager {
 public:
  // The target watches the shared stop flag when it wants to stop on request.
  using Target = std::function<void(const StopEvent& stop)>;

  BackgroundTaskManager() = default;
  ~BackgroundTaskManager();
  BackgroundTaskManager(const BackgroundTaskManager&) = delete;
  BackgroundTaskManager& operator=(const BackgroundTaskManager&) = delete;

  // False (and a console line) when a thread under the id is still alive.
  // Every thread is joinable; `daemon` is kept for the callers' wording only.
  bool start_background_task(const std::string& task_id, Target target, bool daemon = true);
  bool stop_task(const std::string& task_id);
  // Waits for the task's thread to end on its own (its owner has asked it to)
  // and joins it, signalling no other task; false when there is no such task.
  bool join_task(const std::string& task_id);
  void stop_all_tasks();
  // Only signals the shared stop flag: every task that watches it ends by
  // itself, and none is waited for (the application's exit, which ends
  // whatever still runs a moment later).
  void signal_stop_all();
  // For good: signals the shared stop flag, joins every thread (a target that
  // does not watch the flag is waited for) and refuses later tasks.
  void shutdown();
  std::vector<std::string> get_active_tasks() const;
  const StopEvent& shutdown_event() const { return shutdown_event_; }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<StopEvent> finished;
  };
  // Waits up to `seconds` for the entry's thread; joins it when it ended,
  // else parks it to be joined later.
  void wait_and_forget(Entry& entry, double seconds);

  mutable std::mutex task_lock_;
  std::map<std::string, Entry> tasks_;
  std::vector<Entry> parked_;  // threads that outlived their wait
  bool closed_ = false;         // shut down: no task starts again
  StopEvent shutdown_event_;
};

// The process-wide manager; shut down with the process's workers.
BackgroundTaskManager& background_manager();
bool start_background_task(const std::string& task_id, BackgroundTaskManager::Target target);

}  // namespace kelvora::services
