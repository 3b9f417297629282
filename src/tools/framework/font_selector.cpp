/*
 * Builds a card of themed widgets and keeps it in step with a font library. A menu choice,
 * select_font and a successful import meet in on_font_change, which applies the family and then
 * notifies the tool, while refreshing and the manager dialog go through set_values and leave the
 * choice alone. The widget and dialog callbacks hold a weak reference to alive_, so one that fires
 * after the selector has been destroyed does nothing.
 */
#include "services/ui/theme_colors.hpp"
#include "tools/framework/font_selector.hpp"

#include <algorithm>

#include "services/fonts/font_manager.hpp"
#include "services/logging/logger.hpp"
#include "services/appearance/ui_theme.hpp"

namespace kelvora::tools {

namespace th = ui::themed;
namespace tok = services::ui_theme;

namespace {
}  // namespace

FontSelector::FontSelector(FontSelectorContext ctx, const std::string& title,
                           std::function<void(const std::string&)> callback)
    : ctx_(std::move(ctx)), callback_(std::move(callback)) {
  std::vector<std::string> names = fonts().get_available_fonts();
  std::string current = names.empty() ? "系统默认" : fonts().get_current_font_family();
  // The placeholder keeps names non-empty, which the names.front() fallback below depends on. With
  // no fonts, current is the same text, so the menu shows it without asking the library for a
  // family.
  if (names.empty()) names = {"系统默认"};

  auto* card = ctx_.control_panel->add<th::Frame>(
      {{"corner_radius", 6}, {"border_width", 1}, {"border_color", tok::themed(tok::PRIMARY)}});
  card->pack({"-fill", "x", "-padx", 6, "-pady", 4});
  auto* row = card->add<th::Frame>({{"fg_color", th::Color::transparent()}});
  row->pack({"-fill", "x", "-padx", 12, "-pady", ui::tk::Word::list({"10", "6"})});
  row->add<th::Label>({{"text", "🔤 " + title}, {"font", tok::themed_font(13, "bold")}, {"text_color", tok::themed(tok::PRIMARY)}})
      ->pack({"-side", "left"});
  count_ = row->add<th::Label>({{"text", count_text()}, {"font", tok::themed_font(10)}, {"text_color", tok::themed(tok::TEXT_MUTED)}});
  count_->pack({"-side", "right"});

  // Commands capture this beside a weak token. They test the token first, because the widgets
  // belong to the control panel's tree and a dialog or a queued event may outlive the selector.
  std::weak_ptr<int> alive = alive_;
  menu_ = card->add<th::OptionMenu>({{"values", names},
                                     {"height", 36},
                                     {"font", tok::themed_font(12)},
                                     {"dropdown_font", tok::themed_font(11)},
                                     {"button_color", tok::themed(tok::PRIMARY)},
                                     {"button_hover_color", tok::themed(tok::PRIMARY_HOVER)},
                                     {"dropdown_hover_color", th::Color("#d1fae5", "gray15")},
                                     {"corner_radius", 8},
                                     {"width", 220},
                                     {"command", [this, alive](const std::string& v) {
                                        if (alive.lock()) on_font_change(v);
                                      }}});
  menu_->pack({"-fill", "x", "-padx", 12, "-pady", ui::tk::Word::list({"0", "6"})});
  menu_->set(std::find(names.begin(), names.end(), current) != names.end() ? current : names.front());

  auto* buttons = card->add<th::Frame>({{"fg_color", th::Color::transparent()}});
  buttons->pack({"-fill", "x", "-padx", 12, "-pady", ui::tk::Word::list({"0", "10"})});
  // Each command copies alive and fn, since this helper's own parameters are gone by the time a
  // click arrives. The shared -uniform group gives the three columns equal width, and the paddings
  // meet as 3 + 3 = 6 pixels between neighbours with none at the outer edges.
  auto button = [&](const char* text, const th::Color& fg, const th::Color& hover, int column, ui::tk::Word padx,
                    std::function<void()> fn) {
    auto* b = buttons->add<th::Button>({{"text", text},
                                        {"height", 30},
                                        {"font", tok::themed_font(10)},
                                        {"fg_color", fg},
                                        {"hover_color", hover},
                                        {"command", [alive, fn] {
                                           if (alive.lock()) fn();
                                         }}});
    b->grid({"-row", 0, "-column", column, "-sticky", "ew", "-padx", padx});
    ctx_.control_panel->tk().run({"grid", "columnconfigure", buttons->path(), column, "-weight", 1, "-uniform", "fontbtn"});
    return b;
  };
  refresh_ = button("刷新", tok::themed(tok::NEUTRAL), tok::themed(tok::NEUTRAL_HOVER), 0, ui::tk::Word::list({"0", "3"}),
                    [this] { refresh_fonts(); });
  import_ = button("导入", tok::themed(tok::PRIMARY), tok::themed(tok::PRIMARY_HOVER), 1, ui::tk::Word(3), [this] { import_fonts(); });
  manage_ = button("管理", th::Color("#6B7280", "#4B5563"), th::Color("#4B5563", "#374151"), 2,
                   ui::tk::Word::list({"3", "0"}), [this] { manage_fonts(); });
}

// The token is dropped before the manager window is closed, so a change callback fired by the
// closing finds it expired and does not touch a half-destroyed selector.
FontSelector::~FontSelector() {
  alive_.reset();
  if (manager_window_ && manager_window_->alive()) manager_window_->close();
}

services::FontManager& FontSelector::fonts() const {
  return ctx_.fonts ? *ctx_.fonts : services::FontManager::instance();
}

// Asks the library for the total each time, so the label follows the library and not the length of
// the list in the menu. It needs only ctx_, which lets the constructor call it before the widgets
// exist.
std::string FontSelector::count_text() const {
  return "共" + std::to_string(fonts().get_font_info().total) + "个字体";
}

// Needs menu_ and count_, so it must not run before the constructor has created them. An empty
// list becomes the placeholder entry again, and no selection is made here.
void FontSelector::set_values(const std::vector<std::string>& names) {
  menu_->configure({{"values", names.empty() ? std::vector<std::string>{"系统默认"} : names}});
  count_->configure({{"text", count_text()}});
}

// A refusal by the library ends the call before the tool hears of it. The try block also covers
// the tool's callback and the preview request, so a std::exception from either is logged and does
// not escape into the UI event that started it.
void FontSelector::on_font_change(const std::string& font) {
  try {
    if (!fonts().set_font_family(font)) return;
    if (callback_) callback_(font);
    if (ctx_.update_preview) ctx_.update_preview();
  } catch (const std::exception& e) {
    services::warning(std::string("字体切换失败: ") + e.what(), "BaseAlgorithmModule");
  }
}

void FontSelector::refresh_fonts() { set_values(fonts().refresh_fonts()); }

void FontSelector::select_font(const std::string& name) {
  const auto names = fonts().get_available_fonts();
  set_values(names);
  // A name that is not listed leaves the selection and the library's family as they were, though
  // the menu and the count have already been brought up to date.
  if (std::find(names.begin(), names.end(), name) == names.end()) return;
  menu_->set(name);
  // Called explicitly so that a selection made from code has the same effects as one made by the
  // user, whatever set does about the command.
  on_font_change(name);
}

void FontSelector::import_fonts() {
  std::weak_ptr<int> alive = alive_;
  const auto names = services::import_fonts_via_dialog(
      ctx_.control_panel->tk(), ctx_.dialog_parent, [this, alive](const std::vector<std::string>& imported) {
        if (alive.lock() && !imported.empty()) select_font(imported.front());
      });
  // The selector may have been destroyed while the dialog was open, so the token is tested before
  // any member is used again. Of several imported families the first is selected; with none, the
  // list is just read again.
  if (!alive.lock()) return;
  if (!names.empty()) select_font(names.front());
  else refresh_fonts();
}

void FontSelector::manage_fonts() {
  std::weak_ptr<int> alive = alive_;
  // The handle is kept so that the destructor can close a manager window that is still open.
  manager_window_ = services::open_font_manager_dialog(ctx_.control_panel->tk(), ctx_.dialog_parent,
                                                       [this, alive](const std::vector<std::string>&) {
                                                         if (alive.lock()) refresh_fonts();
                                                       });
}

}  // namespace kelvora::tools
