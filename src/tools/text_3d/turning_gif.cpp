// The 3D text tool's GIF export as the user meets it: the save dialog, the
// shared progress window, the GIF thread and the completion box. The work
// itself is text_3d/gif_export.cpp, on the configuration copied when the
// export began. The progress window never blocks the handler: the GIF thread
// posts its end to the UI thread, which closes the window and shows the
// completion box right after it.
#include <mutex>

#include "services/threads/async_processor.hpp"
#include "services/logging/logger.hpp"
#include "services/logging/silent_failures.hpp"
#include "tools/text_3d/core/gif_export.hpp"
#include "tools/text_3d/core/job_settings.hpp"
#include "tools/text_3d/text_3d_module.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/progress_window.hpp"

namespace kelvora::text_3d {

namespace {

constexpr const char* kTag = "Text3DRendererModule";

// What the GIF thread and the UI thread share about one export.
struct ExportState {
  // Guards both fields below: the GIF thread stores the outcome, and the UI thread reads it and
  // sets completion_shown.
  std::mutex mu;
  bool completion_shown = false;
  text_3d::GifExportOutcome outcome;
};

}  // namespace

// Asks for the target file, then hands over to start_gif_export with the frame count worked out
// from the current configuration. An empty path ends it without a message; a dialog error is
// thrown so that it joins the other exceptions in the one warning below.
void Text3DRendererModule::export_gif() {
  try {
    ui::FileRequest request;
    request.title = "保存旋转GIF";
    request.initial_dir = tools::desktop_folder();
    request.default_extension = ".gif";
    request.filetypes = {{"GIF文件", {"*.gif"}}, {"所有文件", {"*.*"}}};
    auto chosen = get_main_window().dialogs().save_file(request);
    if (!chosen) throw std::runtime_error(chosen.error());
    if (chosen->empty()) return;
    start_gif_export(*chosen, text_3d::gif_frame_count(Text3DRenderConfig(config.snapshot())));
  } catch (const std::exception& e) {
    services::warning(std::string("导出GIF失败: ") + e.what(), kTag);
  }
}

void Text3DRendererModule::start_gif_export(const std::string& save_path, long long frames) {
  update_status("🎬 正在生成GIF（" + std::to_string(frames) + "帧）...");
  auto state = std::make_shared<ExportState>();
  // The task captures these shared pointers and a weak one instead of `this`, so an export that
  // outlasts the tool still has valid records to work on.
  auto shared = shared_;
  auto running = gif_exports_running_;
  std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
  text_3d::GifExportRequest request;
  request.tool_config = Text3DRenderConfig(config.snapshot());
  request.frames = frames;
  request.save_path = save_path;
  request.warmed_up = shared_->warmup_done;
  const IntroPalette palette = current_palette();
  // Names both the background task and its progress window. The third export of instance 2 gets
  // "text3d_gif_2_3", so two exports of one tool never share an id.
  const std::string id = "text3d_gif_" + std::to_string(instance_number()) + "_" + std::to_string(++gif_exports_started_);
  // Runs on the UI thread once the export has ended. The window is closed before the outcome is
  // looked at, so it also goes away when no file was saved and no box follows.
  auto show_completion = [weak, state, save_path, id] {
    auto m = std::dynamic_pointer_cast<Text3DRendererModule>(weak.lock());
    if (!m) return;
    m->close_gif_progress(id);
    std::string title, text, icon = "info";
    {
      std::lock_guard<std::mutex> lock(state->mu);
      if (state->completion_shown || !state->outcome.saved) return;
      state->completion_shown = true;
      const std::string name = std::filesystem::path(save_path).filename().string();
      // The file was saved even here, so the text still names it, but the icon turns to a warning.
      if (state->outcome.base_failure) {
        text = "基础帧失败: " + *state->outcome.base_failure + "\n\n文件：" + name;
        icon = "warning";
      } else {
        text = "✅ GIF已生成完毕\n\n文件：" + name;
      }
    }
    m->get_main_window().show_custom_messagebox("完成", text, icon);
  };
  // Counted before the task starts, because a quick export could otherwise subtract before this
  // adds. A failed start takes the count back itself.
  running->fetch_add(1);
  const bool started = services::background_manager().start_background_task(
      id, [shared, running, state, request, palette, show_completion, weak](
              const services::StopEvent&) {
        text_3d::GifExportHooks hooks;
        hooks.status = [shared](const std::string& t) {
          if (shared->status && !shared->closing) shared->status(t);
        };
        hooks.placeholder = [palette](const std::string& message) { return make_fallback_image(message, palette); };
        auto outcome = text_3d::run_gif_export(request, shared->launcher, hooks);
        {
          // Stored before the completion is posted, which reads it under the same lock.
          std::lock_guard<std::mutex> lock(state->mu);
          state->outcome = outcome;
        }
        if (!shared->closing)
          services::schedule_ui_update("text3d_gif_done_" + request.save_path.string(), show_completion,
                                       services::LifeWatch(weak));
        running->fetch_sub(1);
      });
  if (!started) {
    running->fetch_sub(1);
    update_status("导出GIF失败: GIF 线程未能启动");
    return;
  }
  // Opened only after the task has started, so a failed start leaves no window behind. If the
  // window cannot be built, that is just logged and the export carries on without it.
  try {
    ui::themed::ProgressWindowOptions options;
    options.title = "正在生成GIF";
    options.heading = "🎬 正在生成GIF";
    options.message = "正在生成 " + std::to_string(frames) + " 帧的GIF动画...";
    // Estimates three to five seconds a frame: 24 frames show "72-120".
    options.note = "请勿关闭窗口或进行其他操作\n预计耗时：" + std::to_string(frames * 3) + "-" +
                   std::to_string(frames * 5) + " 秒";
    options.width = 420;
    options.height = 220;
    options.transient_for = design_parent;
    gif_progress_ = std::make_unique<ui::themed::ProgressWindow>(tk(), options);
    gif_progress_id_ = id;
  } catch (const std::exception& e) {
    services::log_silent_failure(e, KELVORA_SILENT_CONTEXT());
  }
}

// Does nothing when no window is held, so an export whose window never opened can call it too.
void Text3DRendererModule::close_gif_progress(const std::string& export_id) {
  // A later export's window stays until that export ends.
  if (!gif_progress_ || gif_progress_id_ != export_id) return;
  gif_progress_->close();
  gif_progress_.reset();
}

std::string Text3DRendererModule::gif_progress_window() const {
  return gif_progress_ && gif_progress_->is_open() ? gif_progress_->path() : std::string();
}

}  // namespace kelvora::text_3d
