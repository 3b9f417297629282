/*
 * Builds the real panel widgets and lets a test act on them, while a fake host answers the panel's
 * calls and keeps counters, lists and flags for the test to read back. SetUp makes the window, the
 * configuration and the host; build() then creates the panel and has to run before the helpers
 * that reach its widgets. Delayed previews wait on a manual timer host tied to a fake clock, so
 * their times can be compared exactly. The host and the panel are given the same configuration
 * object, so the fixture keeps it alive longer than both.
 */
#pragma once
// A designer panel built for real under Xvfb into a themed column, driven
// through a fake designer module that records what the panel asks of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/designer/core/patterns/pattern_settings.hpp"
#include "services/text/content_filter.hpp"
#include "services/fonts/font_manager.hpp"
#include "support/temp_dir.hpp"
#include "support/tk_click.hpp"
#include "tools/designer/panel/designer_panel.hpp"
#include "tools/designer/core/raster_config.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/scrollable.hpp"
#include "ui/themed/theme.hpp"
#include "ui/tk_fixture.hpp"

namespace kelvora::testing {

// The designer's factory defaults, as the module fills them.
inline raster::Config designer_defaults() { return designer::default_raster_interference_config(); }

// Keeps the settings document in memory and touches no disk; path() is just a name. A save
// succeeds each time and leaves the error string alone.
class FakeFontSettings final : public services::FontSettingsStore {
 public:
  nlohmann::ordered_json load() override { return doc; }
  bool save(const nlohmann::ordered_json& d, std::string*) override {
    doc = d;
    return true;
  }
  std::filesystem::path path() const override { return "fake.json"; }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
};

// The designer module as the panel sees it, with a fixed-delay debounce on a
// manual timer host; every render it would start is recorded.
class FakeDesigner final : public designer::DesignerPanelHost {
 public:
  struct Render {
    int at_ms;
    bool fast;
  };
  // The configuration is held by reference and must outlive this object. defaults_ is a separate
  // value, so editing the live configuration leaves it unchanged.
  FakeDesigner(raster::Config& config, const std::filesystem::path& dir)
      : config_(config), defaults_(designer_defaults()),
        clock_(std::make_shared<FakeClock>(0.0)), timers_(clock_),
        settings_(config, timers_, std::make_shared<designer::JsonUserSettingsFile>(dir / "user_config.json")) {
    // The temporary stream closes at the end of this statement, so the rules are fully written
    // before the filter is given the path.
    std::ofstream(dir / "rules.json") << R"JSON({
      "blocked_keywords": {"gambling": ["casino", "poker", "roulette", "slots"]},
      "detection_rules": {"case_insensitive": true, "domain_check_enabled": true,
                          "high_risk_categories": ["gambling"]}})JSON";
    filter_ = std::make_unique<services::ContentFilter>(dir / "rules.json");
    services::FontManagerOptions o;
    o.platform = "Linux";
    // No system font is offered and both folders are the test's own, so results don't depend on
    // the fonts installed on the machine.
    o.system_fonts = std::vector<services::SystemFont>{};
    o.root_dir = dir;
    o.working_dir = dir;
    o.settings = std::make_shared<FakeFontSettings>();
    o.fallback_font = source_dir() / services::kFallbackFontFile;
    fonts_ = std::make_unique<services::FontManager>(o);
  }

  TimerHost& timers() override { return timers_; }
  ui::DialogService& dialogs() override { return dialogs_; }
  std::string dialog_parent() const override { return "."; }
  services::ContentFilter* content_filter() override { return filter_.get(); }
  services::FontManager& fonts() override { return *fonts_; }
  designer::PatternSettings& pattern_settings() override { return settings_; }
  const raster::Config& default_config() const override { return defaults_; }
  // Answers are used up in the order queued, and an empty queue yields no colour. With one queued
  // answer, two calls return that answer and then nullopt, while both requests are recorded.
  std::optional<std::string> choose_color(const std::string& title, const std::string& initial) override {
    color_requests.emplace_back(title, initial);
    if (color_answers.empty()) return std::nullopt;
    auto a = color_answers.front();
    color_answers.erase(color_answers.begin());
    return a;
  }

  // A new request replaces the waiting one. Calls at 0, 20 and 40 ms with a delay of 28 leave
  // three entries in debounce_delays but one render, at 68 ms.
  void schedule_debounced_preview(int delay_ms) override {
    debounce_delays.push_back(delay_ms);
    if (!debounce_.empty()) timers_.after_cancel(debounce_);
    debounce_ = timers_.after(delay_ms, [this] {
      // The id is dropped once the timer has run, so a later request doesn't cancel a finished
      // timer. The fast flag is read here, at firing time, not when the render was requested.
      debounce_.clear();
      renders.push_back({now_ms(), fast_});
    });
  }
  void update_preview() override { ++immediate_requests; }
  // Counts the call and reports success, but adds nothing to renders; that list holds debounced
  // renders only.
  bool update_preview_immediately() override {
    ++immediate_renders;
    return true;
  }
  void set_fast_preview(bool on) override { fast_ = on; }
  // Takes over any waiting quick render, since both share one timer: called at 100 ms, it records
  // a full render at 150.
  void trigger_full_preview() override {
    fast_ = false;
    ++cache_clears;
    schedule_debounced_preview(50);
  }
  void clear_image_cache() override { ++cache_clears; }
  void clear_pattern_cache() override { ++pattern_cache_clears; }
  // Shares its counter with clear_pattern_cache, so a test sees the sum of both.
  void smart_cache_clear() override { ++pattern_cache_clears; }
  // Writes out a pending pattern memory save but leaves a waiting debounced render in place;
  // prepare_reset is what cancels that.
  void cleanup_timers() override {
    ++cleanups;
    settings_.flush_pattern_memory_save();
  }
  void prepare_reset() override {
    if (!debounce_.empty()) timers_.after_cancel(debounce_);
    debounce_.clear();
  }
  void update_mode_strategy() override { ++mode_updates; }

  bool has_photo() const override { return photo.has_value(); }
  std::optional<std::pair<int, int>> photo_size() const override { return photo; }
  std::string uploaded_image_path() const override { return photo_path; }
  // Follows the photo: setting that one field gives the panel both a photo and a region.
  bool has_pattern_rect() const override { return photo.has_value(); }
  void resize_pattern_rect_preserve_transforms(int w, int h) override { rect = {w, h}; }
  void upload_image() override { ++uploads; }
  void clear_uploaded_image() override { ++clears; }

  bool perspective_mode() const override { return perspective; }
  bool arc_enabled() const override { return arc; }
  bool concave_convex_enabled() const override { return bulge; }
  void set_arc_enabled(bool on) override { arc = on; }
  void set_concave_convex_enabled(bool on) override { bulge = on; }
  // Leaving perspective mode also drops arc and bulge; entering it changes neither.
  void toggle_perspective_mode(bool on) override {
    perspective = on;
    if (!on) arc = bulge = false;
  }
  void on_arc_toggle(bool on) override { arc = on; }
  std::string on_concave_convex_toggle(bool on) override {
    bulge = on;
    return "💡 在透视区域内滚动鼠标滚轮控制凹凸";
  }
  void reset_arc_curves() override {}
  void reset_concave_convex() override { bulge_strength = 0; }
  double concave_convex_strength() const override { return bulge_strength; }

  // Adding a half rounds to the nearest millisecond: 49.9999 becomes 50, where plain truncation
  // would give 49.
  int now_ms() const { return static_cast<int>(clock_->now() * 1000.0 + 0.5); }
  ManualTimerHost& manual_timers() { return timers_; }
  ui::ScriptedDialogService& scripted_dialogs() { return dialogs_; }

  std::vector<Render> renders;
  std::vector<int> debounce_delays;
  std::vector<std::pair<std::string, std::string>> color_requests;
  std::vector<std::string> color_answers;
  int immediate_requests = 0, immediate_renders = 0, cache_clears = 0, pattern_cache_clears = 0, cleanups = 0,
      mode_updates = 0, uploads = 0, clears = 0;
  std::optional<std::pair<int, int>> photo;
  std::string photo_path;
  std::pair<int, int> rect{0, 0};
  bool perspective = false, arc = false, bulge = false;
  double bulge_strength = 0;

 private:
  raster::Config& config_;
  raster::Config defaults_;
  // Declaration order matters here: the timers are built from the clock, and the settings from the
  // timers.
  std::shared_ptr<FakeClock> clock_;
  ManualTimerHost timers_;
  designer::PatternSettings settings_;
  ui::ScriptedDialogService dialogs_;
  std::unique_ptr<services::ContentFilter> filter_;
  std::unique_ptr<services::FontManager> fonts_;
  // Id of the waiting debounced render; empty when none waits.
  std::string debounce_;
  bool fast_ = false;
};

class DesignerPanelTest : public TkTest {
 protected:
  void SetUp() override {
    TkTest::SetUp();
    ui::themed::set_default_color_theme("green");
    ui::themed::set_widget_scaling(1.0);
    ui::themed::set_appearance_mode("light");
    root_ = ui::themed::Window::root(tk());
    tk().run({"wm", "geometry", ".", "+0+0"});
    config_ = designer_defaults();
    host_ = std::make_unique<FakeDesigner>(config_, dir_.path());
    column_ = root_->add<ui::themed::Frame>({{"fg_color", "transparent"}, {"width", 280}});
    column_->pack({"-fill", "both", "-expand", 1});
  }
  // Kept apart from SetUp so that a test can change the configuration or the host before the
  // controls are created.
  void build() {
    panel_ = std::make_unique<designer::DesignerPanel>(*column_, config_, *host_);
    panel_->create_controls();
    host_->pattern_settings().set_pattern_memory_enabled(true);
    tk().update();
  }
  // The panel goes first because it was built on the column, the configuration and the host. The
  // light mode is restored in case a test changed it.
  void TearDown() override {
    panel_.reset();
    host_.reset();
    root_.reset();
    ui::themed::set_appearance_mode("light");
    TkTest::TearDown();
  }
  const designer::DesignerPanel::Widgets& w() const { return panel_->widgets(); }
  // A primary press (and release) on a widget, as a user's click.
  void click(const ui::themed::Widget* widget, int x = 5, int y = 5) {
    // A failed assertion leaves only this helper, so the calling test carries on.
    ASSERT_NE(widget, nullptr);
    click_when_viewable(tk(), widget->path(), x, y);
  }
  std::string label(const ui::themed::Label* l) const { return l->cget("text").text(); }
  bool mapped(const ui::themed::Widget* widget) {
    tk().update();
    return widget && tk().run({"winfo", "ismapped", widget->path()}) == "1";
  }
  // Asks which geometry manager holds the widget, not whether it is on screen; a widget taken out
  // with "pack forget" gives false, as does null.
  bool packed(const ui::themed::Widget* widget) {
    return widget && tk().run({"winfo", "manager", widget->path()}) == "pack";
  }
  void toggle_advanced() { click(w().advanced_collapse_button, 10, 10); }
  // Replaces the text box content through the text widget (as a paste over a selection would).
  void set_text(const std::string& text) {
    const std::string t = w().text_entry->text_path();
    tk().run({t, "replace", "1.0", "end", text});
    // Editing through the widget command sends no key event, so one is generated to run the key
    // bindings. A release inserts no character.
    tk().run({"event", "generate", t, "<KeyRelease>", "-keysym", "a"});
    tk().update();
  }

  TempDir dir_;
  raster::Config config_;
  std::unique_ptr<FakeDesigner> host_;
  std::shared_ptr<ui::themed::Window> root_;
  ui::themed::Frame* column_ = nullptr;
  std::unique_ptr<designer::DesignerPanel> panel_;
};

}  // namespace kelvora::testing
