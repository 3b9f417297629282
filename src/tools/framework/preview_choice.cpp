/*
 * Decides for a tool name between the two previews and keeps the related switches in a single
 * State, built from the shipped values on first use and guarded by one mutex. Questions go through
 * lookup, which tries the global flag, the name as given, the normalised name and finally a
 * default of simple. Setters change the state under the lock and write their message after
 * releasing it; getters return copies. The status report uses the same lookup, and its text form
 * is made from that report.
 */
#include "tools/framework/preview_choice.hpp"

#include <mutex>
#include <sstream>

#include "services/logging/service_console.hpp"

namespace kelvora::tools::preview_config {

namespace {

// `modules` is keyed by names as they were stored, normalised or not; a name missing from it is
// not an error but falls to the default in lookup.
struct State {
  std::map<std::string, bool> modules;
  bool global_simple = false;
  std::map<std::string, bool> performance;
  std::map<std::string, bool> ui;
};

// Shared by shipped() and apply_performance_optimizations, so both put back the same values.
const std::map<std::string, bool>& shipped_performance() {
  static const std::map<std::string, bool> m{{"enable_high_quality_resize", true},
                                             {"auto_fit_to_container", true},
                                             {"show_loading_indicator", false},
                                             {"cache_resized_images", false}};
  return m;
}
const std::map<std::string, bool>& shipped_ui() {
  static const std::map<std::string, bool> m{{"show_image_info", false},
                                             {"show_zoom_percentage", false},
                                             {"enable_context_menu", false},
                                             {"show_grid_overlay", false}};
  return m;
}

// Of the shipped entries only phantom_tank asks for the legacy preview.
State shipped() {
  return State{{{"raster_interference", true}, {"phantom_tank", false}}, false, shipped_performance(), shipped_ui()};
}

// Not recursive: code that holds it must not call the public functions here that lock it, which is
// why lookup takes the State as an argument.
std::mutex& mu() {
  static std::mutex m;
  return m;
}
// The language makes the first construction thread-safe; later access relies on the caller holding
// mu().
State& state() {
  static State s = shipped();
  return s;
}

// Lines the developer sees only with the algorithm debug output on; it is off
// in every build of the application, so they are dropped.
void debug_line(const std::string&) {}

// The order decides the answer. "PhantomTankModule" has no entry of its own at first, so it is
// found as "phantom_tank" and gives false; an entry stored under the full class name would win
// over that. Unknown names give true.
bool lookup(const State& s, std::string_view name) {
  if (s.global_simple) return true;
  if (auto it = s.modules.find(std::string(name)); it != s.modules.end()) return it->second;
  if (auto it = s.modules.find(normalize_module_key(name)); it != s.modules.end()) return it->second;
  return true;
}

const char* word(bool simple) { return simple ? "simple" : "complex"; }

}  // namespace

// Trims blanks, drops a trailing "Module", then puts an underscore before each capital except the
// first character and lowercases it. Capitals in a row are split one by one: "HTTPModule" becomes
// "h_t_t_p". Only ASCII letters are changed, and a blank name gives "".
std::string normalize_module_key(std::string_view module_name) {
  std::string_view n = module_name;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!n.empty() && blank(n.front())) n.remove_prefix(1);
  while (!n.empty() && blank(n.back())) n.remove_suffix(1);
  if (n.empty()) return "";
  static constexpr std::string_view kSuffix = "Module";
  // The strict comparison leaves the bare name "Module" whole, giving "module" instead of an empty
  // key.
  if (n.size() > kSuffix.size() && n.substr(n.size() - kSuffix.size()) == kSuffix)
    n.remove_suffix(kSuffix.size());
  std::string out;
  for (size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    if (i > 0 && c >= 'A' && c <= 'Z') out += '_';
    out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  return out;
}

bool should_use_simple_preview(std::string_view module_name) {
  std::lock_guard lk(mu());
  return lookup(state(), module_name);
}

// The fallback serves only a missing key; a stored false is returned as false.
bool get_preview_config(const std::string& key, bool fallback) {
  std::lock_guard lk(mu());
  auto it = state().performance.find(key);
  return it == state().performance.end() ? fallback : it->second;
}
bool get_ui_config(const std::string& key, bool fallback) {
  std::lock_guard lk(mu());
  auto it = state().ui.find(key);
  return it == state().ui.end() ? fallback : it->second;
}

std::map<std::string, bool> module_preview_config() {
  std::lock_guard lk(mu());
  return state().modules;
}
bool global_simple_mode() {
  std::lock_guard lk(mu());
  return state().global_simple;
}
std::map<std::string, bool> preview_performance_config() {
  std::lock_guard lk(mu());
  return state().performance;
}
std::map<std::string, bool> preview_ui_config() {
  std::lock_guard lk(mu());
  return state().ui;
}

void enable_global_simple_mode() {
  {
    // The inner block releases the mutex before the message is written; the other setters do the
    // same. Module entries are untouched, so switching the global mode off brings them back.
    std::lock_guard lk(mu());
    state().global_simple = true;
  }
  debug_line("✅ 已启用全局简化预览模式");
}
void disable_global_simple_mode() {
  {
    std::lock_guard lk(mu());
    state().global_simple = false;
  }
  services::console_print("❌ 已禁用全局简化预览模式");
}
void set_module_simple_preview(const std::string& module_name, bool use_simple) {
  {
    std::lock_guard lk(mu());
    // An entry for "RasterInterferenceModule" would stand beside "raster_interference" and answer
    // only for that exact spelling. While global mode is on it has no effect.
    state().modules[module_name] = use_simple;
  }
  debug_line("✅ 模块 " + module_name + " 已设置为使用" + (use_simple ? "简化预览" : "复杂预览"));
}
void quick_setup_all_simple() {
  {
    std::lock_guard lk(mu());
    state().global_simple = true;
  }
  services::console_print("🚀 已快速设置所有模块为简化预览");
}
void quick_setup_all_complex() {
  {
    std::lock_guard lk(mu());
    state().global_simple = false;
    // Turns only entries already in the map; a name without one still gets the default of lookup.
    for (auto& [k, v] : state().modules) v = false;
  }
  debug_line("🔧 已快速设置所有模块为复杂预览");
}
void quick_setup_recommended() {
  {
    std::lock_guard lk(mu());
    // The global flag must be off for the per-module values to count. Entries not named here, such
    // as phantom_tank, keep their value.
    state().global_simple = false;
    state().modules["raster_interference"] = true;
    state().modules["zigzag_stripe"] = false;
    state().modules["frequency_steganography"] = true;
  }
  services::console_print("⚖️ 已设置为推荐配置（混合模式）");
  services::console_print("  • 简单算法使用简化预览，提升性能");
  services::console_print("  • 复杂算法保持复杂预览，确保功能完整");
}
void apply_performance_optimizations() {
  {
    std::lock_guard lk(mu());
    for (auto& [k, v] : shipped_performance()) state().performance[k] = v;
    for (auto& [k, v] : shipped_ui()) state().ui[k] = v;
  }
  services::console_print("⚡ 已应用性能优化配置");
}

// One lock covers the whole report, so its parts describe the same moment. It calls lookup
// directly because should_use_simple_preview would lock the mutex a second time.
nlohmann::ordered_json get_preview_status_report() {
  std::lock_guard lk(mu());
  const State& s = state();
  nlohmann::ordered_json r;
  r["global_simple_mode"] = s.global_simple;
  nlohmann::ordered_json modules = nlohmann::ordered_json::object();
  for (const auto& [key, configured] : s.modules) {
    // With global mode on, phantom_tank set to false reads configured "complex", actual "simple",
    // overridden true. With it off, both words agree, since the stored key matches exactly.
    modules[key] = {{"configured", word(configured)},
                    {"actual", word(lookup(s, key))},
                    {"overridden", s.global_simple && !configured}};
  }
  r["modules"] = modules;
  r["performance"] = s.performance;
  r["ui"] = s.ui;
  return r;
}

std::string preview_status_text() {
  // The report is a finished copy, so the formatting below needs no lock.
  const auto r = get_preview_status_report();
  std::ostringstream o;
  const std::string rule(50, '=');
  o << rule << "\n🖼️ 预览组件配置状态报告\n" << rule << "\n";
  o << "🌐 全局简化模式: " << (r["global_simple_mode"].get<bool>() ? "✅ 启用" : "❌ 禁用") << "\n";
  o << "\n📦 模块预览配置:\n";
  for (const auto& [key, m] : r["modules"].items()) {
    const bool over = m["overridden"].get<bool>();
    o << "  " << (over ? "🔄" : "✅") << " " << key << ": " << m["configured"].get<std::string>() << " → "
      << m["actual"].get<std::string>() << (over ? " (被全局模式覆盖)" : "") << "\n";
  }
  o << "\n⚡ 性能配置:\n";
  for (const auto& [key, v] : r["performance"].items()) o << "  • " << key << ": " << (v.get<bool>() ? "True" : "False") << "\n";
  o << "\n🎨 界面配置:\n";
  for (const auto& [key, v] : r["ui"].items()) o << "  • " << key << ": " << (v.get<bool>() ? "True" : "False") << "\n";
  o << rule;
  return o.str();
}

void print_preview_status() {
  std::istringstream in(preview_status_text());
  for (std::string line; std::getline(in, line);) services::console_print(line);
}

// Replaces the whole state, which also drops entries added since the start.
void reset_to_shipped() {
  std::lock_guard lk(mu());
  state() = shipped();
}

}  // namespace kelvora::tools::preview_config
