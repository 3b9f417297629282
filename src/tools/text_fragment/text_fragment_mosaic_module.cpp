/*
 * Takes a preview from request to screen and decides what may be kept from it. The UI thread
 * freezes its state in capture_render_state, generate_image renders from that copy and parks the
 * by-products in pending_, and display_image collects them when that very picture is shown.
 * Counters in drops, raised whenever a control discards a product, are compared with their values
 * at the snapshot, so a slow render cannot bring back something outdated. During a drag no render
 * is scheduled; an overlay frame is drawn instead. render_now follows the same path synchronously
 * and ends in a plain fallback picture if it fails.
 */
#include "tools/text_fragment/text_fragment_mosaic_module.hpp"

#include <algorithm>

#include "core/random.hpp"
#include "imaging/convert.hpp"
#include "services/logging/logger.hpp"
#include "services/logging/silent_failures.hpp"
#include "tools/text_fragment/core/glyph_image.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::text_fragment {

namespace {
constexpr const char* kTag = "文字错觉拼接";

// What one render reads, frozen on the UI thread.
struct RenderState {
  RenderInput input;
  // The counters as they stood at the snapshot; display_image compares them with the current ones.
  DropCounters drops;
  // Shared ownership keeps the font cache alive for as long as a render holds this state.
  std::shared_ptr<FontCache> fonts;
};
using RenderStatePtr = std::shared_ptr<const RenderState>;
}  // namespace

TextFragmentMosaicModule::TextFragmentMosaicModule(const std::string& design, const std::string& function,
                                                   tools::ModuleHostWindow& window)
    : BaseAlgorithmModule(design, function, window) {
  show_perspective_handles = true;
  config = default_config();
  module_name = "text_fragment_mosaic";
  // The framework's picture cache would hand back a picture made under
  // another position or quad: this tool keeps its own caches of the costly
  // stages instead (capture_render_state_key makes every key new).
  cache_max_size = 1;
}

tools::ModuleFactory TextFragmentMosaicModule::factory() {
  return [](const std::string& design, const std::string& function,
            tools::ModuleHostWindow& window) -> std::shared_ptr<tools::HostedModule> {
    auto m = BaseAlgorithmModule::create<TextFragmentMosaicModule>(design, function, window);
    // The timer holds a plain pointer because an owning one, stored in the module's own slot,
    // would keep the module alive. The first picture is due at 150 ms, before the canvas set-up at
    // 200 ms.
    m->set_slot_timer("initial_preview_timer", 150, [m = m.get()] { m->initial_preview_update(); });
    m->set_slot_timer("canvas_setup_timer", 200, [m = m.get()] { m->setup_canvas_events(); });
    return m;
  };
}

void TextFragmentMosaicModule::create_controls() {
  create_core_controls();
  create_fragment_controls();
  create_perspective_controls();
  // Comes last, when the widgets of all three cards exist.
  refresh_render_mode_controls();
}

// ---------------------------------------------------------------- rendering

std::any TextFragmentMosaicModule::capture_render_state() {
  auto s = std::make_shared<RenderState>();
  s->input.config = config.snapshot();
  s->input.text_x = text_x;
  s->input.text_y = text_y;
  s->input.show_handles = show_perspective_handles;
  s->input.quad = perspective_points;
  s->input.backdrop = uploaded_image;
  s->input.background_cache = cached_background;
  s->input.text_layer_cache = cached_text_fragment;
  s->input.preview_quality = preview_quality;
  s->drops = drops;
  s->fonts = fonts_;
  // The conversion matters: std::any remembers the exact type, and generate_image asks for
  // RenderStatePtr, not for a pointer to a mutable RenderState.
  return RenderStatePtr(std::move(s));
}

// Keys run "1", "2", "3" and so on, so two snapshots with equal settings still differ.
std::string TextFragmentMosaicModule::capture_render_state_key() { return std::to_string(++snapshot_counter_); }

// May run on a worker, so it reads the captured copy and not the UI thread's members. What it
// shares is the atomic render count, pending_ under its mutex, and the font cache. A failed clean
// render returns null, whereas an exception from a preview render goes on to the caller.
tools::ImagePtr TextFragmentMosaicModule::generate_image(const tools::RenderSnapshot& snapshot) {
  ++renders_started_;
  const RenderStatePtr* captured = snapshot.state<RenderStatePtr>();
  // A local copy, because the captured state is const and its configuration is replaced below.
  // Without a captured state the defaults are used.
  RenderState state;
  if (captured && *captured) state = **captured;
  // The snapshot's own configuration takes precedence over the one captured beside it.
  state.input.config = snapshot.cfg();
  FontCache& fonts = state.fonts ? *state.fonts : *fonts_;
  Random& rng = thread_standard_random();
  if (snapshot.clean) {
    // Export and batch items: the export road (fresh layer, no records).
    try {
      return render_export(state.input, fonts, rng);
    } catch (const std::exception& e) {
      services::warning(std::string("导出图渲染失败: ") + e.what(), kTag);
      return nullptr;
    }
  }
  PreviewResult r = render_preview(state.input, fonts, rng);
  tools::ImagePtr image = r.image;
  if (r.force_pattern_preview) tools::mark_force_pattern_preview(image);
  std::lock_guard lk(pending_mu_);
  // Pictures that were released without being displayed leave their products behind; this clears
  // them out before the next entry is added.
  std::erase_if(pending_, [](const auto& e) { return e.second.image.expired(); });
  // The address is only the key. The weak pointer beside it neither keeps the picture alive nor
  // lets a new picture at a reused address pass for the old one.
  pending_[image.get()] = Pending{image, std::move(r.products), state.drops};
  return image;
}

void TextFragmentMosaicModule::display_image(tools::ImagePtr image) {
  BaseAlgorithmModule::display_image(image);
  // Counted even for a null picture or one shown again, as a static release frame must not cover
  // anything displayed after it was requested.
  ++pictures_displayed_;
  if (!image) return;
  // The entry is moved out so that adoption runs without the lock. update_preview below can fall
  // back to a synchronous render, which takes the same non-recursive mutex in generate_image.
  std::optional<Pending> waiting;
  {
    std::lock_guard lk(pending_mu_);
    auto it = pending_.find(image.get());
    if (it != pending_.end() && it->second.image.lock() == image) {
      waiting = std::move(it->second);
      pending_.erase(it);
    }
  }
  // The fallback picture, or one whose products were already taken, has no entry and changes no
  // cache.
  if (!waiting) return;
  // If the quad counter was 3 at the snapshot and a reset has since made it 4, the products tied
  // to the quad are left out.
  const RenderProducts p = adoptable_products(std::move(waiting->products), waiting->drops, drops);
  // An absent product leaves the present cache entry in place.
  if (p.background) cached_background = p.background;
  if (p.text_layer) cached_text_fragment = p.text_layer;
  if (p.prewarp_text) {
    // New records: the drag overlay's proxies are rebuilt from them (its items stay until the release).
    invalidate_drag_overlay_cache(false);
    // These records describe one and the same layer, so they are replaced together.
    prewarp_text = p.prewarp_text;
    prewarp_src_points = p.prewarp_src_points;
    last_text_layer = p.last_text_layer;
    last_text_is_advanced = p.last_text_is_advanced;
  }
  if (p.text_bounds) text_bounds = p.text_bounds;
  ++pictures_adopted_;
  if (p.first_quad && !perspective_points && show_perspective_handles) {
    // This picture laid the text out unwarped to find where it stands; from
    // now on every render (the export's too) warps it into the quad fitted
    // around it. The screen follows at once, so that it shows what an
    // export writes (a drag's release renders anyway).
    perspective_points = p.first_quad;
    if (!is_dragging && !is_dragging_perspective) update_preview();
  }
}

// A null picture and an exception, including one from display_image, both lead to the fallback
// picture.
void TextFragmentMosaicModule::render_now() {
  try {
    auto image = generate_image(make_snapshot(false));
    if (image) {
      display_image(image);
      return;
    }
  } catch (const std::exception& e) {
    services::warning(std::string("预览渲染失败: ") + e.what(), kTag);
  }
  create_fallback_preview();
}

void TextFragmentMosaicModule::create_fallback_preview() {
  try {
    const auto [w, h] = canvas_size(config.snapshot());
    imaging::Image img = imaging::Image::create(imaging::Mode::RGBA, w, h, cv::Scalar(240, 240, 240, 255));
    const std::string message = "请输入文字内容";
    // The font library's face, as every Chinese text of the window; the
    // look-up's Chinese face when the library has none.
    const int size = std::max(1, std::min(w, h) / 20);
    // An 800 by 600 canvas gives 600 / 20 = 30; the lower limit of 1 covers sides under 20 pixels.
    services::TextFontPtr font = get_font(size);
    if (!font) font = fonts_->font("", size, message);
    if (font) {
      // Rendered once just to measure it: ink 210 wide on an 800 canvas starts at 400 - 105 = 295.
      const auto ink = font->render_text(message);
      draw_lines(img, *font, message, w / 2 - ink.width() / 2, h / 2 - ink.height() / 2, 0, {128, 128, 128});
      img = imaging::flatten(img, {240, 240, 240});
    }
    display_image(std::make_shared<const imaging::Image>(std::move(img)));
  } catch (...) {
    // The last resort uses a fixed size and no text, so it depends on neither the configuration
    // nor a font.
    display_image(std::make_shared<const imaging::Image>(
        imaging::Image::create(imaging::Mode::RGB, 800, 600, cv::Scalar(245, 245, 245))));
  }
}

void TextFragmentMosaicModule::initial_preview_update() {
  render_now();
  if (show_perspective_handles) redraw_handles_later(100);
}

void TextFragmentMosaicModule::redraw_handles_later(int ms) {
  set_slot_timer("handles_timer", ms, [this] { ensure_handles_overlay(); });
}

// ---------------------------------------------------------------- scheduling

void TextFragmentMosaicModule::schedule_debounced_preview(int delay_ms) {
  // While dragging, the requested delay is ignored. With the initial interval of 1/60 s, a call 10
  // ms after the last frame is dropped and one after 20 ms draws.
  if (is_dragging || is_dragging_perspective) {
    const double now = clock().now();
    if (now - last_drag_update_time < drag_update_interval) return;
    last_drag_update_time = now;
    update_drag_preview();
    return;  // the drag overlays follow the pointer; the render comes at the release
  }
  preview_quality = "normal";
  BaseAlgorithmModule::schedule_debounced_preview(delay_ms);
}

void TextFragmentMosaicModule::update_preview() {
  try {
    BaseAlgorithmModule::update_preview();
    // The handles are redrawn 50 ms later, and only if a Tk interpreter exists to draw on.
    if (show_perspective_handles && perspective_points && ui::tk::Tk::current()) redraw_handles_later(50);
  } catch (...) {
    try {
      render_now();
    } catch (const std::exception& e) {
      services::log_silent_failure(e, "text_fragment.update_preview");
    }
  }
}

// ---------------------------------------------------------------- showing

void TextFragmentMosaicModule::show() {
  if (!current_image) {
    try {
      render_now();
    } catch (...) {
    }
  }
  auto& t = tk();
  if (design_frame)
    (void)t.call({"grid", design_frame->path(), "-row", 0, "-column", 0, "-sticky", "nsew", "-padx", 8, "-pady", 8});
  if (function_frame)
    (void)t.call({"grid", function_frame->path(), "-row", 0, "-column", 0, "-sticky", "nsew", "-padx", 4, "-pady", 4});
  // Must be set before the canvas timer fires, since setup_canvas_events retries only while the
  // tool is visible.
  is_visible = true;
  safe_update_preview();
  set_slot_timer("canvas_setup_timer", 100, [this] { setup_canvas_events(); });
}

void TextFragmentMosaicModule::safe_update_preview() {
  try {
    if (current_image) {
      // Showing the existing picture again avoids a render when the user returns to the tool.
      display_image(current_image);
      if (show_perspective_handles && perspective_points) redraw_handles_later(50);
    } else {
      update_preview();
    }
  } catch (...) {
    try {
      update_preview();
    } catch (const std::exception& e) {
      services::log_silent_failure(e, "text_fragment.show");
    }
  }
}

// Slots are chosen by suffix: "handles_timer" is cancelled, while a slot named without "_timer" is
// passed over by this loop. New delays therefore need that ending.
void TextFragmentMosaicModule::pause_for_switch() {
  BaseAlgorithmModule::pause_for_switch();
  // A switch away stops every timer of the tool, the canvas retry included.
  for (const auto& name : pending_slots())
    if (name.size() > 6 && name.compare(name.size() - 6, 6, "_timer") == 0) cancel_slot(name);
}

// ---------------------------------------------------------------- canvas

std::string TextFragmentMosaicModule::find_canvas() {
  try {
    if (simple_preview) return simple_preview->canvas();
    return canvas;
  } catch (...) {
    return {};
  }
}

void TextFragmentMosaicModule::setup_canvas_events() {
  try {
    // Looked up anew on each attempt; an empty name means no canvas yet.
    canvas = find_canvas();
    if (!canvas.empty()) {
      bind_canvas_events();
      return;
    }
    // The canvas may not exist yet: look again while the tool is on screen.
    if (is_visible && !destroyed()) set_slot_timer("canvas_retry_timer", 500, [this] { setup_canvas_events(); });
  } catch (...) {
  }
}


// ---------------------------------------------------------------- products

void TextFragmentMosaicModule::drop_text_layer() {
  // Clearing the entry alone would not do: a render started earlier could put the old layer back
  // when its picture is displayed. Raising the counter prevents that.
  cached_text_fragment.reset();
  ++drops.text_layer;
}

void TextFragmentMosaicModule::set_text_layer_value(const std::string& key, tools::Json value, int delay_ms) {
  // The value is stored before the preview is requested, so the next snapshot has the new setting
  // and no cached layer.
  config.set(key, std::move(value));
  drop_text_layer();
  schedule_debounced_preview(delay_ms);
}

void TextFragmentMosaicModule::drop_perspective_points() {
  perspective_points.reset();
  // The bounds belong to the same layout as the quad, and one counter covers both.
  text_bounds.reset();
  ++drops.quad;
}

void TextFragmentMosaicModule::drop_background() {
  // Works like drop_text_layer, with a counter of its own so that a text layer still in progress
  // remains usable.
  cached_background.reset();
  ++drops.background;
}

}  // namespace kelvora::text_fragment
