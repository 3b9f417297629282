/*
 * Forwards worker tasks to an AsyncImageProcessor and keeps the current clock and pool in one slot
 * behind a mutex. Callers get copies of the slot, so a later swap does not change services already
 * taken.
 */
#include "tools/framework/framework_services.hpp"

#include <mutex>

#include "services/threads/async_processor.hpp"

namespace kelvora::tools {

AsyncWorkerPool::AsyncWorkerPool() = default;
AsyncWorkerPool::AsyncWorkerPool(services::AsyncImageProcessor& pool) : pool_(&pool) {}

bool AsyncWorkerPool::submit(const std::string& task_id, Task fn, Callback callback, services::LifeWatch owner) {
  auto& pool = pool_ ? *pool_ : services::async_processor();
  auto r = pool.submit_task(task_id, std::move(fn), std::move(callback), std::move(owner));
  return static_cast<bool>(r);
}

bool AsyncWorkerPool::cancel(const std::string& task_id) {
  auto& pool = pool_ ? *pool_ : services::async_processor();
  return pool.cancel_task(task_id);
}

namespace {
std::mutex g_mu;
// Being a local static, the slot is built on first use; callers must hold g_mu.
FrameworkServices& slot() {
  static FrameworkServices s;
  return s;
}
}  // namespace

FrameworkServices framework_services() {
  std::lock_guard lk(g_mu);
  return slot();
}

FrameworkServices set_framework_services(FrameworkServices services) {
  std::lock_guard lk(g_mu);
  // Missing members are filled before storing, so callers need no null checks.
  if (!services.clock) services.clock = system_clock();
  if (!services.pool) services.pool = std::make_shared<AsyncWorkerPool>();
  auto old = slot();
  slot() = std::move(services);
  return old;
}

}  // namespace kelvora::tools
