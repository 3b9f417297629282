#pragma once
// Masks of the designer's fallback versions that draw differently from the
// generator class of the same type. They serve only when the pattern package
// cannot be initialised (see designer_table.hpp).
#include "core/random.hpp"
#include "tools/designer/core/patterns/designer_masks.hpp"

#include <opencv2/core.hpp>

namespace kelvora::designer {

// "旋涡扭曲": near-concentric rings whose spacing stretches toward the centre.
cv::Mat fallback_swirl_mask(int width, int height, const SliderValues& v);

// "随机点": seed pixels grown into squares, plus extra specks above randomness 50.
int fallback_random_dots_half_size(const SliderValues& v);
cv::Mat fallback_random_dots_mask(int width, int height, const SliderValues& v, double randomness, Random& rng);

// "抖动": a random threshold tile seeded with `random_seed` and repeated over
// the image. Re-seeds `rng` with `random_seed` first and from system entropy
// afterwards, so the mask ignores the stable seed and later draws are not
// reproducible.
cv::Mat fallback_dither_mask(int width, int height, const SliderValues& v, uint32_t random_seed, Random& rng);

// "交叉线": two families of 45° and 135° lines; spacing widens with density.
cv::Mat fallback_crosshatch_mask(int width, int height, const SliderValues& v);

// "五向干涉": five plane waves on a reduced grid, size shifting their phases.
cv::Mat fallback_pentad_interference_mask(int width, int height, const SliderValues& v);

// "斜网点屏": one dot screen at 15°, dots growing as intensity falls.
double fallback_halftone_threshold(double intensity);
cv::Mat fallback_halftone_angle_mask(int width, int height, const SliderValues& v);

// "摩尔纹斜线": the two-period diagonal moiré with the exponent 100/i.
cv::Mat fallback_moire_diagonal_mask(int width, int height, const SliderValues& v);

}  // namespace kelvora::designer
