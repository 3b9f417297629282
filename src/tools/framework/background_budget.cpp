/*
 * Works out how far a photo must shrink to fit a memory budget and resamples it, logging the sizes
 * before and after. The size decision is kept apart from the pixel work in budget_size, and
 * smart_compress_background compares its answer with the original size to see whether there is
 * anything to do.
 */
#include "tools/framework/background_budget.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "imaging/resample.hpp"
#include "services/logging/logger.hpp"

namespace kelvora::tools {

namespace {
std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

double estimate_mb(int w, int h) { return double(w) * double(h) * 4.0 / 1048576.0; }

// The reduction for a photo above the budget: the side scale that brings its
// pixel count to the budget, 5 % under it.
double budget_scale(int width, int height, double max_size_mb) {
  const double budget = std::floor(max_size_mb * 1024.0 * 1024.0 / 4.0);
  // Memory grows with the square of the side, hence the root. For 4000x3000 at 1.5 MiB the budget
  // is 393216 pixels, the scale about 0.172 and the final size 687x515.
  return std::sqrt(budget / (double(width) * double(height))) * 0.95;
}
}  // namespace

std::pair<int, int> budget_size(int width, int height, double max_size_mb) {
  // Sizes of zero or less return here, which also keeps budget_scale from dividing by zero.
  if (width <= 0 || height <= 0 || estimate_mb(width, height) <= max_size_mb) return {width, height};
  const double scale = budget_scale(width, height, max_size_mb);
  const int nw = std::max(100, int(std::floor(width * scale)));
  const int nh = std::max(100, int(std::floor(height * scale)));
  return {nw, nh};
}

imaging::Image smart_compress_background(const imaging::Image& image, double max_size_mb,
                                         const std::string& log_tag) {
  const int w = image.width(), h = image.height();
  services::info("背景图原始尺寸: " + std::to_string(w) + "x" + std::to_string(h) + ", 估算内存: " +
                     two_decimals(estimate_mb(w, h)) + "MB",
                 log_tag);
  const auto [nw, nh] = budget_size(w, h, max_size_mb);
  if (nw == w && nh == h) {
    services::info("图片已满足要求，无需压缩", log_tag);
    return image;
  }
  try {
    // Computed again only for the percentage in the log; the target size is already fixed.
    const double scale = budget_scale(w, h, max_size_mb);
    services::info("压缩背景图: " + std::to_string(w) + "x" + std::to_string(h) + " -> " + std::to_string(nw) + "x" +
                       std::to_string(nh) + " (缩放比例: " + two_decimals(scale * 100.0) + "%)",
                   log_tag);
    imaging::Image out = imaging::resize(image, nw, nh, imaging::Filter::Lanczos);
    services::info("压缩完成，新内存: " + two_decimals(estimate_mb(nw, nh)) + "MB", log_tag);
    return out;
  } catch (const std::exception& e) {
    services::warning(std::string("智能压缩失败，使用原图: ") + e.what(), log_tag);
    return image;
  }
}

}  // namespace kelvora::tools
