#pragma once
// The row pieces every card of the tool is built from: transparent rows that
// fill the width, bold labels above or beside their control. UI thread.
#include <string>

#include "ui/themed/themed.hpp"

namespace kelvora::text_fragment::card_rows {

inline ui::themed::Font font(int size, bool bold = false) { return ui::themed::Font{"", size, bold ? "bold" : "normal"}; }
inline ui::themed::Color pair(const char* light, const char* dark) { return ui::themed::Color(light, dark); }
inline ui::tk::Word pad2(int above, int below) {
  return ui::tk::Word::list({std::to_string(above), std::to_string(below)});
}

// A row frame filling the width, `above` px above and `below` px below it.
inline ui::themed::Frame* row(ui::themed::Widget& parent, int above = 0, int below = 10) {
  auto* r = parent.add<ui::themed::Frame>({{"fg_color", "transparent"}});
  r->pack({"-fill", "x", "-pady", pad2(above, below)});
  return r;
}
inline ui::themed::Label* label_above(ui::themed::Widget& r, const std::string& text, int size = 12, bool bold = true) {
  auto* l = r.add<ui::themed::Label>({{"text", text}, {"font", font(size, bold)}, {"anchor", "w"}});
  l->pack({"-fill", "x"});
  return l;
}
inline ui::themed::Label* label_left(ui::themed::Widget& r, const std::string& text, int size = 12, bool bold = true) {
  auto* l = r.add<ui::themed::Label>({{"text", text}, {"font", font(size, bold)}});
  l->pack({"-side", "left"});
  return l;
}

}  // namespace kelvora::text_fragment::card_rows
