#pragma once
// The collage canvas's geometry as pure functions: how the background is
// fitted to the canvas ("fit", "fill", "stretch"), the content area with its
// safe margin, keeping a layer inside it, where a new material goes and how
// big it is, and how a canvas point maps into the background's own pixels
// for the full-size picture. Nothing here knows about Tk; the module reads
// the canvas size from its widget and passes it in.
#include <optional>
#include <string>
#include <utility>

namespace kelvora::collage {

// The canvas size used while the widget reports none (background fitting,
// drawing, the hint) and the nominal size (content area, snapping).
inline constexpr int kPreviewWidth = 850, kPreviewHeight = 600;
inline constexpr int kNominalWidth = 1200, kNominalHeight = 800;

struct BackgroundGeometry {
  std::string mode = "fit";
  int display_w = 0, display_h = 0;
  double scale_x = 1.0, scale_y = 1.0;
  double offset_x = 0.0, offset_y = 0.0;
  double crop_x = 0.0, crop_y = 0.0;
};

// The fit of an ow x oh picture on a cw x ch canvas (a side of 1 or less
// counts as the preview size). Without a picture (ow or oh 0): the canvas.
BackgroundGeometry background_geometry(int cw, int ch, int ow, int oh, const std::string& mode);

// The displayed background: the rectangle of the scaled (in "fill" mode
// cropped) picture on the canvas, and the crop box inside the scaled picture.
struct BackgroundPlacement {
  int x = 0, y = 0;  // canvas offset, whole pixels (halves to even)
  int crop_x = 0, crop_y = 0, width = 0, height = 0;  // part of the scaled picture shown
};
BackgroundPlacement background_placement(int cw, int ch, const BackgroundGeometry& g);

struct ContentArea {
  int x = 0, y = 0, width = 1, height = 1;
  bool operator==(const ContentArea&) const = default;
};

// 5 % of the shorter side (at least 1), truncated, limited to 16..48.
int safe_margin(int width, int height);
// The area layers are placed in: the canvas, or the displayed background;
// with the margin taken off when the area is more than twice the margin.
ContentArea content_bounds(int cw, int ch, const std::optional<BackgroundPlacement>& background, bool include_margin);
// (x, y) kept inside the area; a layer larger than the area is centred on it.
std::pair<double, double> clamp_to_content(double x, double y, double lw, double lh, const ContentArea& area);
// Where a layer drag puts a layer proposed (after snapping) at (x, y): a
// layer whose perspective was edited goes there unchanged, so it and its quad
// may leave the area; any other is kept inside by clamp_to_content.
std::pair<double, double> drag_position(double x, double y, double lw, double lh, const ContentArea& area,
                                        bool perspective_edited);
// Centred in the area, 20 px right and down per layer present, clamped.
std::pair<double, double> initial_material_position(int pw, int ph, int layers_present, const ContentArea& area);

// The size a new material is given (never enlarged with a background; the
// longer side to `default_size` without one). `resample` tells whether the
// picture must be resampled (false: used as it is).
struct MaterialSize {
  int width = 1, height = 1;
  bool resample = false;
};
MaterialSize material_size(int w, int h, const std::optional<ContentArea>& background_area, int default_size = 300,
                           double material_scale_factor = 1.0);

// Canvas to background pixels for the full-size picture.
struct ExportMapping {
  bool identity = true;
  std::string mode;
  double sx = 1, sy = 1, offset_x = 0, offset_y = 0, crop_x = 0, crop_y = 0;
  std::pair<double, double> point(double x, double y) const;
  std::pair<int, int> size(double w, double h) const;  // each rounded, at least 1
};
ExportMapping export_mapping(const std::optional<BackgroundGeometry>& geometry);

// "适应" -> "fit", "充满" -> "fill", "拉伸" -> "stretch", else "fit"; and back.
std::string fit_mode_from_label(const std::string& label);
std::string fit_label_from_mode(const std::string& mode);

}  // namespace kelvora::collage
