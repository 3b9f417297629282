#include "ui/themed/scrollable.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "ui/themed/theme.hpp"

namespace kelvora::ui::themed {

namespace {

int g_default_unit = 1;

// The application-wide wheel handler and the frames it serves.
struct WheelHub {
  std::unique_ptr<tk::Scope> scope;
  std::vector<ScrollableFrame*> frames;
};

std::map<tk::Tk*, WheelHub>& hubs() {
  static thread_local std::map<tk::Tk*, WheelHub> h;
  return h;
}

bool within(const std::string& w, const std::string& path) {
  return w == path || (w.size() > path.size() && w.compare(0, path.size(), path) == 0 && w[path.size()] == '.');
}

void dispatch(tk::Tk& tk, const std::string& window, int units) {
  auto it = hubs().find(&tk);
  if (it == hubs().end()) return;
  ScrollableFrame* best = nullptr;
  for (auto* f : it->second.frames)
    if (within(window, f->path()) && (!best || f->path().size() > best->path().size())) best = f;
  if (best) best->scroll_units(units);
}

void install(tk::Tk& tk, ScrollableFrame* f) {
  auto& hub = hubs()[&tk];
  if (hub.scope && !hub.scope->tk()) hub = WheelHub{};  // a previous interpreter of this address
  if (!hub.scope) {
    hub.scope = std::make_unique<tk::Scope>(tk);
    tk::Tk* t = &tk;
    hub.scope->bind("all", "<MouseWheel>", [t](const tk::Args& a) {
      dispatch(*t, a.at(1), ScrollableFrame::units_for_delta(std::stoi(a.at(0))));
    }, {"%D", "%W"});
    hub.scope->bind("all", "<Button-4>", [t](const tk::Args& a) {
      dispatch(*t, a.at(0), ScrollableFrame::units_for_delta(120));
    }, {"%W"});
    hub.scope->bind("all", "<Button-5>", [t](const tk::Args& a) {
      dispatch(*t, a.at(0), ScrollableFrame::units_for_delta(-120));
    }, {"%W"});
  }
  hub.frames.push_back(f);
}

void uninstall(tk::Tk& tk, ScrollableFrame* f) {
  auto it = hubs().find(&tk);
  if (it == hubs().end()) return;
  auto& frames = it->second.frames;
  frames.erase(std::remove(frames.begin(), frames.end(), f), frames.end());
  if (frames.empty()) {
    // No frame left: no global wheel bindings either.
    if (it->second.scope && it->second.scope->tk())
      for (const char* seq : {"<MouseWheel>", "<Button-4>", "<Button-5>"}) tk.call({"bind", "all", seq, ""});
    hubs().erase(it);
  }
}

}  // namespace

int ScrollableFrame::units_for_delta(int delta) { return -(delta / 6); }
void ScrollableFrame::set_default_wheel_unit_pixels(int pixels) { g_default_unit = std::max(1, pixels); }
int ScrollableFrame::default_wheel_unit_pixels() { return g_default_unit; }

int ScrollableFrame::live_count() {
  int n = 0;
  for (auto& [tk, hub] : hubs()) n += static_cast<int>(hub.frames.size());
  return n;
}

ScrollableFrame::ScrollableFrame(Widget& parent, const Options& options) : Frame(parent, {}, "Frame") {
  declare("scrollbar_button_color", themed::theme_color("ScrollableFrame", "scrollbar_button_color"));
  declare("scrollbar_button_hover_color", themed::theme_color("ScrollableFrame", "scrollbar_button_hover_color"));
  unit_pixels_ = g_default_unit;
  canvas_ = path() + ".c";
  scrollbar_ = path() + ".s";
  tk().run({"canvas", canvas_, "-highlightthickness", 0, "-borderwidth", 0, "-yscrollincrement", unit_pixels_,
            "-yscrollcommand", tk::Word::list({scrollbar_, "set"})});
  tk().run({"scrollbar", scrollbar_, "-orient", "vertical", "-command", tk::Word::list({canvas_, "yview"}),
            "-borderwidth", 0, "-highlightthickness", 0, "-width", 10, "-elementborderwidth", 0, "-relief",
            "flat"});
  // The content frame is a Tk child of the inner canvas, so scrolling clips it.
  auto content = std::shared_ptr<Frame>(
      new Frame(*this, {{"fg_color", "transparent"}, {"corner_radius", 0}, {"height", 0}}, "Frame",
                canvas_ + ".content"));
  content->finish_construction();
  children_.push_back(content);
  content_ = content.get();
  tk().run({canvas_, "create", "window", 0, 0, "-window", content_->path(), "-anchor", "nw", "-tags", "content"});
  scope_->bind(content_->path(), "<Configure>", [this] { update_region(); }, {}, true);
  scope_->bind(canvas_, "<Configure>", [this](const tk::Args& a) {
    tk().run({canvas_, "itemconfigure", "content", "-width", a.at(0)});
    update_region();
  }, {"%w"});
  // Tk's canvas unmaps its window items when it hears its own unmap; a tool
  // switched away and back quickly can have that unmap arrive after the
  // column was shown again, and nothing redraws the canvas afterwards, so
  // the whole column would stay blank. Whenever one of the two canvases is
  // shown while the window it carries is not, it is asked to redraw.
  for (const std::string& w : {path(), canvas_})
    scope_->bind(w, "<Map>", [this] { remap_window_items_soon(); }, {}, true);
  for (const std::string& w : {canvas_, content_->path()})
    scope_->bind(w, "<Unmap>", [this] { remap_window_items_soon(); }, {}, true);
  apply_initial(options);
  install(tk(), this);
}

void ScrollableFrame::remap_window_items_soon() {
  if (remap_pending_) return;
  remap_pending_ = true;
  scope_->after_idle([this] {
    remap_pending_ = false;
    // (canvas, item tag, the window it carries), outer first.
    const std::string items[][3] = {{path(), "inner", canvas_}, {canvas_, "content", content_->path()}};
    for (const auto& [canvas, tag, window] : items) {
      if (tk().run({"winfo", "ismapped", canvas}) != "1" || tk().run({"winfo", "ismapped", window}) == "1") continue;
      // Moving the item to where it is makes the canvas redisplay it, which maps it.
      auto xy = tk().split_list(tk().run({canvas, "coords", tag}));
      if (xy && xy->size() == 2) tk().run({canvas, "coords", tag, (*xy)[0], (*xy)[1]});
    }
  });
}

void ScrollableFrame::teardown() { uninstall(tk(), this); }

void ScrollableFrame::set_wheel_unit_pixels(int pixels) {
  unit_pixels_ = std::max(1, pixels);
  tk().run({canvas_, "configure", "-yscrollincrement", unit_pixels_});
}

void ScrollableFrame::update_region() {
  const int h = std::stoi(tk().run({"winfo", "reqheight", content_->path()}));
  const int w = std::stoi(tk().run({"winfo", "width", canvas_}));
  tk().run({canvas_, "configure", "-scrollregion", tk::Word::list({"0", "0", std::to_string(w), std::to_string(h)})});
}

void ScrollableFrame::scroll_units(int units) {
  if (units == 0) return;
  auto view = tk().split_list(tk().run({canvas_, "yview"}));
  if (view && view->size() == 2 && (*view)[0] == "0.0" && (*view)[1] == "1.0") return;  // all in view
  tk().run({canvas_, "yview", "scroll", units, "units"});
}

int ScrollableFrame::view_top() const {
  auto view = tk().split_list(tk().run({canvas_, "yview"}));
  const int h = std::stoi(tk().run({"winfo", "reqheight", content_->path()}));
  if (!view || view->empty()) return 0;
  return static_cast<int>(std::lround(std::stod((*view)[0]) * h));
}

void ScrollableFrame::scroll_to(Widget& child) {
  tk().update_idletasks();
  update_region();
  const int ih = std::stoi(tk().run({"winfo", "reqheight", content_->path()}));
  const int ch = std::stoi(tk().run({"winfo", "height", canvas_}));
  if (ih <= 0 || ch <= 1) return;
  const int y = std::stoi(tk().run({"winfo", "rooty", child.path()})) -
                std::stoi(tk().run({"winfo", "rooty", content_->path()}));
  const int h = std::stoi(tk().run({"winfo", "height", child.path()}));
  const int top = view_top();
  double target = -1;
  if (y < top)
    target = y;
  else if (y + h > top + ch)
    target = std::min(y, y + h - ch);
  if (target >= 0) tk().run({canvas_, "yview", "moveto", target / ih});
}

void ScrollableFrame::draw() {
  draw_box_only();
  auto [w, h] = drawn_size();
  const std::string fill = surface_color();
  const int pad = std::max(scaled(num_opt("border_width")) + 2, std::min(scaled(num_opt("corner_radius")), 6));
  const int sbw = scaled(10);
  tk().run({canvas_, "configure", "-background", fill});
  tk().run({scrollbar_, "configure", "-troughcolor", fill, "-background", color_opt("scrollbar_button_color", fill),
            "-activebackground", color_opt("scrollbar_button_hover_color", fill)});
  // The view and its bar are placed anew, never taken down: a window item
  // deleted and made again unmaps the view and all it shows, and every label
  // in it would be laid out again while unmapped, the content's height
  // swinging meanwhile and the view losing its place (an appearance switch
  // redraws every widget).
  const std::pair<std::string, tk::Words> items[] = {
      {"inner", {pad, pad, "-window", canvas_, "-anchor", "nw", "-width", std::max(1, w - 2 * pad - sbw - 2),
                 "-height", std::max(1, h - 2 * pad)}},
      {"bar", {w - pad - sbw, pad, "-window", scrollbar_, "-anchor", "nw", "-width", sbw, "-height",
               std::max(1, h - 2 * pad)}}};
  for (const auto& [tag, place] : items) {
    tk::Words command{path()};
    if (tk().run({path(), "find", "withtag", tag}).empty()) {
      command.insert(command.end(), {"create", "window"});
      command.insert(command.end(), place.begin(), place.end());
      command.insert(command.end(), {"-tags", tag});
    } else {
      tk().run({path(), "coords", tag, place[0], place[1]});
      command.insert(command.end(), {"itemconfigure", tag});
      command.insert(command.end(), place.begin() + 2, place.end());
    }
    tk().run(command);
  }
}

}  // namespace kelvora::ui::themed
