#pragma once
// Liveness for deferred calls: a posted call, a timer or a worker completion
// carries a LifeWatch and does nothing once its owner is gone.
//
// Owners held by std::shared_ptr hand out a watch on themselves; pin() then
// keeps the owner alive while the call runs, so it is never destroyed under
// the call. Owners that live on the UI thread only may instead keep a
// LifeToken and revoke it when they go away.
#include <memory>

namespace kelvora::services {

class LifeWatch {
 public:
  // An unbound watch: the call has no owner and always runs.
  LifeWatch() = default;
  template <typename T>
  explicit LifeWatch(const std::shared_ptr<T>& owner) : owner_(owner), bound_(true) {}
  template <typename T>
  explicit LifeWatch(const std::weak_ptr<T>& owner) : owner_(owner), bound_(true) {}

  bool bound() const { return bound_; }
  bool alive() const { return !bound_ || !owner_.expired(); }
  // A reference that keeps the owner alive while the call runs; empty when
  // the owner is gone. An unbound watch pins a shared dummy.
  std::shared_ptr<const void> pin() const {
    if (!bound_) return unbound_pin();
    return owner_.lock();
  }

 private:
  static std::shared_ptr<const void> unbound_pin() {
    static const auto dummy = std::make_shared<int>(0);
    return dummy;
  }
  std::weak_ptr<const void> owner_;
  bool bound_ = false;
};

// Held by an owner that is not itself shared: revoke() (or destruction)
// turns every watch it handed out dead.
class LifeToken {
 public:
  LifeToken() : alive_(std::make_shared<int>(0)) {}
  LifeToken(const LifeToken&) = delete;
  LifeToken& operator=(const LifeToken&) = delete;
  LifeWatch watch() const { return LifeWatch(std::weak_ptr<int>(alive_)); }
  void revoke() { alive_.reset(); }
  bool revoked() const { return !alive_; }

 private:
  std::shared_ptr<int> alive_;
};

}  // namespace kelvora::services
