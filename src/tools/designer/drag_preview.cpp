// What the designer simplifies while the primary button is held on its
// canvas: lowered effects, cheap frames made on the UI thread, the movable
// items of a region drag, the drag caches and the memory clean-ups.
//
// Everything here runs on the UI thread. The drag pattern cache is the
// module's `drag_cache`: renders get a copy of it with their snapshot and hand
// their changes back through RenderEffects (apply_drag_cache_update), so the
// worker never touches it, nor the canvas.
#include "tools/designer/raster_interference_module.hpp"

#include "imaging/convert.hpp"
#include "imaging/resample.hpp"
#include "tools/designer/core/geometry/designer_warp_hooks.hpp"
#include "raster/geometry/fast_perspective_warp.hpp"
#include "raster/geometry/handle_overlay.hpp"
#include "services/logging/logger.hpp"
#include "ui/tk/photo.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <optional>
#include <vector>


namespace kelvora::designer {

namespace {

using imaging::Image;
namespace geo = raster::geometry;

std::shared_ptr<const Clock> unowned_clock(const Clock& c) {
  return std::shared_ptr<const Clock>(std::shared_ptr<const Clock>{}, &c);
}

// The box of the pixels that are not fully transparent; the whole picture
// when it has no alpha. Empty for a picture that is transparent throughout.
cv::Rect visible_box(const Image& img) {
  if (img.mode != imaging::Mode::RGBA && img.mode != imaging::Mode::LA) return {0, 0, img.width(), img.height()};
  cv::Mat alpha;
  cv::extractChannel(img.mat, alpha, img.mat.channels() - 1);
  return cv::boundingRect(alpha);
}

}  // namespace

// ---- seams ----

const Clock& RasterInterferenceModule::drag_clock() const { return drag_clock_ ? *drag_clock_ : clock(); }

void RasterInterferenceModule::set_drag_clock(std::shared_ptr<const Clock> c) {
  drag_clock_ = std::move(c);
  drag_monitor_.set_clock(unowned_clock(drag_clock()));
}

void RasterInterferenceModule::set_rss_reader(std::shared_ptr<services::RssReader> reader) {
  rss_reader_ = std::move(reader);
  drag_monitor_.set_rss(rss_reader_);
}

services::MemoryOptimizer* RasterInterferenceModule::memory_monitor() const {
  return memory_monitor_set_ ? memory_monitor_ : &services::memory_optimizer();
}

// ---- simplifications on and off ----

void RasterInterferenceModule::enable_ultra_smooth_drag() {
  ultra_drag_mode_ = true;
  drag_effects_.lower(designer_config());
  is_fast_preview_ = true;
  // The press time of the drag monitor's duration check.
  drag_monitor_.set_clock(unowned_clock(drag_clock()));
  drag_monitor_.set_rss(rss_reader_);
  drag_monitor_.press();
  sync_framework_config();
}

void RasterInterferenceModule::disable_ultra_smooth_drag() {
  try {
    ultra_drag_mode_ = false;
    disable_emergency_performance_mode();
    ultra_memory_cleanup();
    drag_effects_.restore(designer_config());
    drag_monitor_.release();
    is_fast_preview_ = false;
    trigger_full_preview();
  } catch (const std::exception& e) {
    warn(std::string("操作失败: ") + e.what());
  }
}

bool RasterInterferenceModule::enable_perspective_realtime_drag() {
  if (warp.perspective_mode && warp.perspective_points.size() == 4) {
    perspective_drag_mode_ = true;
    return true;
  }
  return false;
}

void RasterInterferenceModule::disable_perspective_realtime_drag() { perspective_drag_mode_ = false; }

// ---- layers and geometry of the frames ----

designer::WarpGeometry RasterInterferenceModule::drag_geometry() const {
  designer::WarpGeometry g = warp;
  g.pattern_rect = pattern_rect;
  return g;
}

std::optional<Image> RasterInterferenceModule::generate_embedded_pattern_with_text(int w, int h) {
  try {
    sync_framework_config();
    // Made on this thread, never superseded: seq 0 carries no generation stamp.
    const designer::RenderContext ctx = make_render_context(make_snapshot(false), false);
    designer::Compositor comp(ctx);
    ++drag_layers_generated_;
    return comp.generate_embedded_pattern_with_text(w, h, 1.0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- arc frame ----

void RasterInterferenceModule::update_arc_preview_lightweight() {
  try {
    if (is_dragging_arc)
      apply_arc_transform_only();
    else
      update_preview_immediately();
  } catch (...) {
    try {
      update_preview();
    } catch (...) {
    }
  }
}

void RasterInterferenceModule::apply_arc_transform_only() {
  try {
    if (!warp.perspective_mode || warp.perspective_points.size() != 4 || !warp.arc_enabled ||
        warp.arc_control_points.size() != 4 || !pattern_rect || !uploaded_image || uploaded_image->empty()) {
      update_preview();
      return;
    }
    const int w = pattern_rect->width, h = pattern_rect->height;
    imaging::ImagePtr layer;
    if (is_pattern_cache_valid(w, h)) {
      layer = drag_cache->layer;  // immutable: shared, not copied
    } else {
      auto made = generate_embedded_pattern_with_text(w, h);
      if (!made) {
        update_preview_immediately();
        return;
      }
      layer = std::make_shared<const Image>(std::move(*made));
      cache_pattern_components(layer, w, h);
    }
    const geometry::GridQuality quality{geometry::kGridQuick, true, false};
    const std::optional<Image> curved =
        geometry::apply_arc_grid_transform(*layer, w, h, geometry::warp_geometry_of(drag_geometry()),
                                      geo::Size{uploaded_image->width(), uploaded_image->height()}, quality,
                                      grid_caches_.get());
    if (!curved) {
      update_preview_immediately();
      return;
    }
    if (!cached_drag_base_)
      cached_drag_base_ = std::make_shared<const Image>(
          uploaded_image->mode == imaging::Mode::RGBA ? uploaded_image->clone()
                                                      : imaging::convert(*uploaded_image, imaging::Mode::RGBA));
    // frame = the drag base with the curved layer composited over it, in a reused buffer.
    Image& frame = drag_frame_buf_;
    frame.mode = imaging::Mode::RGBA;
    cached_drag_base_->mat.copyTo(frame.mat);
    imaging::alpha_composite_at(frame, *curved, 0, 0);
    if (quick_display_to_canvas(frame)) return;
    try {
      display_image(std::make_shared<const Image>(frame.clone()));
    } catch (...) {
      update_preview_immediately();
    }
  } catch (...) {
    try {
      update_preview_immediately();
    } catch (...) {
    }
  }
}

// ---- perspective frame ----

std::optional<Image> RasterInterferenceModule::generate_fast_perspective_preview() {
  try {
    if (!uploaded_image || uploaded_image->empty() || warp.perspective_points.size() != 4 || !pattern_rect)
      return std::nullopt;
    // A fresh layer at the region's current size: a corner drag changes it at every event.
    auto layer = generate_embedded_pattern_with_text(pattern_rect->width, pattern_rect->height);
    if (!layer) return std::nullopt;
    const geo::WarpGeometry g = geometry::warp_geometry_of(drag_geometry());
    return geo::apply_fast_perspective_transform(*uploaded_image, *layer, g.perspective_points,
                                                 geometry::bulge_settings_of(warp));
  } catch (...) {
    return std::nullopt;
  }
}

void RasterInterferenceModule::update_perspective_visual_feedback() {
  try {
    if (canvas.empty() || warp.perspective_points.size() != 4) return;
    const geo::WarpGeometry g = geometry::warp_geometry_of(drag_geometry());
    const geo::Rect box = g.pattern_rect.value_or(geo::Rect{});
    std::optional<Image> frame;
    if (uploaded_image) frame = generate_fast_perspective_preview();
    if (frame) {
      if (should_draw_edit_overlay()) *frame = geo::draw_selection_box(*frame, g, warp.perspective_mode, box);
      quick_display_to_canvas(*frame);
      return;
    }
    // No frame: the last full render with the handles at their new places.
    if (current_image && !current_image->empty()) {
      Image copy = current_image->clone();
      if (should_draw_edit_overlay()) copy = geo::draw_selection_box(copy, g, warp.perspective_mode, box);
      quick_display_to_canvas(copy);
    }
  } catch (...) {
    // The canvas keeps what it shows.
  }
}

// ---- quick display ----

bool RasterInterferenceModule::quick_display_to_canvas(const Image& image) {
  try {
    if (canvas.empty() || image.empty()) return false;
    auto [cw, ch] = canvas_size();
    if (cw < 2 || ch < 2) return false;
    int rw = image.width(), rh = image.height();
    if (config_flag(designer_config(), "use_uploaded_image", false) && uploaded_image && !uploaded_image->empty()) {
      rw = uploaded_image->width();
      rh = uploaded_image->height();
    }
    const double s = std::min(static_cast<double>(cw) / rw, static_cast<double>(ch) / rh) * zoom_factor;
    if (!(s > 0)) return false;
    const int nw = static_cast<int>(image.width() * s), nh = static_cast<int>(image.height() * s);
    if (nw <= 0 || nh <= 0) return false;
    // current_image stays the last full preview: exports and later displays use it.
    present_nearest_on_canvas(image, nw, nh, std::max(0, (cw - nw) / 2), std::max(0, (ch - nh) / 2), "nw");
    try {
      tk().update_idletasks();
    } catch (const std::exception& e) {
      warn(std::string("操作失败: ") + e.what());
    }
    return true;
  } catch (...) {
    return false;
  }
}

ui::tk::Rgb RasterInterferenceModule::canvas_background() const {
  ui::tk::Rgb bg{0xF0, 0xF0, 0xF0};
  if (!canvas.empty())
    if (auto text = tk().call({canvas, "cget", "-background"})) {
      // A white canvas turns light grey with its first picture: a picture
      // made opaque before that must already be made on the grey, or it
      // shows on a background it was not made for.
      const std::string& name = text.value();
      if (name == "white" || name == "#ffffff" || name == "#FFFFFF") {
        tk().call({canvas, "configure", "-background", "#f0f0f0"});
        return bg;
      }
      if (auto parsed = ui::tk::parse_hex_colour(name)) bg = parsed.value();
    }
  return bg;
}

namespace {

// nearest_opaque's rows: an RGB or RGBA picture resized to nw × nh with
// nearest-neighbour sampling (the imaging library's pixel choice) and made
// opaque on `bg` as the photo bridge does, as 4-byte RGBA pixels with every
// alpha 255, rows `pitch` bytes apart.
void nearest_opaque_rows(const Image& image, int nw, int nh, ui::tk::Rgb bg, uint8_t* dst, size_t pitch) {
  const int iw = image.width(), ih = image.height();
  const int n = image.mat.channels();
  const double sx = double(iw) / nw, sy = double(ih) / nh;
  std::vector<int> columns(static_cast<size_t>(nw));
  for (int x = 0; x < nw; ++x) columns[size_t(x)] = std::min(iw - 1, int((x + 0.5) * sx));
  const int bgc[3] = {bg.r, bg.g, bg.b};
  std::optional<imaging::RgbxRowGather> rgb;
  if (n == 3) rgb.emplace(columns.data(), nw, iw);
  int last_source_row = -1;
  for (int y = 0; y < nh; ++y) {
    const int source_row = std::min(ih - 1, int((y + 0.5) * sy));
    uint8_t* d = dst + static_cast<size_t>(y) * pitch;
    // An enlargement repeats source rows: the row made last is copied whole.
    if (source_row == last_source_row) {
      std::memcpy(d, d - pitch, static_cast<size_t>(nw) * 4);
      continue;
    }
    last_source_row = source_row;
    const uint8_t* s = image.mat.ptr<uint8_t>(source_row);
    if (rgb) {
      (*rgb)(s, d);
      continue;
    }
    for (int x = 0; x < nw; ++x, d += 4) {
      const uint8_t* p = s + 4 * columns[size_t(x)];
      const int a = p[3];
      if (a == 255) {
        d[0] = p[0];
        d[1] = p[1];
        d[2] = p[2];
      } else {
        for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>((p[c] * a + bgc[c] * (255 - a) + 127) / 255);
      }
      d[3] = 255;
    }
  }
}

}  // namespace

// The picture resized to nw × nh with nearest-neighbour sampling and made
// opaque on `bg` as the photo bridge does, in one pass into a reused buffer:
// what Tk gets is the same as from resize followed by put_photo's flattening.
// An RGB or RGBA picture comes out as RGBA with every alpha 255.
Image RasterInterferenceModule::nearest_opaque(const Image& image, int nw, int nh, ui::tk::Rgb bg) {
  if (image.mode != imaging::Mode::RGBA && image.mode != imaging::Mode::RGB)
    return imaging::resize(image, nw, nh, imaging::Filter::Nearest);
  quick_display_buf_.create(nh, nw, CV_8UC4);
  nearest_opaque_rows(image, nw, nh, bg, quick_display_buf_.data, quick_display_buf_.step[0]);
  return Image::wrap(imaging::Mode::RGBA, quick_display_buf_);
}

// nearest_opaque's picture on the canvas, written by the resize straight into
// the photo's own pixels (no picture between them, no copy in Tk).
void RasterInterferenceModule::present_nearest_on_canvas(const Image& image, int nw, int nh, int x, int y,
                                                        const std::string& anchor) {
  if (image.mode != imaging::Mode::RGBA && image.mode != imaging::Mode::RGB) {
    present_image_on_canvas(nearest_opaque(image, nw, nh, canvas_background()), x, y, anchor);
    return;
  }
  const ui::tk::Rgb bg = canvas_background();
  present_on_canvas(
      [&](const std::string& photo) {
        return ui::tk::fill_photo_opaque(tk(), photo, nw, nh, [&](uint8_t* rgba, size_t pitch) {
          nearest_opaque_rows(image, nw, nh, bg, rgba, pitch);
        });
      },
      x, y, anchor);
}

// ---- movable items of a region drag ----

std::string RasterInterferenceModule::drag_photo_name(const char* role) const {
  return "kelvora_designer_drag_" + std::string(role) + "_" + std::to_string(instance_number());
}

bool RasterInterferenceModule::enable_realtime_drag_mode() {
  try {
    if (!realtime_drag_enabled_ || canvas.empty() || !uploaded_image || uploaded_image->empty() || !pattern_rect)
      return false;
    prepare_realtime_drag_layers();
    return true;
  } catch (...) {
    return false;
  }
}

void RasterInterferenceModule::prepare_realtime_drag_layers() {
  const designer::PatternRect r = *pattern_rect;
  auto layer = generate_embedded_pattern_with_text(r.width, r.height);
  if (!layer) return;
  auto pos = image_to_canvas_coords(r.x, r.y, r.width, r.height);
  if (!pos) return;
  try {
    display_base_image_to_canvas(*uploaded_image);
    display_pattern_to_canvas(*layer, (*pos)[0], (*pos)[1]);
  } catch (...) {
    // The drag goes on through rendered previews.
  }
}

std::optional<std::array<double, 4>> RasterInterferenceModule::image_to_canvas_coords(double x, double y, double w,
                                                                                      double h) const {
  try {
    if (canvas.empty() || !current_image || current_image->empty()) return std::nullopt;
    auto [cw, ch] = canvas_size();
    if (cw < 2 || ch < 2) return std::nullopt;
    double rw = current_image->width(), rh = current_image->height();
    if (config_flag(designer_config(), "use_uploaded_image", false) && uploaded_image && !uploaded_image->empty()) {
      rw = uploaded_image->width();
      rh = uploaded_image->height();
    }
    const double s = std::min(cw / rw, ch / rh) * zoom_factor;
    const double ox = (cw - rw * s) / 2.0, oy = (ch - rh * s) / 2.0;
    return std::array<double, 4>{ox + x * s, oy + y * s, w * s, h * s};
  } catch (...) {
    return std::nullopt;
  }
}

void RasterInterferenceModule::delete_canvas_item(std::string& id) {
  if (id.empty()) return;
  const std::string gone = std::move(id);
  id.clear();
  if (!canvas.empty()) (void)tk().call({canvas, "delete", gone});
}

void RasterInterferenceModule::display_base_image_to_canvas(const Image& photo) {
  if (canvas.empty() || photo.empty()) return;
  delete_canvas_item(canvas_base_image_id_);
  auto [cw, ch] = canvas_size();
  if (cw < 2 || ch < 2) return;
  const double s =
      std::min(static_cast<double>(cw) / photo.width(), static_cast<double>(ch) / photo.height()) * zoom_factor;
  const int nw = static_cast<int>(photo.width() * s), nh = static_cast<int>(photo.height() * s);
  if (nw <= 0 || nh <= 0) return;
  auto& t = tk();
  const Image shown = imaging::resize(photo, nw, nh, imaging::Filter::Lanczos);
  const ui::tk::Rgb bg = canvas_background();
  const std::string name = drag_photo_name("base");
  if (auto put = ui::tk::put_photo(t, name, shown, bg); !put) throw std::runtime_error(put.message);
  canvas_base_image_id_ = t.run({canvas, "create", "image", std::max(0, (cw - nw) / 2), std::max(0, (ch - nh) / 2),
                                 "-image", name, "-anchor", "nw"});
  // Above the main preview item (and whatever else is on the canvas).
  (void)t.call({canvas, "raise", canvas_base_image_id_});
}

void RasterInterferenceModule::display_pattern_to_canvas(const Image& layer, double cx, double cy) {
  if (canvas.empty() || layer.empty()) return;
  delete_canvas_item(canvas_pattern_id_);
  auto [cw, ch] = canvas_size();
  if (cw < 2 || ch < 2) return;
  double rw = layer.width(), rh = layer.height();
  if (config_flag(designer_config(), "use_uploaded_image", false) && uploaded_image && !uploaded_image->empty()) {
    rw = uploaded_image->width();
    rh = uploaded_image->height();
  } else if (current_image && !current_image->empty()) {
    rw = current_image->width();
    rh = current_image->height();
  }
  const double s = std::min(cw / rw, ch / rh) * zoom_factor;
  const int nw = std::max(1, static_cast<int>(layer.width() * s));
  const int nh = std::max(1, static_cast<int>(layer.height() * s));
  Image shown = imaging::resize(layer, nw, nh, imaging::Filter::Nearest);
  try {
    if (current_image && !current_image->empty()) save_valid_preview(*current_image);
  } catch (...) {
  }
  // Pixels reach Tk opaque: the item shows the layer's visible box only (its
  // transparent margin would otherwise hide the photo item under it).
  const cv::Rect vis = visible_box(shown);
  if (vis.empty()) return;
  pattern_item_dx_ = vis.x;
  pattern_item_dy_ = vis.y;
  if (vis.width != shown.width() || vis.height != shown.height())
    shown = Image::wrap(shown.mode, shown.mat(vis).clone());
  auto& t = tk();
  const ui::tk::Rgb bg = canvas_background();
  const std::string name = drag_photo_name("pattern");
  if (auto put = ui::tk::put_photo(t, name, shown, bg); !put) throw std::runtime_error(put.message);
  canvas_pattern_id_ =
      t.run({canvas, "create", "image", cx + pattern_item_dx_, cy + pattern_item_dy_, "-image", name, "-anchor", "nw"});
  (void)t.call({canvas, "raise", canvas_pattern_id_});
}

bool RasterInterferenceModule::move_pattern_on_canvas(double cx, double cy) {
  try {
    if (canvas.empty() || canvas_pattern_id_.empty()) return false;
    auto& t = tk();
    // A picture presented since the press removed the item.
    auto type = t.call({canvas, "type", canvas_pattern_id_});
    if (!type || type.value() != "image") {
      canvas_pattern_id_.clear();
      return false;
    }
    if (!t.call({canvas, "coords", canvas_pattern_id_, cx + pattern_item_dx_, cy + pattern_item_dy_})) return false;
    t.update_idletasks();
    return true;
  } catch (...) {
    return false;
  }
}

void RasterInterferenceModule::sync_sliders_without_callback(int x, int y) {
  try {
    if (panel_) panel_->set_position_holders(x, y);
  } catch (...) {
  }
}

void RasterInterferenceModule::cleanup_realtime_drag_objects() {
  if (canvas_pattern_id_.empty() && canvas_base_image_id_.empty()) return;
  try {
    delete_canvas_item(canvas_pattern_id_);
  } catch (...) {
  }
  try {
    delete_canvas_item(canvas_base_image_id_);
  } catch (...) {
  }
  canvas_pattern_id_.clear();
  canvas_base_image_id_.clear();
}

void RasterInterferenceModule::clear_canvas_objects() {
  if (canvas_pattern_id_.empty() && canvas_base_image_id_.empty()) return;
  try {
    cleanup_realtime_drag_objects();
    tk().update_idletasks();
  } catch (...) {
  }
}

// ---- drag pattern cache ----

std::string RasterInterferenceModule::get_pattern_cache_key(int w, int h) const {
  try {
    return drag_cache_key(designer_config(), w, h);
  } catch (...) {
    return {};
  }
}

bool RasterInterferenceModule::is_pattern_cache_valid(int w, int h) const {
  try {
    if (!drag_cache || !drag_cache->layer) return false;
    const std::string key = get_pattern_cache_key(w, h);
    return !key.empty() && key == drag_cache->key;
  } catch (...) {
    return false;
  }
}

void RasterInterferenceModule::cache_pattern_components(imaging::ImagePtr layer, int w, int h) {
  try {
    clear_pattern_cache();
    // Only a drag fills the cache; any store outside one just empties it.
    if (!drag_mode || !layer) return;
    const std::string key = get_pattern_cache_key(w, h);
    if (key.empty()) return;
    drag_cache = designer::DragLayerCache{key, std::move(layer)};
  } catch (...) {
  }
}

void RasterInterferenceModule::apply_drag_cache_update(const designer::DragCacheUpdate& update) {
  if (!update.layer) {
    // A render outside a drag: the cache holds nothing of use any more. The
    // movable items stay until a new picture is presented.
    drag_cache.reset();
    return;
  }
  // A render during a drag stored its layer. Applied only while the drag
  // still lasts (the release may have come first), under the key it was made for.
  clear_pattern_cache();
  if (drag_mode && !update.key.empty()) drag_cache = designer::DragLayerCache{update.key, update.layer};
}

void RasterInterferenceModule::clear_pattern_cache() {
  drag_cache.reset();
  clear_canvas_objects();
}

// ---- memory clean-ups ----

void RasterInterferenceModule::smart_cache_clear() {
  try {
    const double now = drag_clock().now();
    if (!last_memory_check_ || now - *last_memory_check_ > 5.0) {
      last_memory_check_ = now;
      if (auto* monitor = memory_monitor(); monitor && monitor->should_cleanup()) (void)monitor->smart_cleanup();
      clear_image_cache();
      clear_pattern_cache();
    } else {
      clear_image_cache();
    }
  } catch (...) {
    try {
      clear_image_cache();
    } catch (...) {
    }
  }
}

void RasterInterferenceModule::force_memory_cleanup() {
  ui_fit_ = {};
  try {
    clear_pattern_cache();
    clear_image_cache();
    if (auto* monitor = memory_monitor()) (void)monitor->smart_cleanup(true);
  } catch (...) {
  }
}

void RasterInterferenceModule::ultra_memory_cleanup() {
  cached_drag_base_.reset();
  drag_cache.reset();
  try {
    delete_canvas_item(canvas_pattern_id_);
  } catch (...) {
    canvas_pattern_id_.clear();
  }
}

// ---- drag monitor and emergency mode ----

void RasterInterferenceModule::monitor_performance() {
  try {
    if (!rss_reader_) throw std::runtime_error("无法读取进程内存");
    const auto bytes = rss_reader_->rss_bytes();
    if (!bytes) throw std::runtime_error("无法读取进程内存");
    drag_monitor_.set_rss(rss_reader_);
    const DragMonitor::Verdict verdict = drag_monitor_.check();
    if (verdict.ultra_cleanup) ultra_memory_cleanup();
    if (verdict.emergency) enable_emergency_performance_mode();
  } catch (const std::exception& e) {
    warn(std::string("操作失败: ") + e.what());
  }
}

void RasterInterferenceModule::enable_emergency_performance_mode() {
  try {
    if (emergency_.active()) return;
    emergency_.on(designer_config());
    sync_framework_config();
  } catch (const std::exception& e) {
    warn(std::string("操作失败: ") + e.what());
  }
}

void RasterInterferenceModule::disable_emergency_performance_mode() {
  try {
    if (!emergency_.active()) return;
    emergency_.off(designer_config());
    sync_framework_config();
  } catch (const std::exception& e) {
    warn(std::string("操作失败: ") + e.what());
  }
}

}  // namespace kelvora::designer
