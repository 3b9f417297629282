#pragma once
// The picture labels of a tool page that shows pictures in labels of its own
// (in place of the framework's preview card): each label, by the page's slot,
// shows either a picture (its text cleared) or a text (its picture cleared),
// and remembers the picture it shows so tests can read it back. A picture
// larger than the label's box is shown reduced to fit it. A picture
// with transparency is laid on the label's own colour before Tk sees it.
// UI thread only.
#include <map>
#include <string>

#include "imaging/image.hpp"

namespace kelvora::ui::themed {
class Label;
}

namespace kelvora::tools {

class PreviewLabelSet {
 public:
  void add(int key, ui::themed::Label* label) { labels_[key] = label; }
  // The label of a key (std::out_of_range for one never added).
  ui::themed::Label* at(int key) const { return labels_.at(key); }
  // Nothing for a key never added or a label already destroyed.
  void show(int key, const imaging::Image& picture);
  void show_text(int key, const std::string& text);
  // The picture shown now; an empty image while the label shows its text.
  const imaging::Image& shown(int key) const;
  // Shows every picture again, fitted to its label's box as it is now (after
  // the page made its labels smaller or larger).
  void refit();

 private:
  std::map<int, ui::themed::Label*> labels_;
  std::map<int, imaging::Image> shown_;
};

// The same keyed by a page's own slot enumeration.
template <class Slot>
class PreviewLabels {
 public:
  void add(Slot slot, ui::themed::Label* label) { set_.add(static_cast<int>(slot), label); }
  ui::themed::Label* at(Slot slot) const { return set_.at(static_cast<int>(slot)); }
  void show(Slot slot, const imaging::Image& picture) { set_.show(static_cast<int>(slot), picture); }
  void show_text(Slot slot, const std::string& text) { set_.show_text(static_cast<int>(slot), text); }
  const imaging::Image& shown(Slot slot) const { return set_.shown(static_cast<int>(slot)); }
  void refit() { set_.refit(); }

 private:
  PreviewLabelSet set_;
};

}  // namespace kelvora::tools
