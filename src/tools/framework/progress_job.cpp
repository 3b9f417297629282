#include "tools/framework/progress_job.hpp"

#include <exception>
#include <utility>

#include "services/logging/logger.hpp"
#include "tools/framework/base_module.hpp"

namespace kelvora::tools {

ProgressJob::~ProgressJob() { join(); }

std::string ProgressJob::window() const {
  return progress_ && progress_->is_open() ? progress_->path() : std::string();
}

void ProgressJob::join() {
  if (progress_) progress_->close();
  progress_.reset();
  if (thread_.joinable()) thread_.join();
  running_ = false;
}

bool ProgressJob::start(BaseAlgorithmModule& module, const ui::themed::ProgressWindowOptions& options, Work work) {
  if (running_) return false;
  if (thread_.joinable()) thread_.join();  // the last job has posted its step already
  progress_ = std::make_unique<ui::themed::ProgressWindow>(module.tk(), options);
  running_ = true;
  try {
    // `this` and the module outlive the thread: both join it before they go.
    thread_ = std::thread([this, &module, work = std::move(work)] {
      Finish step;
      try {
        step = work();
      } catch (const std::exception& e) {
        services::error(std::string("后台任务失败: ") + e.what(), module.class_name());
      } catch (...) {
        services::error("后台任务失败: 未知错误", module.class_name());
      }
      // Nothing runs once the module is destroyed; it joins this thread first.
      module.ui_after(0, [this, step = std::move(step)] { finish(step); });
    });
  } catch (...) {
    running_ = false;
    progress_->close();
    progress_.reset();
    throw;
  }
  return true;
}

void ProgressJob::finish(const Finish& step) {
  if (progress_) progress_->close();
  progress_.reset();
  if (thread_.joinable()) thread_.join();  // it has posted its last word
  running_ = false;
  if (step) step();
}

}  // namespace kelvora::tools
