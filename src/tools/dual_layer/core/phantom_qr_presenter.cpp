/*
 * Turns button presses into stored pictures, a composed result and a saved file, with the slow
 * steps handed to services. Two sources, background and code, are filled independently; a
 * generation needs both, and a save needs the result of a generation. Each slow job follows one
 * pattern: mark busy, take a liveness watch, hand off work that holds its own copies, then return
 * to a finish method that clears busy before anything else. The stored pictures change in those
 * finish methods, in the direct code generation and in the clearing, so a failed job leaves the
 * previous ones in place.
 */
#include "tools/dual_layer/core/phantom_qr_presenter.hpp"

#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "services/files/failure_words.hpp"
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "imaging/resample.hpp"
#include "services/logging/logger.hpp"
#include "services/text/utf8_text.hpp"
#include "tools/dual_layer/core/phantom_tank.hpp"
#include "tools/dual_layer/core/tool_dialogs.hpp"
#include "ui/dialogs/dialog_service.hpp"

namespace kelvora::dual_layer {

namespace {

using imaging::Image;
using imaging::Mode;
using ui::MessageIcon;

// Log tags of the tool's two halves.
constexpr const char* kQrTag = "双层二维码";
constexpr const char* kModuleTag = "双层视觉图模块";
constexpr const char* kPreviewTag = "双层二维码模块";

const ui::FileTypes kImageFileTypes = {{"图片文件", {"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.gif", "*.tiff"}}, {"所有文件", {"*.*"}}};
const ui::FileTypes kSaveFileTypes = {{"PNG文件", {"*.png"}}, {"所有文件", {"*.*"}}};

// Rounds for display: 0.456 becomes "0.46".
std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

// Empty services get their defaults here, so the handlers call them without checking. A null
// encoder is left alone because it has a meaning of its own: code generation reports the missing
// library. The view is held by reference and has to outlive the presenter.
PhantomQrPresenter::PhantomQrPresenter(PhantomQrView& view, PhantomQrServices services)
    : view_(view), services_(std::move(services)) {
  if (!services_.save_folder) services_.save_folder = [] {
    const char* home = std::getenv("HOME");
    // HOME may be unset, and building a string from a null pointer is undefined, hence the empty
    // text.
    return std::string(home ? home : "");
  };
  if (!services_.clock) services_.clock = system_clock();
  if (!services_.submit) services_.submit = submit_to_shared_pool();
  if (!services_.to_ui) services_.to_ui = post_through_marshaller();
}

PhantomQrPresenter::~PhantomQrPresenter() { life_.revoke(); }

// ---------------------------------------------------------------------------
// Small helpers

void PhantomQrPresenter::set_status(const std::string& text) {
  // Stored before the view is asked, so the text is kept even when showing it throws.
  last_status_ = text;
  try {
    view_.set_status(text);
  } catch (...) {
    // The status is a courtesy: a failure to show it changes nothing else.
  }
}

void PhantomQrPresenter::message(const std::string& title, const std::string& text, MessageIcon icon) {
  show_box(services_.dialogs, services_.dialog_parent, title, text, icon);
}

// A failed dialog is reported here under the caller's prefix and then returns nothing, so callers
// only have to stop.
std::optional<std::filesystem::path> PhantomQrPresenter::ask_open(const std::string& title,
                                                                  const std::string& failure_prefix) {
  auto chosen = ask_open_file(services_.dialogs, services_.dialog_parent, title, kImageFileTypes);
  if (!chosen) {
    message("错误", failure_prefix + chosen.error(), MessageIcon::Error);
    return std::nullopt;
  }
  return *chosen;
}

QrSourceInfo PhantomQrPresenter::source_info() const {
  return QrSourceInfo{qr_is_generated_, qr_content_value_, qr_spec_};
}

// Static and free of presenter state, which lets the loader's callback and the generation use it
// off the UI thread. An empty picture gives an empty thumbnail, which the finish methods take to
// mean there is no preview.
Image PhantomQrPresenter::make_preview_thumbnail(const Image& image, int bound_w, int bound_h, bool crisp) {
  if (image.empty()) return {};
  const auto [w, h] = imaging::thumbnail_size(image.width(), image.height(), bound_w, bound_h);
  if (w == image.width() && h == image.height()) return image.clone();
  // Nearest-neighbour invents no intermediate greys, so the edges between black and white modules
  // stay hard.
  if (crisp) return imaging::resize(image, w, h, imaging::Filter::Nearest);
  // A large picture is first averaged down by a whole factor, to no less than
  // twice the preview's size, and only then resampled with Lanczos: the
  // thumbnail of a 24-megapixel result costs tens of milliseconds instead of
  // hundreds, and at this size the two steps look the same as one.
  const int factor = std::min(image.width() / w, image.height() / h) / 2;
  // Whole-number division makes the factor at least 2 only from a fourfold reduction on. For
  // 6000x4000 fitted to 150x100 both ratios are 40, so the factor is 20 and the box step gives
  // 300x200. At a ratio of 3 the factor is 1 and Lanczos does it all.
  if (factor < 2) return imaging::resize(image, w, h, imaging::Filter::Lanczos);
  // The division rounds up so that a remainder never costs a pixel, and the maximum keeps this
  // step from going below the final size.
  const Image reduced = imaging::resize(image, std::max(w, (image.width() + factor - 1) / factor),
                                        std::max(h, (image.height() + factor - 1) / factor), imaging::Filter::Box);
  return imaging::resize(reduced, w, h, imaging::Filter::Lanczos);
}

// A preview that fails is only logged: the caller has already stored the picture, and it stays
// usable.
void PhantomQrPresenter::update_source_preview(PreviewSlot slot, const Image& image, bool crisp) {
  try {
    view_.show_preview(slot, make_preview_thumbnail(image, kSourcePreviewSide, kSourcePreviewSide, crisp));
  } catch (const std::exception& e) {
    services::warning(std::string("更新预览失败: ") + e.what(), kQrTag);
  }
}

// An empty job means idle. The field changes before the view is told, so the handlers' busy checks
// hold even if the view throws, and the old job is switched off before the new one is switched on.
void PhantomQrPresenter::set_busy(std::optional<PhantomQrJob> job) {
  const std::optional<PhantomQrJob> was = busy_;
  busy_ = job;
  try {
    if (was) view_.set_busy(*was, false);
    if (job) view_.set_busy(*job, true);
  } catch (const std::exception& e) {
    services::warning(std::string("更新界面状态失败: ") + e.what(), kModuleTag);
  }
}

std::string PhantomQrPresenter::generate_filename() const {
  // With no result yet the name carries 0x0.
  const int w = result_image_ ? result_image_->width() : 0, h = result_image_ ? result_image_->height() : 0;
  return "双层二维码_" + std::to_string(w) + "x" + std::to_string(h) + "_" + file_time_stamp(services_.clock->wall_time()) +
         ".png";
}

// ---------------------------------------------------------------------------
// Handlers

void PhantomQrPresenter::on_qr_content_changed() {
  // Counts the raw text, surrounding whitespace included, in code points rather than bytes: "二维码"
  // is 3, not 9. Text that can't be counted leaves the old count on show.
  try {
    view_.set_char_count(std::to_string(services::decode_utf8(view_.qr_content()).size()) + " 字符");
  } catch (...) {
  }
}

void PhantomQrPresenter::generate_qr() {
  if (busy_) return;
  // Whitespace around the content is not encoded, and content made only of whitespace is refused
  // as empty.
  const std::string content = services::strip_whitespace(view_.qr_content());
  if (content.empty()) {
    message("提示", "请先输入二维码内容", MessageIcon::Warning);
    return;
  }
  on_qr_content_changed();
  if (!services_.encoder) {
    message("缺少依赖",
            "未找到二维码编码库 libqrencode，无法生成二维码。\n请安装后重试（Debian/Ubuntu：sudo apt install libqrencode4）。",
            MessageIcon::Error);
    return;
  }
  // The menu texts go in as they are; the builder interprets them and its error text is what the
  // user sees. Nothing is stored until it succeeds, so the previous code survives a failure.
  auto qr = build_scan_safe_qr_image(*services_.encoder, content, view_.level_text(), view_.box_size_text(),
                                     view_.border_text());
  if (!qr) {
    services::error("生成二维码失败: " + qr.error(), kQrTag);
    message("错误", "生成二维码失败:\n" + qr.error(), MessageIcon::Error);
    return;
  }
  // A new picture object replaces the old one, so any holder of the earlier pointer keeps its
  // pixels. Only the image is moved out; the spec is still read below.
  qr_image_ = std::make_shared<const Image>(std::move(qr->image));
  // The flag, the text and the spec describe the same picture and must change together with it,
  // since the scan checks receive them as one record.
  qr_is_generated_ = true;
  qr_content_value_ = content;
  qr_spec_ = qr->spec;
  update_source_preview(PreviewSlot::Qr, *qr_image_, true);
  const std::string modules = std::to_string(qr_spec_->modules);
  set_status("二维码生成成功：" + modules + "x" + modules + "模块，" + dual_layer::qr_level_letter(qr_spec_->level) +
             "级纠错，静区" + std::to_string(qr_spec_->border) + "格");
}

void PhantomQrPresenter::upload_background() {
  // Tested before the dialog opens; the load tests again because it can also be called directly
  // with a path.
  if (busy_) return;
  if (auto path = ask_open("选择背景图片", "加载背景失败:\n")) load_background(*path);
}

void PhantomQrPresenter::upload_qr() {
  if (busy_) return;
  if (auto path = ask_open("选择二维码/图片", "加载二维码/图片失败:\n")) load_qr(*path);
}

void PhantomQrPresenter::load_background(const std::filesystem::path& path) { load(true, path); }
void PhantomQrPresenter::load_qr(const std::filesystem::path& path) { load(false, path); }

void PhantomQrPresenter::load(bool background, const std::filesystem::path& path) {
  if (busy_) return;
  std::function<Image(Image)> prepare;
  if (background) {
    // An alpha channel is dropped, not composited: transparent areas keep their stored colour.
    prepare = [](Image image) { return image.mode == Mode::RGB ? std::move(image) : imaging::convert(image, Mode::RGB); };
  } else {
    // The grey picture may share its pixels with the input when no conversion was needed.
    // Comparing the data pointers detects that, and the clone then gives the stored picture a
    // buffer of its own.
    prepare = [](Image image) {
      Image grey = as_grey(image);
      return grey.mat.data == image.mat.data ? grey.clone() : grey;
    };
  }
  // Set before the hand-off: if the loader called back before returning, setting it afterwards
  // would leave the tool busy for good.
  set_busy(PhantomQrJob::Load);
  const services::LifeWatch watch = life_.watch();
  // Arguments run in order of use: the path, the conversion, the preview maker, then the
  // completion. The preview is smooth for a background and crisp for a code.
  services_.load_picture(
      path,
      std::move(prepare),
      [background](const Image& picture) {
        return make_preview_thumbnail(picture, kSourcePreviewSide, kSourcePreviewSide, !background);
      },
      [this, watch, background, path](const LoadedPicture& loaded) {
        // The captured presenter pointer is touched only once the pin is obtained, and the pin is
        // held until the finish method returns.
        if (auto pin = watch.pin()) finish_load(background, path, loaded);
      });
}

void PhantomQrPresenter::finish_load(bool background, const std::filesystem::path& path, const LoadedPicture& loaded) {
  // Cleared first, so every return below leaves the tool idle and the error box opens with busy
  // already off.
  set_busy(std::nullopt);
  if (!loaded.picture) {
    message("错误", std::string(background ? "加载背景失败:\n" : "加载二维码/图片失败:\n") + loaded.failure,
            MessageIcon::Error);
    return;
  }
  if (background) {
    bg_image_ = loaded.picture;
  } else {
    qr_image_ = loaded.picture;
    // An uploaded picture has no known text or module layout. Keeping those of an earlier
    // generated code would make the scan checks judge the wrong code.
    qr_is_generated_ = false;
    qr_content_value_.clear();
    qr_spec_.reset();
  }
  const PreviewSlot slot = background ? PreviewSlot::Background : PreviewSlot::Qr;
  try {
    // A missing preview is turned into an exception so that it shares the warning below with a
    // view that fails to show one. The picture counts as loaded either way.
    if (loaded.preview.empty()) throw std::runtime_error(loaded.preview_failure);
    view_.show_preview(slot, loaded.preview);
  } catch (const std::exception& e) {
    services::warning(std::string("更新预览失败: ") + e.what(), kQrTag);
  }
  set_status((background ? "已加载背景: " : "已加载二维码/图片: ") + path.filename().string());
}

namespace {
// The hook is set on one thread and read on the one that runs a generation, hence the lock.
std::mutex g_generation_hook_mu;
std::function<void()> g_generation_hook;
}  // namespace

void PhantomQrPresenter::set_generation_hook_for_test(std::function<void()> hook) {
  std::lock_guard lk(g_generation_hook_mu);
  g_generation_hook = std::move(hook);
}

// Failures come back as a null result with a reason, which is what the finish method tests. A
// preview failure alone does not count as one.
PhantomQrOutcome PhantomQrPresenter::compute(const imaging::ImagePtr& bg, const imaging::ImagePtr& qr,
                                             const QrSourceInfo& source, const dual_layer::QrEncoder* encoder,
                                             const QrReaderMaker& reader, Clock& clock) {
  std::function<void()> hook;
  {
    // Copied under the lock and called after it is released, so a hook that blocks does not also
    // block whoever wants to replace it.
    std::lock_guard lk(g_generation_hook_mu);
    hook = g_generation_hook;
  }
  if (hook) hook();
  PhantomQrOutcome out;
  try {
    const double start = clock.now();
    // The size line reads the canvas; it is timed apart, as the reported time
    // covers only the composition and the previews.
    Image canvas = compose_qr_canvas_for_background(*qr, bg->width(), bg->height());
    const double size_start = clock.now();
    // Has to run before the canvas is released below.
    const std::string size_line = scan_size_message(canvas, source, encoder);
    const double size_seconds = clock.now() - size_start;
    // Each intermediate picture is let go as soon as the next step has it:
    // a 24-megapixel run stays within a few bytes a pixel.
    Image dark = PhantomTankCore::dark_process(canvas);
    canvas = Image();
    Image light = PhantomTankCore::light_process(*bg);
    Image result = PhantomTankCore::generate_phantom_tank(light, dark);
    light = Image();
    dark = Image();
    // Laid on black at full size, because both the preview and the decode pre-check read it. It is
    // made before the move on the next line; from there on the result is reached through the
    // outcome.
    const Image over_black = shown_over_page(result, 0);
    out.result = std::make_shared<const Image>(std::move(result));
    // The inner try confines a preview failure: the composed picture and its status are still
    // delivered, with some previews left empty.
    try {
      out.preview = make_preview_thumbnail(*out.result, kResultPreviewWidth, kResultPreviewHeight, false);
      // The on-white preview is the saved picture laid on white, then reduced.
      // Reducing first would blend the grey and the alpha of neighbouring
      // pixels apart, and where the code's modules meet the alpha jumps: the
      // page would show a pale outline of the code that the file never shows.
      out.on_white_preview = make_preview_thumbnail(shown_over_page(*out.result, 255), kResultPreviewWidth,
                                                    kResultPreviewHeight, false);
      // Crisp, unlike the other two, since this is the view in which the code shows.
      out.on_black_preview = make_preview_thumbnail(over_black, kResultPreviewWidth, kResultPreviewHeight, true);
    } catch (const std::exception& e) {
      services::warning(std::string("更新结果预览失败: ") + e.what(), kPreviewTag);
    }
    // With a start at 10.0, 0.3 spent on the size line and now at 11.0, this gives 0.70. The
    // pre-check comes later and is not counted either.
    const double seconds = clock.now() - start - size_seconds;

    out.status = "双层二维码生成完成，用时 " + two_decimals(seconds) + "s\n同时显示三种预览效果";
    if (!size_line.empty()) out.status += "\n" + size_line;
    // Reads the full-size picture, not the thumbnail, whose reduction could lose modules. An empty
    // answer adds no line.
    const std::string precheck = build_scan_precheck_message(over_black, source, reader);
    if (!precheck.empty()) out.status += "\n" + precheck;
  } catch (const std::exception& e) {
    // The pre-check can throw after the result was stored; without this reset the outcome would
    // carry both a picture and a failure.
    out.result.reset();
    out.failure = e.what();
  } catch (...) {
    out.result.reset();
    out.failure = "未知错误";
  }
  return out;
}

void PhantomQrPresenter::generate_phantom_qr() {
  if (busy_) return;
  if (!bg_image_ || !qr_image_) {
    message("提示", "请先准备背景与二维码", MessageIcon::Warning);
    return;
  }
  // The worker gets the pictures, the code's record and the services it
  // reads, never the presenter.
  const auto bg = bg_image_;
  const auto qr = qr_image_;
  const QrSourceInfo source = source_info();
  const dual_layer::QrEncoder* encoder = services_.encoder;
  const QrReaderMaker reader = services_.reader;
  const std::shared_ptr<Clock> clock = services_.clock;
  // Busy is set before submitting, so a second press can't start another run. Both ways out,
  // pooled or immediate, end in the finish method that clears it.
  set_busy(PhantomQrJob::Generate);
  const services::LifeWatch watch = life_.watch();
  auto to_ui = services_.to_ui;
  auto work = [bg, qr, source, encoder, reader, clock]() -> std::any {
    return compute(bg, qr, source, encoder, reader, *clock);
  };
  // Does no presenter work itself: it copies the outcome and posts it to the UI, where the
  // liveness is tested just before use.
  auto done = [this, watch, to_ui](const std::any& value) {
    // The pointer form of the cast yields null for a value of another type instead of throwing.
    // The empty outcome then has no result and is reported as a failure.
    const auto* outcome = std::any_cast<PhantomQrOutcome>(&value);
    PhantomQrOutcome copy = outcome ? *outcome : PhantomQrOutcome{};
    if (!outcome) copy.failure = "没有结果";
    to_ui([this, watch, copy = std::move(copy)] {
      if (auto pin = watch.pin()) finish_generation(copy);
    });
  };
  bool submitted = false;
  try {
    // A submission that throws counts as one that was refused.
    submitted = services_.submit(kPhantomQrGenerateTaskId, work, done);
  } catch (...) {
  }
  // Without the pool the work runs here and now, as it did before there was one.
  if (!submitted) finish_generation(compute(bg, qr, source, encoder, reader, *clock));
}

void PhantomQrPresenter::finish_generation(const PhantomQrOutcome& outcome) {
  set_busy(std::nullopt);
  if (!outcome.result) {
    services::error("合成失败: " + outcome.failure, kModuleTag);
    message("错误", "生成双层二维码失败:\n" + outcome.failure, MessageIcon::Error);
    return;
  }
  result_image_ = outcome.result;
  try {
    // An empty preview is skipped, so its slot keeps what it showed before.
    if (!outcome.preview.empty()) view_.show_preview(PreviewSlot::Result, outcome.preview);
    if (!outcome.on_white_preview.empty()) view_.show_preview(PreviewSlot::ResultOnWhite, outcome.on_white_preview);
    if (!outcome.on_black_preview.empty()) view_.show_preview(PreviewSlot::ResultOnBlack, outcome.on_black_preview);
  } catch (const std::exception& e) {
    services::warning(std::string("更新结果预览失败: ") + e.what(), kPreviewTag);
  }
  set_status(outcome.status);
}

void PhantomQrPresenter::save_result() {
  if (busy_) return;
  if (!result_image_) {
    message("提示", "没有可保存的结果", MessageIcon::Warning);
    return;
  }
  // The shared pointer goes along to the writer and keeps these pixels alive until the file is
  // written.
  const auto result = result_image_;
  auto chosen = ask_save_path(services_.dialogs, services_.dialog_parent,
                              {"保存双层二维码", kSaveFileTypes, generate_filename(), services_.save_folder()});
  if (!chosen) {
    message("错误", "保存失败:\n" + chosen.error(), MessageIcon::Error);
    return;
  }
  if (!*chosen) return;  // cancelled
  // Two layers are unwrapped: the outer one tells whether the dialog worked, the inner one whether
  // a path was picked.
  const std::string path = **chosen;
  set_busy(PhantomQrJob::Save);
  const services::LifeWatch watch = life_.watch();
  write_dual_layer_picture_on_worker(services_.submit, services_.to_ui, kPhantomQrSaveTaskId, result, path,
                                     [this, watch, path](const Status& written) {
                                       if (auto pin = watch.pin()) finish_save(path, written);
                                     });
}

void PhantomQrPresenter::finish_save(const std::string& path, const Status& written) {
  set_busy(std::nullopt);
  if (!written) {
    // The log gets the raw message, while the box shows it put into words for the user.
    services::error("保存失败", "双层图", std::nullopt, {{"detail", written.message}});
    message("错误", "保存失败:\n" + services::failure_words(written), MessageIcon::Error);
    return;
  }
  message("成功", "已保存到:\n" + path, MessageIcon::Info);
  // Only the file name is logged, without its folder.
  services::log_user_action("保存双层二维码", std::filesystem::path(path).filename().string());
}

void PhantomQrPresenter::clear() {
  // A job still running would deliver its picture after the clearing and bring back what was just
  // removed.
  if (busy_) return;
  bg_image_.reset();
  qr_image_.reset();
  qr_content_value_.clear();
  qr_spec_.reset();
  result_image_.reset();
  qr_is_generated_ = false;
  try {
    // The state is already reset at this point, so a view that throws costs only the remaining
    // texts. The result slot has its own text for the cleared state.
    view_.show_preview_text(PreviewSlot::Background, kBackgroundWaitingText);
    view_.show_preview_text(PreviewSlot::Qr, kQrWaitingText);
    view_.show_preview_text(PreviewSlot::Result, kResultClearedText);
    view_.show_preview_text(PreviewSlot::ResultOnWhite, kOnWhiteWaitingText);
    view_.show_preview_text(PreviewSlot::ResultOnBlack, kOnBlackWaitingText);
  } catch (const std::exception& e) {
    services::warning(std::string("更新结果预览失败: ") + e.what(), kPreviewTag);
  }
  set_status("已清空");
}

}  // namespace kelvora::dual_layer
