#pragma once
// Where Kelvora keeps what it writes for the user (the application data folder):
//   packaged build on Windows:  %APPDATA%\Kelvora (APPDATA unset: <home>\Kelvora)
//   packaged build elsewhere:   ~/.kelvora
//   source run (make run):      the working folder at the first call
// decided once per process. The settings file, the appearance preference, the
// silent-failure log, imported fonts and caches live below it.
//
//   auto dir = services::get_app_data_dir();          // std::filesystem::path
//   bool packaged = services::is_packaged_env();
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "services/logging/service_console.hpp"  // program_root_dir()

namespace kelvora::services {

// What the folder decision depends on; tests build their own.
struct DataPathEnvironment {
  bool packaged = false;
  bool windows = false;
  std::optional<std::string> appdata;  // APPDATA, when set
  std::filesystem::path home;
  std::filesystem::path working_dir;

  static DataPathEnvironment current();
};

// True in the packaged build (CMake option KELVORA_PACKAGED).
bool is_packaged_build();

// $HOME, else the password database's home folder, else empty.
std::filesystem::path user_home_dir();
// Where the resource folder `ziyuan_wenjian` is looked up.
std::filesystem::path resource_base_dir();

class DataPathManager {
 public:
  using EnvironmentSource = std::function<DataPathEnvironment()>;
  explicit DataPathManager(EnvironmentSource env = DataPathEnvironment::current);

  // Decides and creates the folder. False after a failure, in which case the
  // working folder is used for the rest of the process. A second call returns true.
  bool initialize();
  std::filesystem::path get_app_data_dir();
  bool is_packaged() const;
  // "logs" when the data folder is the working folder, else <app data>/logs. Creates nothing.
  std::string get_log_dir();

 private:
  EnvironmentSource env_;
  bool packaged_;
  std::mutex mu_;
  bool initialized_ = false;
  std::filesystem::path dir_;
  std::filesystem::path working_dir_;
};

// The one process-wide manager.
DataPathManager& get_data_path_manager();

// Module-level forms.
std::filesystem::path get_app_data_dir();
std::string get_log_dir();
bool is_packaged_env();
bool initialize_data_paths();

}  // namespace kelvora::services
