#pragma once
// A dual-layer presenter's picture load in the benchmarks: the picture is
// already in memory, so nothing is opened or decoded and the presenter gets
// it at once, prepared and previewed as the tool's loader would.
#include <filesystem>
#include <memory>
#include <utility>

#include "imaging/image.hpp"
#include "tools/dual_layer/core/tool_dialogs.hpp"

namespace kelvora::bench {

inline dual_layer::LoadPicture picture_in_memory(imaging::Image picture) {
  return [picture = std::move(picture)](const std::filesystem::path&, dual_layer::PreparePicture prepare,
                                        dual_layer::PreviewPicture preview, dual_layer::PictureLoaded done) {
    dual_layer::LoadedPicture out;
    auto image = std::make_shared<imaging::Image>(prepare ? prepare(picture) : picture);
    if (preview) out.preview = preview(*image);
    out.picture = std::move(image);
    done(out);
  };
}

}  // namespace kelvora::bench
