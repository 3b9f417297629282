/*
 * Builds two widget groups on the themed Tk layer: a four-column grid of option buttons that
 * highlights the one whose text is chosen, and a preview card that stacks a header, a plain canvas
 * and a row of export buttons. A click in the grid recolours the buttons, records the selection
 * and then runs the callback, while set() only stores its value and recolours. The card forwards
 * canvas events and button presses to the hooks it owns. Its event handlers point into the object,
 * so the scope that made them is released first on destruction.
 */
#include "services/ui/theme_colors.hpp"
#include "tools/framework/legacy_preview.hpp"

#include "services/appearance/ui_theme.hpp"
#include "ui/themed/theme.hpp"

namespace kelvora::tools {

namespace th = ui::themed;
namespace tok = services::ui_theme;

namespace {
// Each constant pairs two shades, and the contrast flips between them: the selected colour is the
// darker one in the first shade (gray40 against gray70) and the lighter one in the second (gray60
// against gray30), so the highlight stands out with either.
const th::Color kSelected("gray40", "gray60");
const th::Color kUnselected("gray70", "gray30");
}  // namespace

// ---------------------------------------------------------------- grid

PatternGridSelector::PatternGridSelector(th::Widget& parent_frame, const std::vector<std::string>& options,
                                         const std::string& default_value,
                                         std::function<void(const std::string&)> callback)
    : options_(options), value_(default_value), selection_(default_value), callback_(callback),
      pattern_callback_(std::move(callback)) {
  frame_ = parent_frame.add<th::ScrollableFrame>({{"height", 200}, {"fg_color", th::Color("gray95", "gray10")}});
  frame_->pack({"-fill", "x", "-padx", 4, "-pady", ui::tk::Word::list({"0", "4"})});
  // The buttons sit in the scrollable frame's own content: a further frame
  // with children inside a scrollable frame makes the themed layer's size
  // requests chase each other without end.
  th::Widget& grid = frame_->content();
  // Buttons fill the grid row by row: index 5 lands in row 1, column 1. A default that matches no
  // option leaves every button in the unselected colour.
  for (size_t i = 0; i < options.size(); ++i) {
    // A copy per button, because the command runs long after the caller's vector may be gone. The
    // command also captures `this`, so the selector has to live as long as its buttons can be
    // clicked.
    const std::string option = options[i];
    auto* b = grid.add<th::Button>({{"text", option},
                                      {"height", 28},
                                      {"width", 90},
                                      {"font", th::Font{"", 9}},
                                      {"corner_radius", 4},
                                      {"fg_color", option == default_value ? kSelected : kUnselected},
                                      {"command", [this, option] { on_pattern_button_click(option); }}});
    b->grid({"-row", int(i / 4), "-column", int(i % 4), "-padx", 2, "-pady", 2, "-sticky", "ew"});
    buttons_.push_back(b);
  }
  // Equal weights make the columns share spare width evenly. The 4 here has to agree with the
  // divisor used for the row and column above.
  for (int c = 0; c < 4; ++c) grid.tk().run({"grid", "columnconfigure", grid.path(), c, "-weight", 1});
}

PatternGridSelector::~PatternGridSelector() = default;

// The highlight and selection_ change before the callback runs, so a callback that reads
// pattern_selection_var() already sees the new option. get() still gives the last set() value at
// that point.
void PatternGridSelector::on_pattern_button_click(const std::string& option) {
  update_pattern_button_states(option);
  selection_ = option;
  if (callback_) callback_(option);
}

// Matches on the button's text rather than its position, so the label has to stay the option
// verbatim. Options with equal text light up together, and a value outside the options clears the
// highlight.
void PatternGridSelector::update_pattern_button_states(const std::string& selected) {
  // Buttons whose Tk widget is already gone are skipped, since configuring them would address a
  // destroyed path.
  for (auto* b : buttons_)
    if (b && b->alive()) b->configure({{"fg_color", b->cget("text").text() == selected ? kSelected : kUnselected}});
}

// Accepts a value that is not among the options. selection_ is left alone, as it follows clicks
// only.
void PatternGridSelector::set(const std::string& value) {
  value_ = value;
  update_pattern_button_states(value);
}

// ---------------------------------------------------------------- legacy area

LegacyPreviewArea::LegacyPreviewArea(th::Widget& design_frame, LegacyPreviewHooks hooks) : hooks_(std::move(hooks)) {
  auto& tk = design_frame.tk();
  // Created before the first binding is made, since all canvas events below are bound through it.
  scope_ = std::make_unique<ui::tk::Scope>(tk);
  preview_frame_ = design_frame.add<th::Frame>({});
  preview_frame_->grid({"-row", 0, "-column", 0, "-sticky", "nsew", "-padx", 4, "-pady", 4});
  // The weights on the design frame let the card fill it. Inside the card only row 1, the canvas,
  // grows with the window, while the header and export rows keep their natural height.
  tk.run({"grid", "columnconfigure", design_frame.path(), 0, "-weight", 1});
  tk.run({"grid", "rowconfigure", design_frame.path(), 0, "-weight", 1});
  tk.run({"grid", "columnconfigure", preview_frame_->path(), 0, "-weight", 1});
  tk.run({"grid", "rowconfigure", preview_frame_->path(), 1, "-weight", 1});
  tk.run({"grid", "rowconfigure", preview_frame_->path(), 2, "-weight", 0});

  auto* header = preview_frame_->add<th::Frame>({{"fg_color", th::Color::transparent()}});
  header->grid({"-row", 0, "-column", 0, "-sticky", "ew", "-padx", 8, "-pady", ui::tk::Word::list({"8", "4"})});
  // The description's column takes the spare width, so the title keeps its own width and the
  // description starts right beside it.
  tk.run({"grid", "columnconfigure", header->path(), 1, "-weight", 1});
  header->add<th::Label>({{"text", hooks_.title}, {"font", th::Font{"", 16, "bold"}}})
      ->grid({"-row", 0, "-column", 0, "-padx", ui::tk::Word::list({"8", "10"}), "-sticky", "w"});
  header->add<th::Label>({{"text", hooks_.description}, {"font", th::Font{"", 11}}, {"text_color", tok::themed(tok::TEXT_MUTED)}})
      ->grid({"-row", 0, "-column", 1, "-padx", ui::tk::Word::list({"10", "10"}), "-sticky", "w"});

  auto* canvas_frame = preview_frame_->add<th::Frame>({{"corner_radius", tok::RADIUS_CARD},
                                                       {"border_width", 1},
                                                       {"border_color", tok::themed(tok::BORDER)},
                                                       {"fg_color", tok::themed(tok::SURFACE_SUNKEN)}});
  canvas_frame->grid({"-row", 1, "-column", 0, "-sticky", "nsew", "-padx", 10, "-pady", ui::tk::Word::list({"0", "8"})});
  // A plain Tk canvas takes a single colour, not a themed pair, so the pair is resolved for the
  // current appearance. The dark fallback avoids handing Tk an empty colour name.
  std::string bg = th::resolve(tok::themed(tok::CANVAS_BG));
  if (bg.empty()) bg = "#141414";
  // The canvas is a raw Tk widget without a themed object, so it is known only by its path. The
  // path has to begin with the frame's own, because Tk derives the parent from it.
  canvas_ = canvas_frame->path() + ".legacycanvas";
  tk.run({"canvas", canvas_, "-background", bg, "-relief", "flat", "-borderwidth", 0, "-highlightthickness", 0,
          "-insertwidth", 0});
  // The canvas's colour follows every appearance switch.
  th::register_plain_color(tk, canvas_, "-background", tok::themed(tok::CANVAS_BG));
  // The padding keeps the canvas off the frame's one-pixel border, which it would otherwise cover.
  tk.run({"pack", canvas_, "-fill", "both", "-expand", 1, "-padx", 3, "-pady", 3});
  // The hook is tested when the event fires, so an empty one turns a resize into no action.
  scope_->bind(canvas_, "<Configure>", [this] {
    if (hooks_.on_canvas_configure) hooks_.on_canvas_configure();
  });
  if (hooks_.supports_perspective) {
    // Makes a handler from the address of a hook instead of a copy. The address stays good because
    // hooks_ is a member and this class can be neither copied nor moved.
    auto pointer = [this](std::function<void(int, int)>* fn) {
      // Tk passes coordinates as text: "120" and "45" reach the hook as 120 and 45. An event with
      // fewer than two arguments, or with an empty hook, is ignored.
      return [fn](const ui::tk::Args& a) {
        if (*fn && a.size() >= 2) (*fn)(std::stoi(a[0]), std::stoi(a[1]));
      };
    };
    // %x and %y are Tk's substitutions for the pointer position relative to the canvas. Their
    // order here fixes which argument becomes x.
    scope_->bind(canvas_, "<Button-1>", pointer(&hooks_.on_canvas_click), {"%x", "%y"});
    scope_->bind(canvas_, "<B1-Motion>", pointer(&hooks_.on_canvas_drag), {"%x", "%y"});
    scope_->bind(canvas_, "<ButtonRelease-1>", pointer(&hooks_.on_canvas_release), {"%x", "%y"});
    scope_->bind(canvas_, "<Motion>", pointer(&hooks_.on_canvas_motion), {"%x", "%y"});
  }

  auto* export_frame = preview_frame_->add<th::Frame>({{"corner_radius", tok::RADIUS_CARD},
                                                       {"border_width", 1},
                                                       {"border_color", tok::themed(tok::BORDER)},
                                                       {"fg_color", tok::themed(tok::SURFACE)}});
  export_frame->grid({"-row", 2, "-column", 0, "-sticky", "ew", "-padx", 10, "-pady", ui::tk::Word::list({"0", "10"})});
  auto* row = export_frame->add<th::Frame>({{"fg_color", th::Color::transparent()}});
  row->pack({"-fill", "x", "-padx", 10, "-pady", 10});
  // The shared uniform group forces both columns to one width, even though the two labels use
  // different font sizes. Weight alone would divide only the spare space.
  tk.run({"grid", "columnconfigure", row->path(), 0, "-weight", 1, "-uniform", "export"});
  tk.run({"grid", "columnconfigure", row->path(), 1, "-weight", 1, "-uniform", "export"});
  export_button_ = row->add<th::Button>({{"text", "单张导出"},
                                         {"height", 40},
                                         {"font", th::Font{"", 14, "bold"}},
                                         {"corner_radius", tok::RADIUS_CONTROL},
                                         {"fg_color", tok::themed(tok::PRIMARY)},
                                         {"hover_color", tok::themed(tok::PRIMARY_HOVER)},
                                         {"border_width", 0},
                                         {"command", [this] {
                                            if (hooks_.export_image) hooks_.export_image();
                                          }}});
  // Four pixels on this button's right and four on its neighbour's left make an eight-pixel gap,
  // while the outer edges stay flush with the row.
  export_button_->grid({"-row", 0, "-column", 0, "-sticky", "ew", "-padx", ui::tk::Word::list({"0", "4"})});
  batch_export_button_ = row->add<th::Button>({{"text", "批量导出"},
                                               {"height", 40},
                                               {"font", th::Font{"", 12, "bold"}},
                                               {"corner_radius", tok::RADIUS_CONTROL},
                                               {"fg_color", tok::themed(tok::ACCENT)},
                                               {"hover_color", tok::themed(tok::ACCENT_HOVER)},
                                               {"border_width", 0},
                                               {"command", [this] {
                                                  if (hooks_.toggle_batch_export) hooks_.toggle_batch_export();
                                                }}});
  batch_export_button_->grid({"-row", 0, "-column", 1, "-sticky", "ew", "-padx", ui::tk::Word::list({"4", "0"})});
}

// The scope goes before hooks_, since the pointer handlers hold addresses inside hooks_. Keep
// scope_ the last member, so that implicit destruction would follow the same order.
LegacyPreviewArea::~LegacyPreviewArea() { scope_.reset(); }

}  // namespace kelvora::tools
