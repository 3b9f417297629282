#pragma once
// The damage a user's disk does to a JSON file the application keeps for
// itself: a write cut short, an empty file, random bytes, a file of 50 MB and
// lists nested 100,000 deep. Each entry writes its damage to a path (the
// 50 MB file is sparse, so it costs no disk). A folder standing where the file
// should be (folder_in_place_of_file) is a damage of its own kind: sizes and
// texts of it cannot be read as a file's.
//
//   for (const auto& damage : json_file_damages(good_document)) {
//     SCOPED_TRACE(damage.name);
//     damage.write(file);
//     ...
//   }
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace kelvora::testing {

struct FileDamage {
  const char* name;
  std::function<void(const std::filesystem::path&)> write;
};

inline void write_bytes_to(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Random bytes from a fixed seed: the same in every run.
inline std::string random_bytes(size_t count, std::uint32_t seed = 59) {
  std::mt19937 engine(seed);
  std::string bytes(count, '\0');
  for (auto& b : bytes) b = char(engine() & 0xff);
  return bytes;
}

// `whole` is a good document of the file's kind; the cut write keeps its first half.
inline std::vector<FileDamage> json_file_damages(const std::string& whole) {
  namespace fs = std::filesystem;
  return {
      {"truncated", [whole](const fs::path& f) { write_bytes_to(f, whole.substr(0, whole.size() / 2)); }},
      {"0 bytes", [](const fs::path& f) { write_bytes_to(f, ""); }},
      {"4 KB of random bytes", [](const fs::path& f) { write_bytes_to(f, random_bytes(4096)); }},
      {"50 MB",
       [](const fs::path& f) {
         write_bytes_to(f, "{\"a\": \"");
         fs::resize_file(f, std::uintmax_t(50) << 20);
       }},
      {"lists nested 100,000 deep",
       [](const fs::path& f) { write_bytes_to(f, std::string(100'000, '[') + std::string(100'000, ']')); }},
  };
}

// A folder where the file should be, holding a file of its own (so no rename
// or removal of an empty folder can take it away unnoticed).
inline FileDamage folder_in_place_of_file() {
  return {"a folder in its place", [](const std::filesystem::path& f) {
            std::filesystem::remove_all(f);
            std::filesystem::create_directories(f);
            write_bytes_to(f / "left_inside.txt", "inside");
          }};
}

}  // namespace kelvora::testing
