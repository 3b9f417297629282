#pragma once
// What the designer's control panel needs of the designer module. The module
// implements this interface and builds the panel from `create_controls`;
// tests drive the panel with a fake host. Every call comes on the UI thread.
#include <optional>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "raster/pattern_config.hpp"

namespace kelvora::designer {
class PatternSettings;
}
namespace kelvora::services {
class ContentFilter;
class FontManager;
}  // namespace kelvora::services
namespace kelvora::ui {
class DialogService;
}

namespace kelvora::designer {

class DesignerPanelHost {
 public:
  virtual ~DesignerPanelHost() = default;

  // ---- services ----
  // The design content frame's timer service (debounces and the panel's own timers).
  virtual TimerHost& timers() = 0;
  virtual ui::DialogService& dialogs() = 0;
  // The Tk path that dialogs belong to (the main window), "" for the default.
  virtual std::string dialog_parent() const = 0;
  // nullptr: moderation unavailable, every text passes.
  virtual services::ContentFilter* content_filter() = 0;
  virtual services::FontManager& fonts() = 0;
  // The per-pattern values, presets and remembered settings of the live configuration.
  virtual designer::PatternSettings& pattern_settings() = 0;
  // The factory defaults (59 keys) that the reset puts back; empty: the reset does nothing.
  virtual const raster::Config& default_config() const = 0;
  // The toolkit colour chooser: "#RRGGBB"-like text, or nothing when cancelled.
  virtual std::optional<std::string> choose_color(const std::string& title, const std::string& initial) = 0;

  // ---- previews and caches ----
  // The designer's fixed-delay debounce.
  virtual void schedule_debounced_preview(int delay_ms) = 0;
  // The framework's immediate request (queued at 0 ms).
  virtual void update_preview() = 0;
  // A render right now (size changes under perspective or arc); false when it failed.
  virtual bool update_preview_immediately() = 0;
  // Fast, simplified previews while a pattern slider is dragged.
  virtual void set_fast_preview(bool on) = 0;
  // Clears the fast flags and the preview cache and asks for a full preview in 50 ms.
  virtual void trigger_full_preview() = 0;
  virtual void clear_image_cache() = 0;
  // Cached pattern, text-mask and blended layers.
  virtual void clear_pattern_cache() = 0;
  // The memory-aware cache clear of the drag code.
  virtual void smart_cache_clear() = 0;
  // The designer's timer clean-up (keeps the photo); run on a pattern-type switch.
  virtual void cleanup_timers() = 0;
  // Before a reset: cancels the designer's debounce and the pending memory
  // save, clears the framework's preview flags.
  virtual void prepare_reset() = 0;
  // Re-chooses the mode strategy (after `use_uploaded_image` was changed).
  virtual void update_mode_strategy() = 0;

  // ---- photo and pattern area ----
  virtual bool has_photo() const = 0;
  virtual std::optional<std::pair<int, int>> photo_size() const = 0;
  virtual std::string uploaded_image_path() const = 0;
  virtual bool has_pattern_rect() const = 0;
  // Resizes the pattern area keeping its corner, perspective corners and arcs.
  virtual void resize_pattern_rect_preserve_transforms(int w, int h) = 0;
  virtual void upload_image() = 0;
  virtual void clear_uploaded_image() = 0;

  // ---- transforms (the geometry is the module's) ----
  virtual bool perspective_mode() const = 0;
  virtual bool arc_enabled() const = 0;
  virtual bool concave_convex_enabled() const = 0;
  virtual void set_arc_enabled(bool on) = 0;
  virtual void set_concave_convex_enabled(bool on) = 0;
  // Perspective on or off with its corner points (off also clears arc and bulge state).
  virtual void toggle_perspective_mode(bool on) = 0;
  // Arc on or off with perspective on: control points made or strengths zeroed.
  virtual void on_arc_toggle(bool on) = 0;
  // Bulge on or off with perspective and arc on; returns the hint to show.
  virtual std::string on_concave_convex_toggle(bool on) = 0;
  virtual void reset_arc_curves() = 0;
  // Strength 0, centre and radius cleared, immediate preview.
  virtual void reset_concave_convex() = 0;
  virtual double concave_convex_strength() const = 0;
};

}  // namespace kelvora::designer
