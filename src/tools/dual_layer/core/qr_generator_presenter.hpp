#pragma once
// What the QR code generator does when its buttons are pressed, without a
// widget in sight: a QR code of the user's text or URL pasted, quiet zone
// included, in the middle of the user's background darkened to 30 %, with a
// scan report (the size rule and the decode pre-check of the scan guard).
// The page (qr_generator/page) shows the widgets and calls the handlers; the
// presenter reads the inputs back through the view, keeps the two pictures,
// talks to the user through the dialog service and answers through the view.
//
// Threads: the handlers run on the UI thread; a generation, pre-check
// included, runs inside its handler. The loading of an uploaded background
// (decode, conversion, preview) and the writing of a saved file run on the
// worker pool on the path or the result taken when the button is pressed, and
// come back through the `to_ui` service; while one runs the view is told the
// tool is busy (the buttons are disabled, progress is shown) and the handlers
// do nothing (a second upload is refused, not queued). Every deferred call
// carries the presenter's liveness: once the presenter is gone a late outcome
// does nothing. The
// pictures are replaced whole, never edited in place, so the module can hand
// the held result to a render snapshot. A refusal or failure keeps the
// earlier result (still savable).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "imaging/image.hpp"
#include "imaging/image_limits.hpp"
#include "services/threads/liveness.hpp"
#include "tools/dual_layer/core/qr_encoder.hpp"
#include "tools/dual_layer/core/qr_scan_guard.hpp"
#include "tools/dual_layer/core/tool_dialogs.hpp"
#include "ui/dialogs/dialog_service.hpp"

namespace kelvora::dual_layer {

// The content box's first text: real text the user replaces, refused like empty content.
inline constexpr const char* kQrGeneratorPrefill = "请输入文字或URL...";
inline constexpr const char* kQrGeneratorStartStatus = "📝 请输入二维码内容并上传背景图";
inline constexpr const char* kQrGeneratorButtonText = "📱 生成二维码";
inline constexpr const char* kQrGeneratorBusyText = "🔄 生成中...";
inline constexpr const char* kQrGeneratorBackgroundWaiting = "点击下方按钮\n上传背景图片";
inline constexpr const char* kQrGeneratorResultWaiting = "等待生成\n二维码";
// The closing advice of an unsafe size: here a larger box size does help, up to the limit.
inline constexpr const char* kQrGeneratorTailHint = "也可以把二维码尺寸调大（受背景短边 60% 上限限制）";
// Side of the two previews.
inline constexpr int kQrGeneratorPreviewSide = 200;
// The background's brightness under the code, and the code's largest share of the shorter side.
inline constexpr float kQrGeneratorDarkening = 0.3f;
inline constexpr double kQrGeneratorSizeLimit = 0.6;
// Slider ranges (whole values).
inline constexpr int kQrBoxSizeMin = 8, kQrBoxSizeMax = 30, kQrBoxSizeDefault = 12;
inline constexpr int kQrBorderMin = 4, kQrBorderMax = 10, kQrBorderDefault = 4;

// The picture as a viewer sees it darkened: every channel value times 0.3 in
// single precision, fractions dropped (white becomes 76, black stays 0).
imaging::Image darken_background(const imaging::Image& rgb, float factor = kQrGeneratorDarkening);

// A code laid on a background.
struct CodeOnBackground {
  imaging::Image image;  // RGB, the background's size
  int code_width = 0;    // pixel width of the pasted code, quiet zone included
  int code_height = 0;
  int x = 0, y = 0;      // where its top-left corner sits
};
// The code (RGB) pasted opaque in the middle of the darkened background (RGB).
// A code wider or taller than 60 % of the background's shorter side is shrunk
// to it with nearest-neighbour sampling (its modules stay pure black and
// white); a smaller code keeps its own size. Throws when the code would
// shrink to nothing.
CodeOnBackground paste_code_on_background(const imaging::Image& darkened, const imaging::Image& code);

// The scan report of a finished picture, one or two lines: the size rule for
// the pasted width (quiet zone included) and the pre-check of reading the
// picture back ("" without a reader: no second line).
std::string qr_generator_scan_note(const std::string& content, int modules, int code_width, int border,
                                   const imaging::Image& result, const dual_layer::QrEncoder* encoder,
                                   const QrReaderMaker& reader);

enum class QrGeneratorSlot { Background, Result };
// What keeps the tool busy off the UI thread.
enum class QrGeneratorJob { Load, Save };
// The pool's task ids.
inline constexpr const char* kQrGeneratorLoadTaskId = "qr_generator_load";
inline constexpr const char* kQrGeneratorSaveTaskId = "qr_generator_save";

// What the presenter needs of the page's widgets. UI thread.
class QrGeneratorView {
 public:
  virtual ~QrGeneratorView() = default;
  // The content box's text (without the box's own closing line end).
  virtual std::string qr_content() const = 0;
  // The level menu's text ("最高 (H)") and the two sliders' values.
  virtual std::string level_text() const = 0;
  virtual double box_size() const = 0;
  virtual double border() const = 0;
  // A picture already fitted to the preview, or a text in its place.
  virtual void show_preview(QrGeneratorSlot slot, const imaging::Image& picture) = 0;
  virtual void show_preview_text(QrGeneratorSlot slot, const std::string& text) = 0;
  // The page's own status line (not the main window's status bar).
  virtual void set_status(const std::string& text) = 0;
  virtual void set_generate_button(const std::string& text, bool enabled) = 0;
  virtual void set_save_enabled(bool enabled) = 0;
  // A job runs off the UI thread (busy) or has come back: the upload button is
  // disabled and progress is shown meanwhile (the presenter sets the other two).
  virtual void set_busy(QrGeneratorJob /*job*/, bool /*busy*/) {}
};

// What the presenter uses besides the view; each part can be replaced in tests.
struct QrGeneratorServices {
  ui::DialogService* dialogs = nullptr;  // message boxes and file dialogs (required)
  std::string dialog_parent;             // "" for the main window
  const dual_layer::QrEncoder* encoder = &dual_layer::qr_encoder();
  QrReaderMaker reader = default_qr_reader();  // empty: no pre-check line
  // How a picked picture is loaded (required): the module hands in the
  // framework's picture loader.
  LoadPicture load_picture;
  std::shared_ptr<Clock> clock;  // default: the system clock (the file name's time)
  // Work off the UI thread (default: the shared worker pool; when nothing can
  // be submitted the work runs at once on the UI thread) and the way back
  // (default: the call marshaller).
  SubmitWork submit;
  PostToUi to_ui;
};

class QrGeneratorPresenter {
 public:
  QrGeneratorPresenter(QrGeneratorView& view, QrGeneratorServices services);
  // Revokes the liveness every deferred call carries.
  ~QrGeneratorPresenter();
  QrGeneratorPresenter(const QrGeneratorPresenter&) = delete;
  QrGeneratorPresenter& operator=(const QrGeneratorPresenter&) = delete;

  // ---- handlers (UI thread) ----
  // 📁 上传背景图片, and its second half with the file chosen (the picture is
  // read off the UI thread and arrives later).
  void upload_background();
  void load_background(const std::filesystem::path& path);
  // 📱 生成二维码
  void generate_qr();
  // 💾 保存结果: the dialog here, the writing off the UI thread.
  void export_result();

  // ---- state ----
  const imaging::ImagePtr& background_image() const { return background_image_; }  // RGB
  const imaging::ImagePtr& result_image() const { return result_image_; }          // RGB
  const std::string& last_status() const { return last_status_; }
  // A load or a save is running off the UI thread.
  bool busy() const { return busy_.has_value(); }
  // Where the last good generation put the code.
  const CodeOnBackground* last_placement() const { return placement_ ? &*placement_ : nullptr; }
  int last_modules() const { return last_modules_; }

  // "二维码_{ts}.png" with the local time.
  std::string generate_filename() const;
  // The preview of a picture: reduced to fit 200 x 200 (sides truncated),
  // never enlarged; nearest-neighbour when crisp, else Lanczos. Throws when a
  // side would shrink to nothing.
  static imaging::Image preview_of(const imaging::Image& image, bool crisp);

 private:
  void set_status(const std::string& text);
  void message(const std::string& title, const std::string& text, ui::MessageIcon icon);
  void show_preview(QrGeneratorSlot slot, const imaging::Image& image, bool crisp, const std::string& title);
  void set_busy(std::optional<QrGeneratorJob> job);
  void finish_load(const std::filesystem::path& path, const LoadedPicture& loaded);
  void finish_export(const std::string& path, const Status& written);

  QrGeneratorView& view_;
  QrGeneratorServices services_;
  imaging::ImagePtr background_image_;
  imaging::ImagePtr result_image_;
  std::optional<CodeOnBackground> placement_;  // its image is dropped; the place is kept
  int last_modules_ = 0;
  std::string last_status_;
  std::optional<QrGeneratorJob> busy_;
  services::LifeToken life_;
};

}  // namespace kelvora::dual_layer
