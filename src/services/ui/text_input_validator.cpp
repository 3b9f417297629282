/*
 * Watches a Tk text widget and puts back the last accepted text when the content filter rejects a
 * change. Edits arrive by two routes, event bindings and a Tcl command that stands in for the
 * widget's own, and both end in trigger(), which checks at once or after a pause. A passing text
 * becomes the new fallback; a blocked one is restored, reported to the callback and shown in a
 * warning, as the options ask. Flags keep the validator's own edits from starting nested checks.
 * Plain strings can be checked without a widget, and an optional trace file records the decisions.
 */
#include "services/ui/text_input_validator.hpp"

#include <utf8proc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "core/utf8.hpp"
#include "services/logging/service_console.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/inputs.hpp"

namespace kelvora::services {

namespace fs = std::filesystem;
namespace tk = ui::tk;

namespace {

void safe_print(const std::string& line) { console_print(line); }

// Reads the environment on each call, so a change takes effect without a restart. Blanks and case
// do not matter: " On " counts as on, while an unset variable is taken as "0" and so as off.
bool audit_enabled() {
  const char* v = std::getenv("KELVORA_AUDIT_TRACE");
  std::string s = v ? v : "0";
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

std::string local_time_ms() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Taken from the same instant as the seconds, so the two parts of the stamp cannot disagree at a
  // second's edge.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms));
  return out;
}

bool contains(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

const char* const kBoundEvents[] = {"<KeyRelease>", "<Button-1>", "<Control-v>", "<Key>", "<Destroy>", "<<Modified>>"};

}  // namespace

void audit_trace(const std::string& message) {
  // Tracing must not disturb typing: a missing folder, a failed write or an exception simply loses
  // the line.
  try {
    if (!audit_enabled()) return;
    std::error_code ec;
    fs::path dir = fs::current_path(ec) / "logs";
    fs::create_directories(dir, ec);
    std::ofstream out(dir / "audit_input.log", std::ios::binary | std::ios::app);
    out << "[" << local_time_ms() << "] " << message << "\n";
  } catch (...) {
  }
}

// Makes text fit on one trace line, with control characters and broken bytes visible. Single
// quotes are used unless the text holds a single quote and no double one: it's becomes "it's", and
// with both kinds present the single quotes get a backslash.
std::string audit_quote(const std::string& text) {
  bool has_single = contains(text, "'"), has_double = contains(text, "\"");
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  char buf[16];
  for (size_t at = 0; at < text.size();) {
    const Utf8Char c = decode_utf8_at(text, at);
    if (!c.valid) {
      // A byte that does not decode is written alone and the scan moves on by one, so a valid
      // character right after it is still found.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[at])));
      out += buf;
      ++at;
      continue;
    }
    const std::string_view raw = std::string_view(text).substr(at, c.size);
    const auto cp = static_cast<utf8proc_int32_t>(c.cp);
    at += c.size;
    if (cp == '\\' || cp == quote) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else {
      auto cat = utf8proc_category(cp);
      bool printable = !(cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_CS ||
                         cat == UTF8PROC_CATEGORY_CO || cat == UTF8PROC_CATEGORY_CN || cat == UTF8PROC_CATEGORY_ZL ||
                         cat == UTF8PROC_CATEGORY_ZP || cat == UTF8PROC_CATEGORY_ZS);
      if (printable) {
        out += raw;
      } else if (cp < 0x100) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
        out += buf;
      } else if (cp < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
        out += buf;
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
        out += buf;
      }
    }
  }
  out += quote;
  return out;
}

// ---------------------------------------------------------------------------

TextInputValidator::TextInputValidator(tk::Tk& tk, std::string widget, TextValidatorOptions options)
    : tk_(&tk), scope_(std::make_unique<tk::Scope>(tk)), widget_(std::move(widget)), opt_(std::move(options)) {
  // A negative delay counts as 0, which trigger() takes as a request to check at once.
  opt_.debounce_delay_ms = std::max(0, opt_.debounce_delay_ms);
}

std::shared_ptr<TextInputValidator> TextInputValidator::create(tk::Tk& tk, const std::string& text_widget,
                                                               TextValidatorOptions options) {
  std::shared_ptr<TextInputValidator> v(new TextInputValidator(tk, text_widget, std::move(options)));
  // The shared_ptr must exist before this step, because the bindings and the proxy take weak
  // references to the object. The text found in the widget then becomes the first fallback without
  // passing the filter. A failed read throws out of create().
  v->bind_events();
  v->install_proxy();
  v->last_valid_content_ = v->read_text();
  audit_trace("validator initialized");
  return v;
}

std::shared_ptr<TextInputValidator> TextInputValidator::create(ui::themed::TextBox& box, TextValidatorOptions options) {
  return create(box.tk(), box.text_path(), std::move(options));
}

TextInputValidator::~TextInputValidator() {
  if (scope_ && scope_->tk()) destroy();
}

ContentFilter& TextInputValidator::filter() {
  return opt_.content_filter ? *opt_.content_filter : get_content_filter();
}

ui::DialogService& TextInputValidator::dialogs() { return opt_.dialogs ? *opt_.dialogs : ui::dialog_service(); }

bool TextInputValidator::widget_exists() {
  if (!scope_->tk()) return false;
  auto r = tk_->call({"winfo", "exists", widget_});
  return r && r.value() == "1";
}

std::string TextInputValidator::read_text() {
  if (!scope_->tk()) return {};
  // A Tk text widget always ends in a newline of its own; "end-1c" leaves it out, so typing abc
  // reads as "abc".
  auto r = tk_->call({widget_, "get", "1.0", "end-1c"});
  if (!r) throw std::runtime_error(r.error());
  return r.value();
}

void TextInputValidator::bind_events() {
  try {
    // The validator owns scope_, which holds these callbacks. Strong references in them would form
    // a cycle and keep the validator alive for good.
    std::weak_ptr<TextInputValidator> weak = weak_from_this();
    auto on_input = [weak] {
      if (auto self = weak.lock()) self->trigger();
    };
    for (const char* seq : {"<Button-1>", "<Control-v>", "<KeyRelease>"}) {
      auto s = scope_->bind(widget_, seq, on_input, {}, true);
      if (!s) throw std::runtime_error(s.message);
    }
    auto s = scope_->bind(
        widget_, "<Destroy>",
        [weak](const tk::Args& a) {
          auto self = weak.lock();
          // %W names the widget being destroyed; the destruction of any other one is ignored.
          if (!self || a.empty() || a[0] != self->widget_) return;
          self->destroy();
        },
        {"%W"}, true);
    if (!s) throw std::runtime_error(s.message);
    s = scope_->bind(
        widget_, "<<Modified>>",
        [weak] {
          auto self = weak.lock();
          if (!self) return;
          // Tk raises this event when the modified flag changes, so the flag has to go back to 0
          // for the next edit to be noticed.
          if (self->scope_->tk()) self->tk_->call({self->widget_, "edit", "modified", 0});
          self->trigger();
        },
        {}, true);
    if (!s) throw std::runtime_error(s.message);
    safe_print("[Validator] 文字验证器事件已绑定 (Target: " + widget_ + ")");
    audit_trace("events bound");
  } catch (const std::exception& e) {
    safe_print(std::string("[Validator] 事件绑定失败: ") + e.what());
  }
}

void TextInputValidator::unbind_events() {
  if (!scope_->tk()) return;
  // The empty script clears the whole binding of the sequence on this widget, including parts
  // added by other code. Tk's built-in text behaviour is bound to the class and stays.
  for (const char* seq : kBoundEvents) tk_->call({"bind", widget_, seq, ""});
}

namespace {
using Holder = std::weak_ptr<TextInputValidator>;
// Tcl calls this when the proxy command is deleted, which makes the command the owner of the weak
// reference.
void proxy_delete(ClientData cd) { delete static_cast<Holder*>(cd); }
}  // namespace

// Runs in place of the widget's own command, so edits made by program code are seen as well as
// typed ones. It passes the words on to the renamed original and gives back that command's result.
// After a successful insert, delete or replace it calls trigger().
int TextInputValidator::proxy_proc(void* cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  // Take a strong reference first: a check may delete this very command.
  std::shared_ptr<TextInputValidator> self = static_cast<Holder*>(cd)->lock();
  if (!self || self->destroyed_) {
    Tcl_ResetResult(interp);
    return TCL_OK;
  }
  const std::string op = objc > 1 ? Tcl_GetString(objv[1]) : "";
  const std::string orig = self->orig_widget_cmd_;
  std::vector<Tcl_Obj*> words(objv, objv + objc);
  // A new Tcl object starts with no references; one is held here so that it lives through the
  // evaluation. The other words belong to the caller.
  Tcl_Obj* target = Tcl_NewStringObj(orig.c_str(), static_cast<int>(orig.size()));
  Tcl_IncrRefCount(target);
  words[0] = target;
  int code = Tcl_EvalObjv(interp, objc, words.data(), 0);
  Tcl_DecrRefCount(target);
  if (code != TCL_OK) {
    std::string err = Tcl_GetStringResult(interp);
    // Tk reports this when an operation names the selection while nothing is selected. It is
    // answered with an empty success.
    if (contains(err, "tagged with 'sel'") || contains(err, "tagged with \"sel\"")) {
      audit_trace("ignored benign tk sel error: op=" + op + " err=" + err);
      Tcl_ResetResult(interp);
      return TCL_OK;
    }
    if (contains(err, "invalid command name") && contains(err, orig)) {
      // The original command is gone, so there is nothing to rename back. Clearing
      // proxy_installed_ makes uninstall_proxy() return at once.
      self->destroyed_ = true;
      self->proxy_installed_ = false;
      audit_trace("proxy target vanished: op=" + op + " err=" + err);
      Tcl_ResetResult(interp);
      return TCL_OK;
    }
    return code;
  }
  Tcl_Obj* result = Tcl_GetObjResult(interp);
  // trigger() may run Tcl commands that overwrite the interpreter's result. The reference keeps
  // the widget's answer until it is set again below.
  Tcl_IncrRefCount(result);
  std::string low = op;
  for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (low == "destroy") {
    self->destroyed_ = true;
  } else if (low == "insert" || low == "delete" || low == "replace") {
    self->trigger();
  }
  Tcl_SetObjResult(interp, result);
  Tcl_DecrRefCount(result);
  return TCL_OK;
}

void TextInputValidator::install_proxy() {
  if (proxy_installed_ || !widget_exists()) return;
  // The original must move away before the proxy is created, since Tcl replaces an existing
  // command of the same name. For ".f.t" the widget's own command becomes ".f.t_orig" and the
  // proxy answers to ".f.t".
  const std::string orig = widget_ + "_orig";
  if (!tk_->call({"rename", widget_, orig})) return;  // e.g. a second validator: bindings only
  orig_widget_cmd_ = orig;
  try {
    auto* holder = new Holder(weak_from_this());
    proxy_token_ = Tcl_CreateObjCommand(tk_->interp(), widget_.c_str(),
                                        reinterpret_cast<Tcl_ObjCmdProc*>(&TextInputValidator::proxy_proc), holder,
                                        proxy_delete);
    if (!proxy_token_) {
      // No command was made that could own the reference, so it is freed here.
      delete holder;
      throw std::runtime_error("Tcl_CreateObjCommand failed");
    }
    proxy_installed_ = true;
    safe_print("[Validator] 文字验证器底层输入代理已启用");
    audit_trace("proxy installed");
  } catch (const std::exception& e) {
    // Gives the widget its own command back; without this, calls to its path would fail.
    tk_->call({"rename", orig, widget_});
    orig_widget_cmd_.clear();
    safe_print(std::string("[Validator] 底层输入代理安装失败: ") + e.what());
    audit_trace(std::string("proxy install failed: ") + e.what());
  }
}

void TextInputValidator::uninstall_proxy() {
  if (!proxy_installed_) return;
  if (widget_.empty() || orig_widget_cmd_.empty() || !scope_->tk()) {
    proxy_installed_ = false;
    return;
  }
  auto exists = [&](const std::string& name) {
    auto r = tk_->call({"info", "commands", name});
    return r && r.value() == name;
  };
  if (exists(widget_)) {
    // Renaming to an empty name deletes the proxy and frees its reference. This has to come first,
    // because Tcl refuses to rename a command to a name in use.
    if (!tk_->call({"rename", widget_, ""})) throw std::runtime_error("cannot delete " + widget_);
  }
  if (exists(orig_widget_cmd_)) {
    auto r = tk_->call({"rename", orig_widget_cmd_, widget_});
    if (!r) throw std::runtime_error(r.error());
  }
  proxy_token_ = nullptr;
  proxy_installed_ = false;
  orig_widget_cmd_.clear();
}

// Gathers a burst of edits into one check, unless realtime_block or a zero delay asks for it at
// once. Each call restarts the wait: with a delay of 300 ms, edits at 0, 100 and 200 ms lead to a
// single check at 500 ms.
void TextInputValidator::trigger() {
  if (destroyed_ || !widget_exists()) return;
  if (opt_.realtime_block) {
    check();
    return;
  }
  if (!debounce_timer_.empty()) {
    scope_->after_cancel(debounce_timer_);
    debounce_timer_.clear();
  }
  if (opt_.debounce_delay_ms == 0) {
    check();
    return;
  }
  std::weak_ptr<TextInputValidator> weak = weak_from_this();
  debounce_timer_ = scope_->after(opt_.debounce_delay_ms, [weak] {
    if (auto self = weak.lock()) {
      self->debounce_timer_.clear();
      self->check();
    }
  });
}

void TextInputValidator::validate_now() { check(); }

void TextInputValidator::schedule_validation() { trigger(); }

void TextInputValidator::check() {
  // An edit made by the filter's handlers or by restore() comes back here through the proxy; the
  // two flags turn it away.
  if (destroyed_ || is_validating_ || is_restoring_ || !widget_exists()) return;
  is_validating_ = true;
  // A callback may drop the last outside reference while the check is still running.
  auto keep_alive = shared_from_this();
  try {
    const std::string text = read_text();
    // One edit often arrives more than once, for instance through the proxy and a key release.
    // Text that was just accepted and is still the fallback does not go through the filter again.
    if (last_checked_content_ && *last_checked_content_ == text && !last_check_blocked_ &&
        text == last_valid_content_) {
      is_validating_ = false;
      return;
    }
    auto [blocked, details] = filter().check_content(text);
    audit_trace(std::string("check content blocked=") + (blocked ? "True" : "False") + " text=" + audit_quote(text));
    // Stored before the violation is handled, because restore() overwrites both fields with the
    // state of the restored text.
    last_checked_content_ = text;
    last_check_blocked_ = blocked;
    if (blocked)
      handle_violation(text, details);
    else
      last_valid_content_ = text;
  } catch (const std::exception& e) {
    safe_print(std::string("[Validator] 输入验证失败: ") + e.what());
  }
  is_validating_ = false;
}

// Restores first, so the bad text is gone before the callback and the warning run. Each step
// catches its own exceptions, and a failing one does not stop the next. The callback receives the
// rejected text, not the restored one.
void TextInputValidator::handle_violation(const std::string& text, const ContentCheckDetails& details) {
  const std::string reason = details.reason.empty() ? "内容违规" : details.reason;
  if (opt_.block_input) {
    try {
      restore();
      audit_trace("blocked and restored reason=" + reason);
    } catch (const std::exception& e) {
      safe_print(std::string("[Validator] 恢复违规输入失败: ") + e.what());
      audit_trace(std::string("restore failed: ") + e.what());
    }
  }
  if (opt_.on_violation) {
    try {
      opt_.on_violation(text, reason);
    } catch (const std::exception& e) {
      safe_print(std::string("[Validator] 违规回调执行失败: ") + e.what());
    }
  }
  if (opt_.show_warning) {
    try {
      show_warning_box(details, reason);
    } catch (const std::exception& e) {
      safe_print(std::string("[Validator] 违规警告显示失败: ") + e.what());
    }
  }
}

void TextInputValidator::restore() {
  if (destroyed_ || !widget_exists()) return;
  try {
    // The delete and insert below pass through the proxy and reach trigger() again. While the flag
    // is set, check() returns at once and cannot judge the half-restored widget.
    is_restoring_ = true;
    try {
      // Turns a failed Tk call into an exception, so a failed delete is not followed by an insert
      // that would double the text.
      auto step = [&](const Result<std::string>& r) {
        if (!r) throw std::runtime_error(r.error());
      };
      step(tk_->call({widget_, "delete", "1.0", "end"}));
      step(tk_->call({widget_, "insert", "1.0", last_valid_content_}));
      // Replacing the whole text loses the typing position, so the cursor goes to the end.
      step(tk_->call({widget_, "mark", "set", "insert", "end"}));
    } catch (...) {
      is_restoring_ = false;
      throw;
    }
    is_restoring_ = false;
    // Marks the restored text as checked and accepted, which lets the next check() skip the
    // filter.
    last_checked_content_ = last_valid_content_;
    last_check_blocked_ = false;
    if (opt_.on_restore) {
      try {
        opt_.on_restore();
      } catch (const std::exception& e) {
        safe_print(std::string("[Validator] 恢复回调执行失败: ") + e.what());
      }
    }
  } catch (const std::exception& e) {
    safe_print(std::string("[Validator] 恢复内容失败: ") + e.what());
  }
}

void TextInputValidator::show_warning_box(const ContentCheckDetails& d, const std::string& reason) {
  std::string msg = "输入内容违规\n\n违规原因：" + reason + "\n\n";
  if (!d.matched_keywords.empty()) {
    std::string kws;
    // Shows at most five keywords: with seven matches the first five appear, joined by commas.
    // Patterns and domains are given only as counts.
    for (size_t i = 0; i < d.matched_keywords.size() && i < 5; ++i) kws += (i ? ", " : "") + d.matched_keywords[i];
    msg += "违规关键词：" + kws + "\n";
  }
  if (!d.matched_patterns.empty()) msg += "匹配违规模式：" + std::to_string(d.matched_patterns.size()) + "个\n";
  if (!d.matched_domains.empty()) msg += "可疑域名：" + std::to_string(d.matched_domains.size()) + "个\n";
  char score[32];
  std::snprintf(score, sizeof score, "%.2f", d.risk_score);
  msg += std::string("\n风险评分：") + score + "\n\n请修改输入内容后重试。";
  auto& dlg = dialogs();
  // A false return moves on to a shorter message, and if that fails too the reason goes to the
  // console.
  if (dlg.show_message({"内容违规警告", msg, ui::MessageIcon::Warning, ""})) return;
  if (dlg.show_message({"输入违规", "输入内容违规：" + reason, ui::MessageIcon::Warning, ""})) return;
  safe_print("[Validator] messagebox 不可用，违规原因: " + reason);
}

void TextInputValidator::destroy() {
  // destroyed_ alone does not end the work: proxy_proc() sets it after a "destroy" operation while
  // the proxy is still installed. A later call must still clean up, and only a fully finished
  // teardown returns here.
  if (destroyed_ && !proxy_installed_ && debounce_timer_.empty()) return;
  // Set before the teardown, so a trigger arriving meanwhile does nothing.
  destroyed_ = true;
  if (!debounce_timer_.empty()) {
    scope_->after_cancel(debounce_timer_);
    debounce_timer_.clear();
  }
  try {
    unbind_events();
  } catch (...) {
  }
  try {
    uninstall_proxy();
  } catch (const std::exception& e) {
    audit_trace(std::string("proxy uninstall failed: ") + e.what());
  }
  // Releases whatever the callbacks captured, even if the validator itself lives on.
  opt_.on_violation = nullptr;
  opt_.on_restore = nullptr;
}

void TextInputValidator::set_validation_enabled(bool enabled) {
  if (enabled)
    bind_events();
  else
    unbind_events();
}

// The first value is true when the text is allowed, the reverse of the filter's answer. The reason
// is the filter's own and may be empty even for a blocked text; no dialog is shown.
std::pair<bool, std::string> TextInputValidator::validate_text(const std::string& text) {
  auto [blocked, d] = filter().check_content(text);
  return {!blocked, blocked ? d.reason : std::string()};
}

// ---------------------------------------------------------------------------

SimpleTextValidator::SimpleTextValidator(bool show, ContentFilter* filter, ui::DialogService* dialogs)
    : show_warnings(show), filter_(filter), dialogs_(dialogs) {}

bool SimpleTextValidator::validate_and_block(const std::string& text) {
  // Empty or blank text is allowed without asking the filter.
  if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return true;
  ContentFilter& f = filter_ ? *filter_ : get_content_filter();
  auto [blocked, d] = f.check_content(text);
  if (blocked && show_warnings) {
    std::string reason = d.reason.empty() ? "内容违规" : d.reason;
    (dialogs_ ? *dialogs_ : ui::dialog_service())
        .show_message({"输入违规", "输入内容违规：" + reason + "\n\n请修改后重试。", ui::MessageIcon::Warning, ""});
  }
  return !blocked;
}

std::string SimpleTextValidator::get_violation_message(const std::string& text) {
  return (filter_ ? *filter_ : get_content_filter()).get_block_message(text);
}

std::shared_ptr<TextInputValidator> create_text_validator(tk::Tk& tk, const std::string& text_widget,
                                                          TextValidatorOptions options) {
  return TextInputValidator::create(tk, text_widget, std::move(options));
}

bool validate_text_input(const std::string& text, bool show_warning) {
  return SimpleTextValidator(show_warning).validate_and_block(text);
}

}  // namespace kelvora::services
