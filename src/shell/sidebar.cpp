// The sidebar: logo, the tool buttons, the recorder entry, the appearance
// menu and the help entries, with the selected and hover looks.
#include <exception>

#include "platform/version.hpp"
#include "services/text/compliance_copy.hpp"
#include "services/logging/logger.hpp"
#include "services/ui/app_icons.hpp"
#include "services/ui/theme_apply.hpp"
#include "services/ui/theme_colors.hpp"
#include "services/ui/widget_state.hpp"
#include "services/appearance/ui_theme.hpp"
#include "shell/main_window.hpp"
#include "shell/shell_rules.hpp"
#include "ui/themed/hover.hpp"

namespace kelvora::shell {

namespace th = ui::themed;
namespace tok = services::ui_theme;
using ui::tk::Word;

namespace {
constexpr const char* kTag = "主窗口";
Word pads(int a, int b) { return Word::list({std::to_string(a), std::to_string(b)}); }
// An empty value counts as missing, so the caller falls back to the button's own colour.
std::optional<th::Value> entry_value(const th::Options& entry, const std::string& key) {
  for (const auto& [k, v] : entry)
    if (k == key && !v.empty()) return v;
  return std::nullopt;
}
// Light and dark are darkened separately; a colour that is not "#RRGGBB" comes back from
// scale_color unchanged.
th::Color darken_pair(const th::Color& c) {
  return th::Color(darken_color(c.light()), darken_color(c.dark()));
}
}  // namespace

// The single source of the navigation looks, used when a button is created, when the selection
// changes and by the hover handlers. Every option the selected look sets is also set by the other
// one, so configuring a button with either leaves nothing of the previous look that shows.
ui::themed::Options MainWindow::nav_button_style(bool is_selected) const {
  if (is_selected)
    return {{"fg_color", tok::themed(tok::PRIMARY)},
            {"hover_color", tok::themed(tok::PRIMARY_HOVER)},
            {"text_color", th::Color("white", "white")},
            {"border_width", 0}};
  return {{"fg_color", tok::themed(tok::PRIMARY_SOFT)},
          {"hover_color", tok::themed(tok::PRIMARY)},
          {"text_color", tok::themed(tok::PRIMARY_TEXT)},
          {"border_width", 1},
          {"border_color", tok::themed(tok::BORDER)}};
}

// Finds a button by the field name create_sidebar stored it under, such as "btn_about"; null when
// there is none, so callers must test it.
ui::themed::Button* MainWindow::sidebar_button(const std::string& field) const {
  auto it = sidebar_buttons_.find(field);
  return it == sidebar_buttons_.end() ? nullptr : it->second;
}

// Builds the sidebar from top to bottom on hand-numbered grid rows: tools on 3 to 8, the recorder
// on 10, appearance on 12 and 13, help from 17. Rows without a widget take no height, so gaps do
// no harm, but two widgets given the same row would overlap. Buttons that open a tool also go into
// nav_buttons_ under the tool's key, which is how the selected look finds them.
void MainWindow::create_sidebar() {
  sidebar_frame_ = root_->add<th::ScrollableFrame>({{"width", tok::SIDEBAR_WIDTH},
                                                    {"corner_radius", tok::RADIUS_CARD},
                                                    {"fg_color", tok::themed(tok::SURFACE_RAISED)},
                                                    {"scrollbar_button_color", tok::themed(tok::BORDER_STRONG)},
                                                    {"scrollbar_button_hover_color", tok::themed(tok::TEXT_FAINT)}});
  sidebar_frame_->grid({"-row", 0, "-column", 0, "-sticky", "nsew", "-padx", pads(tok::GAP_WINDOW, 0), "-pady",
                        tok::GAP_WINDOW});
  th::Widget& bar = sidebar_frame_->container();
  // The weight gives the column all spare width; without it the "ew" stickiness of the rows below
  // would have nothing to stretch into.
  tk_.run({"grid", "columnconfigure", bar.path(), 0, "-weight", 1});

  // Logo.
  try {
    // Either branch sets logo_label_, so the grid call after the try has a widget to place even
    // when the icon cannot be loaded.
    logo_label_ = services::create_logo_label(bar, std::string(APP_NAME), 24, 24);
    services::debug("应用图标加载成功", kTag);
  } catch (const std::exception& e) {
    logo_label_ = bar.add<th::Label>({{"text", std::string(APP_NAME)}, {"font", th::default_font(20, "bold")}});
    services::warning(std::string("应用图标加载失败，使用文字标题: ") + e.what(), kTag);
  }
  logo_label_->grid({"-row", 0, "-column", 0, "-padx", 8, "-pady", pads(10, 5)});

  auto heading = [&](const std::string& text, int row, Word pady) {
    bar.add<th::Label>({{"text", text},
                        {"font", th::default_font(11, "bold")},
                        {"text_color", tok::themed(tok::TEXT_MUTED)},
                        {"anchor", "w"}})
        ->grid({"-row", row, "-column", 0, "-sticky", "ew", "-padx", 10, "-pady", pady});
  };
  // Creates a button in the unselected look; placing it, registering it and adding the hover
  // effect are left to the caller.
  auto nav_look = [&](const std::string& text, std::function<void()> cmd) {
    th::Options o = {{"text", text},
                     {"height", 38},
                     {"font", th::default_font(12, "bold")},
                     {"corner_radius", tok::RADIUS_CONTROL},
                     {"anchor", "w"},
                     {"command", std::move(cmd)}};
    for (auto& kv : nav_button_style(false)) o.push_back(kv);
    return bar.add<th::Button>(o);
  };
  auto place = [&](th::Button* b, int row) {
    b->grid({"-row", row, "-column", 0, "-sticky", "ew", "-padx", pads(8, 10), "-pady", 3});
  };

  heading("核心算法", 2, pads(12, 4));
  struct Tool {
    const char* key;
    std::string text;
    int row;
  };
  // The row number decides where a button appears, not the order of the list: the mosaic on row 4
  // stands above the 3D tool on row 5.
  const std::vector<Tool> tools = {
      {"raster_interference", std::string(services::FRAMED_PICTURE_PLAIN) + " " +
                                  std::string(services::VISUAL_WATERMARK_DESIGN), 3},
      {"text_3d_renderer", "🧊 3D文字渲染", 5},
      {"text_fragment_mosaic", "🧩 文字错觉拼接", 4},
      {"free_puzzle", "🧩 自由拼图", 6},
      {"phantom_qr", "🎭 双层视觉图", 7},
  };
  for (const auto& t : tools) {
    // The command captures this copy of the key, as the list is gone by the time the button is
    // clicked.
    const std::string key = t.key;
    auto* b = nav_look(t.text, [this, key] { show_module(key); });
    place(b, t.row);
    // This may come before the button is registered, because the hover handlers look up its key at
    // each event and not now.
    add_button_hover_effect(b, {});
    nav_buttons_.emplace_back(key, b);
  }
  auto* bg = nav_look("🪄 智能抠图", [this] { show_module("background_removal"); });
  bg->configure({{"state", "normal"}});
  add_button_hover_effect(bg, {});
  place(bg, 8);
  nav_buttons_.emplace_back("background_removal", bg);
  sidebar_buttons_["btn_background_removal"] = bg;

  auto* gif = nav_look("🎥 录制GIF", [this] { open_gif_recorder(); });
  // It hovers with white text on its darkened fill in both appearances.
  gif->configure({{"hover_text_contrast", th::kHoverTextContrast}});
  place(gif, 10);
  add_button_hover_effect(gif, {});
  // The recorder is kept out of nav_buttons_, so it is never drawn as selected and hovers with
  // colours fixed when the effect was added.
  sidebar_buttons_["btn_gif_recorder_core"] = gif;

  auto separator = [&](int row) {
    bar.add<th::Frame>({{"height", 1}, {"fg_color", tok::themed(tok::DIVIDER)}, {"corner_radius", 0}})
        ->grid({"-row", row, "-column", 0, "-sticky", "ew", "-padx", 10, "-pady", 10});
  };
  separator(11);
  heading("外观设置", 12, pads(0, 4));
  // The labels are passed on as they are and translated by appearance_mode_for_label, so a new or
  // changed label needs a matching line there.
  appearance_menu_ = bar.add<th::OptionMenu>({{"values", std::vector<std::string>{"浅色", "深色", "系统"}},
                                              {"height", 32},
                                              {"font", th::default_font(12)},
                                              {"corner_radius", tok::RADIUS_CONTROL},
                                              {"command", [this](const std::string& v) { change_appearance_mode_event(v); }}});
  appearance_menu_->grid({"-row", 13, "-column", 0, "-sticky", "ew", "-padx", pads(8, 10), "-pady", pads(0, 5)});
  // The label in force is shown; if it cannot be read or set, the menu shows the dark label
  // instead.
  try {
    appearance_menu_->set(tok::appearance_label());
  } catch (...) {
    appearance_menu_->set("深色");
  }
  separator(15);
  heading("辅助功能", 16, pads(0, 4));

  struct Help {
    const char* field;
    const char* text;
    std::function<void()> cmd;
    bool info;
  };
  const std::vector<Help> helps = {
      {"btn_tutorial_video", "📺 使用教程", [this] { open_tutorial_video(); }, true},
      {"btn_usage_notice", "📄 使用须知", [this] { open_usage_notice(); }, false},
      {"btn_about", "ℹ️ 关于/升级", [this] { open_about_dialog(); }, false},
      {"btn_feedback", "💬 意见反馈", [this] { open_feedback_dialog(); }, false},
      {"btn_agent_info", "🤝 招代理", [this] { open_agent_info(); }, false},
  };
  // Help buttons take rows 17 to 21 in list order, so a sixth would go on 22 without further
  // changes.
  int row = 17;
  for (const auto& h : helps) {
    th::Options o = {{"text", h.text},           {"height", 34},
                     {"font", th::default_font(11)}, {"corner_radius", tok::RADIUS_CONTROL},
                     {"anchor", "w"},            {"command", h.cmd}};
    // Holds just the colours handed to the hover effect. The border options go to the button
    // alone, since hovering does not change the border; the info entry has no text colour, so the
    // effect reads that from the button.
    th::Options entry;
    if (h.info) {
      entry = {{"fg_color", tok::themed(tok::INFO)}, {"hover_color", tok::themed(tok::INFO_HOVER)}};
      o.insert(o.end(), entry.begin(), entry.end());
      o.push_back({"border_width", 0});
    } else {
      entry = {{"fg_color", tok::themed(tok::SURFACE)},
               {"hover_color", tok::themed(tok::SURFACE_RAISED)},
               {"text_color", tok::themed(tok::TEXT)}};
      o.insert(o.end(), entry.begin(), entry.end());
      o.push_back({"border_width", 1});
      o.push_back({"border_color", tok::themed(tok::BORDER)});
    }
    auto* b = bar.add<th::Button>(o);
    place(b, row++);
    add_button_hover_effect(b, entry);
    sidebar_buttons_[h.field] = b;
    if (std::string_view(h.field) == "btn_about") {
      // A failure to attach the badge is swallowed so that the remaining help buttons are still
      // built.
      try {
        update_services()->attach_about_update_badge(*this, *b);
      } catch (...) {
      }
    }
  }
}

// Passing no key draws every button unselected. The inner try is per button, so one that fails to
// configure does not leave the others with an old look.
void MainWindow::update_nav_buttons(const std::optional<std::string>& current) {
  try {
    for (auto& [key, b] : nav_buttons_) {
      try {
        if (b && b->alive()) b->configure(nav_button_style(current && key == *current));
      } catch (...) {
      }
    }
  } catch (const std::exception& e) {
    say(std::string("更新导航按钮状态失败: ") + e.what());
  }
}

void MainWindow::force_refresh_button_states() {
  try {
    enable_navigation_buttons();
    // Runs after the enabling, so the selected look is the last thing written to the buttons.
    update_nav_buttons(current_module_name_);
    services::info("按钮状态刷新完成", kTag);
  } catch (const std::exception& e) {
    services::warning(std::string("刷新按钮状态失败: ") + e.what(), kTag);
  }
}

// Gives a button hover and rest looks. For a button outside nav_buttons_ the colours are read
// once, here, so a fill or text colour configured later is overwritten at the next enter or leave.
// Navigation buttons take theirs from nav_button_style at each event. Any failure leaves the
// button without the effect but otherwise working.
void MainWindow::add_button_hover_effect(ui::themed::Button* button, const ui::themed::Options& entry) {
  if (!button) return;
  try {
    th::Color normal_fill = entry_value(entry, "fg_color") ? entry_value(entry, "fg_color")->color()
                                                           : button->cget("fg_color").color();
    th::Color hover_fill;
    // An explicit hover colour wins; otherwise each channel of the resting fill is cut to 0.7, so
    // "#646464" becomes "#464646".
    if (auto h = entry_value(entry, "hover_color"))
      hover_fill = h->color();
    else
      hover_fill = darken_pair(normal_fill);
    th::Color normal_text = entry_value(entry, "text_color") ? entry_value(entry, "text_color")->color()
                                                             : button->cget("text_color").color();
    // White text needs a filled button behind it, so a transparent one keeps its normal text
    // colour.
    const th::Color hover_text = normal_fill.is_transparent() ? normal_text : th::Color("white", "white");
    auto nav_key = [this, button]() -> std::optional<std::string> {
      for (auto& [k, b] : nav_buttons_)
        if (b == button) return k;
      return std::nullopt;
    };
    // Bound in the button's own scope: a dialog's button takes its commands
    // with it when it goes, where the window's scope would keep them for good.
    button->scope().bind(button->path(), "<Enter>", [=, this](const ui::tk::Args& a) {
      try {
        if (!button->alive() || button->cget("state").text() == "disabled") return;
        // The end of a dialog's grab sends an enter to where the pointer was
        // when the dialog opened; the themed layer knows whether it is there.
        if (!a.empty() && a[0] == "NotifyUngrab" && !th::is_hovered(tk_, button->path())) return;
        if (auto key = nav_key()) {
          // The style is chosen at the moment of the event, so one handler serves the button both
          // before and after its tool is selected.
          const auto style = nav_button_style(current_module_name_ == *key);
          th::Color hover, text;
          for (const auto& [k, v] : style) {
            if (k == "hover_color") hover = v.color();
            if (k == "text_color") text = v.color();
          }
          // The hover colour goes into both fill options, so the fill is the same whichever of the
          // two the button paints with.
          button->configure({{"fg_color", hover}, {"hover_color", hover}, {"text_color", text}});
        } else {
          button->configure({{"fg_color", hover_fill}, {"hover_color", hover_fill}, {"text_color", hover_text}});
        }
      } catch (...) {
      }
    }, {"%m"}, true);
    // Puts the resting look back. A navigation button gets it from the current selection and not
    // from a stored look, so a click that selects its tool is not undone when the pointer leaves.
    auto rest = [=, this] {
      try {
        if (!button->alive()) return;
        if (auto key = nav_key()) {
          button->configure(nav_button_style(current_module_name_ == *key));
        } else {
          button->configure({{"fg_color", normal_fill}, {"hover_color", hover_fill}, {"text_color", normal_text}});
        }
      } catch (...) {
      }
    };
    // The themed layer sends this leave too when a dialog that covered the
    // button closes (see ui/themed/hover.hpp).
    button->scope().bind(button->path(), "<Leave>", rest, {}, true);
  } catch (...) {
  }
}

// Applies first and then saves the mode apply_appearance returned, not the label's own. A failed
// save is at most logged and the new look stays. A save_appearance hook in opt_ takes the place of
// the normal store.
void MainWindow::change_appearance_mode_event(const std::string& label) {
  const std::string mode = tok::apply_appearance(appearance_mode_for_label(label));
  try {
    const bool saved = opt_.save_appearance ? opt_.save_appearance(mode) : tok::save_appearance_preference(mode);
    if (!saved) services::warning("外观设置保存失败: " + mode, kTag);
  } catch (...) {
  }
}

void MainWindow::set_child_window_icon(const std::string& window) {
  // The icon is optional: a false result is logged at debug level and an exception as a warning,
  // and in both cases the caller carries on with its window.
  try {
    if (services::set_window_icon(tk_, window))
      services::debug("子窗口图标设置成功", kTag);
    else
      services::debug("未找到图标文件，跳过子窗口图标设置", kTag);
  } catch (const std::exception& e) {
    services::warning(std::string("子窗口图标设置失败: ") + e.what(), kTag);
  }
}

}  // namespace kelvora::shell
