/*
 * Walks one static table of keys and fills a RenderSettings from a JSON object, so every key
 * passes the same steps: look up, convert to the member's type, fall back to the row's default,
 * normalise, clamp. The pointer to member in each row picks the conversion at compile time, which
 * is why a new key needs only a member and a row. The small text and clamp helpers serve that
 * loop, and the config_* readers hold the conversion rules it relies on. effective_dpi runs
 * afterwards, because it expects depth and resolution that are already clamped.
 */
#include "tools/text_3d/core/render_config.hpp"

#include "raster/pattern_config.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace kelvora::text_3d {
namespace {

using S = RenderSettings;
using json = nlohmann::json;

// Text made only of blanks gives an empty string; the early return also keeps npos out of the
// length arithmetic.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string::npos) return {};
  const auto b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

// A "\r\n" pair counts as one break: after the "\r" is written as "\n", the index skips the "\n"
// that follows. "a\r\nb\rc" becomes "a\nb\nc".
std::string unify_line_ends(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The cast to unsigned char is required: std::tolower is undefined for the negative values that
// UTF-8 bytes take where char is signed.
std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A bound without a value leaves that side open, so a row with neither returns the number
// unchanged.
double clamp_to(double v, const RenderConfigKey& row) {
  if (row.min) v = std::max(v, *row.min);
  if (row.max) v = std::min(v, *row.max);
  return v;
}

}  // namespace

std::optional<double> config_number(const nlohmann::ordered_json& v) {
  // Infinities and NaN would pass every clamp unchanged: such a value is unreadable.
  const auto d = raster::as_number(v);
  return d && std::isfinite(*d) ? d : std::nullopt;
}

std::optional<long long> config_integer(const nlohmann::ordered_json& v) { return raster::as_integer(v); }

bool config_truthy(const nlohmann::ordered_json& v) { return raster::is_truthy(v); }

// The replace handler substitutes invalid UTF-8 instead of throwing, so a damaged value still
// yields text. The number 12 reads as "12" and true as "true".
std::string config_text(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Built once on the first call, with initialisation that is thread-safe in C++, and never changed
// after that. A default must have the JSON kind of its member: a number behind a string or bool
// member would make get<T>() throw in read_render_settings.
const std::vector<RenderConfigKey>& render_config_keys() {
  static const std::vector<RenderConfigKey> rows = {
      {"text", &S::text, "", {}, {}, KeyReading::LineEnds},
      {"font_path", &S::font_path, "", {}, {}, KeyReading::Trimmed},
      {"font_size", &S::font_size, 150, 80, 300},
      {"render_quality", &S::render_quality, kQualityStandard, {}, {}},
      {"hole_protect", &S::hole_protect, true, {}, {}},
      {"extrude_depth", &S::extrude_depth, 20, kMinExtrudeDepth, kMaxExtrudeDepth},
      {"dpi", &S::dpi, 200, kMinDpi, kMaxDpi},
      {"ssaa", &S::ssaa, 1.0, 1.0, 4.0},
      {"preview_fast", &S::preview_fast, false, {}, {}},
      {"figure_width", &S::figure_width, 14.0, kMinFigureSide, kMaxFigureWidth, KeyReading::Positive},
      {"figure_height", &S::figure_height, 11.0, kMinFigureSide, kMaxFigureHeight, KeyReading::Positive},
      {"text_color", &S::text_color, "#FF4444", {}, {}},
      {"render_engine", &S::render_engine, "", {}, {}, KeyReading::LowerCase},
      {"render_style", &S::render_style, "标准", {}, {}},
      {"view_elevation", &S::view_elevation, 30.0, {}, {}, KeyReading::Angle},
      {"view_azimuth", &S::view_azimuth, 45.0, {}, {}, KeyReading::Angle},
      {"light_follow_view", &S::light_follow_view, true, {}, {}},
      {"light_direction", &S::light_direction, "右下", {}, {}},
      {"lighting_preset", &S::lighting_preset, "写实", {}, {}},
      {"material", &S::material, "塑料", {}, {}},
      {"ao_enabled", &S::ao_enabled, true, {}, {}},
      {"ao_strength", &S::ao_strength, 0.25, 0.0, 0.9},
      {"show_edges", &S::show_edges, false, {}, {}},
      {"edge_width", &S::edge_width, 0.0, 0.0, kMaxEdgeWidth},
      {"text_scale", &S::text_scale, 1.0, 0.5, 4.0},
      {"height_boost", &S::height_boost, 2.0, 0.5, 4.0},
      {"rotation_x", &S::rotation_x, 0.0, {}, {}, KeyReading::Angle},
      {"rotation_y", &S::rotation_y, 0.0, {}, {}, KeyReading::Angle},
      {"rotation_z", &S::rotation_z, 0.0, {}, {}, KeyReading::Angle},
  };
  return rows;
}

RenderSettings read_render_settings(const Text3DRenderConfig& config) {
  RenderSettings out;
  const bool is_map = config.is_object();
  for (const auto& row : render_config_keys()) {
    const nlohmann::ordered_json* given = nullptr;
    // An explicit null is treated like a missing key, and a config that is not an object leaves
    // every key at its default.
    if (is_map) {
      auto it = config.find(row.key);
      if (it != config.end() && !it->is_null()) given = &*it;
    }
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(out.*member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            std::string v = given ? config_text(*given) : row.default_value.template get<std::string>();
            if (row.reading == KeyReading::LineEnds) v = unify_line_ends(v);
            if (row.reading == KeyReading::Trimmed) v = trim(v);
            if (row.reading == KeyReading::LowerCase) v = lower_ascii(v);
            out.*member = v;
          } else if constexpr (std::is_same_v<T, bool>) {
            out.*member = given ? config_truthy(*given) : row.default_value.template get<bool>();
          } else if constexpr (std::is_same_v<T, long long>) {
            // Unreadable input takes the default, while readable input out of range goes to the
            // nearest bound: for font_size, "abc" gives 150 and 1000 gives 300.
            std::optional<long long> v = given ? config_integer(*given) : std::nullopt;
            long long n = v.value_or(row.default_value.template get<long long>());
            // Clamped as an integer: a long long near its limit becomes a
            // double past it, and that double has no long long to go back to.
            if (row.min) n = std::max(n, static_cast<long long>(std::ceil(*row.min)));
            if (row.max) n = std::min(n, static_cast<long long>(std::floor(*row.max)));
            out.*member = n;
          } else {
            std::optional<double> v = given ? config_number(*given) : std::nullopt;
            double d = v.value_or(row.default_value.template get<double>());
            // Written as a negated comparison so that zero and negatives take the default before
            // the clamp sees them: a figure_width of -3 becomes 14.0, whereas 0.5 is positive and
            // is raised to 1.0.
            if (row.reading == KeyReading::Positive && !(d > 0.0)) d = row.default_value.template get<double>();
            // An angle of 1e308 degrees overflows to infinity once turned into
            // radians, and its sine poisons every point with NaN; fmod is
            // exact, so the direction is the one the number names.
            if (row.reading == KeyReading::Angle && std::abs(d) > 360.0) d = std::fmod(d, 360.0);
            out.*member = clamp_to(d, row);
          }
        },
        row.field);
  }
  return out;
}

// The fast-preview band is applied last and narrows what the depth band gave. With depth 400 and
// 200 dpi the first step gives 140 and a fast preview then 130; with depth 20 and 50 dpi the value
// stays 50, or rises to 100 for a fast preview.
long long effective_dpi(const RenderSettings& s) {
  long long dpi = s.dpi;
  if (s.extrude_depth >= 400) {
    dpi = std::clamp<long long>(dpi, 110, 140);
  } else if (s.extrude_depth >= 250) {
    dpi = std::clamp<long long>(dpi, 130, 160);
  } else {
    dpi = std::min<long long>(dpi, 200);
  }
  if (s.preview_fast) dpi = std::clamp<long long>(dpi, 100, 130);
  return dpi;
}

}  // namespace kelvora::text_3d
