// The designer's configuration, its mode strategies and its canvas mapping.
#include <gtest/gtest.h>

#include "tools/designer/core/canvas_geometry.hpp"
#include "tools/designer/core/designer_configuration.hpp"
#include "tools/designer/core/mode_strategy.hpp"
#include "tools/designer/core/raster_config.hpp"

namespace designer = kelvora::designer;
using designer::Config;

namespace {

// A settings file in memory that remembers values for two patterns.
class MemorySettings : public kelvora::designer::UserSettingsFile {
 public:
  // Loads return this object and saves replace it, so a test can fill it beforehand and read the
  // result afterwards. It starts as an empty object, which stands for a user with no settings.
  Config doc = Config::object();
  // Counts the calls of save_user_config, so a test can tell "nothing was written" from "the same
  // content was written again".
  int saves = 0;
  Config load_user_config() override { return doc; }
  std::optional<Config> load_user_config_for_update() override { return doc; }
  void save_user_config(const Config& d) override {
    doc = d;
    ++saves;
  }
  std::filesystem::path get_user_config_path() override { return "memory.json"; }
};

}  // namespace

// Walks the configuration and the table in step, so the order of the keys is checked as well as
// their values. A new key has to be added here at the same position as in the configuration.
TEST(DesignerConfig, EveryKeyWithItsDefaultInConstructionOrder) {
  // (key, default as JSON text): integers stay integers, floats keep ".0".
  const std::vector<std::pair<std::string, std::string>> table = {
      {"text", R"("Kelvora")"},
      {"pattern_type", R"("锯齿条纹")"},
      {"hide_strength", "1.0"},
      {"pattern_density", "25"},
      {"pattern_intensity", "100"},
      {"pattern_size", "50"},
      {"pattern_complexity", "40"},
      {"pattern_randomness", "60"},
      {"text_size", "200.0"},
      {"text_font", R"("微软雅黑")"},
      {"text_bg_enabled", "true"},
      {"bg_enabled", "false"},
      {"pattern_enabled", "true"},
      {"multi_line_sizes", "false"},
      {"line1_size", "200.0"},
      {"line2_size", "200.0"},
      {"line3_size", "200.0"},
      {"text_color", R"("#000000")"},
      {"pattern_color", R"("#000000")"},
      {"bg_color", R"("#F7F7F7")"},
      {"text_bg_color", R"("#FFFFFF")"},
      {"custom_bg_color", R"("#F7F7F7")"},
      {"canvas_width", "1200"},
      {"canvas_height", "800"},
      {"use_uploaded_image", "false"},
      {"stripe_thickness", "15.0"},
      {"zigzag_density", "0.5"},
      {"zigzag_height", "60.0"},
      {"zigzag_width", "8.9"},
      {"zigzag_gap", "6.4"},
      {"stripe_width", "10.0"},
      {"contrast", "0.5"},
      {"blend_mode", R"("对比度调制")"},
      {"blend_strength", "1.0"},
      {"corner_radius", "1"},
      {"pattern_line_embed_enabled", "true"},
      {"pattern_line_embed_strength", "1.0"},
      {"pattern_line_embed_darken", "0.25"},
      {"pattern_line_embed_color_mode", R"("跟随图案")"},
      {"pattern_line_embed_color", R"("#D8D8D8")"},
      {"bg_texture_embed_enabled", "false"},
      {"bg_cut_brightness", "100.0"},
      {"overlay_blend_mode", R"("正常")"},
      {"edge_fade_radius", "0"},
      {"outline_enabled", "false"},
      {"outline_color", R"("#FFFFFF")"},
      {"outline_width", "3"},
      {"text_fragmentation_enabled", "false"},
      {"fragmentation_type", R"("随机碎片")"},
      {"fragment_size", "12.0"},
      {"fragment_spacing", "2.0"},
      {"text_deformation_enabled", "false"},
      {"deformation_type", R"("拱形")"},
      {"deformation_strength", "0.3"},
      {"deformation_direction", R"("向上")"},
      {"wave_frequency", "2.0"},
      {"rotation_angle", "15.0"},
      {"fragment_rotation", "25.0"},
      {"fragment_scatter", "0.45"},
  };
  // Both sizes are asserted before the loop, because table[i] would otherwise run past its end if
  // the configuration had more keys than the table.
  ASSERT_EQ(table.size(), 59u);
  const Config cfg = designer::default_raster_interference_config();
  ASSERT_EQ(cfg.size(), table.size());
  size_t i = 0;
  for (auto it = cfg.begin(); it != cfg.end(); ++it, ++i) {
    SCOPED_TRACE(table[i].first);
    EXPECT_EQ(it.key(), table[i].first);
    // Compares the JSON text and not the number: as numbers 200 and 200.0 would be equal, and a
    // float that turned into an integer would go unnoticed.
    EXPECT_EQ(it.value().dump(), table[i].second);
  }
  EXPECT_EQ(designer::raster_interference_config_keys().size(), 59u);
  // What the batch export varies is there; what it must not find is not.
  for (const char* absent : {"pattern_offset_x", "pattern_offset_y", "pattern_phase", "random_seed"})
    EXPECT_FALSE(cfg.contains(absent)) << absent;
}

TEST(DesignerConfig, DefaultsSnapshotHoldsNoPatternRecordsEvenWithRememberedSettings) {
  auto clock = std::make_shared<kelvora::FakeClock>();
  kelvora::ManualTimerHost timers(clock);
  auto settings = std::make_shared<MemorySettings>();
  // Filled before the DesignerConfiguration is built, since the checks expect the remembered
  // values directly after construction. One pattern also carries zigzag_gap, a key that exists in
  // the defaults but must not be taken over from the memory.
  settings->doc["raster_pattern_memory"] = {
      {"version", 1},
      {"patterns",
       {{"锯齿条纹", {{"zigzag_width", 12.5}, {"pattern_color", "#112233"}, {"zigzag_gap", 9.0}}},
        {"同心圆", {{"pattern_density", 70.0}}}}}};
  designer::DesignerConfiguration dc(timers, settings);

  // The live mapping has the remembered values (only allowed keys) ...
  ASSERT_TRUE(dc.config().contains("锯齿条纹_config"));
  EXPECT_EQ(dc.config()["锯齿条纹_config"]["zigzag_width"], 12.5);
  // The stored 9.0 is dropped while its neighbour zigzag_width comes through, so the filter works
  // per key and does not reject the whole record.
  EXPECT_FALSE(dc.config()["锯齿条纹_config"].contains("zigzag_gap"));
  EXPECT_EQ(dc.config()["同心圆_config"]["pattern_density"], 70.0);
  // ... the factory snapshot exactly the 59 defaults.
  EXPECT_EQ(dc.default_config(), designer::default_raster_interference_config());
  // The equality above already implies this; the loop adds the name of the offending key to the
  // failure message.
  for (auto it = dc.default_config().begin(); it != dc.default_config().end(); ++it)
    EXPECT_FALSE(designer::is_pattern_record_key(it.key(), it.value())) << it.key();
  // Building writes nothing into the settings file, even when asked to save.
  dc.patterns().schedule_pattern_memory_save();
  // Tries the immediate way of saving after the scheduled one; the advance that follows gives a
  // timer still pending the chance to fire, so neither way can slip through.
  dc.patterns().flush_pattern_memory_save();
  timers.advance(1000);
  EXPECT_EQ(settings->saves, 0);
  // Once saving is on, a changed value reaches the file after its delay.
  dc.enable_memory_saving();
  // 30.0 differs from the default of 60.0, so this is a real change and gives the memory something
  // to save.
  dc.patterns().save_pattern_specific_config("zigzag_height", 30.0);
  timers.advance(1000);
  // Exactly one save: the attempts made before saving was enabled are not caught up on as extra
  // writes.
  EXPECT_EQ(settings->saves, 1);
}

TEST(DesignerConfig, TitleAndTexts) {
  // The second escape is an invisible variation selector. It belongs to the expected text, and the
  // comparison fails without it.
  EXPECT_EQ(designer::designer_title(), "\U0001F5BC\uFE0F 视觉水印设计");
  EXPECT_EQ(designer::designer_description(), "生成各种纹理化视觉图案来承载水印文字");
  EXPECT_EQ(designer::pattern_config_key("问心圆"), "问心圆_config");
  // Asserted, not just expected, because the next line reads the element at index 1.
  ASSERT_EQ(designer::text_display_modes().size(), 3u);
  EXPECT_EQ(designer::text_display_modes()[1].title, "同纹理文字");
}

namespace {

// Records what the strategies ask of the designer.
class FakeDesigner : public designer::ModeStrategyHost {
 public:
  // Empty means that no photo has been uploaded; otherwise width and height.
  std::optional<std::pair<int, int>> photo;
  // Holds the calls in the order they arrive, so one vector comparison checks which calls were
  // made, how often and in what sequence.
  std::vector<std::string> calls;
  std::optional<kelvora::imaging::Image> create_standalone_layout() override {
    calls.push_back("standalone");
    // The size is arbitrary: the tests look at the recorded call and ignore the image.
    return kelvora::imaging::Image::create(kelvora::imaging::Mode::RGB, 4, 3);
  }
  std::optional<kelvora::imaging::Image> create_embedded_layout() override {
    calls.push_back("embedded");
    return std::nullopt;
  }
  // Turns the flag into a word, so that the argument is checked together with the call.
  void toggle_canvas_size_controls(bool show) override { calls.push_back(show ? "show" : "hide"); }
  std::optional<std::pair<int, int>> uploaded_photo_size() const override { return photo; }
};

}  // namespace

TEST(DesignerModes, StrategyFollowsTheFlagAndReportsItsSize) {
  FakeDesigner host;
  Config cfg = designer::default_raster_interference_config();
  struct Case {
    // A null flag is a marker for this table: the loop removes the key instead of storing null.
    Config flag;
    std::optional<std::pair<int, int>> photo;
    bool embedded;
    std::pair<int, int> size;
    const char* text_color;
    const char* layout;
  };
  const Case cases[] = {
      {false, std::nullopt, false, {1200, 800}, "#FFFFFF", "standalone"},
      {false, std::pair{768, 512}, false, {1200, 800}, "#FFFFFF", "standalone"},
      {true, std::nullopt, true, {600, 400}, "#000000", "embedded"},
      {true, std::pair{768, 512}, true, {768, 512}, "#000000", "embedded"},
      {Config(), std::nullopt, false, {1200, 800}, "#FFFFFF", "standalone"},  // missing counts as false
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag.dump() + " " + c.layout);
    // The mapping is shared by all rows, so each row must set or remove the flag itself. A row
    // placed after the null one would simply add the key again.
    if (c.flag.is_null())
      cfg.erase("use_uploaded_image");
    else
      cfg["use_uploaded_image"] = c.flag;
    host.photo = c.photo;
    host.calls.clear();
    // Made anew for each row, after the flag is set, because the flag decides which kind of
    // strategy comes back.
    auto s = designer::make_mode_strategy(host, cfg);
    EXPECT_EQ(s->is_embedded(), c.embedded);
    EXPECT_EQ(s->get_canvas_size(), c.size);
    // The order is background, pattern, text. The text colour depends on the mode and not on
    // text_color: that key is "#000000" in every row, yet standalone mode reports "#FFFFFF".
    EXPECT_EQ(s->get_colors(), (designer::ModeColors{"#F7F7F7", "#000000", c.text_color}));
    s->create_layout();
    s->setup_ui_controls();
    // The size controls are shown in both modes, and the layout call comes first because the test
    // calls create_layout first.
    EXPECT_EQ(host.calls, (std::vector<std::string>{c.layout, "show"}));
  }
}

// The strategy reads the caller's mapping at each query and keeps no copy of the values, so the
// mapping has to outlive the strategy.
TEST(DesignerModes, StrategySeesLaterChangesOfTheSameMapping) {
  FakeDesigner host;
  Config cfg = designer::default_raster_interference_config();
  auto s = designer::make_mode_strategy(host, cfg);
  cfg["canvas_width"] = 640;
  cfg["custom_bg_color"] = "#123456";
  cfg["pattern_color"] = "#ABCDEF";
  // Only the width was changed; the height still comes from the default of 800.
  EXPECT_EQ(s->get_canvas_size(), (std::pair{640, 800}));
  EXPECT_EQ(s->get_colors(), (designer::ModeColors{"#123456", "#ABCDEF", "#FFFFFF"}));
}

TEST(DesignerModes, ModeColoursWriteOnlyWhatDiffers) {
  Config cfg = designer::default_raster_interference_config();
  cfg["text_color"] = "#FF0000";
  cfg["bg_color"] = "#00FF00";
  cfg["custom_bg_color"] = "#00FF00";
  cfg["pattern_color"] = "#333333";
  // Two of the four colours set above differ from the embedded ones and are overwritten.
  // pattern_color "#333333" is carried over by the fallback, so it already matches and is not
  // reported.
  const auto written = designer::apply_mode_colors(cfg, designer::embedded_fallback_colors(cfg));
  EXPECT_EQ(written, (std::vector<std::string>{"bg_color", "text_color"}));
  EXPECT_EQ(cfg["text_color"], "#000000");
  EXPECT_EQ(cfg["bg_color"], "#F7F7F7");
  EXPECT_EQ(cfg["custom_bg_color"], "#00FF00");  // the user's colour stays
  EXPECT_EQ(cfg["pattern_color"], "#333333");
  EXPECT_EQ(designer::canvas_size_title(true), "📐 图案尺寸");
  EXPECT_EQ(designer::canvas_size_title(false), "📐 画布尺寸");
}

TEST(DesignerCanvas, DisplayPlacementAndPointMapping) {
  // A 1200 × 800 frame on a 600 × 600 canvas: 600 × 400 at (0, 100).
  auto p = designer::display_placement(600, 600, 1200, 800, 1.0);
  // Stops the test if there is no placement, since the next lines dereference p.
  ASSERT_TRUE(p);
  // The scale is the smaller of 600/1200 and 600/800, that is 0.5, giving 600 × 400. The 200 rows
  // left over are split evenly, hence y = 100.
  EXPECT_EQ((std::tuple{p->width, p->height, p->x, p->y}), (std::tuple{600, 400, 0, 100}));
  EXPECT_EQ((std::tuple{p->scroll_x0, p->scroll_y0, p->scroll_x1, p->scroll_y1}), (std::tuple{0, 0, 600, 600}));
  // A 100 × 50 frame is enlarged to 600 × 300 at (0, 150).
  p = designer::display_placement(600, 600, 100, 50, 1.0);
  ASSERT_TRUE(p);
  // The smaller of 600/100 and 600/50 is 6, so fitting also enlarges; (600 - 300) / 2 gives y =
  // 150.
  EXPECT_EQ((std::tuple{p->width, p->height, p->x, p->y}), (std::tuple{600, 300, 0, 150}));
  // Zoomed in: the corner stays at 0 and the scroll region grows.
  p = designer::display_placement(600, 600, 1200, 800, 2.0);
  ASSERT_TRUE(p);
  // Fit 0.5 times zoom 2 is 1, so the frame has its full size. Centring would give x = (600 -
  // 1200) / 2 = -300, which is raised to 0.
  EXPECT_EQ((std::tuple{p->width, p->height, p->x, p->y, p->scroll_x1, p->scroll_y1}),
            (std::tuple{1200, 800, 0, 0, 1200, 800}));
  EXPECT_FALSE(designer::display_placement(600, 600, 0, 800, 1.0));

  // x and y are the point on the canvas, cw and ch the canvas size, iw and ih the image size. A
  // want of (-1, -1) means that the point has no image pixel.
  struct Case {
    double x, y;
    int cw, ch, iw, ih;
    double zoom;
    std::pair<int, int> want;
  };
  // First row: scale 0.5 and offset (0, 100), so (300 - 0) / 0.5 = 600 and (100 - 100) / 0.5 = 0.
  // Last row: scale 1 and offset (-300, -100), so the canvas corner falls on image pixel (300,
  // 100), unlike display_placement, which stops at 0.
  const Case cases[] = {
      {300, 100, 600, 600, 1200, 800, 1.0, {600, 0}},
      {300, 99, 600, 600, 1200, 800, 1.0, {-1, -1}},
      {600, 500, 600, 600, 1200, 800, 1.0, {1199, 799}},  // far edge counts as inside, clamped
      {0, 100, 600, 600, 1200, 800, 1.0, {0, 0}},
      {601, 300, 600, 600, 1200, 800, 1.0, {-1, -1}},
      {600, 400, 1, 1, 1200, 800, 1.0, {600, 400}},  // a canvas not laid out counts as 1200 × 800
      {10, 10, 600, 600, 0, 800, 1.0, {-1, -1}},
      {10, 10, 600, 600, 1200, 800, 0.0, {-1, -1}},
      // Zoomed in twice: the offsets go negative and are not limited at 0.
      {0, 0, 600, 600, 1200, 800, 2.0, {300, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " zoom " + std::to_string(c.zoom));
    EXPECT_EQ(designer::canvas_to_image_coords(c.x, c.y, c.cw, c.ch, c.iw, c.ih, c.zoom), c.want);
  }
}
