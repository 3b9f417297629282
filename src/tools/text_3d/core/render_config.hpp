#pragma once
// The render configuration of the 3D text renderer (`Text3DRenderConfig`):
// a JSON object from text keys to values, as the tool writes it, the GIF
// export copies it and the worker program reads it from its file. The
// renderer reads 29 keys; each has one row in render_config_keys() that
// gives its default and its clamp, and read_render_settings() turns any
// object (an empty one, wrong types, out-of-range numbers) into valid
// settings. Pure functions, safe on any thread.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelvora::text_3d {

using Text3DRenderConfig = nlohmann::ordered_json;

// Render qualities, light names and presets as the configuration spells them.
inline constexpr const char* kQualityFast = "快速";
inline constexpr const char* kQualityStandard = "标准";
inline constexpr const char* kQualityHigh = "高清";

// The widest edge line, in points: the tool's own slider ends there. A wider
// band would cover whole faces, and each face would then paint the whole
// canvas (a render of hours).
inline constexpr double kMaxEdgeWidth = 0.6;

// The ranges of the tool's own controls, which a configuration never leaves
// (a configuration file is the worker's input and may hold anything): the
// thickness slider (1..400), the resolution from the canvas's own floor to the
// DPI slider's end (50..200) and the figure the tool's jobs ask for, at most
// 16.5 x 12.5 inches. A figure outside it made canvases such as 1 x 64,000,000.
inline constexpr double kMinExtrudeDepth = 1, kMaxExtrudeDepth = 400;
inline constexpr double kMinDpi = 50, kMaxDpi = 200;
inline constexpr double kMinFigureSide = 1.0, kMaxFigureWidth = 16.5, kMaxFigureHeight = 12.5;

// The 29 keys, read and clamped.
struct RenderSettings {
  std::string text;            // "\r\n" and "\r" already turned into "\n"
  std::string font_path;       // trimmed
  long long font_size = 150;   // 80..300
  std::string render_quality;  // "快速", "标准", "高清" or anything (acts as "标准")
  bool hole_protect = true;
  long long extrude_depth = 20;  // kMinExtrudeDepth..kMaxExtrudeDepth
  long long dpi = 200;           // kMinDpi..kMaxDpi
  double ssaa = 1.0;  // 1..4
  bool preview_fast = false;
  double figure_width = 14.0;  // inches, kMinFigureSide..kMaxFigureWidth
  double figure_height = 11.0;  // inches, kMinFigureSide..kMaxFigureHeight
  std::string text_color;
  std::string render_engine;  // lower-cased
  std::string render_style;
  double view_elevation = 30.0;
  double view_azimuth = 45.0;
  bool light_follow_view = true;
  std::string light_direction;
  std::string lighting_preset;
  std::string material;
  bool ao_enabled = true;
  double ao_strength = 0.25;  // 0..0.9
  bool show_edges = false;
  double edge_width = 0.0;  // points, 0..kMaxEdgeWidth
  double text_scale = 1.0;    // 0.5..4
  double height_boost = 2.0;  // 0.5..4
  double rotation_x = 0.0;
  double rotation_y = 0.0;
  double rotation_z = 0.0;
};

// How one key is read beyond its type.
enum class KeyReading {
  Plain,
  LineEnds,  // "\r\n" and "\r" become "\n"
  Trimmed,   // blanks at both ends dropped
  LowerCase,
  Positive,  // a number that is not above 0 takes the default
  Angle,     // degrees: beyond one turn, the same direction within it
};

struct RenderConfigKey {
  const char* key;
  std::variant<std::string RenderSettings::*, long long RenderSettings::*, double RenderSettings::*,
               bool RenderSettings::*>
      field;
  nlohmann::json default_value;
  std::optional<double> min;
  std::optional<double> max;
  KeyReading reading = KeyReading::Plain;
};

// The one table of the renderer's keys, in the configuration's order.
const std::vector<RenderConfigKey>& render_config_keys();

// Every key read with its default where it is missing or cannot be read as
// its type (a number from a number, a boolean or a numeric text; an integer
// from a float is cut toward zero), then clamped.
RenderSettings read_render_settings(const Text3DRenderConfig& config);

// The figure resolution a render uses: the depth bands (400 and deeper:
// 110..140; 250 and deeper: 130..160; else at most 200), then 100..130 for a
// fast preview.
long long effective_dpi(const RenderSettings& settings);

// Value readers shared with the tool-side formulas.
std::optional<double> config_number(const nlohmann::ordered_json& value);
std::optional<long long> config_integer(const nlohmann::ordered_json& value);
bool config_truthy(const nlohmann::ordered_json& value);
// The value as text: a string as it is, any other value in its JSON form.
std::string config_text(const nlohmann::ordered_json& value);

}  // namespace kelvora::text_3d
