/*
 * Answers questions about the system and the screen. Each X11 call opens its own display
 * connection and closes it through DisplayPtr on return, so no connection is shared between calls.
 * The DPI takes another path: measure_dpi_scale runs a program and hands its text to
 * parse_xdpyinfo_scale. work_area reads its window properties through cardinal_property. The calls
 * that take a window id hold an XErrorTrap, declared after the connection so that the previous
 * error handler is back before the display closes.
 */
#include "platform/display.hpp"

#if !defined(_WIN32)
#include <sys/utsname.h>
#endif

#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/subprocess_utils.hpp"

// Xlib's macros (Status, None, Bool) clash with C++ names: include it last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kelvora::platform {

const char* os_name() {
#if defined(_WIN32)
  return "Windows";
#elif defined(__APPLE__)
  return "Darwin";
#else
  return "Linux";
#endif
}

std::string device_info() {
#if defined(_WIN32)
  return "Windows";
#else
  struct utsname u {};
  if (::uname(&u) != 0) return "未知系统";
  std::string name = u.sysname, release = u.release;
  // uname can succeed and still leave a field empty; with only one filled in, that one stands
  // alone without a stray blank.
  if (name.empty() && release.empty()) return "未知系统";
  if (name.empty()) return release;
  return release.empty() ? name : name + " " + release;
#endif
}

std::optional<double> parse_xdpyinfo_scale(std::string_view output) {
  std::istringstream in{std::string(output)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("resolution:") == std::string::npos) continue;
    std::istringstream words(line);
    std::string first, second;
    // For "resolution:    144x144 dots per inch" the second word is "144x144": x is 3, the number
    // is "144" and the scale 144 / 96 = 1.5.
    words >> first >> second;
    const auto x = second.find('x');
    if (second.empty() || x == std::string::npos || x == 0) throw std::invalid_argument("无法解析分辨率: " + line);
    const std::string number = second.substr(0, x);
    size_t used = 0;
    double dpi = std::stod(number, &used);  // throws on a non-number
    // stod stops at the first character it cannot use and accepts what came before, so "96abcx96"
    // would pass as 96 without this check.
    if (used != number.size()) throw std::invalid_argument("无法解析分辨率: " + line);
    return dpi / 96.0;
  }
  return std::nullopt;
}

DpiReading measure_dpi_scale() {
  DpiReading r;
#if defined(_WIN32)
  // Windows build: SetProcessDpiAwareness(1); GetDC(0); GetDeviceCaps(dc, 88); ReleaseDC.
  // Implemented in the Windows port of this file.
#elif defined(__APPLE__)
  r.scale = 1.0;
#else
  try {
    auto done = run_hidden({"xdpyinfo"}, ProcessOptions{.timeout = 10.0});
    // An empty result or a non-zero return code leaves scale at 1.0 and error empty; only an
    // exception, such as one from the parser, fills error.
    if (!done || done->returncode != 0) return r;
    if (auto scale = parse_xdpyinfo_scale(done->stdout_data)) r.scale = *scale;
  } catch (const std::exception& e) {
    r.scale = 1.0;
    r.error = e.what();
  }
#endif
  return r;
}

namespace {
struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;
DisplayPtr open_display() { return DisplayPtr(XOpenDisplay(nullptr)); }

// X errors are reported through one process-wide handler whose default ends
// the process; a request on a window that is gone must only fail the call.
thread_local bool t_x_error = false;
int note_x_error(Display*, XErrorEvent*) {
  t_x_error = true;
  return 0;
}
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* d) : d_(d) {
    // Errors of earlier requests arrive here, while the old handler is still in place, so they are
    // not counted against the requests made under the trap.
    XSync(d_, False);
    t_x_error = false;
    old_ = XSetErrorHandler(note_x_error);
  }
  ~XErrorTrap() { XSetErrorHandler(old_); }
  bool failed() {
    // Xlib buffers requests and their errors come back later: without this round trip the flag
    // could still be false for a request the server refuses. The destructor does not sync, so ask
    // before the trap ends.
    XSync(d_, False);
    return t_x_error;
  }

 private:
  Display* d_;
  int (*old_)(Display*, XErrorEvent*) = nullptr;
};

std::optional<std::vector<long>> cardinal_property(Display* d, Window w, const char* name) {
  // True only looks the name up: when no client has created the atom, the property cannot exist
  // either.
  Atom atom = XInternAtom(d, name, True);
  if (atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, atom, 0, 1024, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success)
    return std::nullopt;
  // Takes ownership before the type check, so that every return below frees the buffer.
  std::unique_ptr<unsigned char, int (*)(void*)> hold(data, XFree);
  if (type != XA_CARDINAL || format != 32 || !data) return std::nullopt;
  const long* values = reinterpret_cast<const long*>(data);  // format 32 comes as long
  return std::vector<long>(values, values + count);
}
}  // namespace

std::optional<ScreenSize> screen_size() {
  auto d = open_display();
  if (!d) return std::nullopt;
  const int s = DefaultScreen(d.get());
  return ScreenSize{DisplayWidth(d.get(), s), DisplayHeight(d.get(), s)};
}

std::optional<WorkArea> work_area() {
  auto d = open_display();
  if (!d) return std::nullopt;
  Window root = DefaultRootWindow(d.get());
  auto area = cardinal_property(d.get(), root, "_NET_WORKAREA");
  if (!area || area->size() < 4) return std::nullopt;
  size_t desktop = 0;
  if (auto cur = cardinal_property(d.get(), root, "_NET_CURRENT_DESKTOP"); cur && !cur->empty())
    desktop = static_cast<size_t>((*cur)[0]);
  // The property holds four values per desktop. With 8 values, desktop 1 ends at index 1 * 4 + 3 =
  // 7 and is used; desktop 2 would end at 11, so the first desktop's area is taken instead.
  if (desktop * 4 + 3 >= area->size()) desktop = 0;
  const long* a = area->data() + desktop * 4;
  if (a[2] <= 0 || a[3] <= 0) return std::nullopt;
  return WorkArea{static_cast<int>(a[0]), static_cast<int>(a[1]), static_cast<int>(a[2]), static_cast<int>(a[3])};
}

unsigned long toplevel_wrapper(unsigned long window_id) {
#if defined(_WIN32)
  return window_id;
#else
  if (window_id == 0) return 0;
  auto d = open_display();
  if (!d) return 0;
  XErrorTrap trap(d.get());
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  const bool ok = XQueryTree(d.get(), static_cast<Window>(window_id), &root, &parent, &children, &n) != 0;
  if (children) XFree(children);
  // A parent equal to the root means that no wrapper lies between the window and the root, which
  // also gives 0.
  if (trap.failed() || !ok || parent == 0 || parent == root) return 0;
  return parent;
#endif
}

bool set_taskbar_identity(unsigned long window_id, std::string_view app_id) {
#if defined(_WIN32)
  (void)window_id;
  (void)app_id;
  return false;  // Windows port: SetCurrentProcessExplicitAppUserModelID(app_id)
#else
  if (window_id == 0) return false;
  auto d = open_display();
  if (!d) return false;
  // XClassHint wants writable, null-terminated strings, which a string_view does not promise; the
  // copies live until the request is made.
  std::string name = "kelvora", cls(app_id);
  XClassHint hint{name.data(), cls.data()};
  XErrorTrap trap(d.get());
  XSetClassHint(d.get(), static_cast<Window>(window_id), &hint);
  return !trap.failed();
#endif
}

}  // namespace kelvora::platform
