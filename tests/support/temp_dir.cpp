/*
 * Gives tests a scratch folder that lives as long as its object, a whole-file reader, and the
 * folders for sources and artifacts. The environment can override both of those, and the artifacts
 * folder otherwise lies under the source one.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace kelvora::testing {

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto p = std::filesystem::temp_directory_path() /
             ("kelvora-test-" + std::to_string(rd()) + std::to_string(attempt));
    std::error_code ec;
    // False for a name that already exists, so a folder of another process is never adopted; the
    // next attempt draws a new name.
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::filesystem::path source_dir() {
  // A variable that is set but empty counts as unset.
  if (const char* s = std::getenv("KELVORA_SOURCE_DIR"); s && *s) return s;
  return KELVORA_SOURCE_DIR;
}

std::filesystem::path artifacts_dir() {
  std::filesystem::path p;
  if (const char* s = std::getenv("KELVORA_ARTIFACTS"); s && *s)
    p = s;
  else
    p = source_dir() / "build" / "artifacts";
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  return p;
}

}  // namespace kelvora::testing
