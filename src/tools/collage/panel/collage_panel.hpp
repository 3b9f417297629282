#pragma once
// The free collage's widgets: the design area (header and the canvas inside
// its rounded frames) and the function column of four cards: core
// operations (background, materials, smart assistance), transform, visual
// effects and layers.
//
// The panel only shows: every control calls one of CollagePanelCommands (the
// module wires them), and the module sets what the widgets show through the
// setters here. UI thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imaging/image.hpp"

namespace kelvora::ui::tk {
class Scope;
}
namespace kelvora::ui::themed {
class Widget;
class Frame;
class Label;
class Button;
class OptionMenu;
class CheckBox;
class ScrollableFrame;
class Slider;
class Entry;
class RadioButton;
}  // namespace kelvora::ui::themed

namespace kelvora::collage {

struct CollagePanelCommands {
  std::function<void()> upload_background;             // 🖼️ 背景图
  std::function<void()> delete_background;             // 🗑️
  std::function<void(const std::string&)> fit_changed;  // 适应 / 充满 / 拉伸
  std::function<void()> upload_material;               // ➕ 素材
  std::function<void()> batch_upload_materials;        // 📁 批量
  std::function<void(bool)> snap_toggled;              // 磁性对齐
  std::function<void()> save;                          // 💾 保存作品
  // Transform card.
  std::function<void(const std::string&, const std::string&)> position_entered;  // X, Y on Return
  std::function<void(double)> rotation_changed, scale_changed, opacity_changed;
  std::function<void()> reset_perspective;  // 重置透视
  // Effects card.
  std::function<void(const std::string&)> blend_changed;  // "正常" / "干扰融合"
  std::function<void(double)> edge_fade_changed, corner_radius_changed, strength_changed;
  // Layer card.
  std::function<void(const std::string&)> search_changed;
  std::function<void()> search_cleared;
  std::function<void()> move_up, move_down, duplicate, toggle_visibility, toggle_lock, delete_layer, undo, redo,
      clear_all;
  std::function<void(const std::string&)> row_selected, row_eye, row_delete;
};

// What the transform card shows of the current layer.
struct TransformView {
  std::string id;
  double x = 0, y = 0, rotation = 0, scale = 1, opacity = 1;
  bool perspective_edited = false;
};

// What the effects card shows (the current layer's or the settings').
struct EffectView {
  std::string blend_mode = "正常";  // stored value: "正常" or "正片叠底"
  int edge_fade = 0, corner_radius = 1;
  double strength = 1.0;
};

// One row of the layer list.
struct LayerRow {
  std::string id;
  std::string status;       // "🎨 w×h | 🔓 | 👁️"
  std::string eye;          // the eye sign
  imaging::Image thumbnail;  // 45 x 45, opaque
  bool current = false;
};

// The nine layer buttons.
struct LayerButtonsView {
  bool has_current = false, current_visible = true, current_locked = false, has_layers = false;
  bool can_undo = false, can_redo = false;
};

struct CollageHeader {
  std::string title, description;
  int canvas_width = 1200, canvas_height = 800;
};

class CollagePanel {
 public:
  // Builds the design area into `design_parent` and the column into
  // `function_parent` (each gridded at row 0, column 0).
  CollagePanel(ui::themed::Widget& design_parent, ui::themed::Widget& function_parent, const CollageHeader& header,
               CollagePanelCommands commands);
  ~CollagePanel();
  CollagePanel(const CollagePanel&) = delete;
  CollagePanel& operator=(const CollagePanel&) = delete;

  struct Widgets {
    ui::themed::Frame* design_area = nullptr;
    ui::themed::Frame* canvas_frame = nullptr;
    std::string canvas;  // the Tk canvas the collage is drawn on
    ui::themed::Label* canvas_size = nullptr;  // the header's "📐 W×Hpx"
    ui::themed::ScrollableFrame* column = nullptr;
    ui::themed::Button* background_button = nullptr;
    ui::themed::Button* background_delete = nullptr;
    ui::themed::Label* background_name = nullptr;
    ui::themed::OptionMenu* fit_menu = nullptr;
    ui::themed::Button* material_button = nullptr;
    ui::themed::Button* batch_button = nullptr;
    ui::themed::CheckBox* snap = nullptr;
    // The save sub-section: the format radio buttons share `format_variable`.
    std::string format_variable;
    ui::themed::RadioButton* format_png = nullptr;
    ui::themed::RadioButton* format_jpeg = nullptr;
    ui::themed::Slider* quality = nullptr;
    ui::themed::Label* quality_value = nullptr;
    ui::themed::Button* save_button = nullptr;
    ui::themed::Frame* transform_card = nullptr;
    ui::themed::Label* transform_target = nullptr;  // the current layer's id or "未选中"
    ui::themed::Frame* effects_card = nullptr;
    ui::themed::Frame* layers_card = nullptr;
    ui::themed::Label* layer_count = nullptr;
    ui::themed::Entry* x_entry = nullptr;
    ui::themed::Entry* y_entry = nullptr;
    ui::themed::Slider* rotation = nullptr;
    ui::themed::Label* rotation_value = nullptr;
    ui::themed::Slider* scale = nullptr;
    ui::themed::Label* scale_value = nullptr;
    ui::themed::Slider* opacity = nullptr;
    ui::themed::Label* opacity_value = nullptr;
    ui::themed::Button* reset_perspective = nullptr;
    ui::themed::OptionMenu* blend = nullptr;
    ui::themed::Slider* edge_fade = nullptr;
    ui::themed::Label* edge_fade_value = nullptr;
    ui::themed::Slider* corner_radius = nullptr;
    ui::themed::Label* corner_radius_value = nullptr;
    ui::themed::Slider* strength = nullptr;
    ui::themed::Label* strength_value = nullptr;
    ui::themed::Entry* search = nullptr;
    ui::themed::Button* search_clear = nullptr;
    ui::themed::ScrollableFrame* list = nullptr;
    ui::themed::Button* up = nullptr;
    ui::themed::Button* down = nullptr;
    ui::themed::Button* copy = nullptr;
    ui::themed::Button* visibility = nullptr;
    ui::themed::Button* lock = nullptr;
    ui::themed::Button* remove = nullptr;
    ui::themed::Button* undo = nullptr;
    ui::themed::Button* redo = nullptr;
    ui::themed::Button* clear = nullptr;
    // The rows shown now, newest first: (row frame, id label, status label, eye button, delete button).
    struct Row {
      std::string id;
      ui::themed::Frame* frame = nullptr;
      ui::themed::Label* name = nullptr;
      ui::themed::Label* status = nullptr;
      ui::themed::Button* eye = nullptr;
      ui::themed::Button* remove = nullptr;
      ui::themed::Label* thumbnail = nullptr;
      // What the row's widgets show, so a refresh changes only what differs.
      std::string shown_status, shown_eye;
      bool shown_current = false;
      cv::Mat shown_thumbnail;
    };
    std::vector<Row> rows;
    ui::themed::Label* list_hint = nullptr;
  };
  const Widgets& widgets() const { return w_; }

  // "📄 " + the name, cut to 22 characters and "..." beyond 25; "" for none.
  void set_background_name(const std::string& file_name);
  // The header's size: the background's own size while there is one, else the canvas's.
  void set_canvas_size(int width, int height);
  void set_background_delete_enabled(bool enabled);
  void set_fit_label(const std::string& label);
  void set_transform_target(const std::string& text);
  void set_layer_count(const std::string& text);
  // The transform card: the layer's values, or only "未选中" without one.
  void show_transform(const std::optional<TransformView>& view);
  void show_scale(double scale);
  void show_effects(const EffectView& view);
  // The list: rows (newest first), or the hint when there are none.
  void show_layer_rows(const std::vector<LayerRow>& rows, const std::string& empty_hint);
  void show_layer_buttons(const LayerButtonsView& view);
  std::string search_text() const;
  void clear_search();
  // The save settings: "PNG" or "JPG", and the quality 60..100.
  std::string export_format() const;
  int export_quality() const;

 private:
  void build_design_area(ui::themed::Widget& parent, const CollageHeader& header);
  void build_function_area(ui::themed::Widget& parent);
  void build_core_card(ui::themed::Widget& column);
  void build_save_controls(ui::themed::Widget& body);
  void build_transform_card();
  void build_effects_card();
  void build_layer_card();
  // A new, empty row at position `index` of the list (its commands act on
  // whichever layer the row shows when they run).
  Widgets::Row make_layer_row(size_t index);
  void fill_layer_row(Widgets::Row& row, const LayerRow& view);
  ui::themed::Frame* section_card(ui::themed::Widget& column, const std::string& title,
                                  ui::themed::Label** right_label, const std::string& right_text, bool mark);

  CollagePanelCommands commands_;
  Widgets w_;
  std::unique_ptr<ui::tk::Scope> scope_;
};

// The file-name label's text: "📄 " + name, at most 25 characters shown
// (a longer name: its first 22 and "..."); "" for an empty name.
std::string background_label_text(const std::string& file_name);

}  // namespace kelvora::collage
