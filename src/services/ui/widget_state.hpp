#pragma once
// Idempotent widget configuration: the values last sent to each attribute of
// each widget are remembered, and a configure with unchanged values makes no
// toolkit call (each configure of a themed widget is a full redraw).
// UI thread only.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::services {

using WidgetAttributes = std::vector<std::pair<std::string, std::string>>;

// What the cache needs of a widget.
class StatefulWidget {
 public:
  virtual ~StatefulWidget() = default;
  // The toolkit path name; empty when the widget has none.
  virtual std::string path() const = 0;
  // One configure call with every attribute ("state" → "-state").
  virtual Status configure(const WidgetAttributes& attributes) = 0;
  virtual bool exists() const = 0;
};

// A plain Tk widget by path.
class TkWidget : public StatefulWidget {
 public:
  TkWidget(ui::tk::Tk& tk, std::string path) : tk_(tk), path_(std::move(path)) {}
  std::string path() const override { return path_; }
  Status configure(const WidgetAttributes& attributes) override;
  bool exists() const override;

 private:
  ui::tk::Tk& tk_;
  std::string path_;
};

class WidgetStateCache {
 public:
  explicit WidgetStateCache(size_t limit = 8000);
  // True when it called the widget's configure.
  bool configure_if_changed(const std::shared_ptr<StatefulWidget>& widget, const WidgetAttributes& attributes);
  bool set_state(const std::shared_ptr<StatefulWidget>& widget, const std::string& state);
  void forget(const std::shared_ptr<StatefulWidget>& widget);
  void clear();
  size_t size() const { return entries_.size(); }
  size_t limit() const { return limit_; }

 private:
  struct Entry {
    std::weak_ptr<StatefulWidget> widget;  // the very object the value was sent to
    std::string value;
  };
  std::string key_of(const std::shared_ptr<StatefulWidget>& widget) const;
  void prune();
  std::map<std::pair<std::string, std::string>, Entry> entries_;
  size_t limit_;
};

WidgetStateCache& default_widget_state_cache();
bool configure_if_changed(const std::shared_ptr<StatefulWidget>& widget, const WidgetAttributes& attributes);
bool set_widget_state(const std::shared_ptr<StatefulWidget>& widget, const std::string& state);

// Deletes the other drawing path's leftover main image item from a shared
// preview canvas. `owner_field` is the owner's field holding that item's id
// (empty or 0: nothing). True when an item was deleted; never fails.
bool drop_stale_canvas_image(ui::tk::Tk* tk, const std::string& canvas, std::string* owner_field,
                             const std::string& keep_id = "");

}  // namespace kelvora::services
