#include "tools/framework/preview_labels.hpp"

#include "ui/themed/image.hpp"
#include "ui/themed/themed.hpp"

namespace kelvora::tools {

namespace th = kelvora::ui::themed;

void PreviewLabelSet::show(int key, const imaging::Image& picture) {
  auto it = labels_.find(key);
  if (it == labels_.end() || !it->second || !it->second->alive()) return;
  it->second->configure({{"image", th::ThemedImage::create(picture)}, {"text", ""}});
  shown_[key] = picture;
}

void PreviewLabelSet::show_text(int key, const std::string& text) {
  auto it = labels_.find(key);
  if (it == labels_.end() || !it->second || !it->second->alive()) return;
  it->second->configure({{"image", th::Value()}, {"text", text}});
  shown_.erase(key);
}

const imaging::Image& PreviewLabelSet::shown(int key) const {
  static const imaging::Image none;
  auto it = shown_.find(key);
  return it == shown_.end() ? none : it->second;
}

}  // namespace kelvora::tools
