#pragma once
// The one way to run work on several cores, and the one thread limit.
//
// parallel_for(count, fn) runs fn(0) .. fn(count - 1) on the calling thread
// and on helpers from a process-wide set of worker threads, each index once,
// and returns when every call has returned. The workers are started when a
// call first needs them (never more than thread_limit() - 1 of them, the
// caller being the other thread) and then wait for work until the process's
// workers are stopped (core/worker_stop.hpp: joined; later calls run on
// their callers alone); a call starts no thread of its own.
//
//   - thread_limit() bounds the threads of a call, the caller's own among
//     them. The application sets it once at start-up (the CPUs it may run on);
//     benchmarks that measure one core set 1, and then every call runs inline
//     on the caller. The worker pool of the services reads the same limit.
//   - A call from inside a call (a task's own parallel_for, on a worker or on
//     the caller) runs inline on that thread: helpers never wait for one
//     another, so nesting cannot deadlock.
//   - Several callers may run at once; they share the workers, and a caller
//     whose helpers are all busy does its whole range itself.
//   - An exception from fn reaches the caller: no index is handed out after
//     it, the calls already running finish, and the first exception is
//     rethrown once every helper has left the call.
//   - Which thread runs which index is not fixed: fn must give the same
//     result for an index whichever thread runs it (the callers' output then
//     does not depend on the thread count).
//   - Worker threads take the CPU set of the thread that started them.
#include <functional>

namespace kelvora {

// The CPUs this process may run on (its affinity set), at least 1.
int available_cpus();

// The one thread limit: n >= 1 sets it; 0 goes back to the default, the CPUs
// the process could run on when the limit was first read. Thread-safe; a
// change reaches the calls that start after it.
void set_thread_limit(int threads);
int thread_limit();

// fn(i) for every i in [0, count) on up to min(count, thread_limit(),
// max_threads) threads (max_threads 0: no bound of its own). count <= 0 does
// nothing.
void parallel_for(int count, const std::function<void(int)>& fn, int max_threads = 0);

}  // namespace kelvora
