#include "services/settings/user_config.hpp"

#include <cerrno>
#include <system_error>

#include "core/json_file.hpp"
#include "platform/files/atomic_file.hpp"
#include "services/files/damaged_file.hpp"
#include "services/logging/console_print.hpp"
#include "services/logging/logger.hpp"
#include "services/settings/setting_notices.hpp"

namespace kelvora::services {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Makes the folder the settings file goes into, with its parents.
Status make_folder_of(const fs::path& file) {
  if (!file.has_parent_path()) return Status::success();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (!ec) return Status::success();
  return Status::failure("cannot create folder " + file.parent_path().string() + ": " + ec.message(), ec.value());
}

// The failure the user is told: a folder that could not be made is the
// reason the write after it failed (no rights to make it, where the write
// itself only finds no folder).
const Status& first_failure(const Status& folder, const Status& written) { return folder ? written : folder; }

}  // namespace

json default_user_config() {
  json j = json::object();
  j["version"] = "1.0";
  j["font_family"] = "微软雅黑";
  j["language"] = "zh_CN";
  j["theme"] = "system";
  j["auto_save"] = true;
  j["last_update_check"] = 0;
  j["first_run"] = true;
  return j;
}

std::string user_config_text(const json& config) {
  return config.dump(2, ' ', false, json::error_handler_t::replace);
}

EmbeddedConfigManager::EmbeddedConfigManager(DataPathManager& paths) : paths_(&paths) {}

EmbeddedConfigManager::EmbeddedConfigManager(fs::path file) : fixed_path_(std::move(file)) {}

EmbeddedConfigManager::~EmbeddedConfigManager() { cleanup(); }

void EmbeddedConfigManager::report_unwritable(const fs::path& file, int error_number, const std::string& detail) {
  // Said once per manager here, and once per run to the user.
  if (warned_) return;
  warned_ = true;
  report_setting_not_kept(kUserSettingsWhat, file, error_number, detail);
}

bool EmbeddedConfigManager::initialize() {
  std::lock_guard lk(mu_);
  return initialize_locked();
}

bool EmbeddedConfigManager::initialize_locked() {
  if (initialized_) return true;
  if (fixed_path_) {
    user_config_path_ = fixed_path_;
    initialized_ = true;
    return true;
  }
  try {
    fs::path base = paths_->get_app_data_dir();
    if (base.empty()) base = fs::path(program_root_dir());
    user_config_path_ = base / "config" / "user_config.json";
    const Status folder = make_folder_of(*user_config_path_);  // said only when the file cannot be written
    std::error_code ec;
    if (!fs::exists(*user_config_path_, ec)) {
      const Status written =
          platform::write_file_atomically(*user_config_path_, user_config_text(default_user_config()));
      if (!written) {
        const Status& failed = first_failure(folder, written);
        console_print("创建默认用户配置失败: " + failed.message);
        report_unwritable(*user_config_path_, failed.error_number, failed.message);
      }
    }
    initialized_ = true;
    return true;
  } catch (const std::exception& e) {
    console_print(std::string("初始化内置配置管理器失败: ") + e.what());
    return false;
  }
}

std::optional<fs::path> EmbeddedConfigManager::path_locked() {
  initialize_locked();
  return user_config_path_;
}

std::optional<fs::path> EmbeddedConfigManager::get_user_config_path() {
  std::lock_guard lk(mu_);
  return path_locked();
}

std::optional<json> EmbeddedConfigManager::read_locked() {
  auto path = path_locked();
  if (!path) return json::object();
  JsonRead read = read_json_file(*path);
  if (read.status == JsonRead::Status::missing) return json::object();
  if (!read) {
    console_print("加载用户配置失败: " + read.error);
    // A file whose content is damaged (not JSON, over the reader's caps), or
    // a folder in its place, is set aside, and the first save writes a good
    // one; a file that cannot be opened for want of rights stays, and no
    // saver replaces what it cannot read.
    if (has_damaged_content(read) && set_damaged_setting_aside(kUserSettingsWhat, *path, read.error))
      return json::object();
    return std::nullopt;
  }
  if (!read.dropped.empty() && !dropped_reported_) {
    dropped_reported_ = true;
    std::string keys;
    for (const auto& p : read.dropped) keys += (keys.empty() ? "" : ", ") + p;
    warning("用户配置中有无法表示的数值，已忽略这些项，其余设置照常使用", "系统",
            {{"keys", keys}, {"path", path->string()}});
  }
  return std::move(read.value);
}

json EmbeddedConfigManager::load_user_config() {
  std::lock_guard lk(mu_);
  return read_locked().value_or(json::object());
}

std::optional<json> EmbeddedConfigManager::load_user_config_for_update() {
  std::lock_guard lk(mu_);
  std::optional<json> doc = read_locked();
  if (!doc) {
    // The saver will not replace a file it cannot read, so the change it
    // came to save is not kept: said as a save that failed.
    if (auto path = path_locked()) {
      std::error_code ec;
      const int error_number = fs::is_directory(*path, ec) ? EISDIR : 0;
      report_unwritable(*path, error_number, "the settings file is there but cannot be read: " + path->string());
    }
  }
  return doc;
}

bool EmbeddedConfigManager::save_user_config(const json& config) {
  std::lock_guard lk(mu_);
  auto path = path_locked();
  if (!path) {
    console_print("保存用户配置失败: 配置路径不可用");
    return false;
  }
  try {
    // A document the reader would refuse back is not written: the old file
    // stays, and with it every setting at the next start.
    const std::optional<std::string> text = json_file_text(config);
    if (!text) {
      console_print("保存用户配置失败: 内容超过读取上限（" + std::to_string(JsonLimits{}.max_bytes) + " 字节或 " +
                    std::to_string(JsonLimits{}.max_depth) + " 层嵌套）");
      return false;
    }
    // The folder too, should it have gone since the start.
    const Status folder = make_folder_of(*path);
    const Status written = platform::write_file_atomically(*path, *text);
    if (written) {
      dropped_reported_ = false;
      return true;
    }
    const Status& failed = first_failure(folder, written);
    console_print("保存用户配置失败: " + failed.message);
    report_unwritable(*path, failed.error_number, failed.message);
  } catch (const std::exception& e) {
    console_print(std::string("保存用户配置失败: ") + e.what());
    report_unwritable(*path, 0, e.what());
  }
  return false;
}

void EmbeddedConfigManager::cleanup() {
  // No temporary folder is ever recorded; only the state is reset.
  std::lock_guard lk(mu_);
  initialized_ = false;
}

std::optional<json> EmbeddedConfigManager::get_value(std::string_view key) {
  json doc = load_user_config();
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(std::string(key));
  if (it == doc.end()) return std::nullopt;
  return *it;
}

bool EmbeddedConfigManager::set_value(std::string_view key, json value) {
  std::lock_guard lk(mu_);  // recursive: one load-change-save at a time in this process
  json doc = load_user_config();
  if (!doc.is_object()) doc = json::object();
  doc[std::string(key)] = std::move(value);
  return save_user_config(doc);
}

EmbeddedConfigManager& get_embedded_config_manager() {
  static EmbeddedConfigManager* instance = [] {
    auto* m = new EmbeddedConfigManager(get_data_path_manager());
    m->initialize();
    return m;
  }();
  return *instance;
}

fs::path get_user_config_path() {
  auto p = get_embedded_config_manager().get_user_config_path();
  return p ? *p : fs::path("user_config.json");
}

std::optional<json> get_user_config_value(std::string_view key) { return get_embedded_config_manager().get_value(key); }

bool set_user_config_value(std::string_view key, json value) {
  return get_embedded_config_manager().set_value(key, std::move(value));
}

}  // namespace kelvora::services
