/*
 * Builds the collage's widgets in two places, a header with the drawing canvas and a scrolling
 * column of cards, and keeps pointers to them in w_. What the user does goes out through the
 * callbacks in commands_, which are tested for being empty at the moment of the action. State
 * comes back through the show_ and set_ methods, which write texts, slider positions and enabled
 * states into the widgets. The constructor builds both areas, so those methods can rely on the
 * fixed widgets; the layer rows alone are made, reused and destroyed as the list changes.
 */
#include "tools/collage/panel/collage_panel.hpp"

#include "services/ui/theme_colors.hpp"
#include "services/text/utf8_text.hpp"
#include "tools/framework/section_card.hpp"
#include "ui/themed/themed.hpp"
#include "ui/tk/tk.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

namespace kelvora::collage {

namespace th = kelvora::ui::themed;
namespace tok = kelvora::services::ui_theme;
using tok::themed;
using tok::themed_font;

namespace {

// A two-element Tk padding: the first number goes before the widget (left or top), the second
// after it.
ui::tk::Word pad2(int a, int b) { return ui::tk::Word::list({std::to_string(a), std::to_string(b)}); }

const th::Color kCardBorder{"#6b7280", "#9ca3af"};
const th::Color kGrey{"gray40", "gray60"};

th::Font bold(int size) { return themed_font(size, "bold"); }

}  // namespace

// Gives the label text for a background file, shortened to fit the card; an empty name gives an
// empty label.
std::string background_label_text(const std::string& file_name) {
  if (file_name.empty()) return "";
  // Decoded so that length and cut count characters and not bytes; cutting the UTF-8 text itself
  // could split a Chinese character.
  const std::u32string name = services::decode_utf8(file_name);
  // A name of 25 characters stays whole; one of 26 or more becomes its first 22 plus three dots,
  // 25 in all. The cut drops the extension.
  return "📄 " + (name.size() > 25 ? services::encode_utf8(name.substr(0, 22)) + "..." : file_name);
}

CollagePanel::CollagePanel(th::Widget& design_parent, th::Widget& function_parent, const CollageHeader& header,
                           CollagePanelCommands commands)
    : commands_(std::move(commands)), scope_(std::make_unique<ui::tk::Scope>(design_parent.tk())) {
  // commands_ and scope_ are set before this point, and must be: the builders bind keys through
  // scope_ and hand out references and pointers to members of commands_. Those handlers rely on
  // commands_ staying at its address while the widgets live.
  build_design_area(design_parent, header);
  build_function_area(function_parent);
}

namespace {
std::string canvas_size_text(int width, int height) {
  return "📐 " + std::to_string(width) + "×" + std::to_string(height) + "px";
}
}  // namespace

CollagePanel::~CollagePanel() = default;

void CollagePanel::build_design_area(th::Widget& parent, const CollageHeader& header) {
  auto& t = parent.tk();
  auto* area = parent.add<th::Frame>({{"fg_color", "transparent"}});
  w_.design_area = area;
  area->grid({"-row", 0, "-column", 0, "-sticky", "nsew"});
  t.run({"grid", "columnconfigure", area->path(), 0, "-weight", 1});
  // Row 1, the framed canvas, has the weight and takes the extra height; the header in row 0 keeps
  // its own.
  t.run({"grid", "rowconfigure", area->path(), 1, "-weight", 1});

  auto* head = area->add<th::Frame>({{"fg_color", "transparent"}});
  head->grid({"-row", 0, "-column", 0, "-sticky", "ew", "-padx", 10, "-pady", pad2(8, 4)});
  head->add<th::Label>({{"text", header.title}, {"font", bold(16)}})->pack({"-side", "left"});
  head->add<th::Label>({{"text", header.description}, {"font", themed_font(11)}, {"text_color", kGrey}})
      ->pack({"-side", "left", "-padx", pad2(12, 0)});
  head->add<th::Label>({{"text", "⚡ 流畅"}, {"font", themed_font(10)}, {"text_color", themed(tok::PRIMARY)}})
      ->pack({"-side", "right"});
  w_.canvas_size = head->add<th::Label>({{"text", canvas_size_text(header.canvas_width, header.canvas_height)},
                                        {"font", themed_font(11)},
                                        {"text_color", kGrey}});
  // Packed after the ⚡ label on the same side, so it stands to the left of that label, with the 12
  // on its right as the gap.
  w_.canvas_size->pack({"-side", "right", "-padx", pad2(0, 12)});

  auto* outer = area->add<th::Frame>({{"corner_radius", 12}, {"border_width", 3}, {"border_color", kCardBorder}});
  outer->grid({"-row", 1, "-column", 0, "-sticky", "nsew", "-padx", 6, "-pady", pad2(0, 6)});
  auto* inner = outer->add<th::Frame>({{"corner_radius", 10}, {"border_width", 2}, {"border_color", themed(tok::BORDER)}});
  inner->pack({"-fill", "both", "-expand", 1, "-padx", 6, "-pady", 6});
  w_.canvas_frame = inner;
  // The canvas colour is chosen once, at build time.
  const bool dark = th::get_appearance_mode() == "Dark";
  // The drawing surface is a plain Tk canvas, not a themed widget, so what is kept is its Tk path,
  // a child of the inner frame.
  w_.canvas = inner->path() + ".collage";
  // A border or highlight ring would be drawn inside the canvas window and cover its edge, so both
  // are 0. The 850 x 600 is the size it asks for; the pack options let it grow with the frame.
  t.run({"canvas", w_.canvas, "-background", dark ? "#1f2937" : "#f5f5f5", "-borderwidth", 0,
         "-highlightthickness", 0, "-width", 850, "-height", 600});
  t.run({"pack", w_.canvas, "-fill", "both", "-expand", 1, "-padx", 4, "-pady", 4});
}

// Adds a titled card to the column and returns the card for its content. right_label is an
// optional output: given a pointer, a grey label is put at the right of the card's head and stored
// there; given null, no label is made. mark passes the primary colour on to the card.
th::Frame* CollagePanel::section_card(th::Widget& column, const std::string& title, th::Label** right_label,
                                      const std::string& right_text, bool mark) {
  const auto made = tools::add_section_card(column, title,
                                              mark ? std::optional<th::Color>(themed(tok::PRIMARY)) : std::nullopt);
  if (right_label) {
    *right_label = made.head->add<th::Label>({{"text", right_text}, {"font", themed_font(12)}, {"text_color", kGrey}});
    (*right_label)->pack({"-side", "right"});
  }
  return made.card;
}

// The cards are packed into one column, so the order of these calls is their order on the screen.
void CollagePanel::build_function_area(th::Widget& parent) {
  w_.column = parent.add<th::ScrollableFrame>({{"width", 280}, {"fg_color", "transparent"}});
  w_.column->grid({"-row", 0, "-column", 0, "-sticky", "nsew", "-padx", 0, "-pady", 2});
  build_core_card(*w_.column);
  // Each of these three cards is stored before its builder runs, because the builder takes no
  // argument and adds its content to the card in w_.
  w_.transform_card = section_card(*w_.column, "🎛️ 变换控制", &w_.transform_target, "未选中", false);
  build_transform_card();
  w_.effects_card = section_card(*w_.column, "🎨 视觉效果", nullptr, "", false);
  build_effects_card();
  // The count is a starting text; set_layer_count replaces it.
  w_.layers_card = section_card(*w_.column, "📚 图层管理", &w_.layer_count, "0/20", false);
  build_layer_card();
}

namespace {

// A slider row: the slider and its value label at the right.
std::pair<th::Slider*, th::Label*> slider_row(th::Widget& body, double from, double to, int steps, double start,
                                              const std::string& shown, std::function<void(double)> command) {
  auto* row = body.add<th::Frame>({{"fg_color", "transparent"}});
  row->pack({"-fill", "x", "-pady", pad2(2, 2)});
  auto* value = row->add<th::Label>({{"text", shown}, {"width", 52}, {"font", themed_font(11, "bold")}});
  // Packed before the slider, so the value keeps its place at the right and the slider expands
  // into what remains.
  value->pack({"-side", "right"});
  auto* slider = row->add<th::Slider>({{"from_", from},
                                       {"to", to},
                                       {"number_of_steps", steps},
                                       {"width", 170},
                                       {"command", [command](double v) {
                                          // The command is copied into this handler, so it
                                          // outlives the call that made the row.
                                          if (command) command(v);
                                        }}});
  slider->set(start);
  slider->pack({"-side", "left", "-fill", "x", "-expand", 1});
  return {slider, value};
}

}  // namespace

// Fills the transform card: position entries, three sliders and the button that resets the
// perspective. show_transform later writes the selected layer's values into them.
void CollagePanel::build_transform_card() {
  auto* body = w_.transform_card->add<th::Frame>({{"fg_color", "transparent"}});
  body->pack({"-fill", "x", "-padx", 12, "-pady", pad2(0, 12)});
  auto heading = [&](const char* text) {
    body->add<th::Label>({{"text", text}, {"font", bold(13)}, {"anchor", "w"}})->pack({"-fill", "x", "-pady", pad2(6, 2)});
  };
  heading("📐 位置");
  auto* xy = body->add<th::Frame>({{"fg_color", "transparent"}});
  xy->pack({"-fill", "x"});
  // Return in either entry sends both texts as they were typed; reading them as numbers is up to
  // the command. The entries are looked up through w_ when the key is pressed, so this can be
  // defined before they exist.
  auto position = [this] {
    if (commands_.position_entered) commands_.position_entered(w_.x_entry->get(), w_.y_entry->get());
  };
  xy->add<th::Label>({{"text", "X:"}, {"font", themed_font(11)}})->pack({"-side", "left"});
  w_.x_entry = xy->add<th::Entry>({{"width", 80}, {"font", themed_font(11)}});
  w_.x_entry->pack({"-side", "left", "-padx", pad2(4, 10)});
  xy->add<th::Label>({{"text", "Y:"}, {"font", themed_font(11)}})->pack({"-side", "left"});
  w_.y_entry = xy->add<th::Entry>({{"width", 80}, {"font", themed_font(11)}});
  w_.y_entry->pack({"-side", "left", "-padx", pad2(4, 0)});
  for (th::Entry* e : {w_.x_entry, w_.y_entry}) {
    e->insert(0, "0");
    (void)scope_->bind(e->entry_path(), "<Return>", position);
  }
  auto call = [](const std::function<void(double)>& fn) {
    // The handler holds a reference to the member of commands_, not a copy. Pass it a member of
    // exactly this function type: a temporary would be gone by the time the slider moves.
    return [&fn](double v) {
      if (fn) fn(v);
    };
  };
  heading("🔄 旋转");
  // The text given here must agree with the start value, as the slider row does not derive one
  // from the other.
  std::tie(w_.rotation, w_.rotation_value) = slider_row(*body, -180, 180, 0, 0, "0°", call(commands_.rotation_changed));
  heading("📏 缩放");
  // The range 0.1 to 5.0 is the one nudge_scale clamps to, so a nudged scale still has a place on
  // the slider.
  std::tie(w_.scale, w_.scale_value) = slider_row(*body, 0.1, 5.0, 0, 1.0, "100%", call(commands_.scale_changed));
  heading("🌟 透明度");
  std::tie(w_.opacity, w_.opacity_value) = slider_row(*body, 0.0, 1.0, 0, 1.0, "100%", call(commands_.opacity_changed));
  heading("🔄 透视变换");
  body->add<th::Label>({{"text", "💡 拖动橙色控制点调整透视\n选中图层后自动显示4个控制点"},
                        {"font", themed_font(10)},
                        {"text_color", kGrey},
                        {"anchor", "w"},
                        {"justify", "left"}})
      ->pack({"-fill", "x"});
  // Disabled until show_transform reports a layer whose perspective was edited.
  w_.reset_perspective = body->add<th::Button>({{"text", "重置透视"},
                                                {"height", 30},
                                                {"state", "disabled"},
                                                {"fg_color", themed(tok::NEUTRAL)},
                                                {"hover_color", themed(tok::NEUTRAL_HOVER)},
                                                {"command", [this] {
                                                   if (commands_.reset_perspective) commands_.reset_perspective();
                                                 }}});
  w_.reset_perspective->pack({"-fill", "x", "-pady", pad2(6, 0)});
}

void CollagePanel::build_effects_card() {
  auto* body = w_.effects_card->add<th::Frame>({{"fg_color", "transparent"}});
  body->pack({"-fill", "x", "-padx", 12, "-pady", pad2(0, 12)});
  auto label = [&](const char* text) {
    body->add<th::Label>({{"text", text}, {"font", themed_font(12)}, {"anchor", "w"}})->pack({"-fill", "x", "-pady", pad2(4, 0)});
  };
  label("混合模式:");
  // The command receives the label shown in the menu, not the name of the blend mode; show_effects
  // translates in the other direction.
  w_.blend = body->add<th::OptionMenu>({{"values", std::vector<std::string>{"正常", "干扰融合"}},
                                        {"command", [this](const std::string& v) {
                                           if (commands_.blend_changed) commands_.blend_changed(v);
                                         }}});
  w_.blend->set("正常");
  w_.blend->pack({"-fill", "x"});
  auto call = [](const std::function<void(double)>& fn) {
    return [&fn](double v) {
      if (fn) fn(v);
    };
  };
  label("边缘淡化:");
  // 50 steps over 0 to 50 make whole pixels.
  std::tie(w_.edge_fade, w_.edge_fade_value) = slider_row(*body, 0, 50, 50, 0, "0", call(commands_.edge_fade_changed));
  label("圆角半径:");
  // Starts at 1, the same corner radius a new material gets when the configuration names none.
  std::tie(w_.corner_radius, w_.corner_radius_value) =
      slider_row(*body, 0, 50, 50, 1, "1", call(commands_.corner_radius_changed));
  label("融合强度:");
  // 100 steps over 0 to 1 move by 0.01, which matches the two decimals of the value label.
  std::tie(w_.strength, w_.strength_value) = slider_row(*body, 0.0, 1.0, 100, 1.0, "1.00", call(commands_.strength_changed));
  // Strength is off while the menu shows 正常; show_effects turns it on for 干扰融合.
  w_.strength->configure({{"state", "disabled"}});
  body->add<th::Label>({{"text", "💡 圆角半径 / 边缘淡化单位：像素；效果只作用于【当前选中图层】\n"
                                 "（点画布空白会取消选中，此时会自动选中最上层再应用）"},
                        {"font", themed_font(10)},
                        {"text_color", kGrey},
                        {"anchor", "w"},
                        {"justify", "left"},
                        {"wraplength", 280}})
      ->pack({"-fill", "x", "-pady", pad2(6, 0)});
}

void CollagePanel::build_layer_card() {
  auto* body = w_.layers_card->add<th::Frame>({{"fg_color", "transparent"}});
  body->pack({"-fill", "x", "-padx", 12, "-pady", pad2(0, 12)});
  auto* search = body->add<th::Frame>({{"fg_color", "transparent"}});
  search->pack({"-fill", "x"});
  search->add<th::Label>({{"text", "🔍"}, {"font", themed_font(12)}})->pack({"-side", "left"});
  w_.search = search->add<th::Entry>({{"placeholder_text", "搜索图层..."}, {"font", themed_font(11)}});
  w_.search->pack({"-side", "left", "-fill", "x", "-expand", 1, "-padx", 4});
  (void)scope_->bind(w_.search->entry_path(), "<KeyRelease>", [this] {
    // search_text is used and not the entry's raw text, so the placeholder is not taken for a
    // query.
    if (commands_.search_changed) commands_.search_changed(search_text());
  });
  w_.search_clear = search->add<th::Button>({{"text", "✖"},
                                             {"width", 28},
                                             {"height", 28},
                                             {"fg_color", "transparent"},
                                             {"text_color", kGrey},
                                             {"command", [this] {
                                                // The button does not empty the entry itself; that
                                                // takes a call to clear_search.
                                                if (commands_.search_cleared) commands_.search_cleared();
                                              }}});
  w_.search_clear->pack({"-side", "left"});
  w_.list = body->add<th::ScrollableFrame>({{"height", 150}, {"fg_color", "transparent"}});
  w_.list->pack({"-fill", "x", "-pady", pad2(6, 6)});

  // One line of the button table: where to store the button, which command it runs and which of
  // the three rows it goes in. Without colours the button keeps its default look.
  struct ButtonRow {
    const char* text;
    th::Button** field;
    // A pointer to the member of commands_, so the function is looked up at the click and may be
    // empty.
    std::function<void()>* command;
    int row;
    std::optional<std::pair<th::Color, th::Color>> colours;
  };
  const std::pair<th::Color, th::Color> danger{themed(tok::DANGER), themed(tok::DANGER_HOVER)};
  const std::pair<th::Color, th::Color> grey{themed(tok::NEUTRAL), themed(tok::NEUTRAL_HOVER)};
  const std::pair<th::Color, th::Color> accent{themed(tok::ACCENT), themed(tok::ACCENT_HOVER)};
  // The order within a row is the order from left to right. The captions of 显示 and 解锁 are starting
  // texts that show_layer_buttons replaces once a layer is selected.
  const ButtonRow buttons[] = {
      {"⬆️ 上移", &w_.up, &commands_.move_up, 0, std::nullopt},
      {"⬇️ 下移", &w_.down, &commands_.move_down, 0, std::nullopt},
      {"📋 复制", &w_.copy, &commands_.duplicate, 0, std::nullopt},
      {"👁️ 显示", &w_.visibility, &commands_.toggle_visibility, 1, std::nullopt},
      {"🔓 解锁", &w_.lock, &commands_.toggle_lock, 1, std::nullopt},
      {"🗑️ 删除", &w_.remove, &commands_.delete_layer, 1, danger},
      {"↶ 撤销", &w_.undo, &commands_.undo, 2, grey},
      {"↷ 重做", &w_.redo, &commands_.redo, 2, grey},
      {"🧹 清空", &w_.clear, &commands_.clear_all, 2, accent},
  };
  // The three frames are made before the buttons, so the rows stack by number whatever the order
  // of the table.
  th::Frame* rows[3] = {};
  for (int r = 0; r < 3; ++r) {
    rows[r] = body->add<th::Frame>({{"fg_color", "transparent"}});
    rows[r]->pack({"-fill", "x", "-pady", pad2(2, 2)});
  }
  for (const ButtonRow& b : buttons) {
    // The buttons start disabled, since there is no layer and no history to act on until
    // show_layer_buttons says so.
    th::Options options{{"text", b.text},
                        {"height", 30},
                        {"width", 70},
                        {"font", themed_font(11)},
                        {"state", "disabled"},
                        {"command", [command = b.command] {
                           if (*command) (*command)();
                         }}};
    if (b.colours) {
      options.push_back({"fg_color", b.colours->first});
      options.push_back({"hover_color", b.colours->second});
    }
    *b.field = rows[b.row]->add<th::Button>(options);
    (*b.field)->pack({"-side", "left", "-fill", "x", "-expand", 1, "-padx", 2});
  }
  // Called with no rows to create the hint label, so a new panel already tells the user how to
  // begin.
  show_layer_rows({}, "暂无图层\n点击\"添加素材\"开始创作");
}

// Writes one layer's transform into the card. Without a view just the title and the reset button
// change; the entries and sliders keep their last values.
void CollagePanel::show_transform(const std::optional<TransformView>& view) {
  if (!view) {
    set_transform_target("未选中");
    w_.reset_perspective->configure({{"state", "disabled"}});
    return;
  }
  set_transform_target(view->id);
  // The entry is emptied first, because insert adds to what is there. Positions are cut toward
  // zero: 12.9 shows as 12 and -3.7 as -3.
  for (auto [entry, value] : {std::make_pair(w_.x_entry, view->x), std::make_pair(w_.y_entry, view->y)}) {
    entry->delete_text(0, "end");
    entry->insert(0, std::to_string(static_cast<long long>(std::trunc(value))));
  }
  w_.rotation->set(view->rotation);
  w_.rotation_value->configure({{"text", std::to_string(static_cast<int>(view->rotation)) + "°"}});
  show_scale(view->scale);
  w_.opacity->set(view->opacity);
  w_.opacity_value->configure({{"text", std::to_string(static_cast<int>(view->opacity * 100)) + "%"}});
  w_.reset_perspective->configure({{"state", view->perspective_edited ? "normal" : "disabled"}});
}

void CollagePanel::show_scale(double scale) {
  w_.scale->set(scale);
  // The small addition makes up for binary rounding before the cut to a whole number: 1.15 * 100
  // comes out just under 115 and would otherwise show as 114%.
  w_.scale_value->configure({{"text", std::to_string(static_cast<int>(scale * 100 + 1e-9)) + "%"}});
}

void CollagePanel::show_effects(const EffectView& view) {
  // The model's name for this mode differs from the menu's label. Any other mode is shown as 正常.
  const bool multiply = view.blend_mode == "正片叠底";
  w_.blend->set(multiply ? "干扰融合" : "正常");
  w_.edge_fade->set(view.edge_fade);
  w_.edge_fade_value->configure({{"text", std::to_string(view.edge_fade)}});
  w_.corner_radius->set(view.corner_radius);
  w_.corner_radius_value->configure({{"text", std::to_string(view.corner_radius)}});
  w_.strength->set(view.strength);
  char text[16];
  // Two decimals, so 0.5 reads 0.50; snprintf cuts the text at the buffer's size and does not
  // write past it.
  std::snprintf(text, sizeof text, "%.2f", view.strength);
  w_.strength_value->configure({{"text", text}});
  // Strength can be set just in the mode that uses it.
  w_.strength->configure({{"state", multiply ? "normal" : "disabled"}});
}

// Matches the row widgets to the given list: surplus rows go from the end, kept rows are refilled,
// missing ones are added. With 5 rows shown and 3 given, two are destroyed and three refilled; a
// later list of 4 then creates one.
void CollagePanel::show_layer_rows(const std::vector<LayerRow>& rows, const std::string& empty_hint) {
  auto& content = w_.list->content();
  // Rows are kept and filled anew: a new window costs a round of requests
  // to the X server (and an input context), far more than new texts.
  while (w_.rows.size() > rows.size()) {
    // Destroying the frame takes the widgets inside it along. A frame that is already gone is
    // skipped, but its record is still dropped.
    if (w_.rows.back().frame && w_.rows.back().frame->alive()) w_.rows.back().frame->destroy();
    w_.rows.pop_back();
  }
  // The loop above has removed every row by now, so the hint stands alone in the list. A hint that
  // already exists gets the new text instead of a second label.
  if (rows.empty()) {
    if (w_.list_hint && w_.list_hint->alive()) {
      w_.list_hint->configure({{"text", empty_hint}});
    } else {
      w_.list_hint = content.add<th::Label>({{"text", empty_hint}, {"font", themed_font(11)}, {"text_color", kGrey}});
      w_.list_hint->pack({"-fill", "x", "-pady", 20});
    }
    return;
  }
  if (w_.list_hint && w_.list_hint->alive()) w_.list_hint->destroy();
  // Cleared after the destruction, so that the next empty list makes a new label and does not
  // touch the old one.
  w_.list_hint = nullptr;
  for (size_t i = 0; i < rows.size(); ++i) {
    // i grows by one, so a missing row is just the one at the end, and index and position agree.
    // push_back can move the records in memory, so the row's handlers look it up by index and keep
    // no pointer to it.
    if (i == w_.rows.size()) w_.rows.push_back(make_layer_row(i));
    fill_layer_row(w_.rows[i], rows[i]);
  }
}

// Builds the empty widgets of one row and connects them. index must be the position the row will
// take in w_.rows, because its handlers find their layer through it; fill_layer_row supplies the
// texts and the picture.
CollagePanel::Widgets::Row CollagePanel::make_layer_row(size_t index) {
  auto& content = w_.list->content();
  // The id the row shows when the command runs.
  auto shown_id = [this, index]() -> std::optional<std::string> {
    // A row that has been dropped from the list has no id, and its handlers then do nothing.
    if (index >= w_.rows.size()) return std::nullopt;
    // Returned as a copy: the command may cause the rows to be refilled, which overwrites this id
    // while the command still uses it.
    return w_.rows[index].id;
  };
  Widgets::Row row;
  row.frame = content.add<th::Frame>({{"height", 60}, {"corner_radius", 8}, {"fg_color", th::Color("#f8fafc", "#1e293b")}});
  row.frame->pack({"-fill", "x", "-pady", 2});
  row.thumbnail = row.frame->add<th::Label>({{"text", ""}, {"width", 45}, {"height", 45}});
  row.thumbnail->pack({"-side", "left", "-padx", 6, "-pady", 6});
  auto* buttons = row.frame->add<th::Frame>({{"fg_color", "transparent"}});
  // The buttons are packed before the texts, so a long name takes the space that is left and does
  // not push them out.
  buttons->pack({"-side", "right", "-padx", 4});
  row.eye = buttons->add<th::Button>({{"text", ""}, {"width", 28}, {"height", 24}, {"command", [this, shown_id] {
                                        if (auto id = shown_id(); id && commands_.row_eye) commands_.row_eye(*id);
                                      }}});
  row.eye->pack({"-pady", pad2(2, 1)});
  row.remove = buttons->add<th::Button>({{"text", "🗑️"},
                                         {"width", 28},
                                         {"height", 24},
                                         {"fg_color", themed(tok::DANGER)},
                                         {"hover_color", themed(tok::DANGER_HOVER)},
                                         {"command", [this, shown_id] {
                                            if (auto id = shown_id(); id && commands_.row_delete) commands_.row_delete(*id);
                                          }}});
  row.remove->pack({"-pady", pad2(1, 2)});
  auto* texts = row.frame->add<th::Frame>({{"fg_color", "transparent"}});
  texts->pack({"-side", "left", "-fill", "x", "-expand", 1});
  row.name = texts->add<th::Label>({{"text", ""}, {"font", bold(12)}, {"anchor", "w"}});
  row.name->pack({"-fill", "x"});
  row.status = texts->add<th::Label>({{"text", ""}, {"font", themed_font(10)}, {"anchor", "w"}, {"text_color", kGrey}});
  row.status->pack({"-fill", "x"});
  // Tk sends a click to the widget under the pointer and not to the frame around it, so the labels
  // are bound as well as the frame. The two buttons are left out, so that using them does not also
  // select the layer.
  for (th::Widget* w : std::initializer_list<th::Widget*>{row.frame, row.thumbnail, row.name, row.status})
    (void)scope_->bind(w->path(), "<Button-1>", [this, shown_id] {
      if (auto id = shown_id(); id && commands_.row_selected) commands_.row_selected(*id);
    });
  return row;
}

// Writes one layer into a row, changing just the widgets whose content differs. The shown_ fields
// and id remember what the widgets display, so they must be updated together with them.
void CollagePanel::fill_layer_row(Widgets::Row& row, const LayerRow& view) {
  // No remembered picture marks a row that was not filled yet, and then everything is written. A
  // row given an empty picture stays in this state and is written in full again next time.
  const bool fresh = row.shown_thumbnail.empty();
  if (fresh || row.shown_current != view.current) {
    row.frame->configure({{"fg_color", view.current ? th::Color("#dbeafe", "#047857") : th::Color("#f8fafc", "#1e293b")}});
    row.shown_current = view.current;
  }
  const cv::Mat& picture = view.thumbnail.mat;
  // Size and type are compared first because cv::norm needs them equal. NORM_INF is the largest
  // difference of any value, so 0 means the same picture, and a single value off by 1 is enough to
  // replace it.
  const bool same_picture = !fresh && picture.size() == row.shown_thumbnail.size() &&
                            picture.type() == row.shown_thumbnail.type() &&
                            cv::norm(picture, row.shown_thumbnail, cv::NORM_INF) == 0;
  if (!same_picture) {
    row.thumbnail->configure({{"image", th::ThemedImage::create(view.thumbnail)}});
    // Cloned because copying a cv::Mat shares its pixels; a later change to the caller's picture
    // would change the remembered one too, and the comparison would miss it.
    row.shown_thumbnail = picture.clone();
  }
  if (fresh || row.id != view.id) row.name->configure({{"text", view.id}});
  // Set after the comparison above, which needs the old id. The row's clicks act on this value
  // from now on.
  row.id = view.id;
  if (fresh || row.shown_eye != view.eye) row.eye->configure({{"text", view.eye}});
  row.shown_eye = view.eye;
  if (fresh || row.shown_status != view.status) row.status->configure({{"text", view.status}});
  row.shown_status = view.status;
}

// Enables the buttons under the list. Six of them need a selected layer, clearing needs at least
// one layer, and undo and redo follow the history whatever is selected.
void CollagePanel::show_layer_buttons(const LayerButtonsView& v) {
  const auto state = [](bool on) { return on ? "normal" : "disabled"; };
  for (th::Button* b : {w_.up, w_.down, w_.copy, w_.visibility, w_.lock, w_.remove})
    b->configure({{"state", state(v.has_current)}});
  if (v.has_current) {
    // The captions name what a click will do, not the present state: a visible layer offers 隐藏, a
    // locked one 解锁. With no layer selected they keep their last text.
    w_.visibility->configure({{"text", v.current_visible ? "🙈 隐藏" : "👁️ 显示"}});
    w_.lock->configure({{"text", v.current_locked ? "🔓 解锁" : "🔒 锁定"}});
  }
  w_.clear->configure({{"state", state(v.has_layers)}});
  w_.undo->configure({{"state", state(v.can_undo)}});
  w_.redo->configure({{"state", state(v.can_redo)}});
}

// The user's search text; while the placeholder is displayed it counts as empty.
std::string CollagePanel::search_text() const {
  return w_.search->showing_placeholder() ? std::string() : w_.search->get();
}

// Emptying the entry from code releases no key, so the search command does not run; the caller has
// to refresh the list.
void CollagePanel::clear_search() { w_.search->delete_text(0, "end"); }

// Builds the first card: background, materials, snapping and saving. It is the one card that is
// marked with the primary colour.
void CollagePanel::build_core_card(th::Widget& column) {
  auto* card = section_card(column, "⚙️ 核心操作", nullptr, "", true);
  auto* body = card->add<th::Frame>({{"fg_color", "transparent"}});
  body->pack({"-fill", "x", "-padx", 12, "-pady", pad2(0, 12)});
  auto heading = [&](const char* text) {
    body->add<th::Label>({{"text", text}, {"font", bold(13)}, {"anchor", "w"}})
        ->pack({"-fill", "x", "-pady", pad2(6, 4)});
  };
  auto call = [](const std::function<void()>& fn) {
    // As in the other cards, the handler refers to the member of commands_ and tests it at the
    // click.
    return [&fn] {
      if (fn) fn();
    };
  };

  heading("📁 背景图上传");
  auto* row = body->add<th::Frame>({{"fg_color", "transparent"}});
  row->pack({"-fill", "x"});
  w_.background_button = row->add<th::Button>({{"text", "🖼️ 背景图"},
                                               {"height", 34},
                                               {"font", bold(12)},
                                               {"command", call(commands_.upload_background)}});
  w_.background_button->pack({"-side", "left", "-fill", "x", "-expand", 1});
  // Disabled at first, as there is no background to delete; set_background_delete_enabled switches
  // it.
  w_.background_delete = row->add<th::Button>({{"text", "🗑️"},
                                               {"width", 40},
                                               {"height", 34},
                                               {"fg_color", themed(tok::DANGER)},
                                               {"hover_color", themed(tok::DANGER_HOVER)},
                                               {"state", "disabled"},
                                               {"command", call(commands_.delete_background)}});
  w_.background_delete->pack({"-side", "left", "-padx", pad2(6, 0)});
  // Empty until set_background_name fills it with the shortened file name.
  w_.background_name = body->add<th::Label>({{"text", ""}, {"font", themed_font(11)}, {"text_color", kGrey}, {"anchor", "w"}});
  w_.background_name->pack({"-fill", "x", "-pady", pad2(4, 2)});
  auto* fit_row = body->add<th::Frame>({{"fg_color", "transparent"}});
  fit_row->pack({"-fill", "x", "-pady", pad2(2, 4)});
  fit_row->add<th::Label>({{"text", "适应:"}, {"font", themed_font(11)}})->pack({"-side", "left"});
  w_.fit_menu = fit_row->add<th::OptionMenu>(
      {{"values", std::vector<std::string>{"适应", "充满", "拉伸"}},
       {"width", 120},
       {"command", [this](const std::string& value) {
          // The label itself is passed on, so whoever handles the command must know these three
          // texts; set_fit_label expects one of them in return.
          if (commands_.fit_changed) commands_.fit_changed(value);
        }}});
  w_.fit_menu->set("适应");
  w_.fit_menu->pack({"-side", "left", "-padx", pad2(8, 0)});

  heading("🖼️ 素材图片上传");
  auto* materials = body->add<th::Frame>({{"fg_color", "transparent"}});
  materials->pack({"-fill", "x"});
  w_.material_button = materials->add<th::Button>({{"text", "➕ 素材"},
                                                   {"height", 34},
                                                   {"font", bold(12)},
                                                   {"command", call(commands_.upload_material)}});
  w_.material_button->pack({"-side", "left", "-fill", "x", "-expand", 1});
  w_.batch_button = materials->add<th::Button>({{"text", "📁 批量"},
                                                {"height", 34},
                                                {"font", bold(12)},
                                                {"fg_color", themed(tok::NEUTRAL)},
                                                {"hover_color", themed(tok::NEUTRAL_HOVER)},
                                                {"command", call(commands_.batch_upload_materials)}});
  w_.batch_button->pack({"-side", "left", "-fill", "x", "-expand", 1, "-padx", pad2(6, 0)});

  heading("🧠 智能辅助");
  auto* snap_row = body->add<th::Frame>({{"fg_color", "transparent"}});
  snap_row->pack({"-fill", "x"});
  w_.snap = snap_row->add<th::CheckBox>({{"text", "磁性对齐"}, {"font", themed_font(12)}, {"command", [this] {
                                           // The box is read at the click through w_.snap, which
                                           // has been assigned by then, and the command gets the
                                           // state it now shows.
                                           if (commands_.snap_toggled) commands_.snap_toggled(w_.snap->is_checked());
                                         }}});
  w_.snap->pack({"-side", "left"});
  snap_row->add<th::Label>({{"text", "(拖动时自动对齐中心线)"}, {"font", themed_font(10)}, {"text_color", kGrey}})
      ->pack({"-side", "left", "-padx", pad2(6, 0)});
  body->add<th::Label>({{"text", "💡 拖动素材调整位置 | 右键显示菜单 | Del键删除"},
                        {"font", themed_font(10)},
                        {"text_color", kGrey},
                        {"anchor", "w"},
                        {"justify", "left"},
                        {"wraplength", 240}})
      ->pack({"-fill", "x", "-pady", pad2(4, 0)});

  heading("💾 保存拼图");
  build_save_controls(*body);
}

void CollagePanel::build_save_controls(th::Widget& body) {
  // Tcl variables are shared by the whole interpreter, so each panel numbers its own. Under one
  // common name, choosing a format in one panel would change it in another.
  static int panels = 0;
  w_.format_variable = "kelvora_collage_export_format_" + std::to_string(++panels);
  // Set before the radio buttons are made, so PNG is selected from the start and export_format has
  // a value to read.
  body.tk().set_var("::" + w_.format_variable, "PNG");
  // The info colour of the appearance in force now; it does not follow a switch.
  const std::string mode = th::get_appearance_mode();
  const th::Color info(std::string(tok::pick(tok::INFO, mode)));
  const th::Color info_hover(std::string(tok::pick(tok::INFO_HOVER, mode)));
  body.add<th::Label>({{"text", "格式:"}, {"font", bold(11)}, {"anchor", "w"}})->pack({"-fill", "x"});
  auto* formats = body.add<th::Frame>({{"fg_color", "transparent"}});
  formats->pack({"-fill", "x", "-pady", pad2(2, 4)});
  w_.format_png = formats->add<th::RadioButton>({{"text", "PNG"},
                                                 {"value", "PNG"},
                                                 {"variable", w_.format_variable},
                                                 {"fg_color", info},
                                                 {"hover_color", info_hover},
                                                 {"font", themed_font(11)}});
  w_.format_png->pack({"-side", "left"});
  // The caption says JPEG but the stored value is JPG, which is the text export_format compares
  // with. The two buttons exclude each other through the shared variable.
  w_.format_jpeg = formats->add<th::RadioButton>({{"text", "JPEG"},
                                                  {"value", "JPG"},
                                                  {"variable", w_.format_variable},
                                                  {"fg_color", info},
                                                  {"hover_color", info_hover},
                                                  {"font", themed_font(11)}});
  w_.format_jpeg->pack({"-side", "left", "-padx", pad2(16, 0)});
  auto* quality = body.add<th::Frame>({{"fg_color", "transparent"}});
  quality->pack({"-fill", "x", "-pady", pad2(2, 6)});
  quality->add<th::Label>({{"text", "质量:"}, {"font", themed_font(10)}, {"text_color", kGrey}})->pack({"-side", "left"});
  // 40 steps over 60 to 100 make one step per quality unit.
  w_.quality = quality->add<th::Slider>({{"from_", 60},
                                         {"to", 100},
                                         {"number_of_steps", 40},
                                         {"width", 150},
                                         {"button_color", info},
                                         {"button_hover_color", info_hover},
                                         {"progress_color", info},
                                         {"command", [this](double v) {
                                            // The value label is created after the slider, so this
                                            // handler may run only once building is finished. The
                                            // set call below it must therefore not trigger the
                                            // command.
                                            w_.quality_value->configure({{"text", std::to_string(int(v))}});
                                          }}});
  w_.quality->set(100);
  w_.quality->pack({"-side", "left", "-padx", pad2(6, 6)});
  w_.quality_value = quality->add<th::Label>({{"text", "100"}, {"font", bold(11)}, {"width", 32}});
  w_.quality_value->pack({"-side", "left"});
  w_.save_button = body.add<th::Button>({{"text", "💾 保存作品"},
                                         {"height", 36},
                                         {"font", bold(12)},
                                         {"fg_color", themed(tok::ACCENT)},
                                         {"hover_color", themed(tok::ACCENT_HOVER)},
                                         {"command", [this] {
                                            if (commands_.save) commands_.save();
                                          }}});
  w_.save_button->pack({"-fill", "x", "-pady", pad2(4, 0)});
}

// Gives JPG when the variable holds exactly that; PNG covers the rest, including a variable that
// cannot be read.
std::string CollagePanel::export_format() const {
  auto v = w_.format_png->tk().get_var("::" + w_.format_variable);
  return v && *v == "JPG" ? "JPG" : "PNG";
}

// Cut to a whole number like the label beside the slider, so 87.9 is shown and exported as 87,
// then held within 60 to 100.
int CollagePanel::export_quality() const { return std::clamp(int(w_.quality->get()), 60, 100); }

void CollagePanel::set_canvas_size(int width, int height) {
  if (w_.canvas_size) w_.canvas_size->configure({{"text", canvas_size_text(width, height)}});
}

// Takes the full name and shortens it for display; an empty name clears the label.
void CollagePanel::set_background_name(const std::string& file_name) {
  w_.background_name->configure({{"text", background_label_text(file_name)}});
}

void CollagePanel::set_background_delete_enabled(bool enabled) {
  w_.background_delete->configure({{"state", enabled ? "normal" : "disabled"}});
}

void CollagePanel::set_fit_label(const std::string& label) { w_.fit_menu->set(label); }

void CollagePanel::set_transform_target(const std::string& text) {
  w_.transform_target->configure({{"text", text}});
}

void CollagePanel::set_layer_count(const std::string& text) { w_.layer_count->configure({{"text", text}}); }

}  // namespace kelvora::collage
