/*
 * Filters a finished render's products by comparing the drop counts from its snapshot with the
 * current ones.
 */
#include "tools/text_fragment/core/product_handover.hpp"

namespace kelvora::text_fragment {

RenderProducts adoptable_products(RenderProducts p, const DropCounters& then, const DropCounters& now) {
  if (now.text_layer != then.text_layer) {
    p.text_layer.reset();
    p.prewarp_text.reset();
    p.last_text_layer.reset();
  }
  // A drop of the quad alone leaves the layer pointers in place.
  if (now.quad != then.quad || now.text_layer != then.text_layer) {
    p.first_quad.reset();
    p.text_bounds.reset();
  }
  if (now.background != then.background) p.background.reset();
  return p;
}

}  // namespace kelvora::text_fragment
