/*
 * Turns a settings failure into a log line and, for the first of its kind, a notice for the user.
 * Each report function writes the log line, builds the text and hands it to deliver(), which
 * filters repeats and either calls the sink or queues the notice. Installing a sink later drains
 * that queue. The flags, sink and queue share one mutex, which is released before a sink is
 * called.
 */
#include "services/settings/setting_notices.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "services/logging/logger.hpp"
#include "services/files/damaged_file.hpp"
#include "services/files/failure_words.hpp"

namespace kelvora::services {

namespace fs = std::filesystem;

namespace {

struct NoticeState {
  std::mutex mu;
  std::function<void(const SettingNotice&)> sink;
  bool said_not_kept = false;
  bool said_set_aside = false;
  // Holds at most one notice per kind, because the flag is set before a notice is queued.
  std::vector<SettingNotice> waiting;
};

// Never deleted, so a report made while static objects are being destroyed still finds a live
// mutex.
NoticeState& state() {
  static NoticeState* s = new NoticeState();
  return *s;
}

void deliver(SettingNotice notice) {
  auto& s = state();
  std::function<void(const SettingNotice&)> sink;
  {
    std::lock_guard lk(s.mu);
    // A reference, so setting it below marks the kind in the shared state; a queued notice counts
    // as said too.
    bool& said = notice.kind == SettingNotice::Kind::not_kept ? s.said_not_kept : s.said_set_aside;
    if (said) return;
    said = true;
    if (!s.sink) {
      s.waiting.push_back(std::move(notice));
      return;
    }
    // Copied so that the call happens without the lock: the mutex is not recursive, and a sink
    // that reports again would otherwise deadlock.
    sink = s.sink;
  }
  sink(notice);
}

// A bare "a.json" has no parent, so "." is resolved: run from /w, the user reads "/w/". If that
// fails, the folder is shown as given.
std::string folder_of(const fs::path& file) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec);
  return (ec ? folder : absolute).lexically_normal().string();
}

}  // namespace

void report_setting_not_kept(std::string_view what, const fs::path& file, int error_number, std::string_view detail) {
  const std::string reason = failure_words_for_errno(error_number);
  warning(std::string(what) + "无法保存，设置将不会被保留", "系统",
          {{"file", file.string()}, {"reason", reason}, {"detail", std::string(detail)}});
  SettingNotice n;
  n.kind = SettingNotice::Kind::not_kept;
  n.title = "设置未能保存";
  n.text = std::string(what) + "（" + file.filename().string() + "）未能保存到文件夹：\n" + folder_of(file) +
           "\n原因：" + reason + "\n\n本次运行中设置照常生效，但下次启动时不会保留。";
  deliver(std::move(n));
}

void report_damaged_setting_set_aside(std::string_view what, const fs::path& file, const fs::path& aside) {
  warning(std::string(what) + "文件已损坏，已另存并改用默认设置", "系统",
          {{"file", file.string()}, {"aside", aside.string()}});
  SettingNotice n;
  n.kind = SettingNotice::Kind::set_aside;
  n.title = "设置文件已损坏";
  n.text = std::string(what) + "文件（" + file.filename().string() + "）已损坏，无法读取，已改用默认设置。\n原文件已另存为：\n" +
           aside.string() + "\n\n下次保存设置时会写入新的文件。";
  deliver(std::move(n));
}

std::optional<fs::path> set_damaged_setting_aside(std::string_view what, const fs::path& file, std::string_view why) {
  auto aside = set_damaged_file_aside(what, file, why);
  // Reported only after the move worked, since the notice names the new path.
  if (aside) report_damaged_setting_set_aside(what, file, *aside);
  return aside;
}

void set_setting_notice_sink(std::function<void(const SettingNotice&)> sink) {
  auto& s = state();
  std::vector<SettingNotice> waiting;
  {
    std::lock_guard lk(s.mu);
    s.sink = sink;
    // Taking the sink away leaves queued notices for the next one; swapping them out means each is
    // handed over once.
    if (sink) waiting.swap(s.waiting);
  }
  for (const auto& n : waiting) sink(n);
}

// The installed sink stays, and either kind can be delivered again.
void reset_setting_notices() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.said_not_kept = false;
  s.said_set_aside = false;
  s.waiting.clear();
}

}  // namespace kelvora::services
