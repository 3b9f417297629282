/*
 * Keeps one mutex-guarded replacement pointer for the process and hands out either a copy of it or
 * a non-owning pointer to the static engine.
 */
#include "tools/background_removal/engine/cutout_service_slot.hpp"

#include <mutex>

namespace kelvora::background_removal {

namespace {
std::mutex slot_mu;
std::shared_ptr<CutoutService>& slot() {
  static std::shared_ptr<CutoutService> replacement;
  return replacement;
}
struct NoDelete {
  void operator()(CutoutService*) const {}
};
}  // namespace

std::shared_ptr<CutoutService> shared_cutout_service() {
  {
    std::lock_guard lock(slot_mu);
    if (slot()) return slot();
  }
  // The engine is a function-local static, so the last copy must not delete it.
  return std::shared_ptr<CutoutService>(&matting_engine(), NoDelete{});
}

std::shared_ptr<CutoutService> set_cutout_service(std::shared_ptr<CutoutService> service) {
  std::lock_guard lock(slot_mu);
  std::swap(slot(), service);
  return service;
}

}  // namespace kelvora::background_removal
