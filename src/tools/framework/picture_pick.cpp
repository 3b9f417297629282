/*
 * Opens picked pictures on a worker and brings the results back to the UI thread, dropping those
 * that a newer request has replaced. Single and batch loads both wrap open_picked_picture in a
 * task and pass it to start(), which gives it a fresh sequence number. The worker posts its result
 * through the module's route, and arrive() delivers it only if that number is still current. The
 * sequence, loading flag and progress window have no lock, so they must be touched on the UI
 * thread only.
 */
#include "tools/framework/picture_pick.hpp"

#include <any>
#include <exception>

#include "services/files/failure_words.hpp"
#include "services/files/picture_open_hook.hpp"
#include "tools/framework/base_module.hpp"
#include "tools/framework/ui_route.hpp"

namespace kelvora::tools {

PickedPicture open_picked_picture(const std::filesystem::path& path, imaging::ImageOrientation orientation,
                                  const PreparePicture& prepare, const PreviewPicture& preview) {
  services::run_picture_open_hook(path);
  PickedPicture picked;
  picked.path = path;
  try {
    auto opened = imaging::safe_open_image(path, true, orientation);
    // The opener reports a refusal as a result without an image. The source size then stays 0 by
    // 0.
    if (!opened.image) {
      picked.failure_words = services::picture_open_message(opened);
      picked.refusal = opened.failure;
      picked.failure_detail = opened.detail;
      return picked;
    }
    // Read before `prepare`, which may shrink the picture.
    picked.source_width = opened.image->width();
    picked.source_height = opened.image->height();
    // The pixels are moved out and the opener's holder emptied, so no second holder remains while
    // `prepare` works on a possibly large picture.
    imaging::Image image = std::move(*opened.image);
    opened.image.reset();
    if (prepare) image = prepare(std::move(image));
    picked.picture = std::make_shared<const imaging::Image>(std::move(image));
  } catch (const std::bad_alloc&) {
    // This handler has to come before the std::exception one, from which bad_alloc derives;
    // otherwise a memory shortage would be reported as a damaged file. Resetting the picture keeps
    // the rule that a failed load carries none.
    picked.picture.reset();
    picked.failure_words = services::failure_words(services::FileFailure::OutOfMemory);
    picked.failure_detail = "not enough memory to prepare the picture";
  } catch (const std::exception& e) {
    picked.picture.reset();
    picked.failure_words = services::failure_words(services::FileFailure::Damaged);
    picked.failure_detail = e.what();
  } catch (...) {
    picked.picture.reset();
    picked.failure_words = services::failure_words(services::FileFailure::Damaged);
    picked.failure_detail = "unknown failure while preparing the picture";
  }
  if (!picked.picture || !preview) return picked;
  // The preview has its own try block, so its failure fills preview_failure and leaves the loaded
  // picture and the empty failure_words as they are.
  try {
    picked.preview = std::make_shared<const imaging::Image>(preview(*picked.picture));
  } catch (const std::exception& e) {
    picked.preview_failure = e.what();
  } catch (...) {
    picked.preview_failure = "unknown failure while making the preview";
  }
  return picked;
}

PictureLoader::PictureLoader(BaseAlgorithmModule& module, std::string task_name, std::string progress_text)
    : module_(module), task_name_(std::move(task_name)) {
  // The text is copied into the title first and moved into the heading after; the reverse order
  // would leave the title without it.
  progress_options.title = progress_text;
  progress_options.heading = std::move(progress_text);
  progress_options.transient_for = ".";  // the main window, which holds every tool
}

PictureLoader::~PictureLoader() {
  // The route exists only once a load has started.
  if (route_) route_->close();
}

void PictureLoader::drop() {
  // Raising the number makes a pending result stale: after load 3 a drop moves on to 4, and the
  // result tagged 3 is ignored when it arrives.
  ++sequence_;
  loading_ = false;
  progress_.reset();
}

void PictureLoader::arrive(uint64_t sequence, const Batch& picked, const std::function<void(const Batch&)>& done) {
  // A newer load or a drop came meanwhile: this result is not wanted any more.
  if (sequence != sequence_ || !loading_) return;
  // The state is cleared before `done` runs, so `done` may start another load without having its
  // flag and progress window wiped afterwards.
  loading_ = false;
  progress_.reset();
  if (done) done(picked);
}

void PictureLoader::load(const std::filesystem::path& path, PreparePicture prepare,
                         std::function<void(const PickedPicture&)> done, imaging::ImageOrientation orientation,
                         PreviewPicture preview) {
  // Captures its inputs by value and not `this`, because it runs on a worker after load() has
  // returned.
  auto task = [path, orientation, prepare = std::move(prepare), preview = std::move(preview)] {
    return Batch{open_picked_picture(path, orientation, prepare, preview)};
  };
  start({path}, task, [done = std::move(done), path](const Batch& got) {
    if (!done) return;
    // A single pick travels as a batch of one, so an empty batch means the worker's result was
    // lost. The caller then still gets a failure with the path.
    if (!got.empty()) {
      done(got.front());
      return;
    }
    PickedPicture none;
    none.path = path;
    none.failure_words = services::failure_words(services::FileFailure::Other);
    none.failure_detail = "the worker handed nothing back";
    done(none);
  });
}

void PictureLoader::load_many(const std::vector<std::filesystem::path>& paths, PreparePicture prepare,
                              std::function<void(const Batch&)> done) {
  auto task = [paths, prepare = std::move(prepare)] {
    Batch got;
    got.reserve(paths.size());
    for (const auto& path : paths)
      got.push_back(open_picked_picture(path, imaging::ImageOrientation::AsStored, prepare));
    return got;
  };
  start(paths, task, [done = std::move(done), paths](const Batch& got) {
    if (!done) return;
    // A wrong count means the results cannot be matched to their paths, so each path is reported
    // as failed: three paths and an empty batch give three failures in the same order.
    if (got.size() == paths.size()) {
      done(got);
      return;
    }
    Batch none;
    for (const auto& path : paths) {
      PickedPicture failed;
      failed.path = path;
      failed.failure_words = services::failure_words(services::FileFailure::Other);
      failed.failure_detail = "the worker handed nothing back";
      none.push_back(std::move(failed));
    }
    done(none);
  });
}

void PictureLoader::start(const std::vector<std::filesystem::path>& paths, std::function<Batch()> task,
                          std::function<void(const Batch&)> done) {
  const uint64_t sequence = ++sequence_;
  loading_ = true;
  progress_.reset();
  ui::themed::ProgressWindowOptions options = progress_options;
  // For several files the message shows the first name and an ellipsis, as in "a.png, …".
  options.message = paths.empty() ? std::string() : paths.front().filename().string();
  if (paths.size() > 1) options.message += ", …";
  try {
    if (show_progress) progress_ = std::make_unique<DelayedProgress>(module_.tk(), options, progress_delay_ms);
  } catch (const std::exception&) {
    progress_.reset();  // no window: the load goes on without one
  }
  // Opened on the first load and reused by later ones.
  if (!route_) route_ = UiRoute::open(module_);

  // The worker holds the route, never the module; the sequence number tells
  // a result that a newer pick has replaced.
  auto work = [task]() -> std::any { return task(); };
  // Holds `this`, so it must run only through the route, which the destructor closes.
  auto back = [this, sequence, done](const Batch& picked) { arrive(sequence, picked, done); };
  auto deliver = [route = route_, back](const std::any& value) {
    // any_cast gives null when the work handed back nothing or another type; an empty batch then
    // goes on, which the callers turn into failures. The batch is copied because `value` is only
    // borrowed for this call.
    const auto* got = std::any_cast<Batch>(&value);
    route->post([back, copy = got ? *got : Batch()] { back(copy); });
  };
  // Joins name, module number and sequence, for example collage_background_2_5, so successive
  // loads get different ids.
  const std::string id = task_name_ + "_" + std::to_string(module_.instance_number()) + "_" + std::to_string(sequence);
  bool submitted = false;
  try {
    submitted = submit ? submit(id, work, deliver) : module_.pool().submit(id, work, deliver, services::LifeWatch());
  } catch (...) {
  }
  // When nothing was submitted, or submitting threw, the task runs right here and blocks the
  // caller. It goes through arrive() as well, so `done` has run before start() returns.
  if (!submitted) arrive(sequence, task(), done);
}

}  // namespace kelvora::tools
