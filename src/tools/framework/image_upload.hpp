#pragma once
// The user's photo under a tool's generated image: the checks a file passes
// before it is loaded, the load itself (always through the decode limits),
// the memory estimate the preview cache uses, and the composition of the
// generated image over the photo.
//
// The composition runs on the preview worker as well as on the UI thread; the
// photo, the mode and the two size values reach it as copies taken on the UI
// thread, and the position fields are guarded by the upload's own lock.
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/image.hpp"
#include "services/logging/logger.hpp"
#include "ui/dialogs/dialog_service.hpp"

namespace kelvora::tools {

inline constexpr uint64_t kMaxUploadBytes = 52'428'800;  // 50 MiB, inclusive
// Accepted extensions (compared in lower case).
const std::vector<std::string>& upload_extensions();
// The upload card's open dialog types, in menu order.
const ui::FileTypes& upload_card_file_types();

// The outcome of the file check: the dialog text for the user ("" when the
// file passes) and the log line that goes with it.
struct FileCheck {
  bool ok = false;
  std::string dialog;       // shown under the title "错误"
  std::string log_message;  // error line (or the debug line on success)
  services::LogFields log_fields;
  std::string mode_warning;  // "图像模式可能不兼容" when the mode is unusual
};
// The checks in order: exists, size, extension, header (mode, pixel limits).
// Only the header is read; a header that cannot be read is refused.
FileCheck check_image_file(const std::filesystem::path& file);
// check_image_file with its log lines (under `log_tag`) and its error dialog.
bool validate_image_file(const std::filesystem::path& file, ui::DialogService& dialogs, std::string_view log_tag);

// The path check of a load: empty, dangerous characters (<>"|?*), ".." in
// the normalised path (inside a name too) and more than 260 characters are
// refused, each with its warning (logged under `log_tag`).
struct PathCheck {
  bool ok = false;
  std::string warning;
};
PathCheck check_file_path(std::string_view path);
bool validate_file_path(std::string_view path, std::string_view log_tag);

// Bytes the preview cache counts for an image: w * h * bands * (4 for RGBA,
// else 3); 0 for no image.
uint64_t estimate_image_memory(const imaging::Image* image);

// "已选择: " and the file name, cut to 17 characters and "..." when longer than 20.
std::string upload_status_text(const std::string& file_name);

inline constexpr const char* kConcatCentre = "生成图在中间";

// The photo and the generated image's place on it.
class UploadComposer {
 public:
  struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
  };

  // UI thread: the photo (nullptr clears it) and the card's values.
  void set_photo(std::shared_ptr<const imaging::Image> photo);
  std::shared_ptr<const imaging::Image> photo() const;
  void set_mode(const std::string& mode);
  void set_generation_size(int w, int h);
  std::pair<int, int> generation_size() const;

  // Any thread. Without a photo the very image it was given comes back;
  // any failure also gives it back unchanged.
  std::shared_ptr<const imaging::Image> combine(std::shared_ptr<const imaging::Image> generated);

  // Position fields (photo pixels): (0, 0) means not placed yet.
  std::pair<int, int> position() const;
  void set_position(int x, int y);
  std::optional<Rect> generated_rect() const;
  // Back to not placed, no rectangle.
  void reset_placement();
  size_t resize_cache_entries() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const imaging::Image> photo_;
  std::string mode_ = kConcatCentre;
  int gen_w_ = 500, gen_h_ = 400;
  int x_ = 0, y_ = 0;
  std::optional<Rect> rect_;
  struct CacheEntry {
    std::shared_ptr<const imaging::Image> source;
    int w, h;
    std::shared_ptr<const imaging::Image> resized;
  };
  std::vector<CacheEntry> resize_cache_;  // at most 2, oldest first
};

// Loading a user photo: path check, file check, decode through the limits
// (there is no plain-open fallback). Refused: a check said no before anything
// changed, the previous photo stays. Failed: the file passed its checks but
// could not be decoded; the caller clears the upload. Either way the dialog
// has been shown.
struct LoadedPhoto {
  enum class Outcome { Loaded, Refused, Failed };
  Outcome outcome = Outcome::Refused;
  std::shared_ptr<const imaging::Image> image;
  std::filesystem::path path;
};
LoadedPhoto load_user_photo(const std::filesystem::path& file, ui::DialogService& dialogs,
                            std::string_view log_tag);

// The upload slider bounds after a load: min(photo side, 3000) per axis.
std::pair<int, int> generation_size_bounds(int photo_w, int photo_h);

// The upload of one tool: the photo, its path, the card's values and the
// placement, with the load and clear steps. UI thread, except that the
// composer may be used from a preview worker.
class ImageUpload {
 public:
  struct Hooks {
    std::function<void()> clear_image_cache;   // the tool's preview cache
    std::function<void()> update_preview;
    std::function<void()> force_refresh_display;
    std::function<void(const std::string& text, bool selected)> set_status;  // the card's status label
    std::function<void(int max_w, int max_h)> adjust_size_sliders;
  };
  ImageUpload(ui::DialogService& dialogs, std::string log_tag, Hooks hooks);

  // The card's open dialog ("选择图片", Desktop, the card's file types) when
  // no file is given. True when a photo was loaded.
  bool upload_image(std::optional<std::filesystem::path> file = std::nullopt);
  // A refused file keeps the previous photo; a file that passed its checks
  // and then failed to decode clears the upload.
  bool load_image_from_path(const std::filesystem::path& file);
  void clear_uploaded_image();

  UploadComposer& composer() { return composer_; }
  std::shared_ptr<const imaging::Image> uploaded_image() const { return composer_.photo(); }
  const std::filesystem::path& uploaded_image_path() const { return path_; }

 private:
  ui::DialogService& dialogs_;
  std::string tag_;
  Hooks hooks_;
  UploadComposer composer_;
  std::filesystem::path path_;
};

}  // namespace kelvora::tools
