#pragma once
// Screen facts the windows need: the DPI scale, the screen size, the work area
// (the screen minus panels and docks) and the taskbar identity of a window.
// Linux reads them from the X server (xdpyinfo for the DPI, as the desktop
// tools report it; _NET_WORKAREA; WM_CLASS); Windows uses the system calls.
#include <optional>
#include <string>
#include <string_view>

namespace kelvora::platform {

struct DpiReading {
  double scale = 1.0;              // screen DPI / 96
  std::optional<int> system_dpi;   // Windows: LOGPIXELSX; empty elsewhere
  std::string error;               // why the scale fell back to 1.0 after an unexpected failure
};

// Windows: SetProcessDpiAwareness(1), then GetDeviceCaps(LOGPIXELSX) / 96.
// macOS: 1.0. Linux: the first "resolution:" line of `xdpyinfo` (run with an
// argument vector), the number before "x" divided by 96; 1.0 when the program
// is missing, fails or prints no such line.
DpiReading measure_dpi_scale();

// The scale from xdpyinfo's output: nullopt when no line contains "resolution:";
// throws std::invalid_argument when that line's second word is not "<n>x<m>".
std::optional<double> parse_xdpyinfo_scale(std::string_view output);

struct ScreenSize {
  int width = 0;
  int height = 0;
};
// The default screen of the display, as Tk reports it; nullopt without a display.
std::optional<ScreenSize> screen_size();

struct WorkArea {
  int x = 0, y = 0, width = 0, height = 0;
};
// The desktop's work area (_NET_WORKAREA of the current desktop); nullopt when
// the window manager publishes none or there is no display.
std::optional<WorkArea> work_area();

// The application identity that groups its windows in the taskbar: Windows
// sets the process's AppUserModelID; X11 sets WM_CLASS (res_name "kelvora",
// res_class = app_id) on the given top-level window. False on a failure.
bool set_taskbar_identity(unsigned long window_id, std::string_view app_id);

// The window-manager-facing wrapper of a Tk top-level: the X parent of its
// `winfo id` window (Tk keeps icon and class properties there). 0 on a failure.
unsigned long toplevel_wrapper(unsigned long window_id);

// "Linux", "Windows" or "Darwin".
const char* os_name();
// The system's name and release joined by a blank ("Linux 6.1.0-18-amd64"),
// "未知系统" when they cannot be read.
std::string device_info();

}  // namespace kelvora::platform
