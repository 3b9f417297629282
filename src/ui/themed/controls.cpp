/*
 * Draws and operates the slider, switch, check box, radio button and progress bar, each on its own
 * canvas. A constructor declares the options, makes the canvas and applies the caller's options;
 * the interactive controls then bind their mouse events. Events and setters change a little state
 * and ask for a redraw, and draw() clears the canvas and rebuilds it from options and state. Radio
 * buttons keep their selection in a shared Tcl variable, whose write trace redraws them, and the
 * indeterminate progress bar is moved by a timer that rearms itself.
 */
#include "ui/themed/controls.hpp"

#include <algorithm>
#include <cmath>

#include "ui/themed/content.hpp"
#include "ui/themed/draw.hpp"
#include "ui/themed/hover.hpp"
#include "ui/themed/theme.hpp"

namespace kelvora::ui::themed {

namespace {

// Text to the right of a control drawn at the left; returns the canvas width needed.
int side_text(tk::Tk& tk, const std::string& canvas, const std::string& text, const std::string& font,
              const std::string& color, const std::string& background, int left, int h, bool readable) {
  // Without a text the control needs no room beyond `left`, so the margin of 2 pixels is not added
  // either.
  if (text.empty()) return left;
  detail::Content c;
  c.text = text;
  c.font = font;
  c.color = color;
  c.background = background;
  c.readable = readable;
  auto [cw, ch] = detail::create_content(tk, canvas, c);
  // The box is exactly as wide as the content, so the "w" anchor puts it at `left` and centres it
  // vertically in h.
  detail::place_content(tk, canvas, c, cw, ch, left, 0, cw, h, "w");
  return left + cw + 2;
}

// `flag` is captured by reference and written on each hover change, so it must live as long as the
// binding. The callers pass a member of the widget that owns the scope.
void hover_bindings(tk::Tk& tk, tk::Scope& scope, const std::string& path, bool& flag,
                    const std::function<void()>& redraw) {
  bind_hover(tk, scope, path, [&flag, redraw](bool over) {
    flag = over;
    redraw();
  });
}
}  // namespace

// ---------------------------------------------------------------- Slider

Slider::Slider(Widget& parent, const Options& options) : Widget(parent, "Slider") {
  declare("from_", 0);
  declare("to", 1);
  declare("number_of_steps", 0);
  declare("command", Value(), false);
  declare("fg_color", themed::theme_color("Slider", "fg_color"));
  declare("progress_color", themed::theme_color("Slider", "progress_color"));
  declare("button_color", themed::theme_color("Slider", "button_color"));
  declare("button_hover_color", themed::theme_color("Slider", "button_hover_color"));
  declare("progress_color_disabled", themed::theme_color("Slider", "progress_color_disabled"));
  declare("button_color_disabled", themed::theme_color("Slider", "button_color_disabled"));
  declare("border_width", themed::theme_number("Slider", "border_width", 6));
  // A radius this large means fully round ends, because draw() caps it at half the track's
  // thickness.
  declare("corner_radius", themed::theme_number("Slider", "corner_radius", 1000));
  declare("width", 200);
  declare("height", 16);
  declare("state", "normal");
  make_canvas();
  apply_initial(options);
  // "%x" is the pointer's x within the canvas, which value_at() turns into a slider value.
  scope_->bind(path(), "<Button-1>", [this](const tk::Args& a) { press(std::stoi(a.at(0))); }, {"%x"});
  scope_->bind(path(), "<B1-Motion>", [this](const tk::Args& a) { drag(std::stoi(a.at(0))); }, {"%x"});
  scope_->bind(path(), "<ButtonRelease-1>", [this] { release(); });
  hover_bindings(tk(), *scope_, path(), hovered_, [this] { redraw(); });
}

void Slider::option_changed(const std::string& name) {
  // Until a value has been set, the slider rests at the middle of its range, 0.5 for 0 to 1.
  // Afterwards a changed range or step count only pulls the present value to the nearest allowed
  // one. The command is not run for this.
  if (name == "from_" || name == "to" || name == "number_of_steps")
    value_ = snap(value_set_ ? value_ : (num_opt("from_") + num_opt("to")) / 2);
}

// Limits v to the range and, with steps, moves it to the nearest one. From 0 to 10 in 4 steps, 6
// gives k = round(2.4) = 2 and so 5. The steps are intervals, so 4 of them allow 5 positions; 0
// leaves the value continuous.
double Slider::snap(double v) const {
  const double from = num_opt("from_"), to = num_opt("to");
  // from_ may be greater than to, but std::clamp needs its bounds in order.
  const double lo = std::min(from, to), hi = std::max(from, to);
  v = std::clamp(v, lo, hi);
  const int steps = static_cast<int>(num_opt("number_of_steps"));
  if (steps > 0 && to != from) {
    double k = std::round((v - from) / (to - from) * steps);
    v = from + k * (to - from) / steps;
  }
  return v;
}

void Slider::set(double v) {
  // Marked even when the value stays the same, so that a later range change keeps it instead of
  // going back to the middle. Unlike a drag, set() does not run the command.
  value_set_ = true;
  double s = snap(v);
  if (s == value_) return;
  value_ = s;
  redraw();
}

// The inverse of the knob placement in draw(): the knob's centre travels from r to w - r. At 200
// by 16 pixels r is 8 and the span 184, so x = 100 gives 92 / 184 = 0.5. Positions beyond either
// end count as that end.
double Slider::value_at(int x) const {
  auto [w, h] = drawn_size();
  const double r = h / 2.0;
  // At least 1, so a slider no wider than its knob does not divide by zero.
  const double span = std::max(1.0, w - 2 * r);
  const double frac = std::clamp((x - r) / span, 0.0, 1.0);
  return snap(num_opt("from_") + frac * (num_opt("to") - num_opt("from_")));
}

void Slider::press(int x) {
  if (disabled()) return;
  // Set before drag(), which ignores calls while no drag is under way. The knob jumps to the
  // pointer at once.
  dragging_ = true;
  drag(x);
}

void Slider::drag(int x) {
  if (disabled() || !dragging_) return;
  double v = value_at(x);
  value_set_ = true;
  // With steps, several pointer positions give the same value; the redraw and the command are
  // skipped until it changes.
  if (v == value_) return;
  value_ = v;
  redraw();
  if (auto fn = cget("command").number_command()) fn(value_);
}

// Reports the final value once more, even if the press and drag never changed it. A command
// therefore sees the last value twice after a drag that moved the knob.
void Slider::release() {
  if (!dragging_) return;
  dragging_ = false;
  if (auto fn = cget("command").number_command()) fn(value_);
}

void Slider::draw() {
  request_size(want_w(), want_h());
  auto [w, h] = current_size();
  const std::string behind = behind_color();
  set_background(behind);
  tk().run({path(), "delete", "all"});
  // The inset is limited so that the track keeps some thickness. With a height of 16 and an inset
  // of 6 the track is 4 pixels thick; the inset cannot exceed 7 there, which leaves 2.
  const int inset = std::min(scaled(num_opt("border_width")), std::max(0, h / 2 - 1));
  const int th = h - 2 * inset;
  const int radius = std::min(scaled(num_opt("corner_radius")), th / 2);
  const double from = num_opt("from_"), to = num_opt("to");
  // An empty range would divide by zero, so the knob stays at the left. With from_ greater than
  // to, both differences are negative and the fraction still runs from 0 to 1.
  const double frac = to == from ? 0 : std::clamp((value_ - from) / (to - from), 0.0, 1.0);
  const int r = h / 2;
  // Keeps the whole knob inside the canvas. At 200 by 16 pixels a fraction of 0.25 gives 8 + 46 =
  // 54.
  const int knob_x = r + static_cast<int>(std::lround(frac * std::max(0, w - 2 * r)));
  draw_box(tk(), path(), "track", make_box(0, inset, w, th, radius, color_opt("fg_color", behind), behind));
  const std::string progress = state_color("progress_color", behind);
  if (knob_x > 0)
    draw_box(tk(), path(), "progress", make_box(0, inset, std::max(knob_x, 2 * radius), th, radius, progress, behind));
  // A drag keeps the highlight even when the pointer leaves the slider.
  const bool hot = (hovered_ || dragging_) && !disabled();
  std::string knob = hot ? color_opt("button_hover_color", behind) : state_color("button_color", behind);
  // Drawn last so that it covers the end of the progress part, which stops at the knob's centre.
  draw_box(tk(), path(), "knob", make_box(knob_x - r, 0, 2 * r, h, r, knob, progress));
  set_drawn(w, h);
}

// ---------------------------------------------------------------- Switch

ToggleWidget::ToggleWidget(Widget& parent, const std::string& kind, const std::string& default_text)
    : Widget(parent, kind) {
  declare("text", default_text);
  declare("command", Value(), false);
  declare("onvalue", "1", false);
  declare("offvalue", "0", false);
}

// Called at the end of the derived constructors, once their own options are declared. In
// ToggleWidget's constructor those options would not exist yet, and a virtual draw() would not
// reach the derived class.
void ToggleWidget::finish_setup(const Options& options) {
  make_canvas();
  apply_initial(options);
  scope_->bind(path(), "<Button-1>", [this] { toggle(); });
  hover_bindings(tk(), *scope_, path(), hovered_, [this] { redraw(); });
}

void ToggleWidget::toggle() {
  if (disabled()) return;
  // The state changes before the command runs, so a command that calls get() reads the new value.
  on_ = !on_;
  redraw();
  if (auto fn = cget("command").void_command()) fn();
}
// select() and deselect() set the state from code: they redraw only on a change, do not run the
// command, and also work while the control is disabled.
void ToggleWidget::select() {
  if (!on_) on_ = true, redraw();
}
void ToggleWidget::deselect() {
  if (on_) on_ = false, redraw();
}
std::string ToggleWidget::get() const { return on_ ? text_opt("onvalue") : text_opt("offvalue"); }

Switch::Switch(Widget& parent, const Options& options) : ToggleWidget(parent, "Switch", "CTkSwitch") {
  declare("fg_color", themed::theme_color("Switch", "fg_color"));
  declare("progress_color", themed::theme_color("Switch", "progress_color"));
  declare("button_color", themed::theme_color("Switch", "button_color"));
  declare("button_hover_color", themed::theme_color("Switch", "button_hover_color"));
  declare("progress_color_disabled", themed::theme_color("Switch", "progress_color_disabled"));
  declare("button_color_disabled", themed::theme_color("Switch", "button_color_disabled"));
  declare("border_width", themed::theme_number("Switch", "border_width", 3));
  declare("text_color", themed::theme_color("Switch", "text_color"));
  declare("text_color_disabled", themed::theme_color("Switch", "text_color_disabled"));
  declare("font", default_font());
  declare("switch_width", 36);
  declare("switch_height", 18);
  declare("width", 100);
  declare("height", 24);
  declare("state", "normal");
  finish_setup(options);
}

void Switch::draw() {
  const std::string behind = behind_color();
  set_background(behind);
  tk().run({path(), "delete", "all"});
  const int sw = scaled(num_opt("switch_width")), sh = scaled(num_opt("switch_height"));
  const int h = std::max(want_h(), sh);
  // The text comes first because its width decides how much room to request. With a switch 36 wide
  // it starts at 44, so a text of 80 pixels needs 44 + 80 + 2 = 126, which exceeds a width of 100.
  const int right = side_text(tk(), path(), text_opt("text"), font_opt(),
                              color_opt(disabled() ? "text_color_disabled" : "text_color"), behind, sw + 8, h, !disabled());
  request_size(std::max(want_w(), right), h);
  const int y = (h - sh) / 2;
  const std::string track = on_ ? state_color("progress_color", behind) : color_opt("fg_color", behind);
  draw_box(tk(), path(), "track", make_box(0, y, sw, sh, sh / 2, track, behind));
  // Limited so that the knob keeps a diameter of at least 2 pixels.
  const int bw = std::min(scaled(num_opt("border_width")), sh / 2 - 1);
  const int d = sh - 2 * bw;
  // The knob keeps the same gap bw at either end. With a 36 by 18 switch and a gap of 3, d is 12
  // and kx is 3 when off, 36 - 3 - 12 = 21 when on.
  const int kx = on_ ? sw - bw - d : bw;
  const bool hot = hovered_ && !disabled();
  // The knob lies on the track, so the track's colour takes the place that `behind` has for the
  // track itself.
  const std::string knob = hot ? color_opt("button_hover_color", track) : state_color("button_color", track);
  draw_box(tk(), path(), "knob", make_box(kx, y + bw, d, d, d / 2, knob, track));
  // The text was created before the boxes, so it is lifted back above them.
  tk().run({path(), "raise", "content"});
  set_drawn(std::max(want_w(), right), h);
}

// ---------------------------------------------------------------- CheckBox

CheckBox::CheckBox(Widget& parent, const Options& options) : ToggleWidget(parent, "CheckBox", "CTkCheckBox") {
  declare("fg_color", themed::theme_color("CheckBox", "fg_color"));
  declare("hover_color", themed::theme_color("CheckBox", "hover_color"));
  declare("border_color", themed::theme_color("CheckBox", "border_color"));
  declare("border_width", themed::theme_number("CheckBox", "border_width", 3));
  declare("checkmark_color", themed::theme_color("CheckBox", "checkmark_color"));
  declare("fg_color_disabled", themed::theme_color("CheckBox", "fg_color_disabled"));
  declare("border_color_disabled", themed::theme_color("CheckBox", "border_color_disabled"));
  declare("corner_radius", themed::theme_number("CheckBox", "corner_radius", 6));
  declare("checkbox_width", 24);
  declare("checkbox_height", 24);
  declare("text_color", themed::theme_color("CheckBox", "text_color"));
  declare("text_color_disabled", themed::theme_color("CheckBox", "text_color_disabled"));
  declare("font", default_font());
  declare("width", 100);
  declare("height", 24);
  declare("state", "normal");
  finish_setup(options);
}

void CheckBox::draw() {
  const std::string behind = behind_color();
  set_background(behind);
  tk().run({path(), "delete", "all"});
  const int bw_ = scaled(num_opt("checkbox_width")), bh = scaled(num_opt("checkbox_height"));
  // The canvas is at least as tall as the box, and y below centres the box when the wanted height
  // is greater.
  const int h = std::max(want_h(), bh);
  const int right = side_text(tk(), path(), text_opt("text"), font_opt(),
                              color_opt(disabled() ? "text_color_disabled" : "text_color"), behind, bw_ + 8, h, !disabled());
  request_size(std::max(want_w(), right), h);
  const int y = (h - bh) / 2;
  const int radius = scaled(num_opt("corner_radius"));
  const bool hot = hovered_ && !disabled();
  if (on_) {
    std::string fill = hot ? color_opt("hover_color", behind) : state_color("fg_color", behind);
    draw_box(tk(), path(), "box", make_box(0, y, bw_, bh, radius, fill, behind));
    // The mark's points are laid out for a box 24 wide and scaled by the width alone, on both
    // axes. At a width of 12, s is 0.5 and the line runs through (3, 6), (5, 8) and (9, 4), with
    // its thickness held at 2.
    const double s = bw_ / 24.0;
    tk().run({path(), "create", "line", int(6 * s), y + int(12 * s), int(10 * s), y + int(16 * s), int(18 * s),
              y + int(8 * s), "-fill", color_opt("checkmark_color", "#ffffff"), "-width", std::max(2, int(3 * s)),
              "-capstyle", "round", "-joinstyle", "round", "-tags", "mark"});
  } else {
    // An unchecked box is filled with the colour behind it, so only its border shows.
    std::string border = hot ? color_opt("hover_color", behind) : state_color("border_color", behind);
    draw_box(tk(), path(), "box",
             make_box(0, y, bw_, bh, radius, behind, behind, scaled(num_opt("border_width")), border));
  }
  tk().run({path(), "raise", "content"});
  set_drawn(std::max(want_w(), right), h);
}

// ---------------------------------------------------------------- RadioButton

RadioButton::RadioButton(Widget& parent, const Options& options) : Widget(parent, "RadioButton") {
  declare("text", "CTkRadioButton");
  declare("value", "", false);
  declare("variable", "", false);
  declare("command", Value(), false);
  declare("fg_color", themed::theme_color("RadioButton", "fg_color"));
  declare("hover_color", themed::theme_color("RadioButton", "hover_color"));
  declare("border_color", themed::theme_color("RadioButton", "border_color"));
  declare("fg_color_disabled", themed::theme_color("RadioButton", "fg_color_disabled"));
  declare("border_color_disabled", themed::theme_color("RadioButton", "border_color_disabled"));
  declare("border_width_checked", themed::theme_number("RadioButton", "border_width_checked", 6));
  declare("border_width_unchecked", themed::theme_number("RadioButton", "border_width_unchecked", 3));
  declare("radiobutton_width", 22);
  declare("radiobutton_height", 22);
  declare("text_color", themed::theme_color("RadioButton", "text_color"));
  declare("text_color_disabled", themed::theme_color("RadioButton", "text_color_disabled"));
  declare("font", default_font());
  declare("width", 100);
  declare("height", 22);
  declare("state", "normal");
  make_canvas();
  apply_initial(options);
  scope_->bind(path(), "<Button-1>", [this] { invoke(); });
  hover_bindings(tk(), *scope_, path(), hovered_, [this] { redraw(); });
}

// Naming another variable moves the trace to it, so the button follows its new group.
void RadioButton::option_changed(const std::string& name) {
  if (name == "variable") trace_variable();
}

void RadioButton::trace_variable() {
  // The old trace goes first; otherwise writes to the previous variable would still redraw this
  // button.
  teardown();
  traced_ = text_opt("variable");
  if (traced_.empty()) return;
  trace_cmd_ = scope_->command([this] {
    // The trace may fire when the widget is no longer alive, and then there is nothing to draw.
    if (alive()) redraw();
  });
  // A write to the group variable (by any member or by code) redraws this button.
  tk().run({"trace", "add", "variable", "::" + traced_, "write", trace_cmd_});
}

// Tcl removes a trace only when the name, operation and command match those it was added with,
// which is why traced_ and trace_cmd_ are kept. Both are cleared afterwards, so a second call does
// nothing.
void RadioButton::teardown() {
  if (!traced_.empty() && !trace_cmd_.empty())
    tk().call({"trace", "remove", "variable", "::" + traced_, "write", trace_cmd_});
  traced_.clear();
  trace_cmd_.clear();
}

// The button has no selected flag of its own: it is on when the group variable holds its value,
// compared as text. Without a variable name, or when the variable cannot be read, it is off.
// Members with equal values show as selected together.
bool RadioButton::is_selected() const {
  const std::string var = text_opt("variable");
  if (var.empty()) return false;
  auto v = tk().get_var("::" + var);
  return v && v.value() == text_opt("value");
}

void RadioButton::select() {
  const std::string var = text_opt("variable");
  // The write itself triggers the redraw through the trace, for this button and for the others
  // that trace the variable.
  if (!var.empty()) tk().set_var("::" + var, text_opt("value"));
}

void RadioButton::invoke() {
  if (disabled()) return;
  // The variable is written before the command runs, so the command reads the new choice. A click
  // on the button already selected runs the command again.
  select();
  if (auto fn = cget("command").void_command()) fn();
}

void RadioButton::draw() {
  const std::string behind = behind_color();
  set_background(behind);
  tk().run({path(), "delete", "all"});
  const int rw = scaled(num_opt("radiobutton_width")), rh = scaled(num_opt("radiobutton_height"));
  const int h = std::max(want_h(), rh);
  const int right = side_text(tk(), path(), text_opt("text"), font_opt(),
                              color_opt(disabled() ? "text_color_disabled" : "text_color"), behind, rw + 8, h, !disabled());
  request_size(std::max(want_w(), right), h);
  const int y = (h - rh) / 2;
  const bool on = is_selected();
  const bool hot = hovered_ && !disabled();
  std::string ring = hot ? color_opt("hover_color", behind) : state_color(on ? "fg_color" : "border_color", behind);
  const int bw = scaled(num_opt(on ? "border_width_checked" : "border_width_unchecked"));
  // Both states are a ring around a hole in the colour behind, and the checked one is thicker. At
  // 22 pixels a border of 6 leaves a hole of 10, and a border of 3 leaves 16.
  draw_box(tk(), path(), "ring", make_box(0, y, rw, rh, rw / 2, behind, behind, bw, ring));
  tk().run({path(), "raise", "content"});
  set_drawn(std::max(want_w(), right), h);
}

// ---------------------------------------------------------------- ProgressBar

ProgressBar::ProgressBar(Widget& parent, const Options& options) : Widget(parent, "ProgressBar") {
  declare("mode", "determinate");
  declare("fg_color", themed::theme_color("ProgressBar", "fg_color"));
  declare("progress_color", themed::theme_color("ProgressBar", "progress_color"));
  declare("border_color", themed::theme_color("ProgressBar", "border_color"));
  declare("border_width", themed::theme_number("ProgressBar", "border_width", 0));
  declare("corner_radius", themed::theme_number("ProgressBar", "corner_radius", 1000));
  declare("indeterminate_speed", 1, false);
  declare("width", 200);
  declare("height", 8);
  make_canvas();
  apply_initial(options);
}

void ProgressBar::set(double fraction) {
  // Values outside 0 to 1 are cut to the nearer end, so 1.5 shows a full bar.
  double v = std::clamp(fraction, 0.0, 1.0);
  if (v == value_) return;
  value_ = v;
  redraw();
}

void ProgressBar::start() {
  // A non-empty timer_ means the animation is running; a second start() must not add another chain
  // of ticks.
  if (!timer_.empty() || text_opt("mode") != "indeterminate") return;
  timer_ = scope_->after(20, [this] { tick(); });
}

void ProgressBar::stop() {
  if (timer_.empty()) return;
  // The scope may already be gone when stop() is called. phase_ is left alone, so a later start()
  // continues from where the segment stood.
  if (scope_) scope_->after_cancel(timer_);
  timer_.clear();
}

void ProgressBar::tick() {
  // At speed 1 each tick adds 0.02, so a sweep takes 50 ticks of 20 ms, about a second. fmod keeps
  // the phase below 1 and starts the next sweep.
  phase_ = std::fmod(phase_ + 0.02 * num_opt("indeterminate_speed"), 1.0);
  redraw();
  // Each tick arms the next one and stores its id, so stop() cancels the one still pending.
  timer_ = scope_->after(20, [this] { tick(); });
}

void ProgressBar::draw() {
  request_size(want_w(), want_h());
  auto [w, h] = current_size();
  const std::string behind = behind_color();
  set_background(behind);
  tk().run({path(), "delete", "all"});
  const int radius = scaled(num_opt("corner_radius"));
  const int bw = scaled(num_opt("border_width"));
  draw_box(tk(), path(), "track",
           make_box(0, 0, w, h, radius, color_opt("fg_color", behind), behind, bw, color_opt("border_color", behind)));
  const int inner_w = w - 2 * bw, inner_h = h - 2 * bw;
  const std::string track = color_opt("fg_color", behind);
  const std::string prog = color_opt("progress_color", behind);
  if (text_opt("mode") == "indeterminate") {
    // A segment a fifth of the bar wide sweeps across.
    const int seg = std::max(inner_h, inner_w / 5);
    // The segment starts fully outside the left edge and leaves fully at the right. With an inner
    // width of 200 and no border, seg is 40 and x runs from -40 towards 200; a phase of 0.5 gives
    // 80.
    const int x = bw + static_cast<int>(phase_ * (inner_w + seg)) - seg;
    // Cuts the segment to the inside of the border. A phase of 0.1 puts x at -16, so only 0 to 24
    // is drawn; at phase 0 nothing is left to draw.
    const int x1 = std::max(bw, x), x2 = std::min(bw + inner_w, x + seg);
    if (x2 - x1 > 0) draw_box(tk(), path(), "progress", make_box(x1, bw, x2 - x1, inner_h, radius, prog, track));
  } else {
    // A fraction that rounds to 0 pixels draws no progress box at all.
    const int pw = static_cast<int>(std::lround(value_ * inner_w));
    if (pw > 0) draw_box(tk(), path(), "progress", make_box(bw, bw, pw, inner_h, radius, prog, track));
  }
  set_drawn(w, h);
}

}  // namespace kelvora::ui::themed
