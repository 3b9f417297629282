#pragma once
// Which cut-out service the tools that cut out a single picture use: the
// process-wide matting engine, unless a test has put a fake in its place.
//
//   auto service = background_removal::shared_cutout_service();   // on the UI thread
//   worker = std::thread([service, picture] { service->remove_background_image(picture, "极速"); });
//
// A caller takes the service once, when its work starts, and hands that
// pointer to its worker: a later replacement never changes a running job.
// Thread-safe.
#include <memory>

#include "tools/background_removal/engine/matting_engine.hpp"

namespace kelvora::background_removal {

// The replacement when one is set, else the process-wide engine.
std::shared_ptr<CutoutService> shared_cutout_service();
// Puts `service` in place (nullptr: back to the engine); returns the previous replacement.
std::shared_ptr<CutoutService> set_cutout_service(std::shared_ptr<CutoutService> service);

}  // namespace kelvora::background_removal
