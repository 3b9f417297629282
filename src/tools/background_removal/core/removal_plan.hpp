#pragma once
// The background removal tool's rules that need no screen: how a picture is
// fitted to a mode's working size and brought back, the high-quality alpha
// softening, the folder walk, output folder and file names, path shortening
// and the texts of a run.
//
// Output names are claimed on disk: claim_output_path creates the file
// exclusively before the cut-out is written over it, so two runs, earlier
// results or the run's own inputs in the chosen folder are never overwritten.
// Everything here is stateless and may run on any thread.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "imaging/image.hpp"
#include "imaging/resample.hpp"

namespace kelvora::background_removal {

class MattingSession;

namespace fs = std::filesystem;

// ---- fitting -----------------------------------------------------------------
// The longest side a mode works at: the mode's max_size (1536 when it has
// none), at most 384 for "极速"; so 384, 1024 and 2048.
int working_size(std::string_view mode);

struct FitPlan {
  int width = 0, height = 0;  // the size the cut-out is made at
  bool resized = false;
  double scale = 1.0;
  imaging::Filter filter = imaging::Filter::Lanczos;  // bilinear below half scale
};
FitPlan plan_fit(int width, int height, std::string_view mode);
// The picture at the plan's size (the same pixels when not resized).
imaging::Image fit_for_mode(const imaging::Image& image, std::string_view mode);
// "高质量" softens the cut-out's alpha.
bool softens_alpha(std::string_view mode);
// RGBA with only the alpha channel blurred (Gaussian, radius 0.5).
imaging::Image soften_alpha(const imaging::Image& cutout);
// The cut-out at width x height (Lanczos); unchanged when it has that size.
imaging::Image restore_size(const imaging::Image& cutout, int width, int height);

// One picture's cut-out as a run makes it: fitted to the mode's working
// size, cut out on the session, its alpha softened in "高质量", and brought
// back to the picture's own size. Throws when the session fails.
imaging::Image cut_out_for_mode(background_removal::MattingSession& session, const imaging::Image& upright,
                                std::string_view mode);

// ---- files ---------------------------------------------------------------------
// Every image of the folder and its subfolders: a folder's own files first,
// then each subfolder's, in listing order; extensions of supported_formats in
// any case. Links to folders are not followed (a link loop cannot trap the walk).
std::vector<fs::path> find_images(const fs::path& folder);

// "Kelvora_" + the local time as "%Y年%m月%d日_%H时%M分%S秒".
std::string output_folder_name(std::time_t when);

enum class OutputFormat { Png, Webp };

// Picks stem + "_no_bg" (then "_no_bg_2", "_no_bg_3", ...) + extension in
// `folder`, skipping names handed out before (`used`), the run's inputs and
// anything on disk, and creates the file exclusively so that nothing else
// takes it. The claimed path is added to `used`. Fails when the folder cannot
// take a new file.
Result<fs::path> claim_output_path(const fs::path& folder, const fs::path& input, OutputFormat format,
                                   std::set<fs::path>& used, const std::set<fs::path>& inputs);
// Writes the cut-out over a claimed path (atomically; WebP at quality 95);
// on failure the claimed file is removed.
Status write_cutout(const imaging::Image& cutout, const fs::path& claimed, OutputFormat format);

// ---- texts -----------------------------------------------------------------------
// The path itself up to 40 code points, else "..." and its last 37.
std::string shorten_path(std::string_view path);
// bytes / 1048576 with one decimal ("3.2").
std::string megabytes_text(uint64_t bytes);
// "处理中: {name} ({i+1}/{n}) - {p}%".
std::string progress_status(std::string_view name, int index, int count);
// "✅ 处理完成: {done}/{n} 张图片 (成功率: {rate}%)".
std::string completion_status(int done, int count);
// "处理已停止 - 已完成 {done}/{n} 张图片".
std::string stopped_status(int done, int count);
// The first 50 code points of an error text.
std::string error_head(std::string_view error);

}  // namespace kelvora::background_removal
