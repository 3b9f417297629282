/*
 * Holds typed option values and runs a themed widget's life from construction to removal. Options
 * declared by the constructors sit in opts_; finish_construction() lays the caller's values over
 * them, hooks up appearance switches and Tk events, and draws for the first time. From then on
 * configure(), a size change and an appearance switch all go through redraw(), which calls the
 * subclass's draw(). A widget ends through destroy(), through Tk destroying its window, or through
 * its destructor, and alive_ tells the later of these that the work is done.
 */
#include "ui/themed/widget.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ui/themed/theme.hpp"

namespace kelvora::ui::themed {

// ---------------------------------------------------------------- Value

bool Value::is_command() const {
  return std::holds_alternative<VoidCommand>(v_) || std::holds_alternative<NumberCommand>(v_) ||
         std::holds_alternative<TextCommand>(v_);
}

std::string Value::text() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (auto* d = std::get_if<double>(&v_)) {
    // Whole numbers print without decimals: 3.0 gives "3", 2.5 falls through to %g and gives
    // "2.5". The 1e15 bound keeps the cast within long long; larger values, infinities and NaN
    // also go to %g, which keeps six significant digits.
    if (std::floor(*d) == *d && std::abs(*d) < 1e15) return std::to_string(static_cast<long long>(*d));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", *d);
    return buf;
  }
  if (auto* c = std::get_if<Color>(&v_)) return c->is_pair() ? c->light() + " " + c->dark() : c->light();
  return {};
}

double Value::number(double fallback) const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* s = std::get_if<std::string>(&v_)) {
    try {
      size_t n = 0;
      double v = std::stod(*s, &n);
      // The whole text must be a number: "12" gives 12, but "12px" stops at n = 2 of 4 and yields
      // the fallback. Empty text makes stod throw and ends there too.
      if (n == s->size()) return v;
    } catch (...) {
    }
  }
  return fallback;
}

Color Value::color() const {
  if (auto* c = std::get_if<Color>(&v_)) return *c;
  if (auto* s = std::get_if<std::string>(&v_)) return Color(*s);
  return Color::transparent();
}

Font Value::font() const {
  if (auto* f = std::get_if<Font>(&v_)) return *f;
  return Font{};
}

std::vector<std::string> Value::list() const {
  if (auto* l = std::get_if<std::vector<std::string>>(&v_)) return *l;
  return {};
}

std::shared_ptr<const ThemedImage> Value::image() const {
  if (auto* i = std::get_if<std::shared_ptr<const ThemedImage>>(&v_)) return *i;
  return nullptr;
}

// A value of another kind gives an empty function, so test the result before calling it.
VoidCommand Value::void_command() const {
  if (auto* f = std::get_if<VoidCommand>(&v_)) return *f;
  return nullptr;
}
NumberCommand Value::number_command() const {
  if (auto* f = std::get_if<NumberCommand>(&v_)) return *f;
  return nullptr;
}
TextCommand Value::text_command() const {
  if (auto* f = std::get_if<TextCommand>(&v_)) return *f;
  return nullptr;
}

bool Value::same(const Value& o) const {
  // Kinds are compared before contents, so the text "5" and the number 5 differ. This also
  // guarantees that the std::get below finds the same alternative.
  if (v_.index() != o.v_.index()) return false;
  return std::visit(
      [&](const auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        const auto& b = std::get<T>(o.v_);
        if constexpr (std::is_same_v<T, VoidCommand> || std::is_same_v<T, NumberCommand> ||
                      std::is_same_v<T, TextCommand>)
          return false;  // a command is never "the same" as another
        else
          return a == b;
      },
      v_);
}

// ---------------------------------------------------------------- Widget

Widget::Widget(tk::Tk& tk, std::string path, std::string kind)
    : scope_(std::make_unique<tk::Scope>(tk)), tk_(&tk), path_(std::move(path)), kind_(std::move(kind)) {
  declare("bg_color", Color::transparent());
}

Widget::Widget(Widget& parent, std::string kind, std::string path)
    : scope_(std::make_unique<tk::Scope>(parent.tk())),
      tk_(&parent.tk()),
      parent_(&parent),
      path_(std::move(path)),
      kind_(std::move(kind)) {
  static int counter = 0;
  // The root's path is ".", which must not be doubled: its child becomes ".kv1", and a child of
  // that ".kv1.kv2". The counter is shared by all widgets, so generated names do not repeat.
  if (path_.empty()) path_ = (parent.path() == "." ? std::string() : parent.path()) + ".kv" + std::to_string(++counter);
  declare("bg_color", Color::transparent());
}

Widget::~Widget() {
  if (alive_) {
    // Freed without destroy() (e.g. the parent's vector is cleared): make sure
    // the Tk side and our listeners go too.
    if (listener_) remove_appearance_listener(listener_);
    scope_.reset();
    // tk_ is compared before it is used, so an interpreter that is no longer current is not
    // called.
    if (tk::Tk::current() == tk_ && parent_) tk_->call({"destroy", path_});
  }
}

// Declaring a name again replaces both its default and its drawn flag. Options must be declared
// before finish_construction(), which rejects names it cannot find.
void Widget::declare(const std::string& name, Value def, bool drawn) {
  opts_[name] = std::move(def);
  drawn_opts_[name] = drawn;
}

Color Widget::theme_color(const std::string& option) const { return themed::theme_color(kind_, option); }
double Widget::theme_number(const std::string& option, double fallback) const {
  return themed::theme_number(kind_, option, fallback);
}

Value Widget::cget(const std::string& name) const {
  auto it = opts_.find(name);
  return it == opts_.end() ? Value() : it->second;
}

void Widget::finish_construction() {
  for (auto& [name, value] : initial_) {
    auto it = opts_.find(name);
    if (it == opts_.end()) {
      std::fprintf(stderr, "kelvora: %s has no option %s\n", kind_.c_str(), name.c_str());
      continue;
    }
    // Text given for a colour option is stored as a Color, so the option keeps its kind and later
    // comparisons in configure() are colour against colour.
    it->second = (it->second.is_color() && value.is_text()) ? Value(value.color()) : value;
    option_changed(name);
  }
  initial_.clear();
  // Until this is set, configure() stores values without drawing, so an option_changed() that
  // calls it cannot draw a half-configured widget.
  constructed_ = true;
  listener_ = add_appearance_listener([this] {
    if (alive_) redraw();
  });
  scope_->bind(path_, "<Configure>",
               [this](const tk::Args& a) { on_configure_event(std::stoi(a.at(0)), std::stoi(a.at(1))); },
               {"%w", "%h"}, true);
  scope_->bind(path_, "<Destroy>", [this](const tk::Args& a) {
    // A binding on a toplevel also receives the events of the windows inside it, so %W must match
    // our own path.
    if (!a.empty() && a[0] == path_) on_tk_destroyed();
  }, {"%W"}, true);
  redraw();
}

void Widget::configure(const Options& options) {
  if (!alive_) return;
  bool changed = false;
  for (auto& [name, value] : options) {
    auto it = opts_.find(name);
    if (it == opts_.end()) {
      std::fprintf(stderr, "kelvora: %s has no option %s\n", kind_.c_str(), name.c_str());
      continue;
    }
    Value v = (it->second.is_color() && value.is_text()) ? Value(value.color()) : value;
    if (it->second.same(v)) continue;
    it->second = std::move(v);
    option_changed(name);
    // option_changed() runs for each changed option, drawn or not; the flag gathers them into a
    // single redraw after the loop.
    if (drawn_opts_[name]) changed = true;
  }
  if (changed && constructed_) redraw();
}

void Widget::redraw() {
  if (!alive_) return;
  ++redraws_;
  draw();
}

int Widget::want_w() const { return scaled(num_opt("width")); }
int Widget::want_h() const { return scaled(num_opt("height")); }

std::pair<int, int> Widget::current_size() const {
  // The size Tk gave the window once it has one, else the size we asked for.
  int w = req_w_ > 0 ? req_w_ : want_w(), h = req_h_ > 0 ? req_h_ : want_h();
  int rw = std::stoi(tk_->run({"winfo", "width", path_}));
  int rh = std::stoi(tk_->run({"winfo", "height", path_}));
  // Tk reports 1 by 1 for a window that has not been laid out yet, so such a size is not taken as
  // real.
  if (rw > 1 && rh > 1) {
    w = rw;
    h = rh;
  }
  return {w, h};
}

void Widget::make_canvas() {
  // With no border or highlight ring, the size the canvas requests equals its -width and -height,
  // which set_background() relies on when it writes the requested size back.
  tk_->run({"canvas", path_, "-highlightthickness", 0, "-borderwidth", 0, "-relief", "flat", "-width", 1,
            "-height", 1, "-takefocus", 0});
}

bool Widget::request_size(int w, int h) {
  if (w == req_w_ && h == req_h_) return false;
  req_w_ = w;
  req_h_ = h;
  tk_->run({path_, "configure", "-width", w, "-height", h});
  return true;
}

void Widget::set_background(const std::string& color) {
  if (color == background_) return;
  background_ = color;
  // A canvas that holds packed or gridded children asks for the size they
  // give it; configured, it asks for its own -width/-height again until the
  // geometry manager's next pass. Meanwhile the content of a scrolled view
  // shrinks to nothing and back: the view loses its place and unmaps what it
  // shows, on every appearance switch. Such a canvas is configured to ask
  // for the size it asks for now.
  for (const char* manager : {"pack", "grid"}) {
    // Children set the requested size only through a manager that has slaves here and has
    // propagation on; otherwise the plain configure below is enough.
    if (tk_->run({manager, "slaves", path_}).empty() || tk_->run({manager, "propagate", path_}) != "1") continue;
    tk_->run({path_, "configure", "-background", color, "-width", tk_->run({"winfo", "reqwidth", path_}), "-height",
              tk_->run({"winfo", "reqheight", path_})});
    return;
  }
  tk_->run({path_, "configure", "-background", color});
}

void Widget::on_configure_event(int w, int h) {
  if (!alive_) return;
  // Tk also sends <Configure> when a window only moves. The comparison works only if draw()
  // records its size with set_drawn().
  if (w != drawn_w_ || h != drawn_h_) redraw();
}

std::string Widget::color_opt(const std::string& name, const std::string& fallback) const {
  std::string c = resolve(cget(name).color());
  return c.empty() ? fallback : c;
}

std::string Widget::state_color(const std::string& name, const std::string& fallback) const {
  if (disabled()) {
    // An undeclared option reads as transparent and resolves to "", so a widget without, say,
    // "text_color_disabled" falls through to its normal "text_color".
    std::string c = color_opt(name + "_disabled");
    if (!c.empty()) return c;
  }
  return color_opt(name, fallback);
}

std::string Widget::behind_color() const {
  std::string bg = resolve(cget("bg_color").color());
  if (!bg.empty()) return bg;
  // Together with surface_color() this climbs the tree: a transparent parent passes the question
  // on to what lies behind it, until an opaque colour is found or the root answers with the
  // theme's window colour.
  return parent_ ? parent_->surface_color() : resolve(themed::theme_color("Window", "fg_color"));
}

std::string Widget::surface_color() const {
  std::string fg = resolve(cget("fg_color").color());
  return fg.empty() ? behind_color() : fg;
}

std::string Widget::font_opt(const std::string& name) const {
  Font f = cget(name).font();
  return tk_font(*tk_, f);
}

Widget& Widget::pack(const tk::Words& args) {
  tk::Words w{"pack", path_};
  w.insert(w.end(), args.begin(), args.end());
  tk_->run(w);
  return *this;
}

Widget& Widget::grid(const tk::Words& args) {
  tk::Words w{"grid", path_};
  w.insert(w.end(), args.begin(), args.end());
  tk_->run(w);
  return *this;
}

Widget& Widget::place(const tk::Words& args) {
  tk::Words w{"place", path_};
  w.insert(w.end(), args.begin(), args.end());
  tk_->run(w);
  return *this;
}

void Widget::pack_forget() { tk_->run({"pack", "forget", path_}); }
void Widget::grid_forget() { tk_->run({"grid", "forget", path_}); }

void Widget::on_tk_destroyed() {
  if (!alive_) return;
  // Tk destroyed the window (e.g. a plain parent went away): release our side.
  alive_ = false;
  teardown();
  if (listener_) remove_appearance_listener(listener_);
  listener_ = 0;
  for (auto& c : children_) c->on_tk_destroyed();
  if (parent_) {
    auto self = std::find_if(parent_->children_.begin(), parent_->children_.end(),
                             [this](const auto& p) { return p.get() == this; });
    if (self != parent_->children_.end()) {
      auto keep = *self;  // freed after this call returns, through the Tcl event
      parent_->children_.erase(self);
      tk_->global_scope().after_idle([keep] {});
    }
  }
}

void Widget::destroy() {
  if (!alive_) return;
  // Each child erases itself from children_ as it goes, so the loop walks a copy, newest child
  // first.
  auto kids = children_;
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) (*it)->destroy();
  // Set before the Tk window goes, so the <Destroy> event it triggers finds on_tk_destroyed() with
  // nothing left to do.
  alive_ = false;
  teardown();
  if (listener_) remove_appearance_listener(listener_);
  listener_ = 0;
  // The Tk window goes first: its <Destroy> binding still finds our command.
  if (parent_) tk_->call({"destroy", path_});
  scope_.reset();
  if (parent_) {
    auto& sib = parent_->children_;
    auto self = std::find_if(sib.begin(), sib.end(), [this](const auto& p) { return p.get() == this; });
    if (self != sib.end()) {
      // Keep ourselves alive until the running callback (if any) is done.
      auto keep = *self;
      sib.erase(self);
      // The empty callback exists only to hold the reference. It belongs to the global scope
      // because the widget's own scope is already gone.
      tk_->global_scope().after_idle([keep] {});
    }
  }
}

}  // namespace kelvora::ui::themed
