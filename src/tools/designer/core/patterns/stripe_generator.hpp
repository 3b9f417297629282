#pragma once
// Stripe generators: vertical, horizontal and the zigzag stripes.
#include "tools/designer/core/patterns/base_generator.hpp"

namespace kelvora::designer {

class ZigzagStripePatternGenerator final : public PatternGenerator {
 public:
  using PatternGenerator::PatternGenerator;
  Config get_default_config() const override;
  Config zigzag_defaults() const;  // short keys density, height, width

 protected:
  imaging::Image draw(int width, int height) override;
};

}  // namespace kelvora::designer

namespace kelvora::designer {

class StripePatternGenerator final : public PatternGenerator {
 public:
  using PatternGenerator::PatternGenerator;
  Config get_default_config() const override;

 protected:
  imaging::Image draw(int width, int height) override;
};

class HorizontalStripePatternGenerator final : public PatternGenerator {
 public:
  using PatternGenerator::PatternGenerator;
  Config get_default_config() const override;

 protected:
  imaging::Image draw(int width, int height) override;
};

// The straight-stripe mask shared by the vertical and horizontal stripes and
// the designer's fallback: 0 and 255, with the sparse mode's noise drawn from
// the thread's array source after re-seeding it with `random_seed`.
cv::Mat straight_stripe_mask(const Config& config, int width, int height, double density, double intensity,
                             double size, bool horizontal);

}  // namespace kelvora::designer
