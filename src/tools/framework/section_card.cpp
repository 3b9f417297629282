/*
 * Builds one card inside the caller's column: a bordered frame, a transparent title row in it, the
 * title at the row's left and, when a colour is given, a mark at its right; both frames come back
 * as plain pointers.
 */
#include "tools/framework/section_card.hpp"

#include "services/ui/theme_colors.hpp"
#include "ui/themed/themed.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::tools {

namespace th = kelvora::ui::themed;

SectionCard add_section_card(th::Widget& column, const std::string& title, const std::optional<th::Color>& mark) {
  static const th::Color kCardBorder{"#6b7280", "#9ca3af"};
  static const th::Color kCardTitle{"#475569", "#94a3b8"};
  // Makes Tk's two-value padding list: pad(0, 10) puts nothing above the card and 10 pixels below
  // it.
  auto pad = [](int a, int b) { return ui::tk::Word::list({std::to_string(a), std::to_string(b)}); };
  const th::Font bold = services::ui_theme::themed_font(16, "bold");
  SectionCard out;
  out.card = column.add<th::Frame>({{"corner_radius", 10}, {"border_width", 2}, {"border_color", kCardBorder}});
  out.card->pack({"-fill", "x", "-padx", 6, "-pady", pad(0, 10)});
  out.head = out.card->add<th::Frame>({{"fg_color", "transparent"}});
  out.head->pack({"-fill", "x", "-padx", 12, "-pady", pad(10, 6)});
  out.head->add<th::Label>({{"text", title}, {"font", bold}, {"text_color", kCardTitle}, {"anchor", "w"}})
      ->pack({"-side", "left"});
  // Without a colour the right end stays free for the caller's own labels.
  if (mark)
    out.head->add<th::Label>({{"text", "●"}, {"font", services::ui_theme::themed_font(14, "bold")}, {"text_color", *mark}})
        ->pack({"-side", "right"});
  return out;
}

}  // namespace kelvora::tools
