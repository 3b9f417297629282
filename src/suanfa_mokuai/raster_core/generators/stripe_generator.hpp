#pragma once
// Stripe generators: vertical, horizontal and the zigzag stripes.
#include "suanfa_mokuai/raster_core/generators/base_generator.hpp"

namespace kelvora::raster {

class ZigzagStripePatternGenerator final : public PatternGenerator {
 public:
  using PatternGenerator::PatternGenerator;
  Config get_default_config() const override;
  Config zigzag_defaults() const;  // short keys density, height, width

 protected:
  imaging::Image draw(int width, int height) override;
};

}  // namespace kelvora::raster
