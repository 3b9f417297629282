#pragma once
// The picture failures whose words the user must read exactly, with the file
// that causes each: sizes over the decode limits (the built-in ones and the
// ones KLVR_MAX_IMAGE_SIDE / KLVR_MAX_IMAGE_PIXELS lower), a decompression
// bomb and bytes that are no picture. Each row gives what the safe opener
// says (the text every tool shows after its own lead) and what the upload
// file check says. The large pictures are header-only PNGs: the limits judge
// them from the header, so they cost a few bytes.
//
//   for (const auto& row : worded_picture_failures()) {
//     SCOPED_TRACE(row.name);
//     ScopedEnvironment limits(row.environment);   // before any worker reads it
//     const auto file = row.write(dir);
//     EXPECT_EQ(services::picture_open_message(imaging::safe_open_image(file)), row.opener_message);
//   }
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/claimed_png.hpp"
#include "support/damaged_files.hpp"

namespace kelvora::testing {

// The line the upload file check puts under a size refusal, after a blank line.
inline const std::string kShrinkBeforeUse = "\n\n请先缩小图片后再使用。";

struct WordedPictureFailure {
  const char* name;
  // The limit overrides in force for this row (names and values; unset otherwise).
  std::vector<std::pair<const char*, const char*>> environment;
  // Writes the row's file into a folder and gives its path.
  std::function<std::filesystem::path(const std::filesystem::path& folder)> write;
  std::string opener_message;  // the safe opener's message
  std::string file_check;      // the upload file check's dialog text
};

inline std::vector<WordedPictureFailure> worded_picture_failures() {
  namespace fs = std::filesystem;
  auto claimed = [](const char* file, uint32_t w, uint32_t h) {
    return [=](const fs::path& folder) {
      write_claimed_png(folder / file, w, h);
      return folder / file;
    };
  };
  const std::string side_20001 = "图像单边尺寸过大（20001×10，单边上限 20000 像素）";
  const std::string pixels_132 = "图像像素总量过大（12000×11000 = 132.0 百万像素，上限 120 百万像素）";
  const std::string side_9000 = "图像单边尺寸过大（9000×100，单边上限 8000 像素）";
  const std::string pixels_60 = "图像像素总量过大（10000×6000 = 60.0 百万像素，上限 50 百万像素）";
  const std::string strip_30000 = "图像单边尺寸过大（30000×100，单边上限 20000 像素）";
  return {
      {"one side over 20000", {}, claimed("side.png", 20001, 10), side_20001, side_20001 + kShrinkBeforeUse},
      {"over 120 million pixels", {}, claimed("pixels.png", 12000, 11000), pixels_132, pixels_132 + kShrinkBeforeUse},
      {"a 30000 x 100 strip", {}, claimed("strip.png", 30000, 100), strip_30000, strip_30000 + kShrinkBeforeUse},
      {"one side over a lowered 8000", {{"KLVR_MAX_IMAGE_SIDE", "8000"}}, claimed("side8000.png", 9000, 100),
       side_9000, side_9000 + kShrinkBeforeUse},
      {"pixels over a lowered 5e7", {{"KLVR_MAX_IMAGE_PIXELS", "5e7"}}, claimed("pixels5e7.png", 10000, 6000),
       pixels_60, pixels_60 + kShrinkBeforeUse},
      // The file check reads sizes alone; only the opener tells a bomb.
      {"a decompression bomb", {}, claimed("bomb.png", 30000, 30000),
       "图像疑似解压炸弹，已拒绝处理（图片尺寸过大，请先缩小图片后再试）",
       "图像单边尺寸过大（30000×30000，单边上限 20000 像素）" + kShrinkBeforeUse},
      {"random bytes named a.png", {},
       [](const fs::path& folder) {
         write_bytes_to(folder / "a.png", random_bytes(4096));
         return folder / "a.png";
       },
       "无法打开图像文件: 这不是可识别的图片，请选择 PNG、JPEG、BMP、GIF、TIFF 或 WebP 图片",
       "无法打开图像文件，请检查文件格式"},
  };
}

// Sets environment variables for one scope and puts the old values back.
// Set on the test's main thread while no worker reads the environment (no
// picture is being loaded).
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::vector<std::pair<const char*, const char*>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) ::setenv(name, value, 1);
      else ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first, it->second->c_str(), 1);
      else ::unsetenv(it->first);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace kelvora::testing
