#include "ui/tk/capture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <tk.h>
// Xlib defines Status as a macro; ours is kelvora::Status.
#undef Status

#include <chrono>
#include <thread>

#include "imaging/png_writer.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::ui::tk {

namespace {
int count_shift(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

int trap_error(ClientData cd, XErrorEvent*) {
  *static_cast<bool*>(cd) = true;
  return 0;
}

// Several test processes may share one X server, and their windows overlap
// at the same screen position. Redirecting a toplevel to off-screen storage
// (Composite extension) gives it pixels of its own that XGetImage reads,
// whatever covers it on screen. After redirecting, the window is mapped again
// so that Tk repaints every part of it into that storage.
void redirect_offscreen(Tk& tk, const std::string& path) {
  auto top = tk.call({"winfo", "toplevel", path});
  if (!top) return;
  Tk_Window main = Tk_MainWindow(tk.interp());
  Tk_Window win = Tk_NameToWindow(tk.interp(), top.value().c_str(), main);
  if (!win) return;
  Display* dpy = Tk_Display(win);
  int ev = 0, err = 0;
  if (!XCompositeQueryExtension(dpy, &ev, &err)) return;
  auto frame = tk.call({"wm", "frame", top.value()});
  if (!frame) return;
  Window wrapper = static_cast<Window>(std::stoul(frame.value(), nullptr, 0));
  bool failed = false;
  Tk_ErrorHandler eh = Tk_CreateErrorHandler(dpy, -1, -1, -1, trap_error, &failed);
  XCompositeRedirectWindow(dpy, wrapper, CompositeRedirectAutomatic);
  XSync(dpy, False);
  Tk_DeleteErrorHandler(eh);
  if (failed) return;  // already redirected by us (the server refuses a second request)
  tk.run({"wm", "withdraw", top.value()});
  tk.update();
  tk.run({"wm", "deiconify", top.value()});
  for (int i = 0; i < 200 && tk.run({"winfo", "viewable", path}) != "1"; ++i) {
    tk.update();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  tk.update();
}

Result<imaging::Image> read_pixels(Tk& tk, const std::string& path) {
  using R = Result<imaging::Image>;
  Tk_Window main = Tk_MainWindow(tk.interp());
  Tk_Window win = main ? Tk_NameToWindow(tk.interp(), path.c_str(), main) : nullptr;
  if (!win) {
    Tcl_ResetResult(tk.interp());
    return R::fail("no window " + path);
  }
  if (!Tk_IsMapped(win)) return R::fail("window not mapped: " + path);
  Display* dpy = Tk_Display(win);
  int w = Tk_Width(win), h = Tk_Height(win);
  if (w <= 0 || h <= 0) return R::fail("window has no size: " + path);
  XSync(dpy, False);
  bool failed = false;
  Tk_ErrorHandler eh = Tk_CreateErrorHandler(dpy, -1, -1, -1, trap_error, &failed);
  XImage* xi = XGetImage(dpy, Tk_WindowId(win), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                         AllPlanes, ZPixmap);
  XSync(dpy, False);
  Tk_DeleteErrorHandler(eh);
  if (!xi || failed) {
    if (xi) XDestroyImage(xi);
    return R::fail("cannot read the pixels of " + path);
  }
  Visual* vis = Tk_Visual(win);
  unsigned long masks[3] = {vis->red_mask, vis->green_mask, vis->blue_mask};
  int shifts[3], maxes[3];
  for (int c = 0; c < 3; ++c) {
    shifts[c] = count_shift(masks[c]);
    maxes[c] = static_cast<int>(masks[c] >> shifts[c]);
  }
  auto out = imaging::Image::create(imaging::Mode::RGB, w, h);
  for (int y = 0; y < h; ++y) {
    uint8_t* d = out.mat.ptr<uint8_t>(y);
    for (int x = 0; x < w; ++x) {
      unsigned long px = XGetPixel(xi, x, y);
      for (int c = 0; c < 3; ++c) {
        auto v = static_cast<int>((px & masks[c]) >> shifts[c]);
        d[3 * x + c] = static_cast<uint8_t>(maxes[c] == 255 ? v : (maxes[c] ? v * 255 / maxes[c] : 0));
      }
    }
  }
  XDestroyImage(xi);
  return R::ok(std::move(out));
}

}  // namespace

Result<imaging::Image> capture_window(Tk& tk, const std::string& path) {
  tk.update();
  redirect_offscreen(tk, path);
  return read_pixels(tk, path);
}

Result<imaging::Image> capture_window_as_drawn(Tk& tk, const std::string& path) {
  // Idle drawing only: `update idletasks` redraws what waits for idle time and
  // syncs the display, but takes no event, timer or worker's result.
  tk.run({"update", "idletasks"});
  return read_pixels(tk, path);
}

Status write_png(const imaging::Image& img, const std::filesystem::path& file) {
  // libpng's simplified writer, which wrote these before, marked them sRGB at
  // zlib's default level.
  imaging::PngWriteOptions options;
  options.level = 6;
  options.srgb = true;
  const Status written = imaging::write_png_file(img, file, options);
  if (!written) return Status::failure("cannot write " + file.string() + ": " + written.message);
  return Status::success();
}

}  // namespace kelvora::ui::tk
