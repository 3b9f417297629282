// The perspective card "🔄 透视变换" and what its controls do to the corner
// quad: set-up, reset, the handle switch, the plane rotation and the quick
// presets, and the rescale when a backdrop changes the canvas size.
// UI thread; renders read the quad from their snapshot only.
#include "services/logging/logger.hpp"
#include "services/appearance/ui_theme.hpp"
#include "tools/text_fragment/core/perspective_quad.hpp"
#include "tools/text_fragment/panel/card_rows.hpp"
#include "tools/text_fragment/text_fragment_mosaic_module.hpp"

namespace kelvora::text_fragment {

namespace th = ui::themed;
namespace tok = services::ui_theme;
using card_rows::font;
using card_rows::row;

namespace {
th::Color token(const tok::ColorPair& p) {
  return th::Color(std::string(tok::pick(p, "light")), std::string(tok::pick(p, "dark")));
}
}  // namespace

// Builds the card before its settings, which need the container. With the member's initial value
// the card starts collapsed, unlike the fragment card, but its widgets are created all the same.
void TextFragmentMosaicModule::create_perspective_controls() {
  CardStyle style;
  style.title = "🔄 透视变换";
  style.title_color = token(tok::NEUTRAL);
  style.border_color = token(tok::NEUTRAL);
  perspective_card.build(*control_panel, style, perspective_collapsed);
  create_perspective_settings();
}

void TextFragmentMosaicModule::create_perspective_settings() {
  th::Frame& c = *perspective_card.container();
  const th::Color grey = card_rows::pair("#6b7280", "#9ca3af");

  auto* r1 = row(c);
  w_.perspective_hint = r1->add<th::Label>({{"text", "💡 在预览区域拖拽文字四个角点来调整透视效果"},
                                             {"font", font(11)},
                                             {"text_color", grey},
                                             {"wraplength", 250},
                                             {"justify", "left"},
                                             {"anchor", "w"}});
  w_.perspective_hint->pack({"-fill", "x"});

  auto* r2 = row(c, 5, 0);
  // The text names the action a click will perform, so it starts from the current switch state;
  // toggle_perspective_handles rewrites it after each change.
  w_.toggle_perspective_btn = r2->add<th::Button>({{"text", show_perspective_handles ? "隐藏透视点" : "显示透视点"},
                                                    {"width", 100},
                                                    {"height", 30},
                                                    {"font", font(11)},
                                                    {"command", [this] { toggle_perspective_handles(); }}});
  w_.toggle_perspective_btn->pack({"-side", "left", "-padx", card_rows::pad2(0, 10)});
  w_.reset_perspective_btn = r2->add<th::Button>(
      {{"text", "重置透视"}, {"width", 80}, {"height", 30}, {"font", font(11)}, {"command", [this] { reset_perspective_points(); }}});
  w_.reset_perspective_btn->pack({"-side", "left"});

  auto* r3 = row(c, 10, 0);
  r3->add<th::Label>({{"text", "快速预设:"}, {"font", font(12, true)}, {"anchor", "w"}})
      ->pack({"-fill", "x", "-pady", card_rows::pad2(0, 5)});
  auto* grid = r3->add<th::Frame>({{"fg_color", "transparent"}});
  grid->pack({"-fill", "x"});
  auto& t = tk();
  // Equal weights let the three columns share the width of the card evenly as it is resized.
  for (int col = 0; col < 3; ++col) (void)t.call({"grid", "columnconfigure", grid->path(), col, "-weight", 1});
  // Counts the buttons to place them row by row: the fifth has i = 4 and lands in row 4 / 3 = 1,
  // column 4 % 3 = 1.
  int i = 0;
  for (const PerspectivePreset& p : perspective_presets()) {
    auto* b = grid->add<th::Button>({{"text", p.label},
                                     {"width", 60},
                                     {"height", 25},
                                     {"font", font(10)},
                                     {"command", [this, p] { apply_perspective_preset(p.x, p.y, p.z); }}});
    (void)t.call({"grid", b->path(), "-row", i / 3, "-column", i % 3, "-sticky", "ew", "-padx", 2, "-pady", 2});
    w_.preset_buttons.push_back(b);
    ++i;
  }

  auto* r4 = row(c, 10, 0);
  r4->add<th::Label>({{"text", "基础旋转:"}, {"font", font(12, true)}, {"anchor", "w"}})
      ->pack({"-fill", "x", "-pady", card_rows::pad2(0, 5)});
  r4->add<th::Label>({{"text", "平面旋转:"}, {"font", font(11)}, {"text_color", grey}, {"anchor", "w"}})
      ->pack({"-fill", "x"});
  w_.rotation_z_slider = r4->add<th::Slider>({{"from_", -180.0},
                                              {"to", 180.0},
                                              {"number_of_steps", 0},
                                              {"command", [this](double v) { on_rotation_change(v); }}});
  // Setting the slider runs no callback, so showing the stored angle does not turn the quad a
  // second time.
  w_.rotation_z_slider->set(num(config.snapshot(), "rotation_z", 0.0));
  w_.rotation_z_slider->pack({"-fill", "x", "-pady", card_rows::pad2(3, 0)});
}

// ---------------------------------------------------------------- the quad

void TextFragmentMosaicModule::initialize_perspective_points() {
  // Fits the quad to the text as it stands now. If measuring throws, for example over a font, the
  // default quad for the canvas size takes its place, so a quad exists on either path and the
  // counter below is raised for both.
  try {
    perspective_points = initial_quad(config.snapshot(), text_bounds, text_x, text_y, *fonts_);
  } catch (const std::exception& e) {
    services::warning(std::string("初始化透视点失败: ") + e.what(), kLogTag);
    const auto [w, h] = canvas_size(config.snapshot());
    perspective_points = default_quad(w, h);
  }
  ++drops.quad;  // a render under the old quad must not hand back its own
}

void TextFragmentMosaicModule::reset_perspective_points() {
  // Measured afresh from the text: repeated resets give one quad.
  perspective_points.reset();
  // The bounds are an input of initial_quad, so they are cleared before the quad is made again;
  // otherwise a reset could start from an outdated measurement.
  text_bounds.reset();
  initialize_perspective_points();
  // The slot's name ends in "_timer", which is what lets pause_for_switch cancel the pending
  // preview when the user leaves the tool.
  set_slot_timer("reset_preview_timer", 50, [this] { schedule_debounced_preview(0); });
}

void TextFragmentMosaicModule::toggle_perspective_handles() {
  show_perspective_handles = !show_perspective_handles;
  if (w_.toggle_perspective_btn)
    w_.toggle_perspective_btn->configure({{"text", show_perspective_handles ? "隐藏透视点" : "显示透视点"}});
  // A quad that already exists is kept, so hiding the handles and showing them again brings back
  // the corners where the user left them.
  if (show_perspective_handles && !perspective_points) initialize_perspective_points();
  // The canvas name stays empty until setup_canvas_events has found the widget, and there is
  // nothing to delete before that.
  if (!show_perspective_handles && !canvas.empty()) (void)tk().call({canvas, "delete", "tfm_handles"});
  // The glyph's scale depends on whether the quad is in use.
  drop_text_layer();
  set_slot_timer("toggle_preview_timer", 50, [this] { schedule_debounced_preview(0); });
}

// The slider gives an absolute angle but the quad can only be turned by a difference. With 30
// stored and the slider at 45 the quad turns by 15.
void TextFragmentMosaicModule::on_rotation_change(double value) {
  // Must be read before the new angle is stored, or the difference would come out as zero.
  const double change = value - num(config.snapshot(), "rotation_z", 0.0);
  config.set("rotation_z", value);
  // With the handles hidden the angle is still stored, but the corners stay as they are.
  if (show_perspective_handles && perspective_points) rotate_perspective_points(change);
  set_slot_timer("rotation_preview_timer", 100, [this] { schedule_debounced_preview(0); });
}

// Turns the corners relative to where they are now, so the caller passes a difference and not the
// slider's angle. Calling it twice with 10 adds up to a turn of 20.
void TextFragmentMosaicModule::rotate_perspective_points(double degrees) {
  if (!perspective_points) return;
  const auto [w, h] = canvas_size(config.snapshot());
  // An empty result leaves both the old quad and the counter alone, so renders already under way
  // can still hand over their products.
  if (auto turned = rotate_quad(*perspective_points, degrees, w, h)) {
    perspective_points = turned;
    ++drops.quad;
  }
}

// The preset's plane angle is absolute, so as in on_rotation_change the turn is the difference
// from the stored one: 30 stored and a preset of 0 give -30. Choosing the same preset twice
// therefore turns the quad only once.
void TextFragmentMosaicModule::apply_perspective_preset(double rotation_x, double rotation_y, double rotation_z) {
  const double change = rotation_z - num(config.snapshot(), "rotation_z", 0.0);
  // Had the slider fired on_rotation_change here, that turn would have come on top of the one made
  // below.
  if (w_.rotation_z_slider) w_.rotation_z_slider->set(rotation_z);  // runs no callback
  config.set("rotation_x", rotation_x);
  config.set("rotation_y", rotation_y);
  config.set("rotation_z", rotation_z);
  // Differences of up to 0.1 degree do not touch the corners, which spares the quad a needless
  // recalculation and keeps its counter still.
  if (show_perspective_handles && perspective_points && std::fabs(change) > 0.1) rotate_perspective_points(change);
  set_slot_timer("preset_preview_timer", 50, [this] { schedule_debounced_preview(0); });
}

// Call it after the configuration holds the new canvas size: the old size comes in as arguments,
// while the new one is read from the snapshot. Called earlier, both sizes would be equal and the
// corners would not be moved to the new canvas.
void TextFragmentMosaicModule::adjust_perspective_points_for_new_canvas(int old_width, int old_height) {
  // A render under the old size must not hand back its quad or its text
  // bounds, whether or not a quad exists now: they are in the old size's pixels.
  ++drops.quad;
  text_bounds.reset();
  if (!perspective_points) return;
  try {
    const auto [w, h] = canvas_size(config.snapshot());
    perspective_points = rescale_quad(*perspective_points, old_width, old_height, w, h);
  } catch (...) {
    // Corners that cannot be rescaled are in the wrong pixels, so they are discarded. A fresh quad
    // is fitted at once only if the handles are shown; otherwise none exists until something asks
    // for one.
    perspective_points.reset();
    if (show_perspective_handles) initialize_perspective_points();
  }
}

}  // namespace kelvora::text_fragment
