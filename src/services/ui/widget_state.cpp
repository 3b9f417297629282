/*
 * Sends widgets only the attribute values that differ from those last sent successfully. The cache
 * maps a path and attribute name to the value and a weak reference to the widget object, so it
 * keeps no widget alive. The free functions share one process-wide cache; the canvas helper at the
 * end works without it.
 */
#include "services/ui/widget_state.hpp"

#include <algorithm>
#include <cstdio>

namespace kelvora::services {

Status TkWidget::configure(const WidgetAttributes& attributes) {
  ui::tk::Words words{path_, "configure"};
  for (const auto& [name, value] : attributes) {
    words.emplace_back("-" + name);
    words.emplace_back(value);
  }
  // All attributes travel in one Tcl command, such as ".b configure -state disabled".
  auto r = tk_.call(words);
  if (!r) return Status::failure(r.error());
  return Status::success();
}

bool TkWidget::exists() const {
  auto r = tk_.call({"winfo", "exists", path_});
  return r && *r == "1";
}

// Limits below 256 are raised to 256, which keeps a tiny limit from causing constant pruning.
WidgetStateCache::WidgetStateCache(size_t limit) : limit_(std::max<size_t>(256, limit)) {}

std::string WidgetStateCache::key_of(const std::shared_ptr<StatefulWidget>& widget) const {
  std::string p = widget->path();
  if (!p.empty()) return p;
  char buf[48];
  // The address stands in for a missing path. It can be reused after the widget dies, which the
  // object comparison in configure_if_changed() covers.
  std::snprintf(buf, sizeof buf, "<widget %p>", static_cast<const void*>(widget.get()));
  return buf;
}

bool WidgetStateCache::configure_if_changed(const std::shared_ptr<StatefulWidget>& widget,
                                            const WidgetAttributes& attributes) {
  if (!widget || attributes.empty()) return false;
  const std::string path = key_of(widget);
  WidgetAttributes changes;
  for (const auto& [name, value] : attributes) {
    auto it = entries_.find({path, name});
    // The path alone is not enough: a widget recreated under an old path starts with fresh
    // attributes. Its object differs from the remembered one, so the value is sent again.
    const bool same = it != entries_.end() && it->second.widget.lock() == widget && it->second.value == value;
    if (!same) changes.emplace_back(name, value);
  }
  if (changes.empty()) return false;
  try {
    // Nothing is remembered on a failure, so the next call with the same values tries again.
    if (!widget->configure(changes)) return false;
  } catch (...) {
    return false;
  }
  for (const auto& [name, value] : changes) entries_[{path, name}] = Entry{widget, value};
  // The limit triggers a clean-up and is no hard cap: entries of widgets that still exist stay
  // even when there are more.
  if (entries_.size() > limit_) prune();
  return true;
}

void WidgetStateCache::prune() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    bool keep = false;
    if (auto w = it->second.widget.lock()) {
      try {
        keep = w->exists();
      } catch (...) {
        keep = false;
      }
    }
    it = keep ? std::next(it) : entries_.erase(it);
  }
}

bool WidgetStateCache::set_state(const std::shared_ptr<StatefulWidget>& widget, const std::string& state) {
  return configure_if_changed(widget, {{"state", state}});
}

void WidgetStateCache::forget(const std::shared_ptr<StatefulWidget>& widget) {
  if (!widget) return;
  const std::string path = key_of(widget);
  // Entries go by path, whichever object they were recorded for.
  for (auto it = entries_.begin(); it != entries_.end();)
    it = it->first.first == path ? entries_.erase(it) : std::next(it);
}

void WidgetStateCache::clear() { entries_.clear(); }

WidgetStateCache& default_widget_state_cache() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static WidgetStateCache* cache = new WidgetStateCache(8000);
  return *cache;
}

bool configure_if_changed(const std::shared_ptr<StatefulWidget>& widget, const WidgetAttributes& attributes) {
  return default_widget_state_cache().configure_if_changed(widget, attributes);
}

bool set_widget_state(const std::shared_ptr<StatefulWidget>& widget, const std::string& state) {
  return default_widget_state_cache().set_state(widget, state);
}

bool drop_stale_canvas_image(ui::tk::Tk* tk, const std::string& canvas, std::string* owner_field,
                             const std::string& keep_id) {
  if (!tk || canvas.empty() || !owner_field) return false;
  const std::string id = *owner_field;
  // Without a real item id, or with the id the caller wants to keep, both canvas and field stay
  // untouched.
  if (id.empty() || id == "0" || id == keep_id) return false;
  (void)tk->call({canvas, "delete", id});  // a failure is ignored
  owner_field->clear();
  return true;
}

}  // namespace kelvora::services
