/*
 * Computes where a pattern first sits on a photo and how far its sliders reach, and keeps the list
 * of recent photos. The list is loaded once at construction, changed in memory by remember and
 * written out whole after each change. Trouble with the file is reported or swallowed here, and
 * the list in memory carries on.
 */
#include "tools/designer/core/photo_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/json_file.hpp"
#include "core/numeric.hpp"
#include "platform/files/atomic_file.hpp"
#include "services/files/damaged_file.hpp"
#include "services/logging/logger.hpp"
#include "services/settings/data_paths.hpp"
#include "services/settings/setting_notices.hpp"

namespace kelvora::designer {

namespace {
constexpr const char* kTag = "光栅化干扰";
}  // namespace

// A width of 1002 gives 601.2, so 601; the 401 px left over are split into 200 on the left and 201
// on the right.
PatternRegion default_pattern_region(int photo_width, int photo_height) {
  PatternRegion r;
  r.width = int(numeric::round_half_even_int(photo_width * SIZE_SLIDER_DEFAULT_RATIO));
  r.height = int(numeric::round_half_even_int(photo_height * SIZE_SLIDER_DEFAULT_RATIO));
  r.x = int(numeric::floor_div(photo_width - r.width, 2));
  r.y = int(numeric::floor_div(photo_height - r.height, 2));
  return r;
}

// The 24 px minimum wins on small photos: 8 % of 200 is 16, so the slider starts at 24. The
// position limits depend on the region's size and must be worked out again after it is resized.
RegionSliderRanges region_slider_ranges(int photo_width, int photo_height, const PatternRegion& region) {
  RegionSliderRanges s;
  s.width_min = std::max(24, int(numeric::round_half_even_int(photo_width * SIZE_SLIDER_MIN_RATIO)));
  s.width_max = photo_width;
  s.height_min = std::max(24, int(numeric::round_half_even_int(photo_height * SIZE_SLIDER_MIN_RATIO)));
  s.height_max = photo_height;
  s.x_max = std::max(0, photo_width - region.width);
  s.y_max = std::max(0, photo_height - region.height);
  return s;
}

RecentImages::RecentImages(std::optional<std::filesystem::path> file) : file_(std::move(file)) {
  if (!file_) return;
  // A damaged list is set aside as the settings files are, and said as they
  // say it; an empty list takes its place at once, so that no run leaves the
  // folder without a good file.
  if (const JsonRead loaded = read_json_file(*file_); services::has_damaged_content(loaded)) {
    // Saves only once the damaged file has been moved away; otherwise it stays where it is and is
    // not overwritten. paths_ is still empty here, so an empty list is written.
    if (services::set_damaged_setting_aside(kRecentImagesWhat, *file_, loaded.error)) save();
    return;
  }
  paths_ = read(*file_);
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

std::vector<std::string> RecentImages::read(const std::filesystem::path& file) {
  std::vector<std::string> out;
  try {
    const JsonRead read = read_json_file(file);
    if (!read) return out;
    const auto& doc = read.value;
    // Points into the parsed document, which has to outlive the loop below.
    const nlohmann::ordered_json* list = nullptr;
    if (doc.is_object() && doc.contains("paths")) list = &doc["paths"];
    else if (doc.is_array()) list = &doc;
    if (!list || !list->is_array()) return out;
    for (const auto& item : *list) {
      if (!item.is_string()) continue;
      auto text = item.get<std::string>();
      // Blanks and repeats are skipped before the limit is counted, so they take no place from
      // later entries.
      if (text.empty() || std::find(out.begin(), out.end(), text) != out.end()) continue;
      out.push_back(std::move(text));
      if (int(out.size()) == kRecentImagesLimit) break;
    }
  } catch (...) {
    // Drops entries gathered before the failure, so a partial list is never returned.
    out.clear();
  }
  return out;
}

void RecentImages::remember(const std::string& path) {
  if (path.empty()) return;
  std::string text = path;
  std::error_code ec;
  // Entries are compared as text, so a relative path is made absolute first to match its earlier
  // entry. If that fails, the path is kept as given.
  auto absolute = std::filesystem::absolute(path, ec);
  if (!ec) text = absolute.string();
  // Removing before inserting moves a known photo to the front: A, B, C becomes C, A, B.
  paths_.erase(std::remove(paths_.begin(), paths_.end(), text), paths_.end());
  paths_.insert(paths_.begin(), text);
  if (int(paths_.size()) > kRecentImagesLimit) paths_.resize(kRecentImagesLimit);
  save();
}

void RecentImages::save() const {
  if (!file_) return;
  try {
    std::error_code ec;
    // An error here is ignored because the write below fails in turn and reports it.
    std::filesystem::create_directories(file_->parent_path(), ec);
    nlohmann::ordered_json doc;
    doc["version"] = 1;
    auto first = paths_.begin();
    auto last = paths_.size() > size_t(kRecentImagesLimit) ? first + kRecentImagesLimit : paths_.end();
    doc["paths"] = std::vector<std::string>(first, last);
    // The replace handler substitutes invalid UTF-8 in a path; the default handler would throw and
    // the list would not be saved.
    const Status saved =
        platform::write_file_atomically(*file_, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!saved) {
      services::debug("保存最近图片列表失败: " + saved.message, kTag);
      services::report_setting_not_kept(kRecentImagesWhat, *file_, saved.error_number, saved.message);
    }
  } catch (const std::exception& e) {
    services::debug(std::string("保存最近图片列表失败: ") + e.what(), kTag);
    // An exception carries no system error number, hence the 0.
    services::report_setting_not_kept(kRecentImagesWhat, *file_, 0, e.what());
  }
}

}  // namespace kelvora::designer
