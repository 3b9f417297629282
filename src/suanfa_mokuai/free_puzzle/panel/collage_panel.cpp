/*
 * Builds the collage tool's widgets in one pass from the constructor and keeps plain pointers to
 * those that change later. Input flows outwards: a button, the fit menu or the snap box calls the
 * matching function in the stored commands, and an empty one is skipped. Output flows inwards: the
 * setters write text or state into the kept widgets and call no command themselves. The widgets
 * are created under the two parents passed in, so the pointers hold only while those parents keep
 * their children.
 */
#include "suanfa_mokuai/free_puzzle/panel/collage_panel.hpp"

#include "gongju_mokuai/ui/theme_colors.hpp"
#include "gongju_mokuai/utf8_text.hpp"
#include "suanfa_mokuai/framework/section_card.hpp"
#include "ui/themed/themed.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::free_puzzle {

namespace th = kelvora::ui::themed;
namespace tok = kelvora::services::ui_theme;
using tok::themed;
using tok::themed_font;

namespace {

// Tk's two-value padding: left and right for -padx, top and bottom for -pady. pad2(8, 4) under
// -pady leaves 8 above and 4 below.
ui::tk::Word pad2(int a, int b) { return ui::tk::Word::list({std::to_string(a), std::to_string(b)}); }

const th::Color kCardBorder{"#6b7280", "#9ca3af"};
const th::Color kGrey{"gray40", "gray60"};

th::Font bold(int size) { return themed_font(size, "bold"); }

}  // namespace

std::string background_label_text(const std::string& file_name) {
  if (file_name.empty()) return "";
  // Length is counted in code points, not bytes, so a cut never falls inside a multi-byte
  // character. A 25-character name is shown whole; one of 26 becomes its first 22 plus "...",
  // again 25 in all.
  const std::u32string name = services::decode_utf8(file_name);
  return "📄 " + (name.size() > 25 ? services::encode_utf8(name.substr(0, 22)) + "..." : file_name);
}

// The commands are moved into the member before anything is built, because the button handlers
// refer to that member and not to the emptied parameter.
CollagePanel::CollagePanel(th::Widget& design_parent, th::Widget& function_parent, const CollageHeader& header,
                           CollagePanelCommands commands)
    : commands_(std::move(commands)), scope_(std::make_unique<ui::tk::Scope>(design_parent.tk())) {
  build_design_area(design_parent, header);
  build_function_area(function_parent);
}

// Defined here and not in the header, where Scope is only forward-declared: unique_ptr needs the
// complete type to delete it.
CollagePanel::~CollagePanel() = default;

void CollagePanel::build_design_area(th::Widget& parent, const CollageHeader& header) {
  auto& t = parent.tk();
  auto* area = parent.add<th::Frame>({{"fg_color", "transparent"}});
  w_.design_area = area;
  area->grid({"-row", 0, "-column", 0, "-sticky", "nsew"});
  // Only row 1, the canvas frame, has a weight, so extra height goes to the canvas while the
  // header in row 0 keeps its natural height.
  t.run({"grid", "columnconfigure", area->path(), 0, "-weight", 1});
  t.run({"grid", "rowconfigure", area->path(), 1, "-weight", 1});

  auto* head = area->add<th::Frame>({{"fg_color", "transparent"}});
  head->grid({"-row", 0, "-column", 0, "-sticky", "ew", "-padx", 10, "-pady", pad2(8, 4)});
  head->add<th::Label>({{"text", header.title}, {"font", bold(16)}})->pack({"-side", "left"});
  head->add<th::Label>({{"text", header.description}, {"font", themed_font(11)}, {"text_color", kGrey}})
      ->pack({"-side", "left", "-padx", pad2(12, 0)});
  // Widgets packed to the right stack inwards from the edge: this label takes the far right, and
  // the size label packed next lands to its left with a gap of 12 between them.
  head->add<th::Label>({{"text", "⚡ 流畅"}, {"font", themed_font(10)}, {"text_color", themed(tok::PRIMARY)}})
      ->pack({"-side", "right"});
  head->add<th::Label>({{"text", "📐 " + std::to_string(header.canvas_width) + "×" +
                                     std::to_string(header.canvas_height) + "px"},
                        {"font", themed_font(11)},
                        {"text_color", kGrey}})
      ->pack({"-side", "right", "-padx", pad2(0, 12)});

  auto* outer = area->add<th::Frame>({{"corner_radius", 12}, {"border_width", 3}, {"border_color", kCardBorder}});
  outer->grid({"-row", 1, "-column", 0, "-sticky", "nsew", "-padx", 6, "-pady", pad2(0, 6)});
  auto* inner = outer->add<th::Frame>({{"corner_radius", 10}, {"border_width", 2}, {"border_color", themed(tok::BORDER)}});
  inner->pack({"-fill", "both", "-expand", 1, "-padx", 6, "-pady", 6});
  w_.canvas_frame = inner;
  // The canvas colour is chosen once, at build time.
  const bool dark = th::get_appearance_mode() == "Dark";
  // A plain Tk canvas made by command, not a themed widget, so it is known only by its path. Tk
  // requires the path to start with the parent's, which makes it a child of the inner frame.
  w_.canvas = inner->path() + ".collage";
  t.run({"canvas", w_.canvas, "-background", dark ? "#1f2937" : "#f5f5f5", "-borderwidth", 0,
         "-highlightthickness", 0, "-width", 850, "-height", 600});
  // The 850×600 given above is only the requested size; fill and expand let the canvas grow with
  // the frame. It is separate from the collage size shown in the header.
  t.run({"pack", w_.canvas, "-fill", "both", "-expand", 1, "-padx", 4, "-pady", 4});
}

// Adds a titled card and returns it for the caller to fill. With a null `right_label` no label is
// made and `right_text` is ignored; otherwise the new label is written through the pointer so that
// a setter can change it later.
th::Frame* CollagePanel::section_card(th::Widget& column, const std::string& title, th::Label** right_label,
                                      const std::string& right_text, bool mark) {
  const auto made = modules::add_section_card(column, title,
                                              mark ? std::optional<th::Color>(themed(tok::PRIMARY)) : std::nullopt);
  if (right_label) {
    *right_label = made.head->add<th::Label>({{"text", right_text}, {"font", themed_font(12)}, {"text_color", kGrey}});
    (*right_label)->pack({"-side", "right"});
  }
  return made.card;
}

void CollagePanel::build_function_area(th::Widget& parent) {
  w_.column = parent.add<th::ScrollableFrame>({{"width", 280}, {"fg_color", "transparent"}});
  w_.column->grid({"-row", 0, "-column", 0, "-sticky", "nsew", "-padx", 0, "-pady", 2});
  build_core_card(*w_.column);
  // These three cards get only their heading row here; their bodies stay empty and are reached
  // through widgets(). "未选中" and "0/20" are starting texts, replaced by set_transform_target and
  // set_layer_count.
  w_.transform_card = section_card(*w_.column, "🎛️ 变换控制", &w_.transform_target, "未选中", false);
  w_.effects_card = section_card(*w_.column, "🎨 视觉效果", nullptr, "", false);
  w_.layers_card = section_card(*w_.column, "📚 图层管理", &w_.layer_count, "0/20", false);
}

void CollagePanel::build_core_card(th::Widget& column) {
  auto* card = section_card(column, "⚙️ 核心操作", nullptr, "", true);
  auto* body = card->add<th::Frame>({{"fg_color", "transparent"}});
  body->pack({"-fill", "x", "-padx", 12, "-pady", pad2(0, 12)});
  auto heading = [&](const char* text) {
    body->add<th::Label>({{"text", text}, {"font", bold(13)}, {"anchor", "w"}})
        ->pack({"-fill", "x", "-pady", pad2(6, 4)});
  };
  // The handler keeps a reference to the command, not a copy, so it must be given a member of
  // commands_, never a temporary. The emptiness test runs at each press, so an unset command makes
  // the button do nothing.
  auto call = [](const std::function<void()>& fn) {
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
  // Starts disabled, as no background is loaded yet; set_background_delete_enabled switches it.
  w_.background_delete = row->add<th::Button>({{"text", "🗑️"},
                                               {"width", 40},
                                               {"height", 34},
                                               {"fg_color", themed(tok::DANGER)},
                                               {"hover_color", themed(tok::DANGER_HOVER)},
                                               {"state", "disabled"},
                                               {"command", call(commands_.delete_background)}});
  w_.background_delete->pack({"-side", "left", "-padx", pad2(6, 0)});
  w_.background_name = body->add<th::Label>({{"text", ""}, {"font", themed_font(11)}, {"text_color", kGrey}, {"anchor", "w"}});
  w_.background_name->pack({"-fill", "x", "-pady", pad2(4, 2)});
  auto* fit_row = body->add<th::Frame>({{"fg_color", "transparent"}});
  fit_row->pack({"-fill", "x", "-pady", pad2(2, 4)});
  fit_row->add<th::Label>({{"text", "适应:"}, {"font", themed_font(11)}})->pack({"-side", "left"});
  // The chosen caption itself is handed to fit_changed, so the receiver has to compare against
  // these exact strings. Changing a caption here means changing it there as well.
  w_.fit_menu = fit_row->add<th::OptionMenu>(
      {{"values", std::vector<std::string>{"适应", "充满", "拉伸"}},
       {"width", 120},
       {"command", [this](const std::string& value) {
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
  // The handler reads w_.snap through `this` when it runs, not when it is created; the pointer is
  // assigned only after add() returns. The receiver gets the box's state at that moment.
  w_.snap = snap_row->add<th::CheckBox>({{"text", "磁性对齐"}, {"font", themed_font(12)}, {"command", [this] {
                                           if (commands_.snap_toggled) commands_.snap_toggled(w_.snap->is_checked());
                                         }}});
  w_.snap->pack({"-side", "left"});
  snap_row->add<th::Label>({{"text", "(拖动时自动对齐中心线)"}, {"font", themed_font(10)}, {"text_color", kGrey}})
      ->pack({"-side", "left", "-padx", pad2(6, 0)});
  // The column is 280 wide and the body takes 12 on each side, leaving at most 256; wrapping at
  // 240 keeps the hint within that.
  body->add<th::Label>({{"text", "💡 拖动素材调整位置 | 右键显示菜单 | Del键删除"},
                        {"font", themed_font(10)},
                        {"text_color", kGrey},
                        {"anchor", "w"},
                        {"justify", "left"},
                        {"wraplength", 240}})
      ->pack({"-fill", "x", "-pady", pad2(4, 0)});
}

// An empty name blanks the label. The delete button is not touched, so a caller that loads or
// removes a background has to set both.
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

// The text is shown as given, with no counting or limit applied here, so the caller supplies the
// whole "n/20" form.
void CollagePanel::set_layer_count(const std::string& text) { w_.layer_count->configure({{"text", text}}); }

}  // namespace kelvora::free_puzzle
