#pragma once
// Dialogs (message boxes, yes/no questions, file, folder and colour choosers)
// go through one service, so that tests replace them with a scripted fake and
// no test ever waits for a person to press a button.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace kelvora::ui {

enum class MessageIcon { Info, Warning, Error, Question };

struct MessageRequest {
  std::string title;
  std::string message;
  MessageIcon icon = MessageIcon::Info;
  std::string parent;  // a Tk window path; "" for none (the main window)
};

// One entry of a file dialog's type list: its label and its glob patterns,
// one pattern per element, e.g. {"字体文件", {"*.ttf", "*.otf"}}. Patterns are
// never packed into one text: a separator the dialog does not split on would
// leave one pattern that matches no file.
struct FileType {
  std::string label;
  std::vector<std::string> patterns;
  bool operator==(const FileType&) const = default;
};
using FileTypes = std::vector<FileType>;

struct FileRequest {
  std::string title;
  std::string parent;
  FileTypes filetypes;
  std::string initial_dir;
  // Save dialogs only: the proposed file name and the extension added to a
  // name typed without one (".png").
  std::string initial_file;
  std::string default_extension;
  // Open dialogs only: whether several files may be chosen at once (last, so
  // that positional initialisers of the fields above keep their meaning).
  bool multiple = true;
};

struct ColorRequest {
  std::string title;
  std::string initial_color;  // "#RRGGBB"; "" for the dialog's own start
  std::string parent;
};

class DialogService {
 public:
  virtual ~DialogService() = default;
  // Shows a message box and waits for it to close; a failure when it cannot be shown.
  virtual Status show_message(const MessageRequest& request) = 0;
  // Yes (true) or No (false).
  virtual Result<bool> ask_yes_no(const MessageRequest& request) = 0;
  // The chosen files; empty when cancelled.
  virtual Result<std::vector<std::string>> open_files(const FileRequest& request) = 0;
  // The chosen folder; "" when cancelled.
  virtual Result<std::string> choose_directory(const FileRequest& request) = 0;
  // The file name to save under; "" when cancelled.
  virtual Result<std::string> save_file(const FileRequest& request) {
    (void)request;
    return Result<std::string>::fail("save dialog not available");
  }
  // The chosen colour as "#rrggbb"; "" when cancelled.
  virtual Result<std::string> choose_color(const ColorRequest& request) {
    (void)request;
    return Result<std::string>::fail("colour dialog not available");
  }
};

// The process-wide service (the Tk dialogs unless replaced).
DialogService& dialog_service();
// Replaces it (nullptr: back to the Tk dialogs); returns the previous one.
std::shared_ptr<DialogService> set_dialog_service(std::shared_ptr<DialogService> service);

// The real dialogs on the calling thread's Tk bridge: message boxes and
// questions are the themed layer's one message box (themed/message_box.hpp,
// buttons "确定", or "是" and "否"; Escape answers No); files, folders and
// colours are the toolkit's own dialogs (tk_getOpenFile, tk_getSaveFile,
// tk_chooseDirectory, tk_chooseColor), in Chinese through the bridge's
// message catalogue.
class TkDialogService final : public DialogService {
 public:
  Status show_message(const MessageRequest& request) override;
  Result<bool> ask_yes_no(const MessageRequest& request) override;
  Result<std::vector<std::string>> open_files(const FileRequest& request) override;
  Result<std::string> choose_directory(const FileRequest& request) override;
  Result<std::string> save_file(const FileRequest& request) override;
  Result<std::string> choose_color(const ColorRequest& request) override;
};

// Test fake: records every request and answers from scripts; a dialog with
// no scripted answer gives the default (No, cancelled). `fail_next` makes the
// next request of any kind fail with that text.
class ScriptedDialogService final : public DialogService {
 public:
  struct Record {
    std::string kind;  // "message", "yes_no", "open_files", "directory", "save_file", "color"
    MessageRequest message;
    FileRequest file;
    ColorRequest color;
  };
  Status show_message(const MessageRequest& request) override;
  Result<bool> ask_yes_no(const MessageRequest& request) override;
  Result<std::vector<std::string>> open_files(const FileRequest& request) override;
  Result<std::string> choose_directory(const FileRequest& request) override;
  Result<std::string> save_file(const FileRequest& request) override;
  Result<std::string> choose_color(const ColorRequest& request) override;

  std::vector<Record> records;
  std::deque<bool> yes_no_answers;
  std::deque<std::vector<std::string>> file_answers;
  std::deque<std::string> directory_answers;
  std::deque<std::string> save_answers;
  std::deque<std::string> color_answers;  // "#rrggbb", or "" for a cancel
  std::deque<std::string> failures;  // consumed one per request while not empty

  std::vector<Record> messages() const;  // only the message boxes

 private:
  std::optional<std::string> take_failure();
};

}  // namespace kelvora::ui
