/*
 * Takes a user's picture from a chosen path to a preview with the generated image blended over it.
 * A path check and a file check can refuse a file before the upload's state changes; then the
 * picture is decoded through safe_open_image and handed to the composer. The check functions
 * return plain results, and their validate counterparts turn these into log lines and dialogs. The
 * composer's fields are shared with the preview worker under one mutex, which combine releases
 * during the slow image work. The upload class ties the steps together and tells the tool through
 * optional hooks.
 */
#include "tools/framework/image_upload.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>

#include "core/utf8.hpp"
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "imaging/resample.hpp"
#include "imaging/image_limits.hpp"
#include "services/files/failure_words.hpp"
#include "ui/dialogs/dialog_service.hpp"

namespace kelvora::tools {

namespace fs = std::filesystem;

const std::vector<std::string>& upload_extensions() {
  static const std::vector<std::string> e{".bmp", ".gif", ".jpg", ".png", ".jpeg", ".tiff", ".webp"};
  return e;
}

// These types only filter what the dialog lists; check_image_file decides what is accepted. A
// .webp file, for instance, is picked through the last entry and still passes the extension check.
const ui::FileTypes& upload_card_file_types() {
  static const ui::FileTypes types{{"图片文件", {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.bmp", "*.tiff"}},
                                   {"PNG文件", {"*.png"}},
                                   {"JPEG文件", {"*.jpg", "*.jpeg"}},
                                   {"所有文件", {"*.*"}}};
  return types;
}

namespace {

std::string lower(std::string s) {
  // The cast matters for UTF-8 names: where char is signed their bytes are negative, and
  // std::tolower is undefined for such values.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The extension from the last dot of the file name ("" without a dot).
std::string extension_of(const fs::path& file) {
  const std::string name = file.filename().string();
  // Searching the name by hand differs from path::extension for dot files: ".PNG" gives ".png"
  // here, where the library would give an empty extension.
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : lower(name.substr(dot));
}

void show_error(ui::DialogService& dialogs, const std::string& text) {
  (void)dialogs.show_message({"错误", text, ui::MessageIcon::Error, ""});
}

// The line under a refused picture, after a blank line.
constexpr const char* kShrinkHint = "请先缩小图片后再使用。";

// A failure to read the file at all, as opposed to bytes that are no picture.
bool read_failed(imaging::PictureFailure failure) {
  using imaging::PictureFailure;
  return failure == PictureFailure::NotFound || failure == PictureFailure::NoPermission ||
         failure == PictureFailure::Unreadable || failure == PictureFailure::OutOfMemory;
}

// The user's sentence for a failure of the check itself: a file-system error
// by its errno, anything else in the shared words (its English text stays in the log).
std::string failure_words_of(const std::exception& e) {
  // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, so the tests
  // fall through to the general words.
  if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&e))
    return services::failure_words_for_errno(fs_error->code().value());
  if (dynamic_cast<const std::bad_alloc*>(&e)) return services::failure_words(services::FileFailure::OutOfMemory);
  return services::failure_words(services::FileFailure::Other);
}

}  // namespace

// Runs from the cheapest test to the costliest and stops at the first refusal. Each refusal fills
// the log line and the dialog text and leaves ok false; nothing is logged or shown here.
FileCheck check_image_file(const fs::path& file) {
  FileCheck r;
  try {
    std::error_code ec;
    // With an error code exists returns false instead of throwing, so a failed query also ends in
    // this branch.
    if (!fs::exists(file, ec)) {
      r.log_message = "文件不存在";
      r.log_fields = {{"filename", file.string()}};
      r.dialog = "选择的文件不存在";
      return r;
    }
    const auto size = fs::file_size(file, ec);
    // Thrown on purpose: the handler below then words the failure by its error code, like other
    // exceptions of the check.
    if (ec) throw fs::filesystem_error("file_size", file, ec);
    // Exactly 52,428,800 bytes still pass. One byte more is refused and logged as "50.0MB",
    // because the text is rounded to one decimal.
    if (size > kMaxUploadBytes) {
      char mb[32];
      std::snprintf(mb, sizeof mb, "%.1fMB", double(size) / (1024.0 * 1024.0));
      r.log_message = "文件过大";
      r.log_fields = {{"size", mb}};
      r.dialog = "文件过大，请选择小于50MB的图片文件";
      return r;
    }
    const std::string ext = extension_of(file);
    const auto& exts = upload_extensions();
    // A name without a dot yields an empty extension, which is not in the list, so it is refused
    // here too.
    if (std::find(exts.begin(), exts.end(), ext) == exts.end()) {
      r.log_message = "不支持的文件类型";
      r.log_fields = {{"extension", ext}};
      r.dialog = "不支持的文件类型: " + ext;
      return r;
    }
    // Only the header is read: the pixels of a huge image are never decoded here.
    auto header = imaging::read_image_header_file(file);
    if (!header) {
      // The safe opener stops at the same header and says why in kinds: a
      // file that could not be read is no question of its format.
      const auto opened = imaging::safe_open_image(file);
      if (read_failed(opened.failure)) {
        r.log_message = "文件验证失败";
        r.log_fields = {{"error", opened.detail}};
        r.dialog = "文件验证失败: " + services::picture_failure_words(opened);
        return r;
      }
      r.log_message = "图像文件格式无效";
      r.log_fields = {{"error", header.error()}};
      r.dialog = "无法打开图像文件，请检查文件格式";
      return r;
    }
    // An unusual mode is no refusal: the warning is stored and the check goes on. If the size test
    // then refuses the file, the result carries both the warning and the error.
    const imaging::Mode m = header->mode;
    if (m != imaging::Mode::RGB && m != imaging::Mode::RGBA && m != imaging::Mode::L && m != imaging::Mode::P)
      r.mode_warning = "图像模式可能不兼容";
    const auto sc = imaging::validate_image_size(header->width, header->height);
    if (!sc.ok) {
      r.log_message = "图像尺寸超出安全上限";
      r.log_fields = {{"size", std::to_string(header->width) + "x" + std::to_string(header->height)},
                      {"reason", sc.message}};
      r.dialog = sc.message + "\n\n" + kShrinkHint;
      return r;
    }
    r.ok = true;
    r.log_message = "图像文件验证通过";
    return r;
  } catch (const std::exception& e) {
    // Starting from a fresh result drops whatever was set before the exception, such as a mode
    // warning.
    r = FileCheck{};
    r.log_message = "文件验证失败";
    r.log_fields = {{"error", e.what()}};
    r.dialog = "文件验证失败: " + failure_words_of(e);
    return r;
  }
}

// The mode warning is logged first because it can accompany success as well as refusal. Success is
// silent for the user; a refusal shows exactly one dialog.
bool validate_image_file(const fs::path& file, ui::DialogService& dialogs, std::string_view log_tag) {
  const FileCheck r = check_image_file(file);
  if (!r.mode_warning.empty()) services::warning(r.mode_warning, log_tag);
  if (r.ok) {
    services::debug(r.log_message, log_tag);
    return true;
  }
  services::error(r.log_message, log_tag, std::nullopt, r.log_fields);
  show_error(dialogs, r.dialog);
  return false;
}

// A blank path comes back refused but without a warning, which is why validate_file_path tests the
// warning before it logs.
PathCheck check_file_path(std::string_view path) {
  PathCheck r;
  const auto first = path.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return r;
  try {
    // Normalising is purely textual and does not touch the disk. "pics/../a.png" becomes "a.png"
    // and passes the test for dots below, while "../a.png" keeps them and is refused.
    std::string norm = fs::path(std::string(path)).lexically_normal().string();
#ifdef _WIN32
    // The drive prefix is removed before the tests, so its two characters do not count towards the
    // length limit.
    if (norm.size() >= 2 && std::isalpha(static_cast<unsigned char>(norm[0])) && norm[1] == ':') norm.erase(0, 2);
#endif
    if (norm.find_first_of("<>\"|?*") != std::string::npos) {
      r.warning = "文件路径包含危险字符";
      return r;
    }
    if (norm.find("..") != std::string::npos) {
      r.warning = "文件路径包含上级目录访问";
      return r;
    }
    if (utf8_count(norm) > 260) {
      r.warning = "文件路径过长";
      return r;
    }
    r.ok = true;
    return r;
  } catch (const std::exception&) {
    r.warning = "文件路径验证失败";
    return r;
  }
}

bool validate_file_path(std::string_view path, std::string_view log_tag) {
  const PathCheck r = check_file_path(path);
  if (!r.ok && !r.warning.empty()) services::warning(r.warning, log_tag, {{"path", std::string(path)}});
  return r.ok;
}

uint64_t estimate_image_memory(const imaging::Image* image) {
  if (!image) return 0;
  if (image->empty()) return 1'048'576;
  // Widening to 64 bits before multiplying keeps large pictures from overflowing int. An RGB image
  // of 1000 x 800 with 3 bands counts 1000 * 800 * 3 * 3 = 7,200,000; an empty image counts a flat
  // 1 MiB.
  const uint64_t bands = uint64_t(image->channels() > 0 ? image->channels() : 3);
  const uint64_t k = image->mode == imaging::Mode::RGBA ? 4 : 3;
  return uint64_t(image->width()) * uint64_t(image->height()) * bands * k;
}

std::string upload_status_text(const std::string& file_name) {
  // Characters, not bytes: names are often Chinese.
  std::string shown;
  if (utf8_count(file_name) > 20) {
    // utf8_prefix_size turns 17 characters into a byte length, so the cut does not split a
    // character. A name of 21 characters shows as 17 plus three dots; one of 20 is shown whole.
    shown = file_name.substr(0, utf8_prefix_size(file_name, 17));
    shown += "...";
  } else {
    shown = file_name;
  }
  return "已选择: " + shown;
}

// ---------------------------------------------------------------- composer

void UploadComposer::set_photo(std::shared_ptr<const imaging::Image> photo) {
  // The resize cache can stay, since its entries depend on the generated image and not on the
  // photo. A combine already running keeps its own reference to the old photo.
  std::lock_guard lk(mu_);
  photo_ = std::move(photo);
}
std::shared_ptr<const imaging::Image> UploadComposer::photo() const {
  std::lock_guard lk(mu_);
  return photo_;
}
void UploadComposer::set_mode(const std::string& mode) {
  std::lock_guard lk(mu_);
  mode_ = mode;
}
void UploadComposer::set_generation_size(int w, int h) {
  std::lock_guard lk(mu_);
  // At least 1 per side, so combine does not ask for a resize to zero or a negative size.
  gen_w_ = std::max(1, w);
  gen_h_ = std::max(1, h);
}
std::pair<int, int> UploadComposer::generation_size() const {
  std::lock_guard lk(mu_);
  return {gen_w_, gen_h_};
}
std::pair<int, int> UploadComposer::position() const {
  std::lock_guard lk(mu_);
  return {x_, y_};
}
void UploadComposer::set_position(int x, int y) {
  std::lock_guard lk(mu_);
  x_ = x;
  y_ = y;
}
std::optional<UploadComposer::Rect> UploadComposer::generated_rect() const {
  std::lock_guard lk(mu_);
  return rect_;
}
void UploadComposer::reset_placement() {
  std::lock_guard lk(mu_);
  // Zeroing both coordinates makes the next combine in the centre mode place the image afresh.
  x_ = y_ = 0;
  rect_.reset();
}
size_t UploadComposer::resize_cache_entries() const {
  std::lock_guard lk(mu_);
  return resize_cache_.size();
}

// Photo, mode and size are copied under one lock, so they belong together for the whole run. The
// mutex is not recursive and is taken again in short scopes, so resizing and blending do not hold
// up the UI thread.
std::shared_ptr<const imaging::Image> UploadComposer::combine(std::shared_ptr<const imaging::Image> generated) {
  std::shared_ptr<const imaging::Image> photo;
  std::string mode;
  int w, h;
  {
    std::lock_guard lk(mu_);
    photo = photo_;
    mode = mode_;
    w = gen_w_;
    h = gen_h_;
  }
  if (!photo || !generated || generated->empty() || photo->empty()) return generated;
  try {
    // The generated image at the card's size, from the two-entry cache when
    // this very image was resized to this size before.
    std::shared_ptr<const imaging::Image> resized;
    {
      std::lock_guard lk(mu_);
      // Images are compared by pointer, not by content. That is sound because an entry owns its
      // source: the address cannot be reused for another image while the entry exists.
      for (const auto& e : resize_cache_)
        if (e.source == generated && e.w == w && e.h == h) resized = e.resized;
    }
    if (!resized) {
      resized = std::make_shared<const imaging::Image>(imaging::resize(*generated, w, h, imaging::Filter::Lanczos));
      std::lock_guard lk(mu_);
      // The front entry is the oldest insertion, and a hit does not move an entry back. Two
      // threads that miss together may both insert the same resize, which costs a slot but gives
      // the same picture.
      if (resize_cache_.size() >= 2) resize_cache_.erase(resize_cache_.begin());
      resize_cache_.push_back({generated, w, h, resized});
    }
    imaging::Image base = imaging::convert(*photo, imaging::Mode::RGBA);
    int W = base.width(), H = base.height();
    int x, y;
    {
      std::lock_guard lk(mu_);
      // Centring happens only while the position is (0, 0), and the result is stored, so later
      // runs take the other branch. An 800 x 600 photo with a 500 x 400 image gives (150, 100).
      if (mode == kConcatCentre && x_ == 0 && y_ == 0) {
        // Integer division truncates towards zero, so an odd negative difference needs one less:
        // -101 / 2 is -50 and becomes -51. The clamp below then lifts negative values to 0.
        x = (W - w) / 2 - ((W - w) % 2 != 0 && W - w < 0 ? 1 : 0);  // floored halves
        y = (H - h) / 2 - ((H - h) % 2 != 0 && H - h < 0 ? 1 : 0);
        x = std::clamp(x, 0, std::max(0, W - w));
        y = std::clamp(y, 0, std::max(0, H - h));
        x_ = x;
        y_ = y;
      } else {
        // Only the local copy is clamped; the stored position keeps the value that was set.
        x = std::clamp(x_, 0, std::max(0, W - w));
        y = std::clamp(y_, 0, std::max(0, H - h));
      }
    }
    if (w > W || h > H) {
      // The photo grows so the generated image fits with room around it.
      const int tw = std::max(w + 100, W), th = std::max(h + 100, H);
      // The smaller ratio keeps the photo's proportions. A 400 x 300 photo under a 500 x 400 image
      // has targets 600 and 500, ratios 1.5 and 1.67, and grows to 600 x 450.
      const double ratio = std::min(double(tw) / W, double(th) / H);
      const int nw = std::max(1, int(W * ratio)), nh = std::max(1, int(H * ratio));
      base = imaging::resize(base, nw, nh, imaging::Filter::Lanczos);
      W = nw;
      H = nh;
      std::lock_guard lk(mu_);
      // The earlier clamp used the old photo size, so the position is taken again from the stored
      // fields against the new one.
      x = std::clamp(x_, 0, std::max(0, W - w));
      y = std::clamp(y_, 0, std::max(0, H - h));
    }
    // Transparent parts of the generated image show as translucent white.
    imaging::Image white = imaging::Image::create(imaging::Mode::RGBA, w, h, cv::Scalar(255, 255, 255, 180));
    const imaging::Image layer = imaging::alpha_composite(white, imaging::convert(*resized, imaging::Mode::RGBA));
    // Pasted with its own alpha as the mask, every band blended.
    for (int r = 0; r < h; ++r) {
      const int by = y + r;
      // Rows outside the photo are cropped, as are columns below, which keeps the writes inside
      // the buffer. One side can stay short after scaling: a 1000 x 100 photo under a 500 x 400
      // image has ratio 1 and keeps its height of 100.
      if (by < 0 || by >= H) continue;
      const uint8_t* s = layer.mat.ptr<uint8_t>(r);
      uint8_t* d = base.mat.ptr<uint8_t>(by);
      for (int c = 0; c < w; ++c) {
        const int bx = x + c;
        if (bx < 0 || bx >= W) continue;
        // Adding 127 before dividing by 255 rounds to the nearest value. A fully transparent
        // generated pixel arrives as white with alpha 180; over a photo value of 100 it gives (255
        // * 180 + 100 * 75 + 127) / 255 = 209.
        const unsigned m = s[4 * c + 3];
        for (int k = 0; k < 4; ++k)
          d[4 * bx + k] = uint8_t((s[4 * c + k] * m + d[4 * bx + k] * (255 - m) + 127) / 255);
      }
    }
    {
      std::lock_guard lk(mu_);
      // Recorded in pixels of the photo as drawn, which may have been enlarged, and only after
      // blending, so a failure before this keeps the previous rectangle.
      rect_ = Rect{x, y, w, h};
    }
    return std::make_shared<const imaging::Image>(imaging::convert(base, imaging::Mode::RGB));
  } catch (...) {
    return generated;
  }
}

// The outcome starts as Refused, so the early returns after a failed check need not set it. Failed
// is set only once both checks have passed.
LoadedPhoto load_user_photo(const fs::path& file, ui::DialogService& dialogs, std::string_view log_tag) {
  LoadedPhoto r;
  if (!validate_file_path(file.string(), log_tag)) {
    services::error("文件路径验证失败", log_tag, std::nullopt, {{"path", file.string()}});
    show_error(dialogs, "文件路径不安全或无效");
    return r;
  }
  if (!validate_image_file(file, dialogs, log_tag)) return r;
  try {
    auto opened = imaging::safe_open_image(file, true);
    if (!opened.image) {
      // A size refusal says its reason and the hint to shrink; anything else
      // is a picture that failed to load, in the opener's words.
      const bool too_large = opened.failure == imaging::PictureFailure::TooLarge ||
                             opened.failure == imaging::PictureFailure::DecompressionBomb;
      const std::string message = services::picture_open_message(opened);
      services::error(too_large ? "图像尺寸超出安全上限" : "图片加载失败", log_tag, std::nullopt,
                      {{"reason", message}, {"detail", opened.detail}});
      show_error(dialogs, too_large ? message + "\n\n" + kShrinkHint : "图片加载失败:\n" + message);
      r.outcome = LoadedPhoto::Outcome::Failed;
      return r;
    }
    // The pixels become shared and const, so the UI thread and the preview worker can hold the
    // same image without copying it.
    auto img = std::make_shared<const imaging::Image>(std::move(*opened.image));
    services::info("图像加载成功", log_tag,
                   {{"size", std::to_string(img->width()) + "x" + std::to_string(img->height())},
                    {"mode", imaging::mode_name(img->mode)}});
    r.outcome = LoadedPhoto::Outcome::Loaded;
    r.image = std::move(img);
    r.path = file;
    return r;
  } catch (const std::exception& e) {
    services::error("图片加载失败", log_tag, kelvora::Failure::of(e));
    show_error(dialogs, std::string("图片加载失败:\n") + e.what());
    r.outcome = LoadedPhoto::Outcome::Failed;
    return r;
  }
}

std::pair<int, int> generation_size_bounds(int photo_w, int photo_h) {
  // A 4000 x 2000 photo gives (3000, 2000): each side is capped separately, without keeping the
  // proportions.
  return {std::min(photo_w, 3000), std::min(photo_h, 3000)};
}

// ---------------------------------------------------------------- upload

ImageUpload::ImageUpload(ui::DialogService& dialogs, std::string log_tag, Hooks hooks)
    : dialogs_(dialogs), tag_(std::move(log_tag)), hooks_(std::move(hooks)) {}

bool ImageUpload::upload_image(std::optional<fs::path> file) {
  if (!file) {
    const char* home = std::getenv("HOME");
    ui::FileRequest request;
    request.title = "选择图片";
    request.filetypes = upload_card_file_types();
    request.initial_dir = (fs::path(home ? home : ".") / "Desktop").string();
    request.multiple = false;  // one file: a typed name with blanks stays one name
    auto chosen = dialogs_.open_files(request);
    // A cancelled dialog ends here, before any state changes, so the current photo stays.
    if (!chosen || chosen->empty() || chosen->front().empty()) return false;
    file = fs::path(chosen->front());
  }
  return load_image_from_path(*file);
}

bool ImageUpload::load_image_from_path(const fs::path& file) {
  // The checks run before anything changes: a refused file keeps the photo.
  if (!validate_file_path(file.string(), tag_)) {
    services::error("文件路径验证失败", tag_, std::nullopt, {{"path", file.string()}});
    show_error(dialogs_, "文件路径不安全或无效");
    return false;
  }
  if (!validate_image_file(file, dialogs_, tag_)) return false;
  // From here the old photo is given up, even if the decode fails.
  composer_.set_photo(nullptr);
  if (hooks_.clear_image_cache) hooks_.clear_image_cache();
  LoadedPhoto loaded = load_user_photo(file, dialogs_, tag_);
  // load_user_photo repeats both checks, so a file that changed in the meantime can still be
  // refused here. The old photo is already gone by then, so both other outcomes clear the upload.
  if (loaded.outcome != LoadedPhoto::Outcome::Loaded) {
    clear_uploaded_image();
    return false;
  }
  // Photo and path are set before the hooks run, and the slider bounds before the preview update,
  // so the redraw is requested with the new state in place.
  composer_.set_photo(loaded.image);
  path_ = file;
  if (hooks_.set_status) hooks_.set_status(upload_status_text(file.filename().string()), true);
  if (hooks_.adjust_size_sliders) {
    const auto [w, h] = generation_size_bounds(loaded.image->width(), loaded.image->height());
    hooks_.adjust_size_sliders(w, h);
  }
  if (hooks_.update_preview) hooks_.update_preview();
  return true;
}

// State is emptied before the hooks are called, so a redraw they start finds no photo and combine
// returns the generated image as it is. Each hook is tested first because calling an empty
// std::function throws.
void ImageUpload::clear_uploaded_image() {
  composer_.set_photo(nullptr);
  path_.clear();
  composer_.reset_placement();
  if (hooks_.set_status) hooks_.set_status("未选择图片", false);
  if (hooks_.clear_image_cache) hooks_.clear_image_cache();
  if (hooks_.force_refresh_display) hooks_.force_refresh_display();
  if (hooks_.update_preview) hooks_.update_preview();
}

}  // namespace kelvora::tools
