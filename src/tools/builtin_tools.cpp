/*
 * Fills the framework's table of tool modules by storing one factory under each tool's text key.
 * Only factories are stored here, so a page is not built by this code; the function has to run
 * before a tool is looked up by its key.
 */
#include "tools/background_removal/background_removal_module.hpp"
#include "tools/collage/free_puzzle_module.hpp"
#include "tools/designer/raster_interference_module.hpp"
#include "tools/dual_layer/phantom_qr/phantom_qr_module.hpp"
#include "tools/dual_layer/qr_generator/qr_generator_module.hpp"
#include "tools/framework/host_api.hpp"
#include "tools/text_3d/text_3d_module.hpp"
#include "tools/text_fragment/text_fragment_mosaic_module.hpp"

namespace kelvora::tools {

// One line per tool: module_factories()["key"] = factory. Keys without a line
// are shown as the framework's placeholder page.
void register_builtin_modules() {
  // Assignment through the index adds a missing key and replaces an existing one, so a repeated
  // call is harmless and the last line for a key wins.
  module_factories()["raster_interference"] = designer::RasterInterferenceModule::factory();
  module_factories()["phantom_qr"] = phantom_qr::PhantomQRModule::factory();
  module_factories()["qr_generator"] = qr_generator::QRGeneratorModule::factory();
  module_factories()["background_removal"] = background_removal::BackgroundRemovalModule::factory();
  module_factories()["text_fragment_mosaic"] = text_fragment::TextFragmentMosaicModule::factory();
  module_factories()["text_3d_renderer"] = text_3d::Text3DRendererModule::factory();
  module_factories()["free_puzzle"] = collage::FreePuzzleModule::factory();
}

}  // namespace kelvora::tools
