// The transform, effect and layer cards' handlers: typed positions, the
// rotation, scale and opacity sliders, the four effects (written to the
// settings and to the target layer), the search and the list rows. Only a
// typed position and a row's delete record history entries. UI thread only.
#include <algorithm>
#include <cmath>
#include <exception>

#include "imaging/convert.hpp"
#include "imaging/resample.hpp"
#include "services/logging/logger.hpp"
#include "tools/collage/free_puzzle_module.hpp"
#include "ui/themed/themed.hpp"

namespace kelvora::collage {

using imaging::Image;
using imaging::Mode;

namespace {
constexpr const char* kLogTag = "自由拼图";

// Folds byte by byte. The unsigned char cast matters because std::tolower is undefined for
// negative values, which the bytes of non-ASCII text become where char is signed.
std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The whole text must be one number, with blanks allowed on both sides: stod skips leading space
// and the loop passes over trailing space. " 12.5 " gives 12.5, "12px" is refused at the 'p',
// "inf" and "nan" parse but fail isfinite, and empty or out-of-range text makes stod throw, which
// also ends as nullopt.
std::optional<double> finite_number(const std::string& text) {
  try {
    size_t used = 0;
    const double v = std::stod(text, &used);
    if (used == 0 || !std::isfinite(v)) return std::nullopt;
    for (size_t i = used; i < text.size(); ++i)
      if (!std::isspace(static_cast<unsigned char>(text[i]))) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

void FreePuzzleModule::on_position_changed(const std::string& x_text, const std::string& y_text) {
  PuzzleLayer* layer = model_.selected();
  if (!layer) return;
  const auto x = finite_number(x_text), y = finite_number(y_text);
  // Both fields must parse before anything moves, so one bad entry cannot shift the layer along
  // the other axis, and no history entry is written for it.
  if (!x || !y) {
    refresh_panels();
    return;
  }
  // move_by takes an offset, so the present position is subtracted from the typed target.
  // Fractions are cut toward zero first: "12.9" typed for a layer at x 10 asks for a move of 2,
  // and "-3.7" aims at -3.
  layer->move_by(std::trunc(*x) - layer->position.x, std::trunc(*y) - layer->position.y);
  update_canvas();
  save_state("修改位置");
}

void FreePuzzleModule::on_rotation_changed(double value) {
  PuzzleLayer* layer = model_.selected();
  if (!layer) return;
  layer->rotation = value;
  // Only the label loses the fraction: 44.9 reads "44°" while the layer keeps 44.9.
  if (panel_) panel_->widgets().rotation_value->configure({{"text", std::to_string(int(value)) + "°"}});
  update_canvas();
}

void FreePuzzleModule::on_scale_changed(double value) {
  // Rotation and opacity give up when nothing is selected; scaling lets ensure_selection find a
  // layer first. The dereference below relies on true meaning that selected() is not null.
  if (!ensure_selection()) return;
  apply_scale(*model_.selected(), value);
  if (panel_) panel_->show_scale(value);
  update_canvas();
}

void FreePuzzleModule::on_opacity_changed(double value) {
  PuzzleLayer* layer = model_.selected();
  if (!layer) return;
  layer->opacity = value;
  if (panel_) panel_->widgets().opacity_value->configure({{"text", std::to_string(int(value * 100)) + "%"}});
  update_canvas();
}

// May return null. The effect handlers have stored their value in the settings by then, so without
// a layer they skip just the layer's copy.
PuzzleLayer* FreePuzzleModule::resolve_effect_target_layer() {
  if (PuzzleLayer* current = model_.selected()) return current;
  if (!ensure_selection()) return nullptr;
  return model_.selected();
}

void FreePuzzleModule::after_effect_change(PuzzleLayer* target) {
  (void)target;
  refresh_effect_panel();
  update_canvas();
}

void FreePuzzleModule::on_overlay_blend_change(const std::string& label) {
  const std::string mode = label == "干扰融合" ? kBlendMultiply : kBlendNormal;
  config.set("overlay_blend_mode", mode);
  PuzzleLayer* target = resolve_effect_target_layer();
  if (target) target->overlay_blend_mode = mode;
  after_effect_change(target);
}

void FreePuzzleModule::on_edge_fade_change(double value) {
  // The fraction is cut before the clamp: 50.9 becomes 50, and -3 becomes 0.
  const int v = std::clamp(int(value), 0, 50);
  config.set("edge_fade_radius", v);
  PuzzleLayer* target = resolve_effect_target_layer();
  if (target) target->edge_fade_radius = v;
  after_effect_change(target);
}

void FreePuzzleModule::on_corner_radius_change(double value) {
  const int v = std::clamp(int(value), 0, 50);
  config.set("corner_radius", v);
  PuzzleLayer* target = resolve_effect_target_layer();
  if (target) target->corner_radius = v;
  after_effect_change(target);
}

void FreePuzzleModule::on_blend_strength_change(double value) {
  const double v = std::clamp(value, 0.0, 1.0);
  config.set("blend_strength", v);
  PuzzleLayer* target = resolve_effect_target_layer();
  if (target) target->blend_strength = v;
  after_effect_change(target);
}

void FreePuzzleModule::refresh_effect_panel() {
  if (!panel_) return;
  try {
    EffectView view;
    // The selected layer's own values win over the settings, which serve only when nothing is
    // selected.
    if (const PuzzleLayer* layer = model_.selected()) {
      view = EffectView{layer->overlay_blend_mode, layer->edge_fade_radius, layer->corner_radius, layer->blend_strength};
    } else {
      view = EffectView{config.value<std::string>("overlay_blend_mode", kBlendNormal),
                        int(config.value<double>("edge_fade_radius", 0)),
                        int(config.value<double>("corner_radius", 1)), config.value<double>("blend_strength", 1.0)};
    }
    panel_->show_effects(view);
  } catch (const std::exception&) {
  }
}

void FreePuzzleModule::on_layer_search(const std::string& text) {
  std::string trimmed = text;
  // Blank input is covered too: find_first_not_of gives npos and the first erase empties the
  // string, then npos + 1 wraps to 0 and the second erase has nothing left to remove. The filter
  // ends empty, which lists all layers.
  trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
  trimmed.erase(trimmed.find_last_not_of(" \t\r\n") + 1);
  layer_filter_text_ = lower(trimmed);
  refresh_layer_list();
}

void FreePuzzleModule::clear_layer_search() {
  if (panel_) panel_->clear_search();
  layer_filter_text_.clear();
  refresh_layer_list();
}

void FreePuzzleModule::select_layer_from_row(const std::string& id) {
  if (!model_.find(id)) return;
  model_.select(id);
  update_canvas();
  refresh_panels();
}

void FreePuzzleModule::toggle_layer_visibility_from_row(const std::string& id) {
  PuzzleLayer* layer = model_.find(id);
  if (!layer) return;
  layer->visible = !layer->visible;
  update_canvas();
  refresh_panels();
}

Image FreePuzzleModule::layer_thumbnail(PuzzleLayer& layer) {
  try {
    // A missing or empty picture is thrown into the same handler as a failed transform, so every
    // layer gets a 45×45 tile. A 45×30 picture is pasted at (0, 7), the odd pixel going below it.
    auto picture = layer.get_transformed_image();
    if (!picture || picture->empty()) throw std::runtime_error("无效");
    const Image small = imaging::thumbnail(*picture, 45, 45, imaging::Filter::Lanczos);
    Image tile = Image::create(Mode::RGBA, 45, 45, cv::Scalar(240, 240, 240, 255));
    imaging::alpha_composite_at(tile, small, (45 - small.width()) / 2, (45 - small.height()) / 2);
    return imaging::convert(tile, Mode::RGB);
  } catch (const std::exception& e) {
    services::warning(std::string("生成缩略图失败: ") + e.what(), kLogTag);
    // The plain tile: (200, 200, 200) at alpha 100, shown on the row's light fill.
    Image tile = Image::create(Mode::RGBA, 45, 45, cv::Scalar(200, 200, 200, 100));
    return imaging::flatten(tile, {248, 250, 252});
  }
}

void FreePuzzleModule::refresh_layer_list() {
  if (!panel_) return;
  std::vector<LayerRow> rows;
  // Rows run from the last layer in the model to the first.
  for (auto it = model_.layers.rbegin(); it != model_.layers.rend(); ++it) {
    PuzzleLayer& layer = *it;
    // The filter was lowered in on_layer_search, so lowering the id as well makes the match ignore
    // ASCII case.
    if (!layer_filter_text_.empty() && lower(layer.id).find(layer_filter_text_) == std::string::npos) continue;
    LayerRow row;
    row.id = layer.id;
    auto picture = layer.get_transformed_image();
    const std::string size =
        picture ? std::to_string(picture->width()) + "×" + std::to_string(picture->height()) : std::string("无效");
    row.eye = layer.visible ? "👁️" : "👁️\u200d🗨️";
    row.status = "🎨 " + size + " | " + (layer.locked ? "🔒" : "🔓") + " | " + row.eye;
    row.thumbnail = layer_thumbnail(layer);
    row.current = layer.selected;
    rows.push_back(std::move(row));
  }
  // n counts all layers, filtered or not: two matches out of five show "2/5 (过滤)", while an
  // unfiltered list shows five against the layer limit.
  const size_t n = model_.layers.size();
  if (!layer_filter_text_.empty())
    panel_->set_layer_count(std::to_string(rows.size()) + "/" + std::to_string(n) + " (过滤)");
  else
    panel_->set_layer_count(std::to_string(n) + "/" + std::to_string(model_.max_layers));
  // With no layers at all the hint invites adding one, even while a filter is set; the "not found"
  // text needs layers that the filter has hidden.
  const std::string hint = n == 0 || layer_filter_text_.empty() ? "暂无图层\n点击\"添加素材\"开始创作"
                                                                 : "未找到包含 '" + layer_filter_text_ + "' 的图层";
  panel_->show_layer_rows(rows, hint);
}

}  // namespace kelvora::collage
