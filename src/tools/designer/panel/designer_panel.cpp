// The panel's frame: construction, the core card "⚙️ 常用", the transform
// switch rule, the upload state, the watermark text audit and the reset.
#include "tools/designer/panel/designer_panel.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "tools/designer/core/patterns/pattern_settings.hpp"
#include "services/text/content_filter.hpp"
#include "services/logging/logger.hpp"
#include "services/logging/service_console.hpp"
#include "services/ui/text_input_validator.hpp"
#include "tools/designer/panel/panel_internal.hpp"
#include "tools/designer/panel/panel_rules.hpp"
#include "ui/dialogs/dialog_service.hpp"

namespace kelvora::designer {

namespace th = ui::themed;
namespace tok = services::ui_theme;
using namespace detail;

// Construction builds no widgets; `create_controls` does that, and a reset runs it again. There
// are two scopes because `reset_all_parameters` replaces `scope_` while it is itself running from
// an idle callback registered through `defer_scope_`. Work that can trigger a reset therefore
// belongs in `defer_scope_`, which stays in place.
DesignerPanel::DesignerPanel(th::Widget& parent, raster::Config& config, DesignerPanelHost& host)
    : parent_(parent), config_(config), host_(host), scope_(std::make_unique<ui::tk::Scope>(parent.tk())),
      defer_scope_(std::make_unique<ui::tk::Scope>(parent.tk())) {
  // Until a check accepts something newer, this starting text is what `restore_last_valid_text`
  // puts back into the box.
  last_valid_text_ = text(config_, "text", "Kelvora");
}

// The timers belong to the host and can outlive the panel, and the reset timer's callback holds
// `this`, so pending ones are cancelled here. An empty id means that no timer is waiting.
DesignerPanel::~DesignerPanel() {
  close_pattern_dropdown();
  if (text_validator_) text_validator_->destroy();
  if (!full_preview_timer_.empty()) host_.timers().after_cancel(full_preview_timer_);
  if (!reset_timer_.empty()) host_.timers().after_cancel(reset_timer_);
}

std::string DesignerPanel::pattern_type() const { return text(config_, "pattern_type", "条纹"); }

// A dialog that cannot be shown is reported on the console and otherwise ignored, so callers carry
// on the same way whether or not the user saw the warning.
void DesignerPanel::show_warning(const std::string& title, const std::string& message) {
  ui::MessageRequest r;
  r.title = title;
  r.message = message;
  r.icon = ui::MessageIcon::Warning;
  r.parent = host_.dialog_parent();
  if (auto s = host_.dialogs().show_message(r); !s) services::console_print("警告框显示失败: " + s.message);
}

// Also the second half of a reset, so it has to work on an empty column with a cleared `w_`. The
// core card packs itself into the column as it is built, which puts it first.
void DesignerPanel::create_controls() {
  create_core_controls();
  create_parameter_controls();
  create_text_fragmentation_controls();
  create_advanced_controls();
}

// ---------------------------------------------------------------- core card

void DesignerPanel::create_core_controls() {
  auto* card = parent_.add<th::Frame>({{"corner_radius", tok::RADIUS_CARD},
                                       {"border_width", 1},
                                       {"border_color", pair(tok::BORDER)},
                                       {"fg_color", pair(tok::SURFACE)}});
  card->pack({"-fill", "x", "-padx", 2, "-pady", pad2(6, 10)});
  w_.core_frame = card;
  auto* title_row = card->add<th::Frame>({{"fg_color", "transparent"}});
  title_row->pack({"-fill", "x", "-padx", 14, "-pady", pad2(12, 8)});
  title_row->add<th::Label>({{"text", "⚙️ 常用"}, {"font", font(14, true)}, {"text_color", pair(tok::TEXT)}})
      ->pack({"-side", "left"});
  w_.reset_params_button = title_row->add<th::Button>(
      {{"text", "🔄 恢复默认"},
       {"width", 88},
       {"height", 26},
       {"font", font(11, true)},
       {"corner_radius", tok::RADIUS_CONTROL},
       {"fg_color", pair(tok::NEUTRAL)},
       {"hover_color", pair(tok::NEUTRAL_HOVER)},
       // The button is destroyed by the rebuild, so the reset runs after its click returns.
       {"command", [this] {
          defer_scope_->after_idle([this] { reset_all_parameters(); });
        }}});
  w_.reset_params_button->pack({"-side", "right", "-padx", pad2(8, 0)});

  // The upload, text and strength blocks pack themselves as they are built, so the order of these
  // calls is their order on the card from top to bottom.
  create_core_image_upload(*card);
  create_core_text_input(*card);
  create_core_pattern_selection(*card);
  create_core_strength_control(*card);
  create_core_canvas_size_control(*card);
}

// Builds the upload buttons, the file line, the cut switch with its brightness row, and then the
// pattern holders and the perspective block. The brightness row is packed at build time just when
// the cut flag is set; otherwise it exists but takes no space.
void DesignerPanel::create_core_image_upload(th::Widget& parent) {
  auto* block = parent.add<th::Frame>({{"fg_color", "transparent"}});
  block->pack({"-fill", "x", "-padx", 15, "-pady", pad2(0, 10)});
  w_.upload_block = block;
  block->add<th::Label>({{"text", "📁 图片上传"}, {"font", font(13, true)}, {"text_color", kHeading}, {"anchor", "w"}})
      ->pack({"-fill", "x", "-pady", pad2(0, 6)});
  auto* row = block->add<th::Frame>({{"fg_color", "transparent"}});
  row->pack({"-fill", "x"});
  w_.upload_button = row->add<th::Button>({{"text", "🔍 选择图片"},
                                           {"height", 35},
                                           {"width", 110},
                                           {"font", font(12, true)},
                                           {"corner_radius", 8},
                                           {"fg_color", pair(tok::PRIMARY)},
                                           {"hover_color", pair(tok::PRIMARY_HOVER)},
                                           {"command", [this] { host_.upload_image(); }}});
  w_.upload_button->pack({"-side", "left"});
  w_.clear_button = row->add<th::Button>({{"text", "🗑️"},
                                          {"height", 35},
                                          {"width", 40},
                                          {"font", font(12, true)},
                                          {"corner_radius", 8},
                                          {"fg_color", pair(tok::DANGER)},
                                          {"hover_color", pair(tok::DANGER_HOVER)},
                                          {"command", [this] { host_.clear_uploaded_image(); }}});
  w_.clear_button->pack({"-side", "left", "-padx", pad2(8, 0)});
  w_.upload_status_indicator = row->add<th::Label>({{"text", "○"}, {"font", font(14)}, {"text_color", kGrey}});
  w_.upload_status_indicator->pack({"-side", "right"});
  w_.file_info_label = block->add<th::Label>(
      {{"text", "未选择图片"}, {"font", font(10)}, {"text_color", kGrey}, {"anchor", "w"}, {"justify", "left"}});
  w_.file_info_label->pack({"-fill", "x", "-pady", pad2(4, 0)});

  auto* cut_row = block->add<th::Frame>({{"fg_color", "transparent"}});
  cut_row->pack({"-fill", "x", "-pady", pad2(4, 0)});
  w_.bg_texture_embed_switch = cut_row->add<th::Switch>({{"text", "背景图切割"},
                                                          {"font", font(11)},
                                                          {"progress_color", pair(tok::PRIMARY)},
                                                          {"command", [this] { on_bg_texture_embed_change(); }}});
  // The switch and the brightness row below start from the same flag, so after a reset, which
  // stores false, the switch is off and the row is hidden.
  if (flag(config_, "bg_texture_embed_enabled")) w_.bg_texture_embed_switch->select();
  w_.bg_texture_embed_switch->pack({"-side", "left"});

  w_.bg_cut_brightness_frame = block->add<th::Frame>({{"fg_color", "transparent"}});
  // The step of 0.01 is finer than the label's 0 decimals, and the callback stores the value
  // unrounded, so `config_` can hold a fraction that the label does not show.
  SliderSpec slider_def{"背景亮度", 30.0, 200.0, num(config_, "bg_cut_brightness", 100.0), 0.01, 0};
  w_.bg_cut_brightness = create_compact_slider(*w_.bg_cut_brightness_frame, slider_def, [this](double v) {
    // This test has to come before the clamp: NaN compares false with both bounds, so `std::clamp`
    // would hand it back unchanged. An infinite value also becomes 100 here, not 200 or 30.
    if (!std::isfinite(v)) v = 100.0;
    v = std::clamp(v, 30.0, 200.0);
    config_["bg_cut_brightness"] = v;
    // The row has already written the raw value to its label before this callback runs. Writing it
    // again makes the label agree with the corrected value: for NaN it ends up showing the text
    // for 100.
    set_slider_label(w_.bg_cut_brightness, numeric_text0(v));
    host_.pattern_settings().schedule_pattern_memory_save();
    host_.clear_image_cache();
    host_.schedule_debounced_preview(80);
  });
  if (flag(config_, "bg_texture_embed_enabled"))
    w_.bg_cut_brightness_frame->pack({"-fill", "x", "-pady", pad2(2, 0)});

  create_hidden_pattern_sliders(*block);
}

std::string DesignerPanel::numeric_text0(double v) { return format_slider_value(v, 0); }

// Besides the four hidden slider and label pairs, this also creates the perspective block, which
// does become visible once a photo is loaded.
void DesignerPanel::create_hidden_pattern_sliders(th::Widget& parent) {
  struct Holder {
    th::Slider** slider;
    th::Label** label;
    double from, to, value;
  };
  // Each entry holds the addresses of two `w_` members, so the loop can create the widgets and
  // store them in their named fields. The numbers are the range and start value: x runs from 0 to
  // 600 and starts at 150, width from 50 to 600 and starts at 300.
  const Holder holders[] = {{&w_.pattern_x_slider, &w_.pattern_x_value, 0, 600, 150},
                            {&w_.pattern_y_slider, &w_.pattern_y_value, 0, 400, 100},
                            {&w_.pattern_width_slider, &w_.pattern_width_value, 50, 600, 300},
                            {&w_.pattern_height_slider, &w_.pattern_height_value, 50, 400, 200}};
  // Never packed: they only mirror the pattern rectangle for the module.
  for (const auto& h : holders) {
    *h.slider = parent.add<th::Slider>({{"from_", h.from}, {"to", h.to}, {"number_of_steps", 100}});
    (*h.slider)->set(h.value);
    *h.label = parent.add<th::Label>({{"text", std::to_string(static_cast<int>(h.value))}});
  }
  create_perspective_controls(parent);
}

// Shows a pattern rectangle in the hidden sliders and labels. It writes neither `config_` nor the
// host, so a caller that changes the rectangle has to store it separately.
void DesignerPanel::set_rect_holders(int x, int y, int w, int h) {
  // The old flag is kept and put back, not simply cleared, so that a caller which has already
  // raised `updating_sliders_` still finds it raised after this call.
  const bool was = updating_sliders_;
  updating_sliders_ = true;
  const std::pair<th::Slider*, th::Label*> items[] = {{w_.pattern_x_slider, w_.pattern_x_value},
                                                      {w_.pattern_y_slider, w_.pattern_y_value},
                                                      {w_.pattern_width_slider, w_.pattern_width_value},
                                                      {w_.pattern_height_slider, w_.pattern_height_value}};
  const int values[] = {x, y, w, h};
  for (int i = 0; i < 4; ++i) {
    if (items[i].first) items[i].first->set(values[i]);
    if (items[i].second) items[i].second->configure({{"text", std::to_string(values[i])}});
  }
  updating_sliders_ = was;
}

// The position half of `set_rect_holders`, for moves that leave the size alone; the width and
// height holders keep their values.
void DesignerPanel::set_position_holders(int x, int y) {
  const bool was = updating_sliders_;
  updating_sliders_ = true;
  try {
    const std::pair<th::Slider*, th::Label*> items[] = {{w_.pattern_x_slider, w_.pattern_x_value},
                                                        {w_.pattern_y_slider, w_.pattern_y_value}};
    const int values[] = {x, y};
    for (int i = 0; i < 2; ++i) {
      if (items[i].first) items[i].first->set(values[i]);
      if (items[i].second) items[i].second->configure({{"text", std::to_string(values[i])}});
    }
  } catch (...) {
    // The flag is put back before the exception goes on to the caller, since a flag left raised
    // would mark later slider moves as made by program.
    updating_sliders_ = was;
    throw;
  }
  updating_sliders_ = was;
}

// Builds the three linked switches: perspective, then arc, which needs perspective, then bulge,
// which needs both. The container is created here but not packed;
// `auto_place_perspective_controls` decides when it is shown. Note that the size hook sits on the
// function column `parent_`, while the widgets go into `parent`, the upload block.
void DesignerPanel::create_perspective_controls(th::Widget& parent) {
  w_.perspective_container = parent.add<th::Frame>({{"corner_radius", 8}});
  // Placement follows every size change of the function column.
  auto s = scope_->bind(parent_.path(), "<Configure>", [this] { auto_place_perspective_controls(); }, {}, true);
  if (!s) services::warning("操作失败: " + s.message, kTag);

  auto* title = w_.perspective_container->add<th::Frame>({{"fg_color", "transparent"}});
  title->pack({"-fill", "x", "-padx", 12, "-pady", pad2(8, 4)});
  title->add<th::Label>({{"text", "🔄 透视变换"}, {"font", font(12, true)}, {"text_color", pair(tok::INFO)}})
      ->pack({"-side", "left"});
  w_.perspective_switch = title->add<th::Switch>({{"text", ""},
                                                  {"switch_width", 40},
                                                  {"switch_height", 20},
                                                  {"width", 40},
                                                  {"command", [this] {
                                                     // The host has to change its mode first, because the
                                                     // two calls after it read the new state back from
                                                     // the host and not from the switch.
                                                     host_.toggle_perspective_mode(w_.perspective_switch->is_on());
                                                     update_transform_mode_dependencies();
                                                     auto_place_perspective_controls();
                                                   }}});
  w_.perspective_switch->pack({"-side", "right"});

  auto* arc_row = w_.perspective_container->add<th::Frame>({{"fg_color", "transparent"}});
  arc_row->pack({"-fill", "x", "-padx", 12, "-pady", 4});
  arc_row->add<th::Label>({{"text", "🌟 弧形变换:"}, {"font", font(10, true)}})->pack({"-side", "left"});
  w_.arc_switch = arc_row->add<th::Switch>({{"text", ""},
                                            {"switch_width", 40},
                                            {"switch_height", 20},
                                            {"width", 40},
                                            {"command", [this] {
                                               // The wanted state is read before anything below can
                                               // turn the switch back.
                                               const bool on = w_.arc_switch->is_on();
                                               // Arc without perspective is refused: the switch
                                               // goes back to off and the host is told so too,
                                               // which keeps both sides equal. With perspective on,
                                               // the host handles the change in either direction.
                                               if (!host_.perspective_mode()) {
                                                 w_.arc_switch->deselect();
                                                 host_.set_arc_enabled(false);
                                               } else {
                                                 host_.on_arc_toggle(on);
                                               }
                                               update_transform_mode_dependencies();
                                             }}});
  w_.arc_switch->pack({"-side", "left", "-padx", pad2(10, 0)});
  w_.reset_arc_button = arc_row->add<th::Button>({{"text", "重置"},
                                                  {"width", 60},
                                                  {"height", 24},
                                                  {"font", font(9)},
                                                  {"command", [this] { host_.reset_arc_curves(); }}});
  w_.reset_arc_button->pack({"-side", "left", "-padx", pad2(10, 0)});

  auto* bulge_row = w_.perspective_container->add<th::Frame>({{"fg_color", "transparent"}});
  bulge_row->pack({"-fill", "x", "-padx", 12, "-pady", 4});
  bulge_row->add<th::Label>({{"text", "🌊 凹凸变形:"}, {"font", font(10, true)}})->pack({"-side", "left"});
  w_.concave_convex_switch = bulge_row->add<th::Switch>(
      {{"text", ""},
       {"switch_width", 40},
       {"switch_height", 20},
       {"width", 40},
       {"command", [this] {
          const bool on = w_.concave_convex_switch->is_on();
          // Just turning on is refused. Turning off goes to the host even when perspective or arc
          // is missing, so the bulge can be switched off in whatever state the others are.
          if (on && !(host_.perspective_mode() && host_.arc_enabled())) {
            w_.concave_convex_switch->deselect();
            host_.set_concave_convex_enabled(false);
            set_bulge_hint(host_.perspective_mode() ? "⚠️ 需要先启用弧形变换" : "⚠️ 需要先启用透视模式");
          } else {
            set_bulge_hint(host_.on_concave_convex_toggle(on));
            refresh_bulge_strength_label();
          }
          update_transform_mode_dependencies();
        }}});
  w_.concave_convex_switch->pack({"-side", "left", "-padx", pad2(10, 0)});
  w_.reset_concave_convex_button = bulge_row->add<th::Button>({{"text", "重置"},
                                                               {"width", 60},
                                                               {"height", 24},
                                                               {"font", font(9)},
                                                               {"command", [this] {
                                                                  // The label takes its text from the host's strength,
                                                                  // so it is refreshed after the host has reset it.
                                                                  host_.reset_concave_convex();
                                                                  refresh_bulge_strength_label();
                                                                }}});
  w_.reset_concave_convex_button->pack({"-side", "left", "-padx", pad2(10, 0)});
  w_.concave_convex_strength_label =
      bulge_row->add<th::Label>({{"text", "平面 (0%)"}, {"font", font(9)}, {"text_color", kGrey}});
  w_.concave_convex_strength_label->pack({"-side", "left", "-padx", pad2(10, 0)});
  w_.concave_convex_info = w_.perspective_container->add<th::Label>(
      {{"text", "💡 在透视区域内滚动鼠标滚轮控制凹凸"}, {"font", font(9)}, {"text_color", kGrey}, {"anchor", "e"}});
  // The hint has a line of its own: beside the bulge controls it would not fit the 280 px column.
  w_.concave_convex_info->pack({"-fill", "x", "-padx", 12, "-pady", pad2(0, 6)});
}

// An empty text means no news and leaves the present hint standing, so the result of a host call
// can be passed in directly.
void DesignerPanel::set_bulge_hint(const std::string& text) {
  if (w_.concave_convex_info && w_.concave_convex_info->alive() && !text.empty())
    w_.concave_convex_info->configure({{"text", text}});
}

// The text is derived from the host's current strength, so this has to be called after a change of
// strength, not before it.
void DesignerPanel::refresh_bulge_strength_label() {
  if (w_.concave_convex_strength_label && w_.concave_convex_strength_label->alive())
    w_.concave_convex_strength_label->configure({{"text", bulge_strength_label(host_.concave_convex_strength())}});
}

// Enforces the chain perspective, arc, bulge on both the host state and the switches. For example,
// with perspective off but arc and bulge still on, arc is switched off, bulge is switched off and
// reset, both switches are disabled and the hint asks for perspective. Call it after the host
// state has changed; calling it again without a change leads to the same result.
void DesignerPanel::update_transform_mode_dependencies() {
  if (!w_.arc_switch || !w_.concave_convex_switch) return;
  try {
    const bool persp = host_.perspective_mode();
    if (!persp) {
      // The host is called just when arc is really on, so repeated runs with perspective off do
      // not send it the same change again.
      if (host_.arc_enabled()) host_.set_arc_enabled(false);
      w_.arc_switch->deselect();
      w_.arc_switch->configure({{"state", "disabled"}});
    } else {
      w_.arc_switch->configure({{"state", "normal"}});
    }
    // Read again at this point because the branch above may have just switched arc off, and the
    // bulge rule must see that result.
    const bool arc = host_.arc_enabled();
    if (!persp || !arc) {
      // Bulge loses its strength as well as its enabled state here, so turning arc back on later
      // does not bring the old deformation back.
      if (host_.concave_convex_enabled()) {
        host_.set_concave_convex_enabled(false);
        host_.reset_concave_convex();
        refresh_bulge_strength_label();
      }
      w_.concave_convex_switch->deselect();
      w_.concave_convex_switch->configure({{"state", "disabled"}});
      set_bulge_hint(!persp ? "⚠️ 需要先启用透视模式" : "⚠️ 需要先启用弧形变换");
    } else {
      w_.concave_convex_switch->configure({{"state", "normal"}});
      set_bulge_hint("💡 在透视区域内滚动鼠标滚轮控制凹凸");
    }
  } catch (...) {
    // The switches keep their states.
  }
}

// Goes from host to switches, the opposite way to a click. A switch is shown on just when the
// steps it depends on are on too: a host with perspective off and arc on gives an arc switch that
// is off.
void DesignerPanel::sync_transform_switches_from_state() {
  if (!w_.perspective_switch) return;
  auto set = [](th::Switch* s, bool on) {
    if (on)
      s->select();
    else
      s->deselect();
  };
  set(w_.perspective_switch, host_.perspective_mode());
  set(w_.arc_switch, host_.perspective_mode() && host_.arc_enabled());
  set(w_.concave_convex_switch, host_.perspective_mode() && host_.arc_enabled() && host_.concave_convex_enabled());
  // Runs after the switches are set, to correct host states that break the chain and to enable or
  // disable the switches. The strength label comes last so that it shows the strength after any
  // reset.
  update_transform_mode_dependencies();
  refresh_bulge_strength_label();
}

// Runs for each size change of the column as well as on direct calls, so it has to be cheap and
// leave the layout alone when nothing changed. Errors are swallowed because the next size change
// tries again.
void DesignerPanel::auto_place_perspective_controls() {
  try {
    if (!w_.perspective_container || !w_.perspective_container->alive()) return;
    // The block needs a photo and gives way to background cutting. It is unpacked, not destroyed,
    // so its switches keep their states until it returns.
    if (flag(config_, "bg_texture_embed_enabled") || !host_.has_photo()) {
      w_.perspective_container->pack_forget();
      return;
    }
    // Packing an already packed widget again moves it to the end of its
    // parent; the block is the last one in the upload block, so it stays.
    const std::string manager = parent_.tk().run({"winfo", "manager", w_.perspective_container->path()});
    // This return also stops a loop: packing can resize the column, which fires the size hook,
    // which leads back here.
    if (manager == "pack") return;
    w_.perspective_container->pack({"-fill", "x", "-pady", pad2(0, 8)});
  } catch (...) {
  }
}

// The order matters: the stored text goes in before the change hooks and the validator are
// attached. The validator's first check can then see the text that is already in the box.
void DesignerPanel::create_core_text_input(th::Widget& parent) {
  auto* block = parent.add<th::Frame>({{"fg_color", "transparent"}});
  block->pack({"-fill", "x", "-padx", 15, "-pady", pad2(0, 10)});
  block->add<th::Label>({{"text", "📝 水印文字"}, {"font", font(13, true)}, {"text_color", kHeading}, {"anchor", "w"}})
      ->pack({"-fill", "x", "-pady", pad2(0, 6)});
  w_.text_entry = block->add<th::TextBox>({{"height", 60},
                                           {"font", font(12)},
                                           {"corner_radius", 8},
                                           {"border_width", 2},
                                           {"border_color", pair(tok::DIVIDER)}});
  w_.text_entry->pack({"-fill", "x"});
  w_.text_entry->insert("1.0", text(config_, "text", "Kelvora"));
  w_.text_entry->edit_separator();
  // One key press can reach `on_text_change` through both this hook and the modified hook below.
  // That is harmless, since the second call finds the content already stored and returns. The
  // modified hook also covers changes without a key, such as a paste with the mouse.
  scope_->bind(w_.text_entry->text_path(), "<KeyRelease>", [this] { on_text_change(); }, {}, true);
  w_.text_entry->on_modified([this] { on_text_change(); });
  init_text_validator();
}

void DesignerPanel::create_core_strength_control(th::Widget& parent) {
  auto* block = parent.add<th::Frame>({{"fg_color", "transparent"}});
  block->pack({"-fill", "x", "-padx", 15, "-pady", pad2(0, 15)});
  auto* head = block->add<th::Frame>({{"fg_color", "transparent"}});
  head->pack({"-fill", "x", "-pady", pad2(0, 6)});
  head->add<th::Label>({{"text", "⚡ 隐藏强度"}, {"font", font(13, true)}, {"text_color", kHeading}})
      ->pack({"-side", "left"});
  const double hs = num(config_, "hide_strength", 1.0);
  w_.strength_value_label = head->add<th::Label>(
      {{"text", one_decimal(hs)}, {"font", font(12, true)}, {"text_color", pair(tok::PRIMARY)}});
  w_.strength_value_label->pack({"-side", "right"});
  // The range of 0.9 over 90 steps gives 0.01 per position.
  w_.hide_strength_slider = block->add<th::Slider>({{"from_", 0.1},
                                                    {"to", 1.0},
                                                    {"number_of_steps", 90},
                                                    {"height", 20},
                                                    {"fg_color", pair(tok::DIVIDER)},
                                                    {"progress_color", pair(tok::PRIMARY)},
                                                    {"button_color", pair(tok::PRIMARY)},
                                                    {"button_hover_color", pair(tok::PRIMARY_HOVER)},
                                                    {"command", [this](double v) {
                                                       if (!std::isfinite(v)) v = num(config_, "hide_strength", 0.3);
                                                       config_["hide_strength"] = v;
                                                       w_.strength_value_label->configure({{"text", one_decimal(v)}});
                                                       // The cached images were made with the old strength,
                                                       // so they are dropped before the new preview is
                                                       // scheduled.
                                                       host_.clear_image_cache();
                                                       host_.schedule_debounced_preview(100);
                                                     }}});
  w_.hide_strength_slider->set(hs);
  w_.hide_strength_slider->pack({"-fill", "x"});
}

// Stores the value and shows it, but neither clears the image cache nor schedules a preview, as a
// drag does; a caller that wants a new picture has to ask for it. The configuration is written
// before the try block, so the value stands even if a widget fails. There is no range check here.
void DesignerPanel::set_hide_strength_by_program(double v) {
  config_["hide_strength"] = v;
  try {
    if (w_.hide_strength_slider && w_.hide_strength_slider->alive()) w_.hide_strength_slider->set(v);
    if (w_.strength_value_label && w_.strength_value_label->alive())
      w_.strength_value_label->configure({{"text", one_decimal(v)}});
  } catch (const std::exception& e) {
    services::warning(std::string("操作失败: ") + e.what(), kTag);
  }
}

// The guarded way in for computed values: NaN and infinity are dropped and the current strength
// stays. Finite values pass through without being clamped to the slider's range.
void DesignerPanel::apply_hide_strength(double value) {
  if (!std::isfinite(value)) return;
  set_hide_strength_by_program(value);
}

// Brings the file line, the status dot, the canvas size controls and the perspective block into
// line with the upload state. The host should already hold the new photo when this is called with
// true, because the path, the size and the block's visibility are read from it.
void DesignerPanel::update_ui_for_upload_state(bool has_upload) {
  // A null label means the card has not been built, so there is nothing to update.
  if (!w_.file_info_label) return;
  if (has_upload) {
    const std::string path = host_.uploaded_image_path();
    std::string line = "📁 已上传图片";
    // The size is added just when there is also a path, for example "📁 a.png | 📏 1920×1080". A
    // photo without a path gets the general text alone.
    if (!path.empty()) {
      line = "📁 " + std::filesystem::path(path).filename().string();
      if (auto size = host_.photo_size())
        line += " | 📏 " + std::to_string(size->first) + "×" + std::to_string(size->second);
    }
    w_.file_info_label->configure({{"text", line}});
    w_.upload_status_indicator->configure({{"text", "●"}, {"text_color", pair(tok::PRIMARY)}});
  } else {
    w_.file_info_label->configure({{"text", "未选择图片"}});
    w_.upload_status_indicator->configure({{"text", "○"}, {"text_color", kGrey}});
  }
  // The bounds come first, then the controls are enabled, in both upload states.
  configure_canvas_size_slider_bounds();
  enable_canvas_size_controls();
  if (has_upload) {
    auto_place_perspective_controls();
    // The block shows switches the user can act on: arc and bulge wait for
    // perspective from the moment the block appears, not from the first click.
    update_transform_mode_dependencies();
  } else if (w_.perspective_container) {
    w_.perspective_container->pack_forget();
  }
}

// Ending the busy state turns the dot grey whatever is loaded, and its shape is not touched. To
// show a loaded photo, call `update_ui_for_upload_state(true)` after this, not before.
void DesignerPanel::set_upload_busy(bool busy) {
  if (w_.upload_button && w_.upload_button->alive())
    w_.upload_button->configure(
        {{"text", busy ? "🔄 选择中..." : "🔍 选择图片"}, {"state", busy ? "disabled" : "normal"}});
  if (w_.upload_status_indicator && w_.upload_status_indicator->alive())
    w_.upload_status_indicator->configure({{"text_color", busy ? pair(tok::ACCENT) : kGrey}});
}

// Changes the button alone; whether there is something to clear is for the caller to know.
void DesignerPanel::set_clear_enabled(bool enabled) {
  if (w_.clear_button && w_.clear_button->alive())
    w_.clear_button->configure({{"state", enabled ? "normal" : "disabled"}});
}

// Changes the limits of the hidden holders and leaves their values and labels as they are. When
// the rectangle changes too, set the ranges first and then call `set_rect_holders`, so that the
// new values meet the new limits.
void DesignerPanel::set_rect_holder_ranges(int width_min, int width_max, int height_min, int height_max, int x_max,
                                           int y_max) {
  const bool was = updating_sliders_;
  updating_sliders_ = true;
  if (w_.pattern_width_slider) w_.pattern_width_slider->configure({{"from_", width_min}, {"to", width_max}});
  if (w_.pattern_height_slider) w_.pattern_height_slider->configure({{"from_", height_min}, {"to", height_max}});
  if (w_.pattern_x_slider) w_.pattern_x_slider->configure({{"from_", 0}, {"to", x_max}});
  if (w_.pattern_y_slider) w_.pattern_y_slider->configure({{"from_", 0}, {"to", y_max}});
  updating_sliders_ = was;
}

// Reports the switch, not the host's mode. A switch that is not built or already destroyed counts
// as off.
bool DesignerPanel::perspective_switch_on() const {
  return w_.perspective_switch && w_.perspective_switch->alive() && w_.perspective_switch->is_on();
}

// Moves the switch without calling the host or updating the arc and bulge switches;
// `sync_transform_switches_from_state` does the complete job.
void DesignerPanel::set_perspective_switch(bool on) {
  if (!w_.perspective_switch || !w_.perspective_switch->alive()) return;
  if (on)
    w_.perspective_switch->select();
  else
    w_.perspective_switch->deselect();
}

// Touches widgets alone: the flag `bg_texture_embed_enabled` in `config_` stays as it is, so the
// caller has to clear it to keep the two in agreement.
void DesignerPanel::reset_bg_cut_switch() {
  if (w_.bg_texture_embed_switch && w_.bg_texture_embed_switch->alive()) w_.bg_texture_embed_switch->deselect();
  if (w_.bg_cut_brightness_frame && w_.bg_cut_brightness_frame->alive()) w_.bg_cut_brightness_frame->pack_forget();
}

// Copies the sizes from `config_` to the sliders and stores nothing. It is meant for use after the
// configuration has been changed elsewhere.
void DesignerPanel::show_text_sizes_from_config() {
  const double size = num(config_, "text_size", 200.0);
  const bool was = updating_sliders_;
  updating_sliders_ = true;
  if (w_.text_size) sync_slider_display_value(w_.text_size, size, 1);
  for (int i = 1; i <= 3; ++i) {
    // Rows are looked up by line number, and a line without a row, or with a row that has no
    // slider, is skipped. `find` is used because `operator[]` would add an empty row to the map.
    auto it = w_.line_size_rows.find(i);
    if (it == w_.line_size_rows.end() || !it->second) continue;
    // A line without a size of its own shows the common size: with `text_size` 180 and no
    // `line2_size`, row 2 shows 180.
    sync_slider_display_value(it->second, num(config_, "line" + std::to_string(i) + "_size", size), 0);
  }
  updating_sliders_ = was;
}

// The switches follow the stored flags first, then the three updates bring the dependent controls
// in line. Nothing is written to `config_` here.
void DesignerPanel::sync_text_effect_switches() {
  auto follow = [](th::Switch* s, bool on) {
    if (!s || !s->alive()) return;
    if (on)
      s->select();
    else
      s->deselect();
  };
  follow(w_.pattern_line_embed_switch, flag(config_, "pattern_line_embed_enabled"));
  follow(w_.outline_switch, flag(config_, "outline_enabled"));
  update_pattern_line_embed_controls_state();
  update_outline_controls_state();
  update_text_bg_controls_state();
}

// ---------------------------------------------------------------- text and audit

std::string DesignerPanel::text_box_content() const {
  if (!w_.text_entry || !w_.text_entry->alive()) return {};
  // Tk keeps a newline of its own at the end of a text widget; "end-1c" leaves it out, so an empty
  // box gives an empty string.
  return w_.text_entry->get("1.0", "end-1c");
}

// Can be called repeatedly: a live validator that already watches the present box is kept. If none
// can be made, `text_validator_` stays null, and that is what sends `on_text_change` to its own
// check of the text.
void DesignerPanel::init_text_validator() {
  if (!w_.text_entry) {
    services::console_print("[Audit] 文字输入验证器初始化跳过：text_entry 尚未就绪");
    return;
  }
  // The path is compared because a rebuild creates a new text box, and a validator tied to the old
  // one would watch the wrong widget.
  if (text_validator_ && !text_validator_->destroyed() &&
      text_validator_->text_widget() == w_.text_entry->text_path())
    return;
  if (text_validator_) text_validator_->destroy();
  text_validator_.reset();
  services::ContentFilter* filter = host_.content_filter();
  if (!filter) return;  // moderation unavailable: every text passes
  try {
    services::TextValidatorOptions o;
    o.on_violation = [](const std::string&, const std::string& reason) {
      services::console_print("🛡️ 检测到违规内容: " + reason);
    };
    // When the validator puts text back, the box changes without the user typing, so the panel
    // reads the box again and stores what is now there.
    o.on_restore = [this] { on_text_change(); };
    o.show_warning = true;
    o.block_input = true;
    o.realtime_block = true;
    o.debounce_delay_ms = 0;
    o.content_filter = filter;
    o.dialogs = &host_.dialogs();
    text_validator_ = services::TextInputValidator::create(*w_.text_entry, o);
    // The box was filled before the validator existed, so text from the configuration gets its
    // first check here.
    if (!is_blank(text_box_content())) text_validator_->validate_now();
  } catch (const std::exception& e) {
    // Set to null so that later edits take the other check instead of relying on a validator that
    // was not fully set up.
    text_validator_.reset();
    services::console_print(std::string("[Audit] 文字输入验证器初始化失败: ") + e.what());
  }
}

// Moves the box content into `config_` and schedules a preview. The work stops early when the
// content equals what is stored, which makes repeated events cheap and keeps the first event after
// a build from redrawing.
void DesignerPanel::on_text_change() {
  // While `restore_last_valid_text` rewrites the box, the content is briefly empty; without this
  // flag that state could be stored as the user's text.
  if (!w_.text_entry || !w_.text_entry->alive() || restoring_text_) return;
  const std::string content = text_box_content();
  services::audit_trace(std::string("on_text_change fired validator=") + (text_validator_ ? "yes" : "no") +
                        " text=" + services::audit_quote(content));
  if (is_blank(content)) {
    // A missing key also reads as "", so `contains` tells "stored as empty" from "not stored yet"
    // and lets the first blank edit write the key. A box that holds just spaces is stored as "",
    // not as the spaces.
    if (text(config_, "text", "") == "" && config_.contains("text")) return;  // nothing changed
    config_["text"] = "";
    update_line_controls_for_text();
    host_.schedule_debounced_preview(100);
    return;
  }
  // With a validator in place the checking is left to it. Without one the text is checked here,
  // and a refused text does not reach `config_`.
  if (!text_validator_ && !validate_text_content(content)) {
    services::audit_trace("on_text_change fallback blocked");
    return;
  }
  if (text(config_, "text", "") == content && config_.contains("text")) return;  // nothing changed
  config_["text"] = content;
  update_line_controls_for_text();
  host_.schedule_debounced_preview(120);
}

// Returns whether the text may be used. A refusal has two side effects: a warning is shown and the
// box goes back to the last accepted text, so the caller should not write to the box or store
// `value` afterwards.
bool DesignerPanel::validate_text_content(const std::string& value) {
  services::ContentFilter* filter = host_.content_filter();
  if (!filter) return true;
  try {
    auto [blocked, details] = filter->check_content(value);
    if (blocked) {
      show_content_violation_warning(details);
      restore_last_valid_text();
      return false;
    }
    // Remembered just after the filter has accepted it. The path through an exception also returns
    // true but leaves the earlier text as the one to restore.
    last_valid_text_ = value;
    return true;
  } catch (const std::exception& e) {
    services::console_print(std::string("内容验证失败: ") + e.what());
    return true;
  }
}

void DesignerPanel::show_content_violation_warning(const services::ContentCheckDetails& details) {
  show_warning("内容违规警告", content_violation_message(details));
}

// Changes the box and not `config_`; `check_export_permission` therefore stores the replacement
// itself before calling this.
void DesignerPanel::restore_last_valid_text() {
  if (!w_.text_entry || !w_.text_entry->alive()) return;
  try {
    // Raised before the delete, because delete and insert are two changes and each can trigger the
    // text hooks.
    restoring_text_ = true;
    w_.text_entry->delete_text("1.0", "end");
    w_.text_entry->insert("1.0", last_valid_text_);
    // Puts the cursor behind the restored text so that typing continues at its end.
    parent_.tk().run({w_.text_entry->text_path(), "mark", "set", "insert", "end"});
    restoring_text_ = false;
  } catch (const std::exception& e) {
    // Lowered on failure too, otherwise `on_text_change` would ignore the user's edits from then
    // on.
    restoring_text_ = false;
    services::console_print(std::string("恢复文字失败: ") + e.what());
  }
}

// Decides whether this export may go ahead. On a refusal the configuration and the box are both
// replaced, yet the result is still false: the user sees the changed text first and has to press
// export again. For example, with a blocked text stored and "ok" accepted earlier, "ok" is stored
// and shown, and this export does not run.
bool DesignerPanel::check_export_permission() {
  // The render draws the configuration's `text`, so that is what is audited.
  const std::string rendered = text(config_, "text", "");
  if (is_blank(rendered)) return true;
  services::ContentFilter* filter = host_.content_filter();
  if (!filter) return true;
  try {
    auto [blocked, details] = filter->check_content(rendered);
    if (!blocked) {
      // An accepted export text becomes the one to restore later, even if the validator and not
      // this panel checked it while it was typed.
      last_valid_text_ = rendered;
      return true;
    }
    show_content_violation_warning(details);
    // A blocked text leaves the configuration too, so a second export press
    // cannot print it; the last accepted text takes its place when it still passes.
    std::string replacement = last_valid_text_;
    if (!is_blank(replacement) && filter->check_content(replacement).first) replacement.clear();
    // The remembered text is replaced as well, because `restore_last_valid_text` fills the box
    // from it. If the earlier text no longer passes, all three become empty.
    last_valid_text_ = replacement;
    // Stored before the box is changed, so a text event that arrives after the restore finds equal
    // content and does nothing.
    config_["text"] = replacement;
    restore_last_valid_text();
    update_line_controls_for_text();
    host_.clear_image_cache();
    host_.schedule_debounced_preview(120);
    return false;
  } catch (const std::exception& e) {
    services::console_print(std::string("内容验证失败: ") + e.what());
    return true;
  }
}

// ---------------------------------------------------------------- reset

bool DesignerPanel::reset_all_parameters() {
  const raster::Config& defaults = host_.default_config();
  // Without usable defaults the reset stops before anything has been touched, so the panel stays
  // as it was.
  if (!defaults.is_object() || defaults.empty()) return false;
  try {
    // Gives the host its turn while the old widgets and settings still exist. A failure there does
    // not stop the reset.
    host_.prepare_reset();
  } catch (...) {
  }
  close_pattern_dropdown();
  // A preview that was waiting belongs to the old settings. The id is cleared as well, so the
  // destructor does not cancel a timer that is gone.
  if (!full_preview_timer_.empty()) host_.timers().after_cancel(full_preview_timer_);
  full_preview_timer_.clear();
  // The rebuild binds the function column's size hook again.
  scope_ = std::make_unique<ui::tk::Scope>(parent_.tk());
  advanced_built_ = false;
  try {
    // The defaults are copied first and moved in second, so a copy that throws leaves `config_`
    // unchanged. Since `config_` is a reference, its owner sees the new contents too.
    raster::Config fresh = defaults;
    config_ = std::move(fresh);  // same mapping object, new contents
    // A reset keeps the loaded photo, so this value follows the host and not the defaults.
    // Background cutting is switched off, which lets the perspective block appear again when there
    // is a photo.
    config_["use_uploaded_image"] = host_.has_photo();
    config_["bg_texture_embed_enabled"] = false;
  } catch (const std::exception& e) {
    services::warning(std::string("操作失败: ") + e.what(), kTag);
    return false;
  }
  try {
    // The validator goes before the text box it watches; `create_core_text_input` makes a new one
    // for the new box.
    if (text_validator_) text_validator_->destroy();
    text_validator_.reset();
    // The cards live in the column's container: a scrollable column keeps
    // its own canvas and content frame as children, and those must stay.
    const auto children = parent_.container().children();
    for (const auto& child : children)
      if (child && child->alive()) child->destroy();
  } catch (...) {
  }
  // The fields in `w_` are plain pointers to widgets that have just been destroyed. Clearing them
  // as a whole makes the null tests elsewhere work until the new widgets are built.
  w_ = Widgets{};
  // The fold states are members outside `w_`, so clearing `w_` does not reset them: the parameters
  // start open, the other two sections closed.
  param_collapsed_ = false;
  advanced_collapsed_ = true;
  fragmentation_collapsed_ = true;
  try {
    create_controls();
  } catch (const std::exception& e) {
    services::warning(std::string("操作失败: ") + e.what(), kTag);
    return false;
  }
  try {
    // The new widgets start out as if no image were loaded, so a photo that was kept has to be
    // announced again.
    if (host_.has_photo()) {
      update_ui_for_upload_state(true);
      // Replaces the file name and size just written by the general text, so after a reset the
      // line says just that an image is loaded.
      w_.file_info_label->configure({{"text", "📁 已上传图片"}});
      w_.bg_texture_embed_switch->deselect();
    }
    // The switches show the transform state that stays in force.
    sync_transform_switches_from_state();
  } catch (...) {
  }
  try {
    // Both caches hold results made with the old settings and are emptied before the new preview
    // is scheduled.
    host_.clear_image_cache();
    host_.clear_pattern_cache();
  } catch (...) {
  }
  // The timer callback holds `this`, so it first tests a weak reference to `alive_`, a member of
  // the panel, before it touches other members.
  std::weak_ptr<int> alive = alive_;
  reset_timer_ = host_.timers().after(250, [this, alive] {
    if (alive.expired()) return;
    // The timer has fired, so its id is dropped before the preview is scheduled; the destructor
    // then has nothing to cancel.
    reset_timer_.clear();
    host_.schedule_debounced_preview(80);
  });
  // An empty id means the timer could not be set, so the preview is scheduled at once. It then
  // follows after 80 ms instead of about 250 + 80 = 330 ms.
  if (reset_timer_.empty()) host_.schedule_debounced_preview(80);
  return true;
}

}  // namespace kelvora::designer
