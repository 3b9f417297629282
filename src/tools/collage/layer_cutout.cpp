// The cut-out of one layer ("✂️ 智能抠图" in the canvas menu): confirmation,
// the model prompt, a modal progress window, and one worker thread that asks
// the cut-out service for the layer's source picture.
//
// Threads: the worker reads only what it was handed (the source picture, a
// shared const image, and the service taken when the job started) and
// changes nothing; it posts its outcome through ui_after, which runs nothing
// once the module is destroyed. The apply step finds the layer again by its
// id. The module joins the worker before starting another and when it is
// destroyed (release_tool_resources), so no thread outlives it.
#include <exception>

#include "imaging/convert.hpp"
#include "tools/background_removal/engine/cutout_service_slot.hpp"
#include "services/logging/logger.hpp"
#include "tools/background_removal/model_download_dialog.hpp"
#include "tools/collage/free_puzzle_module.hpp"
#include "ui/themed/progress_window.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::collage {

namespace {
constexpr const char* kLogTag = "自由拼图";
constexpr const char* kFeatureName = "自由拼图的图层去背景";
constexpr const char* kMode = "极速";
}  // namespace

std::string FreePuzzleModule::cutout_window() const {
  return cutout_progress_ && cutout_progress_->is_open() ? cutout_progress_->path() : std::string();
}

void FreePuzzleModule::join_cutout() {
  if (cutout_thread_.joinable()) cutout_thread_.join();
}

void FreePuzzleModule::remove_background_layer(const std::string& id) {
  PuzzleLayer* layer = model_.find(id);
  if (!layer || cutout_running_) return;
  if (!ask("智能抠图", "确定要对图层 [" + id + "] 进行智能抠图吗？\n\n此操作将移除背景，可通过撤销恢复。")) return;
  try {
    if (!background_removal::prompt_and_download_model(tk(), design_parent, background_removal::DEFAULT_MODEL, kFeatureName)) {
      services::info("已取消：智能抠图模型未下载", kLogTag);
      return;
    }
  } catch (const std::exception& e) {
    services::warning(std::string("模型检查失败，按未就绪处理: ") + e.what(), kLogTag);
    return;
  }
  // The prompt ran a nested event loop: the layer may have gone meanwhile.
  layer = model_.find(id);
  if (!layer) return;
  const ImagePtr source = layer->original_image;
  try {
    if (!source) throw std::runtime_error("图层没有图片");
    join_cutout();
    ui::themed::ProgressWindowOptions options;
    options.title = "智能抠图";
    options.heading = "✂️ 正在智能抠图";
    options.message = "正在处理图层 [" + id + "]\n使用AI模型识别并移除背景...";
    options.note = "请稍候，处理过程可能需要几秒钟...\n请勿关闭窗口或进行其他操作";
    options.transient_for = design_parent;
    cutout_progress_ = std::make_unique<ui::themed::ProgressWindow>(tk(), options);
    std::shared_ptr<background_removal::CutoutService> service = background_removal::shared_cutout_service();
    std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
    cutout_running_ = true;
    cutout_thread_ = std::thread([this, weak, service, source, id] {
      ImagePtr result;
      std::string failure;
      try {
        background_removal::CutoutResult outcome = service->remove_background_image(source, kMode);
        // No picture, or a refusal that names no reason, is the same
        // failure to the user: nothing usable came back.
        if (!outcome.cut_out && !outcome.reason.empty()) {
          failure = outcome.reason;
        } else if (!outcome.cut_out || !outcome.image || outcome.image->empty()) {
          failure = "抠图未返回有效图像";
        } else {
          result = outcome.image->mode == imaging::Mode::RGBA
                       ? outcome.image
                       : std::make_shared<const imaging::Image>(imaging::convert(*outcome.image, imaging::Mode::RGBA));
        }
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "未知错误";
      }
      // ui_after runs nothing once the module is destroyed; `this` is only
      // touched by the posted step, on the UI thread, while the module lives.
      if (!ui_after(0, [this, weak, id, result, failure] {
            if (auto self = weak.lock(); self && !destroyed()) finish_cutout(id, result, failure);
          }))
        cutout_running_ = false;
    });
  } catch (const std::exception& e) {
    cutout_running_ = false;
    if (cutout_progress_) cutout_progress_->close();
    services::error(std::string("智能抠图失败: ") + e.what(), kLogTag);
    show_message("错误", std::string("智能抠图失败:\n") + e.what(), ui::MessageIcon::Error);
  }
}

void FreePuzzleModule::finish_cutout(const std::string& id, ImagePtr result, const std::string& failure) {
  cutout_running_ = false;
  try {
    if (cutout_progress_) cutout_progress_->close();
  } catch (...) {
  }
  join_cutout();  // the worker has posted its last word: it ends now
  if (!failure.empty()) {
    services::error("智能抠图失败: " + failure, kLogTag);
    show_message("错误", "智能抠图失败:\n" + failure, ui::MessageIcon::Error);
    return;
  }
  PuzzleLayer* layer = model_.find(id);
  if (!layer) return;
  layer->original_image = std::move(result);
  layer->transform_cache_key.reset();
  layer->transform_cache_image.reset();
  update_canvas();
  refresh_panels();
  save_state("智能抠图");
  services::log_user_action("智能抠图", "图层=" + id);
  show_message("成功", "图层 [" + id + "] 抠图完成！\n\n背景已成功移除。", ui::MessageIcon::Info);
}

}  // namespace kelvora::collage
