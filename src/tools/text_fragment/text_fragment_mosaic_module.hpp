#pragma once
// The text fragment tool ("🧩 文字错觉拼接"): typed lines drawn as a big glyph
// image, cut into fragments or hidden in micro text, warped through a corner
// quad and blended over a checkerboard, white or an uploaded backdrop.
//
// The pictures come from the headless core (text_fragment/); this class holds
// the configuration and the UI-thread state, builds the control cards, and
// hands each render a frozen RenderInput. A render runs on the framework's
// worker; what it made for the UI thread (cache entries, drag records, text
// bounds, a first quad) waits beside its picture and is adopted when that
// picture is displayed, unless a control dropped that kind of product after
// the snapshot (drop counters). Every delay goes through a named "_timer"
// slot, so switching away, clean-up and destroy cancel all of them.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/framework/base_module.hpp"
#include "tools/framework/picture_pick.hpp"
#include "tools/text_fragment/core/font_cache.hpp"
#include "tools/text_fragment/core/perspective_quad.hpp"
#include "tools/text_fragment/core/product_handover.hpp"
#include "tools/text_fragment/core/render_pipeline.hpp"
#include "tools/text_fragment/panel/collapsible_card.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::ui::themed {
class TextBox;
class OptionMenu;
class Slider;
class Switch;
class Button;
}  // namespace kelvora::ui::themed

namespace kelvora::text_fragment {

class TextFragmentMosaicModule : public tools::BaseAlgorithmModule {
 public:
  // The module host's factory for the key "text_fragment_mosaic".
  static tools::ModuleFactory factory();

  std::string get_title() const override { return "🧩 文字错觉拼接"; }
  std::string get_description() const override { return "将文字分解成碎片，支持透视变换和自由拖拽"; }
  void create_controls() override;
  tools::ImagePtr generate_image(const tools::RenderSnapshot& snapshot) override;
  void show() override;
  void pause_for_switch() override;
  void schedule_debounced_preview(int delay_ms = 100) override;
  void update_preview() override;
  tools::ImagePtr get_cached_image(const tools::Json&) override { return nullptr; }
  void cache_image(const tools::Json&, const tools::ImagePtr&) override {}
  tools::ImagePtr combine_with_uploaded_image(tools::ImagePtr image, const tools::RenderSnapshot&) override {
    return image;
  }
  std::any capture_render_state() override;
  std::string capture_render_state_key() override;
  void display_image(tools::ImagePtr image) override;
  // The export: the clean render (else the shown picture, else a preview
  // render) through the framework's save. The preview is left as it is.
  void export_image() override;
  // The picture the running export writes (the framework's save asks for it).
  tools::ImagePtr prepare_export_image() override;

  // ---- Core card (UI thread) --------------------------------------------------
  void create_core_controls();
  void create_core_settings();
  void refresh_render_mode_controls();
  void toggle_core_controls() { core_card.toggle(); }
  void on_text_change();
  void on_micro_text_change();
  void on_render_mode_change(const std::string& value);
  void on_micro_text_size_change(double value);
  void on_micro_text_spacing_change(double value);
  void on_mapping_strength_change(double value);
  void on_fragment_enabled_change();
  void on_blend_mode_change(const std::string& value);
  void on_fusion_brightness_change(double value);
  void on_fusion_strength_change(double value);
  void on_text_size_change_fixed(double value);

  // ---- Fragment card (UI thread) ----------------------------------------------------
  void create_fragment_controls();
  void create_fragment_settings();
  void create_compact_enhance_controls(ui::themed::Widget& parent);
  void toggle_fragment_controls() { fragment_card.toggle(); }
  void on_fragment_type_change(const std::string& value);
  void on_fragment_size_change_fixed(double value);
  void on_fragment_spacing_change(double value);
  void on_fragment_randomness_change(double value);
  void on_enhance_enabled_change();
  void on_fast_preview_change();
  void on_unified_texture_mode_change(const std::string& value);
  // The seven compact sliders: the key of the row and its value.
  void on_unified_value_change(const std::string& key, double value);

  // ---- Perspective card and the corner quad (UI thread) -----------------------------
  void create_perspective_controls();
  void create_perspective_settings();
  void toggle_perspective_controls() { perspective_card.toggle(); }
  void initialize_perspective_points();
  void reset_perspective_points();
  void toggle_perspective_handles();
  void on_rotation_change(double value);
  void rotate_perspective_points(double degrees);
  void apply_perspective_preset(double rotation_x, double rotation_y, double rotation_z);
  void adjust_perspective_points_for_new_canvas(int old_width, int old_height);

  // ---- Canvas handles and drags (UI thread) -------------------------------------------
  void on_canvas_click(int x, int y);
  void on_canvas_drag(int x, int y);
  void on_canvas_release(int x, int y);
  void on_canvas_motion(int x, int y);
  // The corner within 30 px both ways of the canvas point (lowest index first), or -1.
  int get_perspective_point_at(double x, double y);
  // Image pixels to canvas pixels and back for the handles, their hit test
  // and the corner drag: the fit of the whole canvas widget (canvas_mapping),
  // with the widget's size as read at the press during a drag.
  CanvasMapping handle_mapping();
  cv::Point2d image_to_canvas(cv::Point2d p);
  cv::Point2d canvas_to_image(cv::Point2d p);
  void ensure_handles_overlay() override;
  // Drops the drag overlay's caches; `remove_items` also deletes its canvas items.
  void invalidate_drag_overlay_cache(bool remove_items = true);
  // The static frame after a release: made on a worker from a snapshot of the
  // cached background and the last text layer, then shown on the UI thread
  // unless a newer press or release, or a rendered picture, came first. False
  // when there is nothing to make it from (the drag overlay then stays until
  // the next picture).
  bool quick_commit_release_preview();
  // Release frames asked for and shown (tests read them).
  int release_frames_requested() const { return release_frames_requested_; }
  int release_frames_shown() const { return release_frames_shown_; }
  bool release_frame_pending() const { return release_frame_pending_; }
  // The last overlay frame composed during a drag (tests and benches read it).
  const imaging::Image& drag_frame() const { return drag_.frame; }
  int drag_frames_drawn() const { return drag_.frames; }
  // Composes and shows one overlay frame now (the drag handler calls it, throttled).
  void update_drag_preview();

  // ---- Colour and backdrop (UI thread) -------------------------------------------
  void choose_color();
  void upload_background_image();
  void remove_background_image();
  // Loads `path` as the backdrop on a worker and takes it when it arrives
  // (an error box when it cannot be opened). A second call while one loads
  // replaces it.
  void load_background_file(const std::string& path);
  bool backdrop_loading() const;
  int picture_progress_delay_ms = tools::DelayedProgress::kDefaultDelayMs;  // tests lower it

  // ---- Canvas ---------------------------------------------------------------------
  void setup_canvas_events();
  std::string find_canvas();
  void bind_canvas_events();

  // ---- Products (UI thread) ---------------------------------------------------------
  // Drops the cached text layer (a control that feeds it changed).
  void drop_text_layer();
  // Stores a setting the cached text layer depends on, drops that layer and asks
  // for a preview after `delay_ms`.
  void set_text_layer_value(const std::string& key, tools::Json value, int delay_ms);
  // Drops the corner quad (and the text bounds): the next render fits a new one.
  void drop_perspective_points();
  void drop_background();

  // ---- State (UI thread) ---------------------------------------------------------------
  CollapsibleCard core_card, fragment_card, perspective_card;
  bool fragment_collapsed = false, perspective_collapsed = true;
  double text_x = 0.5, text_y = 0.5;
  bool dragging = false, perspective_dragging = false;
  int perspective_drag_point_index = -1;
  std::optional<Quad> perspective_points;
  std::optional<Bounds> text_bounds;
  std::shared_ptr<const CachedImage> cached_text_fragment;
  std::shared_ptr<const CachedImage> cached_background;
  std::string preview_quality = "normal";
  std::shared_ptr<const imaging::Image> prewarp_text, last_text_layer;
  Quad prewarp_src_points{};
  bool last_text_is_advanced = false;
  double last_drag_update_time = 0.0, drag_update_interval = 1.0 / 60.0;
  DropCounters drops;
  cv::Point2d advanced_drag_pending_shift{0, 0};
  double last_warp_time = 0.0;

  // Widgets of the core card.
  struct Widgets {
    ui::themed::TextBox* text_textbox = nullptr;
    ui::themed::OptionMenu* render_mode_menu = nullptr;
    ui::themed::TextBox* micro_textbox = nullptr;
    ui::themed::Slider* micro_text_size_slider = nullptr;
    ui::themed::Slider* micro_text_spacing_slider = nullptr;
    ui::themed::Slider* mapping_strength_slider = nullptr;
    ui::themed::Switch* fragment_switch = nullptr;
    ui::themed::Button* color_button = nullptr;
    ui::themed::Button* upload_button = nullptr;
    ui::themed::Button* clear_bg_button = nullptr;
    ui::themed::OptionMenu* blend_mode_menu = nullptr;
    ui::themed::Slider* fusion_brightness_slider = nullptr;
    ui::themed::Slider* fusion_strength_slider = nullptr;
    ui::themed::Slider* text_size_slider = nullptr;
    // Fragment card.
    ui::themed::OptionMenu* fragment_type_menu = nullptr;
    ui::themed::Slider* fragment_size_slider = nullptr;
    ui::themed::Slider* fragment_spacing_slider = nullptr;
    ui::themed::Slider* fragment_randomness_slider = nullptr;
    ui::themed::Switch* enhance_switch = nullptr;
    ui::themed::Switch* fast_preview_switch = nullptr;
    ui::themed::OptionMenu* texture_mode_menu = nullptr;
    std::map<std::string, ui::themed::Slider*> unified_sliders;  // by configuration key
    ui::themed::Frame* enhance_block = nullptr;
    // Perspective card.
    ui::themed::Label* perspective_hint = nullptr;
    ui::themed::Button* toggle_perspective_btn = nullptr;
    ui::themed::Button* reset_perspective_btn = nullptr;
    std::vector<ui::themed::Button*> preset_buttons;
    ui::themed::Slider* rotation_z_slider = nullptr;
  };
  const Widgets& widgets() const { return w_; }

  // Renders started (preview and clean) and pictures adopted; for tests and logs.
  int renders_started() const { return renders_started_.load(); }
  int pictures_adopted() const { return pictures_adopted_; }

 protected:
  TextFragmentMosaicModule(const std::string& design, const std::string& function, tools::ModuleHostWindow& window);
  friend class tools::BaseAlgorithmModule;

 private:
  // Renders synchronously on the UI thread and shows the result (the first
  // preview and a show without a picture); the fallback picture on failure.
  void render_now();
  void initial_preview_update();
  void create_fallback_preview();
  void safe_update_preview();
  void redraw_handles_later(int ms);
  void set_all_controls_state(const std::string& mode);
  void after_backdrop_change(int old_w, int old_h);
  // The drag overlay: the shown frame of the last picture (at the card's
  // display scale), the proxy of the text layer and the reused frame buffer.
  struct DragOverlay {
    tools::FitGeometry fit{};
    CanvasMapping handles{};
    bool fit_cached = false;
    imaging::Image shown;                 // the displayed picture, RGB, at the fit's size
    const imaging::Image* shown_from = nullptr;
    imaging::Image proxy;                 // pre-warp layer reduced for quick warps
    const imaging::Image* proxy_from = nullptr;
    double proxy_scale = 1.0;
    imaging::Image text_overlay;          // simple mode: the last layer at the display scale
    const imaging::Image* text_overlay_from = nullptr;
    imaging::Image warped;                // the last warp at the display scale and its origin
    cv::Point warped_at{0, 0};
    std::array<cv::Point2d, 4> warped_corners{};
    bool has_warp = false;
    imaging::Image frame;                 // reused frame buffer
    std::string item;                     // canvas item of the overlay
    int frames = 0;
  };
  DragOverlay drag_;
  bool released_corner_drag_ = false;  // set while the release of a corner drag commits its frame
  // Each press and release starts a new generation: a static frame made for
  // an older one is dropped. Pictures displayed since the release count too:
  // a rendered picture that came first is never covered by the static frame.
  uint64_t release_generation_ = 0;
  int pictures_displayed_ = 0;
  int release_frames_requested_ = 0, release_frames_shown_ = 0;
  bool release_frame_pending_ = false;
  void finish_release_frame(uint64_t generation, int displayed_before, tools::ImagePtr frame);
  void compose_drag_frame(bool quad_in_use);
  tools::FitGeometry display_fit();
  // The preview canvas widget's current width and height (0 each without one).
  std::pair<int, int> canvas_widget_size();
  void show_error(const std::string& text);
  ui::DialogService& dialogs() { return get_main_window().dialogs(); }

  Widgets w_;
  tools::ImagePtr export_picture_;  // set while export_image runs
  void backdrop_arrived(const tools::PickedPicture& picked);
  std::unique_ptr<tools::PictureLoader> backdrop_loader_;
  std::unique_ptr<ui::tk::Scope> canvas_scope_;
  std::shared_ptr<FontCache> fonts_ = std::make_shared<FontCache>();
  std::atomic<int> renders_started_{0};
  int pictures_adopted_ = 0;
  uint64_t snapshot_counter_ = 0;

  // Products of preview renders waiting for their picture to be displayed.
  struct Pending {
    std::weak_ptr<const imaging::Image> image;
    RenderProducts products;
    DropCounters drops;
  };
  std::mutex pending_mu_;
  std::map<const imaging::Image*, Pending> pending_;
};

}  // namespace kelvora::text_fragment
