#pragma once
// A card of the control column that folds: a bordered frame, a title row
// with the title at the left and a "−"/"+" button at the right, and a
// container for the card's rows that is packed while the card is open and
// forgotten while it is folded (its widgets and values stay). UI thread.
#include <functional>
#include <string>

#include "ui/themed/themed.hpp"

namespace kelvora::text_fragment {

struct CardStyle {
  std::string title;
  ui::themed::Color title_color;
  ui::themed::Color border_color;
  int corner_radius = 6;
  int title_size = 15;
  int button_size = 25;
  int button_font_size = 14;
  int title_pad_x = 12, title_pad_top = 12, title_pad_bottom = 8;
  int pad_top = 0, pad_bottom = 12;
};

class CollapsibleCard {
 public:
  // Builds the card at the end of `parent`; folded from the start when `collapsed`.
  void build(ui::themed::Widget& parent, const CardStyle& style, bool collapsed);
  // Folds an open card and opens a folded one. Renders nothing.
  void toggle();
  bool collapsed() const { return collapsed_; }
  ui::themed::Frame* frame() const { return frame_; }
  ui::themed::Frame* container() const { return container_; }
  ui::themed::Button* button() const { return button_; }

 private:
  void pack_container();
  ui::themed::Frame* frame_ = nullptr;
  ui::themed::Frame* container_ = nullptr;
  ui::themed::Button* button_ = nullptr;
  bool collapsed_ = false;
};

}  // namespace kelvora::text_fragment
