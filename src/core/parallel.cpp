#include "core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include "core/worker_stop.hpp"

namespace kelvora {
namespace {

std::atomic<int> g_thread_limit{0};

// True on a worker thread, and on a caller while it runs its share: a
// parallel_for there runs inline.
thread_local bool t_inside_parallel = false;

class InsideParallel {
 public:
  InsideParallel() : was_(t_inside_parallel) { t_inside_parallel = true; }
  ~InsideParallel() { t_inside_parallel = was_; }
  InsideParallel(const InsideParallel&) = delete;
  InsideParallel& operator=(const InsideParallel&) = delete;

 private:
  bool was_;
};

// One call of parallel_for, on its caller's stack. The fields without an
// atomic type are guarded by the pool's lock.
struct Batch {
  const std::function<void(int)>* fn = nullptr;
  int count = 0;
  int helpers_wanted = 0;
  int joined = 0;       // helpers that took the batch
  int running = 0;      // of those, the ones still inside it
  bool queued = false;  // still offered to the workers
  std::condition_variable left;  // signalled when `running` reaches 0
  std::atomic<int64_t> next{0};  // the next index to hand out
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // written once, by the thread that set `failed`
};

// The indices this thread takes until none are left or a task has failed.
void run_share(Batch& b) {
  for (int64_t i = b.next.fetch_add(1, std::memory_order_relaxed); i < b.count;
       i = b.next.fetch_add(1, std::memory_order_relaxed)) {
    try {
      (*b.fn)(int(i));
    } catch (...) {
      if (!b.failed.exchange(true)) b.error = std::current_exception();
      b.next.store(b.count, std::memory_order_relaxed);  // nothing more is handed out
      return;
    }
  }
}

// The process-wide workers. Created on first use and never destroyed; the
// workers wait on it until the process's workers are stopped
// (core/worker_stop.hpp), which joins them. Calls after that run on their
// callers alone.
class Workers {
 public:
  void run(Batch& b) {
    bool alone = false;
    {
      std::lock_guard lk(mu_);
      alone = stopped_;
      if (!alone) {
        start_threads(b.helpers_wanted);
        b.queued = true;
        queue_.push_back(&b);
      }
    }
    if (alone) {
      InsideParallel inside;
      run_share(b);
      return;
    }
    for (int i = 0; i < b.helpers_wanted; ++i) work_.notify_one();
    {
      InsideParallel inside;
      run_share(b);
    }
    std::unique_lock lk(mu_);
    // No helper joins once the batch is off the queue; those that joined finish.
    if (b.queued) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &b));
      b.queued = false;
    }
    b.left.wait(lk, [&] { return b.running == 0; });
  }

  // The helpers leave once their current share is done (a batch still queued
  // is finished by its caller) and are joined.
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      threads.swap(threads_);
    }
    work_.notify_all();
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
  }

 private:
  // Under the lock. A thread that cannot be started leaves its share to the
  // others.
  void start_threads(int wanted) {
    while (static_cast<int>(threads_.size()) < wanted) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        return;
      }
    }
  }

  void loop() {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "ParallelWorker");
#endif
    t_inside_parallel = true;
    std::unique_lock lk(mu_);
    for (;;) {
      work_.wait(lk, [&] { return !queue_.empty() || stopped_; });
      if (stopped_) return;
      Batch& b = *queue_.front();
      if (++b.joined == b.helpers_wanted) {
        queue_.pop_front();
        b.queued = false;
      }
      ++b.running;
      lk.unlock();
      run_share(b);
      lk.lock();
      if (--b.running == 0) b.left.notify_one();  // under the lock: the caller's batch outlives this
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::deque<Batch*> queue_;  // batches still wanting helpers, oldest first
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

Workers& workers() {
  static Workers* w = [] {
    auto* created = new Workers;
    on_stop_process_workers([created] { created->stop(); });
    return created;
  }();
  return *w;
}

int default_thread_limit() {
  static const int cpus = available_cpus();
  return cpus;
}

}  // namespace

int available_cpus() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

void set_thread_limit(int threads) { g_thread_limit.store(std::max(0, threads), std::memory_order_relaxed); }

int thread_limit() {
  const int limit = g_thread_limit.load(std::memory_order_relaxed);
  return limit > 0 ? limit : default_thread_limit();
}

void parallel_for(int count, const std::function<void(int)>& fn, int max_threads) {
  if (count <= 0) return;
  int threads = std::min(count, thread_limit());
  if (max_threads > 0) threads = std::min(threads, max_threads);
  if (threads <= 1 || t_inside_parallel) {
    for (int i = 0; i < count; ++i) fn(i);
    return;
  }
  Batch b;
  b.fn = &fn;
  b.count = count;
  b.helpers_wanted = threads - 1;
  workers().run(b);
  if (b.error) std::rethrow_exception(b.error);
}

}  // namespace kelvora
