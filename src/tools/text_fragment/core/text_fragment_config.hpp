#pragma once
// The text fragment tool's configuration: every key with its default, in the
// order the tool sets them, and the small readers every stage of the render
// uses. Headless; a configuration is a plain JSON object that a render reads
// from its own snapshot, so these functions are safe on any thread.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora::text_fragment {

using Config = nlohmann::json;

// The render modes: the fragment mode and the three micro-text modes.
inline constexpr const char* kModeFragments = "碎片拼接";
inline constexpr const char* kModeTextureMapping = "纹理映射";
inline constexpr const char* kModeTonalWord = "单层明暗字";
inline constexpr const char* kModeStrokeFill = "笔画小字填充";
inline constexpr const char* kDefaultText = "Kelvora";
inline constexpr const char* kDefaultTextColor = "#FF6B35";
// The tag of the tool's console lines.
inline constexpr const char* kLogTag = "文字错觉拼接";

// Every key with its default, in the order the tool sets them (the text and
// layout keys first, then the enhancement keys). Integers stay integers
// (canvas size, alphas, pixel counts); slider values are reals.
const std::vector<std::pair<std::string, Config>>& default_entries();
// The defaults as one object.
Config default_config();

// The render modes in menu order.
const std::vector<std::string>& render_modes();
// True for the three micro-text modes.
bool is_microtext_render_mode(std::string_view mode);

// A text box's content as the configuration stores it: CR LF and a lone CR
// become LF.
std::string normalize_line_ends(std::string_view text);

// Readers that fall back when a key is missing or of another kind.
double num(const Config& config, const std::string& key, double fallback);
bool flag(const Config& config, const std::string& key, bool fallback);
std::string text(const Config& config, const std::string& key, const std::string& fallback);

// "#RRGGBB" or "#RGB" (case ignored) as RGB; `fallback` for anything else.
std::array<uint8_t, 3> parse_color(std::string_view text, std::array<uint8_t, 3> fallback = {255, 107, 53});

}  // namespace kelvora::text_fragment
