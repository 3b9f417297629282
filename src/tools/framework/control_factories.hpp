#pragma once
// Standard controls a tool may build into its control panel: each one is a
// bordered card with a title and the control, wired to the tool's callback
// with a short delay. Also the replacement drop-down list of option menus
// (a floating list placed against the screen edges) and quiet setting of an
// option menu.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/controls.hpp"
#include "ui/themed/inputs.hpp"

namespace kelvora::tools {

class PatternGridSelector;

// What the factories need of their tool.
struct FactoryContext {
  ui::themed::Widget* control_panel = nullptr;
  // The tool's UI-thread timers (its `_ui_after`).
  std::shared_ptr<TimerHost> timers;
  std::shared_ptr<Clock> clock = system_clock();
  // Until this time (clock seconds) the tool's display may resample fast.
  std::function<void(double)> set_fast_until;
  // The tool's class name, the tag of its log lines.
  std::string log_tag = "BaseAlgorithmModule";
};

class ControlFactories {
 public:
  explicit ControlFactories(FactoryContext ctx);
  ~ControlFactories();
  ControlFactories(const ControlFactories&) = delete;
  ControlFactories& operator=(const ControlFactories&) = delete;

  void create_section_header(const std::string& title);
  ui::themed::Entry* create_text_input(const std::string& title, const std::string& default_value = "Kelvora",
                                       std::function<void()> callback = nullptr, int max_length = 100,
                                       std::function<bool(const std::string&)> validate = nullptr);
  ui::themed::TextBox* create_multiline_text_input(const std::string& title,
                                                   const std::string& default_value = "Kelvora",
                                                   std::function<void()> callback = nullptr, int height = 120);
  // The slider and its title label.
  std::pair<ui::themed::Slider*, ui::themed::Label*> create_slider(const std::string& title, double min_val,
                                                                   double max_val, double default_val,
                                                                   std::function<void(double)> callback = nullptr);
  // A combo box, or the pattern grid selector for a "图案类型" list of 16 or more.
  using OptionControl = std::variant<ui::themed::ComboBox*, PatternGridSelector*>;
  OptionControl create_option_menu(const std::string& title, const std::vector<std::string>& options,
                                   const std::string& default_value,
                                   std::function<void(const std::string&)> callback = nullptr);

  bool drag_optimization_active() const { return drag_active_; }
  double fast_until() const { return fast_until_; }
  // The value label of the last slider built (tests read it back).
  ui::themed::Label* last_value_label() const { return last_value_label_; }

 private:
  ui::themed::Frame* card(const std::string& title, const ui::themed::Color& title_color,
                          ui::themed::Frame** title_row = nullptr);
  void push_fast(double seconds);
  // Cancels the control's pending timer and arms a new one (at once when it cannot).
  void arm(const std::shared_ptr<std::string>& slot, int ms, std::function<void()> fn);

  FactoryContext ctx_;
  bool drag_active_ = false;
  double fast_until_ = 0;
  ui::themed::Label* last_value_label_ = nullptr;
  std::vector<std::unique_ptr<PatternGridSelector>> grids_;
  std::vector<std::shared_ptr<std::string>> slots_;
  std::unique_ptr<ui::tk::Scope> scope_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Replaces every way an option menu (or combo box) has of opening its own list
// by the floating list below. Only the toolkit's UI thread.
void attach_optionmenu_dropdown_safety(ui::themed::OptionMenu& menu, const std::vector<std::string>& values);
// The floating list's Tk path while one is open ("" otherwise).
std::string open_dropdown_path();
// Sets the value without running the menu's command (a grid selector just
// gets the value).
void safe_set_option_menu(ui::themed::OptionMenu* menu, const std::string& value);
void safe_set_option_menu(PatternGridSelector* grid, const std::string& value);

}  // namespace kelvora::tools
