/*
 * Runs the page's load, generate and save actions, each as a trip to background work and back. A
 * handler checks the busy flags and takes what the work needs as shared pictures; the answer
 * touches the presenter only if its liveness watch can still be pinned. Loading fills the two
 * input pictures, generation turns them into the result, and saving writes that result. A
 * generation number separates the current outcome from stale ones. View calls are mostly wrapped
 * in catch blocks, so a failing widget does not stop the state changes around it.
 */
#include "tools/dual_layer/core/phantom_tank_presenter.hpp"

#include <cstdlib>
#include <stdexcept>

#include "services/files/failure_words.hpp"
#include "imaging/convert.hpp"
#include "services/logging/logger.hpp"
#include "tools/dual_layer/core/phantom_qr_presenter.hpp"
#include "tools/dual_layer/core/phantom_tank.hpp"
#include "tools/dual_layer/core/tool_dialogs.hpp"

namespace kelvora::dual_layer {

namespace {

using imaging::Image;
using imaging::Mode;
using ui::MessageIcon;

const ui::FileTypes kUploadFileTypes = {{"图片文件", {"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.gif", "*.tiff"}},
                                        {"PNG文件", {"*.png"}},
                                        {"JPEG文件", {"*.jpg", "*.jpeg"}},
                                        {"所有文件", {"*.*"}}};
const ui::FileTypes kSaveFileTypes = {{"PNG文件", {"*.png"}}, {"JPEG文件", {"*.jpg"}}, {"所有文件", {"*.*"}}};

// One key for every press, so a new press restarts the wait of the pending one instead of adding a
// second generation.
constexpr const char* kDebounceKey = "phantom_tank_generate";

std::string size_text(const Image& image) {
  return "(" + std::to_string(image.width()) + ", " + std::to_string(image.height()) + ")";
}

// Throws rather than returning a flag: compute_phantom_tank catches it and makes the text its
// failure, and `what` tells which stage the sizes parted at.
void require_same_size(const Image& light, const Image& dark, const char* what) {
  if (light.width() != dark.width() || light.height() != dark.height())
    throw std::runtime_error(std::string(what) + "亮图" + size_text(light) + " != 暗图" + size_text(dark));
}

}  // namespace

// For (true, false) the text is "✅ 亮色图片 ❌ 暗色图片" and, on the second line, "请上传暗色图片".
std::string phantom_tank_status_text(bool has_light, bool has_dark) {
  std::string text = std::string(has_light ? "✅" : "❌") + " 亮色图片 " + (has_dark ? "✅" : "❌") + " 暗色图片\n";
  if (has_light && has_dark) return text + "准备生成双背景图像";
  if (has_light) return text + "请上传暗色图片";
  if (has_dark) return text + "请上传亮色图片";
  return text + "请上传两张图片";
}

std::string phantom_tank_size_label(int width, int height) {
  struct Known {
    int w, h;
    const char* label;
  };
  // Width and height must both match exactly, so 1920x1080 gives "1080P" while the upright
  // 1080x1920 gives "".
  static constexpr Known kKnown[] = {{1920, 1080, "1080P"}, {1280, 720, "720P"}, {800, 600, "SVGA"},
                                     {640, 480, "VGA"},     {1024, 768, "XGA"},  {1366, 768, "WXGA"},
                                     {1600, 900, "HD+"},    {2560, 1440, "2K"},  {3840, 2160, "4K"}};
  for (const auto& k : kKnown)
    if (k.w == width && k.h == height) return k.label;
  return "";
}

std::string phantom_tank_filename(int width, int height, double epoch_seconds) {
  std::string size_info = std::to_string(width) + "x" + std::to_string(height);
  // The underscore comes with the label, so a size without one leaves no gap: 1920x1080 becomes
  // "1920x1080_1080P", 1000x1000 stays "1000x1000".
  if (const std::string label = phantom_tank_size_label(width, height); !label.empty()) size_info += "_" + label;
  return "双背景图像_" + size_info + "_" + file_time_stamp(epoch_seconds) + ".png";
}

// The tone mappings must come before the composition: they put light values in 128..255 and dark
// ones in 0..127, so light minus dark is at least 1 and alpha never needs clamping. Light 200 and
// dark 100 become 228 and 50; alpha is 255 - 178 = 77 and grey 50 / 77 * 255, cut to 165. Laid
// over white that shows 228 again, over black 50.
PhantomTankOutcome compute_phantom_tank(const Image& light, const Image& dark) {
  PhantomTankOutcome out;
  try {
    auto [same_light, same_dark] = PhantomTankCore::make_same_size(light, dark);
    require_same_size(same_light, same_dark, "图片尺寸统一失败: ");
    Image light_tone = PhantomTankCore::light_process(same_light);
    // Let go as soon as its tone exists, so an enlarged copy does not take up memory through the
    // rest of the work.
    same_light = Image();
    Image dark_tone = PhantomTankCore::dark_process(same_dark);
    same_dark = Image();
    require_same_size(light_tone, dark_tone, "预处理后尺寸不一致: ");
    Image result = PhantomTankCore::generate_phantom_tank(light_tone, dark_tone);
    // An empty input passes both size checks, since make_same_size then gives two empty images,
    // and surfaces only here as an empty composition.
    if (result.empty()) throw std::runtime_error("缺少图片");
    out.result = std::make_shared<const Image>(std::move(result));
  } catch (const std::exception& e) {
    out.failure = e.what();
  } catch (...) {
    out.failure = "未知错误";
  }
  if (!out.failure.empty()) services::error("处理双背景图像时出错: " + out.failure, kPhantomTankLogTag);
  return out;
}

PhantomTankPresenter::PhantomTankPresenter(PhantomTankView& view, PhantomTankServices services)
    : view_(view), services_(std::move(services)) {
  // The defaults are filled in before anything uses them; the debouncer below needs the scheduler
  // already chosen. A missing HOME gives an empty folder name, as a std::string must not be built
  // from null.
  if (!services_.save_folder) services_.save_folder = [] {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "");
  };
  if (!services_.clock) services_.clock = system_clock();
  if (!services_.scheduler) services_.scheduler = services::default_callback_scheduler();
  if (!services_.submit) services_.submit = submit_to_shared_pool();
  if (!services_.to_ui) services_.to_ui = post_through_marshaller();
  debouncer_ = std::make_unique<services::Debouncer>(kPhantomTankDebounceSeconds, services_.scheduler);
  // Set directly, without calling the view: the page already starts with this text.
  status_text_ = kTankStartStatus;
}

PhantomTankPresenter::~PhantomTankPresenter() {
  // Revoked before the debouncer goes, so a press that comes due during the teardown can no longer
  // pin the presenter.
  life_.revoke();
  debouncer_.reset();
}

// ---------------------------------------------------------------------------
// Small helpers

void PhantomTankPresenter::message(const std::string& title, const std::string& text, MessageIcon icon) {
  show_box(services_.dialogs, services_.dialog_parent, title, text, icon);
}

void PhantomTankPresenter::set_status_text(const std::string& text) {
  // Stored before the view is asked, so status_text() is right even when the widget throws.
  status_text_ = text;
  try {
    view_.set_status_text(text);
  } catch (...) {
  }
}

void PhantomTankPresenter::status_bar(const std::string& text) {
  try {
    view_.set_status_bar(text);
  } catch (...) {
  }
}

void PhantomTankPresenter::refresh_status_text() {
  set_status_text(phantom_tank_status_text(light_image_ != nullptr, dark_image_ != nullptr));
}

// Without a result the size reads 0x0; save_result asks for the name only once it has a result.
std::string PhantomTankPresenter::generate_filename() const {
  return phantom_tank_filename(result_image_ ? result_image_->width() : 0, result_image_ ? result_image_->height() : 0,
                               services_.clock->wall_time());
}

// ---------------------------------------------------------------------------
// Uploads

void PhantomTankPresenter::upload_light() { upload(true); }
void PhantomTankPresenter::upload_dark() { upload(false); }
void PhantomTankPresenter::load_light(const std::filesystem::path& path) { load(true, path); }
void PhantomTankPresenter::load_dark(const std::filesystem::path& path) { load(false, path); }

void PhantomTankPresenter::upload(bool light) {
  if (saving_ || loading_) return;
  auto chosen = ask_open_file(services_.dialogs, services_.dialog_parent, light ? "选择亮色图片" : "选择暗色图片",
                              kUploadFileTypes);
  // Two layers: no value means the dialog itself failed and is reported, while a value holding an
  // empty optional means the user cancelled, which passes silently.
  if (!chosen) {
    message("错误", std::string(light ? "加载亮色图片失败: " : "加载暗色图片失败: ") + chosen.error(),
            MessageIcon::Error);
    return;
  }
  if (*chosen) load(light, **chosen);
}

void PhantomTankPresenter::load(bool light, const std::filesystem::path& path) {
  // Checked here too, because load_light and load_dark arrive without going through upload.
  if (saving_ || loading_) return;
  // Raised before the loader is called and lowered only in finish_load, so the loader's callback
  // has to come back on failure as well, or the buttons stay disabled.
  set_loading(true);
  const services::LifeWatch watch = life_.watch();
  services_.load_picture(
      path,
      // A palette picture is expanded once here, so the core and the
      // resampler always see direct colour (its grey is the same).
      [](Image image) { return image.mode == Mode::P ? imaging::convert(image, Mode::RGBA) : std::move(image); },
      [](const Image& picture) {
        return PhantomQrPresenter::make_preview_thumbnail(picture, kTankInputPreviewSide, kTankInputPreviewSide, false);
      },
      [this, watch, light](const LoadedPicture& loaded) {
        if (auto pin = watch.pin()) finish_load(light, loaded);
      });
}

void PhantomTankPresenter::finish_load(bool light, const LoadedPicture& loaded) {
  // Lowered before the early return, so a failed load frees the buttons too. The picture loaded
  // earlier into that slot then stays in use.
  set_loading(false);
  if (!loaded.picture) {
    message("错误", std::string(light ? "加载亮色图片失败: " : "加载暗色图片失败: ") + loaded.failure,
            MessageIcon::Error);
    return;
  }
  (light ? light_image_ : dark_image_) = loaded.picture;
  // A missing preview is only logged: the picture itself was read and can still be composed.
  if (loaded.preview.empty()) {
    services::warning("更新预览失败: " + loaded.preview_failure, kPhantomTankLogTag);
  } else {
    try {
      view_.show_preview(light ? TankSlot::Light : TankSlot::Dark, loaded.preview);
    } catch (const std::exception& e) {
      services::warning(std::string("更新预览失败: ") + e.what(), kPhantomTankLogTag);
    }
  }
  status_bar(light ? "亮色图片已加载" : "暗色图片已加载");
  try {
    view_.set_button_text(light ? TankButton::UploadLight : TankButton::UploadDark,
                          light ? "✅ 亮色图片已选择" : "✅ 暗色图片已选择");
  } catch (...) {
  }
  refresh_status_text();
  // Needed although set_loading(false) has refreshed already: that ran before the new picture was
  // stored, so after the second upload 🎭 would have stayed disabled.
  refresh_buttons();
}

// ---------------------------------------------------------------------------
// Generation

void PhantomTankPresenter::press_generate() {
  // The watch is taken at the press, and `this` is used in the delayed call only after the pin
  // succeeds.
  const services::LifeWatch watch = life_.watch();
  debouncer_->debounce(kDebounceKey, [this, watch] {
    if (auto pin = watch.pin()) start_generation();
  });
}

void PhantomTankPresenter::start_generation() {
  // Asked when the delay is over and not at the press, since a save may have begun in between.
  if (saving_) return;
  if (!light_image_ || !dark_image_) {
    message("警告", "请先上传亮色和暗色图片", MessageIcon::Warning);
    return;
  }
  generating_ = true;
  // Counts started generations only; generation_ is raised by clear as well, so the two numbers
  // can differ.
  ++generations_started_;
  // The number travels with the work by value. If generation 3 is running and clear raises the
  // counter to 4, the outcome marked 3 no longer matches and finish drops it.
  const uint64_t generation = ++generation_;
  try {
    view_.set_button_text(TankButton::Generate, kTankBusyText);
    view_.set_button_enabled(TankButton::Generate, false);
  } catch (...) {
  }
  status_bar("正在生成双背景图像...");

  // The worker gets the two pictures and the way back, never the presenter.
  const imaging::ImagePtr light = light_image_, dark = dark_image_;
  const services::LifeWatch watch = life_.watch();
  auto to_ui = services_.to_ui;
  // Holds its own references to both pictures, so clear or a new upload may replace the members
  // while the worker still reads.
  auto work = [light, dark]() -> std::any { return compute_phantom_tank(*light, *dark); };
  // Runs on the worker, so it only copies the outcome and passes it on; the pin and every use of
  // the presenter wait for the UI thread.
  auto done = [this, watch, to_ui, generation](const std::any& value) {
    // The pointer form of any_cast gives null for an empty or foreign value instead of throwing,
    // and that becomes an ordinary failure.
    const auto* outcome = std::any_cast<PhantomTankOutcome>(&value);
    PhantomTankOutcome copy = outcome ? *outcome : PhantomTankOutcome{nullptr, "没有结果"};
    to_ui([this, watch, generation, copy = std::move(copy)] {
      if (auto pin = watch.pin()) finish(generation, copy);
    });
  };
  bool submitted = false;
  // A submit that throws counts as one that refused, so the press still leads to a generation and
  // finish still restores the button.
  try {
    submitted = services_.submit(kPhantomTankTaskId, work, done);
  } catch (...) {
  }
  // Without the pool the work runs here and now, as it did before there was one.
  if (!submitted) finish(generation, compute_phantom_tank(*light, *dark));
}

void PhantomTankPresenter::show_results(const Image& result) {
  try {
    // Each page's preview is the result laid on that page at full size, then
    // reduced: exactly what the saved file shows there. Reducing the grey and
    // the alpha first would blend them apart where the alpha changes sharply.
    const auto fitted = [](const Image& picture) {
      return PhantomQrPresenter::make_preview_thumbnail(picture, kTankResultPreviewWidth, kTankResultPreviewHeight,
                                                        false);
    };
    // The first card keeps the alpha; the other two are flattened to plain grey before they are
    // reduced.
    view_.show_preview(TankSlot::Result, fitted(result));
    view_.show_preview(TankSlot::ResultOnWhite, fitted(shown_over_page(result, 255)));
    view_.show_preview(TankSlot::ResultOnBlack, fitted(shown_over_page(result, 0)));
  } catch (const std::exception& e) {
    services::warning(std::string("更新结果预览失败: ") + e.what(), kPhantomTankLogTag);
  }
}

void PhantomTankPresenter::finish(uint64_t generation, const PhantomTankOutcome& outcome) {
  // Only the newest generation settles the button; an older one (replaced
  // in the pool, or started before a clear) is let go.
  if (generation != generation_) return;
  generating_ = false;
  // A failure leaves the previous result in place, still available for saving. The box stays
  // general because compute_phantom_tank has logged the reason.
  if (outcome.result) {
    result_image_ = outcome.result;
    show_results(*result_image_);
    try {
      view_.set_button_enabled(TankButton::Save, true);
    } catch (...) {
    }
    set_status_text("✅ 双背景图像生成完成\n可以保存结果图片\n同时显示三种预览效果");
  } else {
    message("错误", "双背景图像生成失败", MessageIcon::Error);
  }
  try {
    view_.set_button_text(TankButton::Generate, kTankGenerateText);
    // An upload may start while a generation runs. The button then stays disabled here, and
    // finish_load's refresh enables it later.
    view_.set_button_enabled(TankButton::Generate, !loading_);
  } catch (...) {
  }
  status_bar("就绪");
}

// ---------------------------------------------------------------------------
// Save and clear

void PhantomTankPresenter::save_result() {
  if (saving_ || loading_) return;
  if (!result_image_) {
    message("警告", "没有可保存的结果图片", MessageIcon::Warning);
    return;
  }
  // Own reference taken before the dialog opens, so the picture written is the one present at the
  // press even if result_image_ changes meanwhile.
  const auto result = result_image_;
  auto chosen = ask_save_path(services_.dialogs, services_.dialog_parent,
                              {"保存双背景图像", kSaveFileTypes, generate_filename(), services_.save_folder()});
  if (!chosen) {
    message("错误", "保存图片失败: " + chosen.error(), MessageIcon::Error);
    return;
  }
  if (!*chosen) return;  // cancelled
  const std::string path = **chosen;
  // Raised before the writing is handed over: if the callback came back before the call returned,
  // raising it afterwards would leave the flag stuck.
  set_saving(true);
  const services::LifeWatch watch = life_.watch();
  write_dual_layer_picture_on_worker(services_.submit, services_.to_ui, kPhantomTankSaveTaskId, result, path,
                                     [this, watch, path](const Status& written) {
                                       if (auto pin = watch.pin()) finish_save(path, written);
                                     });
}

void PhantomTankPresenter::refresh_buttons() {
  const bool busy = saving_ || loading_;
  try {
    for (TankButton b : {TankButton::UploadLight, TankButton::UploadDark}) view_.set_button_enabled(b, !busy);
    view_.set_button_enabled(TankButton::Save, !busy && result_image_);
    // While a generation runs its button shows the busy text and belongs to finish; touching it
    // here could enable it too early.
    if (!generating_) view_.set_button_enabled(TankButton::Generate, !busy && light_image_ && dark_image_);
  } catch (...) {
  }
}

void PhantomTankPresenter::set_saving(bool saving) {
  saving_ = saving;
  refresh_buttons();
  try {
    view_.set_saving(saving);
  } catch (...) {
  }
}

void PhantomTankPresenter::set_loading(bool loading) {
  loading_ = loading;
  refresh_buttons();
  try {
    view_.set_loading(loading);
  } catch (...) {
  }
}

void PhantomTankPresenter::finish_save(const std::string& path, const Status& written) {
  // Lowered first, so the buttons and the progress display are back before any message box opens.
  set_saving(false);
  if (!written) {
    // The log gets the raw detail, the user the wording made by failure_words.
    services::error("保存图片失败", "双层图", std::nullopt, {{"detail", written.message}});
    message("错误", "保存图片失败: " + services::failure_words(written), MessageIcon::Error);
    return;
  }
  // Only the file name goes to the action log; the full path is shown to the user alone.
  services::log_user_action("保存双背景图像", std::filesystem::path(path).filename().string());
  message("成功", "双背景图像已保存到:\n" + path, MessageIcon::Info);
}

// Drops only the presenter's references; work under way keeps its own. generation_ is not raised,
// so unlike after clear a running generation still delivers its outcome.
void PhantomTankPresenter::forget_pictures() {
  light_image_.reset();
  dark_image_.reset();
  result_image_.reset();
}

void PhantomTankPresenter::clear() {
  if (saving_ || loading_) return;
  // Without this a press still waiting would fire after the clear and warn about missing pictures.
  debouncer_->cancel_all();
  forget_pictures();
  // Makes the outcome of a running generation stale, so it cannot bring a result back onto the
  // cleared page.
  ++generation_;
  // Reset here because finish returns early for a stale outcome; left true, it would keep
  // refresh_buttons from enabling 🎭 after the next uploads.
  generating_ = false;
  try {
    view_.show_preview_text(TankSlot::Light, "未选择图片\n\n点击右侧上传按钮\n选择亮色图片");
    view_.show_preview_text(TankSlot::Dark, "未选择图片\n\n点击右侧上传按钮\n选择暗色图片");
    view_.show_preview_text(TankSlot::Result, "等待生成\n双背景图像");
    view_.show_preview_text(TankSlot::ResultOnWhite, "等待生成\n亮色效果");
    view_.show_preview_text(TankSlot::ResultOnBlack, "等待生成\n暗色效果");
    view_.set_button_text(TankButton::UploadLight, kTankUploadLightText);
    view_.set_button_text(TankButton::UploadDark, kTankUploadDarkText);
    view_.set_button_text(TankButton::Generate, kTankGenerateText);
    view_.set_button_enabled(TankButton::Generate, false);
    view_.set_button_enabled(TankButton::Save, false);
  } catch (const std::exception& e) {
    services::warning(std::string("更新预览失败: ") + e.what(), kPhantomTankLogTag);
  }
  // The pictures are gone by now, so the text shows two ❌ and asks for both.
  refresh_status_text();
  status_bar("已清空所有内容");
}

}  // namespace kelvora::dual_layer
