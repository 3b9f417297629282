// Windows form of the screen capture through GDI (built only on Windows; the
// X11 form is screen_capture.cpp). The virtual screen may start left of or
// above the primary monitor, so its origin can be negative.
#ifdef _WIN32
#include <windows.h>

#include <opencv2/imgproc.hpp>

#include "platform/screen_capture.hpp"

namespace kelvora::platform {

void init_x_threads() {}

Result<ScreenRect> virtual_screen() {
  const ScreenRect r{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                     GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  // GetSystemMetrics returns 0 on failure; the origin is not tested because 0 and negative values
  // are valid there.
  if (r.width <= 0 || r.height <= 0) return Result<ScreenRect>::fail("无法读取虚拟屏幕尺寸");
  return Result<ScreenRect>::ok(r);
}

namespace {

// Copies the screen into a 32-bit bitmap selected into a memory device context, then converts that
// to RGB. The bitmap is kept between grabs until the size changes.
class GdiSession final : public ScreenSession {
 public:
  // screen_dc_ is declared before memory_dc_, so it is initialised first and can be used here. A
  // failed call is not reported until grab() tests both handles.
  GdiSession() : screen_dc_(GetDC(nullptr)), memory_dc_(CreateCompatibleDC(screen_dc_)) {}
  ~GdiSession() override {
    release_bitmap();
    if (memory_dc_) DeleteDC(memory_dc_);
    if (screen_dc_) ReleaseDC(nullptr, screen_dc_);
  }

  Result<imaging::Image> grab(const ScreenRect& rect) override {
    using R = Result<imaging::Image>;
    // Read afresh for each grab, so a change of monitors takes effect within a session.
    auto bounds = virtual_screen();
    if (!bounds) return R::fail(bounds.error());
    if (!rect_inside(rect, *bounds)) return R::fail("截取区域超出屏幕");
    if (!screen_dc_ || !memory_dc_) return R::fail("GDI 设备上下文不可用");
    if (!bitmap_ || width_ != rect.width || height_ != rect.height) {
      release_bitmap();
      BITMAPINFO info{};
      info.bmiHeader.biSize = sizeof(info.bmiHeader);
      info.bmiHeader.biWidth = rect.width;
      info.bmiHeader.biHeight = -rect.height;  // top-down rows
      info.bmiHeader.biPlanes = 1;
      info.bmiHeader.biBitCount = 32;
      info.bmiHeader.biCompression = BI_RGB;
      bitmap_ = CreateDIBSection(screen_dc_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
      // bitmap_ is null here, so the next grab tries again whatever width_ and height_ hold.
      if (!bitmap_) return R::fail("CreateDIBSection 失败");
      previous_ = SelectObject(memory_dc_, bitmap_);
      width_ = rect.width;
      height_ = rect.height;
    }
    if (!BitBlt(memory_dc_, 0, 0, rect.width, rect.height, screen_dc_, rect.x, rect.y, SRCCOPY | CAPTUREBLT))
      return R::fail("BitBlt 失败");
    // GDI may batch drawing calls; the flush completes them before bits_ is read directly.
    GdiFlush();
    imaging::Image out = imaging::Image::create(imaging::Mode::RGB, rect.width, rect.height);
    // No row step is needed: rows of 4-byte pixels already meet the bitmap's 4-byte alignment.
    cv::Mat src(rect.height, rect.width, CV_8UC4, bits_);
    cv::cvtColor(src, out.mat, cv::COLOR_BGRA2RGB);
    return R::ok(std::move(out));
  }
  std::string method() const override { return "GDI"; }

 private:
  void release_bitmap() {
    if (!bitmap_) return;
    // A bitmap cannot be deleted while selected, so the context gets its earlier object back
    // first.
    SelectObject(memory_dc_, previous_);
    DeleteObject(bitmap_);
    bitmap_ = nullptr;
  }
  HDC screen_dc_ = nullptr;
  HDC memory_dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  void* bits_ = nullptr;
  int width_ = 0, height_ = 0;
};

class GdiScreenSource final : public ScreenSource {
 public:
  Result<ScreenRect> virtual_screen() override { return platform::virtual_screen(); }
  Result<std::unique_ptr<ScreenSession>> open_session() override {
    return Result<std::unique_ptr<ScreenSession>>::ok(std::make_unique<GdiSession>());
  }
};

}  // namespace

// The method is ignored: both values lead to the GDI session.
std::shared_ptr<ScreenSource> system_screen_source(CaptureMethod) { return std::make_shared<GdiScreenSource>(); }

}  // namespace kelvora::platform
#endif
