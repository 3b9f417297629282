#pragma once
// The designer's two modes. Standalone: a picture of its own, `canvas_width`
// × `canvas_height`, pattern and text on a background colour. Embedded: the
// pattern layer with its text laid onto the user's photo inside
// `pattern_rect`; the output has the photo's size. `use_uploaded_image`
// alone decides the mode.
//
// A strategy reads the configuration it is given by reference: on the UI
// thread that is the live configuration, in a render the render's own
// snapshot, so a render never sees a control change half-way.
#include "imaging/image.hpp"
#include "tools/designer/core/raster_config.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kelvora::designer {

struct ModeColors {
  std::string bg_color;
  std::string pattern_color;
  std::string text_color;
  bool operator==(const ModeColors&) const = default;
};

// What a strategy needs of the designer: the two layouts, the size card and
// the photo. A render hands in an adapter over its own context; the UI
// thread hands in the module.
class ModeStrategyHost {
 public:
  virtual ~ModeStrategyHost() = default;
  virtual std::optional<imaging::Image> create_standalone_layout() = 0;
  virtual std::optional<imaging::Image> create_embedded_layout() = 0;
  // Shows (or hides) the size card and retitles it; UI thread only.
  virtual void toggle_canvas_size_controls(bool show) = 0;
  // The uploaded photo's size, when a photo is loaded.
  virtual std::optional<std::pair<int, int>> uploaded_photo_size() const = 0;
};

class RasterModeStrategy {
 public:
  RasterModeStrategy(ModeStrategyHost& module, const Config& config) : module_(module), config_(config) {}
  virtual ~RasterModeStrategy() = default;
  RasterModeStrategy(const RasterModeStrategy&) = delete;
  RasterModeStrategy& operator=(const RasterModeStrategy&) = delete;

  virtual ModeColors get_colors() const = 0;
  virtual void setup_ui_controls() = 0;
  virtual std::optional<imaging::Image> create_layout() = 0;
  virtual std::pair<int, int> get_canvas_size() const = 0;
  virtual bool is_embedded() const = 0;

  ModeStrategyHost& module() const { return module_; }
  const Config& config() const { return config_; }

 protected:
  ModeColors colors_with_text(const char* text_color) const;
  ModeStrategyHost& module_;
  const Config& config_;
};

class StandaloneModeStrategy final : public RasterModeStrategy {
 public:
  using RasterModeStrategy::RasterModeStrategy;
  ModeColors get_colors() const override { return colors_with_text("#FFFFFF"); }
  void setup_ui_controls() override { module_.toggle_canvas_size_controls(true); }
  std::optional<imaging::Image> create_layout() override { return module_.create_standalone_layout(); }
  std::pair<int, int> get_canvas_size() const override { return configured_canvas_size(config_); }
  bool is_embedded() const override { return false; }
};

class EmbeddedModeStrategy final : public RasterModeStrategy {
 public:
  using RasterModeStrategy::RasterModeStrategy;
  ModeColors get_colors() const override { return colors_with_text("#000000"); }
  void setup_ui_controls() override { module_.toggle_canvas_size_controls(true); }
  std::optional<imaging::Image> create_layout() override { return module_.create_embedded_layout(); }
  // The photo's size; 600 × 400 while no photo is loaded.
  std::pair<int, int> get_canvas_size() const override;
  bool is_embedded() const override { return true; }
};

// A new strategy for the configuration as it stands: embedded when
// `use_uploaded_image` is true (missing counts as false).
std::unique_ptr<RasterModeStrategy> make_mode_strategy(ModeStrategyHost& module, const Config& config);

// The colour sets an upload and a clear write into the configuration, and
// what the designer uses while it has no strategy: background "#F7F7F7",
// pattern `pattern_color` (fallback "#000000"), text "#000000".
ModeColors standalone_fallback_colors(const Config& config);
ModeColors embedded_fallback_colors(const Config& config);

// Writes each entry into the configuration under the same key, only where
// the stored value differs. Returns the keys written.
std::vector<std::string> apply_mode_colors(Config& config, const ModeColors& colors);

// "📐 图案尺寸" in embedded mode, "📐 画布尺寸" otherwise.
std::string canvas_size_title(bool use_uploaded_image);

}  // namespace kelvora::designer
