/*
 * Chooses the folder for user data once and hands the same answer to later callers.
 * DataPathEnvironment::current() gathers the facts, DataPathManager::initialize() turns them into
 * a folder under a mutex, and the getters call it first, so no explicit start-up call is needed.
 * If the folder cannot be used, the working folder takes its place. The free functions at the end
 * forward to one shared manager.
 */
#include "services/settings/data_paths.hpp"


#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "services/logging/console_print.hpp"
#include "services/logging/logger.hpp"

namespace kelvora::services {

namespace fs = std::filesystem;

bool is_packaged_build() {
#ifdef KELVORA_PACKAGED
  return true;
#else
  return false;
#endif
}

// A variable that is set but empty is treated as unset. The password database entry lives in
// storage owned by the C library, so its folder is copied into the returned path at once.
fs::path user_home_dir() {
#ifdef _WIN32
  if (const char* p = std::getenv("USERPROFILE"); p && *p) return p;
#endif
  if (const char* h = std::getenv("HOME"); h && *h) return h;
#ifndef _WIN32
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
#endif
  return {};
}

fs::path resource_base_dir() { return fs::path(program_root_dir()); }

DataPathEnvironment DataPathEnvironment::current() {
  DataPathEnvironment env;
  env.packaged = is_packaged_build();
#ifdef _WIN32
  env.windows = true;
#endif
  if (const char* a = std::getenv("APPDATA"); a && *a) env.appdata = a;
  env.home = user_home_dir();
  // The error_code form does not throw for a file system error; the working folder is then left
  // empty.
  std::error_code ec;
  env.working_dir = fs::current_path(ec);
  return env;
}

// packaged_ is filled by calling the member env_, not the parameter, which has already been moved
// from. This relies on env_ being declared before packaged_. The source is called a second time in
// initialize().
DataPathManager::DataPathManager(EnvironmentSource env) : env_(std::move(env)), packaged_(env_().packaged) {}

bool DataPathManager::is_packaged() const { return packaged_; }

bool DataPathManager::initialize() {
  std::lock_guard lk(mu_);
  if (initialized_) return true;
  DataPathEnvironment env;
  try {
    env = env_();
    // Stored before the steps below that can throw, because the catch block falls back to it.
    working_dir_ = env.working_dir;
    fs::path dir;
    if (env.packaged && env.windows)
      dir = fs::path(env.appdata ? *env.appdata : env.home.string()) / "Kelvora";
    else if (env.packaged)
      dir = env.home / ".kelvora";
    else
      dir = env.working_dir;
    // Without this check an empty home would give the relative path ".kelvora", which would
    // quietly land inside the working folder.
    if (env.packaged && env.home.empty() && !(env.windows && env.appdata))
      throw std::runtime_error("no home folder");
    std::error_code ec;
    // A source run uses the working folder itself, so there is nothing to create. An existing data
    // folder is no error for create_directories.
    if (dir != env.working_dir) {
      fs::create_directories(dir, ec);
      if (ec || !fs::is_directory(dir)) throw fs::filesystem_error("cannot create the data folder", dir, ec);
    }
    dir_ = dir;
    initialized_ = true;
    return true;
  } catch (const std::exception& e) {
    console_print(std::string("初始化数据路径管理器失败: ") + e.what());
    // The one visible warning: the application goes on in the working folder.
    warning("数据目录不可用，改用工作目录", "系统", {{"reason", e.what()}});
    dir_ = working_dir_;
    // Set after a failure too, so the choice stays fixed: a later call returns at the top without
    // a retry or a second warning.
    initialized_ = true;
    return false;
  }
}

fs::path DataPathManager::get_app_data_dir() {
  // Must come before the lock, since initialize() takes the same non-recursive mutex. Its result
  // can be ignored because dir_ is assigned on both paths.
  initialize();
  std::lock_guard lk(mu_);
  return dir_;
}

std::string DataPathManager::get_log_dir() {
  fs::path dir = get_app_data_dir();
  std::lock_guard lk(mu_);
  // Gives a relative path here, so it is resolved against the process's current folder when used.
  if (dir == working_dir_) return "logs";
  return (dir / "logs").string();
}

DataPathManager& get_data_path_manager() {
  // Never deleted, so code that runs during static destruction at exit can still use it.
  static DataPathManager* instance = new DataPathManager();
  return *instance;
}

fs::path get_app_data_dir() { return get_data_path_manager().get_app_data_dir(); }
std::string get_log_dir() { return get_data_path_manager().get_log_dir(); }
bool is_packaged_env() { return get_data_path_manager().is_packaged(); }
bool initialize_data_paths() { return get_data_path_manager().initialize(); }

}  // namespace kelvora::services
