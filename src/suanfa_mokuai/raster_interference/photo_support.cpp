/*
 * Supports the photo upload with sizes, default positions and the list of recently used files.
 * budget_size() decides how far a photo must shrink to fit a memory budget, and
 * smart_compress_background() carries that out, both using the same scale. The region functions
 * then derive the pattern's first rectangle and the slider limits from the photo's size.
 * RecentImages reads its list when constructed, and remember() puts a path in front and writes the
 * file again.
 */
#include "suanfa_mokuai/raster_interference/photo_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/json_file.hpp"
#include "core/numeric.hpp"
#include "gongju_mokuai/data_paths.hpp"
#include "gongju_mokuai/logger.hpp"
#include "imaging/resample.hpp"

namespace kelvora::raster_interference {

namespace {
constexpr const char* kTag = "光栅化干扰";

std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Counts four bytes per pixel whatever the image's mode. The factors are widened to double first,
// so large sides cannot overflow an int: 4000 x 3000 gives about 45.78 MB.
double estimate_mb(int w, int h) { return double(w) * double(h) * 4.0 / 1048576.0; }

// The reduction for a photo above the budget: the side scale that brings its
// pixel count to the budget, 5 % under it.
double budget_scale(int width, int height, double max_size_mb) {
  // The budget becomes a pixel count: 10 MB gives 2621440 pixels. For 4000 x 3000 the root is
  // about 0.467, and 5 % less makes 0.444. Both sides must be positive, which budget_size() checks
  // before it calls this.
  const double budget = std::floor(max_size_mb * 1024.0 * 1024.0 / 4.0);
  return std::sqrt(budget / (double(width) * double(height))) * 0.95;
}
}  // namespace

// Returns the size unchanged if a side is not positive or the estimate fits the budget. Otherwise
// both sides are scaled and rounded down, with at least 100 px each: 4000 x 3000 at 10 MB becomes
// 1776 x 1332, about 9.02 MB.
std::pair<int, int> budget_size(int width, int height, double max_size_mb) {
  if (width <= 0 || height <= 0 || estimate_mb(width, height) <= max_size_mb) return {width, height};
  const double scale = budget_scale(width, height, max_size_mb);
  const int nw = std::max(100, int(std::floor(width * scale)));
  const int nh = std::max(100, int(std::floor(height * scale)));
  return {nw, nh};
}

imaging::Image smart_compress_background(const imaging::Image& image, double max_size_mb) {
  const int w = image.width(), h = image.height();
  services::info("背景图原始尺寸: " + std::to_string(w) + "x" + std::to_string(h) + ", 估算内存: " +
                     two_decimals(estimate_mb(w, h)) + "MB",
                 kTag);
  const auto [nw, nh] = budget_size(w, h, max_size_mb);
  // An unchanged size is the sign that nothing has to be done.
  if (nw == w && nh == h) {
    services::info("图片已满足要求，无需压缩", kTag);
    return image;
  }
  try {
    // Worked out again only for the log line; the resize uses nw and nh.
    const double scale = budget_scale(w, h, max_size_mb);
    services::info("压缩背景图: " + std::to_string(w) + "x" + std::to_string(h) + " -> " + std::to_string(nw) + "x" +
                       std::to_string(nh) + " (缩放比例: " + two_decimals(scale * 100.0) + "%)",
                   kTag);
    imaging::Image out = imaging::resize(image, nw, nh, imaging::Filter::Lanczos);
    services::info("压缩完成，新内存: " + two_decimals(estimate_mb(nw, nh)) + "MB", kTag);
    return out;
  } catch (const std::exception& e) {
    // A failed resize is not fatal: the caller gets the photo at its original size.
    services::warning(std::string("智能压缩失败，使用原图: ") + e.what(), kTag);
    return image;
  }
}

PatternRegion default_pattern_region(int photo_width, int photo_height) {
  PatternRegion r;
  r.width = int(numeric::round_half_even_int(photo_width * SIZE_SLIDER_DEFAULT_RATIO));
  r.height = int(numeric::round_half_even_int(photo_height * SIZE_SLIDER_DEFAULT_RATIO));
  // Centres the region. An odd remainder is rounded down, so 501 spare pixels put 250 on the left
  // and 251 on the right.
  r.x = int(numeric::floor_div(photo_width - r.width, 2));
  r.y = int(numeric::floor_div(photo_height - r.height, 2));
  return r;
}

RegionSliderRanges region_slider_ranges(int photo_width, int photo_height, const PatternRegion& region) {
  RegionSliderRanges s;
  s.width_min = std::max(24, int(numeric::round_half_even_int(photo_width * SIZE_SLIDER_MIN_RATIO)));
  s.width_max = photo_width;
  s.height_min = std::max(24, int(numeric::round_half_even_int(photo_height * SIZE_SLIDER_MIN_RATIO)));
  s.height_max = photo_height;
  // The furthest position at which the region still ends inside the photo: a 400 px region on a
  // 1000 px photo may start at 0 to 600. A region as large as the photo leaves 0.
  s.x_max = std::max(0, photo_width - region.width);
  s.y_max = std::max(0, photo_height - region.height);
  return s;
}

// Without a file the list starts empty and lives in memory only, since save() then returns at
// once.
RecentImages::RecentImages(std::optional<std::filesystem::path> file) : file_(std::move(file)) {
  if (file_) paths_ = read(*file_);
}

std::optional<std::filesystem::path> RecentImages::default_path() {
  try {
    auto dir = services::get_app_data_dir();
    if (dir.empty()) return std::nullopt;
    return dir / kRecentImagesFile;
  } catch (...) {
    return std::nullopt;
  }
}

// Accepts an object with a "paths" array or a bare array. Entries that are not strings, are empty
// or repeat an earlier one are skipped, and reading stops at the limit, so the first entries win.
std::vector<std::string> RecentImages::read(const std::filesystem::path& file) {
  std::vector<std::string> out;
  try {
    const JsonRead read = read_json_file(file);
    if (!read) return out;
    const auto& doc = read.value;
    const nlohmann::ordered_json* list = nullptr;
    // The key is tested before it is read because indexing a const JSON object with a missing key
    // is undefined behaviour.
    if (doc.is_object() && doc.contains("paths")) list = &doc["paths"];
    else if (doc.is_array()) list = &doc;
    if (!list || !list->is_array()) return out;
    for (const auto& item : *list) {
      if (!item.is_string()) continue;
      auto text = item.get<std::string>();
      if (text.empty() || std::find(out.begin(), out.end(), text) != out.end()) continue;
      out.push_back(std::move(text));
      if (int(out.size()) == kRecentImagesLimit) break;
    }
  } catch (...) {
    // An exception midway gives an empty list, not a partial one.
    out.clear();
  }
  return out;
}

// Moves a known path to the front instead of listing it twice: a, b, c becomes c, a, b when c is
// used again. Paths are compared as absolute text, and links are not resolved. If no absolute form
// can be made, the path is kept as given.
void RecentImages::remember(const std::string& path) {
  if (path.empty()) return;
  std::string text = path;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (!ec) text = absolute.string();
  paths_.erase(std::remove(paths_.begin(), paths_.end(), text), paths_.end());
  paths_.insert(paths_.begin(), text);
  if (int(paths_.size()) > kRecentImagesLimit) paths_.resize(kRecentImagesLimit);
  save();
}

// Failures are only logged at debug level, so an unwritable list never stops an upload. The
// replace handler turns invalid UTF-8 in a path into a replacement character, where the default
// handler would throw.
void RecentImages::save() const {
  if (!file_) return;
  try {
    std::error_code ec;
    std::filesystem::create_directories(file_->parent_path(), ec);
    nlohmann::ordered_json doc;
    doc["version"] = 1;
    auto first = paths_.begin();
    auto last = paths_.size() > size_t(kRecentImagesLimit) ? first + kRecentImagesLimit : paths_.end();
    doc["paths"] = std::vector<std::string>(first, last);
    const std::string error =
        services::write_file_replacing(*file_, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!error.empty()) services::debug("保存最近图片列表失败: " + error, kTag);
  } catch (const std::exception& e) {
    services::debug(std::string("保存最近图片列表失败: ") + e.what(), kTag);
  }
}

}  // namespace kelvora::raster_interference
