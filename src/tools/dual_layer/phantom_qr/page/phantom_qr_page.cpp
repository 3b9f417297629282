/*
 * Builds the tool's two widget trees and turns the presenter's calls into widget changes. The
 * constructor lays out the design area, then the function column, and keeps the widgets that later
 * calls need in w_. A press on a control goes out through commands_, whose entries may be empty;
 * answers come back through the view operations, which read or write the widgets in w_. The five
 * preview labels share one preview set: a resized cell resizes its own label and then has the set
 * refit its pictures. scope_ has to exist before either half is built, because both bind events
 * through it.
 */
#include "tools/dual_layer/phantom_qr/page/phantom_qr_page.hpp"

#include <algorithm>
#include <functional>

#include "services/ui/theme_colors.hpp"
#include "tools/framework/section_card.hpp"
#include "ui/themed/image.hpp"
#include "ui/themed/themed.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::phantom_qr {

namespace th = kelvora::ui::themed;
namespace tok = kelvora::services::ui_theme;
using dual_layer::PreviewSlot;
using tok::themed;
using tok::themed_font;

namespace {

// Tk's two-number padding: above then below for -pady, left then right for -padx. So pad2(10, 6)
// as -pady leaves 10 above the widget and 6 below it.
ui::tk::Word pad2(int a, int b) { return ui::tk::Word::list({std::to_string(a), std::to_string(b)}); }

// In each pair the first colour is for the light theme and the second for the dark one, the same
// order as the light and dark members of the theme's own colour pairs.
const th::Color kPreviewFill{"gray95", "gray15"};
const th::Color kGreen{"#10B981", "#059669"};
const th::Color kGreenHover{"#059669", "#047857"};
const th::Color kUploadGreen{"#16A34A", "#15803D"};
const th::Color kUploadGreenHover{"#15803D", "#166534"};
const th::Color kGrey{"gray40", "gray60"};

th::Font bold(int size) { return themed_font(size, "bold"); }

// On a short screen a row of the design area gets less height than its cells
// ask for: a preview then shrinks to what its cell is given below the cell's
// title (down to a floor), and grows back to its full size when there is room
// again; the pictures shown are fitted to the new size (`refit`).
void fit_to_cell(ui::tk::Scope& scope, th::Frame& cell, th::Label& title, th::Label& preview, int full_w, int full_h,
                 int reserved_h, int reserved_w, std::function<void()> refit) {
  // The handler keeps references to the three widgets and runs long after this function has
  // returned, so it first checks that each still exists. The sizes and refit are captured by value
  // for the same reason.
  scope.bind(cell.path(), "<Configure>", [&cell, &title, &preview, full_w, full_h, reserved_h, reserved_w, refit] {
    if (!cell.alive() || !title.alive() || !preview.alive()) return;
    auto& t = cell.tk();
    // winfo answers in screen pixels, while the label's width and height options are set in
    // unscaled units. Dividing by the widget scaling brings both to the same measure.
    const double scale = th::widget_scaling();
    auto pixels = [&](const char* what, const std::string& path) { return std::stoi(t.run({"winfo", what, path})); };
    const int given_h = pixels("height", cell.path()), given_w = pixels("width", cell.path());
    // Tk reports a size of 1 for a window that has not been laid out yet. Fitting to that would
    // shrink the preview to its floor for nothing.
    if (given_h <= 1 || given_w <= 1) return;
    // Example for a 250 by 200 preview with 14 and 8 reserved, at scaling 1.25: a cell 300 pixels
    // high with a 40 pixel title leaves 260 / 1.25 - 14 = 194, and a width of 400 gives 400 / 1.25
    // - 8 = 312. The clamp below then yields 194 high and 250 wide.
    const int room_h = static_cast<int>((given_h - pixels("reqheight", title.path())) / scale) - reserved_h;
    const int room_w = static_cast<int>(given_w / scale) - reserved_w;
    // Below the floor of 60 by 80 the label stops shrinking and may be cut off by its cell; above
    // the full size it stops growing, so extra room stays empty. Both full sizes must be at least
    // the floor, as std::clamp requires.
    const int h = std::clamp(room_h, 60, full_h), w = std::clamp(room_w, 80, full_w);
    // Many configure events leave the fitted size as it was, for instance when the cell grows
    // beyond the preview's full size. Stopping here avoids refitting the pictures for those.
    if (h == static_cast<int>(preview.cget("height").number()) && w == static_cast<int>(preview.cget("width").number()))
      return;
    // The label takes its new size before refit runs, since the pictures are to be fitted to the
    // size it has now.
    preview.configure({{"width", w}, {"height", h}});
    refit();
  }, {}, true);
}

}  // namespace

// The handlers made while building capture `this` and look into commands_ only when they fire. The
// page must therefore stay at one address while its widgets live. The widgets in w_ are plain
// pointers that the page does not delete.
PhantomQrPage::PhantomQrPage(th::Widget& design_parent, th::Widget& function_parent, PageCommands commands)
    : commands_(std::move(commands)), scope_(std::make_unique<ui::tk::Scope>(design_parent.tk())) {
  build_design_area(design_parent);
  build_function_area(function_parent);
}

// The progress window goes first. Left to the members' own destruction, which runs in reverse
// order of declaration, scope_ would go before it.
PhantomQrPage::~PhantomQrPage() { progress_.reset(); }

// ---------------------------------------------------------------------------
// Design area

void PhantomQrPage::build_design_area(th::Widget& parent) {
  auto& t = parent.tk();
  auto* area = parent.add<th::Frame>({{"fg_color", "transparent"}});
  w_.design_area = area;
  area->grid({"-row", 0, "-column", 0, "-sticky", "nsew"});
  // A shared -uniform group keeps its columns or rows in proportion to their weights, so both
  // halves stay equally wide whatever their content asks for. Rows 1 and 2 likewise get equal
  // heights. Rows 0 and 3, the heading and the note, have no weight here and so take no share of
  // spare height.
  t.run({"grid", "columnconfigure", area->path(), 0, "-weight", 1, "-uniform", "halves"});
  t.run({"grid", "columnconfigure", area->path(), 1, "-weight", 1, "-uniform", "halves"});
  t.run({"grid", "rowconfigure", area->path(), 1, "-weight", 1, "-uniform", "rows"});
  t.run({"grid", "rowconfigure", area->path(), 2, "-weight", 1, "-uniform", "rows"});

  area->add<th::Label>({{"text", "🎭 双层视觉图预览区域"}, {"font", bold(20)}})
      ->grid({"-row", 0, "-column", 0, "-columnspan", 2, "-pady", pad2(10, 6)});

  struct Source {
    PreviewSlot slot;
    const char* title;
    th::Color colour;
    const char* waiting;
    int column;
  };
  // One entry per source preview. The column field fixes its place, so the order of the entries
  // does not decide which one stands on the left.
  const Source sources[] = {
      {PreviewSlot::Background, "背景（白底显示）", themed(tok::INFO), dual_layer::kBackgroundWaitingText, 0},
      {PreviewSlot::Qr, "二维码/图片（黑底显示）", th::Color(std::string(tok::PRIMARY_HOVER.light), std::string(tok::PRIMARY.dark)),
       dual_layer::kQrWaitingText, 1},
  };
  for (const auto& s : sources) {
    auto* cell = area->add<th::Frame>({{"fg_color", "transparent"}});
    cell->grid({"-row", 1, "-column", s.column, "-sticky", "nsew", "-padx", 8, "-pady", 4});
    auto* title = cell->add<th::Label>({{"text", s.title}, {"font", bold(16)}, {"text_color", s.colour}});
    title->pack({"-pady", pad2(4, 6)});
    auto* preview = cell->add<th::Label>({{"text", s.waiting},
                                          {"width", 250},
                                          {"height", 200},
                                          {"corner_radius", 10},
                                          {"fg_color", kPreviewFill},
                                          {"font", themed_font(13)}});
    // Expand without -fill lets the label claim the spare room but keep its own size, centred in
    // it. Its size is then changed by fit_to_cell alone and not by the packer.
    preview->pack({"-expand", 1});
    w_.previews.add(s.slot, preview);
    // The reserved height of 14 covers the title's padding of 4 + 6 and leaves 4 spare; the
    // reserved width of 8 is all spare, as the label is packed without side padding. The refit
    // goes to the whole preview set, not just to this slot.
    fit_to_cell(*scope_, *cell, *title, *preview, 250, 200, 14, 8, [this] { w_.previews.refit(); });
  }

  auto* results = area->add<th::Frame>({{"fg_color", "transparent"}});
  results->grid({"-row", 2, "-column", 0, "-columnspan", 2, "-sticky", "nsew", "-padx", 8, "-pady", 4});
  results->add<th::Label>({{"text", "🎭 双层视觉图生成结果"}, {"font", bold(18)}, {"text_color", themed(tok::NEUTRAL)}})
      ->pack({"-pady", pad2(4, 6)});
  auto* row = results->add<th::Frame>({{"fg_color", "transparent"}});
  row->pack({"-fill", "both", "-expand", 1});
  // Equal weights in one uniform group keep the three result cells the same width, even though
  // their titles and waiting texts differ in length.
  for (int c = 0; c < 3; ++c) t.run({"grid", "columnconfigure", row->path(), c, "-weight", 1, "-uniform", "results"});
  // The cells take the row's whole height, so that a result preview grows
  // back to its full size when the row has room for it.
  t.run({"grid", "rowconfigure", row->path(), 0, "-weight", 1});

  struct Result {
    PreviewSlot slot;
    const char* title;
    th::Color title_colour;
    const char* waiting;
    bool dark_cell;
  };
  // The array order is the column order here: the loop index is used as the grid column. The loop
  // also counts to a fixed 3, so an added entry needs a new bound and another column configured
  // above.
  const Result cells[] = {
      {PreviewSlot::Result, "原始结果", themed(tok::NEUTRAL), dual_layer::kResultWaitingText, false},
      {PreviewSlot::ResultOnWhite, "亮色背景", themed(tok::ACCENT), dual_layer::kOnWhiteWaitingText, false},
      {PreviewSlot::ResultOnBlack, "暗色背景", th::Color("#E5E7EB", "#F3F4F6"), dual_layer::kOnBlackWaitingText, true},
  };
  for (int i = 0; i < 3; ++i) {
    const auto& r = cells[i];
    // The cell takes the row's height (the previews are fitted to it); what
    // shows of it is a box as tall as its title and preview, so the dark
    // card ends where its neighbours' previews end.
    auto* cell = row->add<th::Frame>({{"fg_color", "transparent"}});
    cell->grid({"-row", 0, "-column", i, "-sticky", "nsew", "-padx", 6, "-pady", 2});
    th::Options box_options = {{"fg_color", "transparent"}};
    if (r.dark_cell) box_options = {{"fg_color", th::Color("gray20", "gray10")}, {"corner_radius", 10}};
    auto* box = cell->add<th::Frame>(box_options);
    box->pack({"-side", "top", "-fill", "x"});
    auto* title = box->add<th::Label>({{"text", r.title}, {"font", bold(14)}, {"text_color", r.title_colour}});
    title->pack({"-pady", pad2(4, 4)});
    th::Options label_options = {{"text", r.waiting}, {"width", 160}, {"height", 140}, {"corner_radius", 8},
                                 {"font", themed_font(12)},   {"fg_color", kPreviewFill}};
    if (r.dark_cell) {
      // The list already holds the common fill, so this entry relies on the later of two equal
      // keys taking effect. Keep it behind the first one.
      label_options.push_back({"fg_color", th::Color("gray30", "gray5")});
      label_options.push_back({"text_color", th::Color("#D1D5DB", "#F9FAFB")});
    }
    auto* preview = box->add<th::Label>(label_options);
    preview->pack({"-padx", 6, "-pady", pad2(0, 6)});
    w_.previews.add(r.slot, preview);
    // The cell is measured and not the box, because the box's height follows the preview. At
    // scaling 1 the box is title + 8 + preview + 6 high, so taking off the title and the reserved
    // 16 would give preview - 2, and each fit would shrink it again. The 16 is those 14 units of
    // padding and 2 spare.
    fit_to_cell(*scope_, *cell, *title, *preview, 160, 140, 16, 14, [this] { w_.previews.refit(); });
  }

  area->add<th::Label>({{"text",
                         "💡 使用说明：生成或上传二维码/图片 + 上传背景，点击生成可得到白底看背景、黑底看二维码/图片的效果\n"
                         "生成后同时显示三种预览效果"},
                        {"font", themed_font(12)},
                        {"text_color", kGrey},
                        {"wraplength", 640}})
      ->grid({"-row", 3, "-column", 0, "-columnspan", 2, "-pady", pad2(4, 10)});
}

// ---------------------------------------------------------------------------
// Function column

th::Frame* PhantomQrPage::section_card(th::Widget& column, const std::string& title, const char* mark_light,
                                       const char* mark_dark) {
  // A null mark_light means a card without a mark, and mark_dark is then not looked at. With a
  // mark, both must be given.
  std::optional<th::Color> mark;
  if (mark_light) mark = th::Color(mark_light, mark_dark);
  return tools::add_section_card(column, title, mark).card;
}

void PhantomQrPage::build_function_area(th::Widget& parent) {
  w_.column = parent.add<th::ScrollableFrame>({{"width", 280}, {"fg_color", "transparent"}});
  w_.column->grid({"-row", 0, "-column", 0, "-sticky", "nsew", "-padx", 0, "-pady", 2});
  build_qr_card(*w_.column);
  build_upload_card(*w_.column);
  build_action_card(*w_.column);
  build_settings_card(*w_.column);
  build_status_card(*w_.column);
}

// Builds the content box with its count, the generate button and the three QR menus. The text box
// and menus are kept in w_ because the presenter later reads their current text through
// qr_content, level_text, box_size_text and border_text; changing a menu sends no command.
void PhantomQrPage::build_qr_card(th::Widget& column) {
  const std::string primary_light(tok::PRIMARY.light), primary_dark(tok::PRIMARY.dark);
  auto* card = section_card(column, "📱 二维码生成", "#10B981", "#059669");
  auto* body = card->add<th::Frame>({{"fg_color", "transparent"}});
  body->pack({"-fill", "x", "-padx", 12, "-pady", pad2(0, 12)});
  body->add<th::Label>({{"text", "✏️ 二维码内容"}, {"font", bold(13)}, {"anchor", "w"}})->pack({"-fill", "x"});
  w_.content = body->add<th::TextBox>({{"height", 80}, {"wrap", "word"}, {"font", themed_font(12)}});
  w_.content->pack({"-fill", "x", "-pady", pad2(4, 4)});
  // The count follows every change: typed keys (the key release) and pastes alike.
  scope_->bind(w_.content->text_path(), "<KeyRelease>", [this] {
    if (commands_.content_changed) commands_.content_changed();
  }, {}, true);
  // A typed key can reach content_changed through both this hook and the key release above, so
  // whatever is wired there must bear being called twice for one change.
  w_.content->on_modified([this] {
    if (commands_.content_changed) commands_.content_changed();
  });
  auto* hints = body->add<th::Frame>({{"fg_color", "transparent"}});
  hints->pack({"-fill", "x"});
  w_.char_count = hints->add<th::Label>({{"text", "0 字符"}, {"font", themed_font(11)}, {"text_color", kGrey}});
  // The packer serves widgets in the order they are packed. With the count first, it keeps its
  // room at the right and the longer hint gets what is left.
  w_.char_count->pack({"-side", "right"});
  hints->add<th::Label>({{"text", "💡 默认使用高容错和标准静区，内容越短越容易扫码"},
                         {"font", themed_font(11)},
                         {"text_color", kGrey},
                         {"anchor", "w"},
                         {"justify", "left"},
                         {"wraplength", 170}})
      ->pack({"-side", "left", "-fill", "x", "-expand", 1});
  w_.generate_qr = body->add<th::Button>({{"text", "⚡ 生成二维码"},
                                          {"height", 40},
                                          {"font", bold(13)},
                                          {"fg_color", kGreen},
                                          {"hover_color", kGreenHover},
                                          {"command", [this] {
                                             // Calling an empty std::function throws
                                             // std::bad_function_call, so each handler tests its
                                             // command first. A control whose command was not
                                             // wired does nothing.
                                             if (commands_.generate_qr) commands_.generate_qr();
                                           }}});
  w_.generate_qr->pack({"-fill", "x", "-pady", pad2(8, 8)});
  body->add<th::Label>({{"text", "⚙️ 二维码参数"}, {"font", bold(13)}, {"anchor", "w"}})->pack({"-fill", "x"});

  auto* params = body->add<th::Frame>({{"fg_color", "transparent"}});
  params->pack({"-fill", "x", "-pady", pad2(4, 0)});
  auto& t = params->tk();
  t.run({"grid", "columnconfigure", params->path(), 0, "-weight", 1, "-uniform", "params"});
  t.run({"grid", "columnconfigure", params->path(), 1, "-weight", 1, "-uniform", "params"});
  auto small_card = [&](int column_index, const char* title) {
    auto* c = params->add<th::Frame>({{"corner_radius", 8}});
    // Only the inner sides are padded: column 0 gets 0 and 3, column 1 gets 3 and 0. That makes a
    // gap of 6 between the cards while their outer edges stay flush with the body.
    c->grid({"-row", 0, "-column", column_index, "-sticky", "nsew", "-padx", pad2(column_index ? 3 : 0, column_index ? 0 : 3)});
    c->add<th::Label>({{"text", title}, {"font", bold(12)}})->pack({"-pady", pad2(6, 2)});
    return c;
  };
  auto* level_card = small_card(0, "纠错等级");
  w_.level = level_card->add<th::OptionMenu>(
      {{"values", std::vector<std::string>(std::begin(dual_layer::kQrLevelMenu), std::end(dual_layer::kQrLevelMenu))},
       {"width", 100},
       {"font", themed_font(12)}});
  // The starting text is also what level_text answers when there is no menu, so both use the same
  // constant.
  w_.level->set(dual_layer::kDefaultQrLevelText);
  w_.level->pack({"-padx", 6, "-pady", pad2(2, 8)});

  // The two menus take a row each: side by side they do not fit the column.
  auto* size_card = small_card(1, "尺寸与边框");
  auto menu_row = [&](const char* label, std::vector<std::string> values, const char* initial) {
    auto* r = size_card->add<th::Frame>({{"fg_color", "transparent"}});
    r->pack({"-fill", "x", "-padx", 6, "-pady", pad2(1, 3)});
    r->add<th::Label>({{"text", label}, {"font", themed_font(12)}, {"width", 40}})->pack({"-side", "left"});
    auto* menu = r->add<th::OptionMenu>({{"values", std::move(values)}, {"width", 56}, {"font", themed_font(12)}});
    menu->set(initial);
    menu->pack({"-side", "right"});
    return menu;
  };
  // The starting values 12 and 4 are repeated as fallbacks in box_size_text and border_text;
  // change them together. Each must also be one of the listed entries.
  w_.box_size = menu_row("单元格", {"8", "10", "12", "16", "20"}, "12");
  w_.border = menu_row("边框", {"4", "5", "6", "8"}, "4");
}

void PhantomQrPage::build_upload_card(th::Widget& column) {
  // section_card takes C strings, so data() is only right while the theme's colour texts end in a
  // null character.
  auto* card = section_card(column, "📁 图片上传", tok::PRIMARY.light.data(), tok::PRIMARY.dark.data());
  auto* body = card->add<th::Frame>({{"fg_color", "transparent"}});
  body->pack({"-fill", "x", "-padx", 12, "-pady", pad2(0, 12)});
  body->add<th::Label>({{"text", "🖼️ 背景图片（白底显示）"}, {"font", themed_font(12)}, {"anchor", "w"}})
      ->pack({"-fill", "x"});
  w_.upload_background = body->add<th::Button>({{"text", "📤 上传背景图片"},
                                                {"height", 36},
                                                {"fg_color", themed(tok::INFO)},
                                                {"hover_color", themed(tok::INFO_HOVER)},
                                                {"command", [this] {
                                                   if (commands_.upload_background) commands_.upload_background();
                                                 }}});
  w_.upload_background->pack({"-fill", "x", "-pady", pad2(4, 10)});
  body->add<th::Label>({{"text", "📱 二维码/图片（黑底显示）"}, {"font", themed_font(12)}, {"anchor", "w"}})
      ->pack({"-fill", "x"});
  w_.upload_qr = body->add<th::Button>({{"text", "📤 上传二维码/图片"},
                                        {"height", 36},
                                        {"fg_color", kUploadGreen},
                                        {"hover_color", kUploadGreenHover},
                                        {"command", [this] {
                                           if (commands_.upload_qr) commands_.upload_qr();
                                         }}});
  w_.upload_qr->pack({"-fill", "x", "-pady", pad2(4, 0)});
}

void PhantomQrPage::build_action_card(th::Widget& column) {
  auto* card = section_card(column, "⚡ 操作", tok::NEUTRAL.light.data(), tok::NEUTRAL.dark.data());
  auto* body = card->add<th::Frame>({{"fg_color", "transparent"}});
  body->pack({"-fill", "x", "-padx", 12, "-pady", pad2(0, 12)});
  // The three buttons differ only in text, colours and the member of PageCommands they call. The
  // pointer to member is captured by value because this parameter is gone by the time of a press,
  // and it is applied to commands_ at that moment. For the last button, `commands_.*command` is
  // commands_.clear.
  auto action = [&](const char* text, const tok::ColorPair& fill, const tok::ColorPair& hover,
                    std::function<void()> PageCommands::*command) {
    auto* b = body->add<th::Button>({{"text", text},
                                     {"height", 40},
                                     {"font", bold(13)},
                                     {"fg_color", themed(fill)},
                                     {"hover_color", themed(hover)},
                                     {"command", [this, command] {
                                        if (commands_.*command) (commands_.*command)();
                                      }}});
    b->pack({"-fill", "x", "-pady", pad2(0, 8)});
    return b;
  };
  // The page's main step in the deep green of the accent: the grey it had
  // read as a button switched off beside the green and red ones.
  w_.generate_phantom_qr =
      action("🎭 生成双层视觉图", tok::PRIMARY_ACTIVE, tok::PRIMARY_HOVER, &PageCommands::generate_phantom_qr);
  w_.save_result = action("💾 保存结果", tok::PRIMARY, tok::PRIMARY_HOVER, &PageCommands::save_result);
  w_.clear = action("🧹 清空", tok::DANGER, tok::DANGER_HOVER, &PageCommands::clear);
}

void PhantomQrPage::build_settings_card(th::Widget& column) {
  auto* card = section_card(column, "⚙️ 设置", nullptr, nullptr);
  auto* body = card->add<th::Frame>({{"fg_color", "transparent"}});
  body->pack({"-fill", "x", "-padx", 12, "-pady", pad2(0, 12)});
  w_.auto_resize = body->add<th::CheckBox>({{"text", "✨ 自动统一尺寸（居中对齐）"},
                                            {"font", themed_font(12)},
                                            {"command", [this] {
                                               // The state is read when the command runs, so the
                                               // receiver gets the box's value and need not keep
                                               // track of toggles itself.
                                               if (commands_.auto_resize_changed)
                                                 commands_.auto_resize_changed(w_.auto_resize->is_checked());
                                             }}});
  // The box starts ticked to match the module's config, which starts with auto_resize true. If one
  // default changes, the other has to follow, or the box will show a choice that is not the stored
  // one.
  w_.auto_resize->select();
  w_.auto_resize->pack({"-anchor", "w"});
  w_.auto_resize_hint = body->add<th::Label>({{"text", "💡 建议：保持开启，自动将二维码与背景对齐"},
                                               {"font", themed_font(11)},
                                               {"text_color", kGrey},
                                               {"anchor", "w"},
                                               {"justify", "left"},
                                               {"wraplength", 240}});
  w_.auto_resize_hint->pack({"-fill", "x", "-pady", pad2(6, 0)});
}

void PhantomQrPage::build_status_card(th::Widget& column) {
  auto* card = section_card(column, "📊 状态", nullptr, nullptr);
  w_.status = card->add<th::Label>({{"text", dual_layer::kStatusWaitingText},
                                    {"font", themed_font(11)},
                                    {"text_color", kGrey},
                                    {"anchor", "w"},
                                    {"justify", "left"},
                                    {"wraplength", 236},
                                    {"height", 0}});
  w_.status->pack({"-fill", "x", "-padx", 12, "-pady", pad2(0, 12)});
}

// ---------------------------------------------------------------------------
// PhantomQrView

std::string PhantomQrPage::qr_content() const { return w_.content ? w_.content->get() : std::string(); }

// The presenter composes the whole text, unit included; the page only displays it.
void PhantomQrPage::set_char_count(const std::string& text) {
  if (w_.char_count) w_.char_count->configure({{"text", text}});
}

// These three hand over the menu's text as it stands, so any conversion to a number is left to the
// caller. Without a menu they answer with the menu's starting choice.
std::string PhantomQrPage::level_text() const { return w_.level ? w_.level->get() : dual_layer::kDefaultQrLevelText; }
std::string PhantomQrPage::box_size_text() const { return w_.box_size ? w_.box_size->get() : "12"; }
std::string PhantomQrPage::border_text() const { return w_.border ? w_.border->get() : "4"; }

// The preview set is given the picture itself and not a finished thumbnail, which lets a later
// resize fit it again through refit.
void PhantomQrPage::show_preview(PreviewSlot slot, const imaging::Image& picture) { w_.previews.show(slot, picture); }

void PhantomQrPage::show_preview_text(PreviewSlot slot, const std::string& text) { w_.previews.show_text(slot, text); }

// The label and the main window's status bar are served in separate try blocks, so a failure in
// one does not keep the text from the other. Errors end here: a status message must not break the
// job that reports it.
void PhantomQrPage::set_status(const std::string& text) {
  try {
    if (w_.status && w_.status->alive()) w_.status->configure({{"text", text}});
  } catch (...) {
  }
  try {
    if (commands_.status_bar) commands_.status_bar(text);
  } catch (...) {
  }
}

void PhantomQrPage::set_busy(dual_layer::PhantomQrJob job, bool busy) {
  // The text box, the menus and the check box are not in this list, so they can still be changed
  // while a job runs.
  for (th::Button* b : {w_.generate_qr, w_.upload_background, w_.upload_qr, w_.generate_phantom_qr, w_.save_result,
                        w_.clear}) {
    // Each button has its own try block. One that fails or is already destroyed does not leave the
    // rest stuck in the wrong state.
    try {
      if (b && b->alive()) b->configure({{"state", busy ? "disabled" : "normal"}});
    } catch (...) {
    }
  }
  // This comes before the busy test because both cases need it: a finished job drops its window,
  // and a job that starts while another window is held replaces that one.
  progress_.reset();
  if (!busy) return;
  ui::themed::ProgressWindowOptions options;
  options.title = "双层视觉图";
  // There is no default case, so a new job kind would keep the option struct's own heading and
  // message until it gets a case here.
  switch (job) {
    case dual_layer::PhantomQrJob::Generate:
      options.heading = "🎭 正在生成双层视觉图";
      options.message = "正在合成背景与二维码...";
      break;
    case dual_layer::PhantomQrJob::Save:
      options.heading = "💾 正在保存结果";
      options.message = "正在写入文件...";
      break;
    case dual_layer::PhantomQrJob::Load:
      options.heading = "📤 正在加载图片";
      options.message = "正在读取图片...";
      break;
  }
  options.note = "请稍候";
  // The returned object is held in progress_ for as long as the job is busy; the next set_busy
  // call or the destructor lets it go. A job that ends within progress_delay_ms never shows its
  // window.
  progress_ = tools::progress_over(w_.design_area, options, progress_delay_ms);
}

}  // namespace kelvora::phantom_qr
