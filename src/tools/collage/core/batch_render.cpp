/*
 * Renders a series of pictures from one collage by swapping its source pictures in place,
 * composing and writing each result. build_batch_material_map pairs layers with folders by
 * stacking order, and its map travels in the BatchRequest to run_batch_passes. There a guard first
 * records the template, then each pass replaces pictures, drops the layers' cached transforms,
 * composes and saves. Failures inside the passes travel as exceptions up to one handler, which
 * turns them into the outcome's error text.
 */
#include "tools/collage/core/batch_render.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "services/files/failure_words.hpp"
#include "services/logging/logger.hpp"
#include "imaging/convert.hpp"
#include "imaging/resample.hpp"
#include "imaging/image_limits.hpp"
#include "tools/collage/core/collage_export.hpp"
#include "tools/collage/core/composition.hpp"

namespace kelvora::collage {

namespace fs = std::filesystem;
using imaging::Image;
using imaging::Mode;

namespace {

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which
// bytes of non-ASCII names can have where char is signed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The entries of a folder sorted by lower-cased name (a listing failure: none).
std::vector<fs::directory_entry> sorted_entries(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return {};
  for (; it != end; it.increment(ec)) {
    if (ec) return {};
    entries.push_back(*it);
  }
  // A stable sort keeps the listing order for names that differ only in case.
  std::stable_sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return lower(a.path().filename().string()) < lower(b.path().filename().string());
  });
  return entries;
}

// The error_code form makes a missing or unreachable path count as no folder instead of throwing.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A picture file opened under the decode limits; a refused or unreadable file
// throws with the message meant for the user.
Image open_picture(const fs::path& path) {
  auto opened = imaging::safe_open_image(path, true);
  if (!opened.image) throw std::runtime_error(services::picture_open_message(opened));
  return std::move(*opened.image);
}

// The template's pictures, put back by the destructor whatever happened.
class TemplateGuard {
 public:
  // The guard copies the picture pointers, not the pixels. That is cheap and keeps the template's
  // pictures alive while the passes replace them.
  explicit TemplateGuard(CollageModel& model) : model_(model), background_(model.background_image) {
    for (const PuzzleLayer& layer : model.layers) sources_.emplace_back(layer.id, layer.original_image);
  }
  ~TemplateGuard() {
    model_.background_image = background_;
    for (const auto& [id, picture] : sources_) {
      // Layers are looked up by id rather than held by pointer, so one that is no longer in the
      // model is skipped.
      if (PuzzleLayer* layer = model_.find(id)) {
        layer->original_image = picture;
        // The cached transform may come from the last material picture, so it is dropped along
        // with the source it was made from.
        layer->transform_cache_key.reset();
        layer->transform_cache_image.reset();
      }
    }
  }
  TemplateGuard(const TemplateGuard&) = delete;
  TemplateGuard& operator=(const TemplateGuard&) = delete;

 private:
  CollageModel& model_;
  imaging::ImagePtr background_;
  std::vector<std::pair<std::string, imaging::ImagePtr>> sources_;
};

}  // namespace

std::vector<fs::path> collect_image_files(const fs::path& folder) {
  static const std::array<const char*, 8> kExtensions{".bmp", ".gif", ".jpg", ".png",
                                                      ".tif", ".jpeg", ".tiff", ".webp"};
  std::vector<fs::path> files;
  if (folder.empty() || !is_folder(folder)) return files;
  for (const fs::directory_entry& entry : sorted_entries(folder)) {
    std::error_code ec;
    // Sub-folders are skipped even when their name ends like a picture file, as are entries whose
    // type cannot be read.
    if (!entry.is_regular_file(ec) || ec) continue;
    const std::string ext = lower(entry.path().extension().string());
    if (std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end()) files.push_back(entry.path());
  }
  return files;
}

std::optional<fs::path> resolve_layer_material_dir(const fs::path& root, const std::string& layer_id,
                                                   int order_index) {
  if (root.empty() || !is_folder(root)) return std::nullopt;
  char two[16], three[16];
  std::snprintf(two, sizeof two, "%02d", order_index);
  std::snprintf(three, sizeof three, "%03d", order_index);
  // Exact names win over the looser search below. For order_index 3 they are tried as the layer
  // id, "3", "03" and "003".
  for (const std::string& name : {layer_id, std::to_string(order_index), std::string(two), std::string(three)}) {
    if (!name.empty() && is_folder(root / name)) return root / name;
  }
  const std::string k = std::to_string(order_index);
  const std::string id = lower(layer_id);
  for (const fs::directory_entry& entry : sorted_entries(root)) {
    std::error_code ec;
    if (!entry.is_directory(ec) || ec) continue;
    const std::string name = lower(entry.path().filename().string());
    // The separator after the number keeps "10_sky" from matching index 1, while "1_sky" does. A
    // padded "01_sky" matches here only if it holds the id. Prefix and id have equal rank: the
    // first folder in name order that meets either is taken.
    if (starts_with(name, k + "_") || starts_with(name, k + "-") || (!id.empty() && name.find(id) != std::string::npos))
      return entry.path();
  }
  return std::nullopt;
}

MaterialMap build_batch_material_map(const fs::path& root, const std::vector<PuzzleLayer>& layers) {
  // Pointers are sorted so that the caller's layers keep their own order.
  std::vector<const PuzzleLayer*> ordered;
  for (const PuzzleLayer& layer : layers) ordered.push_back(&layer);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const PuzzleLayer* a, const PuzzleLayer* b) { return a->z_index < b->z_index; });
  MaterialMap map;
  for (size_t k = 0; k < ordered.size(); ++k) {
    // Folders go by rank, not by the z_index itself: layers at z_index 0, 5 and 9 get the indexes
    // 1, 2 and 3.
    const auto folder = resolve_layer_material_dir(root, ordered[k]->id, int(k) + 1);
    map[ordered[k]->id] = folder ? collect_image_files(*folder) : std::vector<fs::path>{};
  }
  return map;
}

Image fit_replacement_to_template(const Image& picture, int width, int height) {
  if (width <= 0 || height <= 0) return picture.clone();
  Image rgba = imaging::convert(picture, Mode::RGBA);
  // A 2000 by 1000 picture for a 400 by 400 template becomes 400 by 200 and is pasted at (0, 100),
  // with clear bands above and below.
  const auto [w, h] = imaging::thumbnail_size(rgba.width(), rgba.height(), width, height);
  if (w != rgba.width() || h != rgba.height()) rgba = imaging::resize(rgba, w, h, imaging::Filter::Lanczos);
  Image out = Image::create(Mode::RGBA, width, height, cv::Scalar(0, 0, 0, 0));
  imaging::masked_paste(out, rgba, (width - w) / 2, (height - h) / 2);
  return out;
}

std::string batch_file_name(int index, const std::string& extension) {
  char number[32];
  // Four digits are a minimum: index 12 gives "0012" and 10000 keeps all five digits.
  std::snprintf(number, sizeof number, "%04d", index);
  return std::string("batch_") + number + "." + extension;
}

int batch_pass_count(const BatchRequest& request) {
  // With 3 backgrounds and a longest material list of 5 there are 5 passes, and the shorter list
  // starts again. With no files at all there are none.
  size_t n = request.background_files.size();
  for (const auto& [id, files] : request.materials) n = std::max(n, files.size());
  return int(n);
}

BatchOutcome run_batch_passes(CollageModel& model, const BatchRequest& request, MaskCache& masks,
                              const std::function<void(int, int)>& after_pass) {
  BatchOutcome outcome;
  outcome.total = batch_pass_count(request);
  // The guard must exist before the first swap, because it records what it finds at this moment.
  TemplateGuard restore(model);
  // The template size of every layer: its source picture when the batch starts.
  std::map<std::string, std::pair<int, int>> template_size;
  // Sizes are recorded once because the passes overwrite original_image. A layer without a picture
  // keeps 0 by 0, so each of its materials stays at its own size instead of being fitted to the
  // one before.
  for (const PuzzleLayer& layer : model.layers)
    template_size[layer.id] = layer.original_image
                                  ? std::make_pair(layer.original_image->width(), layer.original_image->height())
                                  : std::make_pair(0, 0);
  std::vector<PuzzleLayer*> ordered;
  for (PuzzleLayer& layer : model.layers) ordered.push_back(&layer);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const PuzzleLayer* a, const PuzzleLayer* b) { return a->z_index < b->z_index; });
  const std::string extension = format_extension(request.format);
  try {
    for (int i = 0; i < outcome.total; ++i) {
      if (!request.background_files.empty()) {
        // The modulo starts the list again: with 3 files, the pass with i = 4 takes index 1, the
        // second file.
        const auto& file = request.background_files[size_t(i) % request.background_files.size()];
        model.background_image = std::make_shared<const Image>(open_picture(file));
      }
      for (PuzzleLayer* layer : ordered) {
        auto found = request.materials.find(layer->id);
        // A layer without material files keeps its template picture in every pass.
        if (found == request.materials.end() || found->second.empty()) continue;
        const auto& file = found->second[size_t(i) % found->second.size()];
        const auto [tw, th] = template_size[layer->id];
        layer->original_image = std::make_shared<const Image>(fit_replacement_to_template(open_picture(file), tw, th));
        // The cached transform belongs to the picture just replaced and is cleared, so that
        // composing does not pick up the previous one.
        layer->transform_cache_key.reset();
        layer->transform_cache_image.reset();
      }
      const Image picture = compose_final_image(model.layers, model.background_image, model.bg_fit_mode,
                                                request.canvas_width, request.canvas_height, masks);
      const Status written =
          save_image_by_format(picture, request.output_dir / batch_file_name(i + 1, extension), request.format,
                               request.quality);
      // The technical detail goes to the log, while the thrown text is the wording for the user
      // and ends up in outcome.error.
      if (!written) {
        services::error("批量作图写入失败", "自由拼图", std::nullopt, {{"detail", written.message}});
        throw std::runtime_error(services::failure_words(written));
      }
      // A file is counted only after it was written, so the callback's number matches the files
      // finished so far.
      ++outcome.written;
      if (after_pass) after_pass(outcome.written, outcome.total);
    }
  } catch (const std::exception& e) {
    // An exception from after_pass ends here as well. The written count stays as it was, telling
    // the caller how many files were finished before the stop.
    outcome.ok = false;
    outcome.error = e.what();
  }
  return outcome;
}

}  // namespace kelvora::collage
