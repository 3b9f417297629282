#pragma once
// A picture the user picked, opened and prepared off the UI thread: the file
// is read and decoded through the decode limits and handed to the tool's own
// `prepare` (a mode change, a reduction to the memory budget) on a worker;
// the result comes back to the UI thread through the module's route and the
// window stays live meanwhile. A load that runs longer than about 0.3 s shows
// the shared progress window ("⏳ 正在载入…" unless the tool gives its own).
// Every tool's picture picks come through here (the designer's photo, the
// collage, the text fragment backdrop, the remover's input, the dual-layer
// tools' pictures), so a refusal reads the same everywhere: the safe
// opener's message (services::picture_open_message) after the tool's lead.
//
//   loader_ = std::make_unique<tools::PictureLoader>(*this, "collage_background");  // UI thread
//   loader_->load(path, prepare, [this](const tools::PickedPicture& got) { ... });  // UI thread
//
// A second load while one runs replaces it: the first one's result is
// dropped, never delivered. `prepare` runs on a worker and reads only what it
// captured. The loader belongs to its module and is destroyed with it: its
// route is closed then, so a worker finishing later reaches nothing.
#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/image.hpp"
#include "imaging/image_limits.hpp"
#include "tools/framework/delayed_progress.hpp"

namespace kelvora::tools {

class BaseAlgorithmModule;
class UiRoute;

struct PickedPicture {
  std::filesystem::path path;
  std::shared_ptr<const imaging::Image> picture;  // nothing when it failed
  std::shared_ptr<const imaging::Image> preview;  // made by the caller's `preview`, when given
  int source_width = 0, source_height = 0;         // the file's size, before `prepare`
  // The user's sentence ("" on success): the safe opener's message for a
  // refused file, the shared words for a step that failed after it.
  std::string failure_words;
  std::string failure_detail;                      // the technical reason, for the log
  // The safe opener's refusal; None on success and when a later step failed.
  imaging::PictureFailure refusal = imaging::PictureFailure::None;
  std::string preview_failure;                     // a preview that could not be made (the picture stays)
};

using PreparePicture = std::function<imaging::Image(imaging::Image)>;
using PreviewPicture = std::function<imaging::Image(const imaging::Image&)>;

// Opens `path` through the decode limits, prepares it and makes its preview
// from the prepared picture (each step only when given). Any thread; never
// throws (a failure to open or prepare is a failure of the load; a preview
// that cannot be made leaves the picture loaded, without a preview). A test's
// open hook (services/files/picture_open_hook.hpp) runs first.
PickedPicture open_picked_picture(const std::filesystem::path& path, imaging::ImageOrientation orientation,
                                  const PreparePicture& prepare, const PreviewPicture& preview = nullptr);

class PictureLoader {
 public:
  // `task_name` names the worker task (with the module's number); `progress_text`
  // heads the progress window (its title too; `progress_options` may say more).
  PictureLoader(BaseAlgorithmModule& module, std::string task_name, std::string progress_text = "⏳ 正在载入…");
  ~PictureLoader();
  PictureLoader(const PictureLoader&) = delete;
  PictureLoader& operator=(const PictureLoader&) = delete;

  // UI thread. Starts loading `path`; `done` runs on the UI thread with the
  // outcome, unless another load or drop() came first. Without a worker pool
  // the load runs here and `done` runs before load returns.
  void load(const std::filesystem::path& path, PreparePicture prepare,
            std::function<void(const PickedPicture&)> done,
            imaging::ImageOrientation orientation = imaging::ImageOrientation::AsStored,
            PreviewPicture preview = nullptr);
  // UI thread. Several pictures in one load (a batch the user picked at
  // once), opened and prepared one after another on one worker; `done` gets
  // them in the order of `paths`, failures in their place. A later load or
  // drop() replaces it as it replaces a single one.
  void load_many(const std::vector<std::filesystem::path>& paths, PreparePicture prepare,
                 std::function<void(const std::vector<PickedPicture>&)> done);
  // Lets a load under way go: its result is dropped.
  void drop();
  bool loading() const { return loading_; }
  // The shown progress window's Tk path ("" while none is shown).
  std::string progress_window() const { return progress_ ? progress_->window_path() : std::string(); }

  int progress_delay_ms = DelayedProgress::kDefaultDelayMs;
  // The progress window's texts and owner; its message is the picked file's name.
  ui::themed::ProgressWindowOptions progress_options;
  // False for a tool whose page shows its own progress while it waits.
  bool show_progress = true;
  // Where the loads run, for a tool whose other work runs elsewhere than the
  // module's worker pool (its id, its work, its way back on the worker; false
  // when nothing was submitted). Empty: the module's pool.
  using Submit = std::function<bool(const std::string& task_id, std::function<std::any()> work,
                                    std::function<void(const std::any&)> done)>;
  Submit submit;

 private:
  using Batch = std::vector<PickedPicture>;
  void start(const std::vector<std::filesystem::path>& paths, std::function<Batch()> task,
             std::function<void(const Batch&)> done);
  void arrive(uint64_t sequence, const Batch& picked, const std::function<void(const Batch&)>& done);

  BaseAlgorithmModule& module_;
  std::string task_name_;
  std::shared_ptr<UiRoute> route_;
  std::unique_ptr<DelayedProgress> progress_;
  uint64_t sequence_ = 0;
  bool loading_ = false;
};

}  // namespace kelvora::tools
