/*
 * Reads the parent's rectangle from Tk, has the DPI manager work out a geometry string and applies
 * it to the window. An unreadable parent only loses the parent; a later standard exception leads
 * to the plain size.
 */
#include "services/ui/window_placement.hpp"

#include <stdexcept>

#include "services/logging/console_print.hpp"

namespace kelvora::services {

namespace {
int winfo_int(ui::tk::Tk& tk, const char* what, const std::string& path) {
  auto r = tk.call({"winfo", what, path});
  // Tk errors and non-numeric answers both end as exceptions, which center_window() catches.
  if (!r) throw std::runtime_error(r.error());
  return std::stoi(*r);
}
}  // namespace

void center_window(ui::tk::Tk& tk, const std::string& window, int width, int height,
                   const std::optional<std::string>& parent, bool is_content_window, DPIManager& manager) {
  try {
    std::optional<WindowRect> rect;
    if (parent) {
      try {
        // Pending layout must run first, or a new parent may still report a size of 1x1.
        tk.update_idletasks();
        rect = WindowRect{winfo_int(tk, "x", *parent), winfo_int(tk, "y", *parent), winfo_int(tk, "width", *parent),
                          winfo_int(tk, "height", *parent)};
      } catch (...) {
        rect.reset();  // centre on the screen instead
      }
    }
    const std::string geometry = manager.center_geometry(width, height, rect, is_content_window);
    auto r = tk.call({"wm", "geometry", window, geometry});
    if (!r) throw std::runtime_error(r.error());
  } catch (const std::exception& e) {
    // The fallback "800x600" has no "+x+y" part, so it leaves the position alone.
    console_print(std::string("DPI 适配异常: ") + e.what());
    (void)tk.call({"wm", "geometry", window, std::to_string(width) + "x" + std::to_string(height)});
  }
}

}  // namespace kelvora::services
