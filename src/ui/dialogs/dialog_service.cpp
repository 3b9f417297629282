/*
 * Turns dialog requests into work for the calling thread's Tk: messages and questions go through
 * one themed box, while the file, folder and colour choosers are built as word lists and run as Tk
 * commands. The current service sits in a mutex-guarded slot that is filled with the Tk dialogs on
 * first use and can be swapped. A dialog must be requested on a thread that has a Tk, since the
 * lookup comes first and its absence gives a failed result. A cancelled chooser is a success with
 * an empty value, so callers have to tell it apart from a failure.
 */
#include "ui/dialogs/dialog_service.hpp"

#include <cctype>
#include <mutex>

#include "ui/themed/message_box.hpp"
#include "ui/themed/theme.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::ui {

namespace {
std::mutex g_mu;
// A function-local static is built on the first call, so the slot is ready even for code that runs
// during static initialisation. Callers hold g_mu while they touch the pointer.
std::shared_ptr<DialogService>& slot() {
  static std::shared_ptr<DialogService> s;
  return s;
}

// The picture the box shows beside its text for each kind of message.
const char* icon_picture(MessageIcon i) {
  switch (i) {
    case MessageIcon::Warning: return "⚠️";
    case MessageIcon::Error: return "❌";
    case MessageIcon::Question: return "❓";
    default: return "ℹ️";
  }
}

themed::MessageBoxOptions box_options(const MessageRequest& r, std::vector<std::string> buttons, std::string cancel) {
  themed::MessageBoxOptions options;
  options.title = r.title;
  options.message = r.message;
  options.icon = icon_picture(r.icon);
  options.buttons = std::move(buttons);
  options.cancel_answer = std::move(cancel);
  options.parent = r.parent;
  return options;
}

// Shows the themed box and gives the caption pressed; a failure when it cannot be shown.
Result<std::string> show_box(const themed::MessageBoxOptions& options) {
  tk::Tk* t = tk::Tk::current();
  if (!t) return Result<std::string>::fail("no Tk on this thread");
  // Construction and waiting both sit inside the try, so an exception from either becomes a failed
  // result and does not escape to the caller.
  try {
    themed::MessageBox box(*t, options);
    return Result<std::string>::ok(box.wait());
  } catch (const std::exception& e) {
    return Result<std::string>::fail(std::string("message box failed: ") + e.what());
  }
}

tk::Words file_words(const char* cmd, const FileRequest& r) {
  tk::Words w{cmd, "-title", r.title};
  if (!r.parent.empty()) {
    w.emplace_back("-parent");
    w.emplace_back(r.parent);
  }
  // An empty option is left out altogether, so Tk falls back on its own default.
  if (!r.initial_dir.empty()) {
    w.emplace_back("-initialdir");
    w.emplace_back(r.initial_dir);
  }
  return w;
}

// -filetypes as Tk reads it: a list of {label {pattern ...}}, built as nested
// list objects, never as script text.
void add_file_types(tk::Words& words, const FileTypes& types) {
  if (types.empty()) return;
  std::vector<tk::Word> entries;
  entries.reserve(types.size());
  // Each entry is a two-element list whose second element is itself a list: label "Fonts" with
  // patterns "*.ttf" and "*.otf" becomes {Fonts {*.ttf *.otf}}.
  for (const auto& type : types) entries.push_back(tk::Word::nested_list({type.label, tk::Word::list(type.patterns)}));
  words.emplace_back("-filetypes");
  words.push_back(tk::Word::nested_list(entries));
}
}  // namespace

DialogService& dialog_service() {
  std::lock_guard lk(g_mu);
  // Also runs after the slot was reset to nullptr, which is how the Tk dialogs come back.
  if (!slot()) slot() = std::make_shared<TkDialogService>();
  // The reference carries no ownership and outlives the lock: whoever swaps the service must keep
  // the old pointer while a caller may still be using it.
  return *slot();
}

std::shared_ptr<DialogService> set_dialog_service(std::shared_ptr<DialogService> service) {
  std::lock_guard lk(g_mu);
  // Null when nobody has asked for the service yet; handing that null back later restores the same
  // lazy start.
  auto old = std::move(slot());
  slot() = std::move(service);
  return old;
}

Status TkDialogService::show_message(const MessageRequest& request) {
  auto r = show_box(box_options(request, {"确定"}, "确定"));
  return r ? Status::success() : Status::failure(r.error());
}

Result<bool> TkDialogService::ask_yes_no(const MessageRequest& request) {
  auto r = show_box(box_options(request, {"是", "否"}, "否"));
  if (!r) return Result<bool>::fail(r.error());
  // The answer is recognised by its caption, so this text must match the button above exactly;
  // anything else counts as No.
  return Result<bool>::ok(r.value() == "是");
}

Result<std::vector<std::string>> TkDialogService::open_files(const FileRequest& request) {
  using R = Result<std::vector<std::string>>;
  tk::Tk* t = tk::Tk::current();
  if (!t) return R::fail("no Tk on this thread");
  auto words = file_words("tk_getOpenFile", request);
  if (request.multiple) {
    words.emplace_back("-multiple");
    words.emplace_back(1);
  }
  add_file_types(words, request.filetypes);
  // Has to come before the call, which returns only once the dialog is closed.
  themed::style_toolkit_dialogs(*t);
  auto r = t->call(words);
  if (!r) return R::fail(r.error());
  // A single choice comes back as the bare path (which may hold spaces), not as a list.
  if (!request.multiple) return R::ok(r.value().empty() ? std::vector<std::string>{} : std::vector<std::string>{r.value()});
  auto list = t->split_list(r.value());
  if (!list) return R::fail(list.error());
  return R::ok(list.value());
}

Result<std::string> TkDialogService::save_file(const FileRequest& request) {
  tk::Tk* t = tk::Tk::current();
  if (!t) return Result<std::string>::fail("no Tk on this thread");
  auto words = file_words("tk_getSaveFile", request);
  if (!request.initial_file.empty()) {
    words.emplace_back("-initialfile");
    words.emplace_back(request.initial_file);
  }
  if (!request.default_extension.empty()) {
    words.emplace_back("-defaultextension");
    words.emplace_back(request.default_extension);
  }
  add_file_types(words, request.filetypes);
  themed::style_toolkit_dialogs(*t);
  auto r = t->call(words);
  if (!r) return Result<std::string>::fail(r.error());
  return Result<std::string>::ok(r.value());
}

Result<std::string> TkDialogService::choose_directory(const FileRequest& request) {
  tk::Tk* t = tk::Tk::current();
  if (!t) return Result<std::string>::fail("no Tk on this thread");
  themed::style_toolkit_dialogs(*t);
  auto r = t->call(file_words("tk_chooseDirectory", request));
  if (!r) return Result<std::string>::fail(r.error());
  return Result<std::string>::ok(r.value());
}

namespace {
// Tk may answer with 4 or 16 bits per component ("#rgb", "#rrrrggggbbbb");
// callers get "#rrggbb" always.
std::string six_digit_color(const std::string& c) {
  // Accepts "#" plus three components of equal length; anything else, such as a colour name, is
  // returned unchanged.
  if (c.size() < 4 || c[0] != '#' || (c.size() - 1) % 3 != 0) return c;
  const size_t per = (c.size() - 1) / 3;
  std::string out = "#";
  for (int i = 0; i < 3; ++i) {
    std::string part = c.substr(1 + i * per, per);
    // One digit is doubled and longer components keep their two leading digits: "#f80" gives
    // "#ff8800", and "#ffff80800000" gives "#ff8000".
    if (per == 1) part += part;
    out += part.substr(0, 2);
  }
  // The cast to unsigned char matters because std::tolower is undefined for negative char values.
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}
}  // namespace

Result<std::string> TkDialogService::choose_color(const ColorRequest& request) {
  tk::Tk* t = tk::Tk::current();
  if (!t) return Result<std::string>::fail("no Tk on this thread");
  tk::Words words{"tk_chooseColor", "-title", request.title};
  if (!request.initial_color.empty()) {
    words.emplace_back("-initialcolor");
    words.emplace_back(request.initial_color);
  }
  if (!request.parent.empty()) {
    words.emplace_back("-parent");
    words.emplace_back(request.parent);
  }
  auto r = t->call(words);
  if (!r) return Result<std::string>::fail(r.error());
  return Result<std::string>::ok(r.value().empty() ? std::string() : six_digit_color(r.value()));
}

}  // namespace kelvora::ui
