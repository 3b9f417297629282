/*
 * Runs the user's three actions of putting a QR code on a darkened background: load a picture,
 * generate, save. Loading and saving are handed to services and report back through callbacks,
 * while generating runs to its end inside the call. Generating needs a loaded background and
 * saving needs a generated result, and busy_ turns new actions away while a load or save is under
 * way. Callbacks that touch the presenter first pin its life, since it may be destroyed before
 * they arrive. Load, encoding and write failures are logged and shown in a box.
 */
#include "tools/dual_layer/core/qr_generator_presenter.hpp"

#include <opencv2/core.hpp>

#include <array>
#include <stdexcept>

#include "services/files/failure_words.hpp"
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "imaging/resample.hpp"
#include "services/logging/logger.hpp"
#include "services/text/utf8_text.hpp"
#include "tools/dual_layer/core/qr_canvas.hpp"
#include "tools/dual_layer/core/tool_dialogs.hpp"

namespace kelvora::dual_layer {

namespace {

using imaging::Image;
using imaging::Mode;
using ui::MessageIcon;

constexpr const char* kTag = "二维码生成";

const ui::FileTypes kUploadFileTypes = {{"图片文件", {"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.webp"}},
                                        {"所有文件", {"*.*"}}};
const ui::FileTypes kSaveFileTypes = {{"PNG图片", {"*.png"}}, {"JPEG图片", {"*.jpg"}}, {"所有文件", {"*.*"}}};

}  // namespace

Image darken_background(const Image& rgb, float factor) {
  // One table of 256 values: the product is taken in single precision and
  // truncated, so 255 gives 76 and 10 gives 3 (double precision would give 2).
  cv::Mat table(1, 256, CV_8U);
  for (int v = 0; v < 256; ++v) {
    const float product = factor * static_cast<float>(v);
    // The product is limited before the cast because converting a float outside 0..255 to uint8_t
    // is undefined.
    table.at<uint8_t>(v) = product <= 0.0f ? 0 : product >= 255.0f ? 255 : static_cast<uint8_t>(product);
  }
  Image out;
  out.mode = rgb.mode;
  // A one-channel table is applied to each channel of the picture alike. The input must have 8-bit
  // channels, and it is not changed.
  cv::LUT(rgb.mat, table, out.mat);
  return out;
}

CodeOnBackground paste_code_on_background(const Image& darkened, const Image& code) {
  CodeOnBackground out;
  const int bw = darkened.width(), bh = darkened.height();
  // The limit is a fraction of the background's shorter side. Codes within it keep their size,
  // larger ones are shrunk, and none is enlarged: with a limit of 300, a 600 pixel code is scaled
  // by 0.5.
  const double limit = kQrGeneratorSizeLimit * std::min(bw, bh);
  Image fitted = code;
  if (code.width() > limit || code.height() > limit) {
    const double scale = limit / std::max(code.width(), code.height());
    const int w = static_cast<int>(code.width() * scale), h = static_cast<int>(code.height() * scale);
    // On a tiny background the truncated side can reach 0, which cannot be resized. generate_qr
    // catches this and shows the text to the user.
    if (w <= 0 || h <= 0) throw std::runtime_error("背景图片太小，放不下二维码");
    fitted = imaging::resize(code, w, h, imaging::Filter::Nearest);
  }
  out.code_width = fitted.width();
  out.code_height = fitted.height();
  // Integer division leaves an odd spare pixel on the right, and likewise at the bottom.
  out.x = (bw - fitted.width()) / 2;
  out.y = (bh - fitted.height()) / 2;
  out.image = darkened.clone();
  // The rectangle is a view into the cloned picture, so the copy lands in out.image. Both pictures
  // need the same channel count, hence the RGB conversion of the code in generate_qr.
  fitted.mat.copyTo(out.image.mat(cv::Rect(out.x, out.y, fitted.width(), fitted.height())));
  return out;
}

std::string qr_generator_scan_note(const std::string& content, int modules, int code_width, int border,
                                   const Image& result, const dual_layer::QrEncoder* encoder,
                                   const QrReaderMaker& reader) {
  // code_width is the pasted width with the quiet zone included, so any shrinking counts. A 492
  // pixel code of 33 modules with border 4 spans 41 modules, 12 pixels each.
  const double px = module_px_from_size(code_width, modules, border);
  ScanAdviceInput input;
  input.content_length = services::decode_utf8(content).size();
  input.content = content;
  input.available_qr_width = code_width;
  input.border = border;
  input.tail_hint = kQrGeneratorTailHint;
  input.encoder = encoder;
  const ScanSafetyReport report = evaluate_module_px(px, input);
  if (!report.safe) services::warning("二维码可能扫不出（每模块 " + format_one_decimal(report.module_px) + "px）", kTag);
  std::string note = scan_size_line(report);
  // Without a reading result the note keeps only its size line. Otherwise one more line tells
  // apart an unreadable picture, other content and a match.
  if (const auto decoded = decode_qr(result, reader)) {
    if (decoded->empty())
      note += "\n扫码预检未通过：这张成品图本机解不出，建议按上面的建议调整";
    else if (!content.empty() && *decoded != content)
      note += "\n扫码预检：识别到的内容与输入不一致，请重新生成";
    else
      note += "\n扫码预检通过";
  }
  return note;
}

QrGeneratorPresenter::QrGeneratorPresenter(QrGeneratorView& view, QrGeneratorServices services)
    : view_(view), services_(std::move(services)) {
  // Only services left empty get a default. The encoder stays as given, and generate_qr reports a
  // missing one.
  if (!services_.clock) services_.clock = system_clock();
  if (!services_.submit) services_.submit = submit_to_shared_pool();
  if (!services_.to_ui) services_.to_ui = post_through_marshaller();
}

// Load and save callbacks hold a plain pointer to the presenter. Revoking its life makes their
// later pin fail, so they leave the destroyed object alone.
QrGeneratorPresenter::~QrGeneratorPresenter() { life_.revoke(); }

void QrGeneratorPresenter::set_busy(std::optional<QrGeneratorJob> job) {
  const std::optional<QrGeneratorJob> was = busy_;
  // The state changes before the view is touched, so busy_ is right even if a view call throws and
  // the remaining updates are skipped.
  busy_ = job;
  try {
    view_.set_generate_button(kQrGeneratorButtonText, !job);
    // Saving is possible only when no job runs and a result exists, so the end of a load does not
    // enable it too early.
    view_.set_save_enabled(!job && result_image_);
    if (was) view_.set_busy(*was, false);
    if (job) view_.set_busy(*job, true);
  } catch (...) {
  }
}

void QrGeneratorPresenter::set_status(const std::string& text) {
  last_status_ = text;
  try {
    view_.set_status(text);
  } catch (...) {
    // The status is a courtesy: a failure to show it changes nothing else.
  }
}

void QrGeneratorPresenter::message(const std::string& title, const std::string& text, MessageIcon icon) {
  show_box(services_.dialogs, services_.dialog_parent, title, text, icon);
}

Image QrGeneratorPresenter::preview_of(const Image& image, bool crisp) {
  const double side = kQrGeneratorPreviewSide;
  // The cap of 1.0 means small pictures are never enlarged. With a side of 300, a 1200 x 600
  // picture is scaled by 0.25 to 300 x 150.
  const double scale = std::min({side / image.width(), side / image.height(), 1.0});
  const int w = static_cast<int>(image.width() * scale), h = static_cast<int>(image.height() * scale);
  // A very flat picture can lose a whole side: with a side of 300, 6000 x 10 gives a height of
  // 0.5, truncated to 0. Callers treat this as a failed preview, not a failed picture.
  if (w <= 0 || h <= 0) throw std::runtime_error("预览尺寸为 0");
  if (w == image.width() && h == image.height()) return image;
  // Nearest-neighbour keeps module edges hard in a code, while Lanczos suits a photographic
  // background.
  return imaging::resize(image, w, h, crisp ? imaging::Filter::Nearest : imaging::Filter::Lanczos);
}

void QrGeneratorPresenter::show_preview(QrGeneratorSlot slot, const Image& image, bool crisp,
                                        const std::string& title) {
  try {
    view_.show_preview(slot, preview_of(image, crisp));
  } catch (const std::exception& e) {
    services::warning(std::string("预览显示失败: ") + e.what(), kTag);
    // The replacement text goes through the same view and can fail too. That second failure is
    // dropped so that a preview never stops the action that asked for it.
    try {
      view_.show_preview_text(slot, title + "\n预览失败");
    } catch (...) {
    }
  }
}

std::string QrGeneratorPresenter::generate_filename() const {
  return "二维码_" + file_time_stamp(services_.clock->wall_time()) + ".png";
}

void QrGeneratorPresenter::upload_background() {
  if (busy_) return;
  auto chosen = ask_open_file(services_.dialogs, services_.dialog_parent, "选择背景图片", kUploadFileTypes);
  // The answer has two layers: a failed result is a dialog error, while a successful result with
  // nothing in it is a cancelled dialog and ends silently.
  if (!chosen) {
    services::error("背景图片上传失败: " + chosen.error(), kTag);
    message("错误", "背景图片上传失败:\n" + chosen.error(), MessageIcon::Error);
    return;
  }
  if (*chosen) load_background(**chosen);
}

void QrGeneratorPresenter::load_background(const std::filesystem::path& path) {
  if (busy_) return;
  // Set before the load is handed over, so further actions are refused until finish_load clears
  // it.
  set_busy(QrGeneratorJob::Load);
  const services::LifeWatch watch = life_.watch();
  // The conversion and preview functions capture nothing and do not touch the presenter. Only the
  // last callback does, and it holds the pin while finish_load runs.
  services_.load_picture(
      path,
      // An alpha channel is dropped, not composited: transparent areas keep their stored colour.
      [](Image image) { return image.mode == Mode::RGB ? std::move(image) : imaging::convert(image, Mode::RGB); },
      [](const Image& picture) { return preview_of(picture, false); },
      [this, watch, path](const LoadedPicture& loaded) {
        if (auto pin = watch.pin()) finish_load(path, loaded);
      });
}

void QrGeneratorPresenter::finish_load(const std::filesystem::path& path, const LoadedPicture& loaded) {
  // Cleared before the outcome is examined, so the failure path also gives the buttons back. After
  // a failed load the previous background stays in use.
  set_busy(std::nullopt);
  if (!loaded.picture) {
    services::error("背景图片上传失败: " + loaded.failure, kTag);
    message("错误", "背景图片上传失败:\n" + loaded.failure, MessageIcon::Error);
    return;
  }
  background_image_ = loaded.picture;
  try {
    // The preview can fail while the picture itself is good. The background is already stored by
    // then and remains usable.
    if (loaded.preview.empty()) {
      services::warning("预览显示失败: " + loaded.preview_failure, kTag);
      view_.show_preview_text(QrGeneratorSlot::Background, "背景图片\n预览失败");
    } else {
      view_.show_preview(QrGeneratorSlot::Background, loaded.preview);
    }
  } catch (const std::exception& e) {
    services::warning(std::string("预览显示失败: ") + e.what(), kTag);
  }
  set_status("✅ 背景图片已上传: " + path.filename().string());
}

void QrGeneratorPresenter::generate_qr() {
  if (busy_) return;
  const std::string content = services::strip_whitespace(view_.qr_content());
  // The prefilled text left untouched counts as no input.
  if (content.empty() || content == kQrGeneratorPrefill) {
    message("警告", "请输入二维码内容", MessageIcon::Warning);
    return;
  }
  if (!background_image_) {
    message("警告", "请先上传背景图片", MessageIcon::Warning);
    return;
  }
  try {
    view_.set_generate_button(kQrGeneratorBusyText, false);
  } catch (...) {
  }
  set_status("⏳ 正在生成二维码...");
  // Reading the fields, encoding, pasting and checking share one handler. The stored result is
  // replaced only after all of them succeed, so a failure there leaves the earlier result
  // available for saving.
  try {
    const int border = safe_int(view_.border(), kQrBorderDefault, kQrBorderMin, kQrBorderMax);
    const int box = safe_int(view_.box_size(), kQrBoxSizeDefault, kQrBoxSizeMin, kQrBoxSizeMax);
    const auto level = qr_level_from_menu_text(view_.level_text());
    if (!services_.encoder) throw std::runtime_error("未找到二维码编码库 libqrencode");
    auto code = services_.encoder->encode(content, level, box, border);
    if (!code) throw std::runtime_error(code.error());
    // The encoder draws in grey, and the paste needs the three channels of the background.
    const Image code_rgb = imaging::convert(code->image, Mode::RGB);
    // Darkening makes a new picture from the stored original each time, so repeated generation
    // does not darken it further.
    CodeOnBackground placed = paste_code_on_background(darken_background(*background_image_), code_rgb);
    auto result = std::make_shared<const Image>(std::move(placed.image));
    // The pixels now belong to the shared result. The rest of placed is kept only for the code's
    // position and size.
    placed.image = Image();
    const std::string note = qr_generator_scan_note(content, code->modules, placed.code_width, border, *result,
                                                    services_.encoder, services_.reader);
    result_image_ = std::move(result);
    placement_ = std::move(placed);
    last_modules_ = code->modules;
    show_preview(QrGeneratorSlot::Result, *result_image_, true, "二维码生成结果");
    std::string status = "✅ 二维码生成完成！可以保存结果";
    if (!note.empty()) status += "\n" + note;
    set_status(status);
    // Handled apart from the outer block, so a view that fails here does not turn a finished code
    // into a reported failure.
    try {
      view_.set_save_enabled(true);
    } catch (...) {
    }
  } catch (const std::exception& e) {
    services::error(std::string("二维码生成失败: ") + e.what(), kTag);
    message("错误", std::string("二维码生成失败:\n") + e.what(), MessageIcon::Error);
    // A failure is said in the status too: the busy line must not stay.
    set_status("❌ 二维码生成失败");
  }
  try {
    // Reached after success and after a handled failure, so the button does not keep its busy
    // text.
    view_.set_generate_button(kQrGeneratorButtonText, true);
  } catch (...) {
  }
}

void QrGeneratorPresenter::export_result() {
  if (busy_) return;
  if (!result_image_) {
    message("警告", "没有可导出的结果", MessageIcon::Warning);
    return;
  }
  // No first folder: the dialog starts where the system puts it.
  auto chosen = ask_save_path(services_.dialogs, services_.dialog_parent,
                              {"保存二维码图片", kSaveFileTypes, generate_filename(), ""});
  if (!chosen) {
    // A dialog failure takes the same route as a failed write, with an empty path because none was
    // chosen.
    finish_export("", Status::failure(chosen.error()));
    return;
  }
  if (!*chosen) return;  // cancelled
  const std::string path = **chosen;
  // The worker shares ownership of the picture, so the pixels stay valid even if the presenter is
  // destroyed during the write.
  const auto result = result_image_;
  set_busy(QrGeneratorJob::Save);
  const services::LifeWatch watch = life_.watch();
  // The job captures no presenter and turns exceptions into a Status, so errors reach
  // finish_export as ordinary results.
  auto work = [result, path] {
    try {
      return imaging::write_image_file(*result, path);
    } catch (const std::exception& e) {
      return Status::failure(e.what());
    } catch (...) {
      return Status::failure("未知错误");
    }
  };
  run_on_worker<Status>(services_.submit, services_.to_ui, kQrGeneratorSaveTaskId, work, Status::failure("未知错误"),
                        [this, watch, path](const Status& written) {
                          // If the presenter is gone, the write still runs to its end and only the
                          // report is dropped. Busy is cleared before the report, so the view is
                          // usable again when the box appears.
                          if (auto pin = watch.pin()) {
                            set_busy(std::nullopt);
                            finish_export(path, written);
                          }
                        });
}

void QrGeneratorPresenter::finish_export(const std::string& path, const Status& written) {
  if (!written) {
    services::error("导出失败: " + written.message, kTag);
    // The log gets the raw message, while the box shows the wording that failure_words makes from
    // the status.
    message("错误", "导出失败:\n" + services::failure_words(written), MessageIcon::Error);
    return;
  }
  services::log_user_action("导出二维码", std::filesystem::path(path).filename().string());
  services::info("二维码已保存到: " + path, kTag);
  message("成功", "二维码已保存到:\n" + path, MessageIcon::Info);
}

}  // namespace kelvora::dual_layer
