/*
 * Passes calls from worker threads to a module through one mutex-guarded pointer; post keeps the
 * lock for its whole ui_after call, so no post is still using the module once close has returned.
 */
#include "tools/framework/ui_route.hpp"

#include "tools/framework/base_module.hpp"

namespace kelvora::tools {

std::shared_ptr<UiRoute> UiRoute::open(BaseAlgorithmModule& module) {
  return std::shared_ptr<UiRoute>(new UiRoute(&module));
}

bool UiRoute::post(std::function<void()> fn, int ms) {
  std::lock_guard lk(mu_);
  if (!module_) return false;
  try {
    return module_->ui_after(ms, std::move(fn)).has_value();
  } catch (...) {
    return false;
  }
}

void UiRoute::close() {
  std::lock_guard lk(mu_);
  module_ = nullptr;
}

bool UiRoute::closed() const {
  std::lock_guard lk(mu_);
  return module_ == nullptr;
}

}  // namespace kelvora::tools
