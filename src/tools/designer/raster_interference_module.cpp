/*
 * Renders the designer's picture for the preview and for export, and shows the result on a Tk
 * canvas. The UI state is first copied into a snapshot; a render context is built from that
 * snapshot, a mode strategy picks the standalone or the embedded layout, and the finished picture
 * goes through placement and fitting to a single image item. What a render wants to change in the
 * module travels back as effects that are applied later through the UI queue. The designer
 * configuration is the master copy and has to be synced to the framework before a snapshot is
 * taken. The embedded flag, the held photo, the region, the warps and the fast and drag flags are
 * shared by all these steps, and the mode strategy must be rebuilt when the embedded flag changes.
 */
#include "tools/designer/raster_interference_module.hpp"

#include "imaging/resample.hpp"
#include "tools/designer/core/geometry/designer_warp_hooks.hpp"
#include "services/text/content_filter.hpp"
#include "services/logging/logger.hpp"
#include "services/logging/silent_failures.hpp"
#include "services/startup/startup_first_picture.hpp"
#include "tools/framework/simple_preview.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/scrollable.hpp"
#include "ui/tk/photo.hpp"

#include <cstdio>
#include <cstdlib>
#include <tuple>

namespace kelvora::designer {

namespace {

// Aliasing an empty shared_ptr gives a pointer that is not null but owns nothing, so dropping it
// deletes nothing. The clock must therefore outlive whatever holds the result.
std::shared_ptr<const Clock> unowned(const Clock& c) { return std::shared_ptr<const Clock>(std::shared_ptr<const Clock>{}, &c); }

// atoi gives 0 for text without a leading number, so an unusable Tk reply ends up as a size of 0,
// which the display code treats as a canvas that has no size yet.
int to_int(const std::string& s) { return std::atoi(s.c_str()); }

// The layouts of one render, as the strategies see them.
class RenderLayouts final : public ModeStrategyHost {
 public:
  // Both references are kept, not copied, so the compositor and the context must outlive this
  // object; render_layout declares them ahead of it.
  RenderLayouts(designer::Compositor& comp, const designer::RenderContext& ctx) : comp_(comp), ctx_(ctx) {}
  std::optional<imaging::Image> create_standalone_layout() override { return comp_.create_standalone_layout(); }
  std::optional<imaging::Image> create_embedded_layout() override { return comp_.create_embedded_layout(); }
  void toggle_canvas_size_controls(bool) override {}  // a render never touches widgets
  // The size is read from the photo captured for this render, not from the module, so replacing
  // the photo meanwhile cannot change the size halfway through.
  std::optional<std::pair<int, int>> uploaded_photo_size() const override {
    if (!ctx_.photo || ctx_.photo->empty()) return std::nullopt;
    return std::pair{ctx_.photo->width(), ctx_.photo->height()};
  }

 private:
  designer::Compositor& comp_;
  const designer::RenderContext& ctx_;
};

}  // namespace

// One instance for the whole process, built on first call. make_render_context looks at it for
// each render, so a hook installed later takes effect from the next context on.
DesignerExtensions& designer_extensions() {
  static DesignerExtensions ext;
  return ext;
}

// Construction is in two steps: this constructor wires the parts together, and finish_construction
// must follow to create the mode strategy and bind the canvas. Until then mode_strategy_ is null
// and the colours and canvas size come from the fallback branches.
RasterInterferenceModule::RasterInterferenceModule(const std::string& design_parent,
                                                   const std::string& function_parent,
                                                   tools::ModuleHostWindow& window,
                                                   std::shared_ptr<designer::UserSettingsFile> settings_file,
                                                   bool build_panel)
    : BaseAlgorithmModule(design_parent, function_parent, window),
      build_panel_(build_panel),
      debounce_(unowned(clock()), [this] { update_preview(); }),
      backup_(unowned(clock())) {
  use_simple_preview = true;
  module_name = MODULE_KEY;
  parent_timers_ = std::make_unique<ui::tk::TkTimerHost>(window.tk());
  // A null settings file is allowed and is replaced by the embedded one, so the configuration
  // below gets a usable object in either case.
  if (!settings_file) settings_file = std::make_shared<designer::EmbeddedUserSettingsFile>();
  configuration_ = std::make_unique<DesignerConfiguration>(*parent_timers_, std::move(settings_file));
  // The provider may be called before a strategy exists; get_mode_colors then answers from the
  // configuration instead.
  configuration_->patterns().set_mode_bg_color_provider(
      [this]() -> std::optional<std::string> { return get_mode_colors().bg_color; });
  // The debounce gets a bare pointer to the timer host, so the host must stay alive as long as the
  // debounce can still schedule through it.
  debounce_.set_parent(parent_timers_.get());
  debounce_.set_fast_until_sink([this](double t) { set_fast_until(t); });
  debounce_.set_warning_sink([this](const std::string& m) { warn(m); });
  sync_framework_config();
}

RasterInterferenceModule::~RasterInterferenceModule() {
  photo_loader_.reset();  // its route closes: an upload still on its worker finds no way back
  // The pending callback captures this and would call update_preview on a destroyed module.
  debounce_.cancel();
}

// The returned callable does both construction steps, so a host never receives a module without
// its strategy and canvas bindings.
tools::ModuleFactory RasterInterferenceModule::factory() {
  return [](const std::string& design, const std::string& function,
            tools::ModuleHostWindow& window) -> std::shared_ptr<tools::HostedModule> {
    auto m = BaseAlgorithmModule::create<RasterInterferenceModule>(design, function, window);
    m->finish_construction();
    return m;
  };
}

void RasterInterferenceModule::finish_construction() {
  // From here on a changed pattern value is remembered.
  configuration_->enable_memory_saving();
  // Needs the configuration made in the constructor. From here on, colours and canvas size are
  // answered by the strategy instead of the fallbacks.
  update_mode_strategy();
  bind_construction_canvas_events();
  // A store chosen earlier through set_recent_store_path already has its list loaded; reading
  // again is needed only for the default location.
  if (!recent_store_overridden_) recent_image_paths_ = RecentImages(recent_store_path());
}

void RasterInterferenceModule::warn(const std::string& message) const { services::warning(message, LOG_TAG); }

// Hands the framework a Json made from the designer configuration. The methods here that take a
// snapshot call it first, because the render reads its settings from the snapshot. A failure is
// logged and does not reach the caller.
void RasterInterferenceModule::sync_framework_config() {
  try {
    config.replace(tools::Json(designer_config()));
  } catch (const std::exception& e) {
    services::log_silent_failure(e, "tools/designer/raster_interference_module.cpp:sync");
  }
}

// ---- framework operations ----

void RasterInterferenceModule::create_controls() {
  // Without a control panel, or when built without one on purpose, panel_ stays null. The rest of
  // the module must therefore test panel_ before using it.
  if (!control_panel || !build_panel_) return;
  panel_ = std::make_unique<designer::DesignerPanel>(*control_panel, designer_config(), *this);
  panel_->create_controls();
}

void RasterInterferenceModule::on_module_shown() {
  // The configuration is never emptied by the designer; an empty one (a
  // failed reset) gets the defaults back, still in photo-less mode.
  if (designer_config().empty()) {
    for (auto it = default_config().begin(); it != default_config().end(); ++it)
      designer_config()[it.key()] = it.value();
    // Set after the defaults are copied, so photo-less mode holds whatever value the defaults
    // carry for this key.
    designer_config()["use_uploaded_image"] = false;
    sync_framework_config();
  }
}

void RasterInterferenceModule::schedule_debounced_preview(int delay_ms) {
  schedule_debounced_preview_ms(static_cast<double>(delay_ms));
}

// A destroyed module schedules nothing. The configuration is synced at once rather than when the
// delay ends, so the framework's copy is already current while the request waits.
void RasterInterferenceModule::schedule_debounced_preview_ms(double delay_ms) {
  if (destroyed()) return;
  sync_framework_config();
  debounce_.schedule_debounced_preview(delay_ms);
}

void RasterInterferenceModule::update_preview() {
  // Without a current Tk the sync is left out and the framework's update runs with the
  // configuration it already has.
  if (ui::tk::Tk::current() != nullptr) sync_framework_config();
  BaseAlgorithmModule::update_preview();
}

// Cancels the framework's timers without losing three things: a pattern value not yet saved, the
// photo in embedded mode, and the full-quality picture owed after a fast one. The first must be
// dealt with, and the other two noted, before the framework's clean-up runs.
void RasterInterferenceModule::cleanup_timers() {
  try {
    // Writes out a save that is still waiting. An error is swallowed so that the clean-up below
    // happens regardless.
    configuration_->patterns().flush_pattern_memory_save();
  } catch (...) {
  }
  const bool full_was_pending = full_preview_pending();
  // A second reference keeps the photo alive across the framework's clean-up even if the module's
  // own reference is dropped there.
  imaging::ImagePtr keep;
  if (config_flag(designer_config(), "use_uploaded_image", false) && uploaded_image) keep = uploaded_image;
  BaseAlgorithmModule::cleanup_timers();
  // Photo and flag are put back together, since embedded mode needs both.
  if (keep) {
    uploaded_image = keep;
    designer_config()["use_uploaded_image"] = true;
  }
  // The framework's clean-up cancelled the full-quality preview that ends a
  // run of fast previews; without it the fast flag would stay set. A visible
  // designer asks for it again; a hidden one just drops the flag.
  if (full_was_pending || is_fast_preview_) {
    if (is_visible && !destroyed())
      trigger_full_preview();
    else
      is_fast_preview_ = false;
  }
  // The memo belongs to a run of fast previews. If the fast flag is down by now, whichever branch
  // lowered it, the memo has no further use.
  if (!is_fast_preview_) quick_text_memo_.reset();
}

void RasterInterferenceModule::release_tool_resources() {
  // An upload still on its worker finds no way back; its window goes now.
  photo_loader_.reset();
  // Stops a waiting preview before the tool's resources go, so that it does not render for a
  // released module.
  debounce_.cancel();
  backup_.clear();
}

// Copies the UI state a render needs into one constant object, so a render under way is not
// affected by later edits or drags. make_render_context is the reader on the other side; a new
// field must be added in both, and in capture_render_state_key if it changes the picture.
std::any RasterInterferenceModule::capture_render_state() {
  auto s = std::make_shared<DesignerRenderState>();
  // In standalone mode a photo that is still held is left out, so the render cannot pick it up by
  // accident.
  s->photo = config_flag(designer_config(), "use_uploaded_image", false) ? uploaded_image : nullptr;
  s->geometry = warp;
  // The region lives outside the warp settings in the module but inside the geometry for a render,
  // so it is merged here, after warp was copied over.
  s->geometry.pattern_rect = pattern_rect;
  s->drag_mode = drag_mode;
  s->fast_preview = is_fast_preview_;
  s->show_selection_box = show_selection_box;
  s->coarse_warp_grid = is_dragging_perspective || is_dragging_arc;
  s->current_pattern_type = current_pattern_type;
  // The drag cache travels only during a drag and the text memo only with a fast preview; an
  // ordinary render starts without either.
  if (drag_mode) s->drag_cache = drag_cache;
  if (is_fast_preview_) s->text_memo = quick_text_memo_;
  s->mode_colors = get_mode_colors();
  // The stored type matters: make_render_context asks for a shared_ptr to const state, and an any
  // holding the non-const pointer would not match that.
  return std::shared_ptr<const DesignerRenderState>(std::move(s));
}

std::string RasterInterferenceModule::capture_render_state_key() {
  // Everything besides the configuration that changes the preview picture:
  // the photo held, the region and warps, and the render flags. A moved
  // region or a fast render must never be served for another one.
  std::string k;
  k.reserve(256);
  // Seventeen significant digits tell any two different doubles apart, so the smallest move
  // changes the key. 0.1 comes out as "0.10000000000000001,". The longest result, with sign and
  // three-digit exponent, is 25 characters plus the terminator and fits the 32-byte buffer.
  auto num = [&k](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g,", v);
    k += buf;
  };
  auto point = [&num](const cv::Point2d& p) {
    num(p.x);
    num(p.y);
  };
  const bool embedded = config_flag(designer_config(), "use_uploaded_image", false);
  {
    char buf[32];
    // The photo is identified by its address, not by its pixels or size. Standalone mode writes a
    // null pointer, so a photo that is held but not shown does not alter the key.
    std::snprintf(buf, sizeof buf, "p%p;", embedded ? static_cast<const void*>(uploaded_image.get()) : nullptr);
    k += buf;
  }
  // A region at 10, 20 of 300 by 200 gives "r10,20,300,200,"; no region gives a bare "r". The
  // letters and semicolons keep neighbouring number lists apart.
  k += "r";
  if (pattern_rect) {
    num(pattern_rect->x);
    num(pattern_rect->y);
    num(pattern_rect->width);
    num(pattern_rect->height);
  }
  k += warp.perspective_mode ? ";P1" : ";P0";
  for (const auto& p : warp.perspective_points) point(p);
  k += warp.arc_enabled ? ";A1" : ";A0";
  for (double s : warp.arc_strength) num(s);
  for (const auto& p : warp.arc_control_points) point(p);
  k += warp.concave_convex_enabled ? ";B1" : ";B0";
  num(warp.concave_convex_strength);
  if (warp.concave_convex_center) point(*warp.concave_convex_center);
  k += ";";
  if (warp.concave_convex_radius) num(*warp.concave_convex_radius);
  k += ";f";
  // Four digits in fixed order: fast, selection box, drag, coarse grid. A fast render during a
  // region drag, with the box hidden and no warp handle held, reads "f1010".
  k += is_fast_preview_ ? '1' : '0';
  k += show_selection_box ? '1' : '0';
  k += drag_mode ? '1' : '0';
  k += (is_dragging_perspective || is_dragging_arc) ? '1' : '0';
  const ModeColors colors = get_mode_colors();
  k += ";c" + colors.bg_color + "|" + colors.pattern_color + "|" + colors.text_color + ";t" + current_pattern_type;
  return k;
}

// Turns a snapshot into what the compositor needs. Settings, photo and geometry come from the
// snapshot; from the module it takes just the clock, the render generations, the grid caches and
// the hooks, so the live UI fields are not read here.
designer::RenderContext RasterInterferenceModule::make_render_context(const tools::RenderSnapshot& snapshot,
                                                                    bool clean) const {
  designer::RenderContext ctx;
  ctx.config = raster::Config(snapshot.cfg());
  const auto* held = snapshot.state<std::shared_ptr<const DesignerRenderState>>();
  // The state is missing when the snapshot carries none of the designer's type; the branch after
  // this one then falls back to the framework's own photo, and the default geometry and flags
  // stay.
  const DesignerRenderState* st = held ? held->get() : nullptr;
  if (st) {
    ctx.photo = st->photo;
    ctx.geometry = st->geometry;
    ctx.flags.drag_mode = st->drag_mode;
    ctx.flags.fast_preview = st->fast_preview;
    ctx.flags.show_selection_box = st->show_selection_box;
    // The second test is made when the context is built, not when the state was captured, so a
    // render that waited past fast_until gets the fine grid again unless a warp handle was being
    // dragged.
    ctx.flags.coarse_warp_grid = st->coarse_warp_grid || clock().now() < snapshot.fast_until;
    ctx.flags.current_pattern_type = st->current_pattern_type;
    ctx.drag_cache = st->drag_cache;
    ctx.text_memo = st->text_memo;
    ctx.engine.mode_bg_color = st->mode_colors.bg_color;
  } else if (snapshot.uploaded_image && config_flag(ctx.config, "use_uploaded_image", false)) {
    ctx.photo = snapshot.uploaded_image;
  }
  // An export render is always full quality: no preview-only state reaches it.
  ctx.flags.clean = clean;
  if (clean) {
    ctx.flags.drag_mode = false;
    ctx.flags.fast_preview = false;
    ctx.flags.show_selection_box = false;
    ctx.flags.coarse_warp_grid = false;
    ctx.drag_cache.reset();
    ctx.text_memo.reset();
  } else if (snapshot.seq != 0) {
    // Filled in for numbered preview renders. A clean render, or one with number 0, keeps the
    // default generation and so is not tied to newer preview requests.
    ctx.generation.latest = generations_.latest();
    ctx.generation.at_start = snapshot.seq;
  }
  designer::geometry::install_geometry_hooks(ctx.hooks, grid_caches_);
  ctx.hooks.pattern_cache_key = [](const raster::Config& c, int w, int h) { return drag_cache_key(c, w, h); };
  // Runs last, with the geometry hooks and the cache key already set, so an extension can build on
  // them or replace them. An unset hook is skipped.
  if (auto& install = designer_extensions().install_render_hooks) install(*this, ctx.hooks);
  return ctx;
}

std::optional<imaging::Image> RasterInterferenceModule::render_layout(const designer::RenderContext& ctx,
                                                                      designer::RenderEffects& effects,
                                                                      bool embedded_only,
                                                                      std::shared_ptr<const imaging::Image>* display_source) const {
  // The compositor lives for this one call and refers to ctx, which the caller must keep until the
  // call returns.
  designer::Compositor comp(ctx);
  RenderLayouts layouts(comp, ctx);
  std::optional<imaging::Image> image;
  if (embedded_only) {
    // Goes straight to the embedded layout whatever the configuration's mode is;
    // combine_with_uploaded_image depends on that when it needs a picture of the photo's size.
    image = layouts.create_embedded_layout();
  } else {
    // The strategy follows the render's own configuration.
    auto strategy = make_mode_strategy(layouts, ctx.config);
    image = strategy->create_layout();
  }
  // Taken after the layout has run, because the layout is what fills the effects, and moved out
  // before the local compositor goes away.
  effects = std::move(comp.effects());
  if (display_source) *display_source = comp.display_source();
  return image;
}

// Renders one snapshot. Null means there is no picture, which covers both a layout that gave
// nothing and one that gave an empty image. The render counts as clean if either the snapshot or
// an enclosing clean scope says so.
imaging::ImagePtr RasterInterferenceModule::generate_image(const tools::RenderSnapshot& snapshot) {
  const bool clean = snapshot.clean || clean_render_active();
  // Export renders and those numbered 0 are not recorded, so they do not disturb the order of the
  // preview renders.
  if (!clean && snapshot.seq != 0) {
    generations_.note_started(snapshot.seq);
    generations_.stamp(snapshot.seq);
  }
  const designer::RenderContext ctx = make_render_context(snapshot, clean);
  designer::RenderEffects effects;
  std::shared_ptr<const imaging::Image> source;
  auto image = render_layout(ctx, effects, false, &source);
  // Effects of a clean render are discarded: an export must not move the region on screen or
  // replace the preview's caches.
  if (!clean) apply_effects(std::move(effects));
  if (!image || image->empty()) return nullptr;
  // The picture keeps a link to the smaller source it was enlarged from, if there is one.
  // prepare_display and display_fitted look it up to choose the cheap scaling.
  return designer::picture_with_source(std::move(*image), std::move(source));
}

// Queues the changes instead of making them, since a render may be running away from the UI thread
// while these fields belong to it. Nothing is queued when there is nothing to apply.
void RasterInterferenceModule::apply_effects(designer::RenderEffects effects) {
  if (!effects.pattern_rect && !effects.drag_cache && !effects.text_memo && effects.ui_actions.empty()) return;
  // A weak token, not an owning pointer: the queued call does not keep the module alive and does
  // nothing once the module is gone.
  std::weak_ptr<int> alive = alive_;
  auto shared = std::make_shared<designer::RenderEffects>(std::move(effects));
  ui_after(0, [this, alive, shared] {
    if (alive.expired()) return;
    if (shared->pattern_rect) pattern_rect = shared->pattern_rect;
    if (shared->drag_cache) apply_drag_cache_update(*shared->drag_cache);
    // Kept only while quick pictures follow one another.
    if (shared->text_memo && is_fast_preview_) quick_text_memo_ = *shared->text_memo;
    for (auto& action : shared->ui_actions) {
      // Caught per action, so one that throws does not keep the later ones from running.
      try {
        if (action) action();
      } catch (const std::exception& e) {
        services::log_silent_failure(e, "tools/designer/raster_interference_module.cpp:apply_effects");
      }
    }
  });
}

// Returns the given picture unless its size differs from the photo's in embedded mode. With a
// photo of 800x600 and a cached picture of 1200x800, a fresh embedded layout is rendered; if that
// comes out at 800x600 it replaces the cached one.
imaging::ImagePtr RasterInterferenceModule::combine_with_uploaded_image(imaging::ImagePtr image,
                                                                        const tools::RenderSnapshot& snapshot) {
  try {
    const auto* held = snapshot.state<std::shared_ptr<const DesignerRenderState>>();
    const imaging::ImagePtr photo = held && *held ? (*held)->photo : nullptr;
    if (!image || !photo || !config_flag(snapshot.cfg(), "use_uploaded_image", false)) return image;
    if (image->width() == photo->width() && image->height() == photo->height()) return image;
    // A cached picture made for a photo of another size: render it afresh.
    const designer::RenderContext ctx = make_render_context(snapshot, snapshot.clean);
    designer::RenderEffects effects;
    auto fresh = render_layout(ctx, effects, true);
    // A fresh picture of the wrong size is dropped together with its effects, and the given
    // picture is returned after all.
    if (fresh && fresh->width() == photo->width() && fresh->height() == photo->height()) {
      if (!snapshot.clean) apply_effects(std::move(effects));
      return std::make_shared<const imaging::Image>(std::move(*fresh));
    }
  } catch (const std::exception& e) {
    warn(std::string("操作失败: ") + e.what());
  }
  return image;
}

// Works on a copy, so the caller can pass the same snapshot again for a second attempt. Errors are
// reported as a warning and become null, which prepare_export_image takes as a reason to retry.
imaging::ImagePtr RasterInterferenceModule::render_export_image(const tools::RenderSnapshot& snapshot) {
  // Marks rendering as clean until this method returns, on every path out, including an exception.
  CleanRenderScope clean;
  generations_.stamp_current();
  try {
    tools::RenderSnapshot s = snapshot;
    s.clean = true;
    // Number 0 makes generate_image skip the bookkeeping of preview renders, and
    // make_render_context leave the generation unset.
    s.seq = 0;
    return generate_image(s);
  } catch (const std::exception& e) {
    warn(std::string("导出图渲染失败，将回退到屏幕预览图: ") + e.what());
    return nullptr;
  }
}

imaging::ImagePtr RasterInterferenceModule::render_export_image() {
  sync_framework_config();
  return render_export_image(make_snapshot(true));
}

// Tries the full-quality render twice, then falls back to the picture on screen with a notice to
// the user. Null comes back only when there is no picture on screen either.
imaging::ImagePtr RasterInterferenceModule::prepare_export_image() {
  sync_framework_config();
  // Both attempts use this one snapshot, so the retry renders the same settings even if the user
  // edits something in between.
  const tools::RenderSnapshot snapshot = make_snapshot(true);
  for (int attempt = 0; attempt < 2; ++attempt)
    if (auto img = render_export_image(snapshot)) return img;
  if (!current_image) return nullptr;
  // Both clean renders failed: the user is told that the picture on screen
  // is what gets saved.
  warn(designer::kExportUsedPreviewMessage);
  try {
    // Showing the notice may fail without stopping the export.
    get_main_window().show_custom_messagebox("警告", designer::kExportUsedPreviewMessage, "warning");
  } catch (...) {
  }
  // A copy of its own, so the saved picture shares no pixels with the one still on display.
  return std::make_shared<const imaging::Image>(current_image->clone());
}

// The panel decides when there is one; the rest is the path for a module without a panel.
bool RasterInterferenceModule::check_export_permission() {
  if (panel_) return panel_->check_export_permission();
  try {
    const std::string text = config_text(designer_config(), "text", "");
    // Text made of nothing but spaces, tabs and line breaks passes without being checked, and
    // last_valid_text keeps its earlier value.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return true;
    auto [blocked, details] = services::get_content_filter().check_content(text);
    if (!blocked) {
      last_valid_text = text;
      return true;
    }
    get_main_window().show_custom_messagebox("内容违规警告", services::get_block_message(text), "warning");
    return false;
  } catch (...) {
    return true;  // moderation unavailable: the text passes
  }
}

// ---- modes ----

std::optional<imaging::Image> RasterInterferenceModule::create_standalone_layout() {
  // Serves mode_strategy_, whose host is the module itself. It renders in the calling thread from
  // the settings as they are now, while preview renders go through RenderLayouts and their
  // snapshot.
  sync_framework_config();
  auto ctx = make_render_context(make_snapshot(false), false);
  designer::Compositor comp(ctx);
  return comp.create_standalone_layout();
}

std::optional<imaging::Image> RasterInterferenceModule::create_embedded_layout() {
  sync_framework_config();
  auto ctx = make_render_context(make_snapshot(false), false);
  designer::RenderEffects effects;
  auto img = render_layout(ctx, effects, true);
  // Queued, not immediate: the caller has the picture before the region and caches it reported are
  // taken over.
  apply_effects(std::move(effects));
  return img;
}

void RasterInterferenceModule::toggle_canvas_size_controls(bool show) {
  if (!panel_) return;
  if (show) {
    panel_->enable_canvas_size_controls();
    // The title differs between the modes, so it is set again each time the controls are shown.
    panel_->set_canvas_size_title(canvas_size_title(config_flag(designer_config(), "use_uploaded_image", false)));
  } else {
    panel_->disable_canvas_size_controls();
  }
}

// An empty photo counts as none, so get_canvas_size does not report a size of zero from it.
std::optional<std::pair<int, int>> RasterInterferenceModule::uploaded_photo_size() const {
  if (!uploaded_image || uploaded_image->empty()) return std::nullopt;
  return std::pair{uploaded_image->width(), uploaded_image->height()};
}

void RasterInterferenceModule::update_mode_strategy() {
  // The strategy is chosen from the configuration at this moment and does not follow later changes
  // of use_uploaded_image. Code that flips the flag has to call this before relying on colours,
  // canvas size or controls; loading and clearing a photo both do.
  mode_strategy_ = make_mode_strategy(*this, designer_config());
  if (panel_) panel_->update_visual_effect_controls_visibility();
}

// The strategy answers once it exists. The fallbacks serve calls made earlier, such as the
// background colour provider set up in the constructor.
ModeColors RasterInterferenceModule::get_mode_colors() const {
  if (mode_strategy_) return mode_strategy_->get_colors();
  return config_flag(designer_config(), "use_uploaded_image", false) ? embedded_fallback_colors(designer_config())
                                                                     : standalone_fallback_colors(designer_config());
}

// Three sources in order: the strategy, the photo's own size in embedded mode, and the configured
// size. A missing or empty photo leads on to the configured size.
std::pair<int, int> RasterInterferenceModule::get_canvas_size() const {
  if (mode_strategy_) return mode_strategy_->get_canvas_size();
  if (config_flag(designer_config(), "use_uploaded_image", false))
    if (auto s = uploaded_photo_size()) return *s;
  return configured_canvas_size(designer_config());
}

// ---- preview scheduling and recovery ----

bool RasterInterferenceModule::update_preview_immediately() {
  try {
    sync_framework_config();
    // Past the framework's interval gate: a zero delay through its own debounce.
    if (is_dragging_perspective || is_dragging_pattern) {
      // During a drag the image cache is kept for speed; otherwise it is cleared so that the
      // picture is rendered anew and not served from the cache.
      drag_mode = true;
    } else {
      clear_image_cache();
    }
    reset_debounce_extra_delay();
    // The waiting debounced preview is cancelled first, since the call below already does its
    // work.
    cancel_slot("debounce_timer");
    BaseAlgorithmModule::update_preview();
    if (!canvas.empty()) tk().update_idletasks();
    return true;
  } catch (const std::bad_alloc&) {
    // On failure the last good picture comes back if there is one; the placeholder with the
    // message is the second choice. The handlers for memory and file errors must stand before the
    // general one, which would catch them too.
    if (!restore_last_valid_preview()) show_error_placeholder("内存不足，请降低图像分辨率或减少效果");
  } catch (const std::filesystem::filesystem_error& e) {
    if (!restore_last_valid_preview()) show_error_placeholder(std::string("资源文件缺失: ") + e.what());
  } catch (const std::exception& e) {
    if (!restore_last_valid_preview()) show_error_placeholder(e.what());
    // One more try through the framework after other errors. The method still returns false if
    // this succeeds, because the immediate attempt itself failed.
    try {
      BaseAlgorithmModule::update_preview();
    } catch (const std::exception& e2) {
      services::log_silent_failure(e2, "tools/designer/raster_interference_module.cpp:update_preview_immediately");
    }
  }
  return false;
}

bool RasterInterferenceModule::full_preview_pending() const {
  // Asking for a slot needs a non-const object; here the slot is read and left unchanged.
  auto* self = const_cast<RasterInterferenceModule*>(this);
  return self->timer_slot("full_preview_timer").has_value();
}

void RasterInterferenceModule::request_fast_then_full_preview(double fast_delay_ms) {
  // Raised before scheduling, because capture_render_state copies the flag when the render is
  // asked for.
  is_fast_preview_ = true;
  schedule_debounced_preview_ms(fast_delay_ms);
  std::weak_ptr<int> alive = alive_;
  // The full-quality picture is asked for 260 ms after this request. The slot's name is what
  // full_preview_pending looks up and trigger_full_preview cancels.
  set_slot_timer("full_preview_timer", 260, [this, alive] {
    if (alive.expired()) return;
    trigger_full_preview();
  });
}

void RasterInterferenceModule::trigger_full_preview() {
  try {
    // Flag, memo and image cache are cleared before the preview is scheduled; otherwise it could
    // run as another fast render or be answered with a cached quick picture.
    is_fast_preview_ = false;
    quick_text_memo_.reset();
    cancel_slot("full_preview_timer");
    clear_image_cache();
    schedule_debounced_preview_ms(50);
  } catch (const std::exception& e) {
    warn(std::string("触发完整预览失败: ") + e.what());
  }
}

// Draws the saved picture in the middle of the canvas. All reasons to give up are tested before
// the canvas is emptied, so a false result from those tests leaves the screen as it was.
bool RasterInterferenceModule::restore_last_valid_preview() {
  try {
    if (canvas.empty() || !backup_.has_backup()) return false;
    auto [cw, ch] = canvas_size();
    auto fitted = backup_.fitted(cw, ch);
    if (!fitted) return false;
    auto& t = tk();
    t.run({canvas, "delete", "all"});
    // Deleting all items also removed the main image, so its id is forgotten and present_on_canvas
    // creates a new item.
    canvas_main_image_id.clear();
    present_image_on_canvas(*fitted, cw / 2, ch / 2, "center");
    return true;
  } catch (...) {
    return false;
  }
}

void RasterInterferenceModule::show_error_placeholder(const std::string& error_msg) {
  try {
    std::optional<std::pair<int, int>> size;
    // Without a canvas the size stays unset and the placeholder is built without one; drawing is
    // then skipped.
    if (!canvas.empty()) size = canvas_size();
    auto ph = build_error_placeholder(size, error_msg, get_font(14));
    if (canvas.empty()) return;
    tk().run({canvas, "delete", "all"});
    canvas_main_image_id.clear();
    present_image_on_canvas(ph.image, ph.center_x, ph.center_y, "center");
  } catch (...) {
  }
}

// ---- canvas display ----

std::pair<int, int> RasterInterferenceModule::canvas_size() const {
  if (canvas.empty()) return {0, 0};
  auto& t = tk();
  auto w = t.call({"winfo", "width", canvas});
  auto h = t.call({"winfo", "height", canvas});
  if (!w || !h) return {0, 0};
  return {to_int(w.value()), to_int(h.value())};
}

// Either the main window or the preview card can ask for the quicker filter; one of them is
// enough.
bool RasterInterferenceModule::fast_resample() const {
  return get_main_window().preview_fast_resample() || (simple_preview && simple_preview->preview_fast_resample);
}

// Read here because prepare_display works away from the UI thread and must not query widgets.
std::any RasterInterferenceModule::capture_display_state() {
  DesignerDisplayState state;
  std::tie(state.canvas_width, state.canvas_height) = canvas_size();
  state.zoom = zoom_factor;
  state.fast_resample = fast_resample();
  return state;
}

// On the worker: the fit display_image would make, from the canvas as it was
// when the render was asked for. A quick picture (scaled from its smaller
// source, cheaply) and a picture already of the canvas's size need none.
std::any RasterInterferenceModule::prepare_display(const imaging::ImagePtr& final_image,
                                                   const tools::RenderSnapshot& snapshot) {
  // The pointer form of any_cast gives null instead of throwing when the snapshot holds no display
  // state.
  const auto* state = std::any_cast<DesignerDisplayState>(&snapshot.display_state);
  if (!state || !final_image || final_image->empty() || designer::picture_source(final_image)) return {};
  if (state->canvas_width <= 1 || state->canvas_height <= 1) return {};
  auto p = display_placement(state->canvas_width, state->canvas_height, final_image->width(), final_image->height(),
                             state->zoom);
  if (!p || p->width <= 0 || p->height <= 0) return {};
  if (p->width == final_image->width() && p->height == final_image->height()) return {};
  DesignerDisplayFit fit;
  // Kept as a mark of identity: display_fitted compares this address with the picture it is given
  // and does not read through it.
  fit.picture = final_image.get();
  fit.width = p->width;
  fit.height = p->height;
  fit.fast_resample = state->fast_resample;
  fit.shown = std::make_shared<const imaging::Image>(imaging::resize(
      *final_image, p->width, p->height, fit.fast_resample ? imaging::Filter::Bilinear : imaging::Filter::Lanczos));
  return fit;
}

void RasterInterferenceModule::display_prepared(imaging::ImagePtr final_image, const std::any& prepared) {
  // An empty any turns into a null fit, and display_fitted then does the scaling itself.
  display_fitted(std::move(final_image), std::any_cast<DesignerDisplayFit>(&prepared));
}

void RasterInterferenceModule::display_image(imaging::ImagePtr image) { display_fitted(std::move(image), nullptr); }

// Shows a picture at the current zoom. Placement is worked out again here, because canvas and zoom
// may have changed since the worker prepared its fit.
void RasterInterferenceModule::display_fitted(imaging::ImagePtr image, const DesignerDisplayFit* fit) {
  if (canvas.empty() || !image) return;
  // Must come before the retry below, which goes ahead only if its picture is still the current
  // one.
  current_image = image;
  auto [cw, ch] = canvas_size();
  if (cw <= 1 || ch <= 1) {
    display_retry(image);
    return;
  }
  auto p = display_placement(cw, ch, image->width(), image->height(), zoom_factor);
  if (!p || p->width <= 0 || p->height <= 0) return;
  const bool fast = fast_resample();
  // The worker's fit serves while the canvas, the zoom and the resampling are
  // still those it was made for: the same resize of the same picture.
  const bool fit_serves = fit && fit->shown && fit->picture == image.get() && fit->width == p->width &&
                          fit->height == p->height && fit->fast_resample == fast;
  // A quick picture is scaled from the smaller picture it was enlarged from,
  // nearest-neighbour as a drag frame is: it stands for a moment only, until
  // the full-quality picture replaces it.
  const imaging::Image* source = designer::picture_source(image);
  // The cheapest fitting way wins. If the worker fitted a 1200x800 picture to 600x400 and the
  // placement is still 600x400 with the same filter, its result is drawn directly. If zooming has
  // since made that 900x600, the fit no longer matches and the picture is scaled here, from the
  // small source if it has one.
  if (p->width == image->width() && p->height == image->height())
    present_image_on_canvas(*image, p->x, p->y, "nw");
  else if (fit_serves)
    present_image_on_canvas(*fit->shown, p->x, p->y, "nw");
  else if (source)
    present_nearest_on_canvas(*source, p->width, p->height, p->x, p->y, "nw");
  else
    present_image_on_canvas(fitted_on_ui_thread(image, p->width, p->height, fast), p->x, p->y, "nw");
  // The four bounds go in as one list, since Tk expects them as a single option value.
  tk().run({canvas, "configure", "-scrollregion",
            ui::tk::Word::list({std::to_string(p->scroll_x0), std::to_string(p->scroll_y0),
                                std::to_string(p->scroll_x1), std::to_string(p->scroll_y1)})});
  try {
    if (simple_preview) simple_preview->current_image = image;
  } catch (...) {
  }
}

// Remembers the last resize, so showing the same picture again at the same size and filter costs
// nothing. The returned reference points into that single entry and is overwritten by the next
// different request.
const imaging::Image& RasterInterferenceModule::fitted_on_ui_thread(const imaging::ImagePtr& image, int width,
                                                                  int height, bool fast) {
  // The picture is held weakly, so the entry does not keep it alive. Once it is gone, lock gives
  // null and the entry no longer matches, even if a new picture has the same address.
  if (ui_fit_.picture.lock() != image || ui_fit_.width != width || ui_fit_.height != height ||
      ui_fit_.fast_resample != fast || ui_fit_.shown.empty()) {
    // The resize comes before the other fields change: if it throws, the old entry is still
    // consistent.
    ui_fit_.shown = imaging::resize(*image, width, height, fast ? imaging::Filter::Bilinear : imaging::Filter::Lanczos);
    ui_fit_.picture = image;
    ui_fit_.width = width;
    ui_fit_.height = height;
    ui_fit_.fast_resample = fast;
    ++ui_thread_fits_;
  }
  return ui_fit_.shown;
}

// Tries again after 50 ms while the canvas has no usable size. display_image leads back here if it
// is still too early, so the attempts go on until the canvas is ready, another picture takes over
// or the module is destroyed. The worker's fit is not carried along.
void RasterInterferenceModule::display_retry(imaging::ImagePtr image) {
  std::weak_ptr<int> alive = alive_;
  try {
    parent_timers_->after(50, [this, alive, image] {
      if (alive.expired() || destroyed()) return;
      // A picture that came meanwhile took its place: an older one never returns.
      if (current_image != image) return;
      display_image(image);
    });
  } catch (...) {
  }
}

void RasterInterferenceModule::present_image_on_canvas(const imaging::Image& shown, int x, int y,
                                                       const std::string& anchor) {
  if (shown.empty()) return;
  // The lambda captures by reference, which holds because present_on_canvas calls it before
  // returning.
  present_on_canvas(
      [&](const std::string& photo) { return ui::tk::put_photo(tk(), photo, shown, canvas_background()); }, x, y,
      anchor);
}

// Puts a picture on the canvas, reusing one Tk photo and one image item. The caller supplies how
// the pixels get into the named photo, so smooth and nearest-neighbour pictures share the item
// handling.
void RasterInterferenceModule::present_on_canvas(const std::function<Status(const std::string& photo)>& put_picture,
                                                 int x, int y, const std::string& anchor) {
  if (canvas.empty()) return;
  auto& t = tk();
  // A new picture ends the movable items of a region drag.
  cleanup_realtime_drag_objects();
  try {
    // The preview card's own picture goes: one main image on the canvas. Only
    // its item goes; the card's zoom and its detached window stay.
    if (simple_preview) simple_preview->drop_image_item(canvas_main_image_id);
    // The instance number keeps two open designers from drawing into the same Tk photo.
    if (canvas_photo_.empty()) canvas_photo_ = "kelvora_designer_" + std::to_string(instance_number());
    // The update further down changes just the picture and position, so an item with another
    // anchor, such as a centred placeholder before a normal preview, is deleted and created again.
    if (!canvas_main_image_id.empty() && canvas_main_image_anchor_ != anchor) {
      t.call({canvas, "delete", canvas_main_image_id});
      canvas_main_image_id.clear();
    }
    // The id may belong to an item that a "delete all" removed. Tk answers with empty text for an
    // unknown item, and a new one is then created.
    if (!canvas_main_image_id.empty() && t.run({canvas, "type", canvas_main_image_id}) != "image")
      canvas_main_image_id.clear();
    // The pixels are loaded before the item is changed; on failure the method leaves without
    // counting a frame or reporting a first picture.
    auto put = put_picture(canvas_photo_);
    if (!put) {
      warn("操作失败: " + put.message);
      return;
    }
    if (!canvas_main_image_id.empty()) {
      t.run({canvas, "itemconfigure", canvas_main_image_id, "-image", canvas_photo_});
      t.run({canvas, "coords", canvas_main_image_id, x, y});
    } else {
      canvas_main_image_id = t.run({canvas, "create", "image", x, y, "-image", canvas_photo_, "-anchor", anchor});
    }
    canvas_main_image_anchor_ = anchor;
    ++frames_presented_;
    services::report_first_picture();
  } catch (const std::exception& e) {
    warn(std::string("操作失败: ") + e.what());
  }
}

void RasterInterferenceModule::reset_zoom() {
  zoom_factor = 1.0;
  // The picture already held is placed and scaled again; nothing is rendered.
  if (current_image) display_image(current_image);
}

void RasterInterferenceModule::on_double_click() { reset_zoom(); }

// Maps a canvas point to picture pixels. The size comes from the photo if there is one, then from
// the shown picture, then from the configuration. A result of -1, -1 stands for no canvas or an
// error, so callers must test for it before using the point.
std::pair<int, int> RasterInterferenceModule::canvas_to_image_coords(double canvas_x, double canvas_y) const {
  try {
    if (canvas.empty()) return {-1, -1};
    int iw = 0, ih = 0;
    if (uploaded_image && !uploaded_image->empty()) {
      iw = uploaded_image->width();
      ih = uploaded_image->height();
    } else if (current_image) {
      iw = current_image->width();
      ih = current_image->height();
    } else {
      std::tie(iw, ih) = configured_canvas_size(designer_config());
    }
    auto [cw, ch] = canvas_size();
    return designer::canvas_to_image_coords(canvas_x, canvas_y, cw, ch, iw, ih, zoom_factor);
  } catch (...) {
    return {-1, -1};
  }
}

}  // namespace kelvora::designer
