// X11 form of the screen capture (the Windows form is screen_capture_win.cpp).
#ifndef _WIN32
#include "platform/screen_capture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <opencv2/imgproc.hpp>

#include <cstring>

namespace kelvora::platform {

void init_x_threads() { XInitThreads(); }

namespace {

// Pixels of an XImage as RGB. The common layout (32 bits a pixel, red in
// the high byte: B, G, R, X in memory on a little-endian machine) is copied
// in one OpenCV pass; anything else goes pixel by pixel through Xlib.
imaging::Image to_rgb(XImage* xi) {
  imaging::Image out = imaging::Image::create(imaging::Mode::RGB, xi->width, xi->height);
  const bool bgrx = xi->bits_per_pixel == 32 && xi->red_mask == 0xff0000 && xi->green_mask == 0x00ff00 &&
                    xi->blue_mask == 0x0000ff && xi->byte_order == LSBFirst;
  if (bgrx) {
    // Wraps the XImage's memory without copying; bytes_per_line is passed as the row step because
    // rows may be padded.
    cv::Mat src(xi->height, xi->width, CV_8UC4, xi->data, size_t(xi->bytes_per_line));
    cv::cvtColor(src, out.mat, cv::COLOR_BGRA2RGB);
    return out;
  }
  // Shifts the mask down to bit 0 and stretches the channel to 0..255. With red mask 0xf800 the
  // shift is 11 and the mask becomes 31, so a channel value of 16 gives 16 * 255 / 31 = 131. An
  // empty mask gives 0, which avoids dividing by zero.
  auto scale = [](unsigned long v, unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++s;
    return mask ? uint8_t((v >> s) * 255 / mask) : uint8_t(0);
  };
  for (int y = 0; y < xi->height; ++y) {
    uint8_t* row = out.mat.ptr<uint8_t>(y);
    for (int x = 0; x < xi->width; ++x) {
      const unsigned long p = XGetPixel(xi, x, y);
      row[3 * x] = scale(p & xi->red_mask, xi->red_mask);
      row[3 * x + 1] = scale(p & xi->green_mask, xi->green_mask);
      row[3 * x + 2] = scale(p & xi->blue_mask, xi->blue_mask);
    }
  }
  return out;
}

// One capture session on a display connection it owns. Shared memory is tried first if allowed;
// its first failure clears use_shm_ for good, and later grabs go through XGetImage.
class XSession final : public ScreenSession {
 public:
  XSession(Display* d, bool try_shm) : display_(d) {
    screen_ = DefaultScreen(d);
    root_ = RootWindow(d, screen_);
    bounds_ = {0, 0, DisplayWidth(d, screen_), DisplayHeight(d, screen_)};
    // Shared memory only works with a server on this machine; XShmQueryExtension
    // answers false for a remote one.
    use_shm_ = try_shm && XShmQueryExtension(d);
  }
  ~XSession() override {
    // Must come before the connection closes, since detaching the segment is a request to the
    // server.
    release_shm();
    XCloseDisplay(display_);
  }

  Result<imaging::Image> grab(const ScreenRect& rect) override {
    using R = Result<imaging::Image>;
    if (!rect_inside(rect, bounds_))
      return R::fail("截取区域超出屏幕: " + std::to_string(rect.x) + "," + std::to_string(rect.y) + " " +
                     std::to_string(rect.width) + "x" + std::to_string(rect.height));
    if (use_shm_) {
      // The image is tied to a size, not a position: moving the rectangle reuses it, resizing
      // rebuilds it.
      if (shm_image_ && (shm_image_->width != rect.width || shm_image_->height != rect.height)) release_shm();
      if (!shm_image_ && !make_shm(rect.width, rect.height)) use_shm_ = false;
    }
    if (use_shm_) {
      if (XShmGetImage(display_, root_, shm_image_, rect.x, rect.y, AllPlanes)) return R::ok(to_rgb(shm_image_));
      release_shm();
      use_shm_ = false;
    }
    XImage* xi = XGetImage(display_, root_, rect.x, rect.y, unsigned(rect.width), unsigned(rect.height), AllPlanes,
                           ZPixmap);
    if (!xi) return R::fail("XGetImage 失败");
    imaging::Image out = to_rgb(xi);
    XDestroyImage(xi);
    return R::ok(std::move(out));
  }

  std::string method() const override { return use_shm_ ? "XShm" : "XGetImage"; }

 private:
  // Builds an image whose pixels lie in a segment attached to both this process and the server. On
  // failure it undoes the steps already taken and leaves shm_image_ null, which grab() and
  // release_shm() read as no segment.
  bool make_shm(int w, int h) {
    Visual* visual = DefaultVisual(display_, screen_);
    const int depth = DefaultDepth(display_, screen_);
    shm_image_ = XShmCreateImage(display_, visual, unsigned(depth), ZPixmap, nullptr, &shm_info_, unsigned(w),
                                 unsigned(h));
    if (!shm_image_) return false;
    shm_info_.shmid = shmget(IPC_PRIVATE, size_t(shm_image_->bytes_per_line) * size_t(h), IPC_CREAT | 0600);
    if (shm_info_.shmid < 0) {
      XDestroyImage(shm_image_);
      shm_image_ = nullptr;
      return false;
    }
    shm_info_.shmaddr = shm_image_->data = static_cast<char*>(shmat(shm_info_.shmid, nullptr, 0));
    shm_info_.readOnly = False;
    if (shm_info_.shmaddr == reinterpret_cast<char*>(-1) || !XShmAttach(display_, &shm_info_)) {
      if (shm_info_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_info_.shmaddr);
      shmctl(shm_info_.shmid, IPC_RMID, nullptr);
      // XDestroyImage would pass data to free, and this address did not come from malloc.
      shm_image_->data = nullptr;
      XDestroyImage(shm_image_);
      shm_image_ = nullptr;
      return false;
    }
    // Waits until the server has handled the attach, before the segment is marked for removal.
    XSync(display_, False);
    // Marked for removal now: the segment goes away with the last detach,
    // even when the process dies during a recording.
    shmctl(shm_info_.shmid, IPC_RMID, nullptr);
    return true;
  }
  void release_shm() {
    if (!shm_image_) return;
    XShmDetach(display_, &shm_info_);
    // The server handles its detach before this process unmaps the segment.
    XSync(display_, False);
    shmdt(shm_info_.shmaddr);
    shm_image_->data = nullptr;
    XDestroyImage(shm_image_);
    shm_image_ = nullptr;
  }

  Display* display_;
  int screen_ = 0;
  Window root_ = 0;
  // Read once when the session opens; a later change of the screen size is not noticed.
  ScreenRect bounds_;
  bool use_shm_ = false;
  XImage* shm_image_ = nullptr;
  // The image keeps a pointer to this, so it must live as long as shm_image_.
  XShmSegmentInfo shm_info_{};
};

class XScreenSource final : public ScreenSource {
 public:
  explicit XScreenSource(CaptureMethod method) : method_(method) {}
  // The qualifier picks the free function; without it the member would call itself.
  Result<ScreenRect> virtual_screen() override { return platform::virtual_screen(); }
  Result<std::unique_ptr<ScreenSession>> open_session() override {
    using R = Result<std::unique_ptr<ScreenSession>>;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return R::fail("无法连接显示服务器");
    // The session takes over the connection and closes it in its destructor.
    return R::ok(std::make_unique<XSession>(d, method_ == CaptureMethod::Auto));
  }

 private:
  CaptureMethod method_;
};

}  // namespace

Result<ScreenRect> virtual_screen() {
  // A short-lived connection of its own, so no session needs to be open.
  Display* d = XOpenDisplay(nullptr);
  if (!d) return Result<ScreenRect>::fail("无法连接显示服务器");
  const int s = DefaultScreen(d);
  const ScreenRect r{0, 0, DisplayWidth(d, s), DisplayHeight(d, s)};
  XCloseDisplay(d);
  return Result<ScreenRect>::ok(r);
}

std::shared_ptr<ScreenSource> system_screen_source(CaptureMethod method) {
  return std::make_shared<XScreenSource>(method);
}

}  // namespace kelvora::platform
#endif
