#pragma once
// What the dual-background module does when its buttons are pressed, without
// a widget in sight: two uploaded pictures (one for a white page, one for a
// black page) become one grey-plus-alpha picture through PhantomTankCore,
// seen three ways (as it is, on white, on black), and saved.
//
// Threads: the handlers run on the UI thread. The loading of an uploaded
// picture (decode, conversion, preview) runs on the worker pool on the path
// chosen, and a save's writing on the result taken when 💾 is pressed; while
// either runs the buttons are disabled and the uploads, the save and the
// clear do nothing (a second upload is refused, not queued). A press of 🎭 is debounced
// (0.5 s after the last press, through the shared debouncer and a scheduler
// that runs on the UI thread); the work then runs on the worker pool on the
// two pictures taken as shared immutable pictures on the UI thread, and its
// outcome comes back to the UI thread through the `to_ui` service. Every
// deferred call carries the presenter's liveness: once the presenter is gone
// a late outcome or a late debounced press does nothing, and no worker ever
// reads the presenter itself.
#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "imaging/image.hpp"
#include "services/threads/debounce_throttle.hpp"
#include "imaging/image_limits.hpp"
#include "services/threads/liveness.hpp"
#include "tools/dual_layer/core/tool_dialogs.hpp"
#include "ui/dialogs/dialog_service.hpp"

namespace kelvora::dual_layer {

// The pool's task ids: a newer submission replaces one that has not started.
inline constexpr const char* kPhantomTankTaskId = "phantom_tank_generation";
inline constexpr const char* kPhantomTankSaveTaskId = "phantom_tank_save";
inline constexpr const char* kPhantomTankLoadTaskId = "phantom_tank_load";
// The debounce of 🎭 in seconds.
inline constexpr double kPhantomTankDebounceSeconds = 0.5;
inline constexpr const char* kPhantomTankLogTag = "双背景图像模块";

// Texts the page starts with and the presenter puts back.
inline constexpr const char* kTankUploadLightText = "📷 上传亮色图片";
inline constexpr const char* kTankUploadDarkText = "🌙 上传暗色图片";
inline constexpr const char* kTankGenerateText = "🎭 生成双背景图像";
inline constexpr const char* kTankBusyText = "🔄 生成中...";
inline constexpr const char* kTankInputWaiting = "未加载图片\n\n请在右侧上传";
inline constexpr const char* kTankResultWaiting = "等待生成...";
inline constexpr const char* kTankOnBlackWaiting = "等待生成\n暗色效果";
inline constexpr const char* kTankStartStatus = "等待上传图片...";
// Bounds of the input previews (the module's preview_size) and of the result cards.
inline constexpr int kTankInputPreviewSide = 200;
inline constexpr int kTankResultPreviewWidth = 150;
inline constexpr int kTankResultPreviewHeight = 130;

// "{✅|❌} 亮色图片 {✅|❌} 暗色图片\n" and what to do next.
std::string phantom_tank_status_text(bool has_light, bool has_dark);
// "1080P", "720P", ... for the nine well-known sizes; "" for any other.
std::string phantom_tank_size_label(int width, int height);
// "双背景图像_{w}x{h}[_label]_{ts}.png"
std::string phantom_tank_filename(int width, int height, double epoch_seconds);

// The outcome of one generation: the picture, or the reason there is none.
struct PhantomTankOutcome {
  imaging::ImagePtr result;  // grey plus alpha
  std::string failure;       // "" on success
};
// The whole generation on two pictures (any thread; reads only its
// arguments): make_same_size, the two tone mappings, the composition. Never
// throws; a failure is logged ("处理双背景图像时出错: ...") and returned.
PhantomTankOutcome compute_phantom_tank(const imaging::Image& light, const imaging::Image& dark);

enum class TankSlot { Light, Dark, Result, ResultOnWhite, ResultOnBlack };
enum class TankButton { UploadLight, UploadDark, Generate, Save };

// What the presenter needs of the page's widgets. UI thread.
class PhantomTankView {
 public:
  virtual ~PhantomTankView() = default;
  // A picture already fitted to the slot (grey plus alpha is shown on the slot's colour).
  virtual void show_preview(TankSlot slot, const imaging::Image& picture) = 0;
  virtual void show_preview_text(TankSlot slot, const std::string& text) = 0;
  virtual void set_button_text(TankButton button, const std::string& text) = 0;
  virtual void set_button_enabled(TankButton button, bool enabled) = 0;
  // The panel's status text ("📊 状态信息").
  virtual void set_status_text(const std::string& text) = 0;
  // The main window's status bar.
  virtual void set_status_bar(const std::string& text) = 0;
  // A save is being written off the UI thread (busy) or has come back:
  // progress is shown meanwhile (the presenter disables the buttons itself).
  virtual void set_saving(bool /*saving*/) {}
  // The same while an uploaded picture is read.
  virtual void set_loading(bool /*loading*/) {}
};

struct PhantomTankServices {
  ui::DialogService* dialogs = nullptr;  // message boxes and file dialogs (required)
  std::string dialog_parent;
  // How a picked picture is loaded (required): the module hands in the
  // framework's picture loader.
  LoadPicture load_picture;
  std::function<std::string()> save_folder;  // the save dialog's folder (default: the home folder)
  std::shared_ptr<Clock> clock;              // default: the system clock
  // Where the debounced press runs (default: the process-wide scheduler).
  std::shared_ptr<services::CallbackScheduler> scheduler;
  // Runs `work` off the UI thread under a task id; `done` runs on the worker
  // with its outcome. False when nothing could be submitted (the press then
  // generates at once on the UI thread). Default: the shared worker pool.
  using Work = WorkerTask;
  using Done = WorkerDone;
  SubmitWork submit;
  // Hands a call to the UI thread; may be called on any thread (default:
  // the call marshaller's post_to_ui).
  PostToUi to_ui;
};

class PhantomTankPresenter {
 public:
  PhantomTankPresenter(PhantomTankView& view, PhantomTankServices services);
  // Revokes the liveness every deferred call carries.
  ~PhantomTankPresenter();
  PhantomTankPresenter(const PhantomTankPresenter&) = delete;
  PhantomTankPresenter& operator=(const PhantomTankPresenter&) = delete;

  // ---- handlers (UI thread) ----
  void upload_light();
  void upload_dark();
  // The same with the file already chosen: the picture is read off the UI
  // thread and arrives later.
  void load_light(const std::filesystem::path& path);
  void load_dark(const std::filesystem::path& path);
  // 🎭 生成双背景图像: debounced; the generation starts 0.5 s after the last press.
  void press_generate();
  // The generation itself (what the debounced press runs).
  void start_generation();
  // 💾 保存结果: the dialog here, the writing off the UI thread.
  void save_result();
  // 🗑️ 清空重置
  void clear();
  // Forgets the pictures and nothing else (the module's clean-up).
  void forget_pictures();

  // ---- state ----
  const imaging::ImagePtr& light_image() const { return light_image_; }
  const imaging::ImagePtr& dark_image() const { return dark_image_; }
  const imaging::ImagePtr& result_image() const { return result_image_; }
  bool generating() const { return generating_; }
  bool saving() const { return saving_; }
  bool loading() const { return loading_; }
  int generations_started() const { return generations_started_; }
  const std::string& status_text() const { return status_text_; }

  // The proposed file name for the current result.
  std::string generate_filename() const;

 private:
  void load(bool light, const std::filesystem::path& path);
  void upload(bool light);
  void finish(uint64_t generation, const PhantomTankOutcome& outcome);
  void refresh_status_text();
  void set_status_text(const std::string& text);
  void status_bar(const std::string& text);
  void message(const std::string& title, const std::string& text, ui::MessageIcon icon);
  void show_results(const imaging::Image& result);
  void set_saving(bool saving);
  void set_loading(bool loading);
  // Enables the buttons as the state allows when no load or save runs.
  void refresh_buttons();
  void finish_load(bool light, const LoadedPicture& loaded);
  void finish_save(const std::string& path, const Status& written);

  PhantomTankView& view_;
  PhantomTankServices services_;
  services::LifeToken life_;
  std::unique_ptr<services::Debouncer> debouncer_;

  imaging::ImagePtr light_image_;
  imaging::ImagePtr dark_image_;
  imaging::ImagePtr result_image_;
  bool generating_ = false;
  bool saving_ = false;
  bool loading_ = false;
  int generations_started_ = 0;
  // Raised by every generation and every clear: an outcome of an older
  // generation (one started before a clear) is not shown.
  uint64_t generation_ = 0;
  std::string status_text_;
};

}  // namespace kelvora::dual_layer
