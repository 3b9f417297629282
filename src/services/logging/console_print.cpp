/*
 * Decides whether a console text is shown and writes the shown ones whole. One DebugController,
 * reached through debug_controller(), holds the level, the category switches and two sets of
 * substrings. should_print() tests level, switch and disabled texts, while passes_smart_print()
 * tests important texts, disabled texts and then the level. smart_print() hands its values to
 * original_print() only after the second test, and install_smart_print() decides whether that
 * filter stands in the print path. Level and switches are atomics, the two sets share a
 * reader-writer lock, and output has a mutex of its own.
 */
#include "services/logging/console_print.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "platform/output_muting.hpp"

namespace kelvora::services {

namespace {

std::string upper(std::string_view s) {
  std::string r(s);
  // toupper is undefined for negative values other than EOF, so bytes of non-ASCII text must go
  // through unsigned char first.
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// The result indexes State::switches directly. The match is exact and case-sensitive: "ui" gives
// 3, "UI" gives -1.
int category_index(std::string_view category) {
  const auto& cats = DebugController::categories();
  for (size_t i = 0; i < cats.size(); ++i)
    if (cats[i] == category) return static_cast<int>(i);
  return -1;
}

// A case-sensitive substring search. The callers hold sets_mu for its whole length, because
// needles refers to the live set.
bool contains_any(std::string_view text, const std::set<std::string>& needles) {
  for (const auto& n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}
std::atomic<std::FILE*> g_console_stream{nullptr};
std::atomic<bool> g_smart_installed{false};

}  // namespace

struct DebugController::State {
  std::atomic<int> level{0};
  // One slot per name in categories(), in the same order. A tenth category needs a larger array
  // too, or its index would run past the end.
  std::array<std::atomic<bool>, 9> switches{};
  mutable std::shared_mutex sets_mu;
  std::set<std::string> disabled;
  std::set<std::string> important;
};

const std::vector<std::pair<std::string, int>>& DebugController::debug_levels() {
  static const std::vector<std::pair<std::string, int>> levels{
      {"SILENT", 0}, {"ERROR", 1}, {"WARNING", 2}, {"INFO", 3}, {"DEBUG", 4}, {"VERBOSE", 5}};
  return levels;
}

const std::vector<std::string>& DebugController::categories() {
  static const std::vector<std::string> cats{"performance", "memory",  "cache",   "ui",   "algorithm",
                                             "file_io",     "network", "startup", "error"};
  return cats;
}

DebugController::DebugController() : state_(new State) { reset(); }

// The constructor relies on this for its starting values: level 0, `startup` and `error` on, the
// other switches off, both sets empty.
void DebugController::reset() {
  state_->level.store(0);
  for (size_t i = 0; i < categories().size(); ++i) {
    const auto& c = categories()[i];
    state_->switches[i].store(c == "startup" || c == "error");
  }
  clear_output_sets();
}

int DebugController::current_level() const { return state_->level.load(); }

void DebugController::set_debug_level(std::string_view level_name) {
  const std::string u = upper(level_name);
  for (const auto& [name, value] : debug_levels())
    if (name == u) state_->level.store(value);
}

void DebugController::enable_module_debug(std::string_view category, bool enabled) {
  int i = category_index(category);
  if (i >= 0) state_->switches[static_cast<size_t>(i)].store(enabled);
}

bool DebugController::module_debug(std::string_view category) const {
  int i = category_index(category);
  return i >= 0 && state_->switches[static_cast<size_t>(i)].load();
}

std::map<std::string, bool> DebugController::module_debug_snapshot() const {
  std::map<std::string, bool> m;
  // Each switch is loaded on its own, so a mode change on another thread can leave old and new
  // values mixed in the map.
  for (size_t i = 0; i < categories().size(); ++i) m[categories()[i]] = state_->switches[i].load();
  return m;
}

void DebugController::add_disabled_output(std::string text) {
  std::unique_lock lk(state_->sets_mu);
  state_->disabled.insert(std::move(text));
}

void DebugController::add_important_output(std::string text) {
  std::unique_lock lk(state_->sets_mu);
  state_->important.insert(std::move(text));
}

void DebugController::clear_output_sets() {
  std::unique_lock lk(state_->sets_mu);
  state_->disabled.clear();
  state_->important.clear();
}

bool DebugController::should_print(std::string_view message, std::string_view level_name,
                                   std::string_view category) const {
  int number = 3;  // an unknown level name counts as INFO
  const std::string u = upper(level_name);
  for (const auto& [name, value] : debug_levels())
    if (name == u) number = value;
  // With the level at 2, "ERROR" (1) goes on and "INFO" (3) stops here.
  if (number > current_level()) return false;
  if (!category.empty()) {
    int i = category_index(category);
    // An unknown category has no switch and so blocks nothing here, whereas module_debug() reports
    // it as off.
    if (i >= 0 && !state_->switches[static_cast<size_t>(i)].load()) return false;
  }
  std::shared_lock lk(state_->sets_mu);
  return !contains_any(message, state_->disabled);
}

void DebugController::set_silent_mode() {
  // Level 1 is below the 3 that passes_smart_print() asks for, so afterwards smart_print() shows
  // only texts that match the important set.
  state_->level.store(1);
  for (size_t i = 0; i < categories().size(); ++i) {
    const auto& c = categories()[i];
    if (c != "startup" && c != "error") state_->switches[i].store(false);
  }
}

void DebugController::set_minimal_mode() {
  state_->level.store(2);
  for (size_t i = 0; i < categories().size(); ++i) {
    const auto& c = categories()[i];
    state_->switches[i].store(c == "startup" || c == "error");
  }
}

void DebugController::disable_debug_output() { state_->level.store(0); }

bool DebugController::passes_smart_print(std::string_view match_text) const {
  {
    std::shared_lock lk(state_->sets_mu);
    // Important comes first, so a text that matches both sets is shown. One lock covers both
    // look-ups, which keeps clear_output_sets() from running between them.
    if (contains_any(match_text, state_->important)) return true;
    if (contains_any(match_text, state_->disabled)) return false;
  }
  return current_level() >= 3;
}

DebugController& debug_controller() {
  static DebugController* instance = new DebugController();  // lives to the end of the process
  return *instance;
}

void set_debug_level(std::string_view n) { debug_controller().set_debug_level(n); }
void enable_module_debug(std::string_view c, bool e) { debug_controller().enable_module_debug(c, e); }
bool should_print(std::string_view m, std::string_view l, std::string_view c) {
  return debug_controller().should_print(m, l, c);
}
void print_filtered(std::string_view m, std::string_view l, std::string_view c) {
  if (should_print(m, l, c)) console_print(std::string(m));
}
void filtered_print(std::string_view m, std::string_view l, std::string_view c) { print_filtered(m, l, c); }
void silence_common_outputs() { debug_controller().set_silent_mode(); }
void set_silent_mode() { debug_controller().set_silent_mode(); }
void enable_minimal_output() { debug_controller().set_minimal_mode(); }
void set_minimal_mode() { debug_controller().set_minimal_mode(); }
void disable_debug_output() { debug_controller().disable_debug_output(); }

void original_print(const std::vector<std::string>& values, const PrintOptions& options) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text += options.sep;
    text += values[i];
  }
  // With the default options the values a and b become "a b\n"; an empty list writes just the line
  // end.
  text += options.end;
  // A stream named in the options wins over the one from set_console_stream(), and stdout is the
  // last resort.
  std::FILE* f = options.file ? options.file : g_console_stream.load();
  if (!f) f = stdout;
  // One write per call under one lock: lines of different threads never mix.
  // A closed or missing console makes fwrite fail quietly.
  std::lock_guard lk(output_mutex());
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

void smart_print(const std::vector<std::string>& values, const PrintOptions& options) {
  std::string match;
  for (size_t i = 0; i < values.size(); ++i) {
    // The match text is joined with one space whatever options.sep is, so a filter text "a b"
    // still matches the values a and b when they are printed with another separator.
    if (i) match += ' ';
    match += values[i];
  }
  if (debug_controller().passes_smart_print(match)) original_print(values, options);
}

void install_smart_print(bool on) {
  // The flag steers console_print_values() and the print routine steers single lines. Both must
  // change together, or the two paths would filter differently.
  g_smart_installed.store(on);
  if (on)
    platform::set_print_routine([](std::string_view text) { smart_print({std::string(text)}); });
  else
    platform::set_print_routine(nullptr);
}

void console_print_values(const std::vector<std::string>& values, const PrintOptions& options) {
  if (g_smart_installed.load())
    smart_print(values, options);
  else
    original_print(values, options);
}

void set_console_stream(std::FILE* stream) { g_console_stream.store(stream); }

}  // namespace kelvora::services
