#pragma once
// The free collage tool ("🧩 自由拼图", key free_puzzle): material pictures
// as layers over an optional background, arranged on a canvas and saved at
// the background's own full size.
//
// Three layers: the headless core (core/: layers, canvas geometry, effects,
// composition, the model with its undo history), this module (the
// framework's life cycle, the canvas drawing, uploads), and the panel
// (panel/: the widgets). The framework's preview card and control panel are
// removed: the canvas is drawn from the module's state, never from a
// generated image, so generate_image gives nothing.
//
// The canvas shows one composed, opaque photo (checkerboard, background and
// every visible layer); the empty-canvas hint is drawn as tagged items above
// it. Everything runs on the UI thread except the cut-out's worker and the
// save job (a save or a batch, each on a snapshot of the collage); timers sit
// in the base's slots and die with the module.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "tools/collage/core/batch_render.hpp"
#include "tools/collage/core/collage_model.hpp"
#include "tools/collage/core/composition.hpp"
#include "tools/collage/core/snapping.hpp"
#include "tools/collage/panel/collage_panel.hpp"
#include "tools/collage/panel/save_options_dialog.hpp"
#include "tools/framework/base_module.hpp"
#include "tools/framework/picture_pick.hpp"
#include "tools/framework/progress_job.hpp"

namespace kelvora::ui::tk {
class Scope;
}
namespace kelvora::ui::themed {
class ProgressWindow;
}

namespace kelvora::collage {

class FreePuzzleModule : public tools::BaseAlgorithmModule {
 public:
  FreePuzzleModule(const std::string& design_parent, const std::string& function_parent,
                   tools::ModuleHostWindow& window);
  ~FreePuzzleModule() override;

  // The module host's factory for the key "free_puzzle".
  static tools::ModuleFactory factory();

  void create_controls() override;
  std::string get_title() const override;
  std::string get_description() const override;
  // Nothing: the canvas is drawn from the collage's state.
  imaging::ImagePtr generate_image(const tools::RenderSnapshot& snapshot) override;
  void show() override;
  void release_tool_resources() override;

  // ---- Uploads (the core card's buttons) --------------------------------------
  void upload_background();
  void delete_background();
  void upload_material();
  void batch_upload_materials();
  // The picture sized for a new layer.
  imaging::Image resize_material_image(const imaging::Image& picture);
  // True while a background or material picked by the user is being loaded
  // on a worker (the window stays live; a second pick replaces the first).
  bool picture_loading() const;
  int picture_progress_delay_ms = tools::DelayedProgress::kDefaultDelayMs;  // tests lower it
  void on_snap_toggle(bool on);
  // The fit menu's command ("适应", "充满", "拉伸").
  void on_bg_fit_changed(const std::string& label);

  // ---- History -------------------------------------------------------------------
  void save_state(const std::string& action);
  void undo();
  void redo();

  // ---- Canvas ----------------------------------------------------------------------
  // The canvas widget's size when it reports one (both sides above 1).
  std::optional<std::pair<int, int>> canvas_widget_size() const;
  // The canvas size for the content area (nominal 1200 x 800 without a widget size).
  std::pair<int, int> preview_canvas_size() const;
  // The canvas size for drawing and background fitting (850 x 600 without one).
  std::pair<int, int> drawing_canvas_size() const;
  ContentArea content_bounds(bool include_margin = true);
  // Redraws the whole canvas: one composed picture, then the hint if empty.
  void update_canvas();
  void invalidate_preview_caches(bool grid, bool background, bool masks);
  // The final picture at the background's full size (or the canvas size).
  imaging::Image generate_final_image();

  // ---- Canvas interaction (mouse, menu, keys) ---------------------------------------
  void on_canvas_click(double x, double y);
  void on_canvas_drag(double x, double y);
  void on_canvas_release();
  // Opens the context menu at the screen point (sx, sy) for canvas (x, y).
  void on_canvas_right_click(double x, double y, int sx, int sy);
  // Keysym and the event's modifier state; true when the key was used.
  bool on_key_press(const std::string& keysym, unsigned state);
  void on_mouse_wheel(int delta);
  // The layer under (x, y): visible ones in descending stacking order,
  // locked ones skipped unless `include_locked`; nullptr for none.
  PuzzleLayer* hit_test(double x, double y, bool include_locked);
  // The index of the current layer's first point within 12 px, else -1.
  int perspective_point_at(const PuzzleLayer& layer, double x, double y) const;
  std::optional<std::pair<int, int>> layer_render_size(PuzzleLayer& layer);
  void clear_snap_lines();
  // The context menu's Tk path ("" before the first one).
  const std::string& context_menu() const { return context_menu_; }
  bool dragging() const { return dragging_; }
  bool perspective_dragging() const { return perspective_dragging_; }
  int perspective_redraws() const { return perspective_redraws_; }

  // ---- Layer operations ---------------------------------------------------------------
  void select_layer(const std::string& id);  // "" for none; redraws handles, refreshes panels
  void duplicate_layer();
  void delete_current_layer();  // asks first
  void delete_layer_without_asking(const std::string& id);
  void move_layer_up();
  void move_layer_down();
  void move_layer_to_top();
  void move_layer_to_bottom();
  void toggle_visibility();
  void toggle_lock();
  void clear_all_layers();  // asks first
  void align_layer_to_center(const std::string& id);
  void move_layer_with_arrow(const std::string& direction);
  // The current layer, or the topmost visible unlocked one (else the last).
  bool ensure_selection();
  void set_scale(double scale);
  void nudge_scale(double factor);
  // The scale rule for the perspective points, then the new scale.
  void apply_scale(PuzzleLayer& layer, double scale);
  void sync_perspective_points(PuzzleLayer& layer);
  void reset_perspective();

  // ---- Transform, effect and layer controls ---------------------------------------------
  void on_position_changed(const std::string& x_text, const std::string& y_text);
  void on_rotation_changed(double value);
  void on_scale_changed(double value);
  void on_opacity_changed(double value);
  void on_overlay_blend_change(const std::string& label);
  void on_edge_fade_change(double value);
  void on_corner_radius_change(double value);
  void on_blend_strength_change(double value);
  // The current layer, else the automatic choice, else nullptr.
  PuzzleLayer* resolve_effect_target_layer();
  void on_layer_search(const std::string& text);
  void clear_layer_search();
  void toggle_layer_visibility_from_row(const std::string& id);
  void select_layer_from_row(const std::string& id);
  // The 45 x 45 thumbnail of a layer's transformed picture on (240, 240, 240).
  imaging::Image layer_thumbnail(PuzzleLayer& layer);
  const std::string& layer_filter_text() const { return layer_filter_text_; }

  // ---- Save (collage_save.cpp) ---------------------------------------------------------
  // The save button: dialog, then the full-size picture written on the save
  // job behind the progress window, then "保存成功" (or the error box).
  void save_puzzle();
  // A save or a batch is running on the save job.
  bool saving() const { return save_job_.running(); }
  // The save job's progress window ("" when none is open).
  std::string save_window() const { return save_job_.window(); }
  // The save-options dialog (nothing opens it): the choice, or nothing.
  std::optional<SaveOptions> show_save_options_dialog(
      const std::function<void(const SaveOptionsWidgets&)>& on_open = {});

  // ---- Cut-out of one layer (layer_cutout.cpp) -------------------------------------------
  // Asks, makes sure of the model, then cuts the layer out on a worker thread
  // of its own behind a modal progress window; the result is applied on the
  // UI thread to the layer found by its id.
  void remove_background_layer(const std::string& id);
  // The progress window's Tk path while a cut-out runs ("" otherwise).
  std::string cutout_window() const;
  bool cutout_running() const { return cutout_running_.load(); }

  // ---- Batch (batch_render_controls.cpp) ----------------------------------------------------
  // The batch panel, built into `parent`; no control of the page calls it.
  struct BatchWidgets {
    ui::themed::Label* background_path = nullptr;
    ui::themed::Label* material_path = nullptr;
    ui::themed::Label* output_path = nullptr;
    ui::themed::Button* background_button = nullptr;
    ui::themed::Button* material_button = nullptr;
    ui::themed::Button* output_button = nullptr;
    ui::themed::Button* start_button = nullptr;
    ui::themed::Label* status = nullptr;
  };
  void create_batch_render_controls(ui::themed::Widget& parent);
  const BatchWidgets& batch_widgets() const { return batch_; }
  void select_batch_background_dir();
  void select_batch_material_root_dir();
  void select_batch_output_dir();
  void start_batch_render();
  bool batch_rendering() const { return batch_rendering_; }
  std::string batch_background_dir, batch_material_root_dir, batch_output_dir;

  // ---- What tests and the next panels read -----------------------------------------
  CollageModel& model() { return model_; }
  CollagePanel* panel() const { return panel_.get(); }
  const std::string& scene_photo() const { return photo_name_; }
  int full_redraw_count() const { return full_redraws_; }
  bool snap_enabled() const { return snap_enabled_; }

 private:
  void build_page();
  void bind_canvas();
  void on_canvas_configure();
  void draw_empty_state_hint(int cw, int ch);
  void refresh_panels();
  // Undo (-1) or redo (+1) and show the restored collage.
  void step_history(int direction);
  void bind_interaction();
  void draw_handles();
  void draw_snap_lines(const std::vector<SnapLine>& lines, int cw, int ch);
  double now_ms() const;
  void sync_background_widgets();
  void init_layer_perspective_points(PuzzleLayer& layer, int width, int height);
  void show_message(const std::string& title, const std::string& text, ui::MessageIcon icon);
  bool ask(const std::string& title, const std::string& text);
  std::optional<BackgroundPlacement> background_placement_now();

  CollageModel model_;
  // A new layer from a picture already sized for it (UI thread).
  bool place_material(const std::string& file_path, imaging::Image sized, bool quiet);
  // `picked.preview`, when there is one, is the background scaled on the
  // worker for a canvas of shown_cw x shown_ch in `shown_mode`.
  void background_arrived(const tools::PickedPicture& picked, int shown_cw, int shown_ch,
                          const std::string& shown_mode);
  void material_arrived(const tools::PickedPicture& picked);
  void batch_arrived(const std::vector<tools::PickedPicture>& picked);
  // The material sizing rule with its inputs read now (UI thread), to run on a worker.
  tools::PreparePicture material_sizing();
  tools::PictureLoader& material_loader();

  std::unique_ptr<CollagePanel> panel_;
  std::unique_ptr<ui::tk::Scope> scope_;
  std::string photo_name_;
  bool snap_enabled_ = false;
  int full_redraws_ = 0;
  int appearance_listener_ = -1;
  // Pointer states: idle, a layer drag, a handle drag.
  bool dragging_ = false, drag_moved_ = false;
  std::optional<std::pair<double, double>> last_mouse_;
  bool perspective_dragging_ = false, perspective_moved_ = false;
  int perspective_index_ = -1;
  double perspective_last_update_ = -1e18;
  int perspective_redraws_ = 0;
  int snap_threshold_ = 6;
  std::unique_ptr<DragFrame> drag_frame_;
  cv::Rect drag_drawn_;  // where the dragged picture was last put
  std::string context_menu_;
  std::unique_ptr<ui::tk::Scope> menu_scope_;
  std::string layer_filter_text_;
  void refresh_layer_list();
  void refresh_effect_panel();
  void after_effect_change(PuzzleLayer* target);
  // The cut-out's worker: one at a time (the progress window holds the
  // grab), joined before the next one starts and when the module goes.
  void finish_cutout(const std::string& id, ImagePtr result, const std::string& failure);
  void join_cutout();
  std::thread cutout_thread_;
  std::atomic<bool> cutout_running_{false};
  std::unique_ptr<ui::themed::ProgressWindow> cutout_progress_;
  std::unique_ptr<tools::PictureLoader> background_loader_;
  std::unique_ptr<tools::PictureLoader> material_loader_;
  // Batch panel.
  BatchWidgets batch_;
  bool batch_rendering_ = false;
  void set_path_label(ui::themed::Label* label, const std::string& path);
  void finish_batch_render(const BatchOutcome& outcome, const std::string& output_dir);
  // The save job: one save or batch at a time, joined when the module goes.
  tools::ProgressJob save_job_;
  bool start_save_job(const std::string& title, const std::string& heading, const std::string& message,
                      tools::ProgressJob::Work work);
  void finish_save(const Result<std::uintmax_t>& bytes, const std::string& path, const std::string& format,
                   int quality);
  void set_save_controls_enabled(bool enabled);
  MaskCache masks_{96};
  BackgroundDisplayCache background_cache_;
  std::optional<std::tuple<int, int, bool>> grid_key_;
  imaging::Image grid_;
};

}  // namespace kelvora::collage
