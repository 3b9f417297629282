#pragma once
// One long piece of a tool's work (a save, a batch, an export) on a thread of
// its own behind the shared progress window, so that the window stays live:
//
//   job_.start(*this, {.title = "...", .heading = "...", .transient_for = parent},
//              [snapshot] { auto outcome = write(snapshot);           // the job's thread
//                           return [outcome] { show(outcome); }; });  // the UI thread
//
// Threads: start, running, window and the step the work returns run on the UI
// thread; the work runs on the job's thread and reads only what it was handed
// (a snapshot taken on the UI thread), never the module's live state. The
// step is posted with the module's ui_after, which runs nothing once the
// module is destroyed; before it runs, the progress window is closed and the
// thread joined. The module joins the job when it goes (join(), also done by
// the destructor), so no thread outlives it. One job at a time.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ui/themed/progress_window.hpp"

namespace kelvora::tools {

class BaseAlgorithmModule;

class ProgressJob {
 public:
  using Finish = std::function<void()>;
  using Work = std::function<Finish()>;

  ProgressJob() = default;
  ~ProgressJob();
  ProgressJob(const ProgressJob&) = delete;
  ProgressJob& operator=(const ProgressJob&) = delete;

  // Opens the progress window and starts the work; false (nothing started)
  // while a job runs. Throws when the window cannot be built or the thread
  // cannot start (nothing is left running then). An exception that escapes
  // the work is logged and ends the job without a step.
  bool start(BaseAlgorithmModule& module, const ui::themed::ProgressWindowOptions& options, Work work);
  // From start until just before the work's step runs.
  bool running() const { return running_; }
  // The progress window's Tk path while it is open, else "".
  std::string window() const;
  // Closes the window and waits for the thread (the module is going: the
  // step will not run).
  void join();

 private:
  void finish(const Finish& step);

  std::thread thread_;
  std::unique_ptr<ui::themed::ProgressWindow> progress_;
  bool running_ = false;
};

}  // namespace kelvora::tools
