// The 3D text tool's function column: the render button above a scrolling
// panel of text, font, colour, three rows of menus, the smooth-style box, the
// advanced section and the slider section; the GIF shortcuts on the main
// window. A control only writes the configuration: nothing renders until the
// render button is pressed.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "services/ui/label_wrap.hpp"
#include "services/fonts/font_manager.hpp"
#include "services/logging/logger.hpp"
#include "services/ui/font_dialogs.hpp"
#include "services/appearance/ui_theme.hpp"
#include "tools/text_3d/core/job_settings.hpp"
#include "tools/text_3d/text_3d_module.hpp"
#include "ui/themed/themed.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::text_3d {

namespace th = ui::themed;
namespace tok = services::ui_theme;

namespace {

constexpr const char* kTag = "Text3DRendererModule";
// Menu entry for "no chosen font". It is stored as an empty font_path, so the label itself does
// not reach the configuration.
constexpr const char* kAutoFont = "系统自动";

th::Color pair(const tok::ColorPair& p) { return th::Color(std::string(p.light), std::string(p.dark)); }
th::Font font(int size, bool bold = false) { return th::Font{"", size, bold ? "bold" : "normal"}; }
const th::Color kGrey{"#6B7280", "#4B5563"};
const th::Color kGreyHover{"#4B5563", "#374151"};

// One drop-down menu. The key names both the configuration entry and the slot in w_.menus; the
// entries are the exact texts stored, except for ssaa, which is stored as a number. The first
// entry is what shows when the stored value matches none.
struct MenuSpec {
  const char* label;
  std::vector<std::string> entries;
  const char* key;
};

// One slider with its label. A step of 1 or more makes the handler store whole numbers; decimals
// and suffix affect the label text and not the stored value.
struct SliderSpec {
  const char* name;
  const char* key;
  double from, to, step;
  int decimals;
  const char* suffix;
};

const SliderSpec kSliders[] = {
    {"字体大小", "font_size", 20, 160, 1, 0, ""},        {"挤出厚度", "extrude_depth", 1, 400, 1, 0, ""},
    {"俯仰角", "view_elevation", 0, 75, 1, 0, "°"},      {"方位角", "view_azimuth", 0, 360, 1, 0, "°"},
    {"DPI", "dpi", 120, 200, 1, 0, ""},                  {"高度增强", "height_boost", 0.5, 4.0, 0.1, 1, ""},
    {"边线宽度", "edge_width", 0.0, 0.6, 0.01, 2, ""},   {"视野填充", "text_scale", 0.8, 1.6, 0.01, 2, ""},
};

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The stored value as a menu shows it ("2.0" for a stored 2).
std::string menu_text(const nlohmann::json& v) {
  // Numbers get one decimal so that they match the ssaa entries letter for letter. Other JSON
  // types give an empty text, which matches no entry and leads the caller to show its first one.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return fixed(v.get<double>(), 1);
  return "";
}

}  // namespace

// Runs at first build and again on each reset, so its steps tolerate repetition: the scope is
// created once, build_panel tears down the previous panel, and bind_shortcuts returns early once
// the keys are bound.
void Text3DRendererModule::create_controls() {
  hook_status_line();
  if (!scope_) scope_ = std::make_unique<ui::tk::Scope>(tk());
  // The framework's own scrolling panel steps aside for the tool's layout.
  if (control_panel && control_panel->alive()) control_panel->grid_forget();
  build_panel();
  bind_shortcuts();
}

void Text3DRendererModule::build_panel() {
  if (w_.render_button) {
    // A rebuild replaces the whole panel.
    if (auto* root = dynamic_cast<th::Widget*>(w_.render_button->parent()); root && root->parent() && root->alive()) {
      // The button sits in the bar and the bar in the outer frame, so the object destroyed is the
      // button's grandparent, which takes the scrolling panel down with it.
      root->parent()->destroy();
    }
  }
  // Drops the pointers to the destroyed widgets before new ones are made, so that nothing below
  // can reach an old one. The advanced section closes on a rebuild, while sliders_expanded_ keeps
  // its value.
  w_ = Widgets{};
  advanced_expanded_ = false;
  auto* root = function_frame->add<th::Frame>({{"fg_color", "transparent"}});
  root->grid({"-row", 0, "-column", 0, "-sticky", "nsew"});
  tk().run({"grid", "rowconfigure", function_frame->path(), 0, "-weight", 1});
  tk().run({"grid", "columnconfigure", function_frame->path(), 0, "-weight", 1});

  auto* bar = root->add<th::Frame>({{"fg_color", "transparent"}});
  bar->pack({"-side", "top", "-fill", "x", "-padx", 6, "-pady", 6});
  // Callbacks hold a weak pointer and lock it when they run. A click that arrives after the module
  // is gone does nothing, and the widgets don't keep the module alive.
  std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
  auto self = [weak]() { return std::dynamic_pointer_cast<Text3DRendererModule>(weak.lock()); };
  w_.render_button = bar->add<th::Button>({{"text", "▶ 开始渲染3D文字"},
                                           {"height", 44},
                                           {"font", font(14, true)},
                                           {"fg_color", pair(tok::PRIMARY)},
                                           {"hover_color", pair(tok::PRIMARY_HOVER)},
                                           {"command", [self] {
                                              if (auto m = self()) m->on_render_click();
                                            }}});
  w_.render_button->pack({"-fill", "x"});
  if (render_running()) set_render_button_enabled(true);  // a reset during a render gives an enabled button

  auto* panel = root->add<th::ScrollableFrame>({{"corner_radius", 6}, {"width", 280}});
  panel->pack({"-side", "top", "-fill", "both", "-expand", 1, "-padx", 4, "-pady", 4});

  auto* title_row = panel->add<th::Frame>({{"fg_color", "transparent"}});
  title_row->pack({"-fill", "x", "-padx", 10, "-pady", 8});
  w_.title_label = title_row->add<th::Label>(
      {{"text", "🧊 3D文字 - 专业操作"}, {"font", font(16, true)}, {"anchor", "w"}, {"justify", "left"}});
  w_.reset_button = title_row->add<th::Button>({{"text", "恢复默认"},
                                                {"height", 28},
                                                {"width", 90},
                                                {"fg_color", kGrey},
                                                {"hover_color", kGreyHover},
                                                {"command", [self] {
                                                   if (auto m = self()) m->reset_to_defaults();
                                                 }}});
  // The button is placed first so that it keeps its width on a narrow
  // column; the title takes what is left, on a second line when that is short.
  w_.reset_button->pack({"-side", "right", "-padx", ui::tk::Word::list({"8", "0"})});
  w_.title_label->pack({"-side", "left", "-fill", "x", "-expand", 1});
  // Reserves the reset button's width of 90 and its left padding of 8, in scaled pixels, so the
  // title wraps in what remains beside it.
  services::wrap_to_available_width(*w_.title_label, th::scaled(90 + 8));

  panel->add<th::Label>({{"text", "文字内容"}, {"font", font(12, true)}, {"anchor", "w"}})
      ->pack({"-fill", "x", "-padx", 10});
  w_.text_box = panel->add<th::TextBox>({{"height", 80}, {"font", font(12)}});
  w_.text_box->pack({"-fill", "x", "-padx", 10, "-pady", 4});
  w_.text_box->insert("1.0", config.value<std::string>("text", ""));
  w_.text_box->on_modified([self] {
    if (auto m = self()) m->sync_text_from_ui();
  });

  // Starts with the automatic entry alone; refresh_font_menu fills in the rest at the end of this
  // function.
  w_.font_menu = panel->add<th::OptionMenu>({{"values", std::vector<std::string>{kAutoFont}},
                                             {"height", 32},
                                             {"fg_color", pair(tok::INFO)},
                                             {"button_color", pair(tok::INFO_HOVER)},
                                             {"command", [self](const std::string& name) {
                                                auto m = self();
                                                if (!m) return;
                                                // Stays empty when the name is not in the map, so an
                                                // unknown name is stored like the automatic choice.
                                                // If two fonts share a name, the later one in the
                                                // map wins.
                                                std::string file;
                                                for (const auto& [n, f] : m->font_map())
                                                  if (n == name) file = f;
                                                m->set_cfg("font_path", name == kAutoFont ? "" : file);
                                              }}});
  w_.font_menu->pack({"-fill", "x", "-padx", 10, "-pady", 4});
  auto* font_row = panel->add<th::Frame>({{"fg_color", "transparent"}});
  font_row->pack({"-fill", "x", "-padx", 10});
  tk().run({"grid", "columnconfigure", font_row->path(), 0, "-weight", 1});
  tk().run({"grid", "columnconfigure", font_row->path(), 1, "-weight", 1});
  w_.import_font_button = font_row->add<th::Button>({{"text", "导入字体"},
                                                     {"height", 30},
                                                     {"font", font(10)},
                                                     {"fg_color", pair(tok::PRIMARY)},
                                                     {"hover_color", pair(tok::PRIMARY_HOVER)},
                                                     {"command", [self] {
                                                        if (auto m = self()) m->import_fonts();
                                                      }}});
  w_.import_font_button->grid({"-row", 0, "-column", 0, "-sticky", "ew", "-padx", "0 3"});
  w_.manage_font_button = font_row->add<th::Button>({{"text", "管理字体"},
                                                     {"height", 30},
                                                     {"font", font(10)},
                                                     {"fg_color", kGrey},
                                                     {"hover_color", kGreyHover},
                                                     {"command", [self] {
                                                        if (auto m = self()) m->open_font_manager();
                                                      }}});
  w_.manage_font_button->grid({"-row", 0, "-column", 1, "-sticky", "ew", "-padx", "3 0"});

  const std::string colour = config.value<std::string>("text_color", "#FF4444");
  // The button is its own colour swatch: the stored colour serves for light and dark themes and
  // for hovering, and choose_color repaints it the same way.
  w_.color_button = panel->add<th::Button>({{"text", "文本颜色"},
                                            {"height", 32},
                                            {"fg_color", th::Color(colour, colour)},
                                            {"hover_color", th::Color(colour, colour)},
                                            {"command", [self] {
                                               if (auto m = self()) m->choose_color();
                                             }}});
  w_.color_button->pack({"-fill", "x", "-padx", 10, "-pady", 6});

  build_option_rows(*panel);

  w_.smooth_check = panel->add<th::CheckBox>({{"text", "圆润光滑"}});
  w_.smooth_check->pack({"-anchor", "w", "-padx", 10, "-pady", 6});
  // The tick is set before the command is attached, so restoring it cannot write to the
  // configuration. Another stored style shows as unticked and stays stored until the user clicks,
  // which then replaces it with one of the two styles below.
  if (config.value<std::string>("render_style", "") == "圆润光滑") w_.smooth_check->select();
  w_.smooth_check->configure({{"command", [self] {
                                 auto m = self();
                                 if (!m || !m->widgets().smooth_check) return;
                                 m->set_cfg("render_style", m->widgets().smooth_check->is_checked() ? "圆润光滑" : "标准");
                               }}});

  w_.advanced_toggle = panel->add<th::Button>({{"text", "▸ 高级设置"},
                                               {"height", 28},
                                               {"fg_color", kGrey},
                                               {"hover_color", kGreyHover},
                                               {"command", [self] {
                                                  if (auto m = self()) m->toggle_advanced_section();
                                                }}});
  w_.advanced_toggle->pack({"-fill", "x", "-padx", 10, "-pady", 4});
  // Needs advanced_toggle to exist, since the section is created under that button's parent. The
  // same holds for build_slider_section and slider_toggle.
  build_advanced_section();
  w_.slider_toggle = panel->add<th::Button>({{"text", sliders_expanded_ ? "▾ 折叠数值滑块" : "▸ 展开数值滑块"},
                                             {"height", 28},
                                             {"fg_color", kGrey},
                                             {"hover_color", kGreyHover},
                                             {"command", [self] {
                                                if (auto m = self()) m->toggle_slider_section();
                                              }}});
  w_.slider_toggle->pack({"-fill", "x", "-padx", 10, "-pady", 4});
  build_slider_section();
  // Comes after both sections are built, because it unpacks the two of them before packing the
  // open ones.
  place_sections();
  refresh_font_menu();
}

// Lays out three rows of two menus, with the label in grid row 0 and the menu below it in row 1.
// Both columns have weight 1, so the pair shares the width of the panel.
void Text3DRendererModule::build_option_rows(th::Widget& parent) {
  const std::vector<std::pair<MenuSpec, MenuSpec>> rows = {
      {{"渲染质量", {"快速", "标准", "高清"}, "render_quality"}, {"行距", {"正常", "宽松"}, "line_spacing"}},
      {{"光源方向", {"右上", "左上", "右下", "左下", "正上", "正前", "正左", "正右"}, "light_direction"},
       {"光照风格", {"写实", "柔和", "平面"}, "lighting_preset"}},
      {{"材质", {"哑光", "塑料", "金属"}, "material"}, {"抗锯齿SSAA", {"1.0", "1.5", "2.0", "3.0"}, "ssaa"}},
  };
  std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
  for (const auto& [left, right] : rows) {
    auto* row = parent.add<th::Frame>({{"fg_color", "transparent"}});
    row->pack({"-fill", "x", "-padx", 10, "-pady", 3});
    tk().run({"grid", "columnconfigure", row->path(), 0, "-weight", 1});
    tk().run({"grid", "columnconfigure", row->path(), 1, "-weight", 1});
    int column = 0;
    for (const MenuSpec* menu_def : {&left, &right}) {
      row->add<th::Label>({{"text", menu_def->label}, {"anchor", "w"}})
          ->grid({"-row", 0, "-column", column, "-sticky", "w", "-padx", 2});
      // Copied into a string that the callback captures by value: menu_def points into the local
      // rows table, which is gone once this function returns.
      const std::string key = menu_def->key;
      auto* menu = row->add<th::OptionMenu>(
          {{"values", menu_def->entries},
           {"height", 28},
           {"width", 120},
           {"fg_color", pair(tok::INFO)},
           {"button_color", pair(tok::INFO_HOVER)},
           {"command", [weak, key](const std::string& v) {
              auto m = std::dynamic_pointer_cast<Text3DRendererModule>(weak.lock());
              if (!m) return;
              // The one menu stored as a number: "1.5" becomes 1.5. menu_text turns it back into
              // "1.5" at the next build.
              if (key == "ssaa") {
                try {
                  m->set_cfg(key, std::stod(v));
                } catch (...) {
                  m->set_cfg(key, v);  // stored unconverted
                }
              } else {
                m->set_cfg(key, v);
              }
            }}});
      menu->grid({"-row", 1, "-column", column, "-sticky", "ew", "-padx", 2});
      const std::string shown = menu_text(config.get(key, ""));
      const auto& entries = menu_def->entries;
      // An unknown stored value changes the display and not the configuration. A stored ssaa of
      // 2.5 becomes "2.5", is not among the entries, and the menu shows "1.0" while 2.5 stays
      // stored until the user picks something.
      const bool known = std::find(entries.begin(), entries.end(), shown) != entries.end();
      menu->set(known ? shown : entries.front());
      w_.menus[key] = menu;
      ++column;
    }
  }
}

// Builds the section without packing it; place_sections decides whether it is visible. The boxes
// and the slider take their start values from the configuration before their commands are
// attached, so building the panel writes nothing back through them.
void Text3DRendererModule::build_advanced_section() {
  auto* panel_content = w_.advanced_toggle->parent();
  w_.advanced_section = panel_content->add<th::Frame>({{"fg_color", "transparent"}});
  std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
  const std::pair<const char*, const char*> boxes[] = {
      {"显示边线", "show_edges"}, {"孔洞保护", "hole_protect"}, {"光源跟随视角", "light_follow_view"}, {"环境遮蔽(AO)", "ao_enabled"}};
  auto* grid = w_.advanced_section->add<th::Frame>({{"fg_color", "transparent"}});
  grid->pack({"-fill", "x"});
  int i = 0;
  for (const auto& [label, key_c] : boxes) {
    const std::string key = key_c;
    auto* box = grid->add<th::CheckBox>({{"text", label}, {"font", font(12)}});
    // Two boxes per row: i = 3 lands in row 1, column 1.
    box->grid({"-row", i / 2, "-column", i % 2, "-sticky", "w", "-padx", 4, "-pady", 3});
    if (config.value<bool>(key, false)) box->select();
    // The raw box pointer is usable here because the command belongs to that same box and is run
    // by it.
    box->configure({{"command", [weak, key, box] {
                       if (auto m = std::dynamic_pointer_cast<Text3DRendererModule>(weak.lock()))
                         m->set_cfg(key, box->is_checked());
                     }}});
    w_.checks[key] = box;
    ++i;
  }
  auto* ao_row = w_.advanced_section->add<th::Frame>({{"fg_color", "transparent"}});
  ao_row->pack({"-fill", "x", "-pady", 4});
  ao_row->add<th::Label>({{"text", "AO强度"}})->pack({"-side", "left", "-padx", 4});
  // 90 steps over 0.0 to 0.9 make one step 0.01, the same precision the handler rounds to.
  w_.ao_slider = ao_row->add<th::Slider>({{"from_", 0.0}, {"to", 0.9}, {"number_of_steps", 90}, {"width", 150}});
  w_.ao_slider->pack({"-side", "left", "-padx", 4});
  w_.ao_slider->set(config.value<double>("ao_strength", 0.25));
  w_.ao_slider->configure({{"command", [weak](double v) {
                              // Rounded to two decimals so that floating-point residue from the
                              // slider position is not stored: 0.2500001 becomes 0.25.
                              if (auto m = std::dynamic_pointer_cast<Text3DRendererModule>(weak.lock()))
                                m->set_cfg("ao_strength", std::round(v * 100.0) / 100.0);
                            }}});
}

// Creates a label and a slider for each row of kSliders and ties them together through the
// handler. Like the advanced section, it stays unpacked until place_sections shows it.
void Text3DRendererModule::build_slider_section() {
  auto* panel_content = w_.slider_toggle->parent();
  w_.slider_section = panel_content->add<th::Frame>({{"fg_color", "transparent"}});
  std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
  for (const auto& slider_def : kSliders) {
    const std::string key = slider_def.key;
    // The small addition keeps the cast from losing a step when a division lands just under a
    // whole number: (4.0 − 0.5) / 0.1 has to give 35, not 34. The lower limit of 1 covers a range
    // shorter than its step.
    const int steps = std::max(1, static_cast<int>((slider_def.to - slider_def.from) / slider_def.step + 1e-9));
    // A missing key shows the low end of the range; that value is not written to the
    // configuration.
    const double value = config.value<double>(key, slider_def.from);
    auto* label = w_.slider_section->add<th::Label>(
        {{"text", std::string(slider_def.name) + ": " + fixed(value, slider_def.decimals) + slider_def.suffix},
         {"anchor", "w"}});
    label->pack({"-fill", "x", "-padx", 4, "-pady", "4 0"});
    auto* slider = w_.slider_section->add<th::Slider>(
        {{"from_", slider_def.from}, {"to", slider_def.to}, {"number_of_steps", steps}});
    slider->pack({"-fill", "x", "-padx", 4});
    slider->set(value);
    const SliderSpec s = slider_def;
    slider->configure({{"command", [weak, s, key, label](double v) {
                          auto m = std::dynamic_pointer_cast<Text3DRendererModule>(weak.lock());
                          // A non-finite position is ignored, since converting it to an integer
                          // below would be undefined behaviour.
                          if (!m || !std::isfinite(v)) return;
                          // Whole-number sliders drop the fraction, so 75.9 is stored as 75; the
                          // others store the position as it comes.
                          if (s.step >= 1) m->set_cfg(key, static_cast<long long>(v));
                          else m->set_cfg(key, v);
                          // The value is already stored at this point, so a label that can no
                          // longer be updated costs the text and not the setting.
                          try {
                            label->configure({{"text", std::string(s.name) + ": " + fixed(v, s.decimals) + s.suffix}});
                          } catch (...) {
                          }
                        }}});
    w_.sliders[key] = slider;
    w_.slider_labels[key] = label;
  }
  w_.slider_section->add<th::Label>({{"text", "方位角提示：0°=右侧，90°=前方，180°=左侧，270°=后方"},
                                     {"font", font(11)},
                                     {"wraplength", 210},
                                     {"justify", "left"}})
      ->pack({"-fill", "x", "-padx", 4, "-pady", 6});
}

// Unpacks both sections, then packs the open ones directly after their own toggle button. Without
// "-after", Tk would append a section at the end of the panel, so the advanced settings would
// appear below the slider button. Unpacking a section that isn't packed does nothing in Tk, so
// this can be called in any state.
void Text3DRendererModule::place_sections() {
  try {
    w_.advanced_section->pack_forget();
    w_.slider_section->pack_forget();
    if (advanced_expanded_) w_.advanced_section->pack({"-fill", "x", "-padx", 10, "-after", w_.advanced_toggle->path()});
    if (sliders_expanded_) w_.slider_section->pack({"-fill", "x", "-padx", 10, "-after", w_.slider_toggle->path()});
  } catch (...) {
  }
}

void Text3DRendererModule::toggle_advanced_section() {
  advanced_expanded_ = !advanced_expanded_;
  if (w_.advanced_toggle) w_.advanced_toggle->configure({{"text", advanced_expanded_ ? "▾ 高级设置" : "▸ 高级设置"}});
  place_sections();
}

// The flag outlives the widgets: build_panel reads it for the button text and place_sections for
// visibility, so an open slider section is open again after a reset.
void Text3DRendererModule::toggle_slider_section() {
  sliders_expanded_ = !sliders_expanded_;
  if (w_.slider_toggle)
    w_.slider_toggle->configure({{"text", sliders_expanded_ ? "▾ 折叠数值滑块" : "▸ 展开数值滑块"}});
  place_sections();
}

// Reloads the font list and picks the entry to show, taking the first of these that is in the
// list: the preferred name, the font whose file is configured, the entry shown so far, and finally
// the automatic one. A preferred font that is found is also written to the configuration.
void Text3DRendererModule::refresh_font_menu(const std::optional<std::string>& preferred) {
  if (!w_.font_menu || !w_.font_menu->alive()) return;
  std::vector<std::pair<std::string, std::string>> map;
  try {
    // Fonts without a file are left out, because an empty font_path already means the automatic
    // choice.
    for (const auto& [name, file] : services::FontManager::instance().get_font_map())
      if (!file.empty()) map.emplace_back(name, file);
    std::sort(map.begin(), map.end());
  } catch (const std::exception& e) {
    services::warning(std::string("加载字体列表失败: ") + e.what(), kTag);
    // Discards a partly filled list, so a failed load leaves the automatic entry alone in the
    // menu.
    map.clear();
  }
  // Updated before the menu gets its new entries, since the menu's command looks names up in this
  // map to find the file.
  font_map_ = map;
  std::vector<std::string> entries{kAutoFont};
  for (const auto& [name, file] : map) entries.push_back(name);
  try {
    w_.font_menu->configure({{"values", entries}});
  } catch (...) {
    return;
  }
  const std::string font_path = config.value<std::string>("font_path", "");
  std::vector<std::string> candidates;
  if (preferred) candidates.push_back(*preferred);
  // Goes from the stored file back to a name; if several names share the file, the first in sorted
  // order is taken.
  for (const auto& [name, file] : map)
    if (!font_path.empty() && file == font_path) {
      candidates.push_back(name);
      break;
    }
  candidates.push_back(w_.font_menu->get());
  std::string shown = kAutoFont;
  for (const auto& c : candidates)
    if (std::find(entries.begin(), entries.end(), c) != entries.end()) {
      shown = c;
      break;
    }
  w_.font_menu->set(shown);
  // Without a preferred name this block leaves font_path as it was, even when the configured font
  // has disappeared from the list and the menu falls back to another entry.
  if (preferred && shown == *preferred) {
    for (const auto& [name, file] : map)
      if (name == shown) set_cfg("font_path", file);
  }
}

// New fonts can arrive in two ways, through the callback and through the returned names, and both
// lead to refresh_font_menu. When several are imported, the first becomes the selected font.
void Text3DRendererModule::import_fonts() {
  try {
    std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
    auto names = services::import_fonts_via_dialog(tk(), services::DialogParent{function_frame->path()},
                                                   [weak](const std::vector<std::string>& added) {
                                                     auto m = std::dynamic_pointer_cast<Text3DRendererModule>(weak.lock());
                                                     if (!m) return;
                                                     // An empty list still refreshes the menu but prefers
                                                     // nothing, which also avoids calling front() on an
                                                     // empty vector.
                                                     m->refresh_font_menu(added.empty() ? std::nullopt
                                                                                        : std::optional(added.front()));
                                                   });
    if (!names.empty()) refresh_font_menu(names.front());
  } catch (const std::exception& e) {
    services::warning(std::string("导入字体失败: ") + e.what(), kTag);
  }
}

// Refreshes without a preferred name whatever the dialog reports, so managing fonts does not by
// itself select one.
void Text3DRendererModule::open_font_manager() {
  try {
    std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
    services::open_font_manager_dialog(tk(), services::DialogParent{function_frame->path()},
                                       [weak](const std::vector<std::string>&) {
                                         if (auto m = std::dynamic_pointer_cast<Text3DRendererModule>(weak.lock()))
                                           m->refresh_font_menu();
                                       });
  } catch (const std::exception& e) {
    services::warning(std::string("打开字体管理失败: ") + e.what(), kTag);
  }
}

// Asks color_chooser for a colour, starting from the stored one. With no chooser set the result is
// empty, which is handled like a cancelled dialog: configuration and button stay as they are.
void Text3DRendererModule::choose_color() {
  try {
    const std::string initial = config.value<std::string>("text_color", "#FF4444");
    auto chosen = color_chooser ? color_chooser(initial) : std::optional<std::string>();
    // Accepts the seven-character form, such as "#FF4444"; a short "#F44" is ignored.
    if (!chosen || chosen->size() != 7 || (*chosen)[0] != '#') return;
    set_cfg("text_color", *chosen);
    if (w_.color_button)
      w_.color_button->configure({{"fg_color", th::Color(*chosen, *chosen)}, {"hover_color", th::Color(*chosen, *chosen)}});
  } catch (const std::exception& e) {
    services::warning(std::string("选择颜色失败: ") + e.what(), kTag);
  }
}

void Text3DRendererModule::reset_to_defaults() {
  // Has to come before create_controls, because the new widgets read their start values from the
  // configuration.
  config.replace(nlohmann::json(text_3d::default_tool_config()));
  create_controls();
}

// Binds the keys on the toplevel window, once per module. The flag is set last, so if there is no
// toplevel yet or a binding throws, the next create_controls tries again.
void Text3DRendererModule::bind_shortcuts() {
  if (hotkeys_bound_ || !scope_) return;
  try {
    const std::string top = tk().run({"winfo", "toplevel", function_frame->path()});
    if (top.empty()) return;
    std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
    // Tk key names are case-sensitive, and Shift together with Caps Lock can yield the lower-case
    // letter, so both forms are bound.
    for (const char* seq : {"<Control-Shift-g>", "<Control-Shift-G>"})
      (void)scope_->bind(top, seq, [weak] {
        if (auto m = std::dynamic_pointer_cast<Text3DRendererModule>(weak.lock())) m->on_shortcut(false);
      });
    for (const char* seq : {"<Control-Shift-v>", "<Control-Shift-V>"})
      (void)scope_->bind(top, seq, [weak] {
        if (auto m = std::dynamic_pointer_cast<Text3DRendererModule>(weak.lock())) m->on_shortcut(true);
      });
    hotkey_target_ = top;
    hotkeys_bound_ = true;
  } catch (...) {
  }
}

// The keys are bound on the whole window, so they also fire while another module is on screen; the
// check against the current module makes those presses do nothing.
void Text3DRendererModule::on_shortcut(bool multi_view) {
  try {
    auto shown = get_main_window().current_module();
    // The cast to the base class gives both sides the same pointer type, adjusted to the same
    // subobject, so the comparison tests object identity.
    if (shown.get() != static_cast<tools::HostedModule*>(this)) return;
    if (multi_view) export_multi_view();
    else export_gif();
  } catch (...) {
  }
}

}  // namespace kelvora::text_3d
