// Linux form of the single-instance guard (the Windows form is single_instance_win.cpp).
#ifndef _WIN32
#include "platform/single_instance.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/version.hpp"

namespace kelvora::platform {

namespace {

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool is_private_dir(const std::filesystem::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string instance_name() {
  if (const char* v = std::getenv("KLVR_SINGLE_INSTANCE_NAME")) {
    std::string t = trim(v);
    if (!t.empty()) return t;
  }
  return std::string(BASE_INSTANCE_NAME);
}

std::optional<std::filesystem::path> runtime_dir() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
    std::error_code ec;
    if (std::filesystem::is_directory(x, ec)) return std::filesystem::path(x);
  }
  // No session runtime folder: a private one under /tmp. It must be ours and
  // closed to others, or another user could hold our lock (or plant a link).
  std::filesystem::path p = std::filesystem::path("/tmp") / ("kelvora-runtime-" + std::to_string(geteuid()));
  if (mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!is_private_dir(p)) return std::nullopt;
  return p;
}

std::filesystem::path instance_lock_path(const std::filesystem::path& folder, std::string_view name) {
  std::string safe;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    safe.push_back(ok ? c : '_');
  }
  if (safe.size() > 80) safe.resize(80);
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(name)));
  return folder / ("kelvora-" + safe + "-" + hash + ".lock");
}

bool SingleInstanceGuard::acquire(std::string_view name, const std::filesystem::path& folder,
                                  bool activate_existing, std::string_view title_marker) {
  release();
  other_pid_.reset();
  const auto path = instance_lock_path(folder, name);
  switch (lock_.try_lock(path, 0600)) {
    case FileLock::Outcome::locked:
      break;
    case FileLock::Outcome::busy: {
      // The holder wrote its PID into the file: its window is raised first.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd >= 0) {
        char buf[32] = {};
        const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        ::close(fd);
        if (n > 0) {
          char* end = nullptr;
          const long v = std::strtol(buf, &end, 10);
          if (end != buf && v > 0) other_pid_ = static_cast<pid_t>(v);
        }
      }
      if (activate_existing) signal_existing_instance(other_pid_, title_marker);
      return false;
    }
    default:
      return true;  // cannot guard: run unguarded
  }
  // Record our PID so that a second launch can pick our window out first.
  const int fd = lock_.descriptor();
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t w = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return true;
}

void SingleInstanceGuard::release() { lock_.unlock(); }

// Outside Windows the entry point's guard lets every launch run: a second
// launch opens a second window of its own. A lock here made a second start end
// silently whenever the running window could not be raised, which on Linux
// desktops is most of the time; the lock-file guard above stays for whoever
// wants one instance under a name of their own.
bool acquire_single_instance(bool /*activate_existing*/) { return true; }

void release_single_instance() {}

// ---- raising the running window (X11 / EWMH) ----

namespace {

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

std::optional<std::vector<unsigned char>> get_property(Display* d, Window w, Atom prop, Atom type,
                                                       int* format_out, unsigned long* count_out) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 1 << 16, False, type, &actual, &format, &count, &after, &data) != Success ||
      actual == None || !data) {
    if (data) XFree(data);
    return std::nullopt;
  }
  size_t bytes = count * (format == 32 ? sizeof(long) : static_cast<size_t>(format / 8));
  std::vector<unsigned char> out(data, data + bytes);
  XFree(data);
  if (format_out) *format_out = format;
  if (count_out) *count_out = count;
  return out;
}

std::string window_title(Display* d, Window w) {
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  if (auto v = get_property(d, w, net_name, utf8, nullptr, nullptr); v && !v->empty())
    return std::string(v->begin(), v->end());
  // WM_NAME may be STRING or COMPOUND_TEXT; the ASCII product name reads the same in both.
  if (auto v = get_property(d, w, XA_WM_NAME, AnyPropertyType, nullptr, nullptr); v)
    return std::string(v->begin(), v->end());
  return {};
}

std::optional<long> window_pid(Display* d, Window w) {
  int fmt = 0;
  unsigned long n = 0;
  auto v = get_property(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, &fmt, &n);
  if (!v || fmt != 32 || n < 1) return std::nullopt;
  long pid = 0;
  std::memcpy(&pid, v->data(), sizeof pid);
  return pid;
}

// Shown, or minimised by a window manager (unmapped with WM_STATE Iconic).
bool window_visible(Display* d, Window w) {
  XWindowAttributes attr{};
  if (!XGetWindowAttributes(d, w, &attr)) return false;
  if (attr.map_state == IsViewable) return true;
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  int fmt = 0;
  unsigned long n = 0;
  auto v = get_property(d, w, wm_state, wm_state, &fmt, &n);
  if (!v || fmt != 32 || n < 1) return false;
  long state = 0;
  std::memcpy(&state, v->data(), sizeof state);
  return state == IconicState;
}

// Top-level windows, topmost first (the order a Windows enumeration gives).
std::vector<Window> top_level_windows(Display* d, Window root) {
  std::vector<Window> out;
  int fmt = 0;
  unsigned long n = 0;
  const Atom stacking = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
  if (auto v = get_property(d, root, stacking, XA_WINDOW, &fmt, &n); v && fmt == 32 && n > 0) {
    const long* ids = reinterpret_cast<const long*>(v->data());
    for (unsigned long i = n; i-- > 0;) out.push_back(static_cast<Window>(ids[i]));
    return out;
  }
  Window r = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, root, &r, &parent, &children, &count)) return out;
  for (unsigned int i = count; i-- > 0;) {
    Window w = children[i];
    if (!window_title(d, w).empty()) {
      out.push_back(w);
      continue;
    }
    // A window manager's frame: the client with the title sits one level down.
    Window r2 = 0, p2 = 0, *kids = nullptr;
    unsigned int kc = 0;
    if (XQueryTree(d, w, &r2, &p2, &kids, &kc)) {
      for (unsigned int k = kc; k-- > 0;)
        if (!window_title(d, kids[k]).empty()) out.push_back(kids[k]);
      if (kids) XFree(kids);
    }
  }
  if (children) XFree(children);
  return out;
}

}  // namespace

bool signal_existing_instance(std::optional<pid_t> pid, std::string_view title_marker) {
  const char* display_name = std::getenv("DISPLAY");
  if (!display_name || !*display_name) return false;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  auto old_handler = XSetErrorHandler(ignore_x_errors);  // a window may vanish while we look
  const Window root = DefaultRootWindow(d);
  Window chosen = 0;
  Window first_match = 0;
  for (Window w : top_level_windows(d, root)) {
    if (title_marker.empty() || window_title(d, w).find(title_marker) == std::string::npos || !window_visible(d, w)) continue;
    if (!first_match) first_match = w;
    if (!pid) break;
    if (auto wp = window_pid(d, w); wp && *wp == *pid) {
      chosen = w;
      break;
    }
  }
  if (!chosen) chosen = first_match;
  if (chosen) {
    // Ask the window manager to restore and activate it (source 2: a user request)...
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = chosen;
    ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    // ...and map and raise it ourselves, which is all there is without one.
    XMapRaised(d, chosen);
    XSync(d, False);
  }
  XSetErrorHandler(old_handler);
  XCloseDisplay(d);
  return chosen != 0;
}

bool mark_window_with_pid(unsigned long window) {
  if (!window) return false;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  auto old_handler = XSetErrorHandler(ignore_x_errors);
  // The toolkit's inner window sits inside the top-level that carries the title:
  // walk up to the first window with a title (below the root).
  const Window root = DefaultRootWindow(d);
  Window w = static_cast<Window>(window);
  bool marked = false;
  for (int depth = 0; depth < 8 && w && w != root; ++depth) {
    if (!window_title(d, w).empty()) {
      long pid = ::getpid();
      XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
      marked = true;
      break;
    }
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &r, &parent, &kids, &n)) break;
    if (kids) XFree(kids);
    w = parent;
  }
  XSync(d, False);
  XSetErrorHandler(old_handler);
  XCloseDisplay(d);
  return marked;
}

}  // namespace kelvora::platform
#endif  // !_WIN32
