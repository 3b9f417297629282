/*
 * Adapts the shared picture loader to the presenters' load service: each request is passed on with
 * its callbacks, and the loader's answer is converted by loaded_from before the presenter sees it.
 */
#include "tools/dual_layer/module_pictures.hpp"

#include "services/logging/logger.hpp"

namespace kelvora::dual_layer {

LoadPicture load_through(tools::PictureLoader& loader, SubmitWork submit) {
  loader.show_progress = false;
  loader.submit = submit ? std::move(submit) : submit_to_shared_pool();
  return [&loader](const std::filesystem::path& path, PreparePicture prepare, PreviewPicture preview,
                   PictureLoaded done) {
    // With no done callback the conversion is skipped too, and a refusal then goes unlogged.
    auto arrived = [done = std::move(done)](const tools::PickedPicture& picked) {
      if (done) done(loaded_from(picked));
    };
    loader.load(path, std::move(prepare), std::move(arrived), imaging::ImageOrientation::AsStored,
                std::move(preview));
  };
}

LoadedPicture loaded_from(const tools::PickedPicture& picked) {
  LoadedPicture loaded;
  loaded.picture = picked.picture;
  loaded.failure = picked.failure_words;
  if (picked.preview) loaded.preview = *picked.preview;
  loaded.preview_failure = picked.preview_failure;
  // Only a missing main picture is logged; a failed preview just travels in preview_failure.
  if (!picked.picture) services::warning("图片无法打开", "双层图", {{"detail", picked.failure_detail}});
  return loaded;
}

}  // namespace kelvora::dual_layer
