#pragma once
// Sliders, switches, check boxes, radio buttons and progress bars.
#include <string>

#include "ui/themed/widget.hpp"

namespace kelvora::ui::themed {

// Slider. Options: from_, to, number_of_steps (0 = continuous), command
// (called with the value while the knob is pressed or dragged and the value
// changes, and once more on release), fg_color (track), progress_color,
// button_color, button_hover_color, progress_color_disabled,
// button_color_disabled, border_width (track inset), corner_radius, width,
// height, state.
class Slider : public Widget {
 public:
  Slider(Widget& parent, const Options& options);
  double get() const { return value_; }
  // Sets the value (snapped to the steps and clamped); runs no command.
  void set(double v);
  bool dragging() const { return dragging_; }

 protected:
  void draw() override;
  void option_changed(const std::string& name) override;

 private:
  double snap(double v) const;
  double value_at(int x) const;
  void press(int x);
  void drag(int x);
  void release();
  double value_ = 0.5;
  bool value_set_ = false;
  bool dragging_ = false;
  bool hovered_ = false;
};

// What a switch and a check box share: an on/off state with on/off values,
// a command run by a click, and hover tracking.
class ToggleWidget : public Widget {
 public:
  void toggle();     // as a click (runs the command)
  void select();     // on, no command
  void deselect();   // off, no command
  std::string get() const;

 protected:
  ToggleWidget(Widget& parent, const std::string& kind, const std::string& default_text);
  // Called by the derived constructor once its own options are declared.
  void finish_setup(const Options& options);
  bool on_ = false;
  bool hovered_ = false;
};

// On/off switch with a text. Options: text, command, onvalue ("1"),
// offvalue ("0"), fg_color, progress_color, button_color, button_hover_color,
// progress_color_disabled, button_color_disabled, border_width, text_color, text_color_disabled, font, switch_width,
// switch_height, width, height, state. A click toggles and runs the command.
class Switch : public ToggleWidget {
 public:
  Switch(Widget& parent, const Options& options);
  bool is_on() const { return on_; }

 protected:
  void draw() override;
};

// Check box. Options: text, command, onvalue, offvalue, fg_color (checked
// fill), hover_color, border_color, border_width, checkmark_color,
// fg_color_disabled, border_color_disabled,
// corner_radius, checkbox_width, checkbox_height, text_color,
// text_color_disabled, font, width, height, state.
class CheckBox : public ToggleWidget {
 public:
  CheckBox(Widget& parent, const Options& options);
  bool is_checked() const { return on_; }

 protected:
  void draw() override;
};

// Radio button. Buttons that share `variable` (a global Tcl variable name)
// form a group: the one whose `value` the variable holds is selected.
// Options: text, value, variable, command, fg_color, hover_color,
// border_color, fg_color_disabled, border_color_disabled, border_width_checked, border_width_unchecked,
// radiobutton_width, radiobutton_height, text_color, text_color_disabled,
// font, width, height, state.
class RadioButton : public Widget {
 public:
  RadioButton(Widget& parent, const Options& options);
  void invoke();   // as a click: selects and runs the command
  void select();   // selects, no command
  bool is_selected() const;

 protected:
  void draw() override;
  void option_changed(const std::string& name) override;
  void teardown() override;

 private:
  void trace_variable();
  std::string traced_;
  std::string trace_cmd_;
  bool hovered_ = false;
};

// Progress bar. Options: mode ("determinate"/"indeterminate"), fg_color,
// progress_color, border_color, border_width, corner_radius,
// indeterminate_speed, width, height. set() takes 0..1; start()/stop() run
// the indeterminate animation.
class ProgressBar : public Widget {
 public:
  ProgressBar(Widget& parent, const Options& options);
  void set(double fraction);
  double get() const { return value_; }
  void start();
  void stop();
  bool running() const { return !timer_.empty(); }

 protected:
  void draw() override;
  void teardown() override { stop(); }

 private:
  void tick();
  double value_ = 0.5;
  double phase_ = 0;
  std::string timer_;
};

}  // namespace kelvora::ui::themed
