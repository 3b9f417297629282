#pragma once
// A non-owning reference to a themed widget that turns empty once the widget
// is gone, also when Tk destroyed it (a window closed from its title bar, a
// parent destroyed): the layer frees such widgets soon after, so a plain
// pointer kept in a field could dangle. UI thread only.
#include <memory>

#include "ui/themed/widget.hpp"

namespace kelvora::ui::themed {

template <class T>
class WidgetRef {
 public:
  WidgetRef() = default;
  WidgetRef(T* w) { set(w); }  // NOLINT: assignment from add<T>()
  WidgetRef& operator=(T* w) {
    set(w);
    return *this;
  }
  T* get() const {
    auto s = ref_.lock();
    return s && s->alive() ? static_cast<T*>(s.get()) : nullptr;
  }
  T* operator->() const { return get(); }
  explicit operator bool() const { return get() != nullptr; }

 private:
  void set(T* w) {
    ref_.reset();
    if (!w || !w->parent()) return;
    for (const auto& c : w->parent()->children())
      if (c.get() == w) {
        ref_ = c;
        return;
      }
  }
  std::weak_ptr<ui::themed::Widget> ref_;
};

}  // namespace kelvora::ui::themed
