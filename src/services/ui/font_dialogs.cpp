/*
 * Imports font files through a file dialog and runs a single font manager window over the same
 * library. Both paths meet in import_fonts_via_dialog, which resolves an owner window, asks for
 * files, hands them to the FontManager and shows one summary box; the window then rebuilds its
 * rows from the library and tells its listener. The open window is shared state held in two
 * function-local statics: they are set only after build() succeeds, and close() clears them.
 * Widget callbacks reach the window through weak pointers, so a late click or timer finds nothing
 * once it has been released. Failures end in a log line, a message box or both, mostly without an
 * exception reaching the caller.
 */
#include "services/ui/font_dialogs.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>

#include "services/logging/logger.hpp"
#include "services/logging/service_console.hpp"

// posix_spawnp takes the environment explicitly; passing this one gives the child the same
// variables, such as the display settings, as the application.
extern char** environ;

namespace kelvora::services {

namespace fs = std::filesystem;
namespace tk = ui::tk;

namespace {

// The replaceable services live in a function-local static, so they are built on first use and do
// not depend on the initialisation order of other files.
FontDialogServices& services() {
  static FontDialogServices s;
  return s;
}

// Looked up on every call, so a library set through set_font_dialog_services also takes effect in
// a window that is already open.
FontManager& fonts() { return services().fonts ? *services().fonts : FontManager::instance(); }

// A WARNING with the tag "字体导入" and the same line on the console.
void log_line(const std::string& message) {
  // An exception from the logger is swallowed so that the console line below is still written.
  try {
    warning(message, "字体导入");
  } catch (...) {
  }
  console_print(message);
}

// Logs first, so the message survives even if no box can be shown. When the box fails with the
// given owner, for example because that window is gone, it is tried once more without one.
void report_failure(const std::string& owner, const std::string& title, const std::string& message) {
  log_line(title + ": " + message);
  auto& dlg = ui::dialog_service();
  if (dlg.show_message({title, message, ui::MessageIcon::Error, owner})) return;
  dlg.show_message({title, message, ui::MessageIcon::Error, ""});
}

std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

// Starts `program folder` without waiting and without a shell; the child is
// reaped from the event loop.
Status spawn_opener(const std::string& folder) {
#if defined(_WIN32)
  return Status::failure("not supported");
#else
#if defined(__APPLE__)
  const char* program = "open";
#else
  const char* program = "xdg-open";
#endif
  // The argv pointers refer into these strings, so args must stay alive and unchanged until the
  // spawn call has returned.
  std::vector<std::string> args{program, folder};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // The spawn call finds the end of the argument list by this null pointer.
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The result is an error number itself, not -1 with errno, hence strerror(rc) below. Zero only
  // means that the child was started; its later exit status is not evaluated.
  int rc = posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Status::failure(std::string(program) + ": " + std::strerror(rc));
  if (tk::Tk* t = tk::Tk::current()) {
    // The function refers to itself only weakly, because a strong capture would form a cycle that
    // is never freed. Each pending timer holds the strong reference instead, so the function goes
    // away with the last timer.
    auto reap = std::make_shared<std::function<void(int)>>();
    *reap = [pid, reap_weak = std::weak_ptr<std::function<void(int)>>(reap)](int left) {
      int status = 0;
      // With WNOHANG, waitpid gives 0 while the child runs, the pid once it is reaped and -1 on
      // error; the last two end the polling.
      if (waitpid(pid, &status, WNOHANG) != 0 || left <= 0) return;
      if (tk::Tk* t2 = tk::Tk::current())
        if (auto self = reap_weak.lock()) t2->global_scope().after(500, [self, left] { (*self)(left - 1); });
    };
    // Starts with left = 240 after 500 ms and checks twice a second. The check with left = 0 comes
    // about 120.5 seconds after the start and is the last, so a long-running opener is not polled
    // forever. The global scope is used because the poll must not depend on the font window
    // staying open.
    t->global_scope().after(500, [reap] { (*reap)(240); });
  }
  return Status::success();
#endif
}

// Used to find the open window without owning it; close() compares it with this to see whether it
// is the registered one.
std::weak_ptr<FontManagerWindow>& manager_slot() {
  static std::weak_ptr<FontManagerWindow> w;
  return w;
}
// Keeps the window alive while it is open, even if the caller of open_font_manager_dialog drops
// the returned pointer.
std::shared_ptr<FontManagerWindow>& manager_holder() {
  static std::shared_ptr<FontManagerWindow> w;
  return w;
}

}  // namespace

// Replaces the whole set: a field left at its default goes back to the built-in library or folder
// opener.
void set_font_dialog_services(FontDialogServices s) { services() = std::move(s); }

// A null fm means FontManager::instance(), not the library set through set_font_dialog_services.
// An empty weight becomes "normal".
ui::themed::Font get_toolkit_font(int size, const std::string& weight, FontManager* fm) {
  FontManager& m = fm ? *fm : FontManager::instance();
  ui::themed::Font f;
  f.size = size;
  f.weight = weight.empty() ? "normal" : weight;
  f.family = m.get_toolkit_family().value_or("");
  return f;
}

// Tries the widget, then the module widgets in order, then ".", and returns the toplevel of the
// first that still exists. A dead or empty path just moves on to the next candidate.
std::string resolve_owner(tk::Tk& tk, const DialogParent& parent) {
  auto top_of = [&](const std::string& w) -> std::string {
    if (w.empty()) return {};
    auto exists = tk.call({"winfo", "exists", w});
    if (!exists || exists.value() != "1") return {};
    auto top = tk.call({"winfo", "toplevel", w});
    if (!top) return {};
    auto alive = tk.call({"winfo", "exists", top.value()});
    return alive && alive.value() == "1" ? top.value() : std::string();
  };
  if (auto t = top_of(parent.widget); !t.empty()) return t;
  for (const auto& w : parent.module_widgets)
    if (auto t = top_of(w); !t.empty()) return t;
  return top_of(".");
}

// Sorts each result into added, already present or failed and writes one block per non-empty
// group. With 12 added fonts, 10 names are listed and a closing line gives the total of 12;
// failures are cut the same way after 8.
std::pair<std::string, ui::MessageIcon> build_import_summary(
    const std::vector<std::pair<std::string, FontImportResult>>& outcome) {
  std::vector<std::string> added, existing, failed;
  for (const auto& [path, r] : outcome) {
    const std::string fname = file_name_of(path);
    // Duplicates count as successes and are told apart only by this text in the message. The same
    // test appears in import_fonts_via_dialog, so a changed wording in the library must be
    // followed in both places, or duplicates would be reported as new fonts.
    if (r.success && r.message.find("已在字库") != std::string::npos)
      existing.push_back(r.name.empty() ? fname : r.name);
    else if (r.success)
      added.push_back(r.name.empty() ? fname : r.name);
    else
      failed.push_back(fname + "：" + (r.message.empty() ? "未知错误" : r.message));
  }
  std::vector<std::string> lines;
  if (!added.empty()) {
    lines.push_back("✅ 成功导入 " + std::to_string(added.size()) + " 个字体：");
    for (size_t i = 0; i < added.size() && i < 10; ++i) lines.push_back("    · " + added[i]);
    if (added.size() > 10) lines.push_back("    …… 等共 " + std::to_string(added.size()) + " 个");
  }
  if (!existing.empty()) {
    // The empty string becomes a blank line between groups; it is left out when this group is the
    // first.
    if (!lines.empty()) lines.emplace_back();
    lines.push_back("ℹ️ " + std::to_string(existing.size()) + " 个字体已在字库中，未重复导入。");
  }
  if (!failed.empty()) {
    if (!lines.empty()) lines.emplace_back();
    lines.push_back("❌ " + std::to_string(failed.size()) + " 个文件导入失败：");
    for (size_t i = 0; i < failed.size() && i < 8; ++i) lines.push_back("    · " + failed[i]);
    if (failed.size() > 8) lines.push_back("    …… 等共 " + std::to_string(failed.size()) + " 个");
  }
  if (lines.empty()) lines.emplace_back("没有导入任何字体。");
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  // An error box needs at least one failure and no newly added font. One added and three failed
  // gives Info; one already present and one failed gives Error.
  auto icon = (!failed.empty() && added.empty()) ? ui::MessageIcon::Error : ui::MessageIcon::Info;
  return {text, icon};
}

// Returns the names of newly added fonts only, and passes the same list to on_changed. Cancelling,
// a failed dialog or an import of nothing but duplicates gives an empty list and no callback.
std::vector<std::string> import_fonts_via_dialog(tk::Tk& tk, const DialogParent& parent, FontsChanged on_changed) {
  const std::string owner = resolve_owner(tk, parent);
  // Keep the owner in front while the file dialog is open.
  std::optional<bool> was_topmost;
  if (!owner.empty()) {
    auto r = tk.call({"wm", "attributes", owner, "-topmost"});
    // was_topmost is set only if the old state could be read and the new one applied, so the
    // restore step never writes a state that was not known.
    if (r && tk.call({"wm", "attributes", owner, "-topmost", 1})) {
      was_topmost = r.value() == "1";
      tk.call({"raise", owner});
    }
  }
  auto chosen = ui::dialog_service().open_files({"选择要导入的字体文件（可多选）", owner, FONT_FILETYPES, ""});
  if (was_topmost) {
    // Restored before the result is examined, so cancelling or a failed dialog does not leave the
    // owner topmost. Raising it again keeps a normal window in front after it loses the flag.
    tk.call({"wm", "attributes", owner, "-topmost", *was_topmost ? 1 : 0});
    if (!*was_topmost) tk.call({"raise", owner});
  }
  if (!chosen) {
    report_failure(owner, "导入字体", "无法打开字体选择框：" + chosen.error());
    return {};
  }
  if (chosen.value().empty()) return {};

  auto results = fonts().import_fonts(chosen.value());
  std::vector<std::pair<std::string, FontImportResult>> outcome;
  // Pairs by index, which relies on import_fonts giving its results in the order of the chosen
  // paths.
  for (size_t i = 0; i < results.size(); ++i) outcome.emplace_back(chosen.value()[i], results[i]);
  try {
    auto [text, icon] = build_import_summary(outcome);
    auto s = ui::dialog_service().show_message({"导入字体", text, icon, owner});
    // A failed Status is turned into an exception so that both kinds of failure share the log line
    // below. The fonts are already imported, so the callback must still run.
    if (!s) throw std::runtime_error(s.message);
  } catch (const std::exception& e) {
    log_line(std::string("展示导入汇总失败: ") + e.what());
  }

  std::vector<std::string> names;
  for (const auto& r : results)
    if (r.success && !r.name.empty() && r.message.find("已在字库") == std::string::npos) names.push_back(r.name);
  if (!names.empty() && on_changed) {
    try {
      on_changed(names);
    } catch (const std::exception& e) {
      log_line(std::string("字体导入回调失败: ") + e.what());
    }
  }
  return names;
}

// ---------------------------------------------------------------------------

FontManagerWindow::FontManagerWindow(tk::Tk& tk, std::string owner, FontsChanged on_changed)
    : tk_(&tk), scope_(std::make_unique<tk::Scope>(tk)), owner_(std::move(owner)), on_changed_(std::move(on_changed)) {
}

// Destroys the window only while its interpreter is still the current one and the scope is still
// attached to it. After close() top_ is null and nothing is destroyed twice.
FontManagerWindow::~FontManagerWindow() {
  list_host_.reset();
  if (host_ && top_ && tk::Tk::current() == tk_ && scope_->tk()) top_->destroy();
}

// Asks Tk rather than testing top_, because the window can also vanish from outside, for example
// when its owner is destroyed.
bool FontManagerWindow::alive() {
  if (!scope_->tk() || path_.empty()) return false;
  auto r = tk_->call({"winfo", "exists", path_});
  return r && r.value() == "1";
}

namespace {
namespace th = ui::themed;
th::Font ui_font(int size, bool bold = false) { return th::Font{"", size, bold ? "bold" : "normal", "roman"}; }
}  // namespace

// Must run after a shared_ptr owns the object, since weak_from_this() gives an empty pointer
// before that; this is why the constructor does not build. Errors in required steps are thrown and
// reported by open_font_manager_dialog.
void FontManagerWindow::build() {
  auto& t = *tk_;
  std::weak_ptr<FontManagerWindow> weak = weak_from_this();
  // Wraps a member function as a command that does nothing once the object is gone and holds it
  // alive while the function runs, which close() needs when it drops the holder.
  auto act = [weak](void (FontManagerWindow::*fn)()) {
    return [weak, fn] {
      if (auto self = weak.lock()) ((*self).*fn)();
    };
  };
  // For steps the window cannot do without. Plain t.call is used where a refusal is tolerable,
  // such as the transient and topmost hints.
  auto must = [&](const tk::Words& w) {
    auto r = t.call(w);
    if (!r) throw std::runtime_error(r.error());
    return r.value();
  };
  host_ = th::Window::wrap(t, owner_.empty() ? "." : owner_);
  top_ = host_->add<th::Toplevel>({{"title", "字体管理"}});
  path_ = top_->path();
  must({"wm", "geometry", path_, "600x480"});
  must({"wm", "minsize", path_, 480, 360});
  // Sends the title bar's close button through close(), so the statics are released too, not just
  // the Tk window.
  must({"wm", "protocol", path_, "WM_DELETE_WINDOW", scope_->command(act(&FontManagerWindow::close))});
  if (!owner_.empty()) t.call({"wm", "transient", path_, owner_});
  t.call({"wm", "attributes", path_, "-topmost", 1});

  const th::Value muted("gray40", "gray60");
  auto* header = top_->add<th::Frame>({{"fg_color", "transparent"}, {"height", 10}});
  header->pack({"-fill", "x", "-padx", 16, "-pady", tk::Word::list({"14", "4"})});
  header->add<th::Label>({{"text", "🔤 字体管理"}, {"font", ui_font(15, true)}, {"anchor", "w"}})->pack({"-anchor", "w"});
  header
      ->add<th::Label>({{"text", "这里只列出你自己导入的字体；内置字体与系统字体不可删除。"},
                        {"font", ui_font(11)},
                        {"text_color", muted},
                        {"anchor", "w"}})
      ->pack({"-anchor", "w", "-pady", tk::Word::list({"2", "0"})});
  count_widget_ = header->add<th::Label>({{"text", ""}, {"font", ui_font(11)}, {"text_color", muted}, {"anchor", "w"}});
  count_widget_->pack({"-anchor", "w", "-pady", tk::Word::list({"2", "0"})});
  count_label_ = count_widget_->path();

  // Footer first, so the list takes what is left.
  auto* footer = top_->add<th::Frame>({{"fg_color", "transparent"}, {"height", 10}});
  footer->pack({"-side", "bottom", "-fill", "x", "-padx", 16, "-pady", tk::Word::list({"0", "14"})});
  // One row per footer button. slot points to the member that receives the created button, which
  // the accessors in the header return; padx is applied on the left side only.
  struct Btn {
    const char* text; int width; th::Value color; th::Value hover; const char* side; int padx;
    void (FontManagerWindow::*fn)(); th::Button** slot;
  };
  const Btn buttons[] = {
      {"📥 导入字体", 120, {"#10b981", "#059669"}, {"#047857", "#065f46"}, "left", 0, &FontManagerWindow::import_fonts,
       &import_button_},
      {"📂 打开字体目录", 140, {"#6366f1", "#8b5cf6"}, {"#5b21b6", "#7c3aed"}, "left", 8, &FontManagerWindow::open_folder,
       &folder_button_},
      {"关闭", 80, {"#6B7280", "#4B5563"}, {"#4B5563", "#374151"}, "right", 0, &FontManagerWindow::close, &close_button_},
  };
  for (const auto& b : buttons) {
    *b.slot = footer->add<th::Button>({{"text", b.text},
                                       {"width", b.width},
                                       {"height", 32},
                                       {"font", ui_font(12)},
                                       {"fg_color", b.color},
                                       {"hover_color", b.hover},
                                       {"command", act(b.fn)}});
    (*b.slot)->pack({"-side", b.side, "-padx", tk::Word::list({std::to_string(b.padx), "0"})});
  }

  // The list: a frame inside a scrolling canvas.
  const std::string body = path_ + ".fontlist";
  must({"frame", body, "-background", top_->surface_color()});
  must({"pack", body, "-fill", "both", "-expand", 1, "-padx", 16, "-pady", 8});
  canvas_ = body + ".canvas";
  must({"canvas", canvas_, "-highlightthickness", 0, "-background", top_->surface_color(), "-yscrollcommand",
        body + ".sb set"});
  must({"scrollbar", body + ".sb", "-orient", "vertical", "-command", canvas_ + " yview"});
  must({"pack", body + ".sb", "-side", "right", "-fill", "y"});
  must({"pack", canvas_, "-side", "left", "-fill", "both", "-expand", 1});
  list_frame_ = canvas_ + ".list";
  must({"frame", list_frame_, "-background", top_->surface_color()});
  must({canvas_, "create", "window", 0, 0, "-anchor", "nw", "-window", list_frame_, "-tags", "list"});
  // The list frame was made with plain Tk commands, so it is wrapped to let themed rows be added
  // to it.
  list_host_ = th::Window::wrap(t, list_frame_, {{"fg_color", top_->surface_color()}});
  const std::string canvas = canvas_;
  // A canvas does not follow the size of its content by itself; without this, rows added later
  // could not be scrolled to. The raw this relies on scope_ being a member, so the binding must
  // not be moved to a longer-lived scope.
  scope_->bind(list_frame_, "<Configure>", [this, canvas] {
    if (scope_->tk()) tk_->call({canvas, "configure", "-scrollregion", tk_->run({canvas, "bbox", "all"})});
  });
  // Stretches the embedded frame to the new canvas width; otherwise it would keep its requested
  // width and the rows would not fill the window.
  scope_->bind(
      canvas_, "<Configure>",
      [this, canvas](const tk::Args& a) {
        if (scope_->tk() && !a.empty()) tk_->call({canvas, "itemconfigure", "list", "-width", a[0]});
      },
      {"%w"});

  // Needs path_, count_widget_ and list_host_, so it comes after all the widgets are created.
  refresh_list();
  // Raise first, then focus 40 ms later, both delayed so that the window has had time to appear.
  scope_->after(120, [weak] {
    if (auto self = weak.lock(); self && self->alive()) self->tk_->call({"raise", self->path_});
  });
  scope_->after(160, [weak] {
    if (auto self = weak.lock(); self && self->alive()) self->tk_->call({"focus", "-force", self->path_});
  });
}

// Rebuilds all rows from the library instead of patching single ones. Does nothing when the window
// is gone, so it may be called after a dialog during which the user closed it.
void FontManagerWindow::refresh_list() {
  if (!alive() || !list_host_) return;
  auto& t = *tk_;
  try {
    auto kids = list_host_->children();
    for (auto& k : kids) k->destroy();
    if (auto empty = t.call({"winfo", "exists", list_frame_ + ".empty"}); empty && empty.value() == "1")
      t.call({"destroy", list_frame_ + ".empty"});
  } catch (...) {
    return;
  }
  // These pointers belong to the rows just destroyed and must be dropped before new ones are
  // stored.
  delete_buttons_.clear();
  empty_label_ = nullptr;

  std::vector<ImportedFontEntry> imported;
  // If reading fails, the list stays empty and the window shows a count of 0 with the hint text.
  try {
    imported = fonts().get_imported_fonts();
  } catch (const std::exception& e) {
    log_line(std::string("读取已导入字体失败: ") + e.what());
  }
  count_widget_->configure({{"text", "已导入 " + std::to_string(imported.size()) + " 个字体"}});
  if (imported.empty()) {
    empty_label_ = list_host_->add<th::Label>({{"text", "还没有导入任何字体。\n\n点击左下角「📥 导入字体」添加 .ttf / .otf / .ttc 文件。"},
                          {"font", ui_font(12)},
                          {"text_color", th::Value("gray40", "gray60")},
                          {"justify", "left"},
                          {"anchor", "w"}});
    empty_label_->pack({"-anchor", "w", "-padx", 8, "-pady", 16});
    return;
  }
  std::weak_ptr<FontManagerWindow> weak = weak_from_this();
  for (const auto& e : imported) {
    auto* row = list_host_->add<th::Frame>({{"corner_radius", 8}, {"height", 56}});
    row->pack({"-fill", "x", "-pady", 3});
    const std::string name = e.name;
    auto* del = row->add<th::Button>({{"text", "删除"},
                                      {"width", 56},
                                      {"height", 26},
                                      {"font", ui_font(11)},
                                      {"fg_color", th::Value("#ef4444", "#dc2626")},
                                      {"hover_color", th::Value("#dc2626", "#b91c1c")},
                                      {"command", [weak, name] {
                                         if (auto self = weak.lock()) self->delete_font(name);
                                       }}});
    del->pack({"-side", "right", "-padx", 10});
    auto* col = row->add<th::Frame>({{"fg_color", "transparent"}, {"height", 10}});
    col->pack({"-side", "left", "-fill", "x", "-expand", 1, "-padx", tk::Word::list({"10", "6"}), "-pady", 6});
    col->add<th::Label>({{"text", e.name}, {"font", ui_font(12, true)}, {"anchor", "w"}})->pack({"-anchor", "w"});
    col->add<th::Label>({{"text", e.filename},
                         {"font", ui_font(10)},
                         {"text_color", th::Value("gray45", "gray55")},
                         {"anchor", "w"}})
        ->pack({"-anchor", "w"});
    delete_buttons_.emplace_back(name, del);
  }
}

std::string FontManagerWindow::count_text() const { return count_widget_ ? count_widget_->cget("text").text() : ""; }

std::string FontManagerWindow::empty_text() const { return empty_label_ ? empty_label_->cget("text").text() : ""; }

// Passes the names of all imported fonts, unlike import_fonts_via_dialog, which passes only the
// new ones. An exception from the listener is logged and does not reach the button command.
void FontManagerWindow::notify() {
  if (!on_changed_) return;
  try {
    std::vector<std::string> names;
    for (const auto& e : fonts().get_imported_fonts()) names.push_back(e.name);
    on_changed_(names);
  } catch (const std::exception& e) {
    log_line(std::string("字体变化回调失败: ") + e.what());
  }
}

void FontManagerWindow::delete_font(const std::string& name) {
  // The window may be closed while the question is open; this reference keeps the object valid
  // until the method returns.
  auto keep = shared_from_this();
  auto answer = ui::dialog_service().ask_yes_no(
      {"删除字体", "确定要删除这个已导入的字体吗？\n\n" + name + "\n\n删除后使用该字体的效果会回退到默认字体。",
       ui::MessageIcon::Question, path_});
  // A dialog that failed counts as "no", so nothing is deleted without a clear yes.
  if (!answer || !answer.value()) return;
  auto r = fonts().remove_font(name);
  if (r.success) {
    refresh_list();
    notify();
  } else {
    ui::dialog_service().show_message({"删除失败", r.message, ui::MessageIcon::Warning, path_});
  }
}

void FontManagerWindow::import_fonts() {
  auto keep = shared_from_this();
  std::weak_ptr<FontManagerWindow> weak = weak_from_this();
  // The inner callback runs only when something new was added; it refreshes the rows and then
  // notifies the window's own listener with the full list.
  import_fonts_via_dialog(*tk_, DialogParent{path_, {}}, [weak](const std::vector<std::string>&) {
    if (auto self = weak.lock()) {
      self->refresh_list();
      self->notify();
    }
  });
  // Also covers the cases without a callback, such as duplicates or a cancelled dialog.
  refresh_list();
}

void FontManagerWindow::open_folder() {
  auto dir = fonts().get_user_font_dir(true);
  // The error_code form makes is_directory return false on a file system error instead of
  // throwing.
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec)) {
    ui::dialog_service().show_message({"打开目录", "字体目录不存在", ui::MessageIcon::Warning, path_});
    return;
  }
  // An opener set through the services wins over spawn_opener. Either a failed Status or an
  // exception from it ends in the same report.
  auto opener = services().open_folder ? services().open_folder : spawn_opener;
  Status s = Status::failure("");
  try {
    s = opener(dir->string());
  } catch (const std::exception& e) {
    s = Status::failure(e.what());
  }
  if (!s) report_failure(path_, "打开目录", "无法打开字体目录：" + s.message);
}

void FontManagerWindow::close() {
  try {
    if (manager_slot().lock().get() == this) {
      // Both statics are emptied before the Tk window is destroyed, so an open request during the
      // teardown finds no window and builds a new one. The local self keeps this object valid for
      // the lines below.
      manager_slot().reset();
      auto self = std::move(manager_holder());  // released when this call returns
      if (scope_->tk() && top_) top_->destroy();
      top_ = nullptr;
      return;
    }
    // Reached when this window is not the registered one. A second close() finds top_ null and
    // does nothing.
    if (scope_->tk() && top_) top_->destroy();
    top_ = nullptr;
  } catch (...) {
  }
}

std::shared_ptr<FontManagerWindow> open_font_manager_dialog(tk::Tk& tk, const DialogParent& parent,
                                                            FontsChanged on_changed) {
  // While a window is alive it is raised and returned as it is: the parent and on_changed of this
  // call are not used, and those of the first call stay in force.
  if (auto existing = manager_slot().lock()) {
    bool alive = false;
    try {
      alive = existing->alive();
    } catch (...) {
    }
    if (alive) {
      tk.call({"raise", existing->path()});
      tk.call({"focus", "-force", existing->path()});
      return existing;
    }
    // The Tk window has gone without close(), so the leftover object is released before a new one
    // is made.
    manager_slot().reset();
    manager_holder().reset();
  }
  const std::string owner = resolve_owner(tk, parent);
  try {
    // Plain new is used because the constructor is private: this function is a friend, but
    // std::make_shared is not.
    std::shared_ptr<FontManagerWindow> w(new FontManagerWindow(tk, owner, std::move(on_changed)));
    w->build();
    // Registered only after build() succeeded. If it throws, w is released, its destructor removes
    // a half-built window, and the next call starts afresh.
    manager_slot() = w;
    manager_holder() = w;
    return w;
  } catch (const std::exception& e) {
    report_failure(owner, "字体管理", std::string("无法打开字体管理窗口：") + e.what());
    return nullptr;
  }
}

}  // namespace kelvora::services
