#pragma once
// What a render leaves on disk: the canvas size for the figure (with a cap
// on the pixel count, so a huge figure cannot exhaust memory), the crop to
// the content plus a margin, the Lanczos down-sampling of a supersampled
// canvas, the final PNG, and the two progress stills written while the
// render runs. The supersampled canvas stays in memory: no intermediate file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "imaging/image.hpp"

namespace kelvora::text_3d {

using LogSink = std::function<void(const std::string&)>;

// The most pixels one canvas may have; a larger figure is drawn at a lower
// resolution.
inline constexpr long long kMaxCanvasPixels = 64'000'000;

struct CanvasSize {
  int dpi_save = 50;  // the resolution the figure is drawn at
  int width = 1, height = 1;
  bool lowered = false;  // the pixel cap lowered dpi_save
};

// `_dpi_save` = max(50, trunc(dpi_eff × ssaa)); the canvas is
// round(figure_width × dpi_save) × round(figure_height × dpi_save) pixels,
// each side at least 1; above kMaxCanvasPixels the resolution is lowered
// until it fits.
CanvasSize canvas_size(double figure_width, double figure_height, long long dpi_eff, double ssaa);

// The region of non-zero alpha widened by the pad on every side and clipped
// to the image; nothing for a fully transparent picture. pad = max(2,
// min(24, trunc(max(width, height) × (0.015 fast, 0.02 otherwise)))).
std::optional<cv::Rect> content_region(const imaging::Image& rgba, bool preview_fast);

// The finished picture: the canvas cropped to its content, then (ssaa > 1)
// resized to max(1, round(w / ssaa)) × max(1, round(h / ssaa)) with Lanczos.
imaging::Image finish_picture(const imaging::Image& canvas, double ssaa, bool preview_fast);

// The first still (640 × 360, transparent): the message in white, centred,
// over a translucent black band. Logs its path, or its failure; never throws.
void save_stage_text(const std::string& message, const std::filesystem::path& path, const std::string& font_path,
                     const LogSink& log);

// The second still: the footprint (rows along grid x, columns along grid y,
// doubled when its larger side is below 400) in the text colour at alpha 200.
// Logs its path, or its failure; never throws.
void save_stage_silhouette(const std::vector<uint8_t>& occupancy, int rows, int cols,
                           const std::filesystem::path& path, const std::string& color_hex, const LogSink& log);

// Writes a picture as PNG at compression level 1 through a temporary file.
void write_png_fast(const imaging::Image& image, const std::filesystem::path& path);

}  // namespace kelvora::text_3d
