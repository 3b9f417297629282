#pragma once
// Drives Tk's own file dialog (the Tcl one Tk shows on X11) from inside its
// modal wait, the way a person would: it picks each entry of the type menu in
// turn, writes down the files the dialog lists for it, then opens a file by
// name or presses Cancel. What the dialog lists is decided by Tk from the
// real -filetypes argument, so this shows whether a type list matches files.
// GUI tests only (it needs the Tk bridge of the calling thread).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ui/tk/tk.hpp"

namespace kelvora::testing {

class TkFileDialogDriver {
 public:
  struct TypeListing {
    std::string label;  // as the type menu shows it: Tk adds the patterns, "PNG文件 (*.png)"
    std::vector<std::string> files;  // as the dialog lists them (sorted by Tk)
  };

  // Arms the driver before the dialog call: once the dialog is on screen it
  // goes to `folder` (when given, as a person would), reads every type's
  // listing and is answered with `open_name` (a file of the folder it shows)
  // or, when that is empty, cancelled. `parent` is the dialog's -parent.
  explicit TkFileDialogDriver(ui::tk::Tk& tk, std::string open_name = "", std::string folder = "",
                              std::string parent = ".")
      : tk_(tk), scope_(tk), open_name_(std::move(open_name)), folder_(std::move(folder)) {
    dialog_ = (parent.empty() || parent == ".") ? ".__tk_filedialog" : parent + ".__tk_filedialog";
    data_ = "::tk::dialog::file::__tk_filedialog";
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    poll();
  }

  // Types the name exactly as a person would, also into a dialog that takes
  // several files (which reads its entry as a Tcl list and splits the name at
  // its blanks); by default the name is quoted for such a dialog.
  void type_as_a_person() { as_typed_ = true; }
  // Runs once the dialog is on screen, before the driver reads and answers it.
  void on_shown(std::function<void()> fn) { on_shown_ = std::move(fn); }
  // The dialog's toplevel.
  const std::string& dialog() const { return dialog_; }

  bool answered() const { return answered_; }
  bool timed_out() const { return timed_out_; }
  // The dialog did not take the name it was given (it stayed open).
  bool refused() const { return refused_; }
  const std::vector<TypeListing>& listings() const { return listings_; }
  // The files listed under the type with this label (empty when the label is absent).
  std::vector<std::string> files_of(const std::string& label) const {
    for (const auto& l : listings_)
      if (l.label == label) return l.files;
    return {};
  }

 private:
  std::string field(const std::string& name) { return tk_.run({"set", data_ + "(" + name + ")"}); }

  bool dialog_up() {
    auto exists = tk_.call({"winfo", "exists", dialog_});
    if (!exists || *exists != "1") return false;
    auto mapped = tk_.call({"winfo", "ismapped", dialog_});
    return mapped && *mapped == "1";
  }

  void poll() {
    if (answered_) return;
    if (!dialog_up()) {
      if (std::chrono::steady_clock::now() > deadline_) {
        timed_out_ = true;
        return;
      }
      scope_.after(10, [this] { poll(); });
      return;
    }
    if (on_shown_) on_shown_();
    read_and_answer();
  }

  void read_and_answer() {
    if (!folder_.empty()) tk_.run({"set", data_ + "(selectPath)", folder_});
    const std::string menu = field("typeMenu");
    const std::string last = tk_.run({menu, "index", "end"});
    const int count = last == "none" ? 0 : std::stoi(last) + 1;
    for (int i = 0; i < count; ++i) {
      TypeListing listing;
      listing.label = tk_.run({menu, "entrycget", i, "-label"});
      tk_.run({menu, "invoke", i});
      // The listing is refreshed when idle; refreshed here at once instead.
      tk_.run({"::tk::dialog::file::Update", dialog_});
      const std::string icons = field("icons");
      const int n = std::stoi(tk_.run({icons, "index", "end"}));
      for (int k = 0; k < n; ++k) listing.files.push_back(tk_.run({icons, "get", k}));
      listings_.push_back(std::move(listing));
    }
    answered_ = true;
    if (open_name_.empty()) {
      tk_.run({field("cancelBtn"), "invoke"});
      return;
    }
    // A dialog that takes several files reads its entry as a Tcl list.
    auto multiple = tk_.call({"set", data_ + "(-multiple)"});
    const std::string typed =
        !as_typed_ && multiple && *multiple == "1" ? tk_.run({"list", open_name_}) : open_name_;
    const std::string entry = field("ent");
    tk_.run({entry, "delete", 0, "end"});
    tk_.run({entry, "insert", 0, typed});
    scope_.after_idle([this] { refuse_if_still_open(); });
    tk_.run({field("okBtn"), "invoke"});
  }

  // A name the dialog refused leaves its message box and the dialog open:
  // both are closed, so a wrong name fails the test instead of hanging it.
  // The box is answered once it is on screen: the box waits for its answer
  // only from then on, and an answer given before would be lost.
  void refuse_if_still_open() {
    // The dialog's own complaint sits on the dialog, or on "." without a parent.
    for (const std::string& path : {dialog_ + ".__tk__messagebox", std::string(".__tk__messagebox")}) {
      auto box = tk_.call({"winfo", "exists", path});
      if (!box || *box != "1") continue;
      refused_ = true;
      auto mapped = tk_.call({"winfo", "ismapped", path});
      if (mapped && *mapped == "1") tk_.call({path + ".ok", "invoke"});
      if (std::chrono::steady_clock::now() < deadline_) scope_.after(20, [this] { refuse_if_still_open(); });
      return;
    }
    if (dialog_up()) {
      refused_ = true;
      tk_.call({field("cancelBtn"), "invoke"});
    }
  }

  ui::tk::Tk& tk_;
  ui::tk::Scope scope_;
  std::string open_name_;
  std::string folder_;
  std::string dialog_, data_;
  std::chrono::steady_clock::time_point deadline_;
  bool answered_ = false;
  bool timed_out_ = false;
  bool refused_ = false;
  bool as_typed_ = false;
  std::vector<TypeListing> listings_;
  std::function<void()> on_shown_;
};

}  // namespace kelvora::testing
