#pragma once
// The visual watermark designer's control panel: four cards built into the
// framework's control column ("⚙️ 常用", "📊 图案与文字", "🧩 文字错觉拼接效果",
// "🔧 高级设置") and the callbacks that write the designer's configuration.
//
// The panel writes the live configuration (the same mapping the renderer's
// snapshots are taken from, changed only in place) and asks the module for
// previews through DesignerPanelHost. The module builds it from
// `create_controls` and calls the public operations below when a photo is
// loaded or removed, when a drag moves the pattern area, and before export.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "raster/pattern_config.hpp"
#include "tools/designer/panel/compact_slider.hpp"
#include "tools/designer/panel/panel_host.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/controls.hpp"
#include "ui/themed/inputs.hpp"

namespace kelvora::services {
class TextInputValidator;
struct ContentCheckDetails;
}

namespace kelvora::designer {

class DesignerPanel {
 public:
  // `parent` is the control column; `config` the live configuration.
  DesignerPanel(ui::themed::Widget& parent, raster::Config& config, DesignerPanelHost& host);
  ~DesignerPanel();
  DesignerPanel(const DesignerPanel&) = delete;
  DesignerPanel& operator=(const DesignerPanel&) = delete;

  // Builds all four cards from the current configuration.
  void create_controls();

  // ---- operations the module calls ----
  // File line, status dot, size block and perspective block after an upload or removal.
  void update_ui_for_upload_state(bool has_upload);
  // The upload button and status dot while the file dialog is open (busy:
  // "🔄 选择中...", disabled, accent dot) and after it (ready, grey dot).
  void set_upload_busy(bool busy);
  // The clear button (🗑️): disabled while a photo is being loaded.
  void set_clear_enabled(bool enabled);
  // Ranges of the hidden region holders for a photo.
  void set_rect_holder_ranges(int width_min, int width_max, int height_min, int height_max, int x_max, int y_max);
  // The perspective switch as the user left it, and setting it without its command.
  bool perspective_switch_on() const;
  void set_perspective_switch(bool on);
  // The background-cut switch off and its brightness row hidden (no command).
  void reset_bg_cut_switch();
  // The text-size slider and the per-line sliders show the configuration's
  // sizes again (no callbacks): one decimal for the text size, none per line.
  void show_text_sizes_from_config();
  // The same-texture and outline switches follow the configuration; their
  // groups are shown or hidden to match.
  void sync_text_effect_switches();
  // Brings the arc and bulge switches into line with the transform state.
  void update_transform_mode_dependencies();
  // Sets all three transform switches from the state they control, then the rule.
  void sync_transform_switches_from_state();
  void auto_place_perspective_controls();
  void set_bulge_hint(const std::string& text);
  void refresh_bulge_strength_label();
  // The hidden holders of the pattern rectangle (written without handlers).
  void set_rect_holders(int x, int y, int w, int h);
  // Only the position holders (a region drag moves, it never resizes).
  void set_position_holders(int x, int y);
  // Slider ranges for the loaded photo; back to 50-2400 x 50-1600 without.
  void configure_canvas_size_slider_bounds();
  // Puts width and height on the size sliders and labels without handlers.
  void set_canvas_size(int w, int h);
  void sync_canvas_size_labels();
  void set_canvas_size_title(const std::string& title);
  void enable_canvas_size_controls();
  void disable_canvas_size_controls();
  // The automatic text size for a pattern area; nothing when skipped.
  std::optional<double> apply_auto_text_size_for_pattern(double w, double h, bool force = false);
  void sync_text_size_controls(double text_size);
  void set_text_size_manually_adjusted(bool v) { text_size_manually_adjusted_ = v; }
  bool text_size_manually_adjusted() const { return text_size_manually_adjusted_; }
  // Same-texture text switch changed (also run by the upload).
  void on_pattern_line_embed_change();
  void on_outline_switch();
  // Hide strength, its slider and label together (no callback).
  void apply_hide_strength(double value);
  void sync_current_pattern_color_ui();
  void update_ui_for_pattern_type(const std::string& pattern_type);
  void show_visual_effect_controls();
  void hide_visual_effect_controls();
  void reset_visual_effect_parameters();
  void update_visual_effect_controls_visibility();
  // `bg_enabled` stays false in this designer (upload and removal call it).
  void update_bg_switch_state();
  // Mode colours after a photo is loaded or removed: background "#F7F7F7",
  // black text, the pattern colour unchanged; the swatches follow.
  void ensure_correct_colors_after_upload();
  void ensure_correct_colors_without_upload();
  // The export gate: false when the text to be rendered is blocked.
  bool check_export_permission();
  // Defaults back, panel rebuilt, photo kept; false when it could not run.
  bool reset_all_parameters();

  // ---- controls (tests and the module read them) ----
  struct Widgets {
    ui::themed::Frame* core_frame = nullptr;
    ui::themed::Button* reset_params_button = nullptr;
    ui::themed::Button* upload_button = nullptr;
    ui::themed::Button* clear_button = nullptr;
    ui::themed::Label* upload_status_indicator = nullptr;
    ui::themed::Label* file_info_label = nullptr;
    ui::themed::Frame* upload_block = nullptr;
    ui::themed::Switch* bg_texture_embed_switch = nullptr;
    ui::themed::Frame* bg_cut_brightness_frame = nullptr;
    CompactSlider bg_cut_brightness;
    ui::themed::Slider* pattern_x_slider = nullptr;
    ui::themed::Slider* pattern_y_slider = nullptr;
    ui::themed::Slider* pattern_width_slider = nullptr;
    ui::themed::Slider* pattern_height_slider = nullptr;
    ui::themed::Label* pattern_x_value = nullptr;
    ui::themed::Label* pattern_y_value = nullptr;
    ui::themed::Label* pattern_width_value = nullptr;
    ui::themed::Label* pattern_height_value = nullptr;
    ui::themed::Frame* perspective_container = nullptr;
    ui::themed::Switch* perspective_switch = nullptr;
    ui::themed::Switch* arc_switch = nullptr;
    ui::themed::Switch* concave_convex_switch = nullptr;
    ui::themed::Button* reset_arc_button = nullptr;
    ui::themed::Button* reset_concave_convex_button = nullptr;
    ui::themed::Label* concave_convex_strength_label = nullptr;
    ui::themed::Label* concave_convex_info = nullptr;
    ui::themed::TextBox* text_entry = nullptr;
    ui::themed::Label* strength_value_label = nullptr;
    ui::themed::Slider* hide_strength_slider = nullptr;
    // pattern type
    std::vector<ui::themed::Button*> pattern_buttons;
    ui::themed::Button* pattern_selector_btn = nullptr;
    ui::themed::Switch* pattern_master_switch = nullptr;
    // size
    ui::themed::Frame* canvas_size_frame = nullptr;
    ui::themed::Label* canvas_size_subtitle = nullptr;
    ui::themed::Slider* width_slider = nullptr;
    ui::themed::Slider* height_slider = nullptr;
    ui::themed::Label* width_value_label = nullptr;
    ui::themed::Label* height_value_label = nullptr;
    // card "📊 图案与文字"
    ui::themed::Frame* param_card = nullptr;
    ui::themed::Frame* param_container = nullptr;
    ui::themed::Button* param_collapse_button = nullptr;
    ui::themed::Frame* pattern_param_frame = nullptr;
    CompactSlider pattern_density, pattern_intensity, pattern_size;
    ui::themed::Frame* zigzag_param_container = nullptr;
    CompactSlider zigzag_density, zigzag_height, zigzag_width, zigzag_gap;
    CompactSlider text_size;
    ui::themed::OptionMenu* text_font_menu = nullptr;
    ui::themed::Button* import_font_button = nullptr;
    ui::themed::Button* manage_font_button = nullptr;
    std::map<std::string, ui::themed::Button*> text_display_mode_cards;
    ui::themed::Frame* pattern_line_embed_group = nullptr;
    ui::themed::Switch* pattern_line_embed_switch = nullptr;
    ui::themed::Frame* pattern_line_embed_params_frame = nullptr;
    CompactSlider pattern_line_embed_strength, pattern_line_embed_darken;
    ui::themed::Frame* outline_group = nullptr;
    ui::themed::Switch* outline_switch = nullptr;
    ui::themed::Frame* outline_params_frame = nullptr;
    ui::themed::Frame* outline_color_frame = nullptr;
    ui::themed::Button* outline_color_button = nullptr;
    ui::themed::Frame* outline_color_preview = nullptr;
    ui::themed::Frame* outline_width_frame = nullptr;
    ui::themed::Slider* outline_width_slider = nullptr;
    ui::themed::Frame* color_frame = nullptr;
    ui::themed::Frame* text_color_preview = nullptr;
    ui::themed::Frame* pattern_color_preview = nullptr;
    ui::themed::Frame* text_bg_color_container = nullptr;
    ui::themed::Frame* text_bg_color_preview = nullptr;
    ui::themed::Frame* default_bg_color_preview = nullptr;
    std::map<std::string, ui::themed::Button*> color_buttons;   // by row label
    std::map<std::string, ui::themed::Button*> preset_buttons;  // "白", "黑", "灰", "浅灰"
    ui::themed::Frame* visual_effect_frame = nullptr;
    ui::themed::OptionMenu* overlay_blend_menu = nullptr;
    CompactSlider edge_fade, corner_radius, blend_strength;
    // card "🧩 文字错觉拼接效果"
    ui::themed::Frame* fragmentation_card = nullptr;
    ui::themed::Frame* fragmentation_container = nullptr;
    ui::themed::Button* fragmentation_collapse_button = nullptr;
    ui::themed::Switch* fragmentation_enabled_switch = nullptr;
    ui::themed::OptionMenu* fragmentation_type_menu = nullptr;
    CompactSlider fragment_size, fragment_spacing, fragment_rotation, fragment_scatter;
    // card "🔧 高级设置"
    ui::themed::Frame* advanced_card = nullptr;
    ui::themed::Frame* advanced_container = nullptr;
    ui::themed::Button* advanced_collapse_button = nullptr;
    ui::themed::Frame* multi_line_text_frame = nullptr;
    ui::themed::Switch* multi_line_sizes_switch = nullptr;
    ui::themed::Frame* multi_line_sliders_frame = nullptr;
    ui::themed::Frame* text_deformation_frame = nullptr;
    ui::themed::Switch* text_deformation_switch = nullptr;
    ui::themed::Frame* deformation_params_frame = nullptr;
    ui::themed::OptionMenu* deformation_type_menu = nullptr;
    ui::themed::Slider* deformation_strength_slider = nullptr;
    ui::themed::Label* deformation_strength_value = nullptr;
    ui::themed::Frame* direction_frame = nullptr;
    ui::themed::OptionMenu* deformation_direction_menu = nullptr;
    ui::themed::Frame* wave_frame = nullptr;
    ui::themed::Slider* wave_frequency_slider = nullptr;
    ui::themed::Label* wave_frequency_value = nullptr;
    ui::themed::Frame* rotation_frame = nullptr;
    ui::themed::Slider* rotation_angle_slider = nullptr;
    ui::themed::Label* rotation_angle_value = nullptr;
    ui::themed::Switch* text_bg_switch = nullptr;
    ui::themed::Label* text_bg_switch_label = nullptr;
    ui::themed::Label* text_bg_scope_hint = nullptr;
    // line rows by line number (1..10)
    std::map<int, CompactSlider> line_size_rows;
  };
  const Widgets& widgets() const { return w_; }

  // ---- state ----
  bool updating_sliders() const { return updating_sliders_; }
  bool pattern_dropdown_visible() const { return dropdown_visible_; }
  // The open pop-up's Tk path ("" when closed) and its entries' buttons.
  std::string pattern_dropdown_path() const;
  const std::vector<ui::themed::Button*>& dropdown_entries() const { return dropdown_entries_; }
  const std::string& current_pattern_type() const { return current_pattern_type_; }
  const std::string& last_valid_text() const { return last_valid_text_; }
  std::shared_ptr<services::TextInputValidator> text_validator() const { return text_validator_; }
  std::string text_display_mode() const;
  bool param_collapsed() const { return param_collapsed_; }
  bool advanced_collapsed() const { return advanced_collapsed_; }
  bool fragmentation_collapsed() const { return fragmentation_collapsed_; }
  std::optional<double> saved_hide_strength_before_line_embed() const { return saved_hs_embed_; }
  std::optional<double> saved_hide_strength_before_outline() const { return saved_hs_outline_; }

  // ---- handlers (the controls run them; public for the module and tests) ----
  void on_pattern_type_change(const std::string& value);
  void on_quick_pattern_select(const std::string& pattern);
  void toggle_pattern_dropdown();
  void close_pattern_dropdown();
  void on_text_change();
  void on_width_change(double value);
  void on_height_change(double value);
  void on_text_size_change(double value);
  void on_text_font_change(const std::string& value);
  void on_text_display_mode_select(const std::string& mode);
  void on_line_size_change(int line, double value);
  void on_multi_line_sizes_change(std::optional<bool> value = std::nullopt);
  void on_bg_texture_embed_change();
  void toggle_parameter_controls();
  void toggle_advanced_controls();
  void toggle_fragmentation_controls();

 private:
  // builders
  void create_core_controls();
  void create_core_image_upload(ui::themed::Widget& parent);
  void create_hidden_pattern_sliders(ui::themed::Widget& parent);
  void create_perspective_controls(ui::themed::Widget& parent);
  void create_core_text_input(ui::themed::Widget& parent);
  void create_core_pattern_selection(ui::themed::Widget& parent);
  void create_core_strength_control(ui::themed::Widget& parent);
  void create_core_canvas_size_control(ui::themed::Widget& parent);
  void create_parameter_controls();
  void create_pattern_parameter_controls();
  void create_zigzag_parameter_controls();
  // A zigzag density, height or width of 0 in the type's record counts as
  // missing: the zigzag default takes its place.
  void replace_zero_zigzag_values(const std::string& pattern_type);
  void create_text_size_controls();
  void create_common_text_effect_controls();
  void create_text_display_mode_selector(ui::themed::Widget& parent);
  void create_pattern_line_embed_controls(ui::themed::Widget& parent);
  void create_outline_controls(ui::themed::Widget& parent);
  void create_color_controls_compact(ui::themed::Widget& parent);
  void create_visual_effect_controls();
  // The blend menu names the configured mode ("正片叠底" shows as "干扰融合").
  void show_configured_blend_mode();
  void create_text_fragmentation_controls();
  void create_advanced_controls();
  void create_multi_line_text_controls();
  void create_text_deformation_controls_advanced();
  void create_pattern_master_controls();
  void create_text_advanced_controls();
  // pattern
  void show_pattern_dropdown();
  void select_pattern(const std::string& pattern);
  void update_pattern_buttons(const std::string& selected);
  void set_selector_text(const std::string& pattern);
  void update_sliders_for_pattern_type(const std::string& pattern_type);
  void on_pattern_slider(const std::string& key, double value);
  void schedule_pattern_slider_preview();
  void on_zigzag_slider(const std::string& key, double value);
  double pattern_value(const std::string& key, double fallback);
  // text effects
  void update_pattern_line_embed_controls_state();
  void update_outline_controls_state();
  void update_text_bg_controls_state();
  void sync_text_display_mode_ui();
  void set_hide_strength_by_program(double v);
  void choose_outline_color();
  void choose_color_for(const std::string& row);
  void set_preset_bg_color(const std::string& hex);
  void update_color_preview(ui::themed::Frame* swatch, const std::string& hex);
  // text and audit
  void init_text_validator();
  bool validate_text_content(const std::string& text);
  void show_content_violation_warning(const services::ContentCheckDetails& details);
  void restore_last_valid_text();
  std::string text_box_content() const;
  void update_line_controls_for_text();
  void create_line_size_controls(int n);
  void update_deformation_params_visibility();
  // misc
  void refresh_text_font_menu(const std::optional<std::string>& select);
  void show_warning(const std::string& title, const std::string& message);
  void ensure_pattern_defaults_in_config();
  std::string pattern_type() const;

  ui::themed::Widget& parent_;
  raster::Config& config_;
  DesignerPanelHost& host_;
  Widgets w_;
  std::unique_ptr<ui::tk::Scope> scope_;  // pop-up handlers, function column hook
  std::unique_ptr<ui::tk::Scope> defer_scope_;  // work deferred past a click; lives as long as the panel
  bool restoring_text_ = false;
  static std::string numeric_text0(double v);
  bool is_truthy_value(const std::string& key) const;
  void on_size_change(bool width_axis, double value);
  ui::themed::Frame* section(const std::string& title);
  std::unique_ptr<ui::tk::Scope> dropdown_scope_;
  struct Rect { int x = 0, y = 0, w = 0, h = 0; };
  Rect dropdown_rect_;
  std::shared_ptr<services::TextInputValidator> text_validator_;

  bool updating_sliders_ = false;
  bool auto_text_size_enabled_ = true;
  bool text_size_manually_adjusted_ = false;
  bool param_collapsed_ = false;
  bool advanced_collapsed_ = true;
  bool fragmentation_collapsed_ = true;
  bool advanced_built_ = false;
  bool dropdown_visible_ = false;
  ui::themed::Toplevel* dropdown_ = nullptr;
  std::shared_ptr<ui::themed::Window> dropdown_host_;
  std::vector<ui::themed::Button*> dropdown_entries_;
  std::string dropdown_click_binding_;
  std::string dropdown_click_timer_;
  std::string full_preview_timer_;
  std::string reset_timer_;
  std::string current_pattern_type_;
  std::string last_valid_text_ = "Kelvora";
  std::optional<double> saved_hs_embed_;
  std::optional<double> saved_hs_outline_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kelvora::designer
