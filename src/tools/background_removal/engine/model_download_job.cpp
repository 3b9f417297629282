/*
 * Runs ModelStore::download_model as a background task and turns its callbacks into queued records
 * that drain() hands out. The task holds the job by shared_ptr, so the job outlives the worker
 * even if the caller drops its pointer. mu_ guards the queue, while the two events are used
 * without it.
 */
#include "tools/background_removal/engine/model_download_job.hpp"

#include "services/threads/async_processor.hpp"

namespace kelvora::background_removal {

std::shared_ptr<ModelDownloadJob> ModelDownloadJob::start(std::shared_ptr<ModelStore> store, std::string key,
                                                          std::string task_id) {
  std::shared_ptr<ModelDownloadJob> job(new ModelDownloadJob());
  job->task_id_ = task_id;
  const bool started = services::background_manager().start_background_task(task_id, [job, store, key](const services::StopEvent&) {
    DownloadResult result;
    try {
      result = store->download_model(
          key,
          [&job](const ModelDownloadProgress& p) {
            std::lock_guard lk(job->mu_);
            job->records_.push_back({p, std::nullopt});
          },
          &job->cancel_);
    } catch (const std::exception& e) {
      // An exception also becomes a finish record, so the reader still learns how the download
      // ended.
      result = {false, std::string("下载异常: ") + e.what()};
    }
    {
      std::lock_guard lk(job->mu_);
      job->records_.push_back({std::nullopt, Finish{result.ok, result.message}});
    }
    job->finished_.set();
  });
  if (!started) {
    job->finished_.set();
    job->joined_ = true;
    return nullptr;
  }
  return job;
}

ModelDownloadJob::~ModelDownloadJob() = default;

ModelDownloadJob::Drained ModelDownloadJob::drain() {
  Drained out;
  out.worker_ended = finished_.is_set();
  std::deque<Record> taken;
  {
    std::lock_guard lk(mu_);
    // Swapping keeps the lock short: the worker can queue more while the taken records are sorted.
    taken.swap(records_);
  }
  for (auto& r : taken) {
    if (r.finish)
      out.finish = std::move(r.finish);
    else if (r.progress)
      out.records.push_back(std::move(*r.progress));
  }
  return out;
}

void ModelDownloadJob::join() {
  if (joined_) return;
  // Set first, so the join does not wait for the rest of the transfer.
  cancel_.set();
  services::background_manager().join_task(task_id_);
  joined_ = true;
}

}  // namespace kelvora::background_removal
