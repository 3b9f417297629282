/*
 * Prepares the working directory for an unpackaged run; a packaged one returns success at once.
 * The folders come first, then a write probe, the copy of an old settings file, and the caller's
 * hook for default settings. Only a failed probe of the working directory itself stops the
 * sequence; folder and copy errors are printed and passed over. The copy must precede the hook,
 * because a settings file already in place makes the migration do nothing.
 */
#include "services/startup/startup_init.hpp"

#include <exception>
#include <fstream>

namespace kelvora::services {

namespace fs = std::filesystem;

namespace {

void say(const StartupInitOptions& o, const std::string& line) {
  // Without a print function all steps still run, silently.
  if (o.print) o.print(line);
}

// Writes `content` to `file` and deletes it again; the error text on failure.
std::string probe_write(const fs::path& file, const std::string& content) {
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    if (!f) return "cannot create " + file.string();
    f << content;
    // Closing flushes the buffer, so an error such as a full disk may show only here; the stream
    // is therefore tested again afterwards.
    f.close();
    if (!f) return "cannot write " + file.string();
  }
  std::error_code ec;
  fs::remove(file, ec);
  // A probe file that cannot be removed counts as a failure too.
  if (ec) return ec.message();
  return {};
}

}  // namespace

DirectoryStructureResult ensure_directory_structure(const StartupInitOptions& o) {
  DirectoryStructureResult r;
  for (const char* name : {"config", "temp", "cache"}) {
    const fs::path dir = o.working_dir / name;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      fs::create_directories(dir, ec);
      if (ec || !fs::is_directory(dir)) {
        say(o, "❌ 创建目录失败 " + dir.string() + ": " + (ec ? ec.message() : std::string("not a folder")));
        r.failed.push_back(dir);
        // Skips the write probe, so this folder is listed as failed only once.
        continue;
      }
      r.created.push_back(dir);
      say(o, "✅ 创建目录: " + dir.string());
    }
    // Folders that already existed are probed as well. One just made that fails here appears in
    // both created and failed.
    if (!probe_write(dir / ".write_test", "test").empty()) {
      say(o, "⚠️ 目录不可写: " + dir.string());
      r.failed.push_back(dir);
    }
  }
  r.ok = r.failed.empty();
  if (!r.ok) {
    std::string list = "[";
    // Two failures read "['/w/temp', '/w/cache']".
    for (size_t i = 0; i < r.failed.size(); ++i) list += (i ? ", '" : "'") + r.failed[i].string() + "'";
    say(o, "⚠️ 部分目录创建失败: " + list + "]");
  }
  return r;
}

bool check_permissions(const StartupInitOptions& o, std::string* reason) {
  std::string err = probe_write(o.working_dir / ".permission_test", "permission test");
  if (err.empty()) return true;
  // The reason is optional; a null pointer is skipped and the text still goes to print.
  if (reason) *reason = err;
  say(o, "❌ 权限检查失败: " + err);
  say(o, "❌ 权限检查失败，程序可能无法正常工作");
  return false;
}

std::vector<std::pair<fs::path, fs::path>> migrate_legacy_data(const StartupInitOptions& o) {
  std::vector<std::pair<fs::path, fs::path>> migrated;
  const fs::path legacy = o.working_dir / "user_config.json";
  const fs::path target = o.working_dir / "config" / "user_config.json";
  std::error_code ec;
  // Anything already at the target, even a folder, ends the migration with an empty list.
  if (!fs::is_regular_file(legacy, ec) || fs::exists(target, ec)) return migrated;
  // The error is not checked here: without the folder the copy below fails and reports it.
  fs::create_directories(target.parent_path(), ec);
  std::error_code cec;
  // Never overwrite: a settings file that appeared meanwhile wins.
  fs::copy_file(legacy, target, fs::copy_options::skip_existing, cec);
  if (cec) {
    say(o, "⚠️ 迁移文件失败 " + legacy.string() + ": " + cec.message());
    return migrated;
  }
  auto t = fs::last_write_time(legacy, cec);
  // Carries over the old modification time; failing to do so does not undo or fail the migration.
  if (!cec) fs::last_write_time(target, t, cec);
  say(o, "✅ 迁移文件: " + legacy.string() + " -> " + target.string());
  migrated.emplace_back(legacy, target);
  say(o, "✅ 成功迁移 " + std::to_string(migrated.size()) + " 个文件");
  return migrated;
}

bool startup_initialization(const StartupInitOptions& o) {
  if (o.packaged) return true;
  say(o, "🚀 开始启动初始化...");
  say(o, "🔧 检测到开发环境");
  ensure_directory_structure(o);
  if (!check_permissions(o)) return false;
  migrate_legacy_data(o);
  try {
    if (o.create_default_configs) o.create_default_configs();
    say(o, "✅ 用户配置初始化完成（使用内置配置管理器）");
  } catch (const std::exception& e) {
    say(o, std::string("⚠️ 用户配置初始化失败: ") + e.what());
  }
  say(o, "✅ 启动初始化完成");
  return true;
}

}  // namespace kelvora::services
