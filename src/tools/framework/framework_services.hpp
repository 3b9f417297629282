#pragma once
// The services the module framework reaches through seams, so that tests can
// drive time and background work by hand: the clock the preview gates read
// and the keyed worker pool that renders previews and saves exports.
#include <any>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "services/threads/liveness.hpp"

namespace kelvora::services {
class AsyncImageProcessor;
}

namespace kelvora::tools {

// The keyed worker pool as the framework uses it: a submission under a key
// supersedes a waiting task of that key; the callback runs on the worker
// after a normal return only; neither runs once `owner` is gone.
class WorkerPool {
 public:
  using Task = std::function<std::any()>;
  using Callback = std::function<void(const std::any&)>;
  virtual ~WorkerPool() = default;
  // False when the pool refuses the task (it has been shut down).
  virtual bool submit(const std::string& task_id, Task fn, Callback callback, services::LifeWatch owner) = 0;
  // True when a waiting task of that key was withdrawn.
  virtual bool cancel(const std::string& task_id) = 0;
};

// A WorkerPool over an AsyncImageProcessor (the process-wide one by default).
class AsyncWorkerPool final : public WorkerPool {
 public:
  AsyncWorkerPool();  // the process-wide pool, looked up at each call
  explicit AsyncWorkerPool(services::AsyncImageProcessor& pool);
  bool submit(const std::string& task_id, Task fn, Callback callback, services::LifeWatch owner) override;
  bool cancel(const std::string& task_id) override;

 private:
  services::AsyncImageProcessor* pool_ = nullptr;
};

struct FrameworkServices {
  std::shared_ptr<Clock> clock = system_clock();
  std::shared_ptr<WorkerPool> pool = std::make_shared<AsyncWorkerPool>();
};

// What a module takes when it is constructed (thread-safe slot). Tests swap
// in a fake clock and pool before they build modules; returns the previous.
FrameworkServices framework_services();
FrameworkServices set_framework_services(FrameworkServices services);

}  // namespace kelvora::tools
