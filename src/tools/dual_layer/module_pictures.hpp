#pragma once
// The dual-layer tools' picked pictures through the framework's picture
// loader. Their presenters (dual_layer/core) link no toolkit and ask for a
// picture through their `load_picture` service; each tool's module hands
// them this one, so a pick loads through the loader (on `submit`, where the
// presenter's other work runs: the shared pool unless the module was given
// another), a later pick replaces an earlier one and a refusal reads as in
// every other tool. The page keeps showing its own progress while the
// presenter is busy, so the loader shows none.
//
// UI thread. The loader belongs to the module and must outlive the
// presenter that holds the service (declare it before the presenter).
#include "tools/dual_layer/core/tool_dialogs.hpp"
#include "tools/framework/picture_pick.hpp"

namespace kelvora::dual_layer {

LoadPicture load_through(tools::PictureLoader& loader, SubmitWork submit);

// The loader's outcome as the presenters take it (a refusal is logged). Any thread.
LoadedPicture loaded_from(const tools::PickedPicture& picked);

}  // namespace kelvora::dual_layer
