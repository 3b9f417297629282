/*
 * Empties a module's two frames while leaving the frames themselves in place, so a tool can build
 * its own widgets into them.
 */
#include "suanfa_mokuai/framework/own_areas.hpp"

#include "suanfa_mokuai/framework/base_module.hpp"
#include "ui/themed/themed.hpp"

namespace kelvora::modules {

void remove_framework_areas(BaseAlgorithmModule& module) {
  if (module.simple_preview) {
    module.simple_preview->destroy();
    module.simple_preview.reset();
  }
  // Forgotten before the loop below destroys the frames' children, so the module keeps no pointer
  // to a widget that may die there.
  module.canvas.clear();
  module.preview_frame = nullptr;
  module.export_button = nullptr;
  module.batch_export_button = nullptr;
  module.control_panel = nullptr;
  for (ui::themed::Frame* frame : {module.design_frame, module.function_frame}) {
    if (!frame) continue;
    const auto children = frame->children();  // a copy: destroy() edits the list
    for (const auto& child : children)
      if (child && child->alive()) child->destroy();
  }
}

}  // namespace kelvora::modules
