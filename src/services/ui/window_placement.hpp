#pragma once
// Centring a real Tk window on its parent or the screen, with DPI-adapted
// size (services::DPIManager does the arithmetic). UI thread only.
#include <optional>
#include <string>

#include "services/appearance/dpi_manager.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::services {

// Sets the geometry of `window` (a top-level path) to the adapted size,
// centred on `parent` (a window path) or, without one or when the parent
// cannot be read, on the screen, kept on the screen. On a failure prints
// "DPI 适配异常: ..." and sets the unadapted size without a position.
void center_window(ui::tk::Tk& tk, const std::string& window, int width, int height,
                   const std::optional<std::string>& parent = std::nullopt, bool is_content_window = false,
                   DPIManager& manager = dpi_manager());

}  // namespace kelvora::services
