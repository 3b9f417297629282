// The size block of the core card and the card "📊 图案与文字": text size and
// font, the text display modes with the same-texture and outline groups, the
// colour block, and the edge and blend section; the background cut.
#include <algorithm>
#include <cmath>

#include "raster/draw_utils.hpp"
#include "tools/designer/core/patterns/pattern_settings.hpp"
#include "services/fonts/font_manager.hpp"
#include "services/logging/logger.hpp"
#include "services/logging/service_console.hpp"
#include "services/logging/silent_failures.hpp"
#include "services/ui/font_dialogs.hpp"
#include "tools/designer/panel/designer_panel.hpp"
#include "tools/designer/panel/panel_internal.hpp"
#include "tools/designer/panel/panel_rules.hpp"

namespace kelvora::designer {

namespace th = ui::themed;
namespace tok = services::ui_theme;
using namespace detail;

namespace {
// Empty unless `use_uploaded_image` is on, even when the host has a photo loaded. The callers use
// this one value both for the slider bounds and for the label text, so the two follow the same
// mode.
std::optional<std::pair<int, int>> photo_mode_size(const raster::Config& c, DesignerPanelHost& host) {
  if (!flag(c, "use_uploaded_image")) return std::nullopt;
  return host.photo_size();
}
}  // namespace

// ---------------------------------------------------------------- size block

void DesignerPanel::create_core_canvas_size_control(th::Widget& parent) {
  w_.canvas_size_frame = parent.add<th::Frame>({{"fg_color", "transparent"}});
  w_.canvas_size_frame->pack({"-fill", "x", "-padx", 15, "-pady", pad2(10, 0)});
  w_.canvas_size_subtitle = w_.canvas_size_frame->add<th::Label>(
      {{"text", "📐 图案尺寸"}, {"font", font(13, true)}, {"text_color", kHeading}, {"anchor", "w"}});
  w_.canvas_size_subtitle->pack({"-fill", "x", "-pady", pad2(0, 6)});
  const auto photo = photo_mode_size(config_, host_);
  const SizeBounds b = pattern_size_slider_bounds(photo);
  // Builds one axis: title on the left, value on the right, slider on the line below. The slider
  // and label go back through the pointer parameters into `w_`, and the handler is a pointer to
  // member, so width and height share the code and differ only in their arguments.
  auto make = [&](const char* title, const char* axis, const char* key, double def, int lo, int hi, th::Slider** slider,
                  th::Label** label, void (DesignerPanel::*handler)(double)) {
    auto* row = w_.canvas_size_frame->add<th::Frame>({{"fg_color", "transparent"}});
    row->pack({"-fill", "x", "-pady", pad2(0, 4)});
    row->add<th::Label>({{"text", title}, {"font", font(11)}, {"text_color", pair(tok::TEXT_MUTED)}})
        ->pack({"-side", "left"});
    const double v = num(config_, key, def);
    *label = row->add<th::Label>({{"text", format_canvas_size_value(axis, v, photo)},
                                  {"font", font(11, true)},
                                  {"text_color", pair(tok::PRIMARY)}});
    (*label)->pack({"-side", "right"});
    *slider = w_.canvas_size_frame->add<th::Slider>({{"from_", lo},
                                                     {"to", hi},
                                                     {"number_of_steps", 0},
                                                     {"height", 18},
                                                     {"fg_color", pair(tok::DIVIDER)},
                                                     {"progress_color", pair(tok::INFO)},
                                                     {"button_color", pair(tok::INFO)},
                                                     {"button_hover_color", pair(tok::INFO_HOVER)},
                                                     {"command", [this, handler](double x) { (this->*handler)(x); }}});
    (*slider)->set(v);
    (*slider)->pack({"-fill", "x", "-pady", pad2(0, 6)});
  };
  // The fallbacks 1200 and 800 are repeated wherever this file reads `canvas_width` and
  // `canvas_height`. Change them together, or a configuration without these keys would show one
  // size and work with another.
  make("宽度:", "width", "canvas_width", 1200, b.min_w, b.max_w, &w_.width_slider, &w_.width_value_label,
       &DesignerPanel::on_width_change);
  make("高度:", "height", "canvas_height", 800, b.min_h, b.max_h, &w_.height_slider, &w_.height_value_label,
       &DesignerPanel::on_height_change);
}

void DesignerPanel::configure_canvas_size_slider_bounds() {
  // One check stands for both sliders: the builder makes width and height in the same call. Before
  // the size block exists there is nothing to adjust, and the configuration is left alone too.
  if (!w_.width_slider) return;
  const auto photo = photo_mode_size(config_, host_);
  const SizeBounds b = pattern_size_slider_bounds(photo);
  w_.width_slider->configure({{"from_", b.min_w}, {"to", b.max_w}});
  w_.height_slider->configure({{"from_", b.min_h}, {"to", b.max_h}});
  // The sliders of the pattern area take these bounds only while a photo is in use; without one
  // their ranges stay as they were.
  if (photo) {
    if (w_.pattern_width_slider)
      w_.pattern_width_slider->configure({{"from_", b.min_w}, {"to", b.max_w}, {"number_of_steps", 1000}});
    if (w_.pattern_height_slider)
      w_.pattern_height_slider->configure({{"from_", b.min_h}, {"to", b.max_h}, {"number_of_steps", 1000}});
  }
  if (photo) {
    // A size from before the photo (the defaults after a reset) is brought
    // inside the photo, as the render does with it, so that the sliders,
    // their labels and the configuration tell the same size.
    const double w = num(config_, "canvas_width", 1200), h = num(config_, "canvas_height", 800);
    // With `max_w` at 1000, a stored width of 1200 becomes 1000 and is written back, while 900
    // lies inside and is not rewritten. `std::clamp` needs the lower bound not to exceed the upper
    // one, so `pattern_size_slider_bounds` must keep that order.
    const double cw = std::clamp(w, static_cast<double>(b.min_w), static_cast<double>(b.max_w));
    const double ch = std::clamp(h, static_cast<double>(b.min_h), static_cast<double>(b.max_h));
    if (cw != w) config_["canvas_width"] = static_cast<int>(cw);
    if (ch != h) config_["canvas_height"] = static_cast<int>(ch);
  }
  // `on_size_change` returns at once while this flag is up, so a command raised by these `set`
  // calls cannot store a size or ask for a preview. The earlier value is put back instead of
  // false, so that a call from inside another guarded update does not lift that guard too early.
  const bool was = updating_sliders_;
  updating_sliders_ = true;
  w_.width_slider->set(num(config_, "canvas_width", 1200));
  w_.height_slider->set(num(config_, "canvas_height", 800));
  updating_sliders_ = was;
  sync_canvas_size_labels();
}

void DesignerPanel::set_canvas_size(int w, int h) {
  // Takes the size as given: nothing here clamps it, resizes the pattern area or asks for a
  // preview. The configuration is written first because `sync_canvas_size_labels` reads the size
  // back from it.
  config_["canvas_width"] = w;
  config_["canvas_height"] = h;
  const bool was = updating_sliders_;
  updating_sliders_ = true;
  if (w_.width_slider) w_.width_slider->set(w);
  if (w_.height_slider) w_.height_slider->set(h);
  updating_sliders_ = was;
  sync_canvas_size_labels();
}

void DesignerPanel::sync_canvas_size_labels() {
  // The labels follow the configuration, not the slider positions, so a new size must be stored
  // before this is called. The photo size goes to the formatter as well, so a change of mode also
  // calls for a new sync.
  const auto photo = photo_mode_size(config_, host_);
  if (w_.width_value_label)
    w_.width_value_label->configure(
        {{"text", format_canvas_size_value("width", num(config_, "canvas_width", 1200), photo)}});
  if (w_.height_value_label)
    w_.height_value_label->configure(
        {{"text", format_canvas_size_value("height", num(config_, "canvas_height", 800), photo)}});
}

void DesignerPanel::set_canvas_size_title(const std::string& title) {
  if (w_.canvas_size_subtitle) w_.canvas_size_subtitle->configure({{"text", title}});
}

void DesignerPanel::enable_canvas_size_controls() {
  // Taking the block out and packing it again puts it at the end of the packing order of
  // `core_frame`, even if it was already on show. `-in` names that master explicitly, since the
  // block was created under whatever parent its builder was given.
  if (!w_.canvas_size_frame || !w_.core_frame) return;
  w_.canvas_size_frame->pack_forget();
  w_.canvas_size_frame->pack({"-in", w_.core_frame->path(), "-fill", "x", "-padx", 8, "-pady", 8});
}

void DesignerPanel::disable_canvas_size_controls() {
  // The block is only taken out of the layout. Its sliders and labels live on, so
  // `enable_canvas_size_controls` can show them again without a rebuild.
  if (w_.canvas_size_frame) w_.canvas_size_frame->pack_forget();
}

// The slider builder binds a member that takes one double, so these two fix the axis and leave the
// work to `on_size_change`.
void DesignerPanel::on_width_change(double value) { on_size_change(true, value); }
void DesignerPanel::on_height_change(double value) { on_size_change(false, value); }

void DesignerPanel::on_size_change(bool width_axis, double value) {
  // Moves made by the program end here. Otherwise a sync of the sliders would come back as a
  // user's change, store the size again and start another render.
  if (updating_sliders_) return;
  // The fraction is dropped, so 640.9 gives 640. The axis that was not dragged is read from the
  // configuration and keeps its size.
  const int v = static_cast<int>(std::trunc(value));
  int w = width_axis ? v : static_cast<int>(num(config_, "canvas_width", 1200));
  int h = width_axis ? static_cast<int>(num(config_, "canvas_height", 800)) : v;
  config_["canvas_width"] = w;
  config_["canvas_height"] = h;
  sync_canvas_size_labels();
  const auto photo = host_.photo_size();
  // The pattern area is resized only when the photo is in use, its size is known and an area
  // exists. In the other cases the new canvas size needs no more than the delayed preview at the
  // end.
  if (flag(config_, "use_uploaded_image") && photo && host_.has_pattern_rect()) {
    // With a photo 800 wide, a width of 900 becomes 800. The inner `std::max` keeps the range
    // valid for a photo side of 0: the range is then 1 to 1 and the result 1.
    w = std::clamp(w, 1, std::max(1, photo->first));
    h = std::clamp(h, 1, std::max(1, photo->second));
    host_.resize_pattern_rect_preserve_transforms(w, h);
    const bool was = updating_sliders_;
    updating_sliders_ = true;
    // Both readouts are rewritten because the clamp may have cut either side, while a slider is
    // moved only for the dragged axis.
    if (width_axis) {
      if (w_.pattern_width_slider) w_.pattern_width_slider->set(w);
      if (w_.pattern_width_value) w_.pattern_width_value->configure({{"text", std::to_string(w)}});
      if (w_.pattern_height_value) w_.pattern_height_value->configure({{"text", std::to_string(h)}});
    } else {
      if (w_.pattern_height_slider) w_.pattern_height_slider->set(h);
      if (w_.pattern_height_value) w_.pattern_height_value->configure({{"text", std::to_string(h)}});
      if (w_.pattern_width_value) w_.pattern_width_value->configure({{"text", std::to_string(w)}});
    }
    updating_sliders_ = was;
    // Not forced, so a text size the user has set by hand survives a resize of the pattern.
    apply_auto_text_size_for_pattern(w, h, false);
    host_.clear_image_cache();
    // Under perspective or arc the picture is rendered now, and a success returns so that the same
    // size is not rendered again after the delay. If the render fails, control falls through to
    // the debounced request.
    if (host_.perspective_mode() || host_.arc_enabled()) {
      if (host_.update_preview_immediately()) return;
    }
  }
  host_.schedule_debounced_preview(100);
}

std::optional<double> DesignerPanel::apply_auto_text_size_for_pattern(double w, double h, bool force) {
  // Without `force` the text follows the pattern only while automatic sizing is on and the user
  // has not moved the text slider, which `on_text_size_change` records. `force` passes over both
  // conditions. An empty result tells the caller that nothing was changed.
  if (!force && (!auto_text_size_enabled_ || text_size_manually_adjusted_)) return std::nullopt;
  const double size = auto_text_size_for_pattern(w, h);
  // One size goes to the whole text and to the three lines, so sizes set for single lines are lost
  // here.
  for (const char* k : {"text_size", "line1_size", "line2_size", "line3_size"}) config_[k] = size;
  sync_text_size_controls(size);
  host_.clear_pattern_cache();
  // The new size is already stored and shown at this point, so a failure to clear the image cache
  // is only logged and the caller still gets the size.
  try {
    host_.clear_image_cache();
  } catch (const std::exception& e) {
    services::log_silent_failure(e, "auto_text_size.clear_image_cache");
  }
  return size;
}

void DesignerPanel::sync_text_size_controls(double text_size) {
  // The range is that of the text slider. For a size of 300 the controls show 250 and the lines
  // that have a row are stored as 250, while `text_size` itself is not touched here.
  const double v = std::clamp(text_size, 20.0, 250.0);
  // With the flag up, `on_text_size_change` does not take the slider's move for a manual one.
  // Without it the first automatic size could switch automatic sizing off.
  const bool was = updating_sliders_;
  updating_sliders_ = true;
  if (w_.text_size) sync_slider_display_value(w_.text_size, v, 1);
  for (int i = 1; i <= 3; ++i) {
    // Lines without a row are skipped, and their stored size stays as the caller left it.
    auto it = w_.line_size_rows.find(i);
    if (it == w_.line_size_rows.end() || !it->second) continue;
    config_["line" + std::to_string(i) + "_size"] = v;
    sync_slider_display_value(it->second, v, 0);
  }
  updating_sliders_ = was;
}

// ---------------------------------------------------------------- card

void DesignerPanel::create_parameter_controls() {
  w_.param_card = parent_.add<th::Frame>({{"corner_radius", 6}, {"border_width", 2}, {"border_color", pair(tok::INFO)}});
  w_.param_card->pack({"-fill", "x", "-padx", 6, "-pady", pad2(0, 8)});
  auto* title = w_.param_card->add<th::Frame>({{"fg_color", "transparent"}});
  title->pack({"-fill", "x", "-padx", 12, "-pady", pad2(12, 8)});
  title->add<th::Label>({{"text", "📊 图案与文字"}, {"font", font(15, true)}, {"text_color", pair(tok::INFO)}})
      ->pack({"-side", "left"});
  w_.param_collapse_button = title->add<th::Button>({{"text", "折叠 ▲"},
                                                     {"width", 80},
                                                     {"height", 26},
                                                     {"font", font(10, true)},
                                                     {"corner_radius", 6},
                                                     {"fg_color", pair(tok::INFO)},
                                                     {"hover_color", pair(tok::INFO)},
                                                     {"command", [this] { toggle_parameter_controls(); }}});
  w_.param_collapse_button->pack({"-side", "right"});
  w_.param_container = w_.param_card->add<th::Frame>({{"fg_color", "transparent"}});
  w_.param_container->pack({"-fill", "x", "-padx", 12, "-pady", pad2(0, 12)});
  // Sections are packed from top to bottom, so the order of these calls is the order on screen.
  // `section` adds to `param_container`, which is why the container is made before them.
  create_pattern_parameter_controls();
  create_text_size_controls();
  create_common_text_effect_controls();
  create_color_controls_compact(*w_.param_container);
  create_visual_effect_controls();
}

void DesignerPanel::toggle_parameter_controls() {
  // Folding hides the container but keeps its widgets, so the settings and slider positions come
  // back unchanged. The pack options repeat those from `create_parameter_controls`, because
  // `pack_forget` drops them; keep the two places alike.
  if (!w_.param_container) return;
  param_collapsed_ = !param_collapsed_;
  if (param_collapsed_) {
    w_.param_container->pack_forget();
    w_.param_collapse_button->configure({{"text", "展开 ▼"}});
  } else {
    w_.param_container->pack({"-fill", "x", "-padx", 12, "-pady", pad2(0, 12)});
    w_.param_collapse_button->configure({{"text", "折叠 ▲"}});
  }
}

th::Frame* DesignerPanel::section(const std::string& title) {
  // The frame comes back already packed and with its heading in place, so a caller only adds rows.
  // A part that must stay hidden at first needs a frame of its own, as the edge and blend section
  // has.
  auto* f = w_.param_container->add<th::Frame>({{"corner_radius", 8}});
  f->pack({"-fill", "x", "-pady", pad2(0, 8)});
  f->add<th::Label>({{"text", title}, {"font", font(12, true)}, {"text_color", pair(tok::TEXT_MUTED)}, {"anchor", "w"}})
      ->pack({"-fill", "x", "-padx", 12, "-pady", pad2(8, 4)});
  return f;
}

void DesignerPanel::create_text_size_controls() {
  auto* f = section("📏 文字与尺寸");
  // `sync_text_size_controls` clamps to the same 20 to 250; if the range changes here it must
  // change there as well.
  SliderSpec slider_def{"文字大小", 20.0, 250.0, num(config_, "text_size", 200.0), 0.01, std::nullopt};
  w_.text_size = create_compact_slider(*f, slider_def, [this](double v) { on_text_size_change(v); });
  auto* row = f->add<th::Frame>({{"fg_color", "transparent"}});
  row->pack({"-fill", "x", "-padx", 12, "-pady", pad2(4, 8)});
  row->add<th::Label>({{"text", "字体:"}, {"font", font(11)}, {"width", 50}, {"anchor", "w"}})->pack({"-side", "left"});
  std::vector<std::string> fonts;
  try {
    fonts = host_.fonts().get_available_fonts();
  } catch (...) {
  }
  // A font list that fails to load and an empty one are treated alike, so the menu has at least
  // the default entry.
  if (fonts.empty()) fonts = {services::kSystemDefaultFont};
  w_.text_font_menu = row->add<th::OptionMenu>({{"values", fonts},
                                                {"height", 26},
                                                {"width", 120},
                                                {"font", font(10)},
                                                {"command", [this](const std::string& v) { on_text_font_change(v); }}});
  w_.text_font_menu->pack({"-side", "left", "-fill", "x", "-expand", 1, "-padx", pad2(8, 0)});
  auto has = [&](const std::string& n) { return std::find(fonts.begin(), fonts.end(), n) != fonts.end(); };
  std::string current;
  try {
    current = host_.fonts().get_current_font_family();
  } catch (...) {
  }
  // The manager's current family wins if it is a real choice, which means not empty, not the
  // default entry and in the list. Next comes 微软雅黑 when it is listed, and then the manager is told
  // as well. If neither fits, the menu shows the default entry and the configuration gets 微软雅黑,
  // the same name that `on_text_font_change` stores for that entry.
  if (!current.empty() && current != services::kSystemDefaultFont && has(current)) {
    w_.text_font_menu->set(current);
    config_["text_font"] = current;
  } else if (has("微软雅黑")) {
    w_.text_font_menu->set("微软雅黑");
    config_["text_font"] = "微软雅黑";
    host_.fonts().set_font_family(std::string("微软雅黑"));
  } else {
    w_.text_font_menu->set(services::kSystemDefaultFont);
    config_["text_font"] = "微软雅黑";
  }
  auto* buttons = f->add<th::Frame>({{"fg_color", "transparent"}});
  buttons->pack({"-fill", "x", "-padx", 12, "-pady", pad2(0, 8)});
  // Equal weights and one uniform group keep the two buttons the same width as the panel grows or
  // shrinks.
  parent_.tk().run({"grid", "columnconfigure", buttons->path(), ui::tk::Word::list({"0", "1"}), "-weight", 1,
                    "-uniform", "fontbuttons"});
  w_.import_font_button = buttons->add<th::Button>({{"text", "导入字体"},
                                                    {"height", 30},
                                                    {"font", font(10)},
                                                    {"fg_color", pair(tok::PRIMARY)},
                                                    {"hover_color", pair(tok::PRIMARY_HOVER)},
                                                    {"command", [this] {
                                                       // The exception is caught inside the command so that
                                                       // a failed import ends as a printed message and does
                                                       // not travel into the toolkit's event handling. Of
                                                       // several imported fonts the first is selected; an
                                                       // empty result leaves the font as it is.
                                                       try {
                                                         auto names = services::import_fonts_via_dialog(
                                                             parent_.tk(), {host_.dialog_parent(), {}});
                                                         if (!names.empty()) refresh_text_font_menu(names.front());
                                                       } catch (const std::exception& e) {
                                                         services::console_print(std::string("导入字体失败: ") + e.what());
                                                       }
                                                     }}});
  w_.import_font_button->grid({"-row", 0, "-column", 0, "-sticky", "ew", "-padx", pad2(0, 2)});
  w_.manage_font_button = buttons->add<th::Button>(
      {{"text", "管理字体"},
       {"height", 30},
       {"font", font(10)},
       {"fg_color", pair("#6B7280", "#4B5563")},
       {"hover_color", pair("#4B5563", "#374151")},
       {"command", [this] {
          try {
            // The callback holds a bare `this` and may run after the panel is gone. The weak
            // pointer to `alive_` is therefore checked first, and an expired one makes the
            // callback do nothing. Capturing a shared pointer instead would keep the mark alive
            // and defeat the check.
            std::weak_ptr<int> alive = alive_;
            services::open_font_manager_dialog(parent_.tk(), {host_.dialog_parent(), {}},
                                               [this, alive](const std::vector<std::string>&) {
                                                 if (!alive.expired()) refresh_text_font_menu(std::nullopt);
                                               });
          } catch (const std::exception& e) {
            services::console_print(std::string("字体管理失败: ") + e.what());
          }
        }}});
  w_.manage_font_button->grid({"-row", 0, "-column", 1, "-sticky", "ew", "-padx", pad2(2, 0)});
}

void DesignerPanel::on_text_size_change(double value) {
  // A move by the user stops automatic sizing for later calls that are not forced. A move by the
  // program skips that step but still stores the value and refreshes the picture.
  if (!updating_sliders_) text_size_manually_adjusted_ = true;
  config_["text_size"] = value;
  host_.clear_image_cache();
  host_.update_preview();
}

void DesignerPanel::on_text_font_change(const std::string& value) {
  auto& fonts = host_.fonts();
  // The default entry is not stored under its own name: the configuration and the font manager
  // both get 微软雅黑 for it.
  if (value == services::kSystemDefaultFont) {
    config_["text_font"] = "微软雅黑";
    fonts.set_font_family(std::string("微软雅黑"));
  } else {
    config_["text_font"] = value;
    fonts.set_font_family(value);
  }
  // The family is set before it is saved, so the saved settings hold the new choice. Both caches
  // are cleared before the preview is asked for, so that the next picture is not put together from
  // results of the old font.
  fonts.save_font_config();
  fonts.clear_cache();
  host_.clear_image_cache();
  host_.update_preview();
}

void DesignerPanel::refresh_text_font_menu(const std::optional<std::string>& select) {
  // The font dialogs can lead here late, when the menu may already be destroyed, so the pointer
  // alone is not enough of a check.
  if (!w_.text_font_menu || !w_.text_font_menu->alive()) return;
  std::vector<std::string> fonts;
  try {
    fonts = host_.fonts().get_available_fonts();
  } catch (...) {
    return;
  }
  w_.text_font_menu->configure({{"values", fonts}});
  // With `select` the named font is also applied, along the same path as a choice in the menu.
  // Without it only the list is renewed, and the current entry is set again if it is still listed.
  const std::string target = select ? *select : w_.text_font_menu->get();
  if (std::find(fonts.begin(), fonts.end(), target) != fonts.end()) w_.text_font_menu->set(target);
  if (select) on_text_font_change(*select);
}

// ---------------------------------------------------------------- text display modes

std::string DesignerPanel::text_display_mode() const {
  // The mode is worked out from the two flags and not stored, so it cannot drift away from them.
  // The order matters: if both flags are on, the answer is "embed" and the outline is ignored.
  if (flag(config_, "pattern_line_embed_enabled")) return "embed";
  if (flag(config_, "outline_enabled")) return "outline";
  return "normal";
}

void DesignerPanel::create_common_text_effect_controls() {
  auto* f = section("✏️ 常用文字效果");
  // A configuration can arrive with both flags on. The outline gives way, as in
  // `text_display_mode`, and this happens before the controls are built so that its switch starts
  // in the off position.
  if (flag(config_, "pattern_line_embed_enabled") && flag(config_, "outline_enabled")) config_["outline_enabled"] = false;
  create_text_display_mode_selector(*f);
  create_pattern_line_embed_controls(*f);
  create_outline_controls(*f);
  sync_text_display_mode_ui();
}

void DesignerPanel::create_text_display_mode_selector(th::Widget& parent) {
  auto* row = parent.add<th::Frame>({{"fg_color", "transparent"}});
  row->pack({"-fill", "x", "-padx", 2, "-pady", pad2(0, 8)});
  static const std::tuple<const char*, const char*, const char*> modes[] = {
      {"normal", "常规文字", "实体显示"}, {"embed", "同纹理文字", "融入图案"}, {"outline", "描边", "勾勒轮廓"}};
  int col = 0;
  // Old entries would point at the buttons of an earlier build. The keys are compared with the
  // result of `text_display_mode` when the cards are painted, so the three names here and there
  // must match.
  w_.text_display_mode_cards.clear();
  for (const auto& [mode, title, hint] : modes) {
    const std::string m = mode;
    auto* b = row->add<th::Button>({{"text", std::string(title) + "\n" + hint},
                                    {"height", 56},
                                    {"width", 70},
                                    {"corner_radius", 6},
                                    {"border_width", 2},
                                    {"font", font(11, true)},
                                    {"command", [this, m] { on_text_display_mode_select(m); }}});
    b->grid({"-row", 0, "-column", col, "-sticky", "ew", "-padx", 1});
    parent_.tk().run({"grid", "columnconfigure", row->path(), col, "-weight", 1, "-uniform", "modes"});
    w_.text_display_mode_cards[m] = b;
    ++col;
  }
}

void DesignerPanel::sync_text_display_mode_ui() {
  // Both `update_pattern_line_embed_controls_state` and `update_outline_controls_state` end by
  // coming here. This method only reads the flags and never calls those two back, which keeps the
  // calls from going round in a circle.
  update_text_bg_controls_state();
  const std::string current = text_display_mode();
  for (auto& [mode, card] : w_.text_display_mode_cards) {
    // A card may be missing or already destroyed when a late update arrives; the other cards are
    // still painted.
    if (!card || !card->alive()) continue;
    if (mode == current)
      card->configure({{"fg_color", pair("#dcfce7", "#064e3b")},
                       {"hover_color", pair("#bbf7d0", "#065f46")},
                       {"text_color", pair(tok::PRIMARY_TEXT)},
                       {"border_color", pair(tok::PRIMARY)}});
    else
      card->configure({{"fg_color", pair("gray85", "gray20")},
                       {"hover_color", pair("gray75", "gray30")},
                       {"text_color", pair("gray15", "gray90")},
                       {"border_color", pair("gray85", "gray20")}});
  }
}

void DesignerPanel::on_text_display_mode_select(const std::string& mode_in) {
  // An empty name means "normal", and so does every name other than "embed" and "outline", since
  // those end in the last branch.
  const std::string mode = mode_in.empty() ? "normal" : mode_in;
  try {
    // The switches are set before the handlers run because `on_pattern_line_embed_change` and
    // `on_outline_switch` trust the switch over the configuration. With only the flag set, the
    // handler would read the old switch and write the old state back.
    auto set = [](th::Switch* s, bool on) {
      if (!s) return;
      if (on)
        s->select();
      else
        s->deselect();
    };
    set(w_.pattern_line_embed_switch, mode == "embed");
    set(w_.outline_switch, mode == "outline");
    if (mode == "embed") {
      config_["outline_enabled"] = false;
      config_["pattern_line_embed_enabled"] = true;
      on_pattern_line_embed_change();
    } else if (mode == "outline") {
      // The embed group is taken out of the layout before `on_outline_switch` brings in the
      // outline group.
      config_["pattern_line_embed_enabled"] = false;
      config_["outline_enabled"] = true;
      update_pattern_line_embed_controls_state();
      on_outline_switch();
    } else {
      // The old flags are read before they are cleared, as they decide which handlers run. Turning
      // embed off sets the hide strength to the saved value or 0.3, so running it when embed was
      // not on would replace the user's strength: with 0.5 set and no mode on, a click on "normal"
      // leaves 0.5.
      const bool embed_was = flag(config_, "pattern_line_embed_enabled");
      const bool outline_was = flag(config_, "outline_enabled");
      config_["pattern_line_embed_enabled"] = false;
      config_["outline_enabled"] = false;
      // A failure in a handler is logged here so that the groups are still hidden and the preview
      // is still requested.
      try {
        if (embed_was) on_pattern_line_embed_change();
        if (outline_was) on_outline_switch();
      } catch (const std::exception& e) {
        services::debug(std::string("关闭文字显示方式时恢复隐藏强度失败: ") + e.what(), kTag);
      }
      update_pattern_line_embed_controls_state();
      update_outline_controls_state();
      host_.clear_image_cache();
      host_.schedule_debounced_preview(50);
    }
  } catch (...) {
  }
  // Placed after the catch, so the cards show the flags as they now are even if a step above
  // threw.
  sync_text_display_mode_ui();
}

void DesignerPanel::create_pattern_line_embed_controls(th::Widget& parent) {
  // The colour mode is not offered as a choice. It is written here and again at each state update,
  // so a loaded configuration with another value is brought back to this one.
  config_["pattern_line_embed_color_mode"] = "跟随图案";
  w_.pattern_line_embed_group = parent.add<th::Frame>({{"corner_radius", 8}});
  w_.pattern_line_embed_group->pack({"-fill", "x"});
  auto* sw_row = w_.pattern_line_embed_group->add<th::Frame>({{"fg_color", "transparent"}});
  sw_row->pack({"-fill", "x"});
  sw_row->add<th::Label>({{"text", "同纹理文字:"}, {"font", font(11)}, {"width", 92}, {"anchor", "w"}})
      ->pack({"-side", "left"});
  // The switch ends up in a hidden row but still holds the on or off state that
  // `on_pattern_line_embed_change` reads. Its starting position must therefore match the
  // configuration.
  w_.pattern_line_embed_switch = sw_row->add<th::Switch>(
      {{"text", ""}, {"switch_width", 40}, {"switch_height", 20}, {"command", [this] { on_pattern_line_embed_change(); }}});
  if (flag(config_, "pattern_line_embed_enabled")) w_.pattern_line_embed_switch->select();
  w_.pattern_line_embed_switch->pack({"-side", "left"});
  w_.pattern_line_embed_params_frame = w_.pattern_line_embed_group->add<th::Frame>({{"fg_color", "transparent"}});
  SliderSpec s1{"显字强度", 0.1, 1.0, num(config_, "pattern_line_embed_strength", 1.0), 0.01, std::nullopt};
  w_.pattern_line_embed_strength = create_compact_slider(*w_.pattern_line_embed_params_frame, s1, [this](double v) {
    // `std::clamp` hands NaN through unchanged, so values that are not finite are replaced first.
    // A value of 1.4 gives 1.0, 0.05 gives 0.1, and NaN gives 0.72. The clamped value is what the
    // configuration and the label receive.
    v = std::isfinite(v) ? std::clamp(v, 0.1, 1.0) : 0.72;
    config_["pattern_line_embed_strength"] = v;
    set_slider_label(w_.pattern_line_embed_strength, two_decimals(v));
    host_.clear_image_cache();
    host_.schedule_debounced_preview(80);
  });
  SliderSpec s2{"暗部强度", 0.0, 1.0, num(config_, "pattern_line_embed_darken", 0.25), 0.01, std::nullopt};
  w_.pattern_line_embed_darken = create_compact_slider(*w_.pattern_line_embed_params_frame, s2, [this](double v) {
    // The same treatment with a range that includes 0: -0.2 becomes 0.0, and a value that is not
    // finite becomes 0.25, the fallback used when the slider is built.
    v = std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.25;
    config_["pattern_line_embed_darken"] = v;
    set_slider_label(w_.pattern_line_embed_darken, two_decimals(v));
    host_.clear_image_cache();
    host_.schedule_debounced_preview(80);
  });
  update_pattern_line_embed_controls_state();
  sw_row->pack_forget();  // the display-mode cards drive the switch
}

void DesignerPanel::create_outline_controls(th::Widget& parent) {
  w_.outline_group = parent.add<th::Frame>({{"corner_radius", 8}});
  w_.outline_group->pack({"-fill", "x"});
  auto* sw_row = w_.outline_group->add<th::Frame>({{"fg_color", "transparent"}});
  sw_row->pack({"-fill", "x"});
  sw_row->add<th::Label>({{"text", "描边:"}, {"font", font(11)}, {"width", 92}, {"anchor", "w"}})->pack({"-side", "left"});
  w_.outline_switch = sw_row->add<th::Switch>(
      {{"text", ""}, {"switch_width", 40}, {"switch_height", 20}, {"command", [this] { on_outline_switch(); }}});
  if (flag(config_, "outline_enabled")) w_.outline_switch->select();
  w_.outline_switch->pack({"-side", "left"});
  // This frame and the two rows inside it are created without being packed.
  // `update_outline_controls_state`, called at the end, shows or hides them together according to
  // the flag.
  w_.outline_params_frame = w_.outline_group->add<th::Frame>({{"fg_color", "transparent"}});
  w_.outline_color_frame = w_.outline_params_frame->add<th::Frame>({{"fg_color", "transparent"}});
  w_.outline_color_frame->add<th::Label>({{"text", "描边颜色"}, {"font", font(11)}})->pack({"-side", "left"});
  w_.outline_color_button = w_.outline_color_frame->add<th::Button>(
      {{"text", "选择颜色"}, {"width", 120}, {"height", 26}, {"font", font(10)}, {"command", [this] { choose_outline_color(); }}});
  w_.outline_color_button->pack({"-side", "left", "-padx", pad2(8, 0)});
  w_.outline_color_preview = w_.outline_color_frame->add<th::Frame>({{"width", 30}, {"height", 26}, {"corner_radius", 4}});
  w_.outline_color_preview->pack({"-side", "left", "-padx", pad2(8, 0)});
  update_color_preview(w_.outline_color_preview, text(config_, "outline_color", "#FFFFFF"));
  w_.outline_width_frame = w_.outline_params_frame->add<th::Frame>({{"fg_color", "transparent"}});
  w_.outline_width_frame->add<th::Label>({{"text", "描边宽度"}, {"font", font(11)}})->pack({"-side", "left"});
  // Seven steps between 1 and 8 make each step exactly 1, so the slider rests on whole widths. The
  // command truncates before storing, and a stored 3.6 is likewise shown as 3.
  w_.outline_width_slider = w_.outline_width_frame->add<th::Slider>(
      {{"from_", 1}, {"to", 8}, {"number_of_steps", 7}, {"height", 12}, {"command", [this](double v) {
         config_["outline_width"] = static_cast<int>(std::trunc(v));
         host_.schedule_debounced_preview(30);
       }}});
  w_.outline_width_slider->set(std::trunc(num(config_, "outline_width", 3)));
  w_.outline_width_slider->pack({"-side", "left", "-fill", "x", "-expand", 1, "-padx", pad2(8, 0)});
  update_outline_controls_state();
  sw_row->pack_forget();
}

void DesignerPanel::update_pattern_line_embed_controls_state() {
  // The method can be reached before the group is complete; until both sliders exist it does
  // nothing, not even repaint the cards.
  if (!w_.pattern_line_embed_params_frame || !w_.pattern_line_embed_strength || !w_.pattern_line_embed_darken) return;
  try {
    config_["pattern_line_embed_color_mode"] = "跟随图案";
    if (flag(config_, "pattern_line_embed_enabled")) {
      // Tk rejects `-before` when the named window is not packed, so the outline group's geometry
      // manager is asked first. If that group is on show, the embed group goes above it; otherwise
      // a plain pack is enough.
      const bool outline_shown = w_.outline_group && w_.outline_group->alive() &&
                                 parent_.tk().run({"winfo", "manager", w_.outline_group->path()}) == "pack";
      if (outline_shown)
        w_.pattern_line_embed_group->pack({"-fill", "x", "-before", w_.outline_group->path()});
      else
        w_.pattern_line_embed_group->pack({"-fill", "x"});
      w_.pattern_line_embed_params_frame->pack({"-fill", "x"});
      w_.pattern_line_embed_strength.row->pack({"-fill", "x", "-padx", 12, "-pady", 2});
      w_.pattern_line_embed_darken.row->pack({"-fill", "x", "-padx", 12, "-pady", 2});
    } else {
      w_.pattern_line_embed_group->pack_forget();
      w_.pattern_line_embed_params_frame->pack_forget();
      w_.pattern_line_embed_strength.row->pack_forget();
      w_.pattern_line_embed_darken.row->pack_forget();
    }
  } catch (...) {
  }
  // Outside the try block, so an error while packing does not leave the cards painted for the
  // previous mode.
  sync_text_display_mode_ui();
}

void DesignerPanel::update_outline_controls_state() {
  if (!w_.outline_params_frame || !w_.outline_color_frame || !w_.outline_width_frame) return;
  try {
    // Hiding takes out the group and its inner frames but destroys nothing. The chosen colour and
    // width stay in the configuration and on the controls until the outline is shown again.
    if (flag(config_, "outline_enabled")) {
      w_.outline_group->pack({"-fill", "x"});
      w_.outline_params_frame->pack({"-fill", "x"});
      w_.outline_color_frame->pack({"-fill", "x", "-padx", 12, "-pady", 2});
      w_.outline_width_frame->pack({"-fill", "x", "-padx", 12, "-pady", 2});
    } else {
      w_.outline_group->pack_forget();
      w_.outline_params_frame->pack_forget();
      w_.outline_color_frame->pack_forget();
      w_.outline_width_frame->pack_forget();
    }
  } catch (...) {
  }
  sync_text_display_mode_ui();
}

void DesignerPanel::update_text_bg_controls_state() {
  if (!w_.text_bg_switch) return;
  try {
    // Embed mode and a text background do not go together. The switch is disabled, the hint
    // appears and the colour row disappears, but `text_bg_enabled` is left as it is, so the user's
    // choice is back when embed ends.
    const bool embed = flag(config_, "pattern_line_embed_enabled");
    if (embed) {
      w_.text_bg_switch->configure({{"state", "disabled"}});
      w_.text_bg_switch_label->configure({{"text_color", pair(tok::TEXT_FAINT)}});
      w_.text_bg_scope_hint->pack({"-fill", "x", "-padx", 12, "-pady", pad2(0, 6)});
      if (w_.text_bg_color_container) w_.text_bg_color_container->pack_forget();
    } else {
      w_.text_bg_switch->configure({{"state", "normal"}});
      w_.text_bg_switch_label->configure({{"text_color", pair(tok::TEXT)}});
      w_.text_bg_scope_hint->pack_forget();
      if (w_.text_bg_color_container) {
        // The row is first taken out whatever its state, so that the flag alone decides if it is
        // shown afterwards.
        w_.text_bg_color_container->pack_forget();
        if (flag(config_, "text_bg_enabled")) w_.text_bg_color_container->pack({"-fill", "x", "-padx", 12, "-pady", 2});
      }
    }
  } catch (...) {
  }
}

void DesignerPanel::on_pattern_line_embed_change() {
  // The switch decides when it exists, and the configuration only before that. A caller that
  // changes the mode by program must set the switch first.
  const bool on = w_.pattern_line_embed_switch ? w_.pattern_line_embed_switch->is_on()
                                               : flag(config_, "pattern_line_embed_enabled");
  config_["pattern_line_embed_enabled"] = on;
  update_pattern_line_embed_controls_state();
  if (on) {
    config_["outline_enabled"] = false;
    if (w_.outline_switch) w_.outline_switch->deselect();
    update_outline_controls_state();
    // The strength is saved only when nothing is saved yet, since a second "on" could otherwise
    // record the 1.0 set below as the user's value. Starting from 0.4, the first call saves 0.4, a
    // repeated one keeps it, and turning embed off sets 0.4 again.
    if (!saved_hs_embed_) saved_hs_embed_ = num(config_, "hide_strength", 0.3);
    set_hide_strength_by_program(1.0);
  } else {
    // If nothing was saved the strength becomes 0.3, the same fallback used when saving. The saved
    // value is then cleared so that the next "on" takes a fresh one.
    set_hide_strength_by_program(saved_hs_embed_.value_or(0.3));
    saved_hs_embed_.reset();
  }
  host_.clear_image_cache();
  host_.schedule_debounced_preview(80);
}

void DesignerPanel::on_outline_switch() {
  try {
    const bool on = w_.outline_switch ? w_.outline_switch->is_on() : flag(config_, "outline_enabled");
    config_["outline_enabled"] = on;
    // The flag is stored before the controls are updated, because both updates that follow depend
    // on the configuration and would show the old state otherwise.
    update_outline_controls_state();
    if (pattern_type() == "锯齿条纹") update_ui_for_pattern_type("锯齿条纹");
    if (on) {
      // Saved once, for the same reason as in `on_pattern_line_embed_change`, but in a variable of
      // its own.
      if (!saved_hs_outline_) saved_hs_outline_ = num(config_, "hide_strength", 0.3);
      set_hide_strength_by_program(1.0);
    } else {
      // Without a saved value the strength is left alone, unlike the embed handler, which falls
      // back to 0.3.
      if (saved_hs_outline_) set_hide_strength_by_program(*saved_hs_outline_);
      saved_hs_outline_.reset();
    }
    host_.schedule_debounced_preview(30);
  } catch (...) {
    // A failure in the steps above still leads to a preview, so the picture does not stay behind
    // the flag that was stored.
    host_.schedule_debounced_preview(60);
  }
}

void DesignerPanel::choose_outline_color() {
  const auto chosen = host_.choose_color("选择描边颜色", text(config_, "outline_color", "#FFFFFF"));
  // No value and empty text both count as cancelled, and the stored colour stays. Text that cannot
  // be used as a colour is left to `normalize_hex_color`, which is given black as its fallback.
  if (chosen && !chosen->empty()) {
    const std::string c = raster::normalize_hex_color(*chosen, "#000000");
    config_["outline_color"] = c;
    update_color_preview(w_.outline_color_preview, c);
    host_.schedule_debounced_preview(60);
  }
  // The flag is taken from the switch again, cancelled or not, so that configuration and control
  // agree before the preview is drawn.
  if (w_.outline_switch) config_["outline_enabled"] = w_.outline_switch->is_on();
  host_.schedule_debounced_preview(30);
}

// ---------------------------------------------------------------- colours

void DesignerPanel::update_color_preview(th::Frame* swatch, const std::string& hex) {
  // A swatch that is null or destroyed is ignored, and a toolkit error is only printed. The
  // callers have their colour stored elsewhere, so a failed swatch must not stop them from asking
  // for a preview.
  try {
    if (swatch && swatch->alive()) swatch->configure({{"fg_color", hex}});
  } catch (const std::exception& e) {
    services::console_print(std::string("颜色预览更新失败: ") + e.what());
  }
}

void DesignerPanel::create_color_controls_compact(th::Widget&) {
  auto* f = section("🎨 颜色");
  w_.color_frame = f;
  struct RowDef {
    const char* label;
    th::Frame** swatch;
    std::string colour;
  };
  // Each row names the `w_` member that receives its swatch, so the loop can fill in all four. The
  // pattern colour comes from the pattern settings, where it is kept per pattern, and the other
  // three from the configuration.
  const RowDef rows[] = {{"普通文字:", &w_.text_color_preview, text(config_, "text_color", "#000000")},
                         {"图案颜色:", &w_.pattern_color_preview, host_.pattern_settings().get_current_pattern_color()},
                         {"文字背景:", &w_.text_bg_color_preview, text(config_, "text_bg_color", "#FFFFFF")},
                         {"默认背景:", &w_.default_bg_color_preview, text(config_, "custom_bg_color", "#F7F7F7")}};
  for (const auto& r : rows) {
    auto* row = f->add<th::Frame>({{"fg_color", "transparent"}});
    // The visible label is also the key of `color_buttons` and the argument of `choose_color_for`.
    // A changed wording must be changed there too, or the row would be handled as the default
    // background. The command captures its own copy because the table is gone once this method
    // returns.
    const std::string label = r.label;
    row->add<th::Label>({{"text", label}, {"font", font(11)}, {"width", 70}, {"anchor", "w"}})->pack({"-side", "left"});
    auto* b = row->add<th::Button>({{"text", "选择颜色"},
                                    {"width", 120},
                                    {"height", 26},
                                    {"font", font(10)},
                                    {"command", [this, label] { choose_color_for(label); }}});
    b->pack({"-side", "left", "-padx", pad2(8, 0)});
    w_.color_buttons[label] = b;
    *r.swatch = row->add<th::Frame>({{"width", 30}, {"height", 26}, {"corner_radius", 4}});
    (*r.swatch)->pack({"-side", "left", "-padx", pad2(8, 0)});
    update_color_preview(*r.swatch, r.colour);
    // This row is built in any case but packed only while `text_bg_enabled` is on. The pointer is
    // kept so that `update_text_bg_controls_state` can show and hide it later.
    if (label == "文字背景:") {
      w_.text_bg_color_container = row;
      if (flag(config_, "text_bg_enabled")) row->pack({"-fill", "x", "-padx", 12, "-pady", 2});
    } else {
      row->pack({"-fill", "x", "-padx", 12, "-pady", 2});
    }
    if (label == "默认背景:") {
      // The presets sit on a row of their own under the swatch: four 30 px
      // buttons beside the chooser would not fit the column.
      auto* presets = f->add<th::Frame>({{"fg_color", "transparent"}});
      presets->pack({"-fill", "x", "-padx", 12, "-pady", pad2(0, 8)});
      for (const auto& [name, hex] : std::vector<std::pair<std::string, std::string>>{
               {"白", "#FFFFFF"}, {"黑", "#000000"}, {"灰", "#808080"}, {"浅灰", "#F0F0F0"}}) {
        // The two light presets get black lettering and the other two, black and #808080, get
        // white, so that the names stay readable on their own colour.
        const bool dark_text = hex == "#FFFFFF" || hex == "#F0F0F0";
        auto* p = presets->add<th::Button>({{"text", name},
                                            {"width", 30},
                                            {"height", 20},
                                            {"font", font(9)},
                                            {"fg_color", hex},
                                            {"hover_color", hex},
                                            {"border_width", 1},
                                            {"border_color", pair(tok::BORDER)},
                                            {"text_color", dark_text ? "#000000" : "#FFFFFF"},
                                            {"command", [this, h = hex] { set_preset_bg_color(h); }}});
        p->pack({"-side", "left", "-padx", pad2(0, 1)});
        w_.preset_buttons[name] = p;
      }
      // Keep the text-background row's place right after its own row when it is shown again.
    }
  }
}

void DesignerPanel::choose_color_for(const std::string& row) {
  struct Def {
    std::string title, key, fallback;
    int delay;
    th::Frame* swatch;
  };
  // The branches fill in what differs between rows: title, key, fallback colour, preview delay and
  // swatch. Any label other than the first three is taken as the default background.
  Def d;
  std::string current;
  if (row == "普通文字:") {
    d = {"选择文字颜色", "text_color", "#000000", 80, w_.text_color_preview};
    current = text(config_, d.key, d.fallback);
  } else if (row == "图案颜色:") {
    d = {"选择图案颜色", "pattern_color", "#000000", 120, w_.pattern_color_preview};
    current = host_.pattern_settings().get_current_pattern_color();
  } else if (row == "文字背景:") {
    d = {"选择文字背景颜色", "text_bg_color", "#FFFFFF", 80, w_.text_bg_color_preview};
    current = text(config_, d.key, d.fallback);
  } else {
    d = {"选择默认背景颜色", "custom_bg_color", "#F7F7F7", 80, w_.default_bg_color_preview};
    current = text(config_, d.key, d.fallback);
  }
  const auto chosen = host_.choose_color(d.title, current);
  // A cancelled chooser returns before anything is written, and no preview is requested.
  if (!chosen || chosen->empty()) return;
  const std::string c = raster::normalize_hex_color(*chosen, d.fallback);
  // The pattern colour is written through the pattern settings, just as it was read, so that it
  // goes to the pattern now selected.
  if (row == "图案颜色:") {
    host_.pattern_settings().set_current_pattern_color(c);
  } else {
    config_[d.key] = c;
    // The default background becomes the active one only while `bg_enabled` is off. Choosing
    // #112233 then sets both keys; with it on, only `custom_bg_color` changes and `bg_color` keeps
    // its value.
    if (row == "默认背景:" && !flag(config_, "bg_enabled")) config_["bg_color"] = c;
  }
  update_color_preview(d.swatch, c);
  host_.schedule_debounced_preview(d.delay);
}

void DesignerPanel::set_preset_bg_color(const std::string& hex) {
  // The presets follow the rule of the chooser: the default is stored each time, the active
  // background only while `bg_enabled` is off.
  config_["custom_bg_color"] = hex;
  if (!flag(config_, "bg_enabled")) config_["bg_color"] = hex;
  update_color_preview(w_.default_bg_color_preview, hex);
  host_.schedule_debounced_preview(80);
}

// ---------------------------------------------------------------- edge and blend

void DesignerPanel::create_visual_effect_controls() {
  // Not made with `section`, which packs at once. This frame stays out of the layout until
  // `update_visual_effect_controls_visibility` finds a photo.
  w_.visual_effect_frame = w_.param_container->add<th::Frame>({{"corner_radius", 8}});
  auto* f = w_.visual_effect_frame;
  f->add<th::Label>({{"text", "🎨 边缘与混合"}, {"font", font(12, true)}, {"text_color", pair(tok::TEXT_MUTED)},
                     {"anchor", "w"}})
      ->pack({"-fill", "x", "-padx", 12, "-pady", pad2(8, 4)});
  auto* row = f->add<th::Frame>({{"fg_color", "transparent"}});
  row->pack({"-fill", "x", "-padx", 12, "-pady", 2});
  row->add<th::Label>({{"text", "混合模式:"}, {"font", font(11)}, {"width", 70}, {"anchor", "w"}})->pack({"-side", "left"});
  w_.overlay_blend_menu = row->add<th::OptionMenu>(
      {{"values", std::vector<std::string>{"正常", "干扰融合"}},
       {"height", 26},
       {"width", 100},
       {"font", font(10)},
       {"command", [this](const std::string& v) {
          // The menu says 干扰融合 where the configuration holds 正片叠底; the other entry is stored as
          // shown. `show_configured_blend_mode` translates back, so the two must be changed
          // together.
          config_["overlay_blend_mode"] = v == "干扰融合" ? "正片叠底" : v;
          host_.schedule_debounced_preview(120);
        }}});
  show_configured_blend_mode();
  w_.overlay_blend_menu->pack({"-side", "left"});
  // Edge fade and corner radius switch a loaded photo back into use if `use_uploaded_image` was
  // off. The flag is set before the strategy is chosen anew, since the choice depends on it, and
  // the sliders call this before they clear the cache and request the preview.
  auto resync_mode = [this] {
    if (host_.has_photo() && !flag(config_, "use_uploaded_image")) {
      config_["use_uploaded_image"] = true;
      host_.update_mode_strategy();
    }
  };
  // The slider is told if the stored radius is an integer, and a missing key counts as the integer
  // 0. The reference may bind to a temporary here, which C++ keeps alive until the end of the
  // method.
  const auto& ef = config_.contains("edge_fade_radius") ? config_["edge_fade_radius"] : raster::Config(0);
  w_.edge_fade = create_compact_slider(
      *f, {"边缘淡化", 0, 50, num(config_, "edge_fade_radius", 0), 1, std::nullopt, false, ef.is_number_integer()},
      [this, resync_mode](double v) {
        // The radius is stored in whole pixels: 12.7 becomes 12.
        config_["edge_fade_radius"] = static_cast<int>(std::trunc(v));
        resync_mode();
        host_.clear_image_cache();
        host_.schedule_debounced_preview(120);
      });
  w_.corner_radius = create_compact_slider(
      *f, {"圆角半径", 1, 100, num(config_, "corner_radius", 1), 1, std::nullopt, false, true},
      [this, resync_mode](double v) {
        // The check for a finite value comes before the cast, because converting NaN or infinity
        // to int is undefined. A value of 150 gives 100, 0.4 is truncated to 0 and raised to 1,
        // and NaN gives 1.
        const int r = std::isfinite(v) ? std::clamp(static_cast<int>(std::trunc(v)), 1, 100) : 1;
        config_["corner_radius"] = r;
        set_slider_label(w_.corner_radius, std::to_string(r));
        resync_mode();
        host_.clear_image_cache();
        host_.schedule_debounced_preview(120);
      });
  w_.blend_strength = create_compact_slider(*f, {"融合强度", 0.0, 1.0, num(config_, "blend_strength", 1.0), 0.01},
                                            [this](double v) {
                                              // A value that is not finite counts as full
                                              // strength. This slider asks for its preview at
                                              // once, while the two above go through the debounce.
                                              v = std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 1.0;
                                              config_["blend_strength"] = v;
                                              set_slider_label(w_.blend_strength, two_decimals(v));
                                              host_.clear_image_cache();
                                              host_.update_preview();
                                            });
  f->add<th::Label>({{"text",
                      "💡 边缘淡化单位：像素(0-50)；圆角半径：1=直角，100=圆形\n（作用于干扰图案层，不影响底层上传图片）"},
                     {"font", font(10)},
                     {"text_color", kGrey},
                     {"justify", "left"},
                     {"anchor", "w"},
                     {"wraplength", 210}})
      ->pack({"-fill", "x", "-padx", 12, "-pady", pad2(2, 8)});
  // The first decision about showing the section is made here, after all its controls exist.
  update_visual_effect_controls_visibility();
}

void DesignerPanel::update_visual_effect_controls_visibility() {
  try {
    if (!w_.visual_effect_frame) return;
    // Only the presence of a photo counts, not `use_uploaded_image`, so the section stays
    // reachable when a photo is loaded but not in use.
    if (host_.has_photo())
      show_visual_effect_controls();
    else
      hide_visual_effect_controls();
  } catch (const std::exception& e) {
    services::warning(std::string("更新视觉效果控件显示状态失败: ") + e.what(), kTag);
  }
}

void DesignerPanel::show_configured_blend_mode() {
  // The inverse of the menu's command: 正片叠底 is shown as 干扰融合, and any other stored value, or none,
  // as 正常.
  if (w_.overlay_blend_menu)
    w_.overlay_blend_menu->set(text(config_, "overlay_blend_mode", "正常") == "正片叠底" ? "干扰融合" : "正常");
}

void DesignerPanel::show_visual_effect_controls() {
  try {
    // The mode may have been configured while the section was away.
    show_configured_blend_mode();
    if (w_.visual_effect_frame) w_.visual_effect_frame->pack({"-fill", "x", "-pady", pad2(0, 8)});
  } catch (const std::exception& e) {
    services::warning(std::string("显示视觉效果控件失败: ") + e.what(), kTag);
  }
}

void DesignerPanel::hide_visual_effect_controls() {
  try {
    // Hiding leaves the four values in the configuration, and the section shows them again when it
    // returns. Going back to the defaults is the task of `reset_visual_effect_parameters`.
    if (w_.visual_effect_frame) w_.visual_effect_frame->pack_forget();
  } catch (const std::exception& e) {
    services::warning(std::string("隐藏视觉效果控件失败: ") + e.what(), kTag);
  }
}

void DesignerPanel::reset_visual_effect_parameters() {
  try {
    // The configuration is reset first, so the defaults hold even if a control is missing or
    // throws. The labels are written last and therefore read 0, 1 and 1.00, whatever text the
    // moving sliders may have produced. The method itself requests no preview.
    config_["edge_fade_radius"] = 0;
    config_["corner_radius"] = 1;
    config_["blend_strength"] = 1.0;
    config_["overlay_blend_mode"] = "正常";
    if (w_.edge_fade) w_.edge_fade.slider->set(0);
    if (w_.corner_radius) w_.corner_radius.slider->set(1);
    if (w_.blend_strength) w_.blend_strength.slider->set(1.0);
    if (w_.overlay_blend_menu) w_.overlay_blend_menu->set("正常");
    set_slider_label(w_.edge_fade, "0");
    set_slider_label(w_.corner_radius, "1");
    set_slider_label(w_.blend_strength, "1.00");
  } catch (const std::exception& e) {
    services::warning(std::string("重置视觉效果参数失败: ") + e.what(), kTag);
  }
}

// No switch is read: the flag is forced off. From then on a chosen default background also becomes
// the active `bg_color`.
void DesignerPanel::update_bg_switch_state() { config_["bg_enabled"] = false; }

void DesignerPanel::ensure_correct_colors_after_upload() {
  // Both modes fall back to the same colours.
  ensure_correct_colors_without_upload();
}

void DesignerPanel::ensure_correct_colors_without_upload() {
  // These are the same values the colour rows fall back to. The pattern colour is not set here;
  // only its display is brought up to date.
  config_["bg_color"] = "#F7F7F7";
  config_["text_color"] = "#000000";
  update_color_preview(w_.text_color_preview, "#000000");
  sync_current_pattern_color_ui();
}

// ---------------------------------------------------------------- background cut

void DesignerPanel::on_bg_texture_embed_change() {
  // As with the text modes, the switch outranks the configuration once it exists.
  const bool want = w_.bg_texture_embed_switch ? w_.bg_texture_embed_switch->is_on()
                                               : flag(config_, "bg_texture_embed_enabled");
  // The cut needs a photo. Flag and switch are put back before the message appears, so the panel
  // is already consistent while the user reads it. The early return also skips the save and the
  // preview.
  if (want && !host_.has_photo()) {
    config_["bg_texture_embed_enabled"] = false;
    if (w_.bg_texture_embed_switch) w_.bg_texture_embed_switch->deselect();
    show_warning("提示", "背景图切割需要背景图，请先上传图片后再开启。");
    return;
  }
  config_["bg_texture_embed_enabled"] = want;
  if (want) {
    try {
      // Embed and outline are turned off directly, with flags and switches in step, and not
      // through their handlers. Those would set hide strengths of their own and request extra
      // previews, whereas the cut wants 0.2.
      config_["pattern_line_embed_enabled"] = false;
      config_["outline_enabled"] = false;
      if (w_.pattern_line_embed_switch) w_.pattern_line_embed_switch->deselect();
      if (w_.outline_switch) w_.outline_switch->deselect();
      set_hide_strength_by_program(0.2);
      update_pattern_line_embed_controls_state();
      update_outline_controls_state();
      // The cut works without text, so the configuration and the entry are both emptied, and the
      // line controls are updated afterwards to match.
      config_["text"] = "";
      if (w_.text_entry) {
        // The flag marks the deletion as the program's own. The catch block lowers it too, since
        // an exception between these lines would otherwise leave it up for the user's later
        // typing.
        restoring_text_ = true;
        w_.text_entry->delete_text("1.0", "end");
        restoring_text_ = false;
      }
      update_line_controls_for_text();
    } catch (...) {
      restoring_text_ = false;
    }
  }
  // Perspective controls under the cut.
  try {
    if (w_.perspective_container) {
      if (want) {
        // Perspective is ended before its controls disappear, or it would stay active with no way
        // to turn it off. The switch goes first, then the host's geometry, then the controls that
        // depend on it. Ending the cut places the controls again but does not turn perspective
        // back on here.
        if (w_.perspective_switch && w_.perspective_switch->is_on()) {
          w_.perspective_switch->deselect();
          host_.toggle_perspective_mode(false);
          update_transform_mode_dependencies();
        }
        w_.perspective_container->pack_forget();
      } else {
        auto_place_perspective_controls();
      }
    }
  } catch (...) {
  }
  // The brightness controls go directly below the row that holds the cut switch. `-after` needs
  // that row to be packed, and reading its path needs the switch to exist.
  if (w_.bg_cut_brightness_frame) {
    if (want)
      w_.bg_cut_brightness_frame->pack({"-fill", "x", "-pady", pad2(2, 0), "-after",
                                        w_.bg_texture_embed_switch->parent()->path()});
    else
      w_.bg_cut_brightness_frame->pack_forget();
  }
  // Reached when the cut is turned on as well as off, after the flags and the text are final, so
  // the save and the preview see the finished state.
  host_.pattern_settings().schedule_pattern_memory_save();
  host_.clear_image_cache();
  host_.schedule_debounced_preview(80);
}

}  // namespace kelvora::designer
