// The model panel of the background removal tool: whether the model of the
// current mode is on disk and verified, its download with progress and
// cancel, and the gate that keeps the start and folder buttons disabled until
// the model is ready.
//
// The download runs on one background_manager() thread; it puts its records
// into a channel (a locked queue) that the UI thread drains on its own timer.
// The readiness check that must hash the model runs on another such thread and
// posts its answer back; only one runs at a time, and a refresh asked for
// meanwhile checks once more when the answer comes. A start of the run that
// needs that answer waits for it with its controls disabled.
//
// Without a network the user can put the model file into the model folder by
// hand: the panel names the folder (selectable, to copy), and the file is
// picked up, after its digest is checked on the worker, when the panel is
// shown again or "重新检测" is clicked.
#include <filesystem>
#include <optional>

#include "services/threads/async_processor.hpp"
#include "services/logging/logger.hpp"
#include "services/net/network_failure.hpp"
#include "services/ui/label_wrap.hpp"
#include "services/ui/theme_colors.hpp"
#include "services/appearance/ui_theme.hpp"
#include "tools/background_removal/background_removal_module.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/controls.hpp"
#include "ui/themed/inputs.hpp"
#include "ui/themed/theme.hpp"

namespace kelvora::background_removal {

namespace th = ui::themed;
namespace tok = services::ui_theme;

namespace {
constexpr const char* kTag = "智能抠图";
th::Font font(int size, bool bold = false) { return th::Font{"", size, bold ? "bold" : "normal"}; }
std::string picked(const tok::ColorPair& p) { return std::string(tok::pick(p, th::get_appearance_mode())); }
}  // namespace

void BackgroundRemovalModule::create_model_download_controls(th::Frame& parent) {
  w_.model_download_frame = parent.add<th::Frame>({{"fg_color", "transparent"}});
  w_.model_download_frame->pack({"-fill", "x", "-padx", 15, "-pady", ui::tk::Word::list({"4", "10"})});
  w_.model_status_label = w_.model_download_frame->add<th::Label>(
      {{"text", ""}, {"font", font(10)}, {"text_color", th::Color("#64748b", "#94a3b8")}, {"anchor", "w"},
       {"justify", "left"}, {"wraplength", 220}});
  w_.model_status_label->pack({"-fill", "x", "-pady", ui::tk::Word::list({"0", "4"})});
  services::wrap_to_available_width(*w_.model_status_label);
  w_.model_action_row = w_.model_download_frame->add<th::Frame>({{"fg_color", "transparent"}});
  w_.model_action_row->pack({"-fill", "x"});
  w_.model_download_btn = w_.model_action_row->add<th::Button>({{"text", "📥 下载模型"},
                                                                {"width", 110},
                                                                {"height", 28},
                                                                {"font", font(11, true)},
                                                                {"fg_color", th::Color("#0d9488", "#14b8a6")},
                                                                {"hover_color", th::Color("#0f766e", "#0d9488")},
                                                                {"command", [this] { on_download_model_click(); }}});
  w_.model_cancel_btn = w_.model_action_row->add<th::Button>({{"text", "取消"},
                                                              {"width", 64},
                                                              {"height", 28},
                                                              {"font", font(11)},
                                                              {"fg_color", th::Color("#9ca3af", "#4b5563")},
                                                              {"hover_color", th::Color("#6b7280", "#374151")},
                                                              {"command", [this] { on_cancel_model_download(); }}});
  w_.model_recheck_btn = w_.model_action_row->add<th::Button>({{"text", "🔄 重新检测"},
                                                               {"width", 96},
                                                               {"height", 28},
                                                               {"font", font(11)},
                                                               {"fg_color", th::Color("#475569", "#64748b")},
                                                               {"hover_color", th::Color("#334155", "#475569")},
                                                               {"command", [this] { recheck_model(); }}});
  w_.model_progress = w_.model_download_frame->add<th::ProgressBar>({{"height", 8}});
  w_.model_progress->set(0.0);
  w_.model_progress_label = w_.model_download_frame->add<th::Label>(
      {{"text", ""}, {"font", font(10)}, {"text_color", th::Color("#0d9488", "#2dd4bf")}, {"anchor", "w"},
       {"justify", "left"}});
  services::wrap_to_available_width(*w_.model_progress_label);
  w_.model_folder_hint = w_.model_download_frame->add<th::Label>(
      {{"text", ""}, {"font", font(10)}, {"text_color", th::Color("#64748b", "#94a3b8")}, {"anchor", "w"},
       {"justify", "left"}});
  services::wrap_to_available_width(*w_.model_folder_hint);
  w_.model_folder_entry = w_.model_download_frame->add<th::Entry>({{"height", 26}, {"font", font(10)}});
  download_task_id_ = "model-download-" + current_model_key();
  refresh_model_status();
}

bool BackgroundRemovalModule::downloading() const { return download_ && download_->running(); }

void BackgroundRemovalModule::apply_model_gate_to_buttons(bool ready) {
  for (auto* b : {w_.btn_process, w_.btn_batch})
    if (b) b->configure({{"state", ready ? "normal" : "disabled"}});
  if (w_.btn_process) w_.btn_process->configure({{"text", ready ? "🚀 开始智能抠图" : "⚠️ 请先下载模型"}});
}

void BackgroundRemovalModule::refresh_model_status() {
  if (!w_.model_status_label) return;
  if (downloading()) return;  // the panel and the gate stay as they are
  const std::string key = current_model_key();
  // A missing file, or the very file verified before, is known at once; a
  // file that must be hashed (most of a second for the real model) is checked
  // on a worker and its face shown when the answer comes.
  std::optional<bool> known;
  try {
    known = backend_.store->readiness_without_hashing(key);
  } catch (...) {
    known = true;
  }
  if (known) {
    show_model_status(key, *known);
    return;
  }
  if (model_check_running_) {
    model_check_again_ = true;  // asked again meanwhile: check once more when the answer comes
    return;
  }
  start_model_check(key);
}

void BackgroundRemovalModule::start_model_check(const std::string& key) {
  join_model_check();  // the previous check's thread, ended when its answer came
  model_check_again_ = false;
  auto store = backend_.store;
  model_check_running_ = services::background_manager().start_background_task(
      model_check_task_id_, [this, store, key](const StopEvent&) {
        bool ready = true;
        try {
          ready = store->is_model_ready(key);
        } catch (...) {
        }
        // Dropped when the page is gone by the time it would run.
        post([key, ready](BackgroundRemovalModule& m) { m.on_model_checked(key, ready); });
      });
  model_check_started_ = model_check_started_ || model_check_running_;
  if (!model_check_running_) {
    // No worker to hash on: never hash here; the user can check again.
    show_model_status(key, false);
    resume_start(false);
  }
}

void BackgroundRemovalModule::on_model_checked(const std::string& key, bool ready) {
  model_check_running_ = false;
  if (model_check_again_ || key != current_model_key()) {
    model_check_again_ = false;
    refresh_model_status();
    // A waiting start goes on when the answer is now known without hashing;
    // otherwise the check just started answers it.
    if (start_pending_ && !model_check_running_) {
      std::optional<bool> known;
      try {
        known = backend_.store->readiness_without_hashing(current_model_key());
      } catch (...) {
      }
      if (known) {
        resume_start(*known);
      } else {
        start_model_check(current_model_key());
        if (!model_check_running_) resume_start(false);
      }
    }
    return;
  }
  if (!downloading()) show_model_status(key, ready);
  resume_start(ready);
}

void BackgroundRemovalModule::recheck_model() {
  if (!w_.model_status_label || downloading()) return;
  services::log_user_action("重新检测模型", current_model_key());
  w_.model_progress_label->configure({{"text", "正在检测模型文件…"}});
  refresh_model_status();
}

void BackgroundRemovalModule::join_model_check() {
  if (!model_check_started_) return;
  services::background_manager().join_task(model_check_task_id_);
  model_check_started_ = false;
}

void BackgroundRemovalModule::show_model_status(const std::string& key, bool ready) {
  const std::string size = backend_.store->model_size_label(key);
  try {
    if (ready) {
      if (download_failure_key_ == key) download_failure_.clear();
      w_.model_status_label->configure({{"text", "✅ 模型已就绪：" + key + "（" + size + "）"},
                                        {"text_color", th::Color(picked(tok::PRIMARY_HOVER), "#34d399")}});
      w_.model_download_btn->pack_forget();
      w_.model_cancel_btn->pack_forget();
      w_.model_progress->pack_forget();
      w_.model_progress_label->pack_forget();
      w_.model_action_row->pack_forget();
      w_.model_folder_hint->pack_forget();
      w_.model_folder_entry->pack_forget();
    } else {
      w_.model_status_label->configure(
          {{"text", "⚠️ 当前模式需要模型 " + key + "（" + size + "），首次使用需下载一次，之后永久可用"},
           {"text_color", th::Color(picked(tok::ACCENT_HOVER), "#fbbf24")}});
      w_.model_action_row->pack({"-fill", "x", "-after", w_.model_status_label->path()});
      w_.model_download_btn->pack({"-side", "left"});
      w_.model_cancel_btn->pack_forget();
      w_.model_recheck_btn->pack({"-side", "left", "-padx", ui::tk::Word::list({"8", "0"})});
      w_.model_progress->pack({"-fill", "x", "-pady", ui::tk::Word::list({"6", "2"}), "-after", w_.model_action_row->path()});
      w_.model_progress_label->pack({"-fill", "x", "-after", w_.model_progress->path()});
      w_.model_progress->set(0.0);
      // A file in the folder that failed its check is named, so the user
      // knows to replace it rather than look for it.
      std::error_code ec;
      const auto path = backend_.store->model_path(key);
      const bool present = !path.empty() && std::filesystem::exists(path, ec);
      // Otherwise the last download's failure stays said: the line would
      // go blank whenever the page is shown again.
      w_.model_progress_label->configure(
          {{"text", present ? "⚠️ 模型文件夹中的 " + path.filename().string() + "：" +
                                  services::network_failure_text(services::NetworkFailure::Damaged)
                            : (download_failure_key_ == key ? download_failure_ : std::string())}});
      w_.model_download_btn->configure({{"state", "normal"}, {"text", "📥 下载模型"}});
      show_model_folder(key);
    }
    // A running cut-out keeps its buttons as the run set them.
    if (!busy_.load()) apply_model_gate_to_buttons(ready);
  } catch (...) {
  }
}

void BackgroundRemovalModule::show_model_folder(const std::string& key) {
  const auto path = backend_.store->model_path(key);
  const std::string folder = backend_.store->model_dir().string();
  w_.model_folder_hint->configure(
      {{"text", "没有网络时：把 " + path.filename().string() + " 复制到下面的模型文件夹，再点「重新检测」。"}});
  w_.model_folder_hint->pack({"-fill", "x", "-pady", ui::tk::Word::list({"6", "2"}), "-after",
                              w_.model_progress_label->path()});
  // A read-only entry: the path can be selected and copied, not edited.
  auto* entry = w_.model_folder_entry;
  if (entry->get() != folder) {
    entry->configure({{"state", "normal"}});
    entry->delete_text(0);
    entry->insert(0, folder);
  }
  entry->configure({{"state", "readonly"}});
  entry->pack({"-fill", "x", "-after", w_.model_folder_hint->path()});
}

void BackgroundRemovalModule::on_download_model_click() {
  if (downloading()) return;
  join_download();
  w_.model_download_btn->configure({{"state", "disabled"}, {"text", "下载中…"}});
  w_.model_recheck_btn->pack_forget();
  w_.model_cancel_btn->pack({"-side", "left", "-padx", ui::tk::Word::list({"8", "0"})});
  w_.model_progress->set(0.0);
  w_.model_progress->pack({"-fill", "x", "-pady", ui::tk::Word::list({"6", "2"}), "-after", w_.model_action_row->path()});
  w_.model_progress_label->pack({"-fill", "x", "-after", w_.model_progress->path()});
  w_.model_progress_label->configure({{"text", "正在准备…"}});
  download_failure_.clear();
  download_ = background_removal::ModelDownloadJob::start(backend_.store, current_model_key(), download_task_id_);
  if (!download_) {
    finish_model_download(false, "模型正在下载中，请稍后再试");
    return;
  }
  ui_after(50, [this] { poll_model_progress(); });
}

void BackgroundRemovalModule::on_cancel_model_download() {
  if (download_) download_->cancel();
  if (w_.model_progress_label) w_.model_progress_label->configure({{"text", "正在取消…"}});
}

void BackgroundRemovalModule::poll_model_progress() {
  auto job = download_;
  if (!job) return;
  auto got = job->drain();
  for (const auto& r : got.records) apply_model_progress(r);
  if (!got.finish && !got.worker_ended) {
    ui_after(80, [this] { poll_model_progress(); });
    return;
  }
  if (!got.finish) {
    // The worker queues its finish before it counts as ended: take what came since.
    auto rest = job->drain();
    for (const auto& r : rest.records) apply_model_progress(r);
    got.finish = rest.finish;
  }
  if (got.finish)
    finish_model_download(got.finish->ok, got.finish->message);
  else
    finish_model_download(false, "下载线程已结束");
}

void BackgroundRemovalModule::apply_model_progress(const background_removal::ModelDownloadProgress& record) {
  try {
    if (record.phase == "downloading") {
      w_.model_progress->set(std::clamp(record.percent / 100.0, 0.0, 1.0));
      w_.model_progress_label->configure(
          {{"text", background_removal::human_size(double(record.downloaded)) + " / " + background_removal::human_size(double(record.total)) +
                        " · " + std::to_string(int(record.percent)) + "% · " + background_removal::human_speed(record.speed)}});
    } else if (!record.message.empty()) {
      w_.model_progress_label->configure({{"text", record.message}});
    }
  } catch (...) {
  }
}

void BackgroundRemovalModule::finish_model_download(bool ok, const std::string& message) {
  w_.model_cancel_btn->pack_forget();
  w_.model_recheck_btn->pack({"-side", "left", "-padx", ui::tk::Word::list({"8", "0"})});
  w_.model_download_btn->configure({{"state", "normal"}, {"text", "📥 下载模型"}});
  if (ok) {
    w_.model_progress->set(1.0);
    w_.model_progress_label->configure({{"text", "✅ 下载完成，模型已就绪"}});
    update_status("✅ AI 模型下载完成，可以开始处理了");
    ui_after(600, [this] { refresh_model_status(); });
  } else {
    w_.model_progress->set(0.0);
    download_failure_ = "❌ " + message;
    download_failure_key_ = current_model_key();
    w_.model_progress_label->configure({{"text", download_failure_}});
    update_status("❌ 模型下载失败：" + message);
    services::warning("模型下载失败: " + message, kTag);
    show_model_folder(current_model_key());
  }
}

void BackgroundRemovalModule::join_download() {
  if (download_) download_->join();
}

void BackgroundRemovalModule::offer_model_download() {
  const std::string key = current_model_key();
  const std::string size = backend_.store->model_size_label(key);
  update_status("⚠️ 缺少模型 " + key + "（" + size + "），请先下载");
  // The answer is known: the panel shows it at once.
  if (w_.model_status_label && !downloading()) show_model_status(key, false);
  ui::MessageRequest req;
  req.title = "需要下载模型";
  req.message = "当前模式需要 AI 模型 " + key + "（约 " + size + "）。\n\n首次使用需要下载一次，之后永久可用（保存在本机用户目录）。\n\n现在开始下载吗？";
  req.icon = ui::MessageIcon::Question;
  auto yes = get_main_window().dialogs().ask_yes_no(req);
  if (yes && *yes) on_download_model_click();
}

}  // namespace kelvora::background_removal
