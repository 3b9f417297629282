#pragma once
// The collage's batch facility without a screen: the current collage is the
// template; pass i swaps in background file i (modulo their number) and, for
// each layer with a material folder, that folder's file i (modulo its
// length), fitted to the layer's template size, composes the final picture
// and writes "batch_0001" ... into the output folder.
//
// The live model is template and working copy at once: run_batch_passes puts
// the template's background and source pictures back in every case (success,
// a refused file, a failed write, an exception), so the collage the user sees
// afterwards is the one they had. Files are opened through safe_open_image;
// a refused one ends the batch with its message. Any one thread at a time:
// the module runs the passes on its save job over a private copy of the
// collage, never over the live one.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "imaging/image.hpp"
#include "tools/collage/core/collage_model.hpp"
#include "tools/collage/core/layer_effects.hpp"

namespace kelvora::collage {

// The picture files of a folder, sorted by lower-cased name: regular files
// with the extensions .bmp .gif .jpg .png .tif .jpeg .tiff .webp (any case).
// Nothing for an empty path, a path that is no folder, or a listing failure.
std::vector<std::filesystem::path> collect_image_files(const std::filesystem::path& folder);

// The material folder of the layer at `order_index` (1 for the lowest) under
// `root`: a folder named as the layer id, then k, 0k, 00k; else the first
// sub-folder (lower-cased name order) starting with "k_" or "k-" or holding
// the lower-cased id; else none.
std::optional<std::filesystem::path> resolve_layer_material_dir(const std::filesystem::path& root,
                                                                const std::string& layer_id, int order_index);

// For each layer id, its folder's picture files (empty without a folder).
using MaterialMap = std::map<std::string, std::vector<std::filesystem::path>>;
MaterialMap build_batch_material_map(const std::filesystem::path& root, const std::vector<PuzzleLayer>& layers);

// An RGBA picture of exactly width x height: the picture reduced (Lanczos,
// never enlarged, proportions kept) and placed centred through its own alpha
// on a clear ground. A size with a side of 0 or less: a copy of the picture.
imaging::Image fit_replacement_to_template(const imaging::Image& picture, int width, int height);

// "batch_" + index with four digits + "." + extension ("batch_0012.png").
std::string batch_file_name(int index, const std::string& extension);

struct BatchRequest {
  std::vector<std::filesystem::path> background_files;
  MaterialMap materials;
  std::filesystem::path output_dir;
  std::string format = "PNG";  // "PNG", "JPG", "WEBP"
  int quality = 100;
  int canvas_width = 1200, canvas_height = 800;  // the mapping's canvas size
};

// The number of passes: the larger of the background count and the longest
// material list.
int batch_pass_count(const BatchRequest& request);

struct BatchOutcome {
  int written = 0;
  int total = 0;
  bool ok = true;
  std::string error;  // the reason, when not ok
};

// Runs every pass; `after_pass(written, total)` is told after each file.
// Stops at the first failure; files written before stay.
BatchOutcome run_batch_passes(CollageModel& model, const BatchRequest& request, MaskCache& masks,
                              const std::function<void(int, int)>& after_pass = {});

}  // namespace kelvora::collage
