#pragma once
// The legacy preview area (a card with the tool's title and description, a
// plain canvas and the two export buttons), built for tools whose preview
// choice asks for it or when the simple preview card cannot be built, and
// the pattern grid selector that replaces a long pattern-type list.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/themed/basic.hpp"
#include "ui/themed/scrollable.hpp"

namespace kelvora::tools {

class PatternGridSelector {
 public:
  PatternGridSelector(ui::themed::Widget& parent_frame, const std::vector<std::string>& options,
                      const std::string& default_value, std::function<void(const std::string&)> callback);
  ~PatternGridSelector();
  PatternGridSelector(const PatternGridSelector&) = delete;
  PatternGridSelector& operator=(const PatternGridSelector&) = delete;

  // The value last passed to set() (the default at first; clicks do not change it).
  std::string get() const { return value_; }
  // Stores the value and moves the highlight; runs no callback.
  void set(const std::string& value);
  // Stores the command as the tool's pattern callback (the buttons keep the
  // callback they were built with).
  void configure_command(std::function<void(const std::string&)> command) { pattern_callback_ = std::move(command); }

  // A click on an option's button.
  void on_pattern_button_click(const std::string& option);
  void update_pattern_button_states(const std::string& selected);

  const std::vector<ui::themed::Button*>& pattern_buttons() const { return buttons_; }
  const std::string& pattern_selection_var() const { return selection_; }
  const std::function<void(const std::string&)>& pattern_callback() const { return pattern_callback_; }
  ui::themed::ScrollableFrame* frame() const { return frame_; }

 private:
  ui::themed::ScrollableFrame* frame_ = nullptr;
  std::vector<ui::themed::Button*> buttons_;
  std::vector<std::string> options_;
  std::string value_, selection_;
  std::function<void(const std::string&)> callback_, pattern_callback_;
};

// What the legacy area calls back into.
struct LegacyPreviewHooks {
  std::string title, description;
  bool supports_perspective = false;
  std::function<void()> export_image;
  std::function<void()> toggle_batch_export;
  // Canvas events: <Configure> always; the pointer ones only with perspective support.
  std::function<void()> on_canvas_configure;
  std::function<void(int x, int y)> on_canvas_click, on_canvas_drag, on_canvas_release, on_canvas_motion;
};

class LegacyPreviewArea {
 public:
  // Builds the card into the tool's design frame (grid row 0, column 0).
  LegacyPreviewArea(ui::themed::Widget& design_frame, LegacyPreviewHooks hooks);
  ~LegacyPreviewArea();

  ui::themed::Frame* preview_frame() const { return preview_frame_; }
  const std::string& canvas() const { return canvas_; }
  ui::themed::Button* export_button() const { return export_button_; }
  ui::themed::Button* batch_export_button() const { return batch_export_button_; }

 private:
  LegacyPreviewHooks hooks_;
  ui::themed::Frame* preview_frame_ = nullptr;
  ui::themed::Button* export_button_ = nullptr;
  ui::themed::Button* batch_export_button_ = nullptr;
  std::string canvas_;
  std::unique_ptr<ui::tk::Scope> scope_;
};

}  // namespace kelvora::tools
