#pragma once
// Entries, text boxes, option menus and combo boxes.
#include <string>
#include <vector>

#include "ui/themed/widget.hpp"

namespace kelvora::ui::themed {

// Entry: a rounded box around a Tk entry. Options: fg_color, border_color,
// border_width, corner_radius, text_color, text_color_disabled,
// fg_color_disabled, placeholder_text,
// placeholder_text_color, show (e.g. "*"), font, width, height, state.
// The placeholder shows while the entry is empty and has no focus; get()
// never returns it.
class Entry : public Widget {
 public:
  Entry(Widget& parent, const Options& options);
  std::string get() const;
  void insert(const tk::Word& index, const std::string& text);
  void delete_text(const tk::Word& first, const tk::Word& last = "end");
  // The inner Tk entry (for bindings such as <KeyRelease>).
  const std::string& entry_path() const { return entry_; }
  bool showing_placeholder() const { return placeholder_on_; }

 protected:
  void draw() override;
  void option_changed(const std::string& name) override;

 private:
  void show_placeholder();
  void hide_placeholder();
  std::string entry_;
  bool placeholder_on_ = false;
};

// Text box: a rounded box around a Tk text widget with a scroll bar. Options:
// fg_color, border_color, border_width, corner_radius, text_color,
// text_color_disabled, fg_color_disabled, font,
// wrap ("char", "word", "none"), scrollbar_button_color,
// scrollbar_button_hover_color, width, height, state. Undo is on; the hooks
// run after every change of the content (<<Modified>>).
class TextBox : public Widget {
 public:
  TextBox(Widget& parent, const Options& options);
  void insert(const tk::Word& index, const std::string& text);
  std::string get(const tk::Word& first = "1.0", const tk::Word& last = "end-1c") const;
  void delete_text(const tk::Word& first, const tk::Word& last = "end");
  bool edit_undo();
  void edit_separator();
  void on_modified(VoidCommand fn) { modified_hooks_.push_back(std::move(fn)); }
  const std::string& text_path() const { return text_; }

 protected:
  void draw() override;
  void option_changed(const std::string& name) override;

 private:
  std::string text_, scrollbar_;
  std::vector<VoidCommand> modified_hooks_;
};

class DropdownList;

// Option menu: shows the current value; a click opens a list of `values`.
// Options: values (Value(std::vector<std::string>{...})), command (called
// with the chosen value), fg_color, button_color, button_hover_color,
// text_color, text_color_disabled, fg_color_disabled, button_color_disabled,
// dropdown_fg_color, dropdown_hover_color,
// dropdown_text_color, font, dropdown_font, corner_radius, anchor, width,
// height, state.
class OptionMenu : public Widget {
 public:
  OptionMenu(Widget& parent, const Options& options);
  ~OptionMenu() override;
  virtual std::string get() const { return value_; }
  // Sets the shown value without running the command.
  virtual void set(const std::string& value);
  void open_dropdown();
  void close_dropdown();
  DropdownList* dropdown() const { return dropdown_.get(); }

 protected:
  OptionMenu(Widget& parent, const Options& options, const std::string& kind);
  void draw() override;
  void teardown() override { close_dropdown(); }
  void choose(const std::string& value);

  std::string value_;
  bool hovered_ = false;
  std::unique_ptr<DropdownList> dropdown_;
};

// Combo box: an entry with a drop-down list of `values`. Options as the
// option menu plus border_color, border_width; state "readonly" allows only
// values from the list.
class ComboBox : public OptionMenu {
 public:
  ComboBox(Widget& parent, const Options& options);
  std::string get() const override;
  void set(const std::string& value) override;
  const std::string& entry_path() const { return entry_; }

 protected:
  void draw() override;
  void option_changed(const std::string& name) override;

 private:
  std::string entry_;
};

// The list window of option menus and combo boxes: an undecorated toplevel
// below its owner, one row per value. Choosing a row calls `on_pick`;
// Escape or losing the focus closes it.
class DropdownList {
 public:
  DropdownList(Widget& owner, const std::vector<std::string>& values, const std::string& current,
               std::function<void(const std::string&)> on_pick, std::function<void()> on_close);
  ~DropdownList();
  const std::string& path() const { return path_; }
  // Path of the row showing values[i].
  std::string row_path(size_t i) const;
  size_t size() const { return rows_.size(); }

 private:
  tk::Tk& tk_;
  std::string path_;
  std::vector<std::string> rows_;
  std::unique_ptr<tk::Scope> scope_;
};

}  // namespace kelvora::ui::themed
