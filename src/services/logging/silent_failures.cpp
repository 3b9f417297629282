#include "services/logging/silent_failures.hpp"

#include <cstdio>
#include <cctype>
#include <ctime>
#include <system_error>

#include "services/settings/data_paths.hpp"

namespace kelvora::services {

namespace fs = std::filesystem;

SilentFailureLog::SilentFailureLog(std::function<fs::path()> data_dir, std::shared_ptr<Clock> clock)
    : data_dir_(std::move(data_dir)), clock_(std::move(clock)) {}

fs::path SilentFailureLog::get_log_path_or_throw() {
  fs::path base;
  try {
    base = data_dir_();
  } catch (...) {
    base.clear();
  }
  if (base.empty()) base = fs::current_path();
  fs::path logs = base / "logs";
  fs::create_directories(logs);
  return logs / kLogName;
}

std::optional<fs::path> SilentFailureLog::get_log_path() noexcept {
  try {
    return get_log_path_or_throw();
  } catch (...) {
    return std::nullopt;
  }
}

void SilentFailureLog::record(const std::exception& e, std::string_view context, int limit) noexcept {
  try {
    record(Failure::of(e), context, limit);
  } catch (...) {
  }
}

void SilentFailureLog::record(const Failure& failure, std::string_view context, int limit) noexcept {
  try {
    int count;
    {
      std::lock_guard lk(mu_);
      count = ++counts_[{std::string(context), failure.kind}];
    }
    if (count > limit) return;

    std::time_t t = static_cast<std::time_t>(clock_->wall_time());
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line = std::string(stamp) + " | " + std::string(context) + " | " + failure.kind + ": " + failure.text;
    if (count == limit) line += "  （同类异常后续不再记录）";
    line += "\n";

    const fs::path path = get_log_path_or_throw();
    std::lock_guard lk(mu_);
    std::error_code ec;
    if (fs::exists(path, ec) && fs::file_size(path, ec) > kMaxBytes && !ec) {
      fs::path old = path;
      old += ".1";
      fs::rename(path, old, ec);  // replaces an old ".1"; on failure the line goes into the large file
    }
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) return;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  } catch (...) {
    // The record is given up; a failure of the log never reaches the caller.
  }
}

SilentFailureLog& silent_failure_log() {
  static SilentFailureLog* instance = new SilentFailureLog([] { return get_app_data_dir(); });
  return *instance;
}

void log_silent_failure(const std::exception& e, std::string_view context, int limit) noexcept {
  try {
    silent_failure_log().record(e, context, limit);
  } catch (...) {
  }
}

void log_silent_failure(const Failure& failure, std::string_view context, int limit) noexcept {
  try {
    silent_failure_log().record(failure, context, limit);
  } catch (...) {
  }
}

std::string silent_context(const std::source_location& where) {
  std::string file = where.file_name();
  const std::string root = fs::path(KELVORA_SOURCE_DIR).generic_string() + "/";
  if (file.rfind(root, 0) == 0) file = file.substr(root.size());
  // A compiler cache that shares objects between checkouts hands over paths
  // relative to the build folder ("../src/..."): those name the same file.
  while (file.rfind("../", 0) == 0 || file.rfind("./", 0) == 0) file = file.substr(file.find('/') + 1);
  // GCC gives the full signature ("void kelvora::ns::Cls::fn(int)"): keep the
  // class and function, drop return type, namespaces and parameters.
  std::string fn = where.function_name();
  if (auto paren = fn.find('('); paren != std::string::npos) fn = fn.substr(0, paren);
  if (auto space = fn.rfind(' '); space != std::string::npos) fn = fn.substr(space + 1);
  std::string plain = fn;
  if (plain.rfind("kelvora::", 0) == 0) plain = plain.substr(9);
  // Namespaces are lower-case in this code base; classes start upper-case.
  std::string out;
  size_t start = 0;
  while (true) {
    size_t sep = plain.find("::", start);
    std::string part = plain.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    bool last = sep == std::string::npos;
    bool is_namespace = !last && !part.empty() && std::islower(static_cast<unsigned char>(part[0])) &&
                        part.find('<') == std::string::npos;
    if (!is_namespace) {
      if (!out.empty()) out += '.';
      out += part;
    }
    if (last) break;
    start = sep + 2;
  }
  return file + ":" + out;
}

}  // namespace kelvora::services
