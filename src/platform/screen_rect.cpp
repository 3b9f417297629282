/*
 * Tests whether one rectangle lies within another; edges may touch.
 */
#include "platform/screen_capture.hpp"

namespace kelvora::platform {

bool rect_inside(const ScreenRect& inner, const ScreenRect& outer) {
  if (inner.width <= 0 || inner.height <= 0) return false;
  // Widened before adding, as x 2147483647 plus width 1 would overflow int.
  const long long right = (long long)inner.x + inner.width, bottom = (long long)inner.y + inner.height;
  return inner.x >= outer.x && inner.y >= outer.y && right <= (long long)outer.x + outer.width &&
         bottom <= (long long)outer.y + outer.height;
}

}  // namespace kelvora::platform
