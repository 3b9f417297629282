/*
 * Builds the modal download prompt and drives it from one state object that the button commands,
 * the poll timer and the waiting function share. A click on download starts a job. A timer then
 * drains the job's records into the progress widgets until a finish record either destroys the
 * window with a positive result or turns the dialog into its retry form. Destroying the window is
 * what ends the nested wait, after which the job is joined and the result returned. A replacement
 * prompt, guarded by a mutex, can stand in for all of this.
 */
#include "tools/background_removal/model_download_dialog.hpp"

#include <algorithm>
#include <mutex>

#include "services/logging/logger.hpp"
#include "tools/background_removal/engine/model_download_job.hpp"
#include "services/ui/label_wrap.hpp"
#include "services/ui/window_placement.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/controls.hpp"
#include "ui/tk/modal.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::background_removal {

namespace th = ui::themed;

namespace {

// A function-local static is built on first use, so a replacement can be set even during another
// file's static initialisation.
std::mutex& prompt_mu() {
  static std::mutex mu;
  return mu;
}
ModelPrompt& replacement() {
  static ModelPrompt p;
  return p;
}

th::Font font(int size, bool bold = false) { return th::Font{"", size, bold ? "bold" : "normal"}; }

// One open dialog: its widgets, its current download and the answer.
struct PromptState {
  explicit PromptState(ui::tk::Tk& t) : tk(t), scope(t) {}
  ui::tk::Tk& tk;
  ui::tk::Scope scope;
  ModelPromptWidgets w;
  std::shared_ptr<ModelStore> store;
  std::string model;
  // Null until the first download starts, and null again when a start is refused.
  std::shared_ptr<ModelDownloadJob> job;
  // Turns true in poll() alone, on a successful finish, so any other way of closing the window
  // answers false.
  bool result = false;
  bool progress_shown = false;

  // Tk answers with the text "1" or "0", hence the string comparison.
  bool window_exists() { return tk.run({"winfo", "exists", w.window}) == "1"; }

  // Percent runs to 100 while the bar takes 0 to 1: 42.5 sets the bar to 0.425 and the label shows
  // 42%, since the cast drops the fraction. Display errors are swallowed so that a failed label
  // update can't stop the polling that ends the dialog.
  void show_record(const ModelDownloadProgress& r) {
    try {
      if (r.phase == "downloading") {
        w.progress->set(std::clamp(r.percent / 100.0, 0.0, 1.0));
        w.progress_label->configure({{"text", human_size(double(r.downloaded)) + " / " + human_size(double(r.total)) +
                                                  " · " + std::to_string(int(r.percent)) + "% · " +
                                                  human_speed(r.speed)}});
      } else if (!r.message.empty()) {
        w.progress_label->configure({{"text", r.message}});
      }
    } catch (...) {
    }
  }

  void start_download() {
    if (job && job->running()) return;
    // The previous worker has ended by now, but it is joined before its handle is replaced below.
    if (job) job->join();
    w.download->configure({{"state", "disabled"}, {"text", "下载中…"}});
    w.second->configure({{"state", "normal"}, {"text", "取消"}});
    // The progress widgets are packed on the first attempt and stay in place, so a retry just
    // resets them.
    if (!progress_shown) {
      w.progress->pack({"-fill", "x", "-pady", ui::tk::Word::list({"14", "4"})});
      w.progress_label->pack({"-anchor", "w"});
      progress_shown = true;
    }
    w.progress->set(0.0);
    w.progress_label->configure({{"text", "正在准备…"}});
    job = ModelDownloadJob::start(store, model, "model-download-dialog");
    if (!job) {
      to_retry("模型正在下载中，请稍后再试");
      return;
    }
    scope.after(60, [this] { poll(); });
  }

  // Puts both buttons back to a usable state after a failed, cancelled or refused download. The
  // next click on download goes through start_download() again.
  void to_retry(const std::string& message) {
    w.download->configure({{"state", "normal"}, {"text", "📥 重试下载"}});
    w.second->configure({{"state", "normal"}, {"text", "关闭"}});
    w.progress_label->configure({{"text", "❌ " + (message.empty() ? std::string("下载失败") : message)}});
    // Without a network the file can still be put in place by hand.
    if (w.folder_hint) {
      w.folder_hint->configure({{"text", "没有网络时，也可以把模型文件 " + store->model_path(model).filename().string() +
                                             " 复制到模型文件夹：" + store->model_dir().string()}});
      w.folder_hint->pack({"-anchor", "w", "-fill", "x", "-pady", ui::tk::Word::list({"8", "0"})});
    }
    // A longer text than the window was made for: the window grows, never cuts it.
    services::grow_window_to_fit(tk, w.window);
  }

  // Runs on the UI thread and re-arms itself until a finish record arrives, the window is gone or
  // there is no job. Records are shown before the finish is handled, so the closing message is not
  // overwritten by older progress.
  void poll() {
    if (!window_exists() || !job) return;
    auto got = job->drain();
    for (const auto& r : got.records) show_record(r);
    if (got.finish) {
      if (got.finish->ok) {
        result = true;
        tk.run({"destroy", w.window});
      } else {
        to_retry(got.finish->message);
      }
      return;
    }
    scope.after(got.worker_ended ? 150 : 80, [this] { poll(); });
  }

  // Works in two steps while a download runs: the first call just asks the job to stop and leaves
  // the window open. poll() later sees the finish and brings back an enabled close button, and the
  // next call destroys the window.
  void cancel() {
    if (job && job->running()) {
      job->cancel();
      w.second->configure({{"state", "disabled"}});
      w.progress_label->configure({{"text", "正在取消…"}});
      return;
    }
    tk.run({"destroy", w.window});
  }
};

}  // namespace

ModelPrompt set_model_prompt(ModelPrompt prompt) {
  std::lock_guard lk(prompt_mu());
  // After the swap the parameter holds the previous replacement, which is what gets returned.
  std::swap(replacement(), prompt);
  return prompt;
}

bool prompt_and_download_model(ui::tk::Tk& tk, const std::string& parent, const std::string& model,
                               const std::string& feature_name) {
  // Copied under the lock but called outside it: the mutex is not recursive, so a prompt that
  // calls set_model_prompt would otherwise lock it twice.
  ModelPrompt fake;
  {
    std::lock_guard lk(prompt_mu());
    fake = replacement();
  }
  if (fake) return fake(tk, parent, model, feature_name);
  // The process-wide store is not owned here, so the shared pointer must not delete it when the
  // dialog lets go.
  struct NoDelete {
    void operator()(ModelStore*) const {}
  };
  return show_model_download_prompt(tk, parent, std::shared_ptr<ModelStore>(&model_store(), NoDelete{}), model,
                                    feature_name);
}

bool show_model_download_prompt(ui::tk::Tk& tk, const std::string& parent, std::shared_ptr<ModelStore> store,
                                const std::string& model, const std::string& feature_name,
                                const std::function<void(const ModelPromptWidgets&)>& on_open) {
  try {
    if (store->is_model_ready(model)) return true;
  } catch (...) {
    return true;  // the cut-out's own gate decides then
  }
  auto state = std::make_shared<PromptState>(tk);
  state->store = store;
  state->model = model;
  const std::string size_label = store->model_size_label(model);
  std::shared_ptr<th::Window> host;
  th::Toplevel* win = nullptr;
  try {
    host = th::Window::wrap(tk, parent.empty() ? std::string(".") : parent);
    win = host->add<th::Toplevel>({{"title", "需要下载 AI 模型"}});
  } catch (const std::exception& e) {
    services::warning(std::string("无法创建模型下载窗口: ") + e.what(), "模型下载");
    return false;
  }
  auto& w = state->w;
  // Recorded before the rest is built, because the failure path below needs the path to destroy a
  // half-built window.
  w.window = win->path();
  try {
    win->title("需要下载 AI 模型");
    tk.run({"wm", "resizable", w.window, 0, 0});
    if (!parent.empty()) tk.run({"wm", "transient", w.window, parent});
    // Lets Tk finish pending layout work before the window is placed.
    tk.run({"update", "idletasks"});
    services::center_window(tk, w.window, 520, 320);
    auto* body = win->add<th::Frame>({{"fg_color", "transparent"}});
    body->pack({"-fill", "both", "-expand", 1, "-padx", 22, "-pady", 18});
    body->add<th::Label>({{"text", "📥 需要先下载 AI 模型"}, {"font", font(17, true)}, {"anchor", "w"}})
        ->pack({"-anchor", "w", "-pady", ui::tk::Word::list({"0", "8"})});
    w.message = body->add<th::Label>(
        {{"text", "「" + feature_name + "」需要 AI 模型 " + model + "（约 " + size_label +
                      "）。\n\n首次使用需下载一次，之后永久可用（保存在本机用户目录，不会重复下载）。\n下载过程中可以取消。"},
         {"font", font(12)},
         {"anchor", "w"},
         {"justify", "left"},
         {"wraplength", 460}});
    w.message->pack({"-anchor", "w", "-pady", ui::tk::Word::list({"0", "12"})});
    auto* row = body->add<th::Frame>({{"fg_color", "transparent"}});
    row->pack({"-fill", "x", "-pady", ui::tk::Word::list({"14", "0"})});
    // The commands hold a raw pointer, which stays valid during the wait because this function
    // keeps the state alive until it returns.
    PromptState* s = state.get();
    w.download = row->add<th::Button>({{"text", "📥 下载模型"},
                                       {"width", 130},
                                       {"height", 36},
                                       {"font", font(12, true)},
                                       {"fg_color", th::Color("#0d9488", "#14b8a6")},
                                       {"hover_color", th::Color("#0f766e", "#0d9488")},
                                       {"command", [s] { s->start_download(); }}});
    w.download->pack({"-side", "left"});
    w.second = row->add<th::Button>({{"text", "取消"},
                                     {"width", 90},
                                     {"height", 36},
                                     {"font", font(12)},
                                     {"fg_color", th::Color("#9ca3af", "#4b5563")},
                                     {"hover_color", th::Color("#6b7280", "#374151")},
                                     {"command", [s] { s->cancel(); }}});
    w.second->pack({"-side", "left", "-padx", ui::tk::Word::list({"10", "0"})});
    // Created but not packed, so the bar stays hidden until a download starts.
    w.progress = body->add<th::ProgressBar>({{"height", 10}});
    w.progress->set(0.0);
    w.progress_label = body->add<th::Label>({{"text", ""},
                                             {"font", font(11)},
                                             {"text_color", th::Color("#0d9488", "#2dd4bf")},
                                             {"anchor", "w"},
                                             {"justify", "left"},
                                             {"wraplength", 460}});
    services::wrap_to_available_width(*w.progress_label);
    // Stays empty and unpacked until to_retry() fills it in.
    w.folder_hint = body->add<th::Label>({{"text", ""},
                                          {"font", font(11)},
                                          {"text_color", th::Color("#64748b", "#94a3b8")},
                                          {"anchor", "w"},
                                          {"justify", "left"}});
    services::wrap_to_available_width(*w.folder_hint);
    // The title bar's close button takes the same path as the second button, so closing during a
    // download cancels it first.
    tk.run({"wm", "protocol", w.window, "WM_DELETE_WINDOW", state->scope.command([s] { s->cancel(); })});
    ui::tk::grab_when_viewable(tk, state->scope, w.window);
    tk.call({"raise", w.window});
    tk.call({"focus", "-force", w.window});
  } catch (const std::exception& e) {
    services::warning(std::string("模型下载窗口创建失败: ") + e.what(), "模型下载");
    tk.call({"destroy", w.window});
    return false;
  }
  if (on_open) on_open(w);
  // Button commands and poll timers run inside this call, so the result is settled by the time it
  // returns.
  ui::tk::wait_window(tk, w.window);
  // The dialog is gone: a worker still running was cancelled and is joined.
  if (state->job) state->job->join();
  win = nullptr;
  return state->result;
}

}  // namespace kelvora::background_removal
