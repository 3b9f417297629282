#pragma once
#include <filesystem>
#include <string>

namespace kelvora::testing {

// A fresh folder under the system temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Folder for pictures a person should look at (build/artifacts), created on demand.
std::filesystem::path artifacts_dir();

// The whole content of a file ("" when it cannot be read).
std::string read_file_text(const std::filesystem::path& path);

// The source tree (for fixtures and resources).
std::filesystem::path source_dir();

}  // namespace kelvora::testing
