/*
 * Shows one picture in a Tk canvas, scaled to fit and then zoomed, with a header, export buttons
 * and an optional detached window that follows the same picture. display_image is the centre: it
 * stores the picture, computes its geometry, picks a filter, takes a scaled copy from the cache or
 * makes one, and moves or replaces the canvas item. Resizes, zoom changes and theme changes lead
 * back to it. A caller can prepare the scaling beforehand with display_state, fit_for_display and
 * accept_fit, in that order. Timers and bindings go through scope_, so it must live until destroy
 * has cancelled and closed everything.
 */
#include "tools/framework/simple_preview.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/numeric.hpp"
#include "imaging/convert.hpp"
#include "services/logging/console_print.hpp"
#include "services/ui/theme_apply.hpp"
#include "services/ui/widget_state.hpp"
#include "services/appearance/ui_theme.hpp"
#include "tools/framework/base_module.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/emoji.hpp"
#include "ui/themed/themed.hpp"
#include "ui/tk/photo.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::tools {

namespace th = ui::themed;
namespace theme = services::ui_theme;

namespace {

th::Color col(const theme::ColorPair& p) { return th::Color(std::string(p.light), std::string(p.dark)); }

void console(const std::string& line) { services::filtered_print(line, "INFO"); }

// Marks of "force_pattern_preview", by image object.
std::mutex g_force_mu;
// Weak references, so a mark does not keep its image alive, and an expired entry cannot match a
// new image that happens to get the same address.
std::vector<std::weak_ptr<const imaging::Image>> g_forced;

// atoi yields 0 for text that is not a number, which the size checks below treat as "not laid out
// yet".
int to_int(const std::string& s) { return std::atoi(s.c_str()); }

}  // namespace

// ---------------------------------------------------------------------------
// Pure helpers

FitGeometry compute_fit_geometry(int cw, int ch, int iw, int ih, double zoom) {
  FitGeometry g;
  // An empty image keeps the default geometry; this also keeps the divisions below from dividing
  // by zero.
  if (iw <= 0 || ih <= 0) return g;
  // Three pixels stay free on each side. A 1600x1200 image in an 806x606 canvas gives
  // min(800/1600, 600/1200) = 0.5. A canvas of 6 pixels or less gives a fit of zero or below,
  // which the clamp of the scale then catches.
  g.fit = std::min((cw - 6) / static_cast<double>(iw), (ch - 6) / static_cast<double>(ih));
  double z = zoom == 0.0 ? 1.0 : zoom;
  // The limits apply to the final scale, not to the zoom: with a fit of 0.5, zoom 2 draws at 1.0.
  g.scale = std::clamp(g.fit * z, 0.1, 8.0);
  g.width = std::max(1, static_cast<int>(std::floor(iw * g.scale)));
  g.height = std::max(1, static_cast<int>(std::floor(ih * g.scale)));
  // The offsets go negative when the picture is larger than the canvas, which keeps its middle in
  // view: 1600 pixels in a canvas of 806 start at x = -397.
  g.x = static_cast<int>(std::floor((cw - g.width) / 2.0));
  g.y = static_cast<int>(std::floor((ch - g.height) / 2.0));
  return g;
}

std::string zoom_hint_text(double zoom) {
  // Within one percent of 1.0 the view counts as fitted and the usage hint is shown; a zoom of
  // 1.25 gives "125%" with the reset hint.
  if (std::fabs(zoom - 1.0) < 0.01) return "滚轮缩放 · 双击复位";
  return std::to_string(numeric::round_half_even_int(zoom * 100.0)) + "% · 双击复位";
}

// Tells hard, dense patterns from ordinary pictures by two measures on a small grey copy: the
// spread of the values and the mean step between neighbours. Both must be high. The answer decides
// whether scaling keeps hard pixel edges or smooths them.
bool looks_like_pattern(const imaging::Image& image) {
  if (image.empty()) return false;
  imaging::Image grey = image.mode == imaging::Mode::L ? image : imaging::convert(image, imaging::Mode::L);
  // A fixed 128x128 grid bounds the cost and makes the thresholds independent of the image's size.
  // The aspect ratio is not kept.
  imaging::Image small = imaging::resize(grey, 128, 128, imaging::Filter::Bilinear);
  const int n = 128;
  double sum = 0, sum2 = 0;
  double dx = 0, dy = 0;
  for (int r = 0; r < n; ++r) {
    const uint8_t* row = small.mat.ptr<uint8_t>(r);
    const uint8_t* next = r + 1 < n ? small.mat.ptr<uint8_t>(r + 1) : nullptr;
    for (int c = 0; c < n; ++c) {
      const int v = row[c];
      sum += v;
      sum2 += double(v) * v;
      // The last column has no right neighbour and the last row none below, so each direction has
      // 128 * 127 differences, the divisors used after the loop.
      if (c + 1 < n) dx += std::abs(int(row[c + 1]) - v);
      if (next) dy += std::abs(int(next[c]) - v);
    }
  }
  const double count = double(n) * n;
  const double mean = sum / count;
  // Rounding can push the variance of a flat image just below zero, and the square root would then
  // be NaN.
  const double var = std::max(0.0, sum2 / count - mean * mean);
  const double stdev = std::sqrt(var);
  dx /= double(n) * (n - 1);
  dy /= double(n - 1) * n;
  const double edge = (dx + dy) * 0.5;
  // One-pixel black and white stripes at 128x128 give a spread of 127.5 and an edge of (255 + 0) /
  // 2 = 127.5, so they pass. A black half beside a white half has the same spread but only one
  // step per row, an edge of about 1, and fails.
  return stdev > 45.0 && edge > 18.0;
}

// The mark belongs to this image object, not to its pixels: a copy has to be marked again. Marking
// twice only adds a second entry.
void mark_force_pattern_preview(const ImagePtr& image) {
  if (!image) return;
  std::lock_guard lk(g_force_mu);
  // Dead entries are swept at each new mark, so the list does not grow with images long gone.
  std::erase_if(g_forced, [](const auto& w) { return w.expired(); });
  g_forced.push_back(image);
}

bool has_force_pattern_preview(const imaging::Image* image) {
  if (!image) return false;
  std::lock_guard lk(g_force_mu);
  // Locking before comparing makes sure the address still belongs to the image that was marked.
  for (const auto& w : g_forced)
    if (auto p = w.lock(); p && p.get() == image) return true;
  return false;
}

// ---------------------------------------------------------------------------

int SimplePreviewComponent::next_id_ = 0;

// The order matters: the title and description are set first, then tk_, scope_ and the photo name,
// because create_ui reads the texts and binds through the scope.
SimplePreviewComponent::SimplePreviewComponent(th::Widget& parent_frame, std::string title_text,
                                               std::string description_text)
    : title(std::move(title_text)), description(std::move(description_text)) {
  tk_ = &parent_frame.tk();
  scope_ = std::make_unique<ui::tk::Scope>(*tk_);
  parent_frame_ = &parent_frame;
  id_ = ++next_id_;
  // Tk image names are global to the interpreter, so the number keeps two previews from drawing
  // into each other's photo.
  photo_ = "kv_preview_photo_" + std::to_string(id_);
  create_ui(parent_frame);
}

SimplePreviewComponent::~SimplePreviewComponent() {
  // The widgets are torn down from here only while tk_ is still the current Tk and destroy has not
  // already run.
  if (ui::tk::Tk::current() == tk_ && !destroyed_) destroy();
  // The listener captures this, so it has to go even when destroy was skipped. After destroy the
  // optional is empty and nothing is removed twice.
  if (appearance_listener_) th::remove_appearance_listener(*appearance_listener_);
}

ui::tk::Tk& SimplePreviewComponent::tk() const { return *tk_; }

// Row 1 alone has a weight, so the canvas takes up height changes while the header and the export
// area keep theirs.
void SimplePreviewComponent::create_ui(th::Widget& parent) {
  preview_frame = parent.add<th::Frame>({{"fg_color", "transparent"}});
  preview_frame->grid({"-row", 0, "-column", 0, "-sticky", "nsew"});
  tk().run({"grid", "columnconfigure", preview_frame->path(), 0, "-weight", 1});
  tk().run({"grid", "rowconfigure", preview_frame->path(), 1, "-weight", 1});
  create_header();
  create_canvas();
  create_export_area();
}

void SimplePreviewComponent::create_header() {
  auto* header = preview_frame->add<th::Frame>({{"fg_color", "transparent"}});
  header->grid({"-row", 0, "-column", 0, "-sticky", "ew", "-padx", 10, "-pady", ui::tk::Word::list({"8", "6"})});
  tk().run({"grid", "columnconfigure", header->path(), 1, "-weight", 1});
  title_label = header->add<th::Label>(
      {{"text", title}, {"font", th::default_font(15, "bold")}, {"text_color", col(theme::TEXT)}});
  title_label->grid({"-row", 0, "-column", 0, "-padx", ui::tk::Word::list({"0", "12"}), "-sticky", "w"});
  desc_label = header->add<th::Label>(
      {{"text", description}, {"font", th::default_font(11)}, {"text_color", col(theme::TEXT_MUTED)}, {"elide", 1},
       {"anchor", "w"}});
  // The description's column gives way first on a narrow window: its text
  // then ends in "…" instead of being cut at both ends.
  desc_label->grid({"-row", 0, "-column", 1, "-padx", ui::tk::Word::list({"0", "10"}), "-sticky", "ew"});
  zoom_hint_label = header->add<th::Label>(
      {{"text", zoom_hint_text(1.0)}, {"font", th::default_font(10)}, {"text_color", col(theme::TEXT_MUTED)}});
  zoom_hint_label->grid({"-row", 0, "-column", 2, "-padx", ui::tk::Word::list({"6", "10"}), "-sticky", "e"});
  const th::Options action{{"width", 52},
                           {"height", 26},
                           {"corner_radius", 6},
                           {"font", th::default_font(11, "bold")},
                           {"fg_color", col(theme::PRIMARY)},
                           {"hover_color", col(theme::PRIMARY_HOVER)},
                           {"text_color", "#ffffff"},
                           {"border_width", 0}};
  // Takes the options by value, so that each button gets its own copy and the shared style stays
  // unchanged for the next one.
  auto opts = [](th::Options o, const std::string& text, th::Value cmd) {
    o.emplace_back("text", text);
    o.emplace_back("command", std::move(cmd));
    return o;
  };
  fit_zoom_button = header->add<th::Button>(opts(action, "适应", th::Value([this] { reset_zoom(); })));
  fit_zoom_button->grid({"-row", 0, "-column", 3, "-padx", ui::tk::Word::list({"0", "6"})});
  actual_zoom_button = header->add<th::Button>(opts(action, "1:1", th::Value([this] { zoom_to_actual_size(); })));
  actual_zoom_button->grid({"-row", 0, "-column", 4, "-padx", ui::tk::Word::list({"0", "6"})});
  const th::Options ghost{{"width", 52},
                          {"height", 26},
                          {"corner_radius", 6},
                          {"font", th::default_font(11, "bold")},
                          // Outlined on the header, never a grey slab like a disabled button.
                          {"fg_color", "transparent"},
                          {"hover_color", col(theme::BORDER)},
                          {"text_color", col(theme::TEXT_MUTED)},
                          {"border_width", 1},
                          {"border_color", col(theme::BORDER)}};
  detach_zoom_button = header->add<th::Button>(opts(ghost, "脱离", th::Value([this] { open_detached_preview(); })));
  detach_zoom_button->grid({"-row", 0, "-column", 5, "-padx", ui::tk::Word::list({"0", "4"})});
}

// The canvas is a plain Tk widget made by command, not a themed one, so it is addressed by its
// path from here on, and its background has to follow the theme by hand.
void SimplePreviewComponent::create_canvas() {
  auto* card = preview_frame->add<th::Frame>({{"corner_radius", theme::RADIUS_CARD},
                                              {"border_width", 1},
                                              {"border_color", col(theme::BORDER)},
                                              {"fg_color", col(theme::SURFACE_SUNKEN)}});
  card->grid({"-row", 1, "-column", 0, "-sticky", "nsew", "-padx", 10, "-pady", ui::tk::Word::list({"0", "8"})});
  tk().run({"grid", "columnconfigure", card->path(), 0, "-weight", 1});
  tk().run({"grid", "rowconfigure", card->path(), 0, "-weight", 1});
  canvas_bg_ = theme::canvas_bg();
  canvas_ = card->path() + ".preview_canvas";
  // 200x150 is only the requested size; the weights and the sticky option stretch the canvas to
  // the room there is. Drawing therefore asks Tk for the real size.
  tk().run({"canvas", canvas_, "-background", canvas_bg_, "-relief", "flat", "-borderwidth", 0,
            "-highlightthickness", 0, "-insertwidth", 0, "-width", 200, "-height", 150});
  tk().run({"grid", canvas_, "-row", 0, "-column", 0, "-padx", 3, "-pady", 3, "-sticky", "nsew"});
  bind_canvas();
  appearance_listener_ = th::add_appearance_listener([this] { on_appearance_changed(); });
}

void SimplePreviewComponent::on_appearance_changed() {
  if (destroyed_ || canvas_.empty()) return;
  const std::string bg = theme::canvas_bg();
  // A notification that leaves the canvas colour as it was needs no redraw.
  if (bg == canvas_bg_) return;
  canvas_bg_ = bg;
  (void)tk().call({canvas_, "configure", "-background", canvas_bg_});
  // Transparent pixels were composited onto the old colour: the picture is
  // put again (its scaled copy is kept, only the compositing is redone).
  last_draw_sig_.reset();
  // Only a picture that is already on the canvas is put again; one still waiting for the layout
  // will use the new colour when it is drawn.
  if (current_image && !image_item_.empty()) display_image(current_image);
  if (on_canvas_background_changed) on_canvas_background_changed();
}

void SimplePreviewComponent::bind_canvas() {
  auto& s = *scope_;
  (void)s.bind(canvas_, "<Configure>", [this] { on_canvas_configure(); });
  // "%D" delivers the wheel delta as text. Returning "break" stops Tk from running further
  // bindings for the event. On X11 the wheel arrives as buttons 4 and 5 instead, which are bound
  // separately.
  auto wheel = [this](const ui::tk::Args& a) -> std::string {
    on_wheel(a.empty() ? 0 : to_int(a[0]));
    return "break";
  };
  (void)s.bind(canvas_, "<MouseWheel>", wheel, {"%D"});
  (void)s.bind(canvas_, "<Control-MouseWheel>", wheel, {"%D"});
  (void)s.bind(canvas_, "<Button-4>", [this] { zoom_in(); });
  (void)s.bind(canvas_, "<Button-5>", [this] { zoom_out(); });
  (void)s.bind(canvas_, "<Double-Button-1>", [this] { reset_zoom(); });
}

void SimplePreviewComponent::create_export_area() {
  export_outer = preview_frame->add<th::Frame>({{"corner_radius", theme::RADIUS_CARD},
                                                {"border_width", 1},
                                                {"border_color", col(theme::BORDER)},
                                                {"fg_color", col(theme::SURFACE)}});
  export_grid_options_ = {"-row", "2", "-column", "0", "-sticky", "ew", "-padx", "10", "-pady", "0 10"};
  export_outer->grid({"-row", 2, "-column", 0, "-sticky", "ew", "-padx", 10, "-pady", ui::tk::Word::list({"0", "10"})});
  tk().run({"grid", "columnconfigure", export_outer->path(), 0, "-weight", 1});
  auto* button_frame = export_outer->add<th::Frame>({{"fg_color", "transparent"}});
  button_frame->grid({"-row", 0, "-column", 0, "-padx", 10, "-pady", 10, "-sticky", "ew"});
  // The shared uniform group keeps both buttons equally wide, whatever their texts need.
  tk().run({"grid", "columnconfigure", button_frame->path(), 0, "-weight", 1, "-uniform", "exp"});
  tk().run({"grid", "columnconfigure", button_frame->path(), 1, "-weight", 1, "-uniform", "exp"});
  export_button = button_frame->add<th::Button>({{"text", "单张导出"},
                                                 {"command", th::Value([this] { export_image_with_debug(); })},
                                                 {"height", 40},
                                                 {"font", th::default_font(14, "bold")},
                                                 {"corner_radius", theme::RADIUS_CONTROL},
                                                 {"fg_color", col(theme::PRIMARY)},
                                                 {"hover_color", col(theme::PRIMARY_HOVER)},
                                                 {"border_width", 0}});
  export_button->grid({"-row", 0, "-column", 0, "-padx", ui::tk::Word::list({"0", "4"}), "-sticky", "ew"});
  batch_export_button = button_frame->add<th::Button>({{"text", "批量导出"},
                                                       {"command", th::Value([this] { toggle_batch_export(); })},
                                                       {"height", 40},
                                                       {"font", th::default_font(12, "bold")},
                                                       {"corner_radius", theme::RADIUS_CONTROL},
                                                       {"fg_color", col(theme::ACCENT)},
                                                       {"hover_color", col(theme::ACCENT_HOVER)},
                                                       {"border_width", 0}});
  batch_export_button->grid({"-row", 0, "-column", 1, "-padx", ui::tk::Word::list({"4", "0"}), "-sticky", "ew"});
}

// ---------------------------------------------------------------------------
// Drawing

std::pair<int, int> SimplePreviewComponent::canvas_size(const std::string& path) const {
  int w = 0, h = 0;
  if (auto r = tk_->call({"winfo", "width", path})) w = to_int(r.value());
  if (auto r = tk_->call({"winfo", "height", path})) h = to_int(r.value());
  return {w, h};
}

// Writes the pixels into the named photo, trying the image as it is, then as RGBA, then flattened
// onto white. True as soon as one form is accepted.
bool SimplePreviewComponent::put_photo(const std::string& name, const imaging::Image& image) {
  // The canvas colour goes along for compositing transparent pixels; a near-black stands in when
  // it is not a readable hex colour.
  auto bg = ui::tk::parse_hex_colour(canvas_bg_);
  ui::tk::Rgb rgb = bg ? bg.value() : ui::tk::Rgb{20, 20, 20};
  if (ui::tk::put_photo(tk(), name, image, rgb)) return true;
  if (image.mode != imaging::Mode::RGBA &&
      ui::tk::put_photo(tk(), name, imaging::convert(image, imaging::Mode::RGBA), rgb))
    return true;
  return static_cast<bool>(ui::tk::put_photo(tk(), name, imaging::flatten(image, {255, 255, 255}), rgb));
}

// The remembered form of looks_like_pattern, so that redraws and zoom steps do not measure the
// same picture again.
bool SimplePreviewComponent::is_pattern_image(const ImagePtr& image) {
  if (!image) return false;
  try {
    // A mark is asked for before the cache, so it also wins over a verdict stored before the
    // picture was marked.
    if (has_force_pattern_preview(image.get())) return true;
    // An address can be reused after an image is freed. Locking the stored reference and comparing
    // it with the image rules out a verdict from an earlier picture.
    for (const auto& h : pattern_hint_cache_) {
      if (h.identity == image.get() && h.w == image->width() && h.h == image->height() && h.mode == image->mode &&
          h.source.lock() == image)
        return h.verdict;
    }
    const bool verdict = looks_like_pattern(*image);
    pattern_hint_cache_.push_back({image.get(), image->width(), image->height(), image->mode, image, verdict});
    // The oldest verdict goes first once there are more than 32.
    if (pattern_hint_cache_.size() > 32) pattern_hint_cache_.erase(pattern_hint_cache_.begin());
    return verdict;
  } catch (...) {
    // If the check fails, the picture is treated as an ordinary one and scaled smoothly, so
    // drawing goes on.
    return false;
  }
}

// Hands over the module's own canvas image id together with the item of this component. It runs
// between filling the photo and placing the item, and an exception here must not stop the drawing.
void SimplePreviewComponent::drop_module_stale_item() {
  try {
    if (auto m = parent_module_.lock())
      services::drop_stale_canvas_image(tk_, canvas_, &m->canvas_main_image_id, image_item_);
  } catch (...) {
  }
}

// The first step of scaling ahead: copies what fit_for_display needs, so that the later step does
// not have to ask Tk or read members. A destroyed component returns the default state.
SimplePreviewComponent::DisplayState SimplePreviewComponent::display_state() {
  DisplayState state;
  if (canvas_.empty() || destroyed_) return state;
  std::tie(state.canvas_width, state.canvas_height) = canvas_size(canvas_);
  state.zoom = zoom_factor;
  state.fast_resample = preview_fast_resample;
  return state;
}

// Does the costly part of display_image from its arguments alone: no Tk call and no cache of the
// component, only the forced marks behind their mutex. The geometry and filter rules must stay the
// same as in display_image, or the prepared copy will not be found there.
std::optional<SimplePreviewComponent::DisplayFit> SimplePreviewComponent::fit_for_display(const ImagePtr& image,
                                                                                          const DisplayState& state) {
  // No picture, or a canvas without a layout, means there is no size to prepare for.
  if (!image || image->empty() || state.canvas_width <= 1 || state.canvas_height <= 1) return std::nullopt;
  const int iw = image->width(), ih = image->height();
  const FitGeometry g = compute_fit_geometry(state.canvas_width, state.canvas_height, iw, ih, state.zoom);
  if (g.width <= 0 || g.height <= 0) return std::nullopt;
  DisplayFit fit;
  fit.picture = image;
  fit.pattern = has_force_pattern_preview(image.get()) || looks_like_pattern(*image);
  fit.width = g.width;
  fit.height = g.height;
  fit.filter = fit.pattern           ? imaging::Filter::Nearest
               : state.fast_resample ? imaging::Filter::Bilinear
                                     : imaging::Filter::Lanczos;
  // At exactly the original size a copy is enough and no filter touches the pixels.
  fit.scaled = (g.width == iw && g.height == ih) ? image->clone() : imaging::resize(*image, g.width, g.height, fit.filter);
  return fit;
}

// Files a prepared copy in the two caches, so that the next display_image of the same picture
// finds both the verdict and the scaled pixels. If the canvas or zoom has changed since
// display_state, the size no longer matches and display_image scales again.
void SimplePreviewComponent::accept_fit(const DisplayFit& fit) {
  if (!fit.picture || destroyed_) return;
  const imaging::Image* identity = fit.picture.get();
  bool hinted = false;
  for (const auto& h : pattern_hint_cache_)
    hinted = hinted || (h.identity == identity && h.source.lock() == fit.picture);
  // A verdict already held for this picture stays; a second entry would only push out another
  // picture's.
  if (!hinted) {
    pattern_hint_cache_.push_back(
        {identity, fit.picture->width(), fit.picture->height(), fit.picture->mode, fit.picture, fit.pattern});
    if (pattern_hint_cache_.size() > 32) pattern_hint_cache_.erase(pattern_hint_cache_.begin());
  }
  // The same picture, size and filter are already cached, so adding them again would waste a slot.
  for (const auto& e : resize_cache_)
    if (e.identity == identity && e.w == fit.width && e.h == fit.height && e.filter == fit.filter &&
        e.source == fit.picture)
      return;
  resize_cache_.push_back({identity, fit.width, fit.height, fit.filter, fit.picture, fit.scaled});
  if (resize_cache_.size() > resize_cache_limit_) resize_cache_.erase(resize_cache_.begin());
}

// Draws the picture at the current size and zoom. Null is ignored and leaves the old picture in
// place; clear_preview is the way to empty the canvas.
void SimplePreviewComponent::display_image(ImagePtr image) {
  if (!image || canvas_.empty() || destroyed_) return;
  // Stored before the size is checked, so that the retry and the resize handler can draw it once
  // the canvas has a layout.
  current_image = image;
  try {
    auto [cw, ch] = canvas_size(canvas_);
    if (cw <= 1 || ch <= 1) {
      // Only one retry is pending at a time. It draws whatever is current when it fires, so
      // several early calls end in the latest picture.
      if (!layout_retry_after_id_) {
        layout_retry_after_id_ = scope_->after(50, [this] {
          layout_retry_after_id_.reset();
          if (current_image) display_image(current_image);
        });
      }
      return;
    }
    const int iw = image->width(), ih = image->height();
    FitGeometry g = compute_fit_geometry(cw, ch, iw, ih, zoom_factor);
    // Kept for zoom_to_actual_size, which needs the scale before zooming. A canvas too small to
    // give a positive fit leaves the last good value.
    if (g.fit > 0) fit_scale = g.fit;
    // Same image object at the same drawn size: only move the item.
    if (last_draw_sig_ && *last_draw_sig_ == std::make_tuple(image.get(), g.width, g.height) &&
        last_draw_source_ == image && !image_item_.empty()) {
      // If Tk refuses, the item no longer exists and the full drawing below makes a new one.
      if (tk().call({canvas_, "coords", image_item_, g.x, g.y})) {
        if (last_draw_) {
          last_draw_->x = g.x;
          last_draw_->y = g.y;
          last_draw_->scaled = false;
        }
        return;
      }
    }
    // The verdict outranks the fast setting: a pattern must keep hard edges even when quick
    // resampling is asked for.
    imaging::Filter filter = imaging::Filter::Lanczos;
    if (is_pattern_image(image))
      filter = imaging::Filter::Nearest;
    else if (preview_fast_resample)
      filter = imaging::Filter::Bilinear;
    const imaging::Image* scaled = nullptr;
    // Each entry holds its source picture, so a matching address really is the same picture. The
    // filter is part of the key because a mark or the fast setting can change it at an unchanged
    // size.
    for (const auto& e : resize_cache_)
      if (e.identity == image.get() && e.w == g.width && e.h == g.height && e.filter == filter && e.source == image)
        scaled = &e.scaled;
    if (!scaled) {
      imaging::Image out = (g.width == iw && g.height == ih) ? image->clone()
                                                               : imaging::resize(*image, g.width, g.height, filter);
      // Counts real scalings only; cache hits pass this by.
      ++scale_count_;
      resize_cache_.push_back({image.get(), g.width, g.height, filter, image, std::move(out)});
      // Eviction comes before the pointer is taken, because erasing the front entry can move the
      // others.
      if (resize_cache_.size() > resize_cache_limit_) resize_cache_.erase(resize_cache_.begin());
      scaled = &resize_cache_.back().scaled;
    }
    // The pixels go into the photo before the item is touched, so a failure here leaves the item
    // where it was for show_error_message to remove.
    if (!put_photo(photo_, *scaled)) throw std::runtime_error("photo");
    drop_module_stale_item();
    bool placed = false;
    // The existing item is reused when both calls succeed. If either fails, it is deleted and a
    // new one created, so no second picture stays behind it.
    if (!image_item_.empty()) {
      if (tk().call({canvas_, "itemconfigure", image_item_, "-image", photo_}) &&
          tk().call({canvas_, "coords", image_item_, g.x, g.y}))
        placed = true;
      else
        (void)tk().call({canvas_, "delete", image_item_});
    }
    if (!placed) {
      auto r = tk().call({canvas_, "create", "image", g.x, g.y, "-image", photo_, "-anchor", "nw"});
      if (!r) throw std::runtime_error(r.error());
      image_item_ = r.value();
    }
    // The signature is set only after the item is in place. Set earlier, a failed draw would make
    // the next call just move an item that shows something else.
    last_draw_sig_ = std::make_tuple(image.get(), g.width, g.height);
    last_draw_source_ = image;
    last_draw_ = DrawRecord{g.x, g.y, g.width, g.height, filter, true};
    // The detached window gets the new picture at once instead of waiting for its next poll.
    if (detached_open()) render_detached(image);
    schedule_handles_overlay();
  } catch (const std::exception& e) {
    show_error_message(std::string("图像显示失败: ") + e.what());
  }
}

// Each draw replaces the pending call, so a burst of draws ends in a single pass over the handles,
// 10 ms after the last one.
void SimplePreviewComponent::schedule_handles_overlay() {
  auto m = parent_module_.lock();
  if (!m || !m->show_perspective_handles) return;
  std::weak_ptr<BaseAlgorithmModule> w = m;
  if (overlay_after_id_) scope_->after_cancel(*overlay_after_id_);
  overlay_after_id_ = scope_->after(10, [this, w] {
    overlay_after_id_.reset();
    // The module may have gone during the delay, so it is locked again and asked whether it is
    // destroyed.
    if (auto mm = w.lock(); mm && !mm->destroyed()) mm->ensure_handles_overlay();
  });
}

// Puts the message in the middle of the canvas in place of the picture.
void SimplePreviewComponent::show_error_message(const std::string& message) {
  try {
    if (!image_item_.empty()) (void)tk().call({canvas_, "delete", image_item_});
    image_item_.clear();
    // Without this the next display of the same picture could take the move-only path, though its
    // item is gone.
    last_draw_sig_.reset();
    auto [w, h] = canvas_size(canvas_);
    // Before the layout a 400x300 canvas is assumed, which places the text at 200, 150.
    if (w <= 1 || h <= 1) w = 400, h = 300;
    tk().run({canvas_, "create", "text", w / 2, h / 2, "-text", ui::themed::emoji::text_for_tk(tk(), message, "Arial 14"),
              "-fill", "red", "-font", ui::tk::Word::list({"Arial", "14"}), "-anchor", "center"});
  } catch (const std::exception& e) {
    console(std::string("显示错误消息失败: ") + e.what());
  }
}

// Dragging a window edge sends many size events. Each one restarts the 30 ms wait, so scaling
// happens once the size has settled.
void SimplePreviewComponent::on_canvas_configure() {
  if (!current_image) return;
  if (resize_after_id_) scope_->after_cancel(*resize_after_id_);
  resize_after_id_ = scope_->after(30, [this] {
    resize_after_id_.reset();
    if (current_image) display_image(current_image);
  });
}

void SimplePreviewComponent::force_immediate_update() {
  if (current_image) display_image(current_image);
}

// A quick fit in two stages: a cheap drawing now, then display_image 220 ms later for the final
// one. This first stage ignores zoom_factor and does not use the resize cache.
void SimplePreviewComponent::quick_fit_display() {
  try {
    if (!current_image || canvas_.empty()) return;
    auto [cw, ch] = canvas_size(canvas_);
    if (cw <= 1 || ch <= 1) return;
    const int iw = current_image->width(), ih = current_image->height();
    // Ten pixels stay free on each side here, not three: a 1600x1200 image in an 820x620 canvas is
    // drawn at 0.5, 800x600, at 10, 10.
    const double aw = std::max(1, cw - 20), ah = std::max(1, ch - 20);
    const double s = std::max(0.1, std::min(aw / iw, ah / ih));
    const int w = std::max(1, static_cast<int>(std::floor(iw * s)));
    const int h = std::max(1, static_cast<int>(std::floor(ih * s)));
    const auto filter = is_pattern_image(current_image) ? imaging::Filter::Nearest : imaging::Filter::Bilinear;
    imaging::Image scaled = imaging::resize(*current_image, w, h, filter);
    if (!put_photo(photo_, scaled)) throw std::runtime_error("photo");
    drop_module_stale_item();
    if (!image_item_.empty()) (void)tk().call({canvas_, "delete", image_item_});
    auto r = tk().call({canvas_, "create", "image", static_cast<int>(std::floor((cw - w) / 2.0)),
                        static_cast<int>(std::floor((ch - h) / 2.0)), "-image", photo_, "-anchor", "nw"});
    // An empty id after a failure makes the later display_image create the item afresh.
    image_item_ = r ? r.value() : "";
    // The item now has the quick geometry, so the signature of the last full drawing no longer
    // describes it and must not let the final pass skip its work.
    last_draw_sig_.reset();
    // Repeated quick fits push the final drawing back, so it runs once after the last of them.
    if (quick_fit_after_id_) scope_->after_cancel(*quick_fit_after_id_);
    quick_fit_after_id_ = scope_->after(220, [this] {
      quick_fit_after_id_.reset();
      if (current_image) display_image(current_image);
    });
  } catch (const std::exception& e) {
    console(std::string("quick_fit_display 失败: ") + e.what());
  }
}

// ---------------------------------------------------------------------------
// Zoom

ImagePtr SimplePreviewComponent::resolve_preview_image() const {
  if (current_image) return current_image;
  if (auto m = parent_module_.lock()) return m->current_image;
  return nullptr;
}

void SimplePreviewComponent::set_zoom(double factor) {
  // NaN would pass through the clamp and spoil all later geometry, so the zoom is left as it is.
  if (!std::isfinite(factor)) return;
  // Ten steps of 1.25 from 1.0 would reach about 9.3, so the tenth stops at 8.
  zoom_factor = std::clamp(factor, 0.1, 8.0);
  // Copies at the old zoom would crowd the cache, so they are dropped before drawing.
  forget_draw_cache();
  if (auto img = resolve_preview_image()) display_image(img);
  // The hint is updated even when there is no picture to draw.
  if (zoom_hint_label && zoom_hint_label->alive()) zoom_hint_label->configure({{"text", zoom_hint_text(zoom_factor)}});
}

// A zoom of zero counts as 1.0, as in compute_fit_geometry; otherwise multiplying could not leave
// zero.
void SimplePreviewComponent::zoom_in() { set_zoom((zoom_factor == 0 ? 1.0 : zoom_factor) * 1.25); }
void SimplePreviewComponent::zoom_out() { set_zoom((zoom_factor == 0 ? 1.0 : zoom_factor) / 1.25); }
void SimplePreviewComponent::reset_zoom() { set_zoom(1.0); }

// Inverts the last fit so that one image pixel covers one canvas pixel: a fit of 0.5 needs zoom 2.
// Before the first drawing the fit counts as 1.0. set_zoom still limits the result to 8.
void SimplePreviewComponent::zoom_to_actual_size() {
  double fit = fit_scale.value_or(1.0);
  if (fit == 0) fit = 1.0;
  if (fit <= 0) return;
  set_zoom(1.0 / fit);
}

// Only the sign counts: a delta of 120 and one of 1 both make a single step, and 0 makes none.
void SimplePreviewComponent::on_wheel(int delta) {
  if (delta > 0)
    zoom_in();
  else if (delta < 0)
    zoom_out();
}

// Forces the next display_image to scale and put the picture anew. The cached entries also hold
// their source pictures, so this lets go of those as well; current_image stays.
void SimplePreviewComponent::forget_draw_cache() {
  last_draw_sig_.reset();
  last_draw_source_.reset();
  resize_cache_.clear();
}

// Lets go of an image without removing it from the canvas. The scaled copies of the other pictures
// go too and are made again when needed.
void SimplePreviewComponent::forget_image(const imaging::Image* image) {
  if (last_draw_source_ && last_draw_source_.get() == image) last_draw_source_.reset();
  // The signature holds a bare address, so it must not outlast the reference that kept that
  // address from being reused.
  last_draw_sig_.reset();
  resize_cache_.clear();
}

// ---------------------------------------------------------------------------
// Export and other operations

void SimplePreviewComponent::set_export_callback(std::function<bool()> callback) {
  export_callback_ = std::move(callback);
}

void SimplePreviewComponent::set_parent_module(std::weak_ptr<BaseAlgorithmModule> module) {
  // Held weakly, so the preview does not keep its module alive; each use locks it again and copes
  // with its absence.
  parent_module_ = std::move(module);
}

// Returns what the callback returns, and false when there is none or it throws a standard
// exception, which is reported on the console.
bool SimplePreviewComponent::export_image_with_debug() {
  auto m = parent_module_.lock();
  // A picture shown only in the preview is handed to a module that has none, before the callback
  // runs. A picture the module already has is not replaced.
  if (m && !m->current_image && current_image) m->current_image = current_image;
  if (!export_callback_) {
    console("❌ 导出失败：未找到导出函数");
    return false;
  }
  try {
    return export_callback_();
  } catch (const std::exception& e) {
    console(std::string("导出失败: ") + e.what());
    return false;
  }
}

void SimplePreviewComponent::toggle_batch_export() {
  auto m = parent_module_.lock();
  if (!m) {
    console("未设置父模块，无法切换批量导出");
    return;
  }
  m->toggle_batch_export();
}

void SimplePreviewComponent::hide_export_area() {
  if (export_outer && export_outer->alive()) export_outer->grid_forget();
}

// Repeats the options of create_export_area, because Tk forgets a widget's grid options when it is
// taken off the grid.
void SimplePreviewComponent::show_export_area() {
  if (export_outer && export_outer->alive())
    export_outer->grid({"-row", 2, "-column", 0, "-sticky", "ew", "-padx", 10, "-pady", ui::tk::Word::list({"0", "10"})});
}

void SimplePreviewComponent::set_title(const std::string& text) {
  // Kept besides the label because the detached window builds its own title from it.
  title = text;
  if (title_label && title_label->alive()) title_label->configure({{"text", text}});
}

void SimplePreviewComponent::set_description(const std::string& text) {
  description = text;
  if (desc_label && desc_label->alive()) desc_label->configure({{"text", text}});
}

void SimplePreviewComponent::show() {
  if (preview_frame && preview_frame->alive()) preview_frame->grid({"-row", 0, "-column", 0, "-sticky", "nsew"});
}

void SimplePreviewComponent::hide() {
  // Takes the frame off the grid without destroying it, so show brings back the same widgets with
  // the picture still on the canvas.
  if (preview_frame && preview_frame->alive()) preview_frame->grid_forget();
}

// Returns the component to its state before the first picture; it can be used again afterwards.
// destroy also begins with it.
void SimplePreviewComponent::clear_preview() {
  try {
    // Pending timers go first, so that no delayed drawing or overlay pass runs for the picture
    // being removed.
    for (auto* id : {&resize_after_id_, &layout_retry_after_id_, &quick_fit_after_id_, &overlay_after_id_}) {
      if (*id) scope_->after_cancel(**id);
      id->reset();
    }
    if (!image_item_.empty() && !canvas_.empty()) (void)tk().call({canvas_, "delete", image_item_});
    image_item_.clear();
    current_image.reset();
    last_draw_.reset();
    forget_draw_cache();
    pattern_hint_cache_.clear();
    // Set directly, not through set_zoom, which would fall back to the module's picture and put it
    // on the canvas again.
    zoom_factor = 1.0;
    if (zoom_hint_label && zoom_hint_label->alive()) zoom_hint_label->configure({{"text", zoom_hint_text(1.0)}});
    close_detached_preview();
  } catch (const std::exception& e) {
    console(std::string("清除预览失败: ") + e.what());
  }
}

// The counterpart of drop_module_stale_item: here this component's own item is offered for
// removal, with the id to keep given by the caller.
bool SimplePreviewComponent::drop_image_item(const std::string& keep_id) {
  return services::drop_stale_canvas_image(tk_, canvas_, &image_item_, keep_id);
}

void SimplePreviewComponent::destroy() {
  // Makes a second call do nothing, so an explicit destroy followed by the destructor is fine.
  if (destroyed_) return;
  // Comes first because it still needs the canvas path, the widgets and scope_ to cancel timers
  // and close the detached window.
  clear_preview();
  destroyed_ = true;
  if (appearance_listener_) th::remove_appearance_listener(*appearance_listener_);
  appearance_listener_.reset();
  if (preview_frame && preview_frame->alive()) preview_frame->destroy();
  // The child widgets go with the frame, so the pointers to them are cleared together with it.
  preview_frame = nullptr;
  export_outer = nullptr;
  export_button = batch_export_button = nullptr;
  title_label = desc_label = zoom_hint_label = nullptr;
  fit_zoom_button = actual_zoom_button = detach_zoom_button = nullptr;
  (void)tk().call({"image", "delete", photo_});
  canvas_.clear();
  // Released last: the steps above still cancel timers through it.
  scope_.reset();
}

// ---------------------------------------------------------------------------
// Detached view

bool SimplePreviewComponent::detached_open() const {
  if (!detached_window_ || !detached_window_->alive()) return false;
  auto r = tk_->call({"winfo", "exists", detached_window_->path()});
  return r && r.value() == "1";
}

const std::string& SimplePreviewComponent::detached_window_path() const {
  // A static string, so the returned reference stays valid after the call when there is no window.
  static const std::string none;
  return detached_window_ && detached_window_->alive() ? detached_window_->path() : none;
}

void SimplePreviewComponent::open_detached_preview() {
  ImagePtr image = resolve_preview_image();
  if (!image) {
    ui::MessageRequest req;
    req.title = "提示";
    req.message = "还没有可预览的内容";
    req.icon = ui::MessageIcon::Info;
    (void)ui::dialog_service().show_message(req);
    return;
  }
  // An open window is brought forward and redrawn, never doubled. If only the pointer is left, it
  // is dropped and a new window is built.
  if (detached_window_) {
    if (detached_open()) {
      (void)tk().call({"wm", "deiconify", detached_window_->path()});
      (void)tk().call({"raise", detached_window_->path()});
      render_detached();
      return;
    }
    detached_window_ = nullptr;
    detached_canvas_.clear();
  }
  try {
    std::string parent_top;
    if (auto r = tk().call({"winfo", "toplevel", canvas_})) parent_top = r.value();
    detached_window_ = preview_frame->add<th::Toplevel>({});
    const std::string win = detached_window_->path();
    detached_window_->title((title.empty() ? std::string("预览") : title) + " - 脱离窗口");
    if (!parent_top.empty()) (void)tk().call({"wm", "transient", win, parent_top});
    int sw = 0, sh = 0;
    if (auto r = tk().call({"winfo", "screenwidth", win})) sw = to_int(r.value());
    if (auto r = tk().call({"winfo", "screenheight", win})) sh = to_int(r.value());
    // Without a usable screen size the window manager chooses the place and size.
    if (sw > 1 && sh > 1) {
      // On a 1920x1080 screen this gives 900x700; at 1024x768 the height shrinks to 668 to leave
      // room at the edges.
      const int width = std::min(900, std::max(400, sw - 80));
      const int height = std::min(700, std::max(300, sh - 100));
      int left = 0, top = 0, rw = sw, rh = sh;
      if (!parent_top.empty()) {
        int pw = 0, ph = 0;
        if (auto r = tk().call({"winfo", "width", parent_top})) pw = to_int(r.value());
        if (auto r = tk().call({"winfo", "height", parent_top})) ph = to_int(r.value());
        // Centred on the parent when that has a real size, otherwise on the screen. A 1200x800
        // parent at 300, 100 puts a 900x700 window at 450, 150.
        if (pw > 1 && ph > 1) {
          rw = pw;
          rh = ph;
          if (auto r = tk().call({"winfo", "rootx", parent_top})) left = to_int(r.value());
          if (auto r = tk().call({"winfo", "rooty", parent_top})) top = to_int(r.value());
        }
      }
      int x = left + std::max(0, (rw - width) / 2);
      int y = top + std::max(0, (rh - height) / 2);
      // Keeps the window on the screen when the parent lies partly outside it; the upper left
      // corner wins if both ends cannot fit.
      x = std::max(0, std::min(x, sw - width));
      y = std::max(0, std::min(y, sh - height));
      detached_window_->geometry(std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                                 std::to_string(y));
    }
    (void)tk().call({"wm", "minsize", win, 400, 300});
    detached_canvas_ = win + ".detached_canvas";
    tk().run({"canvas", detached_canvas_, "-background", "#111827", "-highlightthickness", 0, "-borderwidth", 0,
              "-insertwidth", 0});
    tk().run({"pack", detached_canvas_, "-fill", "both", "-expand", 1});
    detached_zoom = 1.0;
    detached_photo_ = "kv_detached_photo_" + std::to_string(id_);
    // The old item id belonged to a canvas that no longer exists, so it must be empty for
    // render_detached to create a new item.
    detached_item_.clear();
    detached_last_image_.reset();
    detached_poll_id_.reset();
    auto& s = *scope_;
    (void)s.bind(detached_canvas_, "<MouseWheel>",
                 [this](const ui::tk::Args& a) -> std::string {
                   const int d = a.empty() ? 0 : to_int(a[0]);
                   if (d > 0) set_detached_zoom(detached_zoom * 1.25);
                   if (d < 0) set_detached_zoom(detached_zoom / 1.25);
                   return "break";
                 },
                 {"%D"});
    (void)s.bind(detached_canvas_, "<Button-4>", [this] { set_detached_zoom(detached_zoom * 1.25); });
    (void)s.bind(detached_canvas_, "<Button-5>", [this] { set_detached_zoom(detached_zoom / 1.25); });
    (void)s.bind(detached_canvas_, "<Double-Button-1>", [this] { set_detached_zoom(1.0); });
    (void)s.bind(detached_canvas_, "<Configure>", [this] { render_detached(); });
    (void)s.bind(win, "<Escape>", [this] { close_detached_preview(); });
    (void)tk().call({"wm", "protocol", win, "WM_DELETE_WINDOW", s.command([this] { close_detached_preview(); })});
    render_detached();
    (void)tk().call({"raise", win});
    (void)tk().call({"focus", "-force", win});
    (void)tk().call({"wm", "attributes", win, "-topmost", 1});
    // Being topmost for 400 ms brings the window to the front; after that it may be covered again.
    // The check covers a window closed in the meantime.
    s.after(400, [this, win] {
      if (detached_open()) (void)tk().call({"wm", "attributes", win, "-topmost", 0});
    });
    detached_poll_id_ = s.after(500, [this] { poll_detached(); });
  } catch (const std::exception& e) {
    console(std::string("打开脱离预览窗口失败: ") + e.what());
    // A half-built window is removed, so the next attempt starts from nothing.
    if (detached_window_ && detached_window_->alive()) detached_window_->destroy();
    detached_window_ = nullptr;
    detached_canvas_.clear();
  }
}

// Independent of zoom_factor: zooming here leaves the main canvas as it is.
void SimplePreviewComponent::set_detached_zoom(double zoom) {
  detached_zoom = std::clamp(zoom, 0.1, 8.0);
  render_detached();
}

// Draws the given picture, or the one resolve_preview_image finds, into the detached canvas. It
// scales on every call and uses the cached pattern verdict but not the resize cache.
void SimplePreviewComponent::render_detached(ImagePtr image) {
  try {
    if (!image) image = resolve_preview_image();
    if (!image || detached_canvas_.empty() || !detached_open()) return;
    auto [cw, ch] = canvas_size(detached_canvas_);
    // Before the layout the size can be 0 or 1. The fit then turns negative and the clamp below
    // raises it to 0.05, so the drawing still works until the size event redraws it.
    cw = std::max(1, cw);
    ch = std::max(1, ch);
    const int iw = image->width(), ih = image->height();
    if (iw <= 0 || ih <= 0) return;
    // Four pixels stay free on each side: 1600x1200 in an 808x608 canvas gives 0.5 at zoom 1,
    // drawn at 4, 4.
    double s = std::min((cw - 8) / double(iw), (ch - 8) / double(ih)) * detached_zoom;
    s = std::clamp(s, 0.05, 16.0);
    const int w = std::max(1, static_cast<int>(std::floor(iw * s)));
    const int h = std::max(1, static_cast<int>(std::floor(ih * s)));
    const auto filter = is_pattern_image(image) ? imaging::Filter::Nearest : imaging::Filter::Lanczos;
    imaging::Image scaled = imaging::resize(*image, w, h, filter);
    // The same colour as the detached canvas, "#111827", so transparent parts blend into it.
    if (!ui::tk::put_photo(tk(), detached_photo_, scaled, ui::tk::Rgb{0x11, 0x18, 0x27})) return;
    // A picture larger than the window starts at its upper left corner, unlike the main canvas,
    // where it stays centred.
    const int x = std::max(0, (cw - w) / 2), y = std::max(0, (ch - h) / 2);
    if (detached_item_.empty()) {
      auto r = tk().call({detached_canvas_, "create", "image", x, y, "-image", detached_photo_, "-anchor", "nw"});
      if (r) detached_item_ = r.value();
    } else {
      (void)tk().call({detached_canvas_, "itemconfigure", detached_item_, "-image", detached_photo_});
      (void)tk().call({detached_canvas_, "coords", detached_item_, x, y});
    }
  } catch (const std::exception& e) {
    console(std::string("刷新脱离预览失败: ") + e.what());
  }
}

// Catches two things that no call announces: a window that vanished, and a module picture that
// changed without display_image. Each run schedules the next, and the chain ends with the window.
void SimplePreviewComponent::poll_detached() {
  // This timer has fired, so its id must not be cancelled later.
  detached_poll_id_.reset();
  if (!detached_window_) return;
  if (!detached_open()) {
    close_detached_preview();
    return;
  }
  ImagePtr img = resolve_preview_image();
  // Compares picture objects, not pixels. The first run finds no remembered picture and so draws
  // once.
  if (img && img != detached_last_image_) {
    detached_last_image_ = img;
    render_detached(img);
  }
  detached_poll_id_ = scope_->after(500, [this] { poll_detached(); });
}

// Reached from Escape, the close button, the poll and clear_preview, also when no window was ever
// opened; each step therefore checks for what it releases.
void SimplePreviewComponent::close_detached_preview() {
  // The poll is stopped before the window goes, so it does not run on a closed view.
  if (detached_poll_id_ && scope_) scope_->after_cancel(*detached_poll_id_);
  detached_poll_id_.reset();
  if (detached_window_ && detached_window_->alive()) detached_window_->destroy();
  if (!detached_photo_.empty()) (void)tk().call({"image", "delete", detached_photo_});
  detached_window_ = nullptr;
  detached_canvas_.clear();
  detached_item_.clear();
  detached_last_image_.reset();
}

}  // namespace kelvora::tools
