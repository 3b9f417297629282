#include "tools/framework/preview_labels.hpp"

#include <algorithm>

#include "imaging/resample.hpp"
#include "ui/themed/image.hpp"
#include "ui/themed/theme.hpp"
#include "ui/themed/themed.hpp"

namespace kelvora::tools {

namespace th = kelvora::ui::themed;

namespace {
// The picture as the label shows it: no larger than the label's own box (its
// width and height options), so a label that was made smaller to fit a short
// screen shows the whole picture rather than its middle.
imaging::Image fitted_to(const th::Label& label, const imaging::Image& picture) {
  const int w = th::scaled(label.cget("width").number()) - 4, h = th::scaled(label.cget("height").number()) - 4;
  if (w <= 0 || h <= 0 || picture.empty() || (picture.width() <= w && picture.height() <= h)) return picture;
  return imaging::thumbnail(picture, std::max(1, w), std::max(1, h));
}
}  // namespace

void PreviewLabelSet::show(int key, const imaging::Image& picture) {
  auto it = labels_.find(key);
  if (it == labels_.end() || !it->second || !it->second->alive()) return;
  it->second->configure({{"image", th::ThemedImage::create(fitted_to(*it->second, picture))}, {"text", ""}});
  shown_[key] = picture;
}

void PreviewLabelSet::refit() {
  for (const auto& [key, picture] : std::map<int, imaging::Image>(shown_)) show(key, picture);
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
