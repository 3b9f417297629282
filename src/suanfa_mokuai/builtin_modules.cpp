/*
 * Fills the shared map behind module_factories() with the built-in tools, so the registration has
 * to run before a key is looked up there.
 */
#include "suanfa_mokuai/background_removal/background_removal_module.hpp"
#include "suanfa_mokuai/framework/host_api.hpp"
#include "suanfa_mokuai/free_puzzle/free_puzzle_module.hpp"
#include "suanfa_mokuai/phantom_qr/phantom_qr_module.hpp"
#include "suanfa_mokuai/raster_interference/raster_interference_module.hpp"
#include "suanfa_mokuai/text_fragment_mosaic/text_fragment_mosaic_module.hpp"
#include "suanfa_mokuai/text_3d_tool/text_3d_module.hpp"

namespace kelvora::modules {

// One line per tool: module_factories()["key"] = factory. Keys without a line
// are shown as the framework's placeholder page.
void register_builtin_modules() {
  // operator[] adds or overwrites, so a second run leaves the same six keys, and a factory stored
  // earlier under one of them is replaced.
  module_factories()["raster_interference"] = raster_interference::RasterInterferenceModule::factory();
  module_factories()["phantom_qr"] = phantom_qr::PhantomQRModule::factory();
  module_factories()["background_removal"] = background_removal::BackgroundRemovalModule::factory();
  module_factories()["text_fragment_mosaic"] = text_fragment::TextFragmentMosaicModule::factory();
  // The key differs from the folder and namespace names; a lookup has to use exactly this string.
  module_factories()["text_3d_renderer"] = text3d_tool::Text3DRendererModule::factory();
  module_factories()["free_puzzle"] = free_puzzle::FreePuzzleModule::factory();
}

}  // namespace kelvora::modules
