// The corner handles on the preview card's canvas and the two drags: a
// corner drag reshapes the quad, a text drag moves the text. No render runs
// during a drag: each frame is the shown picture with the last text layer
// laid over it (re-warped onto the moving quad from a small proxy, or moved
// as it is), composited here in reused buffers and handed to Tk as one
// opaque photo. The release asks for one static frame and for full renders;
// the static frame is composed on a pool worker from a snapshot (it takes
// a few hundred milliseconds on a large canvas) and posted back. The drag
// frames are laid where the card shows the picture (its margin and zoom);
// the handles, their hit test and the corner drag map through the fit of the
// whole canvas widget (canvas_mapping), and the text drag stores the pointer
// as a fraction of that widget. Both read the widget's size once per drag.
// UI thread only, except compose_static_frame.
#include <algorithm>
#include <any>
#include <cmath>
#include <memory>
#include <optional>
#include <tuple>

#include <opencv2/imgproc.hpp>

#include "core/numeric.hpp"
#include "imaging/convert.hpp"
#include "imaging/resample.hpp"
#include "raster/geometry/fast_perspective_warp.hpp"
#include "raster/geometry/perspective_warp.hpp"
#include "services/logging/logger.hpp"
#include "services/logging/silent_failures.hpp"
#include "services/appearance/ui_theme.hpp"
#include "tools/text_fragment/core/perspective_quad.hpp"
#include "tools/text_fragment/core/perspective_warp.hpp"
#include "tools/text_fragment/text_fragment_mosaic_module.hpp"
#include "ui/themed/themed.hpp"
#include "ui/tk/photo.hpp"

namespace kelvora::text_fragment {

namespace {

using imaging::Image;
using imaging::Mode;
namespace geo = raster::geometry;
namespace tok = services::ui_theme;

constexpr double kFrameInterval = 1.0 / 60.0;   // re-warps at most this often
constexpr double kMicroFrameInterval = 1.0 / 24.0;
constexpr int kProxyEdge = 900, kMicroProxyEdge = 640, kProxyAbove = 1200;

std::string appearance() {
  try {
    // The themed layer names it "Dark" or "Light"; pick() reads either case.
    return ui::themed::get_appearance_mode();
  } catch (...) {
    return "light";
  }
}

geo::Point gp(cv::Point2d p) { return {p.x, p.y}; }

}  // namespace

// ---------------------------------------------------------------- placement

std::pair<int, int> TextFragmentMosaicModule::canvas_widget_size() {
  int cw = 0, ch = 0;
  if (!canvas.empty()) {
    auto& t = tk();
    if (auto r = t.call({"winfo", "width", canvas})) cw = std::atoi(r.value().c_str());
    if (auto r = t.call({"winfo", "height", canvas})) ch = std::atoi(r.value().c_str());
  }
  return {cw, ch};
}

tools::FitGeometry TextFragmentMosaicModule::display_fit() {
  if (drag_.fit_cached) return drag_.fit;
  const auto [iw, ih] = canvas_size(config.snapshot());
  auto [cw, ch] = canvas_widget_size();
  cw = std::max(1, cw), ch = std::max(1, ch);
  const double zoom = simple_preview ? simple_preview->zoom_factor : 1.0;
  return tools::compute_fit_geometry(cw, ch, iw, ih, zoom);
}

CanvasMapping TextFragmentMosaicModule::handle_mapping() {
  if (drag_.fit_cached) return drag_.handles;
  const auto [iw, ih] = canvas_size(config.snapshot());
  const auto [cw, ch] = canvas_widget_size();
  return canvas_mapping(cw, ch, iw, ih);
}

cv::Point2d TextFragmentMosaicModule::image_to_canvas(cv::Point2d p) { return handle_mapping().to_canvas(p); }

cv::Point2d TextFragmentMosaicModule::canvas_to_image(cv::Point2d p) { return handle_mapping().to_image(p); }

int TextFragmentMosaicModule::get_perspective_point_at(double x, double y) {
  if (!perspective_points) return -1;
  return corner_at(*perspective_points, handle_mapping(), x, y);
}

// ---------------------------------------------------------------- bindings

void TextFragmentMosaicModule::bind_canvas_events() {
  if (canvas.empty()) return;
  try {
    // A new scope per round: binding again replaces the four events and
    // leaves the card's own wheel and double-click bindings alone.
    canvas_scope_.reset();
    canvas_scope_ = std::make_unique<ui::tk::Scope>(tk());
    auto& s = *canvas_scope_;
    const std::vector<std::string> xy = {"%x", "%y"};
    auto at = [](const ui::tk::Args& a, size_t i) { return i < a.size() ? std::atoi(a[i].c_str()) : 0; };
    (void)s.bind(canvas, "<ButtonPress-1>", [this, at](const ui::tk::Args& a) { on_canvas_click(at(a, 0), at(a, 1)); }, xy);
    (void)s.bind(canvas, "<B1-Motion>", [this, at](const ui::tk::Args& a) { on_canvas_drag(at(a, 0), at(a, 1)); }, xy);
    (void)s.bind(canvas, "<ButtonRelease-1>",
                 [this, at](const ui::tk::Args& a) { on_canvas_release(at(a, 0), at(a, 1)); }, xy);
    (void)s.bind(canvas, "<Motion>", [this, at](const ui::tk::Args& a) { on_canvas_motion(at(a, 0), at(a, 1)); }, xy);
  } catch (const std::exception& e) {
    services::warning(std::string("绑定画布事件失败: ") + e.what(), kLogTag);
  }
}

// ---------------------------------------------------------------- press, drag, release

void TextFragmentMosaicModule::on_canvas_click(int x, int y) {
  ++release_generation_;  // a static frame still being made is for an older drag
  release_frame_pending_ = false;
  try {
    drag_.fit_cached = false;
    drag_.fit = display_fit();
    drag_.handles = handle_mapping();
    drag_.fit_cached = true;  // the canvas size is read once per drag
    const int index = (show_perspective_handles && perspective_points) ? get_perspective_point_at(x, y) : -1;
    if (index >= 0) {
      perspective_dragging = true;
      perspective_drag_point_index = index;
      is_dragging_perspective = is_dragging = true;
      is_dragging_pattern = false;
    } else {
      dragging = true;
      is_dragging_pattern = is_dragging = true;
      is_dragging_perspective = false;
    }
    advanced_drag_pending_shift = {0, 0};
    last_warp_time = 0.0;
  } catch (const std::exception& e) {
    services::warning(std::string("画布点击失败: ") + e.what(), kLogTag);
  }
}

void TextFragmentMosaicModule::on_canvas_drag(int x, int y) {
  try {
    if (perspective_dragging && perspective_points && perspective_drag_point_index >= 0 &&
        perspective_drag_point_index < 4) {
      // No clamping: a corner may leave the picture.
      (*perspective_points)[perspective_drag_point_index] = canvas_to_image(cv::Point2d(x, y));
      ++drops.quad;
      update_drag_preview();
    } else if (dragging && !canvas.empty()) {
      const auto [iw, ih] = canvas_size(config.snapshot());
      // The stored position is the pointer's place on the whole canvas
      // widget, read now: a resize during the drag counts.
      const auto [cw, ch] = canvas_widget_size();
      const TextDragStep step = text_drag_step(x, y, cw, ch, text_x, text_y, iw, ih);
      if (show_perspective_handles && perspective_points) {
        for (auto& c : *perspective_points) c += step.quad_shift;
        advanced_drag_pending_shift += step.quad_shift;
        ++drops.quad;
      }
      text_x = step.text_x, text_y = step.text_y;
      update_drag_preview();
    }
  } catch (const std::exception& e) {
    services::warning(std::string("画布拖拽失败: ") + e.what(), kLogTag);
  }
}

void TextFragmentMosaicModule::on_canvas_release(int, int) {
  released_corner_drag_ = perspective_dragging;
  dragging = perspective_dragging = false;
  perspective_drag_point_index = -1;
  is_dragging = is_dragging_perspective = is_dragging_pattern = false;
  try {
    (void)quick_commit_release_preview();
  } catch (...) {
  }
  last_drag_update_time = 0.0;
  advanced_drag_pending_shift = {0, 0};
  released_corner_drag_ = false;
  drag_.fit_cached = false;
  cancel_slot("debounce_timer");
  schedule_debounced_preview(0);
  set_slot_timer("release_render_timer", 400, [this] { schedule_debounced_preview(0); });
}

void TextFragmentMosaicModule::on_canvas_motion(int x, int y) {
  if (is_dragging || canvas.empty()) return;
  try {
    auto& t = tk();
    if (show_perspective_handles && perspective_points) {
      (void)t.call({canvas, "configure", "-cursor", get_perspective_point_at(x, y) >= 0 ? "hand2" : ""});
      ensure_handles_overlay();
    } else {
      (void)t.call({canvas, "configure", "-cursor", ""});
    }
  } catch (const std::exception& e) {
    services::log_silent_failure(e, "text_fragment.on_canvas_motion");
  }
}

// ---------------------------------------------------------------- overlays

void TextFragmentMosaicModule::update_drag_preview() {
  try {
    if (canvas.empty()) {
      schedule_debounced_preview(0);
      return;
    }
    compose_drag_frame(show_perspective_handles && perspective_points.has_value());
    if (show_perspective_handles && perspective_points) ensure_handles_overlay();
  } catch (const std::exception& e) {
    services::warning(std::string("拖拽预览失败: ") + e.what(), kLogTag);
  }
}

void TextFragmentMosaicModule::compose_drag_frame(bool quad_in_use) {
  if (!current_image) return;
  const tools::FitGeometry fit = display_fit();
  if (fit.width <= 0 || fit.height <= 0) return;
  const bool micro = is_microtext_render_mode(text(config.snapshot(), "render_mode", kModeFragments));
  // The picture as shown, once per picture.
  if (drag_.shown_from != current_image.get() || drag_.shown.width() != fit.width ||
      drag_.shown.height() != fit.height) {
    const Image rgba = current_image->mode == Mode::RGBA ? *current_image : imaging::convert(*current_image, Mode::RGBA);
    drag_.shown = imaging::resize(rgba, fit.width, fit.height, imaging::Filter::Bilinear);
    drag_.shown_from = current_image.get();
  }
  const std::string tag = quad_in_use ? "tfm_warp_overlay" : "tfm_text_overlay";
  if (quad_in_use) {
    if (!prewarp_text || prewarp_text->empty()) return;
    std::array<cv::Point2d, 4> corners;
    for (int i = 0; i < 4; ++i) corners[i] = (*perspective_points)[i] * fit.scale;
    bool moved = false;
    if (dragging && drag_.has_warp) {
      // A text drag moves the whole quad: move the last warp instead of warping again.
      const cv::Point2d shift = corners[0] - drag_.warped_corners[0];
      moved = true;
      for (int i = 0; i < 4; ++i) {
        const cv::Point2d d = corners[i] - drag_.warped_corners[i] - shift;
        if (std::fabs(d.x) > 0.75 || std::fabs(d.y) > 0.75) moved = false;
      }
      if (moved) {
        drag_.warped_at += cv::Point(static_cast<int>(std::lround(shift.x)), static_cast<int>(std::lround(shift.y)));
        drag_.warped_corners = corners;
      }
    }
    if (!moved) {
      const double now = clock().now();
      if (drag_.has_warp && last_warp_time > 0 && now - last_warp_time < (micro ? kMicroFrameInterval : kFrameInterval))
        return;
      last_warp_time = now;
      // The proxy: the pre-warp layer reduced for a quick warp, once per layer.
      const int longest = std::max(prewarp_text->width(), prewarp_text->height());
      const double p = (micro || longest > kProxyAbove)
                           ? std::min(1.0, double(micro ? kMicroProxyEdge : kProxyEdge) / std::max(1, longest))
                           : 1.0;
      const bool full = p >= 0.995;
      if (!full && drag_.proxy_from != prewarp_text.get()) {
        drag_.proxy = imaging::resize(*prewarp_text, std::max(1, int(prewarp_text->width() * p)),
                                      std::max(1, int(prewarp_text->height() * p)),
                                      micro ? imaging::Filter::Nearest : imaging::Filter::Bilinear);
        if (drag_.proxy.mode != Mode::RGBA) drag_.proxy = imaging::convert(drag_.proxy, Mode::RGBA);
        drag_.proxy_from = prewarp_text.get();
      }
      const Image& source = full ? *prewarp_text : drag_.proxy;
      const double f = full ? 1.0 : p;
      double minx = 1e18, miny = 1e18, maxx = -1e18, maxy = -1e18;
      for (const auto& c : corners) minx = std::min(minx, c.x), miny = std::min(miny, c.y), maxx = std::max(maxx, c.x), maxy = std::max(maxy, c.y);
      const cv::Point origin(static_cast<int>(std::floor(minx)), static_cast<int>(std::floor(miny)));
      const int w = std::max(1, static_cast<int>(maxx - origin.x)), h = std::max(1, static_cast<int>(maxy - origin.y));
      const auto& s = prewarp_src_points;
      const geo::Quad src{geo::Point{s[0].x * f, s[0].y * f}, geo::Point{s[1].x * f, s[1].y * f},
                          geo::Point{s[2].x * f, s[2].y * f}, geo::Point{s[3].x * f, s[3].y * f}};
      geo::Quad dst;
      for (int i = 0; i < 4; ++i) dst[i] = gp(corners[i] - cv::Point2d(origin));
      const geo::PerspectiveCoefficients k = geo::calculate_perspective_coefficients(src, dst);
      const Image rgba_source = source.mode == Mode::RGBA ? source : imaging::convert(source, Mode::RGBA);
      drag_.warped = micro ? geo::warp_perspective_nearest_region(rgba_source, k, cv::Rect(0, 0, w, h))
                           : geo::warp_perspective_region(rgba_source, k, cv::Rect(0, 0, w, h), imaging::Filter::Bilinear);
      drag_.warped_at = origin;
      drag_.warped_corners = corners;
      drag_.has_warp = true;
    }
  }
  // The frame: the shown picture with the overlay laid over it, in the reused buffer.
  drag_.shown.mat.copyTo(drag_.frame.mat);
  drag_.frame.mode = Mode::RGBA;
  if (quad_in_use) {
    imaging::alpha_composite_at(drag_.frame, drag_.warped, drag_.warped_at.x, drag_.warped_at.y);
  } else {
    if (!last_text_layer || last_text_layer->empty() || last_text_is_advanced) return;
    if (drag_.text_overlay_from != last_text_layer.get()) {
      drag_.text_overlay = imaging::resize(
          *last_text_layer, std::max(1, int(last_text_layer->width() * fit.scale)),
          std::max(1, int(last_text_layer->height() * fit.scale)), micro ? imaging::Filter::Nearest : imaging::Filter::Bilinear);
      drag_.text_overlay_from = last_text_layer.get();
    }
    const auto [iw, ih] = canvas_size(config.snapshot());
    const double left = int(text_x * iw - last_text_layer->width() * 0.5);
    const double top = int(text_y * ih - last_text_layer->height() * 0.5);
    imaging::alpha_composite_at(drag_.frame, drag_.text_overlay, int(std::lround(left * fit.scale)),
                                int(std::lround(top * fit.scale)));
  }
  auto& t = tk();
  const std::string photo = "tfm_drag_photo_" + std::to_string(reinterpret_cast<uintptr_t>(this));
  if (auto put = ui::tk::put_photo(t, photo, drag_.frame, {255, 255, 255}); !put) throw std::runtime_error(put.message);
  bool placed = false;
  if (!drag_.item.empty()) {
    placed = t.call({canvas, "coords", drag_.item, fit.x, fit.y}) &&
             t.call({canvas, "itemconfigure", drag_.item, "-image", photo, "-tags", tag});
  }
  if (!placed) {
    auto r = t.call({canvas, "create", "image", fit.x, fit.y, "-image", photo, "-anchor", "nw", "-tags", tag});
    if (!r) throw std::runtime_error(r.error());
    drag_.item = r.value();
  }
  (void)t.call({canvas, "raise", "tfm_handles"});
  ++drag_.frames;
}

void TextFragmentMosaicModule::invalidate_drag_overlay_cache(bool remove_items) {
  drag_.shown = Image{};
  drag_.shown_from = nullptr;
  drag_.proxy = Image{};
  drag_.proxy_from = nullptr;
  drag_.text_overlay = Image{};
  drag_.text_overlay_from = nullptr;
  drag_.has_warp = false;
  drag_.fit_cached = false;
  if (remove_items && !canvas.empty()) {
    try {
      auto& t = tk();
      (void)t.call({canvas, "delete", "tfm_text_overlay"});
      (void)t.call({canvas, "delete", "tfm_warp_overlay"});
    } catch (const std::exception& e) {
      services::log_silent_failure(e, "text_fragment.invalidate_drag_overlay_cache");
    }
  }
  if (remove_items) drag_.item.clear();
}

void TextFragmentMosaicModule::ensure_handles_overlay() {
  if (canvas.empty() || !show_perspective_handles || !perspective_points) return;
  try {
    auto& t = tk();
    (void)t.call({canvas, "delete", "tfm_handles"});
    const std::string mode = appearance();
    const std::string info(tok::pick(tok::INFO, mode)), hover(tok::pick(tok::INFO_HOVER, mode));
    std::array<cv::Point2d, 4> c;
    for (int i = 0; i < 4; ++i) c[i] = image_to_canvas((*perspective_points)[i]);
    ui::tk::Words line = {canvas, "create", "line"};
    for (int i = 0; i <= 4; ++i) {
      line.push_back(c[i % 4].x);
      line.push_back(c[i % 4].y);
    }
    line.push_back("-fill");
    line.push_back(info);
    line.push_back("-width");
    line.push_back(3);
    line.push_back("-tags");
    line.push_back("tfm_handles");
    (void)t.call(line);
    const int r = std::clamp(8, 4, 16);
    for (const auto& p : c)
      (void)t.call({canvas, "create", "oval", p.x - r, p.y - r, p.x + r, p.y + r, "-fill", info, "-outline", hover,
                    "-width", 2, "-tags", "tfm_handles"});
    (void)t.call({canvas, "raise", "tfm_handles"});
  } catch (const std::exception& e) {
    services::warning(std::string("绘制透视点失败: ") + e.what(), kLogTag);
  }
}

namespace {

// What the static frame after a release is made from, taken on the UI thread.
// Pictures are shared and immutable; nothing here points into the module.
struct StaticFrameInput {
  Config config;
  int width = 1, height = 1;
  std::shared_ptr<const Image> background, backdrop;  // cached background, else the uploaded backdrop
  std::shared_ptr<const Image> prewarp_text, last_text_layer;
  Quad prewarp_src_points{};
  std::optional<Quad> reshaped_quad;  // set when a corner drag reshaped the quad
  bool advanced = false;
  cv::Point2d pending_shift{0, 0};
  double text_x = 0.5, text_y = 0.5;
};

// Any thread: the frame as the drag left it, over the background, in RGB.
Image compose_static_frame(const StaticFrameInput& in) {
  Image background = in.background ? in.background->clone()
                     : in.backdrop ? imaging::convert(*in.backdrop, Mode::RGBA)
                                   : create_grid_background(in.width, in.height);
  Image layer = Image::create(Mode::RGBA, background.width(), background.height());
  if (in.reshaped_quad) {
    // A reshaped quad: the pre-warp record warped onto it, so the frame
    // shows the new shape at once rather than the warp from before the drag.
    const Image warped = apply_advanced_perspective_transform(*in.prewarp_text, in.prewarp_src_points,
                                                              *in.reshaped_quad, in.width, in.height);
    imaging::masked_paste(layer, warped, 0, 0);
  } else if (in.advanced) {
    if (std::fabs(in.pending_shift.x) > 0.1 || std::fabs(in.pending_shift.y) > 0.1) {
      imaging::masked_paste(layer, *in.last_text_layer, static_cast<int>(numeric::round_half_even(in.pending_shift.x)),
                            static_cast<int>(numeric::round_half_even(in.pending_shift.y)));
    } else {
      imaging::masked_paste(layer, *in.last_text_layer, 0, 0);
    }
  } else {
    imaging::masked_paste(layer, *in.last_text_layer,
                          static_cast<int>(in.text_x * in.width - in.last_text_layer->width() * 0.5),
                          static_cast<int>(in.text_y * in.height - in.last_text_layer->height() * 0.5));
  }
  return imaging::convert(composite_with_mode(background, layer, in.config), Mode::RGB);
}

}  // namespace

bool TextFragmentMosaicModule::quick_commit_release_preview() {
  const uint64_t generation = ++release_generation_;
  release_frame_pending_ = false;
  if (!last_text_layer) return false;
  auto in = std::make_shared<StaticFrameInput>();
  in->config = config.snapshot();
  std::tie(in->width, in->height) = canvas_size(in->config);
  if (cached_background && cached_background->image)
    in->background = cached_background->image;
  else if (flag(in->config, "use_uploaded_image", false) && uploaded_image)
    in->backdrop = uploaded_image;
  in->last_text_layer = last_text_layer;
  if (released_corner_drag_ && prewarp_text && perspective_points && show_perspective_handles) {
    in->prewarp_text = prewarp_text;
    in->prewarp_src_points = prewarp_src_points;
    in->reshaped_quad = perspective_points;
  }
  in->advanced = last_text_is_advanced;
  in->pending_shift = advanced_drag_pending_shift;
  in->text_x = text_x;
  in->text_y = text_y;
  const int displayed_before = pictures_displayed_;
  std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
  auto task = [in]() -> std::any {
    try {
      return tools::ImagePtr(std::make_shared<const Image>(compose_static_frame(*in)));
    } catch (const std::exception& e) {
      services::warning(std::string("快速提交预览失败: ") + e.what(), kLogTag);
      return tools::ImagePtr();
    }
  };
  auto done = [weak, generation, displayed_before](const std::any& result) {
    auto self = std::static_pointer_cast<TextFragmentMosaicModule>(weak.lock());
    if (!self || self->destroyed()) return;
    tools::ImagePtr frame;
    if (auto p = std::any_cast<tools::ImagePtr>(&result)) frame = *p;
    TextFragmentMosaicModule* module = self.get();
    (void)self->ui_after(0, [module, generation, displayed_before, frame] {
      module->finish_release_frame(generation, displayed_before, frame);
    });
  };
  ++release_frames_requested_;
  release_frame_pending_ = true;
  const std::string key = "text_fragment_release_frame_" + std::to_string(instance_number());
  if (!pool().submit(key, task, done, services::LifeWatch(weak))) {
    // The pool refused (it has been shut down): the frame is made here, as
    // the framework's preview falls back to rendering on the UI thread.
    tools::ImagePtr frame;
    if (auto made = task(); auto p = std::any_cast<tools::ImagePtr>(&made)) frame = *p;
    finish_release_frame(generation, displayed_before, frame);
    return frame != nullptr;
  }
  return true;
}

void TextFragmentMosaicModule::finish_release_frame(uint64_t generation, int displayed_before, tools::ImagePtr frame) {
  if (generation != release_generation_) return;  // a newer press or release owns the canvas
  release_frame_pending_ = false;
  try {
    // A rendered picture that came first stays: the static frame is only a stand-in.
    if (frame && pictures_displayed_ == displayed_before) {
      BaseAlgorithmModule::display_image(frame);
      ++release_frames_shown_;
    }
    if (!canvas.empty()) {
      invalidate_drag_overlay_cache(true);
      if (show_perspective_handles && perspective_points) ensure_handles_overlay();
    }
  } catch (const std::exception& e) {
    services::warning(std::string("快速提交预览失败: ") + e.what(), kLogTag);
  }
}

void TextFragmentMosaicModule::export_image() {
  // The file gets a clean render of the state on the screen; the preview,
  // its picture and its handles stay as they are. The framework's save takes
  // the picture from prepare_export_image, so current_image is never swapped
  // (a redraw of the card during the save dialog shows the preview, not the
  // file, and a picture that arrives meanwhile is not covered afterwards).
  try {
    // The clean render; else the picture shown; else a preview render made now.
    tools::ImagePtr image;
    try {
      image = generate_image(make_snapshot(true));
    } catch (const std::exception& e) {
      services::warning(std::string("导出图渲染失败: ") + e.what(), kLogTag);
    }
    if (!image) image = current_image;
    if (!image) {
      try {
        image = generate_image(make_snapshot(false));
      } catch (const std::exception& e) {
        services::warning(std::string("预览渲染失败: ") + e.what(), kLogTag);
      }
    }
    if (!image) {
      show_error("无法生成导出图像\n\n请检查文字内容和参数设置");
      return;
    }
    // Nothing on the screen yet (a first render that failed silently): the
    // framework's export wants a current picture, and this one is all there is.
    if (!current_image) current_image = image;
    export_picture_ = image;
    struct Forget {
      tools::ImagePtr& held;
      ~Forget() { held.reset(); }
    } forget{export_picture_};
    BaseAlgorithmModule::export_image();
  } catch (const std::exception& e) {
    show_error(std::string("导出失败: ") + e.what());
  }
}

tools::ImagePtr TextFragmentMosaicModule::prepare_export_image() {
  if (export_picture_) return export_picture_;
  return BaseAlgorithmModule::prepare_export_image();
}

}  // namespace kelvora::text_fragment
