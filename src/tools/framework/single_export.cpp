// Single-image export: the "单张导出" button of the preview card.
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "core/utf8.hpp"
#include "services/files/failure_words.hpp"
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "services/logging/console_print.hpp"
#include "services/logging/logger.hpp"
#include "services/logging/silent_failures.hpp"
#include "tools/framework/base_module.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/themed.hpp"

namespace kelvora::tools {

namespace fs = std::filesystem;

namespace {
// Used while export_preview_only is set. In that mode the export never renders by itself, so the
// text sends the user to the render button. The other text appears only after an attempt to
// generate an image has produced nothing.
const char* const kNothingPreviewOnly = "没有可导出的图像\n\n请先点击右侧“渲染预览”生成图像";
const char* const kNothingToExport = "没有可导出的图像\n\n请先调整参数生成图像";

// Keeps the leading dot: "A.JPG" gives ".jpg", and a name without an extension gives "". The cast
// to unsigned char is needed because tolower is undefined for negative char values, which the
// bytes of non-ASCII names can be.
std::string lower_ext(const std::string& file) {
  std::string ext = fs::path(file).extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// An unset and an empty HOME are treated alike, so callers never get an empty path.
std::string home_folder() {
  const char* h = std::getenv("HOME");
  return h && *h ? h : "/";
}
}  // namespace

// The RGBA labels tell the user what save_export_image will do with transparency, so the two must
// change together.
ui::FileTypes export_file_types(imaging::Mode mode) {
  if (mode == imaging::Mode::RGBA)
    return {{"PNG 图像 (支持透明)", {"*.png"}}, {"JPEG 图像 (白色背景)", {"*.jpg"}}, {"所有文件", {"*.*"}}};
  return {{"PNG 图像", {"*.png"}}, {"JPEG 图像", {"*.jpg"}}, {"所有文件", {"*.*"}}};
}

// The extension alone decides the JPEG handling; with any other extension, or none, the image is
// passed on with its mode unchanged. Standard exceptions become a failed Status, so the caller
// handles one kind of failure.
Status save_export_image(const imaging::Image& image, const std::string& file) {
  try {
    const std::string ext = lower_ext(file);
    const bool jpeg = ext == ".jpg" || ext == ".jpeg";
    imaging::EncodeOptions opts;
    opts.png_compression = 6;
    if (jpeg) {
      opts.quality = 95;
      // JPEG has no alpha channel, so RGBA is composited onto white first: a fully transparent
      // pixel comes out as 255, 255, 255.
      if (image.mode == imaging::Mode::RGBA) {
        return imaging::write_image_file(imaging::flatten(image, {255, 255, 255}), file, opts);
      }
      if (image.mode != imaging::Mode::RGB) {
        // Alpha is dropped, not composited.
        return imaging::write_image_file(imaging::convert(image, imaging::Mode::RGB), file, opts);
      }
      return imaging::write_image_file(image, file, opts);
    }
    return imaging::write_image_file(image, file, opts);
  } catch (const std::exception& e) {
    return Status::failure(e.what());
  }
}

// Uses local time without the year: 5 March, 14:07:09 gives "Kelvora_0305_140709". The resolution
// is one second, so two calls within the same second return the same name.
std::string auto_filename_at(double epoch_seconds) {
  std::time_t t = static_cast<std::time_t>(std::floor(epoch_seconds));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m%d_%H%M%S", &tm);
  return std::string("Kelvora_") + buf;
}

// Tries the user-dirs entry, then "Desktop" under the home folder, then the home folder itself. If
// the file cannot be opened, the loop body never runs and the fallbacks apply.
std::string desktop_folder() {
  const std::string home = home_folder();
  // The XDG user-dirs file names the desktop folder ("$HOME/Desktop" or a translated name).
  fs::path config_home;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
    config_home = x;
  else
    config_home = fs::path(home) / ".config";
  std::ifstream in(config_home / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DESKTOP_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // "$HOME" is five characters long, so with home "/home/u" the value "$HOME/Bureau" becomes
    // "/home/u/Bureau".
    if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
    std::error_code ec;
    // Only an absolute path to an existing directory is accepted; otherwise the search goes on
    // with the next line. The error_code overload reports a failed check as false instead of
    // throwing.
    if (!v.empty() && v[0] == '/' && fs::is_directory(v, ec)) return v;
  }
  std::error_code ec;
  if (fs::is_directory(fs::path(home) / "Desktop", ec)) return (fs::path(home) / "Desktop").string();
  return home;
}

std::string BaseAlgorithmModule::generate_auto_filename() const { return auto_filename_at(clock().wall_time()); }

// Text "Hello" with an 800 x 600 image gives "文字_Hello_800x600". Empty text and the text "Kelvora"
// add no part, and with no image either the result is empty.
std::string BaseAlgorithmModule::get_key_parameters_for_filename() const {
  std::vector<std::string> parts;
  const std::string text = config.value<std::string>("text", "");
  if (!text.empty() && text != "Kelvora") {
    // The first 10 characters (code points, not bytes).
    parts.push_back("文字_" + text.substr(0, utf8_prefix_size(text, 10)));
  }
  if (current_image)
    parts.push_back(std::to_string(current_image->width()) + "x" + std::to_string(current_image->height()));
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "_") + p;
  return out;
}

// Hands out a clone, so a save still running on the pool keeps its own image when current_image is
// replaced. A null result sends export_image down its background generation path.
ImagePtr BaseAlgorithmModule::prepare_export_image() {
  if (!current_image) return nullptr;
  return std::make_shared<const imaging::Image>(current_image->clone());
}

// Exceptions are logged and not passed on, so a message box that fails to open cannot break off
// the export steps around it.
void BaseAlgorithmModule::show_box(const std::string& title, const std::string& text, const std::string& icon) {
  try {
    window_.show_custom_messagebox(title, text, icon);
  } catch (const std::exception& e) {
    services::log_silent_failure(e, "tools/framework/single_export.cpp:export_image");
  }
}

void BaseAlgorithmModule::set_export_button_state(bool enabled) {
  try {
    if (export_button && export_button->alive()) export_button->configure({{"state", enabled ? "normal" : "disabled"}});
  } catch (const std::exception& e) {
    services::log_silent_failure(e, "tools/framework/single_export.cpp:export_image");
  }
}

// Looks for an image in widening steps: the module's own, the preview card's, one from
// update_preview, and finally one generated on the spot. Each image found is also stored in
// current_image, because prepare_export_image reads that member and not the local variable.
void BaseAlgorithmModule::export_image() {
  const bool preview_only = export_preview_only;
  ImagePtr source = current_image;
  if (!source && simple_preview && simple_preview->current_image) {
    source = simple_preview->current_image;
    current_image = source;
  }
  if (!source) {
    if (preview_only) {
      show_box("警告", kNothingPreviewOnly, "warning");
      return;
    }
    update_preview();
    source = current_image;
    if (!source && simple_preview && simple_preview->current_image) {
      source = simple_preview->current_image;
      current_image = source;
    }
    if (!source) {
      try {
        if (auto img = generate_image(make_snapshot(true))) {
          source = img;
          current_image = img;
          if (simple_preview) simple_preview->current_image = img;
          display_image(img);
        }
      } catch (const std::exception& e) {
        services::filtered_print(std::string("导出图像生成失败: ") + e.what(), "ERROR");
      }
    }
  }
  if (!source) {
    show_box("警告", kNothingToExport, "warning");
    return;
  }
  if (!check_export_permission()) return;
  ImagePtr image = prepare_export_image();
  if (!image) {
    if (preview_only) {
      show_box("警告", kNothingPreviewOnly, "warning");
      return;
    }
    // The snapshot is taken here, before the task is queued, so the worker renders from fixed
    // settings. It is shared because both the task and the fallback below use it.
    auto snapshot = std::make_shared<const RenderSnapshot>(make_snapshot(true));
    std::weak_ptr<BaseAlgorithmModule> self = weak_from_this();
    auto task = [self, snapshot]() -> std::any {
      auto m = self.lock();
      if (!m || m->destroyed()) return ImagePtr();
      return m->generate_image(*snapshot);
    };
    auto done = [self](const std::any& result) {
      auto m = self.lock();
      if (!m || m->destroyed()) return;
      ImagePtr img;
      // The pointer form of any_cast yields null for a result of another type instead of throwing,
      // so img then stays null and the callback does nothing.
      if (auto p = std::any_cast<ImagePtr>(&result)) img = *p;
      m->ui_after(0, [m = m.get(), img] {
        if (!img) return;
        try {
          m->current_image = img;
          m->display_image(img);
          // Starts the export again from the top, now with current_image set, so the permission
          // check runs a second time.
          m->export_image();
        } catch (const std::exception& e) {
          services::log_silent_failure(e, "tools/framework/single_export.cpp:export_image");
        }
      });
    };
    const std::string id = "export_generate_" + class_name() + "_" + std::to_string(instance_);
    if (pool().submit(id, task, done, services::LifeWatch(self))) {
      show_box("提示", "正在准备导出图像，请稍候…", "info");
    } else {
      try {
        if (auto img = generate_image(*snapshot)) {
          current_image = img;
          display_image(img);
        }
      } catch (const std::exception& e) {
        services::log_silent_failure(e, "tools/framework/single_export.cpp:export_image");
      }
    }
    return;
  }
  export_with_image(image);
}

void BaseAlgorithmModule::export_with_image(ImagePtr image) {
  ui::FileRequest req;
  req.title = "保存图像";
  req.initial_file = generate_auto_filename() + ".png";
  req.default_extension = ".png";
  req.filetypes = export_file_types(image->mode);
  req.initial_dir = desktop_folder();
  auto chosen = window_.dialogs().save_file(req);
  // Cancelling leaves before the button is disabled and the counter raised, so there is nothing to
  // undo. Past this point after_save reverses both.
  if (!chosen || chosen.value().empty()) return;
  const std::string file = chosen.value();
  set_export_button_state(false);
  ++saves_in_flight_;
  // Each save has its own task id: a save never supersedes another module's
  // (or this module's earlier) confirmed save.
  const std::string id =
      "export_save_" + class_name() + "_" + std::to_string(instance_) + "_" + std::to_string(++save_counter_);
  std::weak_ptr<BaseAlgorithmModule> self = weak_from_this();
  // Captures only the image and the path, never the module, so it can finish after the module is
  // gone. The result is always a string: empty means success, anything else is the failure text.
  auto task = [image, file]() -> std::any {
    try {
      Status s = save_export_image(*image, file);
      if (s) return std::string();
      services::error("保存失败", "导出", std::nullopt, {{"path", file}, {"detail", s.message}});
      return services::failure_words(s);
    } catch (const std::exception& e) {
      return std::string(e.what());
    } catch (...) {
      return std::string("未知错误");
    }
  };
  auto done = [self, file](const std::any& result) {
    auto m = self.lock();
    if (!m || m->destroyed()) return;
    // Starts as a failure, so a result that is not a string is never reported as a successful
    // save.
    std::string failure = "未知错误";
    if (auto p = std::any_cast<std::string>(&result)) failure = *p;
    m->ui_after(0, [m = m.get(), file, failure] { m->after_save(failure.empty(), file, failure); });
  };
  // The written file matters more than the module: the save runs even when
  // the tool goes away meanwhile.
  if (!pool().submit(id, task, done, services::LifeWatch())) {
    // The pool refused the task, so the same lambda runs on the calling thread and its result goes
    // straight to after_save.
    std::string failure = std::any_cast<std::string>(task());
    after_save(failure.empty(), file, failure);
  }
}

void BaseAlgorithmModule::after_save(bool ok, const std::string& file, const std::string& failure) {
  if (saves_in_flight_ > 0) --saves_in_flight_;
  set_export_button_state(true);
  if (ok)
    show_box("成功", "图像已保存到:\n" + file, "info");
  else
    show_box("错误", "保存失败:\n" + (failure.empty() ? std::string("未知错误") : failure), "error");
}

}  // namespace kelvora::tools
