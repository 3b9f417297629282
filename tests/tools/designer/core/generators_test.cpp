/*
 * Checks the pattern generators by their pixels. Most tests go through mask_of, which stores
 * slider values in a config, looks the generator up in the registry and returns its 8-bit mask;
 * the expected pixels are then worked out from periods, line widths and grey levels. Where colour
 * or the geometry itself matters, tests call PatternEngine or a free function such as
 * diagonal_stripe_mask instead. Two registry tests sweep the whole name list, so a newly
 * registered generator has to be added to kRegistryOrder at its place in the registry.
 */
#include "core/numeric.hpp"
#include "tools/designer/core/patterns/designer_stripes.hpp"
#include "tools/designer/core/patterns/commercial_generator.hpp"
#include "tools/designer/core/patterns/geometric_generator.hpp"
#include "tools/designer/core/patterns/pattern_engine.hpp"
#include "tools/designer/core/patterns/pattern_names.hpp"
#include "tools/designer/core/patterns/stabilization.hpp"
#include "tools/designer/core/pattern_test_support.hpp"

#include <gtest/gtest.h>

using namespace kelvora::raster;
using namespace kelvora::designer;
namespace designer = kelvora::designer;
using kelvora::designer::testing::designer_config;
using kelvora::designer::testing::same_mat;

namespace {
// The comparison with list_patterns() is element by element, so moving a name fails the test just
// as dropping one does.
const std::vector<std::string> kRegistryOrder = {
    "条纹",     "横纹",     "锯齿条纹",   "网格",       "六边形",     "扭曲网格",     "旋转网格",   "鱼眼网格",
    "透视网格", "摩尔纹方格", "摩尔纹圆形", "摩尔纹六边形", "摩尔纹斜线", "摩尔纹交叉",   "莫尔条纹",   "干涉环",
    "迷宫",     "棋盘格",   "同心圆",     "咖啡墙错觉", "圆点阵",     "旋涡扭曲",     "流动波",     "李萨如波纹",
    "织物",     "扫描线",   "像素化",     "条码",       "故障效果",   "随机点",       "抖动",       "人字纹",
    "鱼骨纹",   "菱形纹",   "交叉线",     "三角波",     "锯齿波",     "剪切波",       "双螺旋",     "五向干涉",
    "斜网点屏", "奢侈品防伪纹", "钞票雕刻纹", "微缩文字纹", "票券安全纹", "海报颗粒半调", "等高线纹", "编织网纹",
    "电路板纹", "细密格纹", "玫瑰网纹",   "波点渐变"};

// The generator's raw mask for stored slider values (no effective mapping).
cv::Mat mask_of(const std::string& type, int w, int h, Config values = Config::object()) {
  // The slider values go under the key made of the type name plus "_config". A missing values
  // argument leaves an empty object there, so the generator falls back to its defaults.
  Config c = designer_config();
  c["pattern_type"] = type;
  c[type + "_config"] = std::move(values);
  // The generator is given a reference to the host and its config, so the host is declared first
  // and outlives it.
  designer::MaskOnlyHost host(c);
  auto gen = pattern_registry().get_generator(type, host.config(), host);
  // Throwing turns an unknown name into a readable test failure instead of a null dereference.
  if (!gen) throw std::runtime_error("no generator for " + type);
  // The clone gives the caller pixels of its own, independent of the generator and host that die
  // on return.
  return gen->generate(w, h).mat.clone();
}
// Argument order is density, intensity, size; the comments and expectations below rely on it.
Config dis(double d, double i, double s) {
  return Config{{"pattern_density", d}, {"pattern_intensity", i}, {"pattern_size", s}};
}
// minMaxLoc accepts single-channel images only, which the generator masks are.
uint8_t max_of(const cv::Mat& m) {
  double mn, mx;
  cv::minMaxLoc(m, &mn, &mx);
  return static_cast<uint8_t>(mx);
}
}  // namespace

TEST(Registry, HoldsTheFiftyTwoTypesInOrder) { EXPECT_EQ(pattern_registry().list_patterns(), kRegistryOrder); }

TEST(Registry, EveryGeneratorAtEverySizeIsStable) {
  // 1x1 and 7x3 are smaller than the spacing of typical patterns, so they exercise loops and
  // divisions that a normal canvas would not.
  const std::pair<int, int> sizes[] = {{1, 1}, {7, 3}, {50, 50}, {1200, 800}};
  for (const auto& type : kRegistryOrder) {
    for (const auto& [w, h] : sizes) {
      cv::Mat a, b;
      ASSERT_NO_THROW(a = mask_of(type, w, h)) << type << " " << w << "x" << h;
      // The second render builds a new host and generator. Patterns with random elements match
      // only if their randomness comes from the config and size, not from state that moves on
      // between calls.
      ASSERT_NO_THROW(b = mask_of(type, w, h)) << type;
      EXPECT_EQ(a.cols, w) << type;
      EXPECT_EQ(a.rows, h) << type;
      EXPECT_EQ(a.type(), CV_8UC1) << type;
      EXPECT_TRUE(same_mat(a, b)) << type << " " << w << "x" << h;
    }
  }
}

TEST(Registry, EveryGeneratorThroughTheDesignerEngine) {
  for (const auto& type : kRegistryOrder) {
    Config c = designer_config();
    c["pattern_type"] = type;
    // Two separate engines are compared, so nothing cached inside one of them can make the results
    // agree.
    designer::PatternEngine e1(c), e2(c);
    const auto a = e1.generate_pattern(64, 48);
    const auto b = e2.generate_pattern(64, 48);
    EXPECT_EQ(a.mode, kelvora::imaging::Mode::RGB) << type;
    EXPECT_TRUE(same_mat(a.mat, b.mat)) << type;
  }
}

TEST(PatternNames, DefaultsFromGeneratorClasses) {
  struct Case {
    const char* type;
    double d, i, s;
    bool float_density;
  };
  // "鱼眼格" and "准晶纹" are not in kRegistryOrder, yet defaults must resolve for them too.
  const Case cases[] = {{"鱼眼格", 55.0, 70, 40, true},   {"鱼眼网格", 55.0, 70, 40, true}, {"扭曲网格", 35, 70, 40, false},
                        {"摩尔纹方格", 5, 50, 50, false}, {"摩尔纹交叉", 5, 50, 50, false}, {"干涉环", 50, 70, 40, false},
                        {"咖啡墙错觉", 30, 80, 30, false}, {"准晶纹", 55.0, 65, 40, true}, {"斜网点屏", 55, 70, 40, false},
                        {"剪切波", 42, 65, 40, false},    {"透视网格", 35, 60, 40, false}, {"李萨如波纹", 40, 65, 40, false}};
  for (const auto& k : cases) {
    const Config r = designer::resolve_pattern_defaults(designer_config(), k.type);
    EXPECT_EQ(r["pattern_density"].get<double>(), k.d) << k.type;
    // Comparing as double cannot tell 55 from 55.0, so the JSON number kind is checked separately.
    EXPECT_EQ(r["pattern_density"].is_number_float(), k.float_density) << k.type;
    EXPECT_EQ(r["pattern_intensity"].get<double>(), k.i) << k.type;
    EXPECT_EQ(r["pattern_size"].get<double>(), k.s) << k.type;
  }
}

TEST(StripeGenerators, VerticalHorizontalAndDiagonal) {
  const cv::Mat v = mask_of("条纹", 60, 4, dis(55, 100, 50));
  // Density 55 gives a period of 15. Columns 0 to 5 are lit and 6 to 14 dark, so the lit share at
  // size 50 lies between 5/15 and 6/15.
  for (int x = 0; x < 60; ++x) EXPECT_EQ(v.at<uint8_t>(2, x), x % 15 <= 5 ? 255 : 0) << x;
  const cv::Mat h = mask_of("横纹", 4, 60, dis(55, 100, 50));
  for (int y = 0; y < 60; ++y) EXPECT_EQ(h.at<uint8_t>(y, 1), y % 15 <= 5 ? 255 : 0) << y;
  // Periods: d = 0 gives 100, d = 100 the bound 8.
  const cv::Mat wide = mask_of("条纹", 200, 1, dis(0, 100, 0));
  // Column 100 is one whole period on, back at phase 0 and lit; column 10 is at phase 0.1, already
  // dark at size 0.
  EXPECT_EQ(wide.at<uint8_t>(0, 100), 255);
  EXPECT_EQ(wide.at<uint8_t>(0, 10), 0);
  const cv::Mat narrow = mask_of("条纹", 16, 1, dis(100, 100, 100));
  EXPECT_EQ(narrow.at<uint8_t>(0, 8), 255);
  EXPECT_EQ(narrow.at<uint8_t>(0, 5), 0);  // 5/8 = 0.625 is not below 0.6
  // Offsets shift the stripes toward smaller x.
  Config c = designer_config();
  // Built by hand because mask_of fills only the per-type object, while the offset is a top-level
  // key.
  c["pattern_type"] = "条纹";
  c["条纹_config"] = dis(55, 100, 50);
  c["pattern_offset_x"] = 3;
  designer::MaskOnlyHost host(c);
  auto gen = pattern_registry().get_generator("条纹", host.config(), host);
  const cv::Mat shifted = gen->generate(30, 1).mat;
  EXPECT_EQ(shifted.at<uint8_t>(0, 12), 255);  // 15 - 3
  // Column 3 now shows what column 6 showed before, the first dark one.
  EXPECT_EQ(shifted.at<uint8_t>(0, 3), 0);
  // The sparse mode lights no gap pixel; its noise depends only on random_seed and the size.
  const cv::Mat sparse = mask_of("条纹", 150, 60, dis(55, 10, 50));
  // Same size and seed as the mask before, so the noise is the same and the higher intensity alone
  // must light more pixels.
  const cv::Mat sparse2 = mask_of("条纹", 150, 60, dis(55, 20, 50));
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 150; ++x) {
      if (x % 15 > 5) {
        EXPECT_EQ(sparse.at<uint8_t>(y, x), 0);
      }
    }
  EXPECT_GT(cv::countNonZero(sparse), 0);
  EXPECT_GT(cv::countNonZero(sparse2), cv::countNonZero(sparse));

  // Diagonal stripes at the designer's defaults: width 6, period 12, value 168.
  const cv::Mat d = designer::diagonal_stripe_mask(40, 40, 69, 30, 80);
  for (int x = 0; x < 40; ++x) {
    // In row 0 the distance across the stripes is x * cos 45°. Column 8 gives 5.66 / 12 = 0.47,
    // lit; column 9 gives 6.36 / 12 = 0.53, dark; column 17 wraps round to 0.002, lit again.
    const double p = kelvora::numeric::floor_fmod(x * std::cos(M_PI / 4), 12.0) / 12.0;
    EXPECT_EQ(d.at<uint8_t>(0, x), p < 0.5 ? 168 : 0) << x;
  }
  EXPECT_EQ(d.at<uint8_t>(5, 5), d.at<uint8_t>(0, 0));  // constant along x - y
  const cv::Mat clean = designer::diagonal_stripe_mask(20, 20, 0, 100, 50);
  EXPECT_EQ(max_of(clean), 255);
}

TEST(StripeGenerators, OutlinedZigzagGeometryAndColours) {
  const auto g = designer::outlined_zigzag_geometry(0.5, 8.9, 6.4);
  EXPECT_EQ(g.outline, 6);
  // An outline on each side of the coloured band: 6 + 8.9 + 6 = 20.9. Adding the blank of 2.9
  // makes the cycle 23.8, the number used for the pixels further down.
  EXPECT_DOUBLE_EQ(g.unit, 20.9);
  EXPECT_EQ(g.min_blank, 2);
  EXPECT_NEAR(g.excess, 3.1, 1e-12);
  EXPECT_NEAR(g.blank, 2.9, 1e-12);
  EXPECT_NEAR(g.cycle, 23.8, 1e-12);
  EXPECT_EQ(g.period, 120);
  EXPECT_EQ(designer::outlined_zigzag_geometry(0.5, 2.0, 6.4).outline, 2);
  EXPECT_EQ(designer::outlined_zigzag_geometry(0.5, 2.0, 6.4).excess, 2);
  EXPECT_EQ(designer::outlined_zigzag_geometry(0.5, 20.0, 6.4).outline, 12);
  EXPECT_EQ(designer::outlined_zigzag_geometry(0.5, 20.0, 6.4).excess, 4);

  Config c = designer_config();
  c["outline_enabled"] = true;
  c["outline_color"] = "#FF0000";
  // Only the colour is set, so the band widths come from the default sliders. If those defaults
  // change, the 23.8 cycle below no longer fits.
  c["锯齿条纹_config"] = Config{{"pattern_color", "#0000FF"}};
  c["bg_color"] = "#FFFFFF";
  designer::PatternEngine engine(c);
  const auto img = designer::generate_zigzag_stripe_pattern(engine, 48, 2);
  ASSERT_EQ(img.mode, kelvora::imaging::Mode::RGBA);
  // Channels are in RGBA order, not OpenCV's usual BGRA.
  const cv::Vec4b red(255, 0, 0, 255), blue(0, 0, 255, 255), white(255, 255, 255, 255);
  for (int x = 0; x < 48; ++x) {
    const double u = kelvora::numeric::floor_fmod(x, 23.8);
    // One cycle runs outline, colour, outline, background, with edges at 6, 14.9 and 20.9. The 48
    // columns cover two cycles (47.6), so the wrap is tested as well: column 24 is at 0.2 and red
    // again.
    const cv::Vec4b expected = u < 6 ? red : u < 14.9 ? blue : u < 20.9 ? red : white;
    EXPECT_EQ(img.mat.at<cv::Vec4b>(0, x), expected) << x;
  }
  // With bg_enabled set the background turns transparent instead of taking bg_color. Column 22
  // lies in the blank band from 20.9 to 23.8, hence alpha 0.
  c["bg_enabled"] = true;
  designer::PatternEngine clear(c);
  EXPECT_EQ(designer::generate_zigzag_outlined_stripe_pattern(clear, 48, 1).mat.at<cv::Vec4b>(0, 22), cv::Vec4b(128, 128, 128, 0));
  // Without the outline the fallback zigzag is the core's mask, coloured.
  c["outline_enabled"] = false;
  c["bg_enabled"] = false;
  designer::PatternEngine plain(c);
  EXPECT_EQ(designer::generate_zigzag_stripe_pattern(plain, 48, 2).mode, kelvora::imaging::Mode::RGB);
}

TEST(GeometricGenerators, InkLevelsLinesAndDiamonds) {
  for (const char* type : {"人字纹", "鱼骨纹", "菱形纹", "交叉线"}) {
    // The ink level is intensity times 255, cut to a whole number: 0.75 * 255 = 191.25 gives 191.
    EXPECT_EQ(max_of(mask_of(type, 80, 60, dis(30, 75, 40))), 191) << type;
    EXPECT_EQ(max_of(mask_of(type, 80, 60, dis(30, 100, 40))), 255) << type;
    EXPECT_EQ(cv::countNonZero(mask_of(type, 80, 60, dis(30, 0, 40))), 0) << type;
  }
  // Grid: lines at x = 0 and y = 0 even on a canvas smaller than the spacing.
  const cv::Mat grid = mask_of("网格", 10, 8, dis(0, 68, 0));
  for (int y = 0; y < 8; ++y) EXPECT_EQ(grid.at<uint8_t>(y, 0), 255);
  for (int x = 0; x < 10; ++x) EXPECT_EQ(grid.at<uint8_t>(0, x), 255);
  EXPECT_EQ(grid.at<uint8_t>(5, 5), 0);
  const cv::Mat g64 = mask_of("网格", 60, 60, dis(64, 68, 34));  // spacing 16, width 7
  // Lines begin at multiples of the spacing and extend to the right and down: 16 to 22 is lit, 23
  // is dark. Row 10 lies between horizontal lines, so only the vertical one counts here.
  EXPECT_EQ(g64.at<uint8_t>(10, 22), 255);
  EXPECT_EQ(g64.at<uint8_t>(10, 23), 0);
  EXPECT_EQ(g64.at<uint8_t>(20, 23), 255);  // row 20 lies on a horizontal line
  // Diamonds: half-diagonal 6 below size 29.17, 24 at size 100.
  EXPECT_EQ(mask_of("菱形纹", 60, 60, dis(30, 100, 29)).at<uint8_t>(10, 0), 0);
  EXPECT_EQ(mask_of("菱形纹", 60, 60, dis(30, 100, 100)).at<uint8_t>(10, 0), 255);
  EXPECT_EQ(mask_of("菱形纹", 60, 60, dis(30, 100, 29)).at<uint8_t>(6, 6), 255);
  // Density has no influence on this pattern; 0 and 90 must give the same mask.
  EXPECT_TRUE(same_mat(mask_of("菱形纹", 60, 60, dis(0, 100, 29)), mask_of("菱形纹", 60, 60, dis(90, 100, 29))));
  // Ring lattice: at intensity 100 the rings are dotted every 3 degrees, 4 px thick.
  EXPECT_GT(cv::countNonZero(mask_of("六边形", 120, 120, dis(64, 100, 60))),
            cv::countNonZero(mask_of("六边形", 120, 120, dis(64, 20, 60))));
  // Straight grids at size 0 and intensity 0.
  EXPECT_TRUE(same_mat(mask_of("鱼眼网格", 90, 70, dis(55, 100, 0)), mask_of("鱼眼网格", 90, 70, dis(55, 100, 0))));
  // The fisheye grid is straightened by size 0, the warped grid below by intensity 0. Row 5 is
  // clear of the horizontal lines, so columns 30 and 31 are lit and 32 is not.
  const cv::Mat fish = mask_of("鱼眼网格", 90, 70, dis(40, 100, 0));  // step 30, width 2
  EXPECT_EQ(fish.at<uint8_t>(5, 31), 255);
  EXPECT_EQ(fish.at<uint8_t>(5, 32), 0);
  // A 3-px line covers columns 30 to 32.
  const cv::Mat warped = mask_of("扭曲网格", 90, 70, dis(30, 0, 40));  // spacing 30, width 3
  EXPECT_EQ(warped.at<uint8_t>(5, 32), 255);
  EXPECT_EQ(warped.at<uint8_t>(5, 33), 0);
}

TEST(AdvancedGenerators, CheckerboardMazeRingsAndWall) {
  const cv::Mat ck = mask_of("棋盘格", 200, 100, dis(56, 72, 48));
  // short 100: side = rint(100 / 36 * 0.9496) = 3.
  EXPECT_EQ(ck.at<uint8_t>(0, 0), 0);
  EXPECT_EQ(ck.at<uint8_t>(0, 3), 255);  // square (1, 0): hash 93 -> kept below 0.79
  // At intensity 100 no square is dropped, so plain parity must hold. Row 1 lies in the first row
  // of squares, which leaves x / 3 to decide: columns 3 to 5 are lit, 6 to 8 dark.
  const cv::Mat full = mask_of("棋盘格", 200, 100, dis(56, 100, 48));
  for (int x = 0; x < 30; ++x) EXPECT_EQ(full.at<uint8_t>(1, x), (x / 3) % 2 == 1 ? 255 : 0) << x;
  EXPECT_EQ(mask_of("棋盘格", 9, 1, dis(56, 100, 48)).at<uint8_t>(0, 2), 255);  // side 2 on a 1-px-high canvas

  const cv::Mat maze = mask_of("迷宫", 240, 160, dis(25, 80, 45));
  EXPECT_TRUE(same_mat(maze, mask_of("迷宫", 240, 160, dis(25, 80, 45))));
  // One extra column must change the maze everywhere, not just at the edge, so the common 240x160
  // part is compared.
  const cv::Mat other = mask_of("迷宫", 241, 160, dis(25, 80, 45));
  EXPECT_FALSE(same_mat(maze, other(cv::Rect(0, 0, 240, 160))));
  EXPECT_EQ(cv::countNonZero(mask_of("迷宫", 5, 5, dis(25, 80, 45))), 0);  // smaller than one cell

  // The odd side puts the centre exactly on pixel 50.
  EXPECT_EQ(mask_of("干涉环", 101, 101).at<uint8_t>(50, 50), 127);
  const cv::Mat rings = mask_of("同心圆", 101, 101, dis(70, 90, 85));
  EXPECT_GT(rings.at<uint8_t>(50, 50), 0);

  // Café wall at intensity 80: mortar rows and columns at 128.
  const cv::Mat wall = mask_of("咖啡墙错觉", 64, 64, dis(30, 80, 30));
  EXPECT_EQ(wall.at<uint8_t>(0, 5), 128);
  EXPECT_EQ(wall.at<uint8_t>(5, 0), 128);
  // Ten more points of intensity raise the mortar by 20 grey levels.
  const cv::Mat bright = mask_of("咖啡墙错觉", 64, 64, dis(30, 90, 30));
  EXPECT_EQ(bright.at<uint8_t>(0, 5), 148);
}

TEST(TextureGenerators, FabricScanLinesBlocksAndDither) {
  Config fabric = dis(30, 70, 30);
  fabric["pattern_randomness"] = 40;  // no jitter
  const cv::Mat f = mask_of("织物", 1200, 800, fabric);
  // Column 12 and its mirror 1188 are lit over the full height, while column 6 has gaps.
  EXPECT_EQ(cv::countNonZero(f.col(12)), 800);
  EXPECT_EQ(cv::countNonZero(f.col(1188)), 800);
  EXPECT_LT(cv::countNonZero(f.col(6)), 800);

  const cv::Mat sl = mask_of("扫描线", 40, 30, dis(32, 50, 69));  // spacing 7, thickness 2
  for (int y = 0; y < 30; ++y) EXPECT_EQ(sl.at<uint8_t>(y, 3), (y % 7) < 2 ? 255 : 0) << y;

  const cv::Mat px = mask_of("像素化", 1200, 800, dis(76, 100, 64));  // C = 16, p = 10, inset 3
  // Each entry is x, y, value. A block covers 3 to 12 inside its 16-px cell, and the next one
  // starts at 16 + 3 = 19.
  const std::tuple<int, int, int> pts[] = {{3, 3, 255}, {2, 3, 0}, {12, 12, 255}, {13, 12, 0}, {19, 19, 255}};
  for (const auto& [x, y, v] : pts) EXPECT_EQ(px.at<uint8_t>(y, x), v) << x << "," << y;

  const cv::Mat bars = mask_of("条码", 300, 5, dis(35, 100, 25));
  // 300 * 5 pixels: at intensity 100 not one is left at zero.
  EXPECT_EQ(cv::countNonZero(bars), 1500);
  EXPECT_EQ(cv::countNonZero(mask_of("条码", 300, 5, dis(35, 0, 25))), 0);

  const cv::Mat dither = mask_of("抖动", 400, 300, dis(25, 40, 18));
  int inverted = 0;
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 400; ++x) {
      static const int m2[2][2] = {{0, 2}, {3, 1}};
      // The 2x2 thresholds are 0, 0.67, 1 and 0.33, so two of four pixels are lit before any
      // flipping.
      const bool lit = m2[y % 2][x % 2] / 3.0 > 0.55;
      inverted += (dither.at<uint8_t>(y, x) != 0) != lit;
    }
  // Density 25 flips about a quarter of the pixels. For independent flips the spread would be
  // about 0.00125, so the 0.01 tolerance leaves ample room.
  EXPECT_NEAR(inverted / 120000.0, 0.25, 0.01);
  // At density 0 the count is exact: half of 1600.
  EXPECT_EQ(cv::countNonZero(mask_of("抖动", 40, 40, dis(0, 50, 18))), 800);

  // Two columns leave hardly any room for sideways shifts; the render just has to finish.
  EXPECT_NO_THROW(mask_of("故障效果", 2, 30, dis(65, 100, 55)));
}

TEST(WaveGenerators, LevelsAndCentres) {
  EXPECT_EQ(max_of(mask_of("三角波", 90, 40, dis(40, 75, 30))), 191);
  EXPECT_EQ(max_of(mask_of("锯齿波", 90, 40, dis(45, 80, 25))), 204);
  EXPECT_EQ(cv::countNonZero(mask_of("三角波", 90, 40, dis(40, 0, 30))), 0);
  // These two do not follow intensity times 255, which would give 193 and 178.
  EXPECT_EQ(max_of(mask_of("双螺旋", 90, 90, dis(68, 76, 40))), 229);
  EXPECT_EQ(max_of(mask_of("斜网点屏", 90, 90, dis(55, 70, 40))), 242);
  const cv::Mat tri = mask_of("三角波", 60, 1, dis(40, 100, 30));  // row 0: offset 0, W = 20
  // Column 19 ends the first 20-px cell and column 20 opens the next.
  EXPECT_EQ(tri.at<uint8_t>(0, 19), 255);
  EXPECT_EQ(tri.at<uint8_t>(0, 20), 0);
}

TEST(CommercialGenerators, CircuitPadsAndLineValues) {
  const cv::Mat c = mask_of("电路板纹", 26 * 10, 26, dis(50, 82, 42));  // pitch 26
  for (int tx = 0; tx < 10; ++tx) {
    // Tiles repeat in groups of five, and the probe at (5, 21) inside a tile hits ink in the
    // second and fourth: tiles 1, 3, 6 and 8 of these ten.
    const bool corner = tx % 5 == 1 || tx % 5 == 3;
    EXPECT_EQ(c.at<uint8_t>(21, tx * 26 + 5) != 0, corner) << tx;
  }
  // Intensity 0 still draws lines at 150 here, unlike the patterns that vanish, and values above
  // 100 act like 100.
  EXPECT_EQ(max_of(mask_of("编织网纹", 60, 60, dis(54, 0, 38))), 150);
  EXPECT_EQ(max_of(mask_of("编织网纹", 60, 60, dis(54, 100, 38))), 255);
  EXPECT_TRUE(same_mat(mask_of("编织网纹", 60, 60, dis(54, 130, 38)), mask_of("编织网纹", 60, 60, dis(54, 100, 38))));
}

TEST(CommercialGenerators, MicroTextRowsAndColumns) {
  // The pattern needs a font file, so a machine without one skips rather than fails.
  if (micro_text_font_path().empty()) GTEST_SKIP() << "no font on this machine";
  const cv::Mat m = mask_of("微缩文字纹", 400, 60, dis(100, 100, 0));  // rows 10 apart, strings 34 apart
  EXPECT_GT(cv::countNonZero(m(cv::Rect(0, 0, 400, 10))), 0);
  EXPECT_GT(max_of(m), max_of(mask_of("微缩文字纹", 400, 60, dis(100, 0, 0))));  // grey value follows intensity
  // Interior columns repeat every 34 px; odd rows are the even rows shifted by 17.
  const cv::Mat row0 = m(cv::Rect(100, 0, 200, 10)), row0_next = m(cv::Rect(134, 0, 200, 10));
  EXPECT_TRUE(same_mat(row0, row0_next));
  EXPECT_TRUE(same_mat(m(cv::Rect(100, 10, 200, 10)), m(cv::Rect(117, 0, 200, 10))));
  EXPECT_TRUE(same_mat(m(cv::Rect(100, 20, 200, 10)), row0));
}
