#pragma once
// The contract between the main window and the tools it hosts.
//
// The shell (src/shell) builds on the module library, so the module side
// owns these interfaces and the main window implements `ModuleHostWindow`.
// Every tool derives from `HostedModule` (through the module framework's
// base class) and is created by a `ModuleFactory` registered under its key.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvora::ui::tk {
class Tk;
}
namespace kelvora::ui {
class DialogService;  // ui/dialogs/dialog_service.hpp
namespace dialogs {
using DialogService = ::kelvora::ui::DialogService;  // the folder's name, as tools spell it
}
}  // namespace kelvora::ui

namespace kelvora::tools {

class HostedModule;

// What a tool may ask of the window that hosts it. UI thread only, except
// after/after_idle/after_cancel and is_closing, which any thread may call.
class ModuleHostWindow {
 public:
  virtual ~ModuleHostWindow() = default;
  virtual ui::tk::Tk& tk() = 0;
  // Runs fn on the UI thread after ms; nothing when the window is closing.
  virtual std::optional<std::string> after(int ms, std::function<void()> fn) = 0;
  virtual std::optional<std::string> after_idle(std::function<void()> fn) = 0;
  virtual void cancel_after(const std::string& id) = 0;
  virtual bool is_closing() const = 0;
  virtual void update_status(const std::string& text) = 0;
  // The unified message box; returns the chosen button's text ("" when closed).
  virtual std::string show_custom_messagebox(const std::string& title, const std::string& text,
                                             const std::string& icon = "info",
                                             const std::vector<std::string>& extra_buttons = {}) = 0;
  virtual ui::dialogs::DialogService& dialogs() = 0;
  // The function (right) column: shown, hidden, or greyed while busy.
  virtual void show_function_area() {}
  virtual void hide_function_area() {}
  // True while the user drags the window edge: previews may resample coarsely.
  virtual bool preview_fast_resample() const { return false; }
  // Whether the function column is on screen (false before the window is shown).
  virtual bool is_function_area_visible() const { return true; }
  // The tool shown now (nullptr between switches or before the first).
  virtual std::shared_ptr<HostedModule> current_module() const { return nullptr; }
  // True when this window's `after` from another thread only posts through
  // the process-wide call marshaller: a tool's worker then posts there itself
  // and never touches the window, which a render may outlive.
  virtual bool posts_through_default_marshaller() const { return false; }
};

// What the module host calls on a tool.
class HostedModule {
 public:
  virtual ~HostedModule() = default;
  virtual void show() = 0;
  virtual void pause_for_switch() = 0;
  virtual void hide_for_switch() = 0;
  virtual void cleanup_timers() = 0;
  virtual void destroy() = 0;
  // Tk paths of the tool's frames in the centre and right columns ("" when none).
  virtual std::string design_frame_path() const = 0;
  virtual std::string function_frame_path() const = 0;

  // Window resizing (each optional). While the window edge is dragged the
  // host sets fast resampling on the tool; when the window has settled it
  // clears it and asks for one refit.
  virtual void set_preview_fast_resample(bool /*fast*/) {}
  // Fits the current picture to the canvas's present size.
  virtual void refit_preview() {}
  // Redraws at once, bypassing the tool's own delays (maximise, restore).
  virtual void force_immediate_preview_update() { refit_preview(); }
  virtual bool has_current_image() const { return false; }
  // Tk path of the preview canvas ("" when none).
  virtual std::string preview_canvas_path() const { return ""; }
};

// Builds a tool into the two content frames of the window.
using ModuleFactory = std::function<std::shared_ptr<HostedModule>(
    const std::string& design_parent, const std::string& function_parent, ModuleHostWindow& window)>;

// The registry the host reads: tool key -> factory. Tools register themselves
// (or the application registers them at start-up); a key without a factory
// gets the framework's placeholder page.
std::map<std::string, ModuleFactory>& module_factories();

// Registers every tool built into the application (each tool adds its line in
// tools/builtin_tools.cpp). Called once by the application before the first switch.
void register_builtin_modules();

}  // namespace kelvora::tools
