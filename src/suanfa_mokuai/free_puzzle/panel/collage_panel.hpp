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
#include <string>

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
}  // namespace kelvora::ui::themed

namespace kelvora::free_puzzle {

struct CollagePanelCommands {
  std::function<void()> upload_background;             // 🖼️ 背景图
  std::function<void()> delete_background;             // 🗑️
  std::function<void(const std::string&)> fit_changed;  // 适应 / 充满 / 拉伸
  std::function<void()> upload_material;               // ➕ 素材
  std::function<void()> batch_upload_materials;        // 📁 批量
  std::function<void(bool)> snap_toggled;              // 磁性对齐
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
    ui::themed::ScrollableFrame* column = nullptr;
    ui::themed::Button* background_button = nullptr;
    ui::themed::Button* background_delete = nullptr;
    ui::themed::Label* background_name = nullptr;
    ui::themed::OptionMenu* fit_menu = nullptr;
    ui::themed::Button* material_button = nullptr;
    ui::themed::Button* batch_button = nullptr;
    ui::themed::CheckBox* snap = nullptr;
    ui::themed::Frame* transform_card = nullptr;
    ui::themed::Label* transform_target = nullptr;  // the current layer's id or "未选中"
    ui::themed::Frame* effects_card = nullptr;
    ui::themed::Frame* layers_card = nullptr;
    ui::themed::Label* layer_count = nullptr;
  };
  const Widgets& widgets() const { return w_; }

  // "📄 " + the name, cut to 22 characters and "..." beyond 25; "" for none.
  void set_background_name(const std::string& file_name);
  void set_background_delete_enabled(bool enabled);
  void set_fit_label(const std::string& label);
  void set_transform_target(const std::string& text);
  void set_layer_count(const std::string& text);

 private:
  void build_design_area(ui::themed::Widget& parent, const CollageHeader& header);
  void build_function_area(ui::themed::Widget& parent);
  void build_core_card(ui::themed::Widget& column);
  ui::themed::Frame* section_card(ui::themed::Widget& column, const std::string& title,
                                  ui::themed::Label** right_label, const std::string& right_text, bool mark);

  CollagePanelCommands commands_;
  Widgets w_;
  std::unique_ptr<ui::tk::Scope> scope_;
};

// The file-name label's text: "📄 " + name, at most 25 characters shown
// (a longer name: its first 22 and "..."); "" for an empty name.
std::string background_label_text(const std::string& file_name);

}  // namespace kelvora::free_puzzle
