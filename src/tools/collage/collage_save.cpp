// The save button of the core card: the save dialog, then the picture composed
// at the background's full size and written in the chosen format through a
// temporary file, then the success or error box.
//
// Threads: the dialog and the boxes run on the UI thread; composing and
// writing run on the module's save job (tools/framework/progress_job.hpp)
// behind the shared progress window, from a copy of the layers and the
// background taken at the click (pictures are shared, immutable), with a mask
// cache of their own. Nothing of the live collage is read or written there.
// While the job runs, the save button and the batch's start button are
// disabled.
#include <ctime>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "services/logging/logger.hpp"
#include "tools/collage/core/collage_export.hpp"
#include "tools/collage/free_puzzle_module.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/themed.hpp"

namespace kelvora::collage {

namespace {
constexpr const char* kLogTag = "自由拼图";
}  // namespace

void FreePuzzleModule::set_save_controls_enabled(bool enabled) {
  const char* state = enabled ? "normal" : "disabled";
  if (panel_ && panel_->widgets().save_button) panel_->widgets().save_button->configure({{"state", state}});
  if (batch_.start_button) batch_.start_button->configure({{"state", state}});
}

bool FreePuzzleModule::start_save_job(const std::string& title, const std::string& heading,
                                      const std::string& message, tools::ProgressJob::Work work) {
  ui::themed::ProgressWindowOptions options;
  options.title = title;
  options.heading = heading;
  options.message = message;
  options.note = "请稍候，完成后会显示结果";
  options.width = 440;
  options.transient_for = design_parent;
  if (!save_job_.start(*this, options, std::move(work))) return false;
  set_save_controls_enabled(false);
  return true;
}

void FreePuzzleModule::save_puzzle() {
  if (save_job_.running()) return;
  if (!model_.background_image && model_.layers.empty()) {
    show_message("警告", "没有可保存的内容", ui::MessageIcon::Warning);
    return;
  }
  const std::string format = panel_ ? panel_->export_format() : std::string(kFormatPng);
  const int quality = panel_ ? panel_->export_quality() : 100;
  const bool png = format == kFormatPng;
  ui::FileRequest request;
  request.title = "保存拼图作品";
  request.initial_file = default_save_name(format, std::time(nullptr));
  request.default_extension = png ? ".png" : ".jpg";
  request.filetypes = png ? ui::FileTypes{{"PNG文件", {"*.png"}}, {"所有文件", {"*.*"}}}
                          : ui::FileTypes{{"JPEG文件", {"*.jpg", "*.jpeg"}}, {"所有文件", {"*.*"}}};
  auto chosen = ui::dialog_service().save_file(request);
  if (!chosen || chosen->empty() || save_job_.running()) return;
  const std::string path = *chosen;
  // The collage as it is at the click; the user may go on editing meanwhile.
  const auto [cw, ch] = preview_canvas_size();
  auto job = [this, layers = model_.layers, background = model_.background_image, fit = model_.bg_fit_mode, cw = cw,
              ch = ch, path, format, quality]() mutable -> tools::ProgressJob::Finish {
    MaskCache masks{96};
    auto bytes = save_collage(layers, background, fit, cw, ch, masks, path, format, quality);
    // The step runs on the UI thread while the module lives.
    return [this, bytes, path, format, quality] { finish_save(bytes, path, format, quality); };
  };
  try {
    start_save_job("保存拼图作品", "💾 正在保存拼图",
                   "正在合成并写入图片\n" + std::filesystem::path(path).filename().string(), std::move(job));
  } catch (const std::exception& e) {
    services::error(std::string("保存拼图失败: ") + e.what(), kLogTag);
    show_message("错误", std::string("保存拼图失败: ") + e.what(), ui::MessageIcon::Error);
  }
}

void FreePuzzleModule::finish_save(const Result<std::uintmax_t>& bytes, const std::string& path,
                                   const std::string& format, int quality) {
  set_save_controls_enabled(true);
  if (!bytes) {
    services::error("保存拼图失败: " + bytes.error(), kLogTag);
    show_message("错误", "保存拼图失败: " + bytes.error(), ui::MessageIcon::Error);
    return;
  }
  show_message("保存成功", save_success_text(format, quality, *bytes, path), ui::MessageIcon::Info);
  services::log_user_action("保存拼图", "格式=" + format + ", 质量=" + std::to_string(quality) + ", 文件=" + path);
}

std::optional<SaveOptions> FreePuzzleModule::show_save_options_dialog(
    const std::function<void(const SaveOptionsWidgets&)>& on_open) {
  return collage::show_save_options_dialog(tk(), ".", on_open);
}

}  // namespace kelvora::collage
