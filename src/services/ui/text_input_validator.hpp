#pragma once
// Live validation of typed text: a guarded Tk text widget never keeps a text
// that the content filter blocks. Every insert, delete and replace of the
// widget (typed, pasted, cut, undone or made by the program) passes through a
// command proxy; a blocked result is put back to the last text that passed.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "services/text/content_filter.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::ui {
class DialogService;
namespace themed {
class TextBox;
}
}  // namespace kelvora::ui

namespace kelvora::services {

struct TextValidatorOptions {
  std::function<void(const std::string& text, const std::string& reason)> on_violation;
  std::function<void()> on_restore;
  bool show_warning = true;
  bool block_input = true;
  bool realtime_block = true;
  int debounce_delay_ms = 0;
  ContentFilter* content_filter = nullptr;  // the process-wide filter when null
  ui::DialogService* dialogs = nullptr;     // the process-wide dialog service when null
};

class TextInputValidator : public std::enable_shared_from_this<TextInputValidator> {
 public:
  // Guards the Tk text widget at `text_widget` (for a themed text box: the
  // text widget inside it). Records its current text as the last valid one.
  static std::shared_ptr<TextInputValidator> create(ui::tk::Tk& tk, const std::string& text_widget,
                                                    TextValidatorOptions options = {});
  // Guards a themed text box through the Tk text widget inside it.
  static std::shared_ptr<TextInputValidator> create(ui::themed::TextBox& box, TextValidatorOptions options = {});
  ~TextInputValidator();
  TextInputValidator(const TextInputValidator&) = delete;
  TextInputValidator& operator=(const TextInputValidator&) = delete;

  void validate_now();
  void schedule_validation();
  void destroy();
  void set_validation_enabled(bool enabled);
  // (safe, reason) for a text, without touching the widget.
  std::pair<bool, std::string> validate_text(const std::string& text);

  // Event hooks that trigger a check like an input event (no binding uses them).
  void _on_key_release() { trigger(); }
  void _on_mouse_click() { trigger(); }
  void _on_paste() { trigger(); }
  void _on_key_press() {}

  const std::string& text_widget() const { return widget_; }
  const std::string& last_valid_content() const { return last_valid_content_; }
  bool proxy_installed() const { return proxy_installed_; }
  bool destroyed() const { return destroyed_; }
  bool debounce_pending() const { return !debounce_timer_.empty(); }

 private:
  TextInputValidator(ui::tk::Tk& tk, std::string widget, TextValidatorOptions options);
  void install_proxy();
  void uninstall_proxy();
  void bind_events();
  void unbind_events();
  void trigger();
  void check();
  void handle_violation(const std::string& text, const ContentCheckDetails& details);
  void restore();
  void show_warning_box(const ContentCheckDetails& details, const std::string& reason);
  bool widget_exists();
  std::string read_text();
  ContentFilter& filter();
  ui::DialogService& dialogs();
  static int proxy_proc(void* cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);

  ui::tk::Tk* tk_;
  std::unique_ptr<ui::tk::Scope> scope_;
  std::string widget_;
  TextValidatorOptions opt_;
  bool is_validating_ = false;
  bool is_restoring_ = false;
  bool destroyed_ = false;
  bool proxy_installed_ = false;
  std::string last_valid_content_;
  std::optional<std::string> last_checked_content_;
  bool last_check_blocked_ = false;
  std::string orig_widget_cmd_;
  std::string debounce_timer_;
  Tcl_Command proxy_token_ = nullptr;
};

// Checks a text on request and can show a short warning.
class SimpleTextValidator {
 public:
  explicit SimpleTextValidator(bool show_warnings = true, ContentFilter* filter = nullptr,
                               ui::DialogService* dialogs = nullptr);
  bool validate_and_block(const std::string& text);
  std::string get_violation_message(const std::string& text);
  bool show_warnings = true;

 private:
  ContentFilter* filter_;
  ui::DialogService* dialogs_;
};

std::shared_ptr<TextInputValidator> create_text_validator(ui::tk::Tk& tk, const std::string& text_widget,
                                                          TextValidatorOptions options = {});
bool validate_text_input(const std::string& text, bool show_warning = true);

// The audit trace: one line "[time] message" in logs/audit_input.log under the
// working folder, only while KELVORA_AUDIT_TRACE is on; failures ignored.
void audit_trace(const std::string& message);
// A text quoted as the trace shows it ('...' or "...", escapes for control characters).
std::string audit_quote(const std::string& text);

}  // namespace kelvora::services
