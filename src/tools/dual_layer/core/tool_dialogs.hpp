#pragma once
// What the dual-layer tools (the dual-layer visual tool, the QR code
// generator and the dual-background module) share of talking to the user and
// of writing their results: message boxes and the open dialog through the
// dialog service, the local time stamp of their file names, and the writing
// of a grey-plus-alpha result (PNG keeps the alpha, any other format gets the
// picture as it looks on white).
//
// UI thread for the dialogs (the service is the toolkit's, or a scripted fake
// in tests); the rest is stateless and runs on any thread. A worker's write
// reads only the picture and the path it was handed.
#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "imaging/image.hpp"
#include "imaging/image_limits.hpp"
#include "ui/dialogs/dialog_service.hpp"

namespace kelvora::dual_layer {

// A message box over `parent` ("" for the main window); nothing without a service.
void show_box(ui::DialogService* dialogs, const std::string& parent, const std::string& title,
              const std::string& text, ui::MessageIcon icon);

// The one file the user chose in an open dialog: nothing when the dialog was
// cancelled (or there is no service); the dialog's own failure as the error.
Result<std::optional<std::filesystem::path>> ask_open_file(ui::DialogService* dialogs, const std::string& parent,
                                                           const std::string& title, const ui::FileTypes& filetypes);

// What a save dialog of the tools asks; the default extension is ".png".
struct SaveRequest {
  std::string title;
  ui::FileTypes filetypes;
  std::string initial_file;
  std::string initial_dir;  // "" for none
};
// The path the user chose in a save dialog: nothing when the dialog was
// cancelled (or there is no service); the dialog's own failure as the error.
Result<std::optional<std::string>> ask_save_path(ui::DialogService* dialogs, const std::string& parent,
                                                 const SaveRequest& request);

// The local time of `epoch_seconds` as "%Y%m%d_%H%M%S", the stamp in the tools' file names.
std::string file_time_stamp(double epoch_seconds);

// True when the path ends in ".png" in any letter case.
bool has_png_extension(const std::string& path);

// zlib level of a saved grey-plus-alpha PNG: level 1 writes a 12-megapixel
// result in well under a second (level 6 takes several) for a file about a
// fifth larger.
inline constexpr int kSavePngCompression = 1;

// Writes a grey-plus-alpha result: a ".png" path (any case) gets the picture
// with its alpha, so it still changes with the page behind it; any other path
// gets what it shows on white, opaque, in the format its extension names.
Status write_dual_layer_picture(const imaging::Image& result, const std::filesystem::path& path);

// Work off the UI thread and the way back, as the tools' presenters take them.
using WorkerTask = std::function<std::any()>;
using WorkerDone = std::function<void(const std::any&)>;
// Runs `work` off the UI thread under a task id; `done` runs on the worker
// with its outcome. False when nothing could be submitted.
using SubmitWork = std::function<bool(const std::string& task_id, WorkerTask work, WorkerDone done)>;
// Hands a call to the UI thread; may be called on any thread.
using PostToUi = std::function<void(std::function<void()>)>;
// The shared worker pool, and the process-wide call marshaller.
SubmitWork submit_to_shared_pool();
PostToUi post_through_marshaller();

// Runs `work` on a worker under `task_id` and hands its value to `done` on the
// UI thread (through `to_ui`); `lost` stands in when the worker hands back
// something else. `work` must not throw (the pool drops the way back of a
// task that throws) and reads only what it captured. When nothing can be
// submitted the work runs here and `done` runs at once.
template <class T>
void run_on_worker(const SubmitWork& submit, const PostToUi& to_ui, const std::string& task_id,
                   std::function<T()> work, T lost, std::function<void(const T&)> done) {
  WorkerTask task = [work]() -> std::any { return work(); };
  WorkerDone back = [to_ui, done, lost = std::move(lost)](const std::any& value) {
    const T* got = std::any_cast<T>(&value);
    to_ui([done, copy = got ? *got : lost] { done(copy); });
  };
  bool submitted = false;
  try {
    submitted = submit && to_ui && submit(task_id, std::move(task), std::move(back));
  } catch (...) {
  }
  if (!submitted) done(work());
}

// An uploaded picture as the tools take it: turned into the mode the tool
// works in and its preview made, off the UI thread.
using PreparePicture = std::function<imaging::Image(imaging::Image)>;
using PreviewPicture = std::function<imaging::Image(const imaging::Image&)>;
struct LoadedPicture {
  imaging::ImagePtr picture;    // nothing when it could not be opened
  std::string failure;          // why not: the safe opener's message (services::picture_open_message)
  imaging::Image preview;       // empty when the preview could not be made
  std::string preview_failure;  // why not
};

// How a presenter has a picked picture loaded: `done` gets the outcome on
// the UI thread. The tools' modules hand in the framework's picture loader
// (tools/framework/picture_pick, through dual_layer/module_pictures), the one
// way every tool loads a pick; this core links no toolkit and has none of
// its own.
using PictureLoaded = std::function<void(const LoadedPicture&)>;
using LoadPicture = std::function<void(const std::filesystem::path& path, PreparePicture prepare,
                                       PreviewPicture preview, PictureLoaded done)>;

// Writes `result` to `path` on a worker as write_dual_layer_picture does and
// hands the outcome to `done` on the UI thread (through `to_ui`). When nothing
// can be submitted the write runs here and `done` runs at once.
void write_dual_layer_picture_on_worker(const SubmitWork& submit, const PostToUi& to_ui, const std::string& task_id,
                                        imaging::ImagePtr result, std::string path,
                                        std::function<void(const Status&)> done);

}  // namespace kelvora::dual_layer
