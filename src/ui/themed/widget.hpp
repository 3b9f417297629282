#pragma once
// Base of every themed widget.
//
// A themed widget is a Tk canvas on which the layer draws its rounded shapes
// (see draw.hpp), with Tk text, images or embedded Tk widgets on top. Its
// options carry the names callers use (fg_color, bg_color, hover_color,
// text_color, border_color, corner_radius, border_width, font, width, height,
// state, command, ...):
//
//   auto* b = frame->add<Button>({{"text", "保存"},
//                                 {"fg_color", {"#10B981", "#059669"}},
//                                 {"command", [] { save(); }}});
//   b->pack({"-padx", 6});
//   b->configure({{"state", "disabled"}});
//   Color c = b->cget("fg_color").color();
//
// Ownership: a parent owns its children (add<T>() returns a plain pointer,
// valid until the child or the parent is destroyed). The root Window is held
// by the application. destroy() removes the widget, its children and its Tk
// window; callbacks registered by a widget die with it.
//
// Redraws: configure() redraws only when a drawn option really changed; an
// appearance switch recolours every live widget in place.
//
// Disabled (state "disabled"): a control ignores input and draws with the
// theme's disabled colours (its options ending in "_disabled"), so that it
// looks disabled in both appearances; enabled again it draws as before.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ui/themed/color.hpp"
#include "ui/themed/font.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::ui::themed {

class ThemedImage;
using VoidCommand = std::function<void()>;
using NumberCommand = std::function<void(double)>;
using TextCommand = std::function<void(const std::string&)>;

// One option value: text, number, colour, font, image or a command.
class Value {
 public:
  Value() = default;
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(int n) : v_(double(n)) {}
  Value(double n) : v_(n) {}
  Value(bool b) : v_(b ? 1.0 : 0.0) {}
  Value(Color c) : v_(std::move(c)) {}
  // A (light, dark) colour pair: {"fg_color", {"#FFFFFF", "#232427"}}.
  Value(const char* light, const char* dark) : v_(Color(light, dark)) {}
  Value(Font f) : v_(std::move(f)) {}
  Value(std::shared_ptr<const ThemedImage> img) : v_(std::move(img)) {}
  // A list of texts (option menu and combo box values).
  Value(std::vector<std::string> items) : v_(std::move(items)) {}
  template <class F>
    requires(std::is_invocable_v<F&> || std::is_invocable_v<F&, double> ||
             std::is_invocable_v<F&, const std::string&>) &&
            (!std::is_convertible_v<F, std::string>)
  Value(F fn) {
    if constexpr (std::is_invocable_v<F&>)
      v_ = VoidCommand(std::move(fn));
    else if constexpr (std::is_invocable_v<F&, const std::string&>)
      v_ = TextCommand(std::move(fn));
    else
      v_ = NumberCommand(std::move(fn));
  }

  bool empty() const { return v_.index() == 0; }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_number() const { return std::holds_alternative<double>(v_); }
  bool is_color() const { return std::holds_alternative<Color>(v_); }
  bool is_command() const;

  // The value as text ("" when empty; numbers without needless decimals).
  std::string text() const;
  double number(double fallback = 0) const;
  // Text values are taken as a single colour.
  Color color() const;
  Font font() const;
  std::shared_ptr<const ThemedImage> image() const;
  VoidCommand void_command() const;
  NumberCommand number_command() const;
  TextCommand text_command() const;
  std::vector<std::string> list() const;

  // Equal values (commands are never equal to anything).
  bool same(const Value& o) const;

 private:
  std::variant<std::monostate, std::string, double, Color, Font, std::shared_ptr<const ThemedImage>, VoidCommand,
               NumberCommand, TextCommand, std::vector<std::string>>
      v_;
};

using Options = std::vector<std::pair<std::string, Value>>;

class Widget {
 public:
  virtual ~Widget();
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  const std::string& path() const { return path_; }
  const std::string& kind() const { return kind_; }
  tk::Tk& tk() const { return *tk_; }
  Widget* parent() const { return parent_; }
  const std::vector<std::shared_ptr<Widget>>& children() const { return children_; }
  bool alive() const { return alive_; }

  // Creates a child widget of type T owned by this widget.
  // (Containers such as the scrollable frame put children into an inner frame.)
  template <class T, class... Extra>
  T* add(const Options& options = {}, Extra&&... extra) {
    Widget& host = container();
    auto w = std::shared_ptr<T>(new T(host, options, std::forward<Extra>(extra)...));
    w->finish_construction();
    host.children_.push_back(w);
    return w.get();
  }
  // Where add<T>() puts children.
  virtual Widget& container() { return *this; }

  // Sets options; unknown names are reported on stderr and ignored. Redraws
  // once, and only when an option that is drawn changed.
  void configure(const Options& options);
  Value cget(const std::string& name) const;
  bool has_option(const std::string& name) const { return opts_.count(name) != 0; }

  // Geometry managers, with Tk's own options: pack({"-fill", "x", "-padx", 6}).
  Widget& pack(const tk::Words& args = {});
  Widget& grid(const tk::Words& args = {});
  Widget& place(const tk::Words& args = {});
  void pack_forget();
  void grid_forget();

  // Destroys children, callbacks and the Tk window. The object may be freed
  // by its parent right after; do not use it afterwards.
  void destroy();

  // The colour of this widget's surface as children see it behind their
  // corners (resolved; never transparent).
  virtual std::string surface_color() const;
  // Full redraws so far (tests and benchmarks).
  int redraw_count() const { return redraws_; }
  // The size the widget is drawn at (its real size once mapped).
  std::pair<int, int> drawn_size() const { return {drawn_w_, drawn_h_}; }
  tk::Scope& scope() { return *scope_; }


 protected:
  // For the root window and wrappers of existing Tk windows.
  Widget(tk::Tk& tk, std::string path, std::string kind);
  // A child of `parent`; the subclass creates the Tk widget at path()
  // (a given Tk path, or a generated child path of the parent).
  Widget(Widget& parent, std::string kind, std::string path = "");

  // Declares an option with its default (theme values usually).
  void declare(const std::string& name, Value def, bool drawn = true);
  // Theme default of this widget kind.
  Color theme_color(const std::string& option) const;
  double theme_number(const std::string& option, double fallback) const;
  // Typed reads of current options.
  std::string text_opt(const std::string& name) const { return cget(name).text(); }
  double num_opt(const std::string& name) const { return cget(name).number(); }
  // Colour option resolved for the appearance; transparent -> `fallback`.
  std::string color_opt(const std::string& name, const std::string& fallback = "") const;
  // bg_color resolved: the colour behind the corners.
  std::string behind_color() const;
  std::string font_opt(const std::string& name = "font") const;
  bool disabled() const { return text_opt("state") == "disabled"; }
  // The colour option `name` as drawn now: while the widget is disabled, its
  // "<name>_disabled" form (the theme's disabled colours) when it has one.
  std::string state_color(const std::string& name, const std::string& fallback = "") const;

  // Called by add<T>() after the constructor: applies the user's options and draws.
  void finish_construction();
  void apply_initial(const Options& options) { initial_ = options; }

  // Redraws everything.
  virtual void draw() = 0;
  // Reacts to a changed option before the redraw (e.g. pass it to an inner widget).
  virtual void option_changed(const std::string&) {}
  // Releases what the widget registered outside its scope (traces, global bindings).
  virtual void teardown() {}
  // Called after each draw of the canvas for the current size.
  void redraw();
  // Size the widget asks for (scaled width/height).
  int want_w() const;
  int want_h() const;
  // Current size: the real size once mapped, else the wanted one.
  std::pair<int, int> current_size() const;
  // Creates the canvas for this widget.
  void make_canvas();
  // Keeps the canvas's requested size; returns true when it changed.
  bool request_size(int w, int h);
  // Sets the canvas background only when it changes: configuring a canvas
  // re-requests its own -width/-height, which would fight the size that pack
  // or grid propagate from its children and keep the layout from settling.
  void set_background(const std::string& color);
  void set_drawn(int w, int h) { drawn_w_ = w, drawn_h_ = h; }

  std::unique_ptr<tk::Scope> scope_;

 private:
  void on_tk_destroyed();
  void on_configure_event(int w, int h);

  tk::Tk* tk_;
  Widget* parent_ = nullptr;
  std::string path_;
  std::string kind_;
  bool alive_ = true;
  bool constructed_ = false;
  int redraws_ = 0;
  int drawn_w_ = 0, drawn_h_ = 0;
  int req_w_ = -1, req_h_ = -1;
  std::string background_;  // last canvas background set
  int listener_ = 0;
  Options initial_;
  std::map<std::string, Value> opts_;
  std::map<std::string, bool> drawn_opts_;
  std::vector<std::shared_ptr<Widget>> children_;
  friend class ScrollableFrame;
};

}  // namespace kelvora::ui::themed
