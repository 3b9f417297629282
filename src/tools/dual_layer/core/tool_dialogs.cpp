/*
 * Wraps the dialog service and the picture writer so that callers get plain results. The two ask
 * functions fill a request, run the dialog and sort its outcome into a path, nothing or an error.
 * Saving goes from write_dual_layer_picture_on_worker through run_on_worker to
 * write_dual_layer_picture, whose Status travels back to the caller's callback. The submit and
 * post factories supply the pool and the marshaller that this route takes as parameters.
 */
#include "tools/dual_layer/core/tool_dialogs.hpp"

#include <cctype>
#include <ctime>

#include "services/logging/logger.hpp"
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "services/threads/async_processor.hpp"
#include "services/threads/call_marshaller.hpp"

namespace kelvora::dual_layer {

void show_box(ui::DialogService* dialogs, const std::string& parent, const std::string& title,
              const std::string& text, ui::MessageIcon icon) {
  if (!dialogs) return;
  ui::MessageRequest r;
  r.title = title;
  r.message = text;
  r.icon = icon;
  r.parent = parent;
  (void)dialogs->show_message(r);
}

Result<std::optional<std::filesystem::path>> ask_open_file(ui::DialogService* dialogs, const std::string& parent,
                                                           const std::string& title, const ui::FileTypes& filetypes) {
  using Chosen = Result<std::optional<std::filesystem::path>>;
  if (!dialogs) return Chosen::ok(std::nullopt);
  ui::FileRequest r;
  r.title = title;
  r.parent = parent;
  r.filetypes = filetypes;
  r.multiple = false;  // one file: a typed name with blanks stays one name
  auto chosen = dialogs->open_files(r);
  if (!chosen) return Chosen::fail(chosen.error());
  // An empty first entry counts as a cancel too, so callers never receive an empty path.
  if (chosen->empty() || chosen->front().empty()) return Chosen::ok(std::nullopt);
  return Chosen::ok(std::filesystem::path(chosen->front()));
}

Result<std::optional<std::string>> ask_save_path(ui::DialogService* dialogs, const std::string& parent,
                                                 const SaveRequest& request) {
  using Chosen = Result<std::optional<std::string>>;
  if (!dialogs) return Chosen::ok(std::nullopt);
  ui::FileRequest r;
  r.title = request.title;
  r.parent = parent;
  r.filetypes = request.filetypes;
  r.initial_file = request.initial_file;
  r.initial_dir = request.initial_dir;
  r.default_extension = ".png";
  auto chosen = dialogs->save_file(r);
  if (!chosen) return Chosen::fail(chosen.error());
  if (chosen->empty()) return Chosen::ok(std::nullopt);
  return Chosen::ok(*chosen);
}

std::string file_time_stamp(double epoch_seconds) {
  const auto t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  // The reentrant form fills the local `tm`, which lets several threads make stamps at once.
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  return stamp;
}

bool has_png_extension(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  // The cast to unsigned char matters for UTF-8 names: passing a negative char to tolower is
  // undefined.
  for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".png";
}

Status write_dual_layer_picture(const imaging::Image& result, const std::filesystem::path& path) {
  // Standard exceptions must become a Status here, because a task that throws on the pool would
  // never report back.
  try {
    if (has_png_extension(path.string())) {
      imaging::EncodeOptions o;
      o.png_compression = kSavePngCompression;
      return imaging::write_image_file(result, path, o);
    }
    return imaging::write_image_file(imaging::flatten(result, {255, 255, 255}), path);
  } catch (const std::exception& e) {
    return Status::failure(e.what());
  }
}

SubmitWork submit_to_shared_pool() {
  return [](const std::string& id, WorkerTask work, WorkerDone done) {
    // The result has to be truthful: on false run_on_worker does the work itself, on true it waits
    // for the pool.
    return static_cast<bool>(services::submit_async_task(id, std::move(work), std::move(done)));
  };
}

PostToUi post_through_marshaller() {
  return [](std::function<void()> fn) { services::post_to_ui(std::move(fn)); };
}

void write_dual_layer_picture_on_worker(const SubmitWork& submit, const PostToUi& to_ui, const std::string& task_id,
                                        imaging::ImagePtr result, std::string path,
                                        std::function<void(const Status&)> done) {
  // The task captures the shared picture pointer and the path by value, so the picture outlives
  // the write even if the caller replaces its own result meanwhile.
  run_on_worker<Status>(
      submit, to_ui, task_id, [result, path] { return write_dual_layer_picture(*result, path); },
      Status::failure("未知错误"), [done](const Status& written) { done(written); });
}

}  // namespace kelvora::dual_layer
