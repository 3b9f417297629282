// The save button of the core card: the save dialog, the picture composed at
// the background's full size, the file written in the chosen format through a
// temporary file, and the success or error box. Everything on the UI thread:
// the window waits until the file is written and the box is shown.
#include <ctime>
#include <exception>
#include <stdexcept>

#include "services/logger.hpp"
#include "tools/collage/core/collage_export.hpp"
#include "tools/collage/free_puzzle_module.hpp"
#include "ui/dialogs/dialog_service.hpp"

namespace kelvora::collage {

namespace {
constexpr const char* kLogTag = "自由拼图";
}  // namespace

void FreePuzzleModule::save_puzzle() {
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
  if (!chosen || chosen->empty()) return;
  const std::string path = *chosen;
  try {
    const auto [cw, ch] = preview_canvas_size();
    auto bytes = save_collage(model_.layers, model_.background_image, model_.bg_fit_mode, cw, ch, masks_, path,
                              format, quality);
    if (!bytes) throw std::runtime_error(bytes.error());
    show_message("保存成功", save_success_text(format, quality, *bytes, path), ui::MessageIcon::Info);
    services::log_user_action("保存拼图",
                              "格式=" + format + ", 质量=" + std::to_string(quality) + ", 文件=" + path);
  } catch (const std::exception& e) {
    services::error(std::string("保存拼图失败: ") + e.what(), kLogTag);
    show_message("错误", std::string("保存拼图失败: ") + e.what(), ui::MessageIcon::Error);
  }
}

std::optional<SaveOptions> FreePuzzleModule::show_save_options_dialog(
    const std::function<void(const SaveOptionsWidgets&)>& on_open) {
  return collage::show_save_options_dialog(tk(), ".", on_open);
}

}  // namespace kelvora::collage
