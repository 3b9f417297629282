#pragma once
// A presenter's picture load in its tests, as the tool's module hands it in:
// the framework loader's own open step (tools::open_picked_picture: the
// decode limits, the test's open hook, `prepare`, `preview`) and its outcome
// as the presenters take it (dual_layer::loaded_from), run through the
// test's `submit` under `task_id` and back through its `to_ui`. The pictures
// are real files; a test holds or counts loads through the open hook
// (services/files/picture_open_hook.hpp).
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "tools/dual_layer/core/tool_dialogs.hpp"
#include "tools/dual_layer/module_pictures.hpp"
#include "tools/framework/picture_pick.hpp"

namespace kelvora::dual_layer::testing {

inline LoadPicture load_through_picker(SubmitWork submit, PostToUi to_ui, std::string task_id) {
  return [submit = std::move(submit), to_ui = std::move(to_ui), task_id = std::move(task_id)](
             const std::filesystem::path& path, PreparePicture prepare, PreviewPicture preview, PictureLoaded done) {
    std::function<LoadedPicture()> work = [path, prepare = std::move(prepare), preview = std::move(preview)] {
      return loaded_from(tools::open_picked_picture(path, imaging::ImageOrientation::AsStored, prepare, preview));
    };
    run_on_worker<LoadedPicture>(submit, to_ui, task_id, std::move(work), LoadedPicture{nullptr, "没有结果", {}, {}},
                                 std::move(done));
  };
}

}  // namespace kelvora::dual_layer::testing
