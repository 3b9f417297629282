// The run of the background removal tool: start, preparation of the model
// session, the file loop, stop, manual saving and the button states.
//
// The run's thread reads only its RunInput, the stop flag and the mode and
// format atomics; every change of the page goes through post(), which runs the
// step on the UI thread in posting order and drops it once the page is gone.
#include <chrono>
#include <optional>
#include <thread>

#include "services/files/failure_words.hpp"
#include "core/numeric.hpp"
#include "imaging/codec.hpp"
#include "platform/files/atomic_file.hpp"
#include "services/threads/async_processor.hpp"
#include "imaging/image_limits.hpp"
#include "services/logging/logger.hpp"
#include "services/ui/theme_colors.hpp"
#include "services/appearance/ui_theme.hpp"
#include "tools/background_removal/background_removal_module.hpp"
#include "tools/background_removal/core/removal_plan.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/controls.hpp"
#include "ui/themed/theme.hpp"

namespace kelvora::background_removal {

namespace th = ui::themed;
namespace tok = services::ui_theme;
namespace fs = std::filesystem;

namespace {
constexpr const char* kTag = "智能抠图";

// Uses the error_code form of current_path, so an unreadable working directory yields "." instead
// of an exception on the run's thread.
fs::path working_folder() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? fs::path(".") : p;
}
}  // namespace

// Snapshot of what the run needs, filled by begin_run on the UI thread and then handed to the
// run's thread. The user may pick other files or another folder meanwhile without changing the
// run.
struct BackgroundRemovalModule::RunInput {
  std::vector<fs::path> files;
  fs::path chosen_output;  // the user's folder, or empty
  // Output names already handed out by earlier runs. The final step of file_loop copies the set
  // back to the page for the next run.
  std::set<fs::path> used;
  std::string mode;  // at the start (texts of the preparation)
  // Empty until prepare_session has obtained it; file_loop dereferences it without a check and so
  // may run only after prepare_session returned true.
  std::shared_ptr<background_removal::MattingSession> session;
  bool session_was_cached = false;
};

// Holds the page by weak pointer, so a queued step does not keep a closed page alive. Captures
// must be values or shared pointers, because the caller's locals are gone when the step runs.
void BackgroundRemovalModule::post(std::function<void(BackgroundRemovalModule&)> step) {
  std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
  ui_after(0, [weak, step = std::move(step)] {
    auto self = std::static_pointer_cast<BackgroundRemovalModule>(weak.lock());
    if (!self || self->destroyed()) return;
    // A step that throws is logged and dropped here, so a failed preview neither reaches the UI
    // loop nor ends the run.
    try {
      step(*self);
    } catch (const std::exception& e) {
      services::warning(std::string("更新预览失败: ") + e.what(), kTag);
    }
  });
}

void BackgroundRemovalModule::post_status(const std::string& text) {
  post([text](BackgroundRemovalModule& m) { m.update_status(text); });
}

void BackgroundRemovalModule::post_progress(double value) {
  post([value](BackgroundRemovalModule& m) { m.update_progress(value); });
}

// ---------------------------------------------------------------- start / stop

void BackgroundRemovalModule::start_processing() {
  if (batch_files_.empty()) {
    update_status("请先选择图片");
    return;
  }
  // busy_ covers the whole life of the run's thread, including its last clean-up, so two runs
  // cannot overlap.
  if (busy_.load()) {
    update_status("正在处理中，请稍候...");
    return;
  }
  // A start is already waiting for the hash check; resume_start will carry it on, so a second
  // click must not queue another.
  if (start_pending_) {
    update_status("正在检测模型文件，请稍候...");
    return;
  }
  // Whether the model is ready is known at once when the file is missing or
  // is the very file verified before; otherwise only hashing it can tell, and
  // that runs on the model check's worker: the start goes on with its answer.
  const std::string key = current_model_key();
  // Three answers: true means ready, false means not ready, and empty means that only hashing can
  // decide.
  std::optional<bool> known;
  try {
    known = backend_.store->readiness_without_hashing(key);
  } catch (...) {
    // A lookup that throws counts as not ready, which leads to the download offer rather than to
    // the hashing path.
    known = false;
  }
  if (known) {
    if (*known)
      begin_run();
    else
      offer_model_download();
    return;
  }
  // From here until resume_start the start is only remembered. The buttons are locked so that
  // files, folder and start cannot be changed or clicked while the check runs.
  start_pending_ = true;
  for (auto* b : {w_.btn_single, w_.btn_batch, w_.btn_output, w_.btn_process})
    if (b) b->configure({{"state", "disabled"}});
  update_status("正在检测模型文件，请稍候...");
  if (!model_check_running_) start_model_check(key);
  else model_check_again_ = true;  // the running check may be of another file: check once more
}

// Second half of start_processing, entered with the check's answer. A check that ends with no
// start waiting changes nothing here.
void BackgroundRemovalModule::resume_start(bool ready) {
  if (!start_pending_) return;
  start_pending_ = false;
  // Undoes the button lock of start_processing first, since neither begin_run nor the download
  // offer unlocks them; prepare_session locks them again once the session is loaded.
  update_ui_state(false);
  if (ready) {
    begin_run();
    return;
  }
  show_model_status(current_model_key(), false);
  offer_model_download();
}

// Starts the thread in a fixed order: snapshot the page, join the old thread, set busy_, then
// launch. Needs the model to have been found ready by one of the two start paths.
void BackgroundRemovalModule::begin_run() {
  const bool fast = current_model_ == "极速";
  update_status(fast ? "🚀 正在初始化极速AI模型，预计30秒-2分钟..." : "🤖 正在初始化AI模型，首次加载需要2-5分钟，请耐心等待...");
  update_progress(0.05);
  if (w_.process_tip_label) {
    if (fast)
      w_.process_tip_label->configure(
          {{"text", "💡 使用快速模式，处理速度更快！首次仍需加载模型..."}, {"text_color", tok::themed(tok::PRIMARY)}});
    else
      w_.process_tip_label->configure({{"text", "⚠️ 打包环境下AI模型加载较慢，请不要关闭程序！"},
                                       {"text_color", th::Color(std::string(tok::pick(tok::ACCENT, th::get_appearance_mode())), "#fbbf24")}});
  }
  // May be empty at this point; file_loop then makes a folder and posts its path back into this
  // field.
  batch_output_dir_ = output_dir_;
  // Must be cleared before the notice is scheduled, because the delayed notice stays silent when
  // it finds the flag set by a previous run.
  loading_phase_finished_.store(false);
  schedule_model_load_notice(current_model_, current_model_key());

  auto input = std::make_shared<RunInput>();
  input->files = batch_files_;
  input->chosen_output = output_dir_;
  input->used = used_output_paths_;
  input->mode = current_model_;
  join_run();  // the previous run's thread, ended but perhaps not yet joined
  // Set before the launch: a quick thread could otherwise clear the flag first, and a later store
  // here would leave the page busy for good.
  busy_.store(true);
  const bool started = services::background_manager().start_background_task(
      run_task_id_, [this, input](const StopEvent& stop) { run_thread(input, stop); });
  run_started_ = started;
  // No thread exists to clear busy_ or end the notice, so both are undone here and the progress
  // bar goes back from 0.05 to 0.
  if (!started) {
    busy_.store(false);
    cancel_model_load_notice();
    update_status("❌ 初始化失败: 无法启动处理线程");
    update_progress(0.0);
  }
}

// Only raises the flag and returns. file_loop looks at it before taking the next file, so the
// picture being cut is still finished and saved.
void BackgroundRemovalModule::stop_processing() {
  stop_flag_.store(true);
  cancel_model_load_notice();
  update_status("正在停止...");
}

// Blocks the caller until the thread has ended. It leaves stop_flag_ set, which is why
// prepare_session clears the flag before the file loop of a new run.
void BackgroundRemovalModule::join_run() {
  if (!run_started_) return;
  stop_flag_.store(true);
  // The file in hand is finished and written before the thread ends.
  services::background_manager().join_task(run_task_id_);
  run_started_ = false;
}

// Saving by hand needs both an idle page and a result, so that button depends on current_result_
// and not on the processing state alone.
void BackgroundRemovalModule::update_ui_state(bool processing) {
  const char* idle_state = processing ? "disabled" : "normal";
  for (auto* b : {w_.btn_single, w_.btn_batch, w_.btn_output, w_.btn_process})
    if (b) b->configure({{"state", idle_state}});
  if (w_.btn_stop) w_.btn_stop->configure({{"state", processing ? "normal" : "disabled"}});
  if (w_.btn_save)
    w_.btn_save->configure({{"state", (!processing && current_result_) ? "normal" : "disabled"}});
  if (!processing && w_.btn_process) w_.btn_process->configure({{"text", "🚀 开始智能抠图"}});
}

// ---------------------------------------------------------------- slow-load notice

void BackgroundRemovalModule::schedule_model_load_notice(const std::string& mode, const std::string& model,
                                                         int delay_ms) {
  // Drops a notice still waiting from an earlier start, so at most one timer is pending and its id
  // is the one stored.
  cancel_model_load_notice();
  // A cached session loads without the long wait that the notice explains.
  if (design_parent.empty() || backend_.engine->has_cached_session(model)) return;
  model_load_notice_id_ = ui_after(delay_ms, [this, mode] {
    // The timer has fired, so its id is spent and must not be cancelled later.
    model_load_notice_id_.reset();
    // Loading may have finished between scheduling and now; without this check the notice would
    // overwrite a newer status text.
    if (loading_phase_finished_.load() || backend_.engine->has_cached_session(current_model_key())) return;
    update_status("⏳ 正在加载 " + mode + " 模型（首次较慢，约 5~30 秒），完成后会自动开始处理…");
  });
}

void BackgroundRemovalModule::cancel_model_load_notice() {
  if (model_load_notice_id_) ui_cancel(*model_load_notice_id_);
  model_load_notice_id_.reset();
}

void BackgroundRemovalModule::show_initialization_error(const std::string& error_msg) {
  // The box is only information: if it cannot be shown, the exception is swallowed so that
  // reporting one failure does not cause another.
  try {
    get_main_window().show_custom_messagebox(
        "智能抠图初始化失败",
        "智能抠图初始化失败：\n" + error_msg +
            "\n\n可能的解决方案：\n\n1. 检查网络连接（AI模型需要下载）\n2. 释放更多内存空间（关闭其他程序）\n"
            "3. 等待更长时间（首次加载可能需要5-10分钟）\n4. 重启程序后再次尝试\n5. 检查模型文件是否完整（可重新下载模型）\n\n"
            "如果问题持续，请联系技术支持。",
        "error");
  } catch (...) {
  }
}

// ---------------------------------------------------------------- the run's thread

void BackgroundRemovalModule::run_thread(std::shared_ptr<RunInput> input, const StopEvent&) {
  // Errors of a single picture are caught inside file_loop. What arrives here comes from the
  // preparation or from the steps around the loop, and it ends the run.
  try {
    if (prepare_session(*input)) file_loop(*input);
  } catch (const std::exception& e) {
    services::error(std::string("处理过程出错: ") + e.what(), kTag);
    post_status(std::string("处理失败: ") + e.what());
    // The closing step of file_loop was not reached in this case, so the buttons are released here
    // instead.
    post([](BackgroundRemovalModule& m) {
      m.update_ui_state(false);
    });
  }
  services::info("智能抠图处理线程结束", kTag);
  // Last: a Start is accepted again only once this thread has nothing left to do.
  busy_.store(false);
}

// Loads the session on the run's thread and returns true only when input.session is set. An empty
// failure text is reported as a model that is not ready, any other text as a failed session
// creation.
bool BackgroundRemovalModule::prepare_session(RunInput& input) {
  const std::string& mode = input.mode;
  const std::string model = background_removal::matting_mode(mode).model;
  post_status("📦 正在加载智能抠图引擎...");
  post_progress(0.1);
  post_status("🤖 正在初始化AI模型会话...");
  post_progress(0.3);
  // Asked before the session is fetched, because afterwards the answer could no longer tell a
  // reused session from a newly loaded one.
  input.session_was_cached = backend_.engine->has_cached_session(model);
  if (input.session_was_cached) {
    post_status("⚡ 发现缓存模型，跳过初始化...");
    post_progress(0.7);
  } else {
    post_status("🔄 首次加载" + mode + "模型，请稍候...");
    post_progress(0.4);
  }
  std::string failure;
  input.session = backend_.engine->get_cached_session(model, &failure);
  // Set whether or not the load succeeded. A notice that fires before the posted cancel below has
  // run sees the flag and stays silent.
  loading_phase_finished_.store(true);
  post([](BackgroundRemovalModule& m) { m.cancel_model_load_notice(); });
  if (!input.session) {
    // No cut-out without a verified session: the run ends before its first
    // file, writes nothing and makes no folder.
    const std::string text = failure.empty() ? "模型未就绪：请先点「下载模型」（走国内代理）" : "创建模型会话失败: " + failure;
    services::warning(text, kTag);
    post_status(text);
    // The buttons need no release on this path, since the step that locks them is posted only
    // after a successful load.
    post_progress(0.0);
    return false;
  }
  services::info((input.session_was_cached ? "使用缓存模型: " : "使用新模型: ") + model + " (" + mode + ")", kTag);
  post_status("✅ AI模型加载完成，开始处理...");
  post_progress(0.5);
  // Needed because begin_run's join may have left the flag set, and file_loop would then break
  // before its first file.
  stop_flag_.store(false);
  post([](BackgroundRemovalModule& m) { m.update_ui_state(true); });
  services::log_user_action("开始智能抠图处理", std::to_string(input.files.size()) + "张图片");
  return true;
}

// Handles the files one after another. A failed picture is reported and skipped, and done counts
// only those whose output was written.
void BackgroundRemovalModule::file_loop(RunInput& input) {
  const auto& modes = background_removal::matting_models();
  const std::string model = background_removal::matting_mode(input.mode).model;
  post_status(input.session_was_cached ? "模型已就绪: " + input.mode + " (缓存)" : "模型加载成功: " + input.mode);

  // The run's output folder: the chosen one, else a new time-stamped folder
  // beside the first file (a fresh set of handed-out names goes with it).
  fs::path folder = input.chosen_output;
  if (folder.empty()) {
    // The time-stamped folder goes beside the first file even when the other files come from
    // different folders.
    const fs::path base = input.files.empty() ? working_folder() : input.files.front().parent_path();
    folder = base / output_folder_name(std::time(nullptr));
    std::error_code ec;
    // A folder that already exists is not an error for create_directories; only a real failure
    // sets ec and moves the output to the working folder.
    fs::create_directories(folder, ec);
    if (ec) {
      services::error("创建批量输出目录失败: " + ec.message(), kTag);
      folder = working_folder();
    }
    // The names handed out so far belong to other folders and would needlessly restrict the choice
    // in this one.
    input.used.clear();
    post([folder](BackgroundRemovalModule& m) {
      m.batch_output_dir_ = folder;
      m.update_status("输出目录: " + folder.string());
      m.set_output_dir_label(folder);
    });
  }
  // The source paths, handed to claim_output_path together with the used names. A file listed
  // twice appears once here but is still processed twice by the loop.
  const std::set<fs::path> inputs(input.files.begin(), input.files.end());
  const int count = int(input.files.size());
  int done = 0;
  for (int i = 0; i < count; ++i) {
    if (stop_flag_.load()) break;
    const fs::path& file = input.files[size_t(i)];
    const std::string name = file.filename().string();
    // Read anew for each file, so a change on the page takes effect from the next picture, while
    // the session stays the one loaded at the start. The clamp keeps a bad index in range: with
    // three modes, -1 becomes 0 and 7 becomes 2.
    const std::string mode = modes[size_t(std::clamp(mode_index_.load(), 0, int(modes.size()) - 1))].name;
    // Read once per file, so the claimed name and the written data agree even if the user switches
    // the format during the cut.
    const OutputFormat format = webp_.load() ? OutputFormat::Webp : OutputFormat::Png;
    post_status(progress_status(name, i, count));
    services::info("开始处理图片: " + name, kTag);
    try {
      auto opened = imaging::safe_open_image(file, false, imaging::ImageOrientation::Upright);
      if (!opened.image) {
        services::error("图片加载失败: " + name + ", 错误: " + services::picture_open_message(opened), kTag,
                        std::nullopt, {{"detail", opened.detail}});
        continue;
      }
      // Shared and const: this thread cuts from the picture while the page displays it, without a
      // copy or a lock.
      auto upright = std::make_shared<const imaging::Image>(std::move(*opened.image));
      // Here the plan serves only the log line; cut_out_for_mode is given the full upright
      // picture.
      const FitPlan plan = plan_fit(upright->width(), upright->height(), mode);
      post([upright, name](BackgroundRemovalModule& m) {
        m.current_image = upright;
        m.update_status("正在处理: " + name);
        m.preview_mode_ = "原图";
        m.display_image(upright, "original");
        // Lets Tk redraw at once, so the original is visible before the next posted step replaces
        // it.
        m.get_main_window().tk().update_idletasks();
      });
      services::info("图片加载成功: " + name + ", 原始尺寸: " + std::to_string(upright->width()) + "x" +
                         std::to_string(upright->height()) + ", 处理尺寸: " + std::to_string(plan.width) + "x" +
                         std::to_string(plan.height),
                     kTag);
      post_status("AI处理中: " + name + "...");
      imaging::Image cut;
      // A steady clock keeps the measured time right when the system time is changed during the
      // cut.
      const auto t0 = std::chrono::steady_clock::now();
      try {
        cut = cut_out_for_mode(*input.session, *upright, mode);
      } catch (const std::exception& e) {
        services::error("AI背景移除失败: " + name + ", 错误: " + e.what(), kTag);
        post_status("处理失败: " + name + " - " + error_head(e.what()) + "...");
        // Leaves this file without output. The try around the call is separate so that a failed
        // cut gets its own log text.
        continue;
      }
      services::info("处理耗时: " +
                         numeric::fixed_text(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2) +
                         "秒 - " + name,
                     kTag);
      auto result = std::make_shared<const imaging::Image>(std::move(cut));
      // Posted before the file is written, so the result stays available for saving by hand even
      // if writing it below fails.
      post([result, name](BackgroundRemovalModule& m) {
        m.current_result_ = result;
        m.update_status("正在处理: " + name + " - 处理完成");
        m.preview_mode_ = "结果";
        m.display_image(result, "result");
        m.get_main_window().tk().update_idletasks();
      });
      auto claimed = claim_output_path(folder, file, format, input.used, inputs);
      // Thrown to the catch at the end of the loop body, which treats naming and writing failures
      // alike and goes on with the next file.
      if (!claimed) throw std::runtime_error(claimed.error());
      Status written = write_cutout(*result, *claimed, format);
      if (!written) throw std::runtime_error(written.message);
      ++done;
      // Counts positions, not successes, and moves only after a written file. With four files and
      // the second failing, the bar goes 0.25, 0.75, 1.0.
      post_progress(double(i + 1) / count);
      // One second of rest between files, left out after the last one and after failures; three
      // good files wait two seconds in all.
      if (i + 1 < count) backend_.clock->sleep_for(1.0);
    } catch (const std::exception& e) {
      services::error("处理图片失败 " + file.string() + ": " + e.what(), kTag);
      post_status("❌ 处理失败: " + name + " - " + error_head(e.what()) + "...");
    }
  }
  // Read once after the loop, so the summary text and the closing step agree on how the run ended.
  const bool stopped = stop_flag_.load();
  const std::string summary = stopped ? stopped_status(done, count) : completion_status(done, count);
  services::info(summary, kTag);
  // One single step hands back the used names and releases the page. Being posted last, it runs
  // after the previews and status texts of the files.
  post([summary, stopped, used = input.used](BackgroundRemovalModule& m) {
    m.used_output_paths_ = used;
    m.update_status(summary);
    m.update_ui_state(false);
    if (!stopped && m.current_result_) {
      if (m.w_.btn_save) m.w_.btn_save->configure({{"state", "normal"}});
      if (m.w_.process_tip_label) m.w_.process_tip_label->configure({{"text", "🎉 处理完成！可以预览或保存结果"}});
    }
    m.refresh_model_status();
  });
}

// ---------------------------------------------------------------- saving by hand

void BackgroundRemovalModule::save_result() {
  if (!current_result_) return;
  ui::FileRequest req;
  req.title = "保存结果";
  req.filetypes = {{"PNG文件", {"*.png"}}, {"WEBP文件", {"*.webp"}}, {"所有文件", {"*.*"}}};
  req.default_extension = ".png";
  auto chosen = get_main_window().dialogs().save_file(req);
  if (!chosen || chosen->empty()) return;
  std::string ext = fs::path(*chosen).extension().string();
  // The cast to unsigned char is required, since tolower is undefined for negative values, which
  // bytes of a non-ASCII extension can be. "Photo.WEBP" gives ".webp".
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  // A name that does not end in ".webp" is written as PNG whatever it ends in.
  imaging::EncodeOptions options;
  if (ext == ".webp") options.quality = 95;
  Status saved = Status::success();
  // The picture is encoded completely in memory first, so an encoding failure leaves an existing
  // file at the chosen path untouched.
  auto bytes = imaging::encode_image(*current_result_, ext == ".webp" ? imaging::ImageFormat::WebP
                                                                      : imaging::ImageFormat::PNG, options);
  if (!bytes)
    saved = Status::failure(bytes.error());
  else
    saved = platform::write_file_atomically(*chosen, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // Encoding and writing failures meet here: the log gets the raw message, the status line the
  // worded one.
  if (!saved) {
    services::error("保存结果失败: " + saved.message, kTag);
    update_status("保存失败: " + services::failure_words(saved));
    return;
  }
  update_status("结果已保存: " + fs::path(*chosen).filename().string());
  services::log_user_action("保存抠图结果", *chosen);
}

}  // namespace kelvora::background_removal
