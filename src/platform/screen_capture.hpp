#pragma once
// Grabbing screen pixels. The virtual screen is the bounding rectangle of all
// monitors (X11: the root window; Windows: the virtual-screen metrics). A
// capture session holds what one recording or one preview grab needs for its
// whole life: on X11 its own display connection (never Tk's), so it may run
// on a capture thread while Tk works on the UI thread, and a shared-memory
// image (MIT-SHM) reused while the rectangle's size stays the same.
//
// A rectangle not wholly on the virtual screen is refused before any call
// reaches the X server: an X error would go to the process-wide error handler
// that Tk installed. For the same reason the process calls init_x_threads()
// first thing in main, before Tk opens its own connection.
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "imaging/image.hpp"

namespace kelvora::platform {

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// True when `inner` has a positive size and lies wholly inside `outer`.
bool rect_inside(const ScreenRect& inner, const ScreenRect& outer);

// How a session reads pixels: shared memory when the server offers it (else
// the plain request), or always the plain request.
enum class CaptureMethod { Auto, PlainRequest };

class ScreenSession {
 public:
  virtual ~ScreenSession() = default;
  // The rectangle's pixels as an RGB image (the fourth byte of a screen
  // pixel is ignored).
  virtual Result<imaging::Image> grab(const ScreenRect& rect) = 0;
  // "XShm", "XGetImage", "GDI", or a fake's name: what grab() uses.
  virtual std::string method() const = 0;
};

// Where frames come from: the real screen, or a fake in tests.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  virtual Result<ScreenRect> virtual_screen() = 0;
  virtual Result<std::unique_ptr<ScreenSession>> open_session() = 0;
};

// The real screen of this machine (on X11, the display named by DISPLAY).
std::shared_ptr<ScreenSource> system_screen_source(CaptureMethod method = CaptureMethod::Auto);

// The virtual screen of the real display.
Result<ScreenRect> virtual_screen();

// Makes Xlib safe for connections used on several threads; must run before
// any other Xlib call of the process (Tk's included). Does nothing elsewhere.
void init_x_threads();

}  // namespace kelvora::platform
