/*
 * Checks how DPIManager turns a display scale and a screen size into window sizes, font sizes,
 * paddings and geometry strings. Both measurements come in through callbacks, so the results don't
 * depend on the real display. at_dpi feeds fixed values to the arithmetic tests, while the last
 * test uses callbacks that fail and counts their calls. A manager measures once, so each case
 * builds its own.
 */
#include "services/appearance/dpi_manager.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kelvora::services;
using kelvora::platform::DpiReading;
using kelvora::platform::ScreenSize;

namespace {
DPIManager at_dpi(int dpi, int sw = 1920, int sh = 1080) {
  // The callbacks capture by value because the returned manager can call them after this
  // function's parameters are gone. The scale is relative to 96 DPI: 144 gives 1.5 and 192 gives
  // 2.0.
  return DPIManager(DPIManager::Sources{[dpi] { return DpiReading{dpi / 96.0, std::nullopt, ""}; },
                                        [sw, sh] { return std::optional<ScreenSize>(ScreenSize{sw, sh}); }});
}
using Size = std::pair<int, int>;
}  // namespace

TEST(DpiScaling, SizesFontsAndPaddingsByDpi) {
  struct Case {
    int dpi;
    int w, h;
    bool content;
    Size expected;
  };
  // At 192 DPI a plain 1440 x 860 window shrinks by 900 / 1440 = 0.625, and 860 x 0.625 = 537.5
  // loses its fraction. As content the factor is 800 / 1440, which makes the height about 477, so
  // the content minimum of 500 replaces it.
  const Case cases[] = {
      {96, 400, 300, false, {400, 300}},   {96, 200, 100, false, {300, 200}},  // minimums
      {96, 200, 100, true, {600, 500}},    {120, 800, 600, false, {800, 600}},  // 1.25 is not above 1.25
      {144, 800, 600, false, {592, 444}},  {144, 800, 600, true, {600, 500}},   // 561 x 421 raised to minimums
      {144, 1000, 900, true, {701, 631}},  {192, 1440, 860, false, {900, 537}},
      {192, 1440, 860, true, {800, 500}},
  };
  for (const auto& c : cases) {
    DPIManager m = at_dpi(c.dpi);
    EXPECT_EQ(m.scale_size(c.w, c.h, c.content), c.expected) << c.dpi << " " << c.w << "x" << c.h;
  }
  struct FontCase {
    int dpi, base, font, padding;
  };
  for (const auto& c : {FontCase{96, 12, 12, 10}, FontCase{120, 12, 12, 10}, FontCase{144, 12, 11, 9},
                        FontCase{192, 12, 10, 8}, FontCase{192, 8, 8, 6}, FontCase{96, 6, 8, 6}}) {
    DPIManager m = at_dpi(c.dpi);
    EXPECT_EQ(m.get_font_size(c.base), c.font) << c.dpi << " " << c.base;
    EXPECT_EQ(m.get_padding(c.base == 12 ? 10 : c.base == 8 ? 8 : 6), c.padding) << c.dpi;
  }
}

TEST(DpiScaling, AdaptiveSizeCapsToAShareOfTheScreen) {
  struct Case {
    const char* category;
    bool content;
    Size expected;
  };
  // On 1920 x 1080, small gets 25% (480 x 270), large 60% and large content 75%. Medium caps the
  // height at 35%, 378, while its width of 600 is already small enough. The unknown category
  // "huge" leaves the size uncapped.
  const Case cases[] = {
      {"medium", false, {600, 378}},  {"small", false, {480, 270}},  {"large", false, {1152, 648}},
      {"large", true, {1440, 810}},   {"huge", false, {1600, 1000}},
  };
  for (const auto& c : cases) {
    DPIManager m = at_dpi(96);
    Size base = std::string(c.category) == "medium" ? Size{600, 500} : Size{1600, 1000};
    EXPECT_EQ(m.get_adaptive_size(base.first, base.second, c.category, c.content), c.expected) << c.category;
  }
}

TEST(DpiScaling, CentringFloorsAndStaysOnScreen) {
  struct Case {
    const char* name;
    int w, h;
    std::optional<WindowRect> parent;
    std::string expected;
  };
  // Parent rectangles are x, y, width, height. On the parent at 100, x is 100 + (801 - 400) / 2 =
  // 300.5, floored to 300. Near the right edge, x would be 1700 but is held at 1920 - 400 = 1520.
  // Negative positions become 0.
  const Case cases[] = {
      {"on the screen", 400, 300, std::nullopt, "400x300+760+390"},
      {"odd remainder floors", 401, 301, std::nullopt, "401x301+759+389"},
      {"larger than the screen", 3000, 2000, std::nullopt, "3000x2000+0+0"},
      {"on a parent", 400, 300, WindowRect{100, 50, 801, 601}, "400x300+300+200"},
      {"wider than its parent", 300, 200, WindowRect{0, 0, 101, 100}, "300x200+0+0"},
      {"parent near the right edge", 400, 300, WindowRect{1700, 900, 400, 300}, "400x300+1520+780"},
  };
  for (const auto& c : cases) EXPECT_EQ(at_dpi(96).center_geometry(c.w, c.h, c.parent), c.expected) << c.name;
  // The size is adapted again inside the centring, as callers rely on.
  EXPECT_EQ(at_dpi(192).center_geometry(1440, 860, std::nullopt), "900x537+510+271");
}

TEST(DpiScaling, MeasuredOnceWithFallbacks) {
  // The counters are captured by reference and declared before the manager, so they outlive its
  // callbacks. A failed measurement must be remembered too, or the second calls would raise the
  // counts to 2.
  int dpi_calls = 0, screen_calls = 0;
  DPIManager failing(DPIManager::Sources{[&]() -> DpiReading {
                                           ++dpi_calls;
                                           throw std::runtime_error("no display");
                                         },
                                         [&]() -> std::optional<ScreenSize> {
                                           ++screen_calls;
                                           return std::nullopt;
                                         }});
  EXPECT_EQ(failing.get_dpi_scale(), 1.0);
  EXPECT_EQ(failing.get_dpi_scale(), 1.0);
  EXPECT_EQ(failing.get_screen_size(), Size(1920, 1080));
  EXPECT_EQ(failing.get_screen_size(), Size(1920, 1080));
  EXPECT_EQ(dpi_calls, 1);
  EXPECT_EQ(screen_calls, 1);
  auto info = failing.get_dpi_info();
  EXPECT_EQ(info["dpi_scale"], 1.0);
  EXPECT_EQ(info["screen_size"], nlohmann::ordered_json({1920, 1080}));
  EXPECT_TRUE(info["system_dpi"].is_null());
  EXPECT_EQ(info["platform"], "Linux");
}
