#pragma once
// Reading back what a Tk window shows (GUI tests, screenshots for a person).
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "imaging/image.hpp"

namespace kelvora::ui::tk {

class Tk;

// The pixels of the widget `path` (after `update`), as RGB, read from the X
// server with XGetImage. Fails when the window is not mapped or not fully on
// the screen.
Result<imaging::Image> capture_window(Tk& tk, const std::string& path);

// The same pixels without handling any event: only the drawing that waits for
// idle time runs first, so what the widgets hold cannot change while they are
// read (a worker's next picture stays queued). Reads the screen as it stands
// when the window was never captured before; call capture_window once first
// to read it whatever covers it.
Result<imaging::Image> capture_window_as_drawn(Tk& tk, const std::string& path);

// Writes an image as PNG (screenshots) through the image core's one PNG
// writer, marked sRGB, replacing the file in one step.
Status write_png(const imaging::Image& img, const std::filesystem::path& file);

}  // namespace kelvora::ui::tk
