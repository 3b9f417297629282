#pragma once
// One model download on a thread of background_manager(), with its progress
// records kept for the UI thread to take: the shared worker of the download
// prompt and of the background removal tool's model panel.
//
//   auto job = ModelDownloadJob::start(store, "u2net", "model-download-u2net");
//   // on a UI timer:
//   auto got = job->drain();   // records in order, then the finish once
//
// Threads: the worker touches only the job (a locked queue, the cancel and
// finished events) and the store; drain, cancel and join run on any thread.
// The finish record is queued before the worker counts as ended, so a drain
// after `worker_ended` was seen holds it.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/background_removal/engine/model_store.hpp"
#include "services/threads/stop_event.hpp"

namespace kelvora::background_removal {

class ModelDownloadJob {
 public:
  struct Finish {
    bool ok = false;
    std::string message;
  };
  struct Drained {
    std::vector<ModelDownloadProgress> records;
    std::optional<Finish> finish;
    bool worker_ended = false;  // read before the records were taken
  };

  // Starts the worker thread `task_id`; null when a thread of that name still runs.
  static std::shared_ptr<ModelDownloadJob> start(std::shared_ptr<ModelStore> store, std::string key,
                                                 std::string task_id);
  ~ModelDownloadJob();
  ModelDownloadJob(const ModelDownloadJob&) = delete;
  ModelDownloadJob& operator=(const ModelDownloadJob&) = delete;

  Drained drain();
  void cancel() { cancel_.set(); }
  bool running() const { return !finished_.is_set(); }
  // Cancels, waits for the worker to end and joins its thread.
  void join();

 private:
  ModelDownloadJob() = default;
  struct Record {
    std::optional<ModelDownloadProgress> progress;
    std::optional<Finish> finish;
  };
  std::mutex mu_;
  std::deque<Record> records_;
  services::StopEvent cancel_, finished_;
  std::string task_id_;
  bool joined_ = false;
};

}  // namespace kelvora::background_removal
