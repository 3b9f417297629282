/*
 * Builds a framed card with a title row and a fold button, and shows or hides its content by
 * packing and unpacking one container. build must run first, because toggle and the accessors
 * depend on the widgets it creates. The button's command holds a pointer to the card, so the card
 * must stay at its address while the button lives.
 */
#include "tools/text_fragment/panel/collapsible_card.hpp"

namespace kelvora::text_fragment {

namespace th = ui::themed;

namespace {
th::Font bold(int size) { return th::Font{"", size, "bold"}; }
ui::tk::Word pad2(int a, int b) { return ui::tk::Word::list({std::to_string(a), std::to_string(b)}); }
}  // namespace

void CollapsibleCard::build(th::Widget& parent, const CardStyle& s, bool collapsed) {
  frame_ = parent.add<th::Frame>(
      {{"corner_radius", s.corner_radius}, {"border_width", 2}, {"border_color", s.border_color}});
  frame_->pack({"-fill", "x", "-padx", 6, "-pady", pad2(s.pad_top, s.pad_bottom)});
  auto* title = frame_->add<th::Frame>({{"fg_color", "transparent"}});
  title->pack({"-fill", "x", "-padx", s.title_pad_x, "-pady", pad2(s.title_pad_top, s.title_pad_bottom)});
  title->add<th::Label>({{"text", s.title}, {"font", bold(s.title_size)}, {"text_color", s.title_color}})
      ->pack({"-side", "left"});
  collapsed_ = collapsed;
  button_ = title->add<th::Button>({{"text", collapsed ? "+" : "\u2212"},
                                    {"width", s.button_size},
                                    {"height", s.button_size},
                                    {"font", bold(s.button_font_size)},
                                    {"command", [this] { toggle(); }}});
  button_->pack({"-side", "right"});
  container_ = frame_->add<th::Frame>({{"fg_color", "transparent"}});
  // A card that starts folded still has its container, so rows can be added before it is first
  // opened.
  if (!collapsed) pack_container();
}

// Shared by build and toggle so that a reopened card gets the same padding as a new one.
void CollapsibleCard::pack_container() { container_->pack({"-fill", "x", "-padx", 12, "-pady", pad2(0, 12)}); }

void CollapsibleCard::toggle() {
  // Before build there is nothing to fold, and the state stays unchanged.
  if (!container_) return;
  collapsed_ = !collapsed_;
  if (collapsed_) {
    container_->pack_forget();
    button_->configure({{"text", "+"}});
  } else {
    pack_container();
    button_->configure({{"text", "\u2212"}});
  }
}

}  // namespace kelvora::text_fragment
