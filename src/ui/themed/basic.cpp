#include "ui/themed/basic.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

#include "core/utf8.hpp"
#include "ui/themed/content.hpp"
#include "ui/themed/draw.hpp"
#include "ui/themed/hover.hpp"
#include "ui/themed/image.hpp"
#include "ui/themed/theme.hpp"

namespace kelvora::ui::themed {

namespace {
tk::Rgb rgb(const std::string& c) {
  auto r = to_rgb(c);
  return r ? r.value() : tk::Rgb{};
}

// Whether the geometry manager stretches the window across the room it has
// (pack -fill x, grid sticky "ew", place with a width): then its width is
// the room's. Otherwise the width is the window's own request, which says
// nothing of the room.
bool stretched_across(tk::Tk& tk, const std::string& path) {
  const std::string manager = tk.run({"winfo", "manager", path});
  if (manager != "pack" && manager != "grid" && manager != "place") return false;
  auto info = tk.split_list(tk.run({manager, "info", path}));
  if (!info) return false;
  auto value = [&](const std::string& key) {
    for (size_t i = 0; i + 1 < info->size(); i += 2)
      if ((*info)[i] == key) return (*info)[i + 1];
    return std::string();
  };
  if (manager == "pack") return value("-fill") == "x" || value("-fill") == "both";
  if (manager == "grid") {
    const std::string sticky = value("-sticky");
    return sticky.find('e') != std::string::npos && sticky.find('w') != std::string::npos;
  }
  return !value("-width").empty() || !value("-relwidth").empty();
}
}  // namespace

// ---------------------------------------------------------------- Window

Window::Window(tk::Tk& tk, const std::string& path) : Widget(tk, path, "Window") {
  declare("fg_color", themed::theme_color("Window", "fg_color"));
}

std::shared_ptr<Window> Window::root(tk::Tk& tk, const Options& options) { return wrap(tk, ".", options); }

std::shared_ptr<Window> Window::wrap(tk::Tk& tk, const std::string& path, const Options& options) {
  auto w = std::shared_ptr<Window>(new Window(tk, path));
  w->apply_initial(options);
  w->finish_construction();
  return w;
}

void Window::title(const std::string& text) { tk().run({"wm", "title", path(), text}); }
void Window::geometry(const std::string& size_and_place) { tk().run({"wm", "geometry", path(), size_and_place}); }

void Window::draw() {
  std::string c = color_opt("fg_color");
  if (!c.empty()) tk().run({path(), "configure", "-background", c});
}

// ---------------------------------------------------------------- Toplevel

Toplevel::Toplevel(Widget& parent, const Options& options) : Widget(parent, "Window") {
  declare("fg_color", themed::theme_color("Window", "fg_color"));
  declare("title", "", false);
  declare("width", 200);
  declare("height", 200);
  tk().run({"toplevel", path()});
  apply_initial(options);
}

void Toplevel::title(const std::string& text) { tk().run({"wm", "title", path(), text}); }
void Toplevel::geometry(const std::string& size_and_place) { tk().run({"wm", "geometry", path(), size_and_place}); }

void Toplevel::draw() {
  tk().run({path(), "configure", "-background", color_opt("fg_color", "#ffffff"), "-width", want_w(), "-height",
            want_h()});
  // Tk writes the window manager's name properties at every `wm title`, even
  // an unchanged one, and the window name repair reads them back: several
  // round trips to the X server for each redraw of a busy window.
  const std::string title = text_opt("title");
  if (!title.empty() && tk().run({"wm", "title", path()}) != title) tk().run({"wm", "title", path(), title});
}

// ---------------------------------------------------------------- Frame

Frame::Frame(Widget& parent, const Options& options) : Frame(parent, options, "Frame") {}

Frame::Frame(Widget& parent, const Options& options, const std::string& kind, const std::string& path)
    : Widget(parent, kind, path) {
  const bool nested = dynamic_cast<Frame*>(&parent) != nullptr;
  declare("fg_color", themed::theme_color("Frame", nested ? "top_fg_color" : "fg_color"));
  declare("border_color", themed::theme_color("Frame", "border_color"));
  declare("border_width", themed::theme_number("Frame", "border_width", 0));
  declare("corner_radius", themed::theme_number("Frame", "corner_radius", 6));
  declare("width", 200);
  declare("height", 200);
  make_canvas();
  apply_initial(options);
}

void Frame::propagate(bool on) {
  tk().run({"pack", "propagate", path(), on ? 1 : 0});
  tk().run({"grid", "propagate", path(), on ? 1 : 0});
}

void Frame::draw() {
  tk().run({path(), "delete", "all"});
  draw_box_only();
}

void Frame::draw_box_only() {
  request_size(want_w(), want_h());
  auto [w, h] = current_size();
  const std::string behind = behind_color();
  set_background(behind);
  tk().run({path(), "delete", "box"});
  BoxStyle s;
  s.w = w;
  s.h = h;
  s.radius = scaled(num_opt("corner_radius"));
  s.border = scaled(num_opt("border_width"));
  s.behind = rgb(behind);
  s.fill = rgb(surface_color());
  s.border_color = rgb(color_opt("border_color", surface_color()));
  draw_box(tk(), path(), "box", s);
  set_drawn(w, h);
}

// ---------------------------------------------------------------- Label

Label::Label(Widget& parent, const Options& options) : Widget(parent, "Label") {
  declare("text", "");
  declare("text_color", themed::theme_color("Label", "text_color"));
  declare("text_color_disabled", themed::theme_color("Button", "text_color_disabled"));
  declare("fg_color", themed::theme_color("Label", "fg_color"));
  declare("corner_radius", themed::theme_number("Label", "corner_radius", 0));
  declare("font", default_font());
  declare("anchor", "center");
  declare("wraplength", 0);
  declare("justify", "center");
  declare("image", Value());
  declare("compound", "center");
  declare("padx", 1);
  declare("width", 0);
  declare("height", 28);
  declare("state", "normal");
  declare("elide", 0);
  make_canvas();
  apply_initial(options);
  // Drawn while hidden (an appearance switch redraws every page, shown or
  // not), the text was wrapped at the full wraplength, which may be wider
  // than the label; shown again at an unchanged size, nothing else redraws it.
  scope_->bind(path(), "<Map>", [this] {
    if (alive() && wrapped_unshown_) redraw();
  }, {}, true);
}

void Label::draw() {
  const std::string behind = behind_color();
  const std::string fill = surface_color();
  set_background(behind);
  tk().run({path(), "delete", "all"});
  const std::string full = text_opt("text");
  const int pad = scaled(num_opt("padx")) + std::min(scaled(num_opt("corner_radius")), 6);
  // A wrapping label stretched across a column narrower than its wrap
  // length wraps at the width it has, so no line runs past its edge. A label
  // that is not stretched is only as wide as it asked to be last time:
  // wrapping at that width would keep a new, longer text as narrow as the
  // old one, and each redraw could narrow it further.
  int wrap = scaled(num_opt("wraplength"));
  const bool shown = wrap > 0 && tk().run({"winfo", "ismapped", path()}) == "1";
  wrapped_unshown_ = wrap > 0 && !shown;
  if (const auto [given_w, given_h] = current_size(); shown && given_w - 2 * pad >= 40 && stretched_across(tk(), path()))
    wrap = std::min(wrap, given_w - 2 * pad);
  auto make = [&](const std::string& text) {
    tk().run({path(), "delete", "content"});
    detail::Content c;
    c.text = text;
    c.font = font_opt();
    c.color = disabled() ? color_opt("text_color_disabled") : color_opt("text_color");
    c.readable = !disabled();
    c.wraplength = wrap;
    c.justify = text_opt("justify");
    c.compound = text_opt("compound");
    c.background = fill;
    if (auto img = cget("image").image()) {
      c.photo = img->photo(tk(), fill);
      c.image_w = img->width();
      c.image_h = img->height();
    }
    auto size = detail::create_content(tk(), path(), c);
    return std::make_pair(c, size);
  };
  auto [c, size] = make(full);
  auto [cw, ch] = size;
  // The label asks for its whole text; given less, an eliding label shows
  // what fits and ends it in "…" rather than cutting the text at its edges.
  request_size(std::max(want_w(), cw + 2 * pad), std::max(want_h(), ch));
  auto [w, h] = current_size();
  if (num_opt("elide") != 0 && num_opt("wraplength") == 0 && cw + 2 * pad > w) {
    std::vector<size_t> cuts;  // byte offsets of the characters
    for (size_t i = 0; i < full.size(); i += decode_utf8_at(full, i).size) cuts.push_back(i);
    size_t lo = 0, hi = cuts.size();  // characters kept: lo fits, hi does not
    while (hi - lo > 1) {
      const size_t mid = (lo + hi) / 2;
      if (make(full.substr(0, cuts[mid]) + "…").second.first + 2 * pad <= w)
        lo = mid;
      else
        hi = mid;
    }
    std::tie(c, size) = make(full.substr(0, cuts.empty() ? 0 : cuts[lo]) + "…");
    std::tie(cw, ch) = size;
  }
  BoxStyle s;
  s.w = w;
  s.h = h;
  s.radius = scaled(num_opt("corner_radius"));
  s.behind = rgb(behind);
  s.fill = s.border_color = rgb(fill);
  if (fill != behind) draw_box(tk(), path(), "box", s);
  detail::place_content(tk(), path(), c, cw, ch, pad, 0, w - 2 * pad, h, text_opt("anchor"));
  set_drawn(w, h);
}

// ---------------------------------------------------------------- Button

Button::Button(Widget& parent, const Options& options) : Widget(parent, "Button") {
  declare("text", "CTkButton");
  declare("command", Value(), false);
  declare("fg_color", themed::theme_color("Button", "fg_color"));
  declare("hover_color", themed::theme_color("Button", "hover_color"));
  declare("hover", 1, false);
  declare("hover_text_contrast", 0);
  declare("border_color", themed::theme_color("Button", "border_color"));
  declare("border_width", themed::theme_number("Button", "border_width", 0));
  declare("text_color", themed::theme_color("Button", "text_color"));
  declare("text_color_disabled", themed::theme_color("Button", "text_color_disabled"));
  declare("fg_color_disabled", themed::theme_color("Button", "fg_color_disabled"));
  declare("corner_radius", themed::theme_number("Button", "corner_radius", 6));
  declare("font", default_font());
  declare("image", Value());
  declare("compound", "left");
  declare("anchor", "center");
  declare("width", 140);
  declare("height", 28);
  declare("state", "normal");
  make_canvas();
  apply_initial(options);
  bind_hover(tk(), *scope_, path(), [this](bool over) {
    const bool hot = over && num_opt("hover") != 0 && !disabled();
    if (hot == hovered_) return;
    hovered_ = hot;
    redraw();
  });
  scope_->bind(path(), "<Button-1>", [this] { invoke(); });
}

void Button::invoke() {
  if (disabled()) return;
  if (auto fn = cget("command").void_command()) fn();
}

void Button::draw() {
  if (disabled()) hovered_ = false;
  const std::string behind = behind_color();
  std::string fill = hovered_ ? color_opt("hover_color", surface_color()) : surface_color();
  // A disabled button is greyed; one without a fill of its own stays without.
  if (disabled() && !cget("fg_color").color().is_transparent()) fill = color_opt("fg_color_disabled", fill);
  set_background(behind);
  tk().run({path(), "delete", "all"});
  detail::Content c;
  c.text = text_opt("text");
  c.font = font_opt();
  c.color = disabled() ? color_opt("text_color_disabled") : color_opt("text_color");
  c.readable = !disabled();
  if (hovered_) c.min_contrast = num_opt("hover_text_contrast");
  c.compound = text_opt("compound");
  c.background = fill;
  if (auto img = cget("image").image()) {
    c.photo = img->photo(tk(), fill);
    c.image_w = img->width();
    c.image_h = img->height();
  }
  auto [cw, ch] = detail::create_content(tk(), path(), c);
  const int radius = scaled(num_opt("corner_radius"));
  const int pad = std::max(6, std::min(radius, 12)) + scaled(num_opt("border_width"));
  request_size(std::max(want_w(), cw + 2 * pad), std::max(want_h(), ch + 4));
  auto [w, h] = current_size();
  BoxStyle s;
  s.w = w;
  s.h = h;
  s.radius = radius;
  s.border = scaled(num_opt("border_width"));
  s.behind = rgb(behind);
  s.fill = rgb(fill);
  s.border_color = rgb(color_opt("border_color", fill));
  draw_box(tk(), path(), "box", s);
  detail::place_content(tk(), path(), c, cw, ch, pad, 0, w - 2 * pad, h, text_opt("anchor"));
  set_drawn(w, h);
}

}  // namespace kelvora::ui::themed
