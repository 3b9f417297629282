#pragma once
// The visual watermark designer, the application's default tool: a texture
// pattern carrying a watermark text, as a picture of its own (standalone) or
// as a layer laid onto the user's photo (embedded).
//
// The live configuration is an insertion-ordered map owned by the UI thread
// (`designer_config()`); it is mirrored into the framework's `config` before
// every preview request, so the framework's snapshot and cache key always
// describe what the designer holds. Renders read only their snapshot and the
// render state captured with it (photo, geometry, flags); what a render wants
// changed comes back with it and is applied on the UI thread.
#include "tools/designer/core/compositor/compositor.hpp"
#include "tools/designer/core/geometry/arc_warp.hpp"
#include "tools/designer/core/canvas_geometry.hpp"
#include "tools/designer/core/designer_configuration.hpp"
#include "tools/designer/core/drag_time.hpp"
#include "tools/designer/core/mode_strategy.hpp"
#include "tools/designer/panel/designer_panel.hpp"
#include "tools/designer/panel/panel_host.hpp"
#include "tools/designer/core/photo_support.hpp"
#include "tools/designer/core/preview_scheduling.hpp"
#include "tools/framework/base_module.hpp"
#include "tools/framework/delayed_progress.hpp"
#include "tools/framework/picture_pick.hpp"
#include "ui/tk/photo.hpp"
#include "ui/tk/timer_host.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvora::designer {

// What a render of the designer reads besides the configuration, captured on
// the UI thread with the framework's snapshot.
struct DesignerRenderState {
  imaging::ImagePtr photo;
  designer::WarpGeometry geometry;
  bool drag_mode = false;
  bool fast_preview = false;
  bool show_selection_box = false;
  bool coarse_warp_grid = false;
  std::string current_pattern_type;
  std::optional<designer::DragLayerCache> drag_cache;
  // The text layers kept from the last quick picture (quick pictures only).
  std::shared_ptr<const designer::TextLayerMemo> text_memo;
  ModeColors mode_colors;
};

// How the canvas will show a preview, captured on the UI thread with the
// snapshot, and the preview's fit to it made on the worker from that: the UI
// thread uses the fit while the canvas still has that size, zoom and
// resampling, and fits the picture itself otherwise.
struct DesignerDisplayState {
  int canvas_width = 0, canvas_height = 0;
  double zoom = 1.0;
  bool fast_resample = false;
};
struct DesignerDisplayFit {
  const imaging::Image* picture = nullptr;  // the preview it was made from
  int width = 0, height = 0;
  bool fast_resample = false;
  std::shared_ptr<const imaging::Image> shown;
};

class RasterInterferenceModule;

// The warps and edit handles of the embedded layout, set once at start-up by
// the code that provides them. Unset: the layer is placed straight and no
// handles are drawn.
struct DesignerExtensions {
  std::function<void(const RasterInterferenceModule&, designer::RenderHooks&)> install_render_hooks;
};
DesignerExtensions& designer_extensions();

class RasterInterferenceModule : public tools::BaseAlgorithmModule,
                                 public ModeStrategyHost,
                                 public designer::DesignerPanelHost {
 public:
  RasterInterferenceModule(const std::string& design_parent, const std::string& function_parent,
                           tools::ModuleHostWindow& window,
                           std::shared_ptr<designer::UserSettingsFile> settings_file = nullptr,
                           bool build_panel = true);
  ~RasterInterferenceModule() override;

  // The module host's factory for the key "raster_interference".
  static tools::ModuleFactory factory();
  // The steps after the framework has built the interface (create<T> then this).
  void finish_construction();

  // ---- framework operations the designer replaces ----
  void create_controls() override;
  std::string get_title() const override { return designer_title(); }
  std::string get_description() const override { return designer_description(); }
  imaging::ImagePtr generate_image(const tools::RenderSnapshot& snapshot) override;
  void on_module_shown() override;
  void schedule_debounced_preview(int delay_ms = 50) override;
  void update_preview() override;
  void cleanup_timers() override;
  void display_image(imaging::ImagePtr image) override;
  bool check_export_permission() override;
  imaging::ImagePtr prepare_export_image() override;
  imaging::ImagePtr combine_with_uploaded_image(imaging::ImagePtr image,
                                                const tools::RenderSnapshot& snapshot) override;
  std::any capture_render_state() override;
  std::string capture_render_state_key() override;
  std::any capture_display_state() override;
  std::any prepare_display(const imaging::ImagePtr& final_image, const tools::RenderSnapshot& snapshot) override;
  void display_prepared(imaging::ImagePtr final_image, const std::any& prepared) override;

  // A fractional delay (the timer takes its whole milliseconds).
  void schedule_debounced_preview_ms(double delay_ms);
  // One clean render of the snapshot (export and batch): no handles, full
  // quality, never abandoned for a newer preview. Null on failure (logged).
  imaging::ImagePtr render_export_image(const tools::RenderSnapshot& snapshot);
  imaging::ImagePtr render_export_image();

  // ---- configuration ----
  Config& designer_config() { return configuration_->config(); }
  const Config& designer_config() const { return configuration_->config(); }
  const Config& default_config() const override { return configuration_->default_config(); }
  designer::PatternSettings& pattern_settings() override { return configuration_->patterns(); }
  designer::DesignerPanel* panel() const { return panel_.get(); }
  // Copies the live configuration into the framework's. UI thread.
  void sync_framework_config();

  // ---- modes (ModeStrategyHost, UI thread) ----
  std::optional<imaging::Image> create_standalone_layout() override;
  std::optional<imaging::Image> create_embedded_layout() override;
  void toggle_canvas_size_controls(bool show) override;
  std::optional<std::pair<int, int>> uploaded_photo_size() const override;
  void update_mode_strategy() override;
  RasterModeStrategy* mode_strategy() const { return mode_strategy_.get(); }
  ModeColors get_mode_colors() const;
  std::pair<int, int> get_canvas_size() const;

  // ---- preview scheduling and recovery ----
  // Renders now, past the debounce and the interval gate.
  bool update_preview_immediately() override;
  // The pattern slider road: a fast preview debounced by 28 ms and, 260 ms
  // after the last call, a full-quality one (debounced by a further 50 ms).
  void request_fast_then_full_preview(double fast_delay_ms = 28);
  // Ends fast previews: clears the fast flag, empties the cache, asks a
  // preview in 50 ms.
  void trigger_full_preview() override;
  void set_fast_preview(bool on) override { is_fast_preview_ = on; }
  bool is_fast_preview() const { return is_fast_preview_; }
  bool full_preview_pending() const;
  void save_valid_preview(const imaging::Image& image) { backup_.save(image); }
  bool restore_last_valid_preview();
  void show_error_placeholder(const std::string& error_msg);
  bool should_abort_generation() const { return generations_.should_abort_generation(); }
  bool should_draw_edit_overlay() const { return designer::should_draw_edit_overlay(show_selection_box); }
  DesignerDebounce& debounce() { return debounce_; }
  GenerationCounter& generations() { return generations_; }

  // ---- what the control panel asks of the designer ----
  TimerHost& timers() override { return *parent_timers_; }
  ui::DialogService& dialogs() override { return get_main_window().dialogs(); }
  std::string dialog_parent() const override { return "."; }
  services::ContentFilter* content_filter() override;
  services::FontManager& fonts() override;
  std::optional<std::string> choose_color(const std::string& title, const std::string& initial) override;
  void clear_image_cache() override { BaseAlgorithmModule::clear_image_cache(); }
  void clear_pattern_cache() override;
  void smart_cache_clear() override;
  void prepare_reset() override;
  bool has_photo() const override { return uploaded_image != nullptr; }
  std::optional<std::pair<int, int>> photo_size() const override { return uploaded_photo_size(); }
  std::string uploaded_image_path() const override { return BaseAlgorithmModule::uploaded_image_path; }
  bool has_pattern_rect() const override { return pattern_rect.has_value(); }
  void resize_pattern_rect_preserve_transforms(int w, int h) override;
  // The upload button: the file dialog, then the load on a worker (start_photo_upload).
  void upload_image() override;
  // Loads the photo at `path` (no dialog) without blocking the window: the
  // decode and the memory-budget reduction run on a worker, the rest on the
  // UI thread when the photo arrives. Meanwhile the upload and clear buttons
  // are disabled and, past a short delay, the progress window shows. False
  // when the file was refused at once (its message has been shown).
  bool start_photo_upload(const std::string& path);
  bool photo_upload_running() const { return photo_loader_ && photo_loader_->loading(); }
  // The progress window of the running upload ("" while none is shown).
  std::string upload_progress_window() const;
  // How long an upload runs before its progress window shows (tests set 0).
  int upload_progress_delay_ms = 300;
  void clear_uploaded_image() override;
  bool perspective_mode() const override { return warp.perspective_mode; }
  bool arc_enabled() const override { return warp.arc_enabled; }
  bool concave_convex_enabled() const override { return warp.concave_convex_enabled; }
  void set_arc_enabled(bool on) override { warp.arc_enabled = on; }
  void set_concave_convex_enabled(bool on) override { warp.concave_convex_enabled = on; }
  void toggle_perspective_mode(bool on) override;
  void on_arc_toggle(bool on) override;
  std::string on_concave_convex_toggle(bool on) override;
  void reset_arc_curves() override;
  void reset_concave_convex() override;
  double concave_convex_strength() const override { return warp.concave_convex_strength; }

  // ---- canvas display ----
  void present_image_on_canvas(const imaging::Image& shown, int x, int y, const std::string& anchor = "nw");
  // `image` resized nearest-neighbour to nw × nh (nearest_opaque) on the canvas.
  void present_nearest_on_canvas(const imaging::Image& image, int nw, int nh, int x, int y,
                                 const std::string& anchor);
  // The canvas's main image item showing the photo that `put` fills.
  void present_on_canvas(const std::function<Status(const std::string& photo)>& put, int x, int y,
                         const std::string& anchor);
  void reset_zoom();
  void on_double_click();
  std::pair<int, int> canvas_to_image_coords(double canvas_x, double canvas_y) const;
  std::pair<int, int> canvas_size() const;
  // Number of frames drawn through the designer's own item (tests, bench).
  int frames_presented() const { return frames_presented_; }
  // How many times a picture was resampled for the canvas on the UI thread
  // (no fit made by the worker served).
  int ui_thread_fits() const { return ui_thread_fits_; }

  // ---- photo upload and clearing (photo_upload.cpp) ----
  // (upload_image, start_photo_upload and clear_uploaded_image are declared with
  // the panel's operations above.)
  // Text sizes and text display state from before the first photo; taken only
  // when the designer leaves standalone mode, given back when the photo goes.
  struct PreUploadTextConfig {
    double text_size = 200.0;
    double line1_size = 200.0, line2_size = 200.0, line3_size = 200.0;
    bool multi_line_sizes = false;
  };
  struct PreUploadEmbedState {
    bool pattern_line_embed_enabled = true;
    bool outline_enabled = false;
    double hide_strength = 1.0;
  };
  void capture_pre_upload_text_config();
  void restore_pre_upload_text_config();
  bool holds_pre_upload_snapshot() const { return pre_upload_text_config_.has_value(); }
  // The recent-photos store: newest first, at most ten, kept on disk across runs.
  std::optional<std::filesystem::path> recent_store_path() const;
  // Points the store at another file and reads it (tests keep it out of the data folder).
  void set_recent_store_path(std::optional<std::filesystem::path> file);
  const std::vector<std::string>& recent_image_paths() const { return recent_image_paths_.paths(); }
  void remember_recent_image(const std::string& path);
  // Runs between the file test and the decode of an upload (tests replace the file there).
  std::function<void(const std::string& path)> before_photo_decode_for_test;

  // ---- canvas editing: bindings, hit tests and drags (canvas_editing.cpp) ----
  // Widget positions in; they are mapped to photo pixels here.
  void bind_construction_canvas_events();
  void bind_canvas_events();
  void unbind_canvas_events();
  void on_canvas_click(double x, double y);
  void on_canvas_drag(double x, double y);
  void on_canvas_release(double x, double y);
  void on_canvas_enter();
  void on_canvas_leave();
  // The bound size-change handler: one refit 100 ms after the last change.
  void on_canvas_configure();
  // The bulge wheel (delta in wheel units, 120 a notch) and the X11 wheel
  // buttons; they act only inside the quad's inner box with perspective,
  // arcs and the bulge on.
  void on_mouse_wheel(int delta, double x, double y);
  void on_mouse_wheel_up(double x, double y);
  void on_mouse_wheel_down(double x, double y);
  // A widget position as photo pixels (scroll offset applied), (-1, -1) off the photo.
  std::pair<int, int> event_to_image_coords(double x, double y) const;
  // Hit tests in photo pixels: the lowest index whose ±15 px square holds the point.
  std::optional<int> get_arc_control_point_at(double x, double y) const;
  std::optional<int> get_perspective_point_at(double x, double y) const;
  bool is_point_inside_perspective_area(double x, double y) const;
  // Whether corner i may move to (x, y): inside ±3 × the photo's longer side,
  // no two corners closer than 5 px.
  bool is_valid_perspective_point(int index, double x, double y) const;
  // The region becomes the corners' bounding box; the hidden holders follow.
  void update_pattern_rect_from_perspective_points();
  // Corners from the region (clamped into the photo); handles at the edge midpoints, strengths 0.
  void init_perspective_points();
  bool init_arc_control_points();
  // Edge i's strength from its dragged handle; the handle goes back onto the edge's normal.
  void update_arc_strength_from_control_point(int index);
  // The handles for the stored strengths; false (handles kept) when they cannot be placed.
  bool recalculate_arc_points_from_strength();
  bool perspective_points_match_pattern_rect(double tolerance = 2.0) const;
  // Before the bulge goes on: corners and handles made consistent with the region.
  bool sync_transform_points_for_concave_enable();
  void set_cursor_state(const std::string& state, std::optional<int> index = std::nullopt);
  void restore_cursor_after_arc_drag(int index);
  void restore_cursor_after_perspective_drag(int index);
  void restore_cursor_after_pattern_drag();
  // The editing overlay (handles drawn into the preview) on and off.
  void show_selection_overlay();
  void hide_selection_overlay();
  const std::string& cursor_state() const { return cursor_state_; }
  std::optional<int> cursor_index() const { return cursor_index_; }
  bool canvas_events_bound() const { return editing_scope_ != nullptr; }
  // The pointer's screen position for the cursor after a release: the real
  // pointer (`winfo pointerxy`) unless set. Tests running side by side on one
  // display set it, as they cannot own the one real pointer.
  std::function<std::optional<std::pair<int, int>>()> pointer_on_screen;

  // ---- drag-time simplifications and frames (drag_preview.cpp) ----
  void enable_ultra_smooth_drag();
  void disable_ultra_smooth_drag();
  bool enable_perspective_realtime_drag();
  void disable_perspective_realtime_drag();
  bool enable_realtime_drag_mode();
  void update_arc_preview_lightweight();
  void update_perspective_visual_feedback();
  bool quick_display_to_canvas(const imaging::Image& image);
  // The canvas rectangle (x, y, w, h) of a photo-pixel rectangle; none without a picture.
  std::optional<std::array<double, 4>> image_to_canvas_coords(double x, double y, double w, double h) const;
  bool move_pattern_on_canvas(double cx, double cy);
  void sync_sliders_without_callback(int x, int y);
  void cleanup_realtime_drag_objects();
  void force_memory_cleanup();
  void ultra_memory_cleanup();
  void monitor_performance();
  bool ultra_drag_mode() const { return ultra_drag_mode_; }
  bool perspective_drag_mode() const { return perspective_drag_mode_; }
  bool emergency_mode() const { return emergency_.active(); }
  // The photo as RGBA, made at the first arc frame of a drag (null outside).
  imaging::ImagePtr cached_drag_base() const { return cached_drag_base_; }
  const std::string& canvas_base_image_id() const { return canvas_base_image_id_; }
  const std::string& canvas_pattern_id() const { return canvas_pattern_id_; }
  // The drag monitor's press time (its own clock), none outside a drag.
  std::optional<double> drag_press_time() const { return drag_monitor_.press_time(); }
  // The pattern layer carrying the text for a region of w × h photo pixels,
  // full scale (with the inner margin outside perspective mode), made on the
  // UI thread from the live configuration. None when it cannot be made.
  std::optional<imaging::Image> generate_embedded_pattern_with_text(int w, int h);
  // Layers made by the drag frames (tests and the bench count them).
  int drag_layers_generated() const { return drag_layers_generated_; }
  // The drag pattern cache: key, validity and store (only while drag_mode).
  std::string get_pattern_cache_key(int w, int h) const;
  bool is_pattern_cache_valid(int w, int h) const;
  void cache_pattern_components(imaging::ImagePtr layer, int w, int h);
  // What a finished render did to the drag cache, applied on the UI thread.
  void apply_drag_cache_update(const designer::DragCacheUpdate& update);
  // The item that shows the photo and the item that shows the pattern layer
  // during a region drag (ids remembered; previous ones removed).
  void display_base_image_to_canvas(const imaging::Image& photo);
  void display_pattern_to_canvas(const imaging::Image& layer, double cx, double cy);
  // Seams: the clock of the drag monitor and the smart clear, the resident
  // memory reader and the memory monitor (null: none).
  void set_drag_clock(std::shared_ptr<const Clock> clock);
  void set_rss_reader(std::shared_ptr<services::RssReader> reader);
  void set_memory_monitor(services::MemoryOptimizer* monitor) {
    memory_monitor_ = monitor;
    memory_monitor_set_ = true;
  }

  // ---- editor state (UI thread) ----
  std::optional<designer::PatternRect> pattern_rect;
  designer::WarpGeometry warp;  // perspective, arc and bulge fields (pattern_rect kept above)
  bool is_dragging_arc = false;
  std::optional<int> dragging_arc_index, dragging_point_index;
  // The corners as they were at the first motion event of a quad move.
  std::optional<std::vector<cv::Point2d>> initial_perspective_points;
  // Per edge: at the limit (|strength| ≥ 0.49) and closeness to it (min(1, 2·|strength|)).
  std::array<bool, 4> arc_at_limit{};
  std::array<double, 4> arc_proximity{};
  bool drag_mode = false;
  bool show_selection_box = false;
  std::string current_pattern_type;
  std::string last_valid_text = "Kelvora";
  std::optional<designer::DragLayerCache> drag_cache;

 protected:
  void release_tool_resources() override;

 private:
  designer::RenderContext make_render_context(const tools::RenderSnapshot& snapshot, bool clean) const;
  std::optional<imaging::Image> render_layout(const designer::RenderContext& ctx, designer::RenderEffects& effects,
                                              bool embedded_only,
                                              std::shared_ptr<const imaging::Image>* display_source = nullptr) const;
  void apply_effects(designer::RenderEffects effects);
  void display_retry(imaging::ImagePtr image);
  // display_image with the fit the worker made, when it still fits.
  void display_fitted(imaging::ImagePtr image, const DesignerDisplayFit* fit);
  bool fast_resample() const;
  void warn(const std::string& message) const;

  // Tests of the module alone leave the control panel out (the panel has its own tests).
  bool build_panel_ = true;
  // The text layers of the last quick picture of a slider move, handed to the
  // next quick picture (set from a render's effects on the UI thread; dropped
  // when the full-quality picture is asked for).
  std::shared_ptr<const designer::TextLayerMemo> quick_text_memo_;

  // canvas editing state (canvas_editing.cpp)
  void restore_cursor_from_pointer();
  // The wheel (button_up empty, delta in wheel units) or an X11 wheel button.
  void bulge_wheel(std::optional<bool> button_up, int delta, double x, double y);
  std::unique_ptr<ui::tk::Scope> editing_scope_;  // the ten editing bindings and the refit timer
  std::optional<std::string> refit_timer_;
  std::optional<std::pair<int, int>> last_refit_size_;
  bool perspective_drag_active_ = false;
  std::string cursor_state_ = "default";
  std::optional<int> cursor_index_;

  // drag-time state (drag_preview.cpp)
  const Clock& drag_clock() const;
  services::MemoryOptimizer* memory_monitor() const;
  void clear_canvas_objects();
  void apply_arc_transform_only();
  std::optional<imaging::Image> generate_fast_perspective_preview();
  void prepare_realtime_drag_layers();
  void enable_emergency_performance_mode();
  void disable_emergency_performance_mode();
  designer::WarpGeometry drag_geometry() const;
  std::string drag_photo_name(const char* role) const;
  ui::tk::Rgb canvas_background() const;
  imaging::Image nearest_opaque(const imaging::Image& image, int nw, int nh, ui::tk::Rgb bg);
  void delete_canvas_item(std::string& id);
  bool perspective_drag_mode_ = false;
  bool realtime_drag_enabled_ = true;
  imaging::ImagePtr cached_drag_base_;
  std::string canvas_base_image_id_;
  std::string canvas_pattern_id_;
  // The pattern item shows only the layer's visible box; its corner sits this
  // far (canvas pixels) from the region's corner.
  double pattern_item_dx_ = 0.0;
  double pattern_item_dy_ = 0.0;
  std::optional<double> last_memory_check_;
  std::shared_ptr<const Clock> drag_clock_;
  std::shared_ptr<services::RssReader> rss_reader_ = services::process_rss_reader();
  DragMonitor drag_monitor_{nullptr, nullptr};
  services::MemoryOptimizer* memory_monitor_ = nullptr;
  bool memory_monitor_set_ = false;
  int drag_layers_generated_ = 0;
  // Buffers reused by every drag frame: fresh megabyte allocations per motion
  // event cost more in page faults than the frame's own work.
  imaging::Image drag_frame_buf_;
  cv::Mat quick_display_buf_;
  // The last picture resampled for the canvas on the UI thread. A layout
  // pass or a zoom reset redisplays the same picture at the same size, often
  // several times while the panel settles; each would cost a whole Lanczos
  // pass of the picture in one stretch of the UI thread.
  struct UiFit {
    std::weak_ptr<const imaging::Image> picture;
    int width = 0, height = 0;
    bool fast_resample = false;
    imaging::Image shown;
  } ui_fit_;
  int ui_thread_fits_ = 0;
  const imaging::Image& fitted_on_ui_thread(const imaging::ImagePtr& image, int width, int height, bool fast);

  // photo upload state (photo_upload.cpp)
  std::optional<PreUploadTextConfig> pre_upload_text_config_;
  std::optional<PreUploadEmbedState> pre_upload_embed_state_;
  bool recent_store_overridden_ = false;
  std::optional<std::filesystem::path> recent_store_file_;
  RecentImages recent_image_paths_{std::nullopt};
  void upload_failed(const std::string& error);
  // An upload in three steps: the file test (UI thread), the decode and the
  // budget reduction (the shared picture loader's worker: reads only the
  // path), the rest (UI thread).
  bool begin_photo_upload(const std::string& path);
  // On the loader's worker: the decoded photo reduced to the memory budget.
  static imaging::Image prepare_photo(imaging::Image photo);
  bool finish_photo_upload(const std::string& path, const tools::PickedPicture& picked);
  tools::PictureLoader& photo_loader();
  std::unique_ptr<tools::PictureLoader> photo_loader_;

  std::unique_ptr<ui::tk::TkTimerHost> parent_timers_;
  std::unique_ptr<ui::tk::Scope> canvas_scope_;
  DragEffects drag_effects_;
  EmergencyMode emergency_;
  bool ultra_drag_mode_ = false;
  std::unique_ptr<DesignerConfiguration> configuration_;
  DesignerDebounce debounce_;
  GenerationCounter generations_;
  // The arc warp's sampling grids, shared by every render of this tool (they lock themselves).
  std::shared_ptr<designer::geometry::GridCaches> grid_caches_ = std::make_shared<designer::geometry::GridCaches>();
  PreviewBackup backup_;
  std::unique_ptr<RasterModeStrategy> mode_strategy_;
  std::unique_ptr<designer::DesignerPanel> panel_;
  bool is_fast_preview_ = false;
  std::string canvas_photo_;
  std::string canvas_main_image_anchor_ = "nw";
  int frames_presented_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kelvora::designer
