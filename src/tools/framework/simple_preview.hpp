#pragma once
// The preview card every tool shows in the centre column: a header (title,
// description, zoom hint, "适应" / "1:1" / "脱离"), a canvas on which the
// tool's current image is drawn fitted to the canvas times a zoom factor, and
// an export card with "单张导出" and "批量导出". It can also show the same
// image in a detached window of its own. Pattern images (fine line and grid
// textures) are scaled nearest-neighbour so that they keep their edges.
//
// UI thread only. Delayed work (layout retry, resize redraw, the full draw
// after a quick fit, the handle overlay, the detached window's poll) runs on
// Tk timers owned by the component: none of it outlives the component.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "imaging/image.hpp"
#include "imaging/resample.hpp"

namespace kelvora::ui::tk {
class Tk;
class Scope;
}  // namespace kelvora::ui::tk
namespace kelvora::ui::themed {
class Widget;
class Frame;
class Label;
class Button;
class Toplevel;
}  // namespace kelvora::ui::themed

namespace kelvora::tools {

using imaging::ImagePtr;
class BaseAlgorithmModule;

// Where and how large an image is drawn on a canvas of cw x ch at a zoom
// relative to the fitted size.
struct FitGeometry {
  double fit = 0.0;    // min((cw - 6) / iw, (ch - 6) / ih)
  double scale = 0.0;  // fit x zoom, clamped to [0.1, 8.0]
  int width = 0, height = 0;
  int x = 0, y = 0;  // north-west corner; negative when the image overflows
};
FitGeometry compute_fit_geometry(int canvas_w, int canvas_h, int image_w, int image_h, double zoom);

// The hint beside the zoom buttons: "滚轮缩放 · 双击复位" near zoom 1.0, else
// the zoom in per cent (half to even) and "% · 双击复位".
std::string zoom_hint_text(double zoom);

// Fine line and grid textures: the grey copy reduced to 128 x 128 (widening
// bilinear) has a population standard deviation above 45 and a mean
// neighbour difference above 18.
bool looks_like_pattern(const imaging::Image& image);
// Marks an image to be shown nearest-neighbour whatever its pixels (the
// image's "force_pattern_preview" entry). Thread-safe; the mark goes with the image.
void mark_force_pattern_preview(const ImagePtr& image);
bool has_force_pattern_preview(const imaging::Image* image);

class SimplePreviewComponent {
 public:
  SimplePreviewComponent(ui::themed::Widget& parent_frame, std::string title = "预览",
                         std::string description = "图像预览");
  ~SimplePreviewComponent();
  SimplePreviewComponent(const SimplePreviewComponent&) = delete;
  SimplePreviewComponent& operator=(const SimplePreviewComponent&) = delete;

  // Makes `image` the current image and draws it (fit x zoom).
  void display_image(ImagePtr image);
  // Fast fit (bilinear, nearest for patterns, no zoom), full draw 220 ms later.
  void quick_fit_display();
  void force_immediate_update();
  void set_zoom(double factor);
  void zoom_in();
  void zoom_out();
  void reset_zoom();
  void zoom_to_actual_size();
  void open_detached_preview();
  void close_detached_preview();
  void show_error_message(const std::string& message);
  void clear_preview();
  void hide_export_area();
  void show_export_area();
  void set_title(const std::string& text);
  void set_description(const std::string& text);
  // The single-export button calls it from now on; false means the export did not happen.
  void set_export_callback(std::function<bool()> callback);
  void set_parent_module(std::weak_ptr<BaseAlgorithmModule> module);
  void toggle_batch_export();
  bool export_image_with_debug();
  void show();
  void hide();
  void destroy();

  // The fit of a preview made off the UI thread: the canvas as it is when a
  // render is asked for (display_state, UI thread), the fit made from it on
  // the worker that rendered (fit_for_display, any thread: it reads only its
  // arguments), and the fit handed in before the picture is shown
  // (accept_fit, UI thread). display_image takes it from its caches while the
  // canvas, zoom and resampling still match, and fits the picture itself
  // otherwise, so the pixels are the same either way.
  struct DisplayState {
    int canvas_width = 0, canvas_height = 0;
    double zoom = 1.0;
    bool fast_resample = false;
  };
  struct DisplayFit {
    ImagePtr picture;
    bool pattern = false;
    int width = 0, height = 0;
    imaging::Filter filter = imaging::Filter::Lanczos;
    imaging::Image scaled;
  };
  DisplayState display_state();
  static std::optional<DisplayFit> fit_for_display(const ImagePtr& image, const DisplayState& state);
  void accept_fit(const DisplayFit& fit);

  // The component's image, else the parent module's current image.
  ImagePtr resolve_preview_image() const;
  // The pattern verdict (cached per image identity, size and mode; 32 entries).
  bool is_pattern_image(const ImagePtr& image);

  // The canvas's colour for the current appearance ("#rrggbb"): transparent
  // pixels are composited onto it. It follows every appearance switch; the
  // card then draws its own picture again and calls this hook, so a tool that
  // draws on the canvas itself can do the same.
  const std::string& canvas_background() const { return canvas_bg_; }
  std::function<void()> on_canvas_background_changed;

  // Set by the main window while it is being resized (bilinear instead of Lanczos).
  bool preview_fast_resample = false;

  // State other parts read.
  ImagePtr current_image;
  double zoom_factor = 1.0;
  std::optional<double> fit_scale;
  std::string title, description;
  const std::string& canvas() const { return canvas_; }
  ui::themed::Frame* preview_frame = nullptr;
  ui::themed::Frame* export_outer = nullptr;
  ui::themed::Button* export_button = nullptr;
  ui::themed::Button* batch_export_button = nullptr;
  ui::themed::Label* title_label = nullptr;
  ui::themed::Label* desc_label = nullptr;
  ui::themed::Label* zoom_hint_label = nullptr;
  ui::themed::Button* fit_zoom_button = nullptr;
  ui::themed::Button* actual_zoom_button = nullptr;
  ui::themed::Button* detach_zoom_button = nullptr;

  // The component's image item on the canvas ("" when none) and its photo.
  const std::string& image_item() const { return image_item_; }
  // Deletes the component's image item unless it is `keep_id`, for a tool
  // that draws on this canvas itself; zoom, picture and caches stay.
  bool drop_image_item(const std::string& keep_id);
  const std::string& photo_name() const { return photo_; }
  // What the last full draw did (tests and the detached view).
  struct DrawRecord {
    int x = 0, y = 0, width = 0, height = 0;
    imaging::Filter filter = imaging::Filter::Lanczos;
    bool scaled = false;  // false when only the item was moved
  };
  const std::optional<DrawRecord>& last_draw() const { return last_draw_; }
  // Number of images scaled so far (cache misses of the full draw).
  int scale_count() const { return scale_count_; }
  // Forgets the last draw and the scaled copies of `image` (the module base
  // calls it before it releases an image the component may still hold).
  void forget_image(const imaging::Image* image);
  void forget_draw_cache();

  // (Re)installs the card's own canvas handlers: refit on resize, wheel
  // zoom, double-press reset. A tool that bound these events for itself
  // calls it when it gives them back.
  void bind_canvas();

  // Detached view.
  bool detached_open() const;
  const std::string& detached_window_path() const;
  const std::string& detached_canvas() const { return detached_canvas_; }
  double detached_zoom = 1.0;
  void set_detached_zoom(double zoom);

 private:
  void create_ui(ui::themed::Widget& parent);
  void create_header();
  void create_canvas();
  void create_export_area();
  std::pair<int, int> canvas_size(const std::string& path) const;
  std::string next_photo_name();
  bool put_photo(const std::string& name, const imaging::Image& image);
  void drop_module_stale_item();
  void on_canvas_configure();
  void on_wheel(int delta);
  void on_appearance_changed();
  void render_detached(ImagePtr image = nullptr);
  void poll_detached();
  void schedule_handles_overlay();
  ui::tk::Tk& tk() const;

  ui::tk::Tk* tk_ = nullptr;
  std::unique_ptr<ui::tk::Scope> scope_;
  ui::themed::Widget* parent_frame_ = nullptr;
  std::weak_ptr<BaseAlgorithmModule> parent_module_;
  std::function<bool()> export_callback_;
  std::string canvas_;
  std::string canvas_bg_ = "#141414";
  std::string photo_;
  std::string image_item_;
  std::vector<std::string> export_grid_options_;
  std::optional<std::string> resize_after_id_, layout_retry_after_id_, quick_fit_after_id_, overlay_after_id_;
  // Last full draw: (identity, w, h) and the image object itself.
  std::optional<std::tuple<const imaging::Image*, int, int>> last_draw_sig_;
  ImagePtr last_draw_source_;
  std::optional<DrawRecord> last_draw_;
  struct ResizeEntry {
    const imaging::Image* identity;
    int w, h;
    imaging::Filter filter;
    ImagePtr source;
    imaging::Image scaled;
  };
  std::vector<ResizeEntry> resize_cache_;
  size_t resize_cache_limit_ = 6;
  struct PatternHint {
    const imaging::Image* identity;
    int w, h;
    imaging::Mode mode;
    std::weak_ptr<const imaging::Image> source;
    bool verdict;
  };
  std::vector<PatternHint> pattern_hint_cache_;
  int scale_count_ = 0;
  static int next_id_;
  int id_ = 0;
  int photo_seq_ = 0;
  // Detached view.
  ui::themed::Toplevel* detached_window_ = nullptr;
  std::string detached_canvas_;
  std::string detached_photo_;
  std::string detached_item_;
  ImagePtr detached_last_image_;
  std::optional<std::string> detached_poll_id_;
  std::string detached_path_cache_;
  std::optional<int> appearance_listener_;
  bool destroyed_ = false;
};

}  // namespace kelvora::tools
