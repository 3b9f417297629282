#pragma once
// What the dual-layer visual tool does when its buttons are pressed, without
// a widget in sight: the page (phantom_qr/page) shows the widgets and calls
// these handlers; the presenter reads the inputs back through the view,
// keeps the tool's pictures, talks to the user through the dialog service
// (message boxes, file dialogs) and answers through the view (previews,
// counts, status).
//
// The tool in words: type QR content and generate a scan-safe code (or upload
// a ready QR picture), upload a background, press 🎭 and get one grey-plus-
// alpha picture that shows the background (lightened) on a white page and the
// code on a black page, seen three ways with a scan-size judgement and a
// decode pre-check in the status; save it as a PNG that keeps its
// transparency (or, for another extension, as the on-white picture).
//
// Threads: the handlers run on the UI thread. The loading of an uploaded
// picture (decode, conversion, preview), a generation (the composition, the
// scan checks and the previews' pictures) and the writing of a saved file
// run off it, on pictures taken as shared immutable pictures when the button
// is pressed; their outcome comes back through the `to_ui` service. While one
// runs the view is told the tool is busy (it disables the controls that would
// start another and shows progress) and every handler but the character count
// does nothing. Every deferred call carries the presenter's liveness: once the
// presenter is gone a late outcome does nothing, and no worker ever reads the
// presenter itself. Pictures are replaced whole, never edited in place; a new
// upload or code keeps the last result until the next generation or a clear.
// Every refusal and failure leaves the state as it was.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "imaging/image.hpp"
#include "imaging/image_limits.hpp"
#include "services/threads/liveness.hpp"
#include "tools/dual_layer/core/qr_encoder.hpp"
#include "tools/dual_layer/core/qr_canvas.hpp"
#include "tools/dual_layer/core/qr_scan_guard.hpp"
#include "tools/dual_layer/core/tool_dialogs.hpp"
#include "ui/dialogs/dialog_service.hpp"

namespace kelvora::dual_layer {

// Where the page shows a picture or a waiting text.
enum class PreviewSlot { Background, Qr, Result, ResultOnWhite, ResultOnBlack };
// What keeps the tool busy off the UI thread.
enum class PhantomQrJob { Generate, Save, Load };

// The pool's task ids: a newer submission replaces one that has not started.
inline constexpr const char* kPhantomQrGenerateTaskId = "phantom_qr_generation";
inline constexpr const char* kPhantomQrSaveTaskId = "phantom_qr_save";
inline constexpr const char* kPhantomQrLoadTaskId = "phantom_qr_load";

// The page's texts that the presenter puts back.
inline constexpr const char* kBackgroundWaitingText = "未选择背景\n\n点击右侧上传按钮";
inline constexpr const char* kQrWaitingText = "未准备二维码/图片\n\n输入内容生成或上传图片";
inline constexpr const char* kResultWaitingText = "等待生成\n双层效果";
inline constexpr const char* kResultClearedText = "等待生成\n双层二维码";
inline constexpr const char* kOnWhiteWaitingText = "等待生成\n亮色效果";
inline constexpr const char* kOnBlackWaitingText = "等待生成\n暗色效果";
inline constexpr const char* kStatusWaitingText = "💬 等待操作...";

// Bounds of the previews: the two sources (the tool's preview_size) and the three results.
inline constexpr int kSourcePreviewSide = 220;
inline constexpr int kResultPreviewWidth = 150;
inline constexpr int kResultPreviewHeight = 130;

// What the presenter needs of the page's widgets. UI thread.
class PhantomQrView {
 public:
  virtual ~PhantomQrView() = default;
  // The content box's text, without the box's own closing line end.
  virtual std::string qr_content() const = 0;
  virtual void set_char_count(const std::string& text) = 0;
  // The menus' texts: "最高 (H)", "12", "4".
  virtual std::string level_text() const = 0;
  virtual std::string box_size_text() const = 0;
  virtual std::string border_text() const = 0;
  // Shows a picture (already fitted to the slot; grey-plus-alpha pictures are
  // shown on the slot's own colour) and clears the slot's text.
  virtual void show_preview(PreviewSlot slot, const imaging::Image& picture) = 0;
  // Shows a text in the slot without a picture.
  virtual void show_preview_text(PreviewSlot slot, const std::string& text) = 0;
  // The status label and the main window's status bar. Never throws.
  virtual void set_status(const std::string& text) = 0;
  // A job runs off the UI thread (busy) or has come back: the controls that
  // would start another are disabled meanwhile and progress is shown.
  virtual void set_busy(PhantomQrJob /*job*/, bool /*busy*/) {}
};

// What the presenter uses besides the view; each part can be replaced in tests.
struct PhantomQrServices {
  ui::DialogService* dialogs = nullptr;  // message boxes and file dialogs (required)
  std::string dialog_parent;             // Tk path the dialogs belong to ("" for the main window)
  // nullptr: the QR library is missing ("缺少依赖").
  const dual_layer::QrEncoder* encoder = &dual_layer::qr_encoder();
  // Empty: no reader, so no pre-check line.
  QrReaderMaker reader = default_qr_reader();
  // How a picked picture is loaded (required): the module hands in the
  // framework's picture loader.
  LoadPicture load_picture;
  std::function<std::string()> save_folder;  // the save dialog's first folder (default: the home folder)
  std::shared_ptr<Clock> clock;              // default: the system clock
  // Work off the UI thread (default: the shared worker pool; when nothing can
  // be submitted the work runs at once on the UI thread) and the way back
  // (default: the call marshaller).
  SubmitWork submit;
  PostToUi to_ui;
};

// What a generation hands back: the result with its three preview pictures
// and the status text, or the reason there is none.
struct PhantomQrOutcome {
  imaging::ImagePtr result;  // grey plus alpha
  imaging::Image preview, on_white_preview, on_black_preview;
  std::string status;
  std::string failure;  // "" on success
};

class PhantomQrPresenter {
 public:
  PhantomQrPresenter(PhantomQrView& view, PhantomQrServices services);
  // Revokes the liveness every deferred call carries.
  ~PhantomQrPresenter();
  PhantomQrPresenter(const PhantomQrPresenter&) = delete;
  PhantomQrPresenter& operator=(const PhantomQrPresenter&) = delete;

  // ---- handlers (UI thread) ----
  // Key release in the content box: the count of characters (code points).
  void on_qr_content_changed();
  // ⚡ 生成二维码
  void generate_qr();
  // 📤 上传背景图片 / 📤 上传二维码/图片
  void upload_background();
  void upload_qr();
  // The same with the file already chosen (the dialogs' second half): the
  // picture is read off the UI thread and arrives later.
  void load_background(const std::filesystem::path& path);
  void load_qr(const std::filesystem::path& path);
  // 🎭 生成双层视觉图: the work runs off the UI thread.
  void generate_phantom_qr();
  // 💾 保存结果: the dialog here, the writing off the UI thread.
  void save_result();
  // 🧹 清空
  void clear();

  // ---- state ----
  const imaging::ImagePtr& bg_image() const { return bg_image_; }        // RGB
  const imaging::ImagePtr& qr_image() const { return qr_image_; }        // grey
  bool qr_is_generated() const { return qr_is_generated_; }
  const std::string& qr_content_value() const { return qr_content_value_; }
  const std::optional<QrSpec>& qr_spec() const { return qr_spec_; }
  const imaging::ImagePtr& result_image() const { return result_image_; }  // grey plus alpha
  const std::string& last_status() const { return last_status_; }
  // A load, a generation or a save is running off the UI thread.
  bool busy() const { return busy_.has_value(); }

  // "双层二维码_{w}x{h}_{ts}.png": the result's size and the local time.
  std::string generate_filename() const;

  // A copy reduced to fit within bound_w x bound_h keeping the aspect ratio,
  // never enlarged: nearest-neighbour when crisp, else Lanczos.
  static imaging::Image make_preview_thumbnail(const imaging::Image& image, int bound_w, int bound_h, bool crisp);

  // The whole generation (any thread; reads only its arguments): the code
  // laid on a canvas of the background's size, the two tone mappings, the
  // composition, the scan checks and the three preview pictures. Never throws.
  static PhantomQrOutcome compute(const imaging::ImagePtr& background, const imaging::ImagePtr& qr,
                                  const QrSourceInfo& source, const dual_layer::QrEncoder* encoder,
                                  const QrReaderMaker& reader, Clock& clock);
  // Tests only: called at the start of every generation, on the thread that
  // runs it (a test holds it there to watch the window meanwhile). Thread-safe.
  static void set_generation_hook_for_test(std::function<void()> hook);

 private:
  void set_status(const std::string& text);
  void message(const std::string& title, const std::string& text, ui::MessageIcon icon);
  std::optional<std::filesystem::path> ask_open(const std::string& title, const std::string& failure_prefix);
  void update_source_preview(PreviewSlot slot, const imaging::Image& image, bool crisp);
  QrSourceInfo source_info() const;
  void set_busy(std::optional<PhantomQrJob> job);
  void finish_generation(const PhantomQrOutcome& outcome);
  void finish_save(const std::string& path, const Status& written);
  void load(bool background, const std::filesystem::path& path);
  void finish_load(bool background, const std::filesystem::path& path, const LoadedPicture& loaded);

  PhantomQrView& view_;
  PhantomQrServices services_;

  imaging::ImagePtr bg_image_;
  imaging::ImagePtr qr_image_;
  bool qr_is_generated_ = false;
  std::string qr_content_value_;
  std::optional<QrSpec> qr_spec_;
  imaging::ImagePtr result_image_;
  std::string last_status_;
  std::optional<PhantomQrJob> busy_;
  services::LifeToken life_;
};

}  // namespace kelvora::dual_layer
