// The fragment card "🧩 碎片设置": shape menu, size, spacing and randomness,
// and the "扰动增强:" block (two switches and the eight compact controls that
// the enhancement mapping reads), with their callbacks. UI thread.
#include "services/appearance/ui_theme.hpp"
#include "tools/text_fragment/core/enhancement_layers.hpp"
#include "tools/text_fragment/core/fragment_effect.hpp"
#include "tools/text_fragment/panel/card_rows.hpp"
#include "tools/text_fragment/text_fragment_mosaic_module.hpp"

namespace kelvora::text_fragment {

namespace th = ui::themed;
namespace tok = services::ui_theme;
using card_rows::font;
using card_rows::label_above;
using card_rows::label_left;
using card_rows::row;

namespace {

// Passes the light and the dark variant together, not just the one in use while the card is built.
th::Color token(const tok::ColorPair& p) {
  return th::Color(std::string(tok::pick(p, "light")), std::string(tok::pick(p, "dark")));
}

// The compact rows: label, key, range, default, gap above.
struct CompactRow {
  const char* label;
  // Serves three purposes: the setting the slider starts from, the setting its callback writes,
  // and its entry in w_.unified_sliders.
  const char* key;
  // The fallback only positions the slider when the configuration lacks the key; building the row
  // does not store it.
  double from, to, fallback;
  int above;
};
// One entry here is enough for a working slider, since the loop in create_compact_enhance_controls
// reads everything from it. Keys must differ: a second row with the same key would replace the
// first one's pointer in w_.unified_sliders, and both sliders would write one setting. The order
// here is the order on screen.
constexpr CompactRow kCompactRows[] = {
    {"纹理强度:", "unified_texture_strength", 0.0, 1.0, 0.0, 4},
    {"方向扰动:", "unified_direction_strength", 0.0, 1.0, 0.0, 6},
    {"角度:", "unified_direction_angle", 0.0, 180.0, 15.0, 2},
    {"破坏度:", "unified_break_strength", 0.0, 1.0, 0.0, 6},
    {"保边率:", "unified_keep_edge", 0.0, 1.0, 0.65, 2},
    {"粗糙度:", "unified_roughness", 0.0, 1.0, 0.0, 6},
    {"色差:", "unified_chroma", 0.0, 1.0, 0.0, 2},
};

}  // namespace

// The card has to be built before create_fragment_settings runs, because that method dereferences
// the card's container to put its rows there.
void TextFragmentMosaicModule::create_fragment_controls() {
  CardStyle style;
  style.title = "🧩 碎片设置";
  style.title_color = card_rows::pair("#f97316", "#fb923c");
  style.border_color = token(tok::ACCENT);
  fragment_card.build(*control_panel, style, fragment_collapsed);
  create_fragment_settings();
}

void TextFragmentMosaicModule::create_fragment_settings() {
  th::Frame& c = *fragment_card.container();
  // All rows of this method start from one snapshot, so they show one consistent state of the
  // configuration.
  const Config cfg = config.snapshot();
  // Builds a slider inside its row and returns it, so that the caller can keep the pointer in w_.
  // Setting the start value runs no callback, so filling the card neither writes settings nor asks
  // for a preview.
  auto slider = [&](th::Widget& r, double from, double to, double value, std::function<void(double)> command) {
    auto* s = r.add<th::Slider>({{"from_", from}, {"to", to}, {"number_of_steps", 0}, {"command", std::move(command)}});
    s->set(value);
    s->pack({"-fill", "x", "-pady", card_rows::pad2(5, 0)});
    return s;
  };

  auto* r1 = row(c);
  label_above(*r1, "类型:");
  w_.fragment_type_menu = r1->add<th::OptionMenu>(
      {{"values", fragment_types()}, {"command", [this](const std::string& v) { on_fragment_type_change(v); }}});
  w_.fragment_type_menu->set(text(cfg, "fragment_type", "随机碎片"));
  w_.fragment_type_menu->pack({"-fill", "x", "-pady", card_rows::pad2(5, 0)});

  auto* r2 = row(c);
  label_above(*r2, "大小:");
  // The range bounds what the user can choose, and 15 applies only when the configuration has no
  // size: a stored 22 puts the handle at 22 of 5 to 50.
  w_.fragment_size_slider = slider(*r2, 5.0, 50.0, num(cfg, "fragment_size", 15.0),
                                   [this](double v) { on_fragment_size_change_fixed(v); });
  auto* r3 = row(c);
  label_above(*r3, "间距:");
  w_.fragment_spacing_slider = slider(*r3, 0.0, 20.0, num(cfg, "fragment_spacing", 3.0),
                                      [this](double v) { on_fragment_spacing_change(v); });
  auto* r4 = row(c);
  label_above(*r4, "随机度:");
  w_.fragment_randomness_slider = slider(*r4, 0.0, 1.0, num(cfg, "fragment_randomness", 0.7),
                                         [this](double v) { on_fragment_randomness_change(v); });

  // The block is a frame of its own, kept in w_, so the whole enhancement part can be handled as
  // one widget.
  w_.enhance_block = c.add<th::Frame>({{"fg_color", "transparent"}});
  w_.enhance_block->pack({"-fill", "x", "-pady", card_rows::pad2(10, 0)});
  label_above(*w_.enhance_block, "扰动增强:");
  create_compact_enhance_controls(*w_.enhance_block);
}

void TextFragmentMosaicModule::create_compact_enhance_controls(th::Widget& parent) {
  const Config cfg = config.snapshot();
  // Label and switch share one line, the label on the left and the switch packed to the right. The
  // switch is turned on only when the flag reads true; otherwise it keeps its initial state.
  auto switch_row = [&](int above, const char* label, const char* key, bool fallback, std::function<void()> command) {
    auto* r = row(parent, above, 0);
    label_left(*r, label, 11, false);
    auto* sw = r->add<th::Switch>({{"text", ""}, {"command", std::move(command)}});
    if (flag(cfg, key, fallback)) sw->select();
    sw->pack({"-side", "right"});
    return sw;
  };
  // Enhancement falls back to off while the fast preview below falls back to on, so a
  // configuration without either key starts with the plain effect.
  w_.enhance_switch = switch_row(4, "启用:", "enhance_enabled", false, [this] { on_enhance_enabled_change(); });
  w_.fast_preview_switch = switch_row(2, "快速预览(降耗):", "fast_preview", true, [this] { on_fast_preview_change(); });

  auto* style_row = row(parent, 6, 0);
  label_above(*style_row, "纹理风格:", 11, false);
  w_.texture_mode_menu = style_row->add<th::OptionMenu>(
      {{"values", std::vector<std::string>{kTextureOff, kTextureGrain, kTextureLines, kTextureBlots}},
       {"command", [this](const std::string& v) { on_unified_texture_mode_change(v); }}});
  w_.texture_mode_menu->set(text(cfg, "unified_texture_mode", kTextureOff));
  w_.texture_mode_menu->pack({"-fill", "x"});

  for (const CompactRow& row_def : kCompactRows) {
    auto* r = row(parent, row_def.above, 0);
    label_above(*r, row_def.label, 11, false);
    // The callback captures this string by value. It runs long after the loop has ended, so it
    // must own its key and not refer to the loop's variables.
    const std::string key = row_def.key;
    auto* s = r->add<th::Slider>({{"from_", row_def.from},
                                  {"to", row_def.to},
                                  {"number_of_steps", 0},
                                  {"command", [this, key](double v) { on_unified_value_change(key, v); }}});
    s->set(num(cfg, key, row_def.fallback));
    s->pack({"-fill", "x"});
    // The pointer is filed under the configuration key, so code that changes a setting can find
    // the matching slider without knowing the row order.
    w_.unified_sliders[key] = s;
  }
}

// ---------------------------------------------------------------- callbacks

void TextFragmentMosaicModule::on_fragment_type_change(const std::string& value) {
  // The type feeds the cached text layer, so it goes through set_text_layer_value, which also
  // discards that layer. Writing the configuration alone would let the next render reuse fragments
  // of the former type.
  set_text_layer_value("fragment_type", value, 100);
}

void TextFragmentMosaicModule::on_fragment_size_change_fixed(double value) {
  set_text_layer_value("fragment_size", value, 100);
}

void TextFragmentMosaicModule::on_fragment_spacing_change(double value) {
  set_text_layer_value("fragment_spacing", value, 100);
}

void TextFragmentMosaicModule::on_fragment_randomness_change(double value) {
  set_text_layer_value("fragment_randomness", value, 100);
}

void TextFragmentMosaicModule::on_enhance_enabled_change() {
  // A missing switch counts as off, so the pointer is tested before its state is read.
  set_text_layer_value("enhance_enabled", w_.enhance_switch && w_.enhance_switch->is_on(), 100);
}

void TextFragmentMosaicModule::on_fast_preview_change() {
  // Asks for the preview after 50 ms, sooner than the 100 ms used for the fragment sliders.
  set_text_layer_value("fast_preview", w_.fast_preview_switch && w_.fast_preview_switch->is_on(), 50);
}

void TextFragmentMosaicModule::on_unified_texture_mode_change(const std::string& value) {
  set_text_layer_value("unified_texture_mode", value, 80);
}

// One callback serves every row of kCompactRows; the key captured when the slider was made tells
// which setting moved. Dragging the angle to 40, for instance, stores 40 under
// "unified_direction_angle" as it is, and the mapping to layer values is left to the render.
void TextFragmentMosaicModule::on_unified_value_change(const std::string& key, double value) {
  // The text layer's key holds the mapped layer values, not these: drop it.
  config.set(key, value);
  drop_text_layer();
  schedule_debounced_preview(80);
}

}  // namespace kelvora::text_fragment
