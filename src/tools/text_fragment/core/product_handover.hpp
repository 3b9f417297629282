#pragma once
// Which products of a finished preview render the UI thread may adopt. The
// UI thread counts every drop of the text layer, of the corner quad and of
// the background; a render carries the counts from when its snapshot was
// taken. A product is adopted only when nothing of its kind was dropped
// since: a render that crossed a text change would otherwise hand back a
// quad around the old text, one that crossed a control change a layer under
// a key that no longer matches what the user set. Headless.
#include <cstdint>

#include "tools/text_fragment/core/render_pipeline.hpp"

namespace kelvora::text_fragment {

struct DropCounters {
  uint64_t text_layer = 0;
  uint64_t quad = 0;
  uint64_t background = 0;
};

// The products with every kind dropped since `at_snapshot` removed (the text
// bounds and the drag records go with the quad and the text layer).
RenderProducts adoptable_products(RenderProducts products, const DropCounters& at_snapshot, const DropCounters& now);

}  // namespace kelvora::text_fragment
