#pragma once
// The end of the process's own worker threads, before its static state goes.
//
// Each process-wide set of worker threads (the services' worker pool, its
// background threads and timer threads, parallel_for's helpers) registers,
// when it is created, how it is stopped for good: work not begun dropped or
// finished, every thread joined, later work refused or run on its caller.
// A program that leaves through the end of main() (the test programs) calls
// stop_process_workers() first: static destructors run after main() returns
// and would otherwise free what a worker still reads. The application leaves
// through _exit and does not need it.
//
// A set created after the stop (a late first use) is stopped as it
// registers, so it never runs a thread of its own. Thread-safe.
#include <functional>

namespace kelvora {

// Registers the stop of one set; runs it at once when the stop has happened.
void on_stop_process_workers(std::function<void()> stop);
// Runs every registered stop on this thread, the newest set first. Not from
// one of the workers it stops. Later calls do nothing.
void stop_process_workers();
bool process_workers_stopped();

}  // namespace kelvora
