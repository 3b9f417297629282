#pragma once
// The base of every tool (effect module).
//
// A tool supplies its controls, its title, its one-line description and the
// rendering of its image; the base supplies the rest: the design frame in the
// centre column (with the preview card) and the function frame in the right
// column (with a scrollable control panel), the background preview pipeline,
// the preview cache, placeholders and display, single-image export, and the
// life cycle the module host drives (show, pause_for_switch, hide_for_switch,
// cleanup_timers, destroy).
//
// Construction is two-phase, because a C++ base constructor cannot call the
// tool's overrides: a tool's constructor sets its configuration and state,
// then `create<Tool>(...)` runs `initialize()`, which builds the interface
// (calling `create_controls`, `get_title`, `get_description`) and hides it.
//
//   class MyTool : public BaseAlgorithmModule {
//    public:
//     MyTool(const std::string& d, const std::string& f, ModuleHostWindow& w)
//         : BaseAlgorithmModule(d, f, w) { config = Json{{"text", "Kelvora"}}; }
//     ...
//   };
//   auto tool = BaseAlgorithmModule::create<MyTool>(design, function, window);
//
// Threads: everything runs on the UI thread except `generate_image` (pool
// workers, the batch thread, and the UI thread in fallbacks),
// `combine_with_uploaded_image` (workers), `update_preview` and `ui_after`
// (any thread). A render reads only the RenderSnapshot it is handed. Every
// timer, retry and worker completion of the base holds a weak reference to
// the module and does nothing once the module is destroyed.
#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "imaging/image.hpp"
#include "services/fonts/text_font.hpp"
#include "tools/framework/framework_services.hpp"
#include "tools/framework/host_api.hpp"
#include "tools/framework/module_config.hpp"
#include "tools/framework/simple_preview.hpp"
#include "ui/dialogs/dialog_service.hpp"

namespace kelvora::ui::themed {
class Window;
class Frame;
class ScrollableFrame;
class Button;
}  // namespace kelvora::ui::themed

namespace kelvora::tools {

class ModuleBatchBinding;

// Texts of a placeholder picture.
struct PlaceholderText {
  std::string title;
  std::string subtitle;
  std::vector<std::string> steps;
  std::string note;
};
// Colours of a placeholder picture ("#RRGGBB").
struct PlaceholderPalette {
  std::string background = "#1C1D1F";
  std::string title = "#F2F4F6";
  std::string subtitle = "#A2A9B2";
  std::string note = "#727880";
  std::string badge = "#059669";
  std::string divider = "#34373B";
};
// The palette of the current appearance (the fixed one above when the theme
// cannot give a token). UI thread.
PlaceholderPalette current_placeholder_palette();
// "#ECEFF3" (light) / "#17181A" (dark); "#1C1D1F" when the theme cannot say. UI thread.
std::string placeholder_surface_color();
// An RGB picture of `width` x `height` with the title, subtitle, numbered
// steps and note laid out at fixed proportions of the size. Any thread.
imaging::Image render_placeholder_image(const PlaceholderText& text, int width, int height,
                                        const PlaceholderPalette& palette);

// Drawing on placeholder-like pictures with the font library's fonts (any
// thread; a font face is used by one thread at a time through its lock).
// "#RRGGBB" as an RGB scalar (black when unreadable).
cv::Scalar rgb_of(const std::string& hex);
// Draws `text` with its layout box's top-left corner at (x, y) onto an RGB picture.
void draw_text(imaging::Image& img, const services::TextFontPtr& font, const std::string& text, double x, double y,
               const cv::Scalar& colour);
// The ink box of a text drawn at (0, 0): (x1, y1, x2, y2), exclusive ends.
std::array<int, 4> ink_box(const services::TextFontPtr& font, const std::string& text);

// File types of the save dialog for an image of `mode`, in dialog order.
ui::FileTypes export_file_types(imaging::Mode mode);
// Writes the prepared export image by the name's extension: RGBA to JPEG on
// white, other modes to JPEG as RGB (alpha dropped), PNG with compression 6.
// Any thread.
kelvora::Status save_export_image(const imaging::Image& image, const std::string& path);
// "Kelvora_" + local time "%m%d_%H%M%S" of the given epoch seconds.
std::string auto_filename_at(double epoch_seconds);
// The user's Desktop folder: the XDG desktop folder on Linux when it exists,
// else the home folder.
std::string desktop_folder();

class BaseAlgorithmModule : public HostedModule, public std::enable_shared_from_this<BaseAlgorithmModule> {
 public:
  // Constructs T (whose constructor sets its configuration and state) and
  // builds its interface. UI thread. A failure while building escapes.
  template <class T, class... A>
  static std::shared_ptr<T> create(A&&... args) {
    std::shared_ptr<T> m(new T(std::forward<A>(args)...));
    m->initialize();
    return m;
  }
  ~BaseAlgorithmModule() override;
  BaseAlgorithmModule(const BaseAlgorithmModule&) = delete;
  BaseAlgorithmModule& operator=(const BaseAlgorithmModule&) = delete;

  // ---- What a tool supplies -------------------------------------------------
  // Builds the tool's controls into control_panel (once, during initialize, after
  // the preview card exists).
  virtual void create_controls() = 0;
  virtual std::string get_title() const = 0;
  virtual std::string get_description() const = 0;
  // Renders the tool's image from the snapshot (never from live state);
  // nullptr for nothing. Runs on pool workers, the batch thread and, in
  // fallbacks, the UI thread; must not touch widgets. A failure may throw.
  virtual ImagePtr generate_image(const RenderSnapshot& snapshot) = 0;

  // ---- Life cycle (UI thread) -----------------------------------------------
  void show() override;
  void pause_for_switch() override;
  void hide_for_switch() override;
  // Hides and runs cleanup_timers (releases images and caches).
  void hide();
  void cleanup_timers() override;
  void destroy() override;
  std::string design_frame_path() const override;
  std::string function_frame_path() const override;
  // Window resizing (the host): coarse resampling while the edge is dragged,
  // a refit when it settles, an immediate redraw.
  void set_preview_fast_resample(bool fast) override;
  void refit_preview() override;
  void force_immediate_preview_update() override;
  bool has_current_image() const override { return current_image != nullptr; }
  std::string preview_canvas_path() const override { return canvas; }
  // Called by show after the frames are placed.
  virtual void on_module_shown() {}
  bool destroyed() const { return destroyed_.load(); }

  // ---- The host and the UI thread ------------------------------------------
  // Runs fn on the UI thread after ms (any thread): the window's after, else
  // (UI thread) a Tk timer, else the default call marshaller; nothing when no
  // route works. fn does not run once the module is destroyed.
  std::optional<std::string> ui_after(int ms, std::function<void()> fn);
  // Withdraws a timer made by ui_after (Tk or marshalled).
  void ui_cancel(const std::string& id);
  ModuleHostWindow& get_main_window() const { return window_; }
  ui::tk::Tk& tk() const;
  Clock& clock() const { return *services_.clock; }
  WorkerPool& pool() const { return *services_.pool; }
  // The module's class name (for logs and task ids).
  std::string class_name() const;
  // A number unique to this instance.
  uint64_t instance_number() const { return instance_; }

  // Timer slots: every pending timer the module keeps sits in a named slot.
  // cleanup_timers cancels and clears every slot whose name ends in "_timer"
  // (a tool's own included); pause_for_switch the base's four preview slots.
  using TimerSlot = std::optional<std::string>;
  TimerSlot& timer_slot(const std::string& name);
  // Cancels the slot's timer when set and clears it.
  void cancel_slot(const std::string& name);
  // Sets the slot to a ui_after timer that clears the slot before fn runs.
  void set_slot_timer(const std::string& name, int ms, std::function<void()> fn);
  // Names of the slots that hold a timer id.
  std::vector<std::string> pending_slots() const;

  // Deferred control blocks (panels that start collapsed).
  void register_deferred_builder(const std::string& name, std::function<void()> builder, int delay_ms = 60);
  void build_deferred_controls();
  bool deferred_build_pending() const;

  // ---- Preview pipeline -----------------------------------------------------
  // A preview after a pause in the calls (adaptive debounce). UI thread.
  virtual void schedule_debounced_preview(int delay_ms = 100);
  // A preview now (it only schedules). Any thread.
  virtual void update_preview();
  // Empties the cache and runs a pass at once. UI thread.
  void force_refresh_display();
  // Draws the error placeholder. UI thread.
  void fallback_preview_update();
  // How many preview passes have run to their end: those that found nothing
  // to draw or drew at once, and those whose background generation came back
  // to the UI thread. A pass held back by a rate gate counts when its retry
  // ends. Lets a test wait for a pass instead of for a time. UI thread.
  int preview_passes_finished() const { return preview_passes_finished_; }
  // Whether a preview pass is still due or on its way: a debounce, update or
  // retry timer waits, a generation runs or is to follow, or a generated
  // picture is still being fitted or posted to the UI thread. UI thread.
  bool preview_work_pending() const;
  // The tool's extra render state, captured on the UI thread into every
  // snapshot (geometry, flags, photos as shared_ptr<const ...>).
  virtual std::any capture_render_state() { return {}; }
  // That state as text for the preview cache: two pictures of one
  // configuration made from different state (another region, a fast render)
  // are told apart by it. Empty when the configuration says everything.
  virtual std::string capture_render_state_key() { return {}; }
  // How the tool will show the preview (its canvas size, zoom, resampling),
  // captured on the UI thread into every preview snapshot; not part of the
  // picture's cache key. The preview card's by default.
  virtual std::any capture_display_state();
  // On the worker that rendered a preview: what showing `final_image` needs
  // that is costly to make (its fit to the canvas), from the snapshot's
  // display state; nothing by default. The UI thread hands it to
  // display_prepared, which must check it still fits.
  // The preview card's own fit by default.
  virtual std::any prepare_display(const ImagePtr& final_image, const RenderSnapshot& snapshot);
  // UI thread: shows a finished preview with what prepare_display made.
  virtual void display_prepared(ImagePtr final_image, const std::any& prepared);
  // A snapshot of the current configuration and state. UI thread.
  RenderSnapshot make_snapshot(bool clean = false);
  // Until this clock time renderers may take their fast, coarser path.
  double fast_until() const { return fast_until_.load(); }
  void set_fast_until(double t) { fast_until_.store(t); }
  uint64_t bg_seq() const { return bg_seq_.load(); }
  uint64_t gen_seq_at_start() const { return gen_seq_at_start_.load(); }
  bool bg_gen_running() const { return bg_gen_running_.load(); }
  bool bg_gen_pending() const { return bg_gen_pending_.load(); }
  int debounce_extra_delay_ms() const { return debounce_extra_delay_ms_; }
  void reset_debounce_extra_delay() { debounce_extra_delay_ms_ = 0; }
  // "preview_generate_" + class name + "_" + instance number.
  std::string preview_task_id() const;

  // ---- Preview cache ----------------------------------------------------------
  virtual ImagePtr get_cached_image(const Json& config);
  virtual void cache_image(const Json& config, const ImagePtr& image);
  // The same under the snapshot's whole key: its configuration and its state key.
  ImagePtr get_cached_image(const RenderSnapshot& snapshot);
  void cache_image(const RenderSnapshot& snapshot, const ImagePtr& image);
  void clear_image_cache();
  // Width x height x bands x (4 for RGBA, else 3); 0 without an image.
  static int64_t estimate_image_memory(const imaging::Image* image);
  size_t cache_size() const;
  int64_t cache_current_memory() const;
  std::vector<std::string> cache_keys() const;  // in age order
  int cache_hits(const std::string& key) const;
  size_t cache_max_size = 2;
  int64_t cache_max_memory = 31'457'280;

  // ---- Display -----------------------------------------------------------------
  // Makes the image current and shows it on the preview card. UI thread.
  virtual void display_image(ImagePtr image);
  void show_error_in_canvas(const std::string& message);
  // The placeholder picture in the colours of the current appearance. UI thread.
  imaging::Image build_placeholder_image(const std::string& title, const std::string& subtitle = "",
                                         const std::vector<std::string>& steps = {}, const std::string& note = "",
                                         std::pair<int, int> size = {1200, 760}) const;
  // Redraws the current image after the canvas changed size.
  void update_image_on_canvas_resize();
  // The font library's font at `size` px (a fallback font, or nullptr).
  services::TextFontPtr get_font(int size) const;

  // ---- Export -----------------------------------------------------------------
  // The "单张导出" button. UI thread.
  virtual void export_image();
  // The image to export: a copy of current_image by default.
  virtual ImagePtr prepare_export_image();
  // False refuses the export (the tool has told the user why).
  virtual bool check_export_permission() { return true; }
  std::string generate_auto_filename() const;
  std::string get_key_parameters_for_filename() const;
  // Saves in flight (export button disabled).
  int saves_in_flight() const { return saves_in_flight_; }

  // ---- Hooks for companions and tools ------------------------------------------
  // Every generated preview passes through it before display; a pass-through
  // here. Runs on workers: reads only the snapshot.
  virtual ImagePtr combine_with_uploaded_image(ImagePtr image, const RenderSnapshot& snapshot);
  // The preview card's "批量导出" button.
  virtual void toggle_batch_export();
  // Redraws the tool's corner handles above a new image (show_perspective_handles).
  virtual void ensure_handles_overlay() {}
  // Releases what the tool holds that destroy must take down (its text validator).
  virtual void release_tool_resources() {}

  // ---- Fields -------------------------------------------------------------------
  const std::string design_parent;    // Tk path of the centre-column container
  const std::string function_parent;  // Tk path of the right-column container
  const std::string& parent = design_parent;
  ModuleConfig config;
  // Hooks a tool sets in its constructor.
  std::string module_name;                // the preview-choice name (default: class name in lower case)
  std::optional<bool> use_simple_preview;  // preview card (true) or legacy area (false)
  bool export_preview_only = false;        // export never renders on its own
  bool show_perspective_handles = false;
  bool is_dragging = false, is_dragging_perspective = false, is_dragging_pattern = false;
  bool is_detached = false;
  int drag_start_x = 0, drag_start_y = 0;
  bool is_visible = false;

  ImagePtr current_image;
  ImagePtr uploaded_image;
  std::string uploaded_image_path;
  int generated_image_x = 0, generated_image_y = 0;
  // Tool-held references that detach_image_references forgets.
  ImagePtr last_valid_preview, cached_base_image;

  double zoom_factor = 1.0, min_zoom = 0.1, max_zoom = 5.0, zoom_step = 0.1;
  bool fit_mode = false;

  ui::themed::Frame* design_frame = nullptr;
  ui::themed::Frame* function_frame = nullptr;
  ui::themed::Frame* frame = nullptr;  // alias of design_frame
  ui::themed::ScrollableFrame* control_panel = nullptr;
  std::shared_ptr<SimplePreviewComponent> simple_preview;
  ui::themed::Frame* preview_frame = nullptr;
  ui::themed::Button* export_button = nullptr;
  ui::themed::Button* batch_export_button = nullptr;
  std::string canvas;                // Tk path of the preview canvas ("" = none)
  std::string canvas_main_image_id;  // a tool's own image item on that canvas

 protected:
  BaseAlgorithmModule(std::string design_parent, std::string function_parent, ModuleHostWindow& window);

  // Builds the interface and hides it (create<T> calls it).
  void initialize();
  virtual void create_interface();
  void create_preview_area();
  bool should_use_simple_preview() const;
  void create_simple_preview_area();
  // The legacy preview area; this build gives every tool the preview card.
  virtual void create_complex_preview_area();
  void create_control_panel();
  void recreate_design_frame();
  void recreate_function_frame();
  // For a tool that builds its own page in place of the framework's: the
  // preview card with its buttons and the control panel go, both frames are
  // emptied, and with `canvas` empty the framework's preview passes have
  // nothing to draw on. Called from create_controls.
  void clear_framework_areas();
  // Makes every other holder (preview card, tool fields) forget the image.
  void detach_image_references(const ImagePtr& image);
  // Removes from view the children of `parent_path` placed by another
  // geometry manager than `manager`.
  void normalize_parent_layout(const std::string& parent_path, const std::string& manager = "grid");

 private:
  ImagePtr cached_by_key(const std::string& key);
  void cache_by_key(const std::string& key, const ImagePtr& image);
  // Pipeline steps.
  void optimized_update_preview();
  void schedule_preview_retry(double remaining_seconds);
  void do_update_preview();
  void on_generation_done(ImagePtr raw, const RenderSnapshot& snapshot, uint64_t ticket);
  void display_generated(ImagePtr final_image, ImagePtr raw, std::shared_ptr<const RenderSnapshot> snapshot,
                         std::shared_ptr<const std::any> prepared, uint64_t ticket);
  // Whether a picture asked for with `ticket` may still be shown (no picture
  // asked for later is on the canvas, no forced refresh came after it); if so
  // it becomes the one shown.
  bool take_display_turn(uint64_t ticket);
  void request_follow_up();
  // Export steps.
  void export_with_image(ImagePtr image);
  void after_save(bool ok, const std::string& file, const std::string& failure);
  void set_export_button_state(bool enabled);
  void show_box(const std::string& title, const std::string& text, const std::string& icon);
  // Wraps fn so that it runs only while the module is alive and not destroyed.
  std::function<void()> guarded(std::function<void()> fn);
  bool can_ask_parent() const;
  void cancel_id(const TimerSlot& id);

  ModuleHostWindow& window_;
  FrameworkServices services_;
  // The periodic performance log (PERF_LOG) reads the cache figures off the
  // UI thread through a small probe, never through the module itself.
  struct CacheProbe;
  std::shared_ptr<CacheProbe> perf_probe_;
  std::optional<std::string> perf_logger_id_;
  void publish_cache_figures();
  const uint64_t instance_;
  // Modules are made on the UI thread. A render on a worker may outlive the
  // host window: where the host allows it, a worker posts through the
  // process-wide marshaller and never touches the host.
  const std::thread::id ui_thread_ = std::this_thread::get_id();
  const bool host_marshalled_;
  std::atomic<bool> destroyed_{false};
  std::shared_ptr<ui::themed::Window> design_parent_widget_, function_parent_widget_;

  // Timer slots by name.
  std::map<std::string, TimerSlot> slots_;

  // Deferred builders.
  std::vector<std::pair<std::string, std::function<void()>>> deferred_builders_;
  bool deferred_build_scheduled_ = false;

  // Pipeline state (UI thread unless atomic).
  std::recursive_mutex lock_;  // held by update_preview only
  bool initial_preview_scheduled_ = false;
  double last_preview_trigger_ts_ = 0.0;
  int debounce_extra_delay_ms_ = 0;
  bool is_preview_updating_ = false;
  bool pending_preview_update_ = false;
  std::optional<double> last_preview_update_time_;
  bool preview_retry_scheduled_ = false;
  double last_update_time_ = 0.0;
  std::atomic<bool> bg_gen_running_{false};
  std::atomic<bool> bg_gen_pending_{false};
  // Generated pictures between their worker and display_generated: the lane
  // is free for the next generation meanwhile, but the picture is on its way.
  std::atomic<int> pictures_on_their_way_{0};
  std::atomic<uint64_t> bg_seq_{0};
  std::atomic<uint64_t> gen_seq_at_start_{0};
  std::atomic<double> fast_until_{0.0};
  int preview_passes_finished_ = 0;  // UI thread
  // Pictures are numbered as they are asked for; one asked for earlier never
  // replaces one asked for later (a worker still fitting the previous picture
  // can finish after the next one was made and shown). UI thread.
  uint64_t display_tickets_ = 0;
  uint64_t shown_ticket_ = 0;
  // A forced refresh (a new photo, the photo taken away) starts over: no
  // picture asked for before it (up to this ticket) is shown any more, even
  // while the new one is still to come. UI thread.
  uint64_t obsolete_through_ticket_ = 0;

  // Preview cache (guarded by cache_lock_).
  mutable std::mutex cache_lock_;
  struct CacheEntry {
    std::string key;
    ImagePtr image;
    int64_t estimate = 0;
    int hits = 0;
  };
  std::vector<CacheEntry> cache_;  // in age order
  int64_t cache_memory_ = 0;

  // The batch-export panel behind the "批量导出" button (made on first use).
  std::unique_ptr<ModuleBatchBinding> batch_binding_;

  // Export.
  int saves_in_flight_ = 0;
  uint64_t save_counter_ = 0;
  bool initialized_ = false;

 public:
  // Test seam: called on the worker just before generate_image (nullptr: none).
  std::function<void(const RenderSnapshot&)> before_generate_for_test;
};

// The framework's page for a tool key whose tool is not built yet: a preview
// card showing a placeholder with the tool's title.
ModuleFactory make_placeholder_module_factory(const std::string& key, const std::string& title);

}  // namespace kelvora::tools
