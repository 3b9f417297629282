/*
 * Runs work on pool threads, hands UI updates to the UI thread and manages named background
 * threads. A pool job goes from submit_task through queue_ to a worker, which claims its handle,
 * runs the task and callback, releases the key and then finishes the handle. A UI update waits in
 * a map by id until an idle callback on the root takes the whole batch. Where the pool needs both
 * its locks, task_lock_ is taken before queue_mu_, and workers drop queue_mu_ before they run a
 * job. The process-wide pool and thread manager register their shutdown with the process's
 * workers.
 */
#include "services/threads/async_processor.hpp"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <limits>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "core/worker_stop.hpp"
#include "services/logging/service_console.hpp"
#include "services/threads/thread_timer_host.hpp"
#include "services/settings/user_config.hpp"

namespace kelvora::services {

// ---------------------------------------------------------------------------
// Pool size

namespace {

std::mutex& loader_mutex() {
  static std::mutex mu;
  return mu;
}
// By default the pool reads the user settings file through its manager.
UserConfigLoader& loader_slot() {
  static UserConfigLoader loader = []() -> std::optional<nlohmann::json> {
    const nlohmann::ordered_json doc = get_embedded_config_manager().load_user_config();
    return nlohmann::json(doc);
  };
  return loader;
}

// The settings value as an integer: a number truncated toward zero, a text
// parsed as a decimal integer; nothing for anything else.
std::optional<long long> settings_int(const nlohmann::json& v) {
  // Booleans count as numbers here: true asks for one worker, and false gives 0, which the clamp
  // raises to 1.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<unsigned long long>();
    return u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    const double t = std::trunc(d);
    // Converting a double outside the range of long long is undefined, so values near the ends
    // (about 9.22e18) saturate before the cast. NaN and infinities have already been turned away.
    if (t >= 9.2e18) return std::numeric_limits<long long>::max();
    if (t <= -9.2e18) return std::numeric_limits<long long>::min();
    return static_cast<long long>(t);
  }
  if (v.is_string()) return parse_decimal_int(v.get<std::string>());
  return std::nullopt;
}

void name_this_thread(const std::string& name) {
#if defined(__linux__)
  // Linux allows 16 bytes for a thread name including the terminator and rejects a longer one
  // outright, hence the cut to 15.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
  (void)name;
#endif
}

}  // namespace

// A non-empty environment value hides the settings completely, even when it does not parse. With 8
// processors, "16" gives 8 and "0" gives 1, while "abc" gives default_workers.
int determine_max_workers(const std::optional<std::string>& env, const UserConfigLoader& loader,
                          unsigned processors, int default_workers) {
  long long value = default_workers;
  if (env && !env->empty()) {
    auto parsed = parse_decimal_int(*env);
    if (!parsed) return default_workers;  // unparsable: the default, without the clamp
    value = *parsed;
  } else if (loader) {
    try {
      auto config = loader();
      if (config && config->is_object() && config->contains("async_max_workers")) {
        // A missing key or an unusable value leaves the default in place, which is still clamped
        // below.
        if (auto v = settings_int((*config)["async_max_workers"])) value = *v;
      }
    } catch (...) {
      value = default_workers;
    }
  }
  const long long cpus = processors == 0 ? 1 : processors;
  return static_cast<int>(std::clamp<long long>(value, 1, cpus));
}

// ---------------------------------------------------------------------------
// Task handle

bool TaskHandle::cancel() {
  std::lock_guard lk(mu_);
  if (state_ == State::cancelled) return true;
  if (state_ != State::waiting) return false;
  state_ = State::cancelled;
  cv_.notify_all();
  return true;
}

bool TaskHandle::cancelled() const {
  std::lock_guard lk(mu_);
  return state_ == State::cancelled;
}

bool TaskHandle::done() const {
  std::lock_guard lk(mu_);
  return state_ == State::done || state_ == State::cancelled;
}

TaskHandle::State TaskHandle::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

// Returns at once if the task has already ended, since the predicate is tested before sleeping. A
// task that waits on its own handle would never wake, because finish() comes after it returns.
void TaskHandle::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return state_ == State::done || state_ == State::cancelled; });
}

std::optional<std::any> TaskHandle::result() const {
  std::lock_guard lk(mu_);
  return result_;
}

std::optional<std::string> TaskHandle::failure() const {
  std::lock_guard lk(mu_);
  return failure_;
}

// The claim a worker must win before running the job. Once it succeeds, cancel() returns false and
// only finish() ends the task.
bool TaskHandle::try_start() {
  std::lock_guard lk(mu_);
  if (state_ != State::waiting) return false;
  state_ = State::running;
  return true;
}

// State, result and failure change under one lock, so a woken waiter sees them together. Both
// values are empty when the owner was gone and nothing ran.
void TaskHandle::finish(std::optional<std::any> result, std::optional<std::string> failure) {
  std::lock_guard lk(mu_);
  state_ = State::done;
  result_ = std::move(result);
  failure_ = std::move(failure);
  cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Pool

AsyncImageProcessor::AsyncImageProcessor(int max_workers, std::shared_ptr<Clock> clock)
    : max_workers_(std::max(1, max_workers)), clock_(clock ? std::move(clock) : system_clock()) {}

AsyncImageProcessor::~AsyncImageProcessor() { shutdown(true); }

Result<TaskHandlePtr> AsyncImageProcessor::submit_task(const std::string& task_id, Task fn, Callback callback,
                                                       LifeWatch owner) {
  std::lock_guard tl(task_lock_);
  std::lock_guard ql(queue_mu_);
  if (shut_down_) return Result<TaskHandlePtr>::fail("worker pool is shut down; task " + task_id + " not accepted");

  if (auto it = pending_tasks_.find(task_id); it != pending_tasks_.end() && !it->second->done()) {
    it->second->cancel();  // no effect on a task that has started; it runs to its end
    ++stats_.tasks_cancelled;
  }
  // Tells this submission from earlier ones under the same key. If generation 1 is still running
  // when generation 2 is submitted, the end of 1 finds the number 2 in the map and leaves the
  // newer entry alone.
  const uint64_t generation = ++next_generation_;
  task_generations_[task_id] = generation;
  auto handle = std::make_shared<TaskHandle>();
  pending_tasks_[task_id] = handle;
  ++stats_.tasks_submitted;

  queue_.push_back(Job{task_id, generation, handle, std::move(fn), std::move(callback), std::move(owner)});
  // Reserves an idle worker for this job instead of starting a thread, so two quick submissions do
  // not both count on the same one. At full size the count can run ahead of the workers really
  // idle, which does no harm because no further thread could start anyway.
  if (idle_workers_ > 0) {
    --idle_workers_;
  } else if (static_cast<int>(threads_.size()) < max_workers_) {
    threads_.emplace_back([this] { worker_loop(); });
    stats_.active_threads = static_cast<long long>(threads_.size());
  }
  queue_cv_.notify_one();
  return Result<TaskHandlePtr>::ok(handle);
}

void AsyncImageProcessor::worker_loop() {
  name_this_thread("AsyncWorker");
  std::unique_lock lk(queue_mu_);
  for (;;) {
    // The predicate also covers a notification sent while this worker was busy: it finds the job
    // without sleeping. After shutdown the workers still empty the queue before they return.
    queue_cv_.wait(lk, [&] { return !queue_.empty() || shut_down_; });
    if (queue_.empty()) return;  // shut down and nothing left
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // Jobs run unlocked, so tasks and callbacks may submit or cancel other tasks, and run_job can
    // take task_lock_ without reversing the lock order.
    lk.unlock();
    run_job(job);
    job = Job{};  // drop the closures before the worker idles
    lk.lock();
    ++idle_workers_;
  }
}

// Carries one job to its end. Exceptions from the task become the handle's failure text;
// exceptions from the callback are only printed, and the task keeps its result and counts as
// completed.
void AsyncImageProcessor::run_job(Job& job) {
  if (!job.handle->try_start()) return;  // cancelled while it waited
  {
    std::lock_guard tl(task_lock_);
    ++stats_.running_tasks;
  }
  std::optional<std::any> result;
  std::optional<std::string> failure;
  // The pin is held across both the task and the callback. When the owner is gone, the block is
  // skipped but the key and the running count are still released below.
  if (auto pin = job.owner.pin()) {
    const double start = clock_->now();
    bool ok = false;
    try {
      // An empty function counts as a task that returned an empty value.
      result = job.fn ? job.fn() : std::any{};
      ok = true;
    } catch (...) {
      failure = current_exception_text();
      console_print("后台任务 " + job.key + " 失败: " + *failure);
    }
    if (ok) {
      // Measured before the callback, so the average covers the task alone.
      const double duration = clock_->now() - start;
      {
        std::lock_guard tl(task_lock_);
        ++stats_.tasks_completed;
        const double n = static_cast<double>(stats_.tasks_completed);
        // Running mean without stored samples: two tasks averaging 1.0 s followed by one of 4.0 s
        // give (1.0 * 2 + 4.0) / 3 = 2.0 s.
        stats_.average_processing_time = (stats_.average_processing_time * (n - 1) + duration) / n;
      }
      if (job.callback) {
        try {
          job.callback(*result);
        } catch (...) {
          console_print("后台任务异常: " + current_exception_text());
        }
      }
    }
  }
  {
    std::lock_guard tl(task_lock_);
    auto it = task_generations_.find(job.key);
    // Fails when a newer submission took the key or a cancel-all dropped it; in both cases the
    // maps no longer describe this job.
    if (it != task_generations_.end() && it->second == job.generation) {
      task_generations_.erase(it);
      pending_tasks_.erase(job.key);
    }
    --stats_.running_tasks;
  }
  // Comes last so that a caller woken by wait() already finds the key released and the job out of
  // running_tasks.
  job.handle->finish(std::move(result), std::move(failure));
}

// Works only on a task that has not started; a running one keeps its key and gives false. The job
// itself stays in queue_ until a worker pops it and try_start() refuses it.
bool AsyncImageProcessor::cancel_task(const std::string& task_id) {
  std::lock_guard tl(task_lock_);
  auto it = pending_tasks_.find(task_id);
  if (it == pending_tasks_.end() || !it->second->cancel()) return false;
  ++stats_.tasks_cancelled;
  pending_tasks_.erase(it);
  task_generations_.erase(task_id);
  return true;
}

int AsyncImageProcessor::cancel_all_tasks() {
  std::lock_guard tl(task_lock_);
  int cancelled = 0;
  for (auto& [key, handle] : pending_tasks_) {
    // cancel() is also true for a handle cancelled earlier, so the state is tested first to count
    // only tasks stopped here.
    if (handle->state() == TaskHandle::State::waiting && handle->cancel()) {
      ++cancelled;
      ++stats_.tasks_cancelled;
    }
  }
  // Running tasks lose their keys too and go on to their end; running_tasks still shows them.
  pending_tasks_.clear();
  task_generations_.clear();
  return cancelled;
}

PoolStats AsyncImageProcessor::get_stats() const {
  std::lock_guard tl(task_lock_);
  PoolStats s = stats_;
  // Filled in on the copy, since the number of keys held is known from the map and is not kept up
  // to date in stats_.
  s.pending_tasks = static_cast<long long>(pending_tasks_.size());
  return s;
}

bool AsyncImageProcessor::has_key(const std::string& task_id) const {
  std::lock_guard tl(task_lock_);
  return pending_tasks_.count(task_id) > 0;
}

// Without wait, the threads stay in threads_ so that a later waiting call, such as the
// destructor's, can join them. A repeated waiting call finds the vector empty.
void AsyncImageProcessor::shutdown(bool wait) {
  cancel_all_tasks();
  std::vector<std::thread> to_join;
  {
    std::lock_guard ql(queue_mu_);
    shut_down_ = true;
    queue_cv_.notify_all();
    if (!wait) return;
    // The threads are taken out under the lock but joined outside it, because a worker needs
    // queue_mu_ to see shut_down_ and leave.
    to_join.swap(threads_);
  }
  for (auto& t : to_join) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // shut down from one of its own callbacks: that worker ends after it
    else
      t.join();
  }
}

AsyncImageProcessor& async_processor() {
  static AsyncImageProcessor* pool = [] {
    UserConfigLoader loader;
    {
      std::lock_guard lk(loader_mutex());
      loader = loader_slot();
    }
    // Bounded by the one thread limit, which the application sets at start-up
    // and the one-core benchmarks set to 1.
    const int size = determine_max_workers(env_value("KLVR_ASYNC_MAX_WORKERS"), loader,
                                           static_cast<unsigned>(thread_limit()), 3);
    // Lives to the end of the process; its workers end with the process's
    // workers (a shut-down pool refuses every later task).
    auto* created = new AsyncImageProcessor(size);
    on_stop_process_workers([created] { created->shutdown(true); });
    return created;
  }();
  return *pool;
}

Result<TaskHandlePtr> submit_async_task(const std::string& task_id, AsyncImageProcessor::Task fn,
                                        AsyncImageProcessor::Callback callback, LifeWatch owner) {
  return async_processor().submit_task(task_id, std::move(fn), std::move(callback), std::move(owner));
}

AsyncTask::AsyncTask(std::string name, AsyncImageProcessor::Task fn, std::optional<std::string> task_id,
                     AsyncImageProcessor::Callback callback)
    : name_(std::move(name)), fn_(std::move(fn)), task_id_(std::move(task_id)), callback_(std::move(callback)) {}

Result<TaskHandlePtr> AsyncTask::operator()() {
  std::string key;
  {
    std::lock_guard lk(mu_);
    // The key is made once and then kept, so later calls supersede an earlier one that has not
    // started. The lock covers only the key; fn_ and callback_ are copied for each call.
    if (!task_id_) task_id_ = name_ + "_" + numeric::float_text(system_clock()->wall_time());
    key = *task_id_;
  }
  return submit_async_task(key, fn_, callback_);
}

// ---------------------------------------------------------------------------
// UI-update queue

namespace {
std::mutex& root_mutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<TimerHost>& root_slot() {
  static std::shared_ptr<TimerHost> root;
  return root;
}
}  // namespace

void set_default_ui_root(std::shared_ptr<TimerHost> root) {
  std::lock_guard lk(root_mutex());
  root_slot() = std::move(root);
}

std::shared_ptr<TimerHost> default_ui_root() {
  std::lock_guard lk(root_mutex());
  return root_slot();
}

// Kept apart from the queue object so that idle and timer callbacks can hold it weakly: once the
// queue is gone, a late callback fails to lock and does nothing. update_lock guards the requests
// and process_lock the flag, and the two are never held together.
struct UIUpdateQueue::State : std::enable_shared_from_this<UIUpdateQueue::State> {
  struct Request {
    std::function<void()> fn;
    LifeWatch owner;
    double time;
    uint64_t first_seq;  // when the id entered the map since it was last emptied
  };

  RootProvider root;
  std::shared_ptr<TimerHost> retry_host;
  std::shared_ptr<Clock> clock;

  mutable std::mutex update_lock;
  std::map<std::string, Request> pending;
  uint64_t seq = 0;

  mutable std::mutex process_lock;
  bool is_processing = false;

  // Posts one process() call to the root, or plans a retry when there is no root or the post
  // fails. is_processing stays true from a successful post until process() clears it, so requests
  // made in between join that batch or are picked up after it.
  void trigger(int attempt) {
    std::lock_guard pl(process_lock);
    if (is_processing) return;
    is_processing = true;
    std::shared_ptr<TimerHost> r;
    try {
      r = root ? root() : nullptr;
    } catch (...) {
      r = nullptr;
    }
    if (r) {
      std::weak_ptr<State> weak = weak_from_this();
      try {
        // process() needs process_lock, which is held here, so the root has to queue this callback
        // and not run it inside after_idle().
        const std::string id = r->after_idle([weak] {
          if (auto self = weak.lock()) self->process();
        });
        if (!id.empty()) return;
      } catch (...) {
      }
    }
    // Cleared before a retry is planned, so a new request may try the root at once. If several
    // retries are then under way, the first to post sets the flag and the others return.
    is_processing = false;
    // Ends only the retries: the requests stay in pending, and the next schedule_update() starts
    // again from attempt 0.
    if (attempt >= kMaxRetries) {
      char line[256];
      std::snprintf(line, sizeof line, "UIUpdateQueue: 主窗口长时间不可用，放弃本轮 UI 更新调度（共 %d 次重试）", attempt);
      stderr_print(line);
      return;
    }
    // Doubles from 20 ms: attempt 5 waits 640 ms, and attempt 6 would wait 1.28 s but is held to 1
    // s. The twelve waits add up to about 7.3 s.
    const double delay = std::min(0.02 * std::pow(2.0, attempt), 1.0);
    std::weak_ptr<State> weak = weak_from_this();
    try {
      if (retry_host)
        retry_host->after(static_cast<int>(std::lround(delay * 1000.0)), [weak, attempt] {
          if (auto self = weak.lock()) {
            try {
              self->trigger(attempt + 1);
            } catch (...) {
            }
          }
        });
    } catch (...) {
    }
  }

  void process() {
    std::vector<std::pair<std::string, Request>> taken;
    {
      std::lock_guard ul(update_lock);
      // Takes the batch out in one step so that the functions run without a lock and may schedule
      // further updates themselves.
      for (auto& kv : pending) taken.emplace_back(kv.first, std::move(kv.second));
      pending.clear();
    }
    // The map yields requests by id, so the order of time is restored here. Equal times fall back
    // to the order of first entry: a and b both at 5 run as a, b, but if a is scheduled again at
    // 6, b runs first.
    std::stable_sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) {
      if (a.second.time != b.second.time) return a.second.time < b.second.time;
      return a.second.first_seq < b.second.first_seq;
    });
    for (auto& [id, req] : taken) {
      auto pin = req.owner.pin();
      if (!pin || !req.fn) continue;
      try {
        req.fn();
      } catch (...) {
        console_print("UI 更新失败 " + id + ": " + current_exception_text());
      }
    }
    {
      std::lock_guard pl(process_lock);
      // The flag must fall before pending is checked. In the other order, a request arriving
      // between the two steps would see a batch still in progress, post nothing and be left
      // waiting.
      is_processing = false;
    }
    bool more;
    {
      std::lock_guard ul(update_lock);
      more = !pending.empty();
    }
    if (more) {
      try {
        trigger(0);
      } catch (...) {
      }
    }
  }
};

UIUpdateQueue::UIUpdateQueue(RootProvider root, std::shared_ptr<TimerHost> retry_host, std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>()) {
  state_->root = std::move(root);
  state_->retry_host = retry_host ? std::move(retry_host) : background_timer_host();
  state_->clock = clock ? std::move(clock) : system_clock();
}

UIUpdateQueue::~UIUpdateQueue() = default;

void UIUpdateQueue::schedule_update(const std::string& update_id, std::function<void()> fn, LifeWatch owner) {
  {
    std::lock_guard ul(state_->update_lock);
    const double now = state_->clock->wall_time();
    auto it = state_->pending.find(update_id);
    if (it == state_->pending.end()) {
      // A new id gets the next sequence number; a repeated id keeps its old one and replaces the
      // function, owner and time.
      state_->pending.emplace(update_id, State::Request{std::move(fn), std::move(owner), now, ++state_->seq});
    } else {
      it->second.fn = std::move(fn);
      it->second.owner = std::move(owner);
      it->second.time = now;
    }
  }
  state_->trigger(0);
}

// Counts what is waiting only; requests already taken by process() are no longer included.
size_t UIUpdateQueue::pending_count() const {
  std::lock_guard ul(state_->update_lock);
  return state_->pending.size();
}

bool UIUpdateQueue::is_processing() const {
  std::lock_guard pl(state_->process_lock);
  return state_->is_processing;
}

UIUpdateQueue& ui_queue() {
  static UIUpdateQueue* queue = new UIUpdateQueue();
  return *queue;
}

void schedule_ui_update(const std::string& update_id, std::function<void()> fn, LifeWatch owner) {
  ui_queue().schedule_update(update_id, std::move(fn), std::move(owner));
}

UiThreadSafe::UiThreadSafe(std::string name, std::function<void()> fn, std::optional<std::string> update_id)
    : fn_(std::move(fn)) {
  // One counter serves all wrappers, so two with the same name still get different ids. An
  // explicit id uses no number and may be shared on purpose, in which case the latest call wins.
  static std::atomic<unsigned long long> counter{0};
  id_ = update_id ? *update_id : name + "_" + std::to_string(++counter);
}

void UiThreadSafe::operator()() { schedule_ui_update(id_, fn_); }

// ---------------------------------------------------------------------------
// Background threads

BackgroundTaskManager::~BackgroundTaskManager() {
  shutdown_event_.set();
  std::lock_guard lk(task_lock_);
  for (auto& [id, e] : tasks_)
    if (e.thread.joinable()) e.thread.join();
  for (auto& e : parked_)
    if (e.thread.joinable()) e.thread.join();
}

bool BackgroundTaskManager::start_background_task(const std::string& task_id, Target target, bool /*daemon*/) {
  std::lock_guard lk(task_lock_);
  // Tested before the stop flag is cleared below, so after shutdown() the flag stays set.
  if (closed_) {
    console_print("提示: 任务 " + task_id + " 未启动: 后台任务已全部结束");
    return false;
  }
  if (auto it = tasks_.find(task_id); it != tasks_.end()) {
    if (!it->second.finished->is_set()) {
      console_print("提示: 任务 " + task_id + " 已在运行，本次启动已忽略");
      return false;
    }
    // The target has returned but the std::thread still needs a join: destroying a joinable one
    // ends the process.
    if (it->second.thread.joinable()) it->second.thread.join();
    tasks_.erase(it);
  }
  shutdown_event_.clear();
  Entry e;
  e.finished = std::make_shared<StopEvent>();
  // The thread holds finished by shared ownership because its Entry may be moved or erased while
  // it runs. The flag is set after an exception as well, so a failed task does not look active.
  e.thread = std::thread([this, task_id, target = std::move(target), finished = e.finished] {
    name_this_thread("BackgroundTask-" + task_id);
    try {
      if (target) target(shutdown_event_);
    } catch (...) {
      console_print("后台任务 " + task_id + " 失败: " + current_exception_text());
    }
    finished->set();
  });
  tasks_.emplace(task_id, std::move(e));
  return true;
}

// Expects task_lock_ to be held, as it may add to parked_. Either branch leaves the entry without
// a joinable thread, so the caller can erase it.
void BackgroundTaskManager::wait_and_forget(Entry& entry, double seconds) {
  if (!entry.thread.joinable()) return;
  if (entry.finished->wait_for(seconds))
    entry.thread.join();
  else
    parked_.push_back(std::move(entry));
}

// The stop flag is common to all tasks, so stopping a running one also signals the others that
// watch it; a finished task is collected without signalling. True means the id was released, even
// if its thread was parked after one second.
bool BackgroundTaskManager::stop_task(const std::string& task_id) {
  std::lock_guard lk(task_lock_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return false;
  if (!it->second.finished->is_set()) shutdown_event_.set();
  wait_and_forget(it->second, 1.0);
  tasks_.erase(it);
  return true;
}

bool BackgroundTaskManager::join_task(const std::string& task_id) {
  Entry entry;
  {
    std::lock_guard lk(task_lock_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) return false;
    // Moved out so that the join happens without the lock, and other calls on the manager are not
    // held up however long the task takes.
    entry = std::move(it->second);
    tasks_.erase(it);
  }
  if (entry.thread.joinable()) entry.thread.join();
  return true;
}

void BackgroundTaskManager::stop_all_tasks() {
  shutdown_event_.set();
  std::lock_guard lk(task_lock_);
  // The waits follow one another under the lock, so this can take up to a second for each task
  // that does not end.
  for (auto& [id, e] : tasks_) wait_and_forget(e, 1.0);
  tasks_.clear();
}

void BackgroundTaskManager::signal_stop_all() { shutdown_event_.set(); }

void BackgroundTaskManager::shutdown() {
  std::vector<Entry> ending;
  {
    std::lock_guard lk(task_lock_);
    // Set under the lock that start_background_task() holds throughout, so no thread can start
    // after the entries have been collected.
    closed_ = true;
    shutdown_event_.set();
    for (auto& [id, e] : tasks_) ending.push_back(std::move(e));
    tasks_.clear();
    for (auto& e : parked_) ending.push_back(std::move(e));
    parked_.clear();
  }
  // Outside the lock: a target that ends may still ask for its manager.
  for (auto& e : ending) {
    if (!e.thread.joinable()) continue;
    if (e.thread.get_id() == std::this_thread::get_id())
      e.thread.detach();  // ended from its own target: the thread ends right after
    else
      e.thread.join();
  }
}

// Leaves out tasks that have finished but not been collected, and parked threads even while they
// still run.
std::vector<std::string> BackgroundTaskManager::get_active_tasks() const {
  std::lock_guard lk(task_lock_);
  std::vector<std::string> ids;
  for (const auto& [id, e] : tasks_)
    if (!e.finished->is_set()) ids.push_back(id);
  return ids;
}

BackgroundTaskManager& background_manager() {
  static BackgroundTaskManager* manager = [] {
    auto* created = new BackgroundTaskManager();
    on_stop_process_workers([created] { created->shutdown(); });
    return created;
  }();
  return *manager;
}

bool start_background_task(const std::string& task_id, BackgroundTaskManager::Target target) {
  return background_manager().start_background_task(task_id, std::move(target));
}

}  // namespace kelvora::services
