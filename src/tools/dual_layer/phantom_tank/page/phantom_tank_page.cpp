/*
 * Builds the widgets of the dual-background tool and changes them on the presenter's request,
 * holding no picture logic of its own. Control runs in a loop: a button calls its entry in
 * commands_, the presenter does the work, and its answer comes back through the view operations
 * below, which change labels, buttons and previews. The constructor fills w_ with pointers to the
 * widgets that later calls need; the rest are laid out and left alone. Previews are addressed by
 * slot and most buttons by TankButton, so a widget has to be registered while building before an
 * operation can reach it. Saving and loading share one delayed progress window.
 */
#include "tools/dual_layer/phantom_tank/page/phantom_tank_page.hpp"

#include "services/ui/theme_colors.hpp"
#include "ui/themed/image.hpp"
#include "ui/themed/themed.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::phantom_tank {

namespace th = kelvora::ui::themed;
namespace tok = kelvora::services::ui_theme;
using dual_layer::TankButton;
using dual_layer::TankSlot;
using tok::themed;
using tok::themed_font;

namespace {

// Gives Tk a two-element list, which -pady reads as the space above and the space below: pad2(14,
// 10) leaves 14 over the widget and 10 under it. A single number would pad both sides alike.
ui::tk::Word pad2(int a, int b) { return ui::tk::Word::list({std::to_string(a), std::to_string(b)}); }

const th::Color kFrameBorder{"#6b7280", "#9ca3af"};
const th::Color kPreviewFill{"gray90", "gray20"};
const th::Color kDarkCard{"gray20", "gray10"};
const th::Color kGrey{"gray40", "gray60"};

th::Font bold(int size) { return themed_font(size, "bold"); }

}  // namespace

// commands_ is set before any widget exists, and the widget callbacks capture `this`, so the page
// must stay at one address while they can fire. The design area comes first and leaves its frame
// in w_.design_area, which show_progress later uses as the place for its window.
PhantomTankPage::PhantomTankPage(th::Widget& design_parent, th::Widget& function_parent, PhantomTankCommands commands)
    : commands_(std::move(commands)) {
  build_design_area(design_parent);
  build_function_area(function_parent);
}

// Ends a pending or visible progress window before the rest of the page goes. The widgets are not
// deleted here: w_ holds plain pointers to children that were added to the parents' frames.
PhantomTankPage::~PhantomTankPage() { progress_.reset(); }

void PhantomTankPage::build_design_area(th::Widget& parent) {
  auto& t = parent.tk();
  auto* area = parent.add<th::Frame>({{"border_width", 2}, {"border_color", kFrameBorder}, {"corner_radius", 8}});
  w_.design_area = area;
  area->grid({"-row", 0, "-column", 0, "-sticky", "nsew"});
  // Both columns join the uniform group "halves" with equal weight, so they keep the same width
  // even when one preview's content is wider than the other's.
  t.run({"grid", "columnconfigure", area->path(), 0, "-weight", 1, "-uniform", "halves"});
  t.run({"grid", "columnconfigure", area->path(), 1, "-weight", 1, "-uniform", "halves"});

  area->add<th::Label>({{"text", "🎭 双背景图像预览中心"}, {"font", bold(22)}})
      ->grid({"-row", 0, "-column", 0, "-columnspan", 2, "-pady", pad2(14, 10)});
  struct Input {
    TankSlot slot;
    const char* title;
  };
  const Input inputs[] = {{TankSlot::Light, "☀️ 亮色视图 (白底显示)"}, {TankSlot::Dark, "🌙 暗色视图 (黑底显示)"}};
  // The index is also the grid column, so the order of `inputs` is the order on screen: light on
  // the left, dark on the right.
  for (int i = 0; i < 2; ++i) {
    auto* cell = area->add<th::Frame>({{"fg_color", "transparent"}});
    cell->grid({"-row", 1, "-column", i, "-sticky", "n", "-padx", 10, "-pady", 4});
    cell->add<th::Label>({{"text", inputs[i].title}, {"font", bold(14)}, {"text_color", themed(tok::INFO)}})
        ->pack({"-pady", pad2(2, 6)});
    auto* preview = cell->add<th::Label>({{"text", dual_layer::kTankInputWaiting},
                                          {"width", 250},
                                          {"height", 200},
                                          {"corner_radius", 8},
                                          {"fg_color", kPreviewFill},
                                          {"font", themed_font(13)}});
    preview->pack();
    // Registers the label under its slot; show_preview and show_preview_text find it through this
    // entry alone.
    w_.previews.add(inputs[i].slot, preview);
  }

  auto* results = area->add<th::Frame>({{"fg_color", "transparent"}});
  results->grid({"-row", 2, "-column", 0, "-columnspan", 2, "-sticky", "ew", "-padx", 10, "-pady", pad2(12, 4)});
  results->add<th::Label>({{"text", "✨ 双背景效果实时合成结果"}, {"font", bold(18)}})->pack({"-pady", pad2(2, 8)});
  // The three cards get a row frame with its own grid. Placed straight in `area`, they would have
  // to share its two equal columns.
  auto* row = results->add<th::Frame>({{"fg_color", "transparent"}});
  row->pack();
  struct Card {
    TankSlot slot;
    const char* title;
    th::Color card;
    th::Color title_colour;
    th::Color label_fill;
    const char* waiting;
  };
  // The two simulated pages need steady surroundings: the white card names white twice and its
  // text gray10 twice, so neither changes with the half of the colour pair in use. The label fill
  // equals the card fill in all three entries, which lets the preview blend into its card.
  const Card cards[] = {
      {TankSlot::Result, "原始合成图", kPreviewFill, th::Color("gray10", "gray90"), kPreviewFill,
       dual_layer::kTankResultWaiting},
      {TankSlot::ResultOnWhite, "模拟亮色背景", th::Color("white", "white"), th::Color("gray10", "gray10"),
       th::Color("white", "white"), dual_layer::kTankResultWaiting},
      {TankSlot::ResultOnBlack, "暗色背景", kDarkCard, th::Color("#E5E7EB", "#F3F4F6"), kDarkCard,
       dual_layer::kTankOnBlackWaiting},
  };
  for (int i = 0; i < 3; ++i) {
    const auto& c = cards[i];
    auto* cell = row->add<th::Frame>({{"fg_color", c.card}, {"corner_radius", 8}});
    cell->grid({"-row", 0, "-column", i, "-padx", 6, "-pady", 2});
    cell->add<th::Label>({{"text", c.title}, {"font", bold(13)}, {"text_color", c.title_colour}})
        ->pack({"-pady", pad2(6, 2)});
    auto* preview = cell->add<th::Label>({{"text", c.waiting},
                                          {"width", 160},
                                          {"height", 140},
                                          {"fg_color", c.label_fill},
                                          {"text_color", c.title_colour},
                                          {"font", themed_font(12)}});
    // No space above, since the title already leaves 2 below itself; 6 on the other sides keeps a
    // rim of the card visible.
    preview->pack({"-padx", 6, "-pady", pad2(0, 6)});
    w_.previews.add(c.slot, preview);
  }

  area->add<th::Label>({{"text", "💡 使用说明：上传亮色图片（白底显示）和暗色图片（黑底显示），生成双背景图像效果"},
                        {"font", themed_font(12)},
                        {"text_color", kGrey},
                        {"wraplength", 600}})
      ->grid({"-row", 3, "-column", 0, "-columnspan", 2, "-pady", pad2(8, 12)});
}

// Adds a titled card to the column and returns it with the title already packed, so whatever the
// caller packs next lands below the title. Cards stack in the order of the calls.
th::Frame* PhantomTankPage::section(th::Widget& column, const std::string& title) {
  auto* card = column.add<th::Frame>({{"corner_radius", 10}});
  card->pack({"-fill", "x", "-padx", 6, "-pady", pad2(0, 10)});
  card->add<th::Label>({{"text", title}, {"font", bold(14)}, {"anchor", "w"}})
      ->pack({"-fill", "x", "-padx", 12, "-pady", pad2(10, 6)});
  return card;
}

// Fills the column from top to bottom; since everything is packed, the order of the statements is
// the order on screen. Moving a block moves its card.
void PhantomTankPage::build_function_area(th::Widget& parent) {
  w_.column = parent.add<th::ScrollableFrame>({{"width", 280}, {"fg_color", "transparent"}});
  w_.column->grid({"-row", 0, "-column", 0, "-sticky", "nsew", "-padx", 0, "-pady", 2});
  auto& column = *w_.column;
  // Makes one full-width button for a member of PhantomTankCommands. The callback keeps the member
  // pointer and looks the function up in commands_ at each press; an empty entry makes the press
  // do nothing. `command` is captured by value because it is a parameter that is gone by the time
  // the button is pressed.
  auto button = [this](th::Widget& parent, const char* text, std::function<void()> PhantomTankCommands::*command,
                       th::Options extra = {}) {
    th::Options options = {{"text", text},
                           {"height", 38},
                           {"command", [this, command] {
                              if (commands_.*command) (commands_.*command)();
                            }}};
    // Extras are appended to the common options, not merged with them. The callers pass only
    // state, font and colours, so no key occurs twice beside text, height and command.
    for (auto& o : extra) options.push_back(std::move(o));
    auto* b = parent.add<th::Button>(options);
    b->pack({"-fill", "x", "-padx", 12, "-pady", pad2(2, 4)});
    return b;
  };
  auto note = [](th::Widget& parent, const char* text) {
    parent.add<th::Label>({{"text", text}, {"font", themed_font(11)}, {"text_color", kGrey}, {"anchor", "w"}})
        ->pack({"-fill", "x", "-padx", 14, "-pady", pad2(0, 8)});
  };

  auto* uploads = section(column, "📁 图片上传");
  w_.buttons[TankButton::UploadLight] = button(*uploads, dual_layer::kTankUploadLightText, &PhantomTankCommands::upload_light);
  note(*uploads, "（在白色背景下显示的图片）");
  w_.buttons[TankButton::UploadDark] = button(*uploads, dual_layer::kTankUploadDarkText, &PhantomTankCommands::upload_dark);
  note(*uploads, "（在黑色背景下显示的图片）");

  auto* actions = section(column, "🎛️ 操作控制");
  // Generate and Save start disabled and stay so until set_button_enabled turns them on, because
  // at this point there are neither inputs nor a result.
  w_.buttons[TankButton::Generate] = button(*actions, dual_layer::kTankGenerateText, &PhantomTankCommands::generate,
                                            {{"state", "disabled"}, {"font", bold(13)}});
  w_.buttons[TankButton::Save] = button(*actions, "💾 保存结果", &PhantomTankCommands::save, {{"state", "disabled"}});
  // Kept in w_.clear and not in the buttons map, so set_button_text and set_button_enabled cannot
  // reach it; it stays enabled.
  w_.clear = button(*actions, "🗑️ 清空重置", &PhantomTankCommands::clear,
                    {{"fg_color", themed(tok::DANGER)}, {"hover_color", themed(tok::DANGER_HOVER)}});
  // An empty frame that adds 6 of space under the last button of the card.
  actions->add<th::Frame>({{"fg_color", "transparent"}, {"height", 6}})->pack();

  auto* settings = section(column, "⚙️ 高级设置");
  // The callback reads w_.auto_resize when the box is clicked, long after this assignment has
  // finished, and passes on the state the box has then.
  w_.auto_resize = settings->add<th::CheckBox>({{"text", "自动调整图片尺寸"},
                                                {"font", themed_font(12)},
                                                {"command", [this] {
                                                   if (commands_.auto_resize_changed)
                                                     commands_.auto_resize_changed(w_.auto_resize->is_checked());
                                                 }}});
  // Starts ticked to agree with the module, whose configuration starts with auto_resize set to
  // true. Change both together.
  w_.auto_resize->select();
  w_.auto_resize->pack({"-anchor", "w", "-padx", 12, "-pady", pad2(0, 12)});

  auto* status = section(column, "📊 状态信息");
  // The column is 280 wide; 6 of card padding and 12 of label padding on each side leave at most
  // 244, so wrapping at 236 keeps long messages inside the card.
  w_.status = status->add<th::Label>({{"text", dual_layer::kTankStartStatus},
                                      {"font", themed_font(12)},
                                      {"anchor", "w"},
                                      {"justify", "left"},
                                      {"wraplength", 236}});
  w_.status->pack({"-fill", "x", "-padx", 12, "-pady", pad2(0, 12)});
}

// ---------------------------------------------------------------------------
// PhantomTankView

void PhantomTankPage::show_preview(TankSlot slot, const imaging::Image& picture) { w_.previews.show(slot, picture); }

void PhantomTankPage::show_preview_text(TankSlot slot, const std::string& text) { w_.previews.show_text(slot, text); }

// Uses find because operator[] would insert a null pointer for a button that was never registered.
// The alive() test covers a widget that Tk has already destroyed while the page still stands, so a
// late answer from the presenter is dropped.
void PhantomTankPage::set_button_text(TankButton button, const std::string& text) {
  auto it = w_.buttons.find(button);
  if (it != w_.buttons.end() && it->second->alive()) it->second->configure({{"text", text}});
}

void PhantomTankPage::set_button_enabled(TankButton button, bool enabled) {
  auto it = w_.buttons.find(button);
  if (it != w_.buttons.end() && it->second->alive())
    it->second->configure({{"state", enabled ? "normal" : "disabled"}});
}

void PhantomTankPage::set_status_text(const std::string& text) {
  if (w_.status && w_.status->alive()) w_.status->configure({{"text", text}});
}

// The status bar belongs to the main window, so the text goes out through a command instead of to
// a widget of the page.
void PhantomTankPage::set_status_bar(const std::string& text) {
  if (commands_.status_bar) commands_.status_bar(text);
}

// Saving and loading use the same progress_, so the latest call decides what is shown: switching
// either one off ends whichever window is up.
void PhantomTankPage::set_saving(bool saving) { show_progress(saving, "💾 正在保存结果", "正在写入文件..."); }

void PhantomTankPage::set_loading(bool loading) { show_progress(loading, "📷 正在加载图片", "正在读取图片..."); }

// The reset comes first in both directions. It ends the window when `on` is false, and when `on`
// is true it keeps a second window from standing beside the first.
void PhantomTankPage::show_progress(bool on, const std::string& heading, const std::string& message) {
  progress_.reset();
  if (!on) return;
  ui::themed::ProgressWindowOptions options;
  options.title = "双背景图像";
  options.heading = heading;
  options.message = message;
  options.note = "请稍候";
  // progress_delay_ms is read on each call, so a changed delay applies from the next save or load.
  progress_ = tools::progress_over(w_.design_area, options, progress_delay_ms);
}

}  // namespace kelvora::phantom_tank
