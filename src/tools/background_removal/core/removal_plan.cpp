/*
 * Holds the background removal's decisions and file work that need no page: how large a picture
 * goes into the model, how the cut-out gets back to its own size, which files are taken and under
 * which names results are saved. A picture is shrunk to its mode's limit, cut out by the session,
 * softened in one mode and enlarged again. Saving takes two steps: a name is first claimed by
 * creating an empty file, then the cut-out is written over it. The remaining functions build
 * status texts.
 */
#include "tools/background_removal/core/removal_plan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <opencv2/imgproc.hpp>

#include "core/numeric.hpp"
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "imaging/filter.hpp"
#include "tools/background_removal/engine/matting_engine.hpp"
#include "services/text/utf8_text.hpp"

namespace kelvora::background_removal {

// A row without a positive limit falls back to 1536, and 极速 is capped at 384 whatever its row
// says.
int working_size(std::string_view mode) {
  const auto& row = background_removal::matting_mode(mode);
  int size = row.max_size > 0 ? row.max_size : 1536;
  if (row.name == "极速") size = std::min(size, 384);
  return size;
}

// Pictures are only ever shrunk. With a limit of 384, 1536x1000 gives scale 0.25, so 384x250 with
// Bilinear; from scale 0.5 upwards Lanczos is used.
FitPlan plan_fit(int width, int height, std::string_view mode) {
  FitPlan plan;
  plan.width = width;
  plan.height = height;
  const int limit = working_size(mode);
  const int longest = std::max(width, height);
  if (longest <= limit) return plan;
  plan.resized = true;
  plan.scale = double(limit) / double(longest);
  // Truncation can reach 0 on very thin pictures: 4000x5 at limit 384 gives a height of 0.48,
  // which is kept at 1.
  plan.width = std::max(1, int(width * plan.scale));
  plan.height = std::max(1, int(height * plan.scale));
  plan.filter = plan.scale < 0.5 ? imaging::Filter::Bilinear : imaging::Filter::Lanczos;
  return plan;
}

imaging::Image fit_for_mode(const imaging::Image& image, std::string_view mode) {
  const FitPlan plan = plan_fit(image.width(), image.height(), mode);
  if (!plan.resized) return image;
  return imaging::resize(image, plan.width, plan.height, plan.filter);
}

bool softens_alpha(std::string_view mode) { return mode == "高质量"; }

imaging::Image soften_alpha(const imaging::Image& cutout) {
  imaging::Image rgba = cutout.mode == imaging::Mode::RGBA ? cutout : imaging::convert(cutout, imaging::Mode::RGBA);
  // Copies of a cv::Mat share their pixels, so without the clone the new alpha would also be
  // written into the caller's cut-out.
  rgba.mat = rgba.mat.clone();
  cv::Mat alpha;
  cv::extractChannel(rgba.mat, alpha, 3);
  // The image core's blur: radius 0.5 is the standard deviation, as for every tool.
  alpha = imaging::gaussian_blur(alpha, 0.5);
  cv::insertChannel(alpha, rgba.mat, 3);
  return rgba;
}

imaging::Image restore_size(const imaging::Image& cutout, int width, int height) {
  if (cutout.width() == width && cutout.height() == height) return cutout;
  return imaging::resize(cutout, width, height, imaging::Filter::Lanczos);
}

imaging::Image cut_out_for_mode(background_removal::MattingSession& session, const imaging::Image& upright,
                                std::string_view mode) {
  imaging::Image cut = session.cut_out(fit_for_mode(upright, mode));
  if (cut.empty()) throw std::runtime_error("AI处理返回空数据");
  // Softening comes before the enlargement, so the blur is measured in working-size pixels:
  // enlarged four times, 0.5 acts like about 2 pixels in the result.
  if (softens_alpha(mode)) cut = soften_alpha(cut);
  return restore_size(cut, upright.width(), upright.height());
}

// ---------------------------------------------------------------- files

namespace {
// Adds a folder's own pictures before those of its subfolders, in whatever order the file system
// lists them. A folder that cannot be opened adds nothing, and the depth limit bounds the
// recursion.
void walk(const fs::path& folder, std::vector<fs::path>& found, int depth) {
  if (depth > 64) return;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  std::vector<fs::path> subfolders;
  for (const auto& entry : it) {
    std::error_code e;
    const auto link = entry.symlink_status(e);
    if (e) continue;
    if (fs::is_directory(link)) {
      subfolders.push_back(entry.path());
      continue;
    }
    if (fs::is_symlink(link) && fs::is_directory(entry.status(e))) continue;  // never into a linked folder
    // status() follows links, so a linked picture file counts while a dangling link is dropped.
    if (!fs::is_regular_file(entry.status(e))) continue;
    if (background_removal::is_supported_format(entry.path())) found.push_back(entry.path());
  }
  for (const auto& sub : subfolders) walk(sub, found, depth + 1);
}
}  // namespace

std::vector<fs::path> find_images(const fs::path& folder) {
  std::vector<fs::path> found;
  walk(folder, found, 0);
  return found;
}

std::string output_folder_name(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buf[128];
  std::strftime(buf, sizeof buf, "%Y年%m月%d日_%H时%M分%S秒", &local);
  return std::string("Kelvora_") + buf;
}

// Tries cat_no_bg.png, then cat_no_bg_2.png and so on for cat.jpg. Names in used stay reserved
// even if their file has since been removed, and a name equal to an input is skipped so that no
// source picture is overwritten.
Result<fs::path> claim_output_path(const fs::path& folder, const fs::path& input, OutputFormat format,
                                   std::set<fs::path>& used, const std::set<fs::path>& inputs) {
  const std::string stem = input.stem().string();
  const std::string ext = format == OutputFormat::Webp ? ".webp" : ".png";
  std::set<fs::path> taken_inputs;
  for (const auto& p : inputs) taken_inputs.insert(p.lexically_normal());
  for (int k = 1; k < 100000; ++k) {
    const fs::path candidate =
        (folder / (stem + (k == 1 ? std::string("_no_bg") : "_no_bg_" + std::to_string(k)) + ext)).lexically_normal();
    if (used.count(candidate) || taken_inputs.count(candidate)) continue;
    std::error_code ec;
    // symlink_status sees the link itself, so a dangling link also counts as a taken name.
    if (fs::exists(fs::symlink_status(candidate, ec))) continue;
    // O_EXCL makes check and creation one step: if another program takes the name after the test
    // above, open fails with EEXIST and the next number is tried. Other errors, such as a missing
    // folder, end the search.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Result<fs::path>::fail(std::strerror(errno));
    }
    ::close(fd);
    used.insert(candidate);
    return Result<fs::path>::ok(candidate);
  }
  return Result<fs::path>::fail("没有可用的文件名");
}

Status write_cutout(const imaging::Image& cutout, const fs::path& claimed, OutputFormat format) {
  imaging::EncodeOptions options;
  if (format == OutputFormat::Webp) options.quality = 95;
  Status written = imaging::write_image_file(cutout, claimed, options);
  // A failed write removes the claimed file, so no empty or partial picture stays behind; the
  // caller gets the write's error, not the removal's.
  if (!written) {
    std::error_code ec;
    fs::remove(claimed, ec);
  }
  return written;
}

// ---------------------------------------------------------------- texts

std::string shorten_path(std::string_view path) {
  // Counting code points rather than bytes keeps Chinese characters whole; the three dots plus 37
  // code points make 40.
  const std::u32string cps = services::decode_utf8(path);
  if (cps.size() <= 40) return std::string(path);
  return "..." + services::encode_utf8(std::u32string_view(cps).substr(cps.size() - 37));
}

std::string megabytes_text(uint64_t bytes) { return numeric::fixed_text(double(bytes) / 1048576.0, 1); }

// index starts at 0, and the percentage counts only the files before this one: index 2 of 4 shows
// (3/4) and 50%.
std::string progress_status(std::string_view name, int index, int count) {
  const int percent = count > 0 ? int(double(index) / count * 100) : 0;
  return "处理中: " + std::string(name) + " (" + std::to_string(index + 1) + "/" + std::to_string(count) + ") - " +
         std::to_string(percent) + "%";
}

std::string completion_status(int done, int count) {
  const double rate = count > 0 ? double(done) / count * 100 : 0.0;
  return "✅ 处理完成: " + std::to_string(done) + "/" + std::to_string(count) + " 张图片 (成功率: " +
         numeric::fixed_text(rate, 1) + "%)";
}

std::string stopped_status(int done, int count) {
  return "处理已停止 - 已完成 " + std::to_string(done) + "/" + std::to_string(count) + " 张图片";
}

std::string error_head(std::string_view error) {
  const std::u32string cps = services::decode_utf8(error);
  if (cps.size() <= 50) return std::string(error);
  return services::encode_utf8(std::u32string_view(cps).substr(0, 50));
}

}  // namespace kelvora::background_removal
