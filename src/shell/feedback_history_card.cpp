/*
 * Draws one feedback record as text items on the card's own canvas and packs an optional detail
 * button below them. The constructor only declares colours and fonts and makes the button; draw()
 * measures each text, places it and moves a running y down the card. The final y becomes the
 * button's top margin or, without a button, the height the card asks for. shown_texts() reads the
 * texts back from the canvas, so it relies on the tags given out in draw().
 */
#include "shell/feedback_history_card.hpp"

#include <algorithm>

#include "services/appearance/ui_theme.hpp"
#include "services/ui/theme_colors.hpp"
#include "ui/themed/content.hpp"
#include "ui/themed/font.hpp"
#include "ui/themed/theme.hpp"

namespace kelvora::shell {

namespace th = ui::themed;
namespace tok = services::ui_theme;
using ui::tk::Word;

namespace {
// The card's measures, as its labels had them: 10 px from the card's sides,
// 8 above the first line and below the button, lines at least 28 px high.
constexpr int kSide = 10, kTop = 8, kBottom = 8, kLine = 28, kWrap = 560;
}  // namespace

FeedbackHistoryCard::FeedbackHistoryCard(th::Widget& parent, const th::Options& options, FeedbackCardLines lines,
                                         std::function<void()> open_detail)
    : th::Frame(parent, options), lines_(std::move(lines)) {
  declare("text_color", th::theme_color("Label", "text_color"));
  declare("muted_color", tok::themed(tok::TEXT_MUTED));
  declare("title_font", th::default_font(14, "bold"));
  declare("meta_font", th::default_font(11));
  declare("summary_font", th::default_font(12));
  // An empty function leaves button_ null, and draw() then requests the card's height itself.
  if (open_detail)
    button_ = add<th::Button>({{"text", "查看详情"},
                               {"width", 100},
                               {"height", 28},
                               {"fg_color", tok::themed(tok::INFO)},
                               {"hover_color", tok::themed(tok::INFO_HOVER)},
                               {"command", std::move(open_detail)}});
}

// Asks the canvas in display order and skips a tag without an item, so a record with no number or
// summary gives a shorter list, not empty strings.
std::vector<std::string> FeedbackHistoryCard::shown_texts() const {
  std::vector<std::string> out;
  for (const char* tag : {"title", "number", "meta", "summary"}) {
    const std::string id = tk().run({path(), "find", "withtag", std::string(tag) + "_text"});
    if (!id.empty()) out.push_back(tk().run({path(), "itemcget", id, "-text"}));
  }
  return out;
}

void FeedbackHistoryCard::draw() {
  th::Frame::draw();  // the card's box at its present size
  auto& t = tk();
  const int w = current_size().first;
  const int pad = th::scaled(1);  // a label's inner margin
  const int line = th::scaled(kLine);
  const std::string fill = surface_color();
  // Creates the item and returns its content with the measured size, so a row's height can be
  // settled before place_content positions anything in it.
  auto text = [&](const std::string& tag, const std::string& s, const std::string& font, const std::string& colour,
                  int wrap) {
    th::detail::Content c;
    c.text = s;
    c.font = font;
    c.color = colour;
    c.background = fill;
    c.tag = tag;
    c.wraplength = wrap;
    c.justify = "left";
    auto size = th::detail::create_content(t, path(), c);
    return std::make_pair(c, size);
  };
  const std::string main_colour = color_opt("text_color"), grey = color_opt("muted_color");
  // With w = 300 and pad = 1 this is 300 - 20 - 2 = 278; the floor of 1 keeps it positive on a
  // very narrow card.
  const int inner = std::max(1, w - 2 * kSide - 2 * pad);
  int y = kTop;

  auto [title, title_size] = text("title", lines_.title, font_opt("title_font"), main_colour, 0);
  // Title and number share one row as high as the taller of them, so the title is placed only
  // after the number has been measured.
  int first = std::max(line, title_size.second);
  if (!lines_.number.empty()) {
    auto [number, number_size] = text("number", lines_.number, font_opt("meta_font"), grey, 0);
    first = std::max(first, number_size.second);
    th::detail::place_content(t, path(), number, number_size.first, number_size.second, kSide + pad, y, inner,
                              first, "e");
  }
  th::detail::place_content(t, path(), title, title_size.first, title_size.second, kSide + pad, y, inner, first,
                            "w");
  y += first + 2;

  auto [meta, meta_size] = text("meta", lines_.meta, font_opt("meta_font"), grey, 0);
  const int meta_h = std::max(line, meta_size.second);
  th::detail::place_content(t, path(), meta, meta_size.first, meta_size.second, kSide + pad, y, inner, meta_h, "w");
  y += meta_h;

  if (!lines_.summary.empty()) {
    // Wrapped at its length, or at the width the card gives it when less.
    int wrap = th::scaled(kWrap);
    // An inner width of 278 wraps at 278; one under 40 is too narrow to wrap to, so the full
    // length stays.
    if (inner >= 40) wrap = std::min(wrap, inner);
    auto [summary, summary_size] = text("summary", lines_.summary, font_opt("summary_font"), main_colour, wrap);
    const int summary_h = std::max(line, summary_size.second);
    th::detail::place_content(t, path(), summary, summary_size.first, summary_size.second, kSide + pad, y + 2, inner,
                              summary_h, "w");
    y += 2 + summary_h + 2;
  }

  if (button_) {
    // The button is packed below the texts: its top margin is their height,
    // so the card asks for the height of all it shows.
    const int top = y + 2;
    // Packs only when the offset changed, so a redraw at the same height leaves the layout alone.
    // The initial -1 makes the first draw pack. With rows of 28 and a summary, y runs 8, 38, 66,
    // 98 and top is 100.
    if (top != button_top_) {
      button_top_ = top;
      button_->pack(
          {"-anchor", "e", "-padx", kSide, "-pady", Word::list({std::to_string(top), std::to_string(kBottom)})});
    }
  } else {
    // No packed button gives the card its height here, so it asks for y directly and keeps its
    // wanted width, at least 1.
    request_size(std::max(want_w(), 1), y);
  }
}

}  // namespace kelvora::shell
