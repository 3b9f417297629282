#pragma once
// Windows, frames, labels and buttons of the themed layer.
#include <memory>
#include <string>

#include "ui/themed/widget.hpp"

namespace kelvora::ui::themed {

// The application's root window "." (or any existing Tk toplevel/frame path
// to build themed widgets into). Options: fg_color.
class Window : public Widget {
 public:
  static std::shared_ptr<Window> root(tk::Tk& tk, const Options& options = {});
  // Wraps an existing Tk window (e.g. a plain frame) as a parent for themed widgets.
  static std::shared_ptr<Window> wrap(tk::Tk& tk, const std::string& path, const Options& options = {});
  void title(const std::string& text);
  void geometry(const std::string& size_and_place);

 protected:
  Window(tk::Tk& tk, const std::string& path);
  void draw() override;
};

// A top-level window owned by its parent widget. Options: fg_color, title, width, height.
class Toplevel : public Widget {
 public:
  Toplevel(Widget& parent, const Options& options);
  void title(const std::string& text);
  void geometry(const std::string& size_and_place);

 protected:
  void draw() override;
};

// Rounded frame. Options: fg_color (may be "transparent"), border_color,
// border_width, corner_radius, width, height, bg_color. Inside another frame
// it takes the theme's top_fg_color by default, so nested frames stand out.
class Frame : public Widget {
 public:
  Frame(Widget& parent, const Options& options);
  // With a theme kind and, optionally, a fixed Tk path (containers that need
  // their content frame inside a particular Tk window).
  Frame(Widget& parent, const Options& options, const std::string& kind, const std::string& path = "");
  // Geometry propagation of the frame's own size (pack/grid propagate).
  void propagate(bool on);

 protected:
  void draw() override;
  // The frame's box at its present size, the other items of its canvas left
  // alone (a window item deleted and made again would unmap all it shows).
  void draw_box_only();
};

// Label. Options: text, text_color, text_color_disabled, fg_color
// (transparent), corner_radius, font, anchor, wraplength, justify, image,
// compound, padx, width, height (0 = fit the text), state.
// A wrapping label breaks its text into lines by the themed rule
// (text_wrap.hpp: never before "，。）" ..., never after "（「" ...) at its
// wraplength or, stretched across a narrower column, at the width it is
// given; while it is not on the screen (not built into its page yet, or its
// page hidden) it has no width to go by, so it wraps again when it is shown.
class Label : public Widget {
 public:
  Label(Widget& parent, const Options& options);

 protected:
  void draw() override;

 private:
  bool wrapped_unshown_ = false;  // last drawn wrapping while not mapped
};

// Button. Options: text, command, fg_color, hover_color, hover (on/off),
// border_color, border_width, text_color, text_color_disabled,
// fg_color_disabled (the fill while disabled), corner_radius,
// font, image, compound, anchor, width, height, state ("normal"/"disabled"),
// hover_text_contrast (the ratio the text keeps to its fill while the pointer
// is over the button; 0, the default: the theme's rule, as at rest).
// The command runs on mouse-button-1 press while the state is normal.
class Button : public Widget {
 public:
  Button(Widget& parent, const Options& options);
  // Runs the command as a click would (nothing when disabled).
  void invoke();
  bool hovered() const { return hovered_; }

 protected:
  void draw() override;

 private:
  bool hovered_ = false;
};

}  // namespace kelvora::ui::themed
