// The core card "⚙️ 核心操作": text, render mode, micro text, mapping
// strength, fragment switch, colour, backdrop, blend, fusion and text size,
// the render-mode sync of the controls' enabled state, and the callbacks.
#include <exception>
#include <optional>
#include <string>

#include "services/logging/logger.hpp"
#include "services/logging/silent_failures.hpp"
#include "services/appearance/ui_theme.hpp"
#include "tools/text_fragment/panel/card_rows.hpp"
#include "tools/text_fragment/text_fragment_mosaic_module.hpp"
#include "ui/themed/themed.hpp"

namespace kelvora::text_fragment {

namespace th = ui::themed;
namespace tok = services::ui_theme;

using card_rows::font;
using card_rows::label_above;
using card_rows::label_left;
using card_rows::pair;
using card_rows::row;

// The card is built before its rows, since create_core_settings takes the container from it. It
// always starts open.
void TextFragmentMosaicModule::create_core_controls() {
  CardStyle style;
  style.title = "⚙️ 核心操作";
  style.title_color = pair("#475569", "#94a3b8");
  style.border_color = pair("#6b7280", "#9ca3af");
  style.corner_radius = 8;
  style.title_size = 16;
  style.button_size = 30;
  style.button_font_size = 16;
  style.title_pad_x = 15, style.title_pad_top = 15, style.title_pad_bottom = 10;
  style.pad_top = 8, style.pad_bottom = 12;
  core_card.build(*control_panel, style, false);
  create_core_settings();
}

// Fills the card from top to bottom in packing order. One snapshot feeds all the starting values,
// so the controls agree with each other even if the configuration changes meanwhile. The two local
// helpers tie each control to its key and to a member function that handles changes.
void TextFragmentMosaicModule::create_core_settings() {
  th::Frame& c = *core_card.container();
  const Config cfg = config.snapshot();
  // The helper itself captures by reference, but the command it installs captures only `this` and
  // the handler by value, because it runs long after this function has returned.
  auto slider = [&](th::Widget& r, double from, double to, const std::string& key, double def, bool gap,
                    void (TextFragmentMosaicModule::*handler)(double)) {
    auto* s = r.add<th::Slider>({{"from_", from},
                                 {"to", to},
                                 {"number_of_steps", 0},
                                 {"command", [this, handler](double v) { (this->*handler)(v); }}});
    // `def` is used only when the key is missing or not numeric; the values passed below match
    // default_entries and should change together with it.
    s->set(num(cfg, key, def));
    if (gap)
      s->pack({"-fill", "x", "-pady", ui::tk::Word::list({"5", "0"})});
    else
      s->pack({"-fill", "x"});
    return s;
  };
  // Two bindings report edits: key releases cover typing, and the paste event covers a paste made
  // with the mouse or a menu, where no key is released over the box.
  auto textbox = [&](th::Widget& r, int height, int size, const std::string& key, void (TextFragmentMosaicModule::*handler)()) {
    auto* b = r.add<th::TextBox>({{"height", height}, {"font", font(size)}});
    b->pack({"-fill", "x", "-pady", ui::tk::Word::list({"5", "0"})});
    b->insert("1.0", text(cfg, key, ""));
    // Sets a boundary in the undo history between the loaded text and the first edit.
    b->edit_separator();
    (void)b->scope().bind(b->text_path(), "<KeyRelease>", [this, handler] { (this->*handler)(); }, {}, true);
    (void)b->scope().bind(b->text_path(), "<<Paste>>", [this, handler] {
      // The paste lands after the binding runs: read the box once it has.
      set_slot_timer("paste_timer", 0, [this, handler] { (this->*handler)(); });
    }, {}, true);
    return b;
  };

  auto* r1 = row(c);
  label_above(*r1, "📝 多行文字:");
  w_.text_textbox = textbox(*r1, 90, 14, "text", &TextFragmentMosaicModule::on_text_change);

  auto* r2 = row(c, 10);
  label_left(*r2, "渲染模式:");
  // The menu texts are the stored mode values themselves, so the chosen string goes to the
  // callback without translation.
  w_.render_mode_menu = r2->add<th::OptionMenu>(
      {{"values", render_modes()}, {"command", [this](const std::string& v) { on_render_mode_change(v); }}});
  w_.render_mode_menu->set(text(cfg, "render_mode", kModeFragments));
  w_.render_mode_menu->pack({"-side", "right"});

  auto* r3 = row(c);
  label_above(*r3, "小字内容:");
  w_.micro_textbox = textbox(*r3, 70, 13, "micro_text", &TextFragmentMosaicModule::on_micro_text_change);

  auto* r4 = row(c);
  label_above(*r4, "小字字号:");
  w_.micro_text_size_slider =
      slider(*r4, 8.0, 32.0, "micro_text_size", 14.0, true, &TextFragmentMosaicModule::on_micro_text_size_change);
  auto* r5 = row(c);
  label_above(*r5, "小字间距:");
  w_.micro_text_spacing_slider = slider(*r5, 0.0, 12.0, "micro_text_spacing", 2.0, true,
                                        &TextFragmentMosaicModule::on_micro_text_spacing_change);
  auto* r6 = row(c);
  label_above(*r6, "映射强度:");
  // Used by two of the three micro-text modes only; refresh_render_mode_controls disables it in
  // the others.
  w_.mapping_strength_slider =
      slider(*r6, 0.1, 1.0, "mapping_strength", 0.72, true, &TextFragmentMosaicModule::on_mapping_strength_change);

  auto* r7 = row(c);
  label_left(*r7, " 碎片效果:");
  w_.fragment_switch = r7->add<th::Switch>({{"text", ""}, {"command", [this] { on_fragment_enabled_change(); }}});
  // A missing key counts as on, as in the defaults.
  if (flag(cfg, "fragment_enabled", true)) w_.fragment_switch->select();
  w_.fragment_switch->pack({"-side", "right"});

  auto* r8 = row(c);
  label_left(*r8, "🎨 文字颜色:");
  // The button's face shows the stored text colour, so the current choice is visible before the
  // dialog is opened.
  const std::string colour = text(cfg, "text_color", kDefaultTextColor);
  w_.color_button = r8->add<th::Button>({{"text", "选择颜色"},
                                         {"width", 100},
                                         {"height", 30},
                                         {"fg_color", colour},
                                         {"command", [this] { choose_color(); }}});
  w_.color_button->pack({"-side", "right"});

  auto* r9 = row(c);
  label_left(*r9, "📁 背景图片:");
  const std::string appearance = th::get_appearance_mode();
  // The 280 px column leaves about 150 px beside the label: the remove
  // button takes what the upload button leaves, so both stay on screen.
  w_.clear_bg_button = r9->add<th::Button>({{"text", "🗑️"},
                                            {"width", 76},
                                            {"height", 30},
                                            {"text_color", "white"},
                                            {"fg_color", th::Color(std::string(tok::pick(tok::DANGER, appearance)), "#b91c1c")},
                                            {"hover_color", th::Color(std::string(tok::pick(tok::DANGER_HOVER, appearance)), "#991b1b")},
                                            {"command", [this] { remove_background_image(); }}});
  // Widgets packed to the right are placed from the edge inwards, so this button takes the outer
  // place and the upload button stands to its left.
  w_.clear_bg_button->pack({"-side", "right"});
  w_.upload_button = r9->add<th::Button>(
      {{"text", "📤"}, {"width", 64}, {"height", 30}, {"command", [this] { upload_background_image(); }}});
  // The 8 px gap lies on the right, towards the remove button. The row then needs 64 + 8 + 76 =
  // 148 px.
  w_.upload_button->pack({"-side", "right", "-padx", ui::tk::Word::list({"0", "8"})});

  auto* r10 = row(c);
  label_left(*r10, "🧪 混合模式:");
  // The two entries are stored as they stand under "blend_mode", so their text must match what the
  // blend step compares with.
  w_.blend_mode_menu = r10->add<th::OptionMenu>({{"values", std::vector<std::string>{"正常", "正片叠底"}},
                                                 {"command", [this](const std::string& v) { on_blend_mode_change(v); }}});
  w_.blend_mode_menu->set(text(cfg, "blend_mode", "正常"));
  w_.blend_mode_menu->pack({"-side", "right"});

  auto* r11 = row(c);
  label_above(*r11, "融合亮度:");
  // The neutral value 1.0 lies in the middle of the range, with equal room to darken and to
  // brighten.
  w_.fusion_brightness_slider = slider(*r11, 0.5, 1.5, "fusion_brightness", 1.0, false,
                                       &TextFragmentMosaicModule::on_fusion_brightness_change);
  auto* r12 = row(c);
  label_above(*r12, "融合强度:");
  w_.fusion_strength_slider =
      slider(*r12, 0.0, 1.0, "fusion_strength", 0.0, false, &TextFragmentMosaicModule::on_fusion_strength_change);
  auto* r13 = row(c);
  label_above(*r13, "📏 字体大小:");
  w_.text_size_slider =
      slider(*r13, 12.0, 500.0, "text_size", 200.0, true, &TextFragmentMosaicModule::on_text_size_change_fixed);
}

// Derives each control's state from the stored mode alone, so it can be called at any time and
// repeated without harm. Only the state changes; the values of disabled controls remain. In the
// stroke-fill mode, for example, the fragment controls and the mapping slider are off while the
// micro-text controls are on.
void TextFragmentMosaicModule::refresh_render_mode_controls() {
  const std::string mode = text(config.snapshot(), "render_mode", kModeFragments);
  // A mode that isn't recognised falls on the fragment side, the same way is_microtext_render_mode
  // treats it.
  const bool fragments = !is_microtext_render_mode(mode);
  const bool mapping = mode == kModeTextureMapping || mode == kModeTonalWord;
  auto set = [](th::Widget* w, bool enabled) {
    // Some of these controls are not created by this card, so a pointer may still be null when the
    // sync runs.
    if (!w) return;
    // Caught for each control separately, so one that can't be configured doesn't leave the rest
    // in the old state.
    try {
      w->configure({{"state", enabled ? "normal" : "disabled"}});
    } catch (const std::exception& e) {
      services::log_silent_failure(e, "text_fragment.refresh_render_mode_controls");
    }
  };
  set(w_.fragment_switch, fragments);
  set(w_.fragment_type_menu, fragments);
  set(w_.fragment_size_slider, fragments);
  set(w_.fragment_spacing_slider, fragments);
  set(w_.fragment_randomness_slider, fragments);
  set(w_.micro_textbox, !fragments);
  set(w_.micro_text_size_slider, !fragments);
  set(w_.micro_text_spacing_slider, !fragments);
  set(w_.mapping_strength_slider, mapping);
}

// ---------------------------------------------------------------- callbacks

namespace {
// The box's text with LF line ends; nothing when the box cannot be read.
std::optional<std::string> box_text(ui::themed::TextBox* box) {
  // An emptied box gives an empty string, which is a real edit and gets stored; only a null box or
  // a failed read gives nullopt. Callers must keep the two apart.
  try {
    if (box) return normalize_line_ends(box->get());
  } catch (...) {
  }
  return std::nullopt;
}
}  // namespace

// Every key release in a box comes here, also those that change nothing:
// arrows, modifiers, a selection, or the Return that confirmed a dialog
// released over the box that kept the focus. Only a changed text drops the
// layer and the quad (which would fit a new quad, undoing a dragged one).
void TextFragmentMosaicModule::on_text_change() {
  const std::optional<std::string> typed = box_text(w_.text_textbox);
  // The stored text already has LF line ends and box_text applies the same rule, so line ends
  // alone never look like a change. A missing key equals an empty box.
  if (typed && *typed == config.value<std::string>("text", "")) return;
  if (typed) config.set("text", *typed);  // an unreadable box keeps the stored text
  // The cached layer and the quad are dropped before the preview is scheduled, so the coming
  // render can't start from the old ones. An unreadable box also gets this far and causes a fresh
  // render of the stored text.
  drop_text_layer();
  drop_perspective_points();
  schedule_debounced_preview(60);
}

// Follows on_text_change but keeps the corner quad: the small text fills the big word, so a quad
// the user has dragged stays in place.
void TextFragmentMosaicModule::on_micro_text_change() {
  const std::optional<std::string> typed = box_text(w_.micro_textbox);
  if (typed && *typed == config.value<std::string>("micro_text", "")) return;
  if (typed) config.set("micro_text", *typed);
  drop_text_layer();
  schedule_debounced_preview(60);
}

void TextFragmentMosaicModule::on_render_mode_change(const std::string& value) {
  // Stored first, because refresh_render_mode_controls reads the mode back from the configuration
  // and not from the argument.
  config.set("render_mode", value);
  drop_text_layer();
  // The next render with shown handles then fits a new quad around the text as the new mode draws
  // it.
  drop_perspective_points();
  refresh_render_mode_controls();
  schedule_debounced_preview(60);
}

void TextFragmentMosaicModule::on_micro_text_size_change(double v) {
  // The value goes on as a real, the same kind as the default. All layer settings on this card
  // that need no other work take this shared route with their key and delay.
  set_text_layer_value("micro_text_size", v, 60);
}

void TextFragmentMosaicModule::on_micro_text_spacing_change(double v) {
  set_text_layer_value("micro_text_spacing", v, 60);
}

void TextFragmentMosaicModule::on_mapping_strength_change(double v) {
  set_text_layer_value("mapping_strength", v, 60);
}

void TextFragmentMosaicModule::on_fragment_enabled_change() {
  // Reads the switch when the command runs, so the stored value follows what the user sees;
  // without a switch, false is stored.
  set_text_layer_value("fragment_enabled", w_.fragment_switch && w_.fragment_switch->is_on(), 100);
}

void TextFragmentMosaicModule::on_blend_mode_change(const std::string& value) {
  // Blending happens after the text layer is made, in composite_with_mode, so the cached layer
  // stays valid and isn't dropped. The two fusion callbacks rely on the same rule.
  config.set("blend_mode", value);
  schedule_debounced_preview(80);
}

void TextFragmentMosaicModule::on_fusion_brightness_change(double v) {
  // Takes effect in the blend step only, so dragging this slider doesn't force the glyphs to be
  // drawn again.
  config.set("fusion_brightness", v);
  schedule_debounced_preview(60);
}

void TextFragmentMosaicModule::on_fusion_strength_change(double v) {
  // Like the brightness, this leaves both the text layer and the quad alone.
  config.set("fusion_strength", v);
  schedule_debounced_preview(60);
}

void TextFragmentMosaicModule::on_text_size_change_fixed(double v) {
  config.set("text_size", v);
  // A quad is in force only while the handles are shown. It was fitted to the old size, so it is
  // dropped and the next preview can fit a new one; with hidden handles the stored quad survives
  // the change.
  if (show_perspective_handles) drop_perspective_points();
  // Waits longer than the other sliders of this card, whose delay is 60, so a quick drag leads to
  // fewer renders.
  schedule_debounced_preview(100);
}

}  // namespace kelvora::text_fragment
