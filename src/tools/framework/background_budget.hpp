#pragma once
// The memory budget of a user's backdrop photo. Every tool that lays its
// picture over an uploaded photo reduces the photo to this budget first, so
// the photo, the canvas made at its size and every buffer of a render stay
// bounded however large the file was. Headless; any thread.
#include <string>
#include <utility>

#include "imaging/image.hpp"

namespace kelvora::tools {

inline constexpr double kBackgroundBudgetMb = 1.5;

// The size a w×h photo is reduced to under the budget: at most `max_size_mb`
// MiB at 4 bytes a pixel, then 5 % under it, each side at least 100 px; the
// same size when it already fits (1024×384 is exactly 1.5 MiB and stays).
std::pair<int, int> budget_size(int width, int height, double max_size_mb = kBackgroundBudgetMb);

// The photo reduced to the budget with Lanczos filtering; unchanged when it
// fits or when reducing fails (the failure is logged under `log_tag`, the
// photo kept).
imaging::Image smart_compress_background(const imaging::Image& image, double max_size_mb = kBackgroundBudgetMb,
                                         const std::string& log_tag = "背景图");

}  // namespace kelvora::tools
