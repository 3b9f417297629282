// The scripted dialog service of the tests. It lives in a library of its own
// without Tk, so headless code that talks to users through the dialog service
// (a tool's presenter) is tested without a toolkit.
#include "ui/dialogs/dialog_service.hpp"

namespace kelvora::ui {

// Pops from the one queue that all dialog kinds share, so failures are handed out in call order,
// whatever kind of dialog comes next.
std::optional<std::string> ScriptedDialogService::take_failure() {
  if (failures.empty()) return std::nullopt;
  auto f = failures.front();
  failures.pop_front();
  return f;
}

Status ScriptedDialogService::show_message(const MessageRequest& request) {
  // Recorded before the failure check, so a request that is made to fail still shows up in the
  // records.
  records.push_back({"message", request, {}});
  if (auto f = take_failure()) return Status::failure(*f);
  return Status::success();
}

Result<bool> ScriptedDialogService::ask_yes_no(const MessageRequest& request) {
  records.push_back({"yes_no", request, {}});
  // A failure returns before the answers are touched, so the scripted answer stays queued: with
  // one failure and one true, the first question fails and the second gets Yes.
  if (auto f = take_failure()) return Result<bool>::fail(*f);
  bool answer = false;
  if (!yes_no_answers.empty()) {
    answer = yes_no_answers.front();
    yes_no_answers.pop_front();
  }
  return Result<bool>::ok(answer);
}

Result<std::vector<std::string>> ScriptedDialogService::open_files(const FileRequest& request) {
  records.push_back({"open_files", {}, request});
  if (auto f = take_failure()) return Result<std::vector<std::string>>::fail(*f);
  // The scripted list is returned whole, without looking at request.multiple.
  std::vector<std::string> answer;
  if (!file_answers.empty()) {
    answer = file_answers.front();
    file_answers.pop_front();
  }
  return Result<std::vector<std::string>>::ok(answer);
}

Result<std::string> ScriptedDialogService::choose_directory(const FileRequest& request) {
  records.push_back({"directory", {}, request});
  if (auto f = take_failure()) return Result<std::string>::fail(*f);
  // Stays empty when nothing is scripted, which callers read as a cancel.
  std::string answer;
  if (!directory_answers.empty()) {
    answer = directory_answers.front();
    directory_answers.pop_front();
  }
  return Result<std::string>::ok(answer);
}

Result<std::string> ScriptedDialogService::save_file(const FileRequest& request) {
  records.push_back({"save_file", {}, request});
  if (auto f = take_failure()) return Result<std::string>::fail(*f);
  std::string answer;
  if (!save_answers.empty()) {
    answer = save_answers.front();
    save_answers.pop_front();
  }
  return Result<std::string>::ok(answer);
}

Result<std::string> ScriptedDialogService::choose_color(const ColorRequest& request) {
  // The braces fill Record in its declared order, so the two empty ones stand for the message and
  // file requests.
  records.push_back({"color", {}, {}, request});
  if (auto f = take_failure()) return Result<std::string>::fail(*f);
  // Handed back exactly as scripted, with no conversion to six digits or lower case.
  std::string answer;
  if (!color_answers.empty()) {
    answer = color_answers.front();
    color_answers.pop_front();
  }
  return Result<std::string>::ok(answer);
}

// Returns copies in request order, so the result does not change when further dialogs are
// recorded.
std::vector<ScriptedDialogService::Record> ScriptedDialogService::messages() const {
  std::vector<Record> out;
  for (const auto& r : records)
    if (r.kind == "message") out.push_back(r);
  return out;
}

}  // namespace kelvora::ui
