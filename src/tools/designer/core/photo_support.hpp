#pragma once
// Background photos of the visual watermark designer: the default pattern
// region on a new photo and the store of recently loaded photos (the memory
// budget every loaded photo is reduced to is the framework's,
// framework/background_budget.hpp). Headless; the designer calls these on
// the UI thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "imaging/image.hpp"

namespace kelvora::designer {

inline constexpr double SIZE_SLIDER_DEFAULT_RATIO = 0.6;
inline constexpr double SIZE_SLIDER_MIN_RATIO = 0.08;

struct PatternRegion {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PatternRegion&) const = default;
};

// The default region on a W×H photo: 60 % of each side (ties to even), centred
// (rounding down).
PatternRegion default_pattern_region(int photo_width, int photo_height);

// Ranges of the hidden region sliders for that region.
struct RegionSliderRanges {
  int width_min = 24, width_max = 0;
  int height_min = 24, height_max = 0;
  int x_max = 0, y_max = 0;
};
RegionSliderRanges region_slider_ranges(int photo_width, int photo_height, const PatternRegion& region);

inline constexpr int kRecentImagesLimit = 10;
inline constexpr const char* kRecentImagesFile = "raster_recent_images.json";
// The list's name in what the user is told about it.
inline constexpr const char* kRecentImagesWhat = "最近图片列表";

// Recently loaded photos, newest first, at most ten, no duplicates. Without a
// file path the list lives in memory only. The file is kept as the settings
// files are (services/settings/setting_notices.hpp): a damaged one is set
// aside as "<name>.damaged" when the list is made, and a save that fails is
// said to the user, each once per run with the settings' own news.
class RecentImages {
 public:
  explicit RecentImages(std::optional<std::filesystem::path> file);
  // The store beside the application data folder (none when that folder
  // cannot be obtained).
  static std::optional<std::filesystem::path> default_path();

  // Reads the file: an object with "paths" or a bare array of strings; empty
  // strings and later duplicates dropped, the first ten kept. Any problem
  // gives an empty list; the file is left as it is.
  static std::vector<std::string> read(const std::filesystem::path& file);

  const std::vector<std::string>& paths() const { return paths_; }
  // Puts the path (made absolute) at the head and saves; an empty path is ignored.
  void remember(const std::string& path);
  // Replaces the file with {"version": 1, "paths": [...]} in one rename. Never
  // fails to the caller; a failure is a debug log line and a settings notice.
  void save() const;

 private:
  std::optional<std::filesystem::path> file_;
  std::vector<std::string> paths_;
};

}  // namespace kelvora::designer
