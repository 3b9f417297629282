// The registry generators' own masks pinned byte for byte, before the
// designer's slider effects, stabiliser and colouring can hide a changed
// pixel: for the types whose drawing was made faster, at the drag size, the
// default canvas, odd and large sizes (where some draw a smaller grid and
// resize it) and at slider values across the range.
#include "tools/designer/core/patterns/base_generator.hpp"
#include "tools/designer/core/patterns/stabilization.hpp"
#include "tools/designer/core/pattern_test_support.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>

using namespace kelvora::raster;
using namespace kelvora::designer;

namespace {

// Continues the checksum crc over one more mask, so a single number can cover a series. The result
// depends on the order of the calls.
uLong chain_digest(uLong crc, const cv::Mat& m0) {
  const cv::Mat m = m0.isContinuous() ? m0 : m0.clone();
  // Rows, columns and type go in ahead of the pixels, so that a 2 x 3 and a 3 x 2 mask with the
  // same bytes give different results. The integers are hashed as they lie in memory, which makes
  // their byte order part of the pinned values.
  const int shape[3] = {m.rows, m.cols, m.type()};
  crc = ::crc32(crc, reinterpret_cast<const Bytef*>(shape), sizeof shape);
  // zlib's crc32 returns its start value when given a null buffer, which would throw away the
  // chain so far. An empty mask therefore adds its shape and nothing more.
  if (!m.empty()) crc = ::crc32(crc, m.data, static_cast<uInt>(m.total() * m.elemSize()));
  return crc;
}

// One pinned row: a type, its slider values and the checksum they must give. A mismatch names the
// type and the sliders but not the size that changed, since all sizes share one number.
struct Case {
  const char* type;
  // Kept as text because the failure message prints it back unchanged. {} sets no slider, which
  // leaves the values to the defaults.
  const char* sliders;  // the type's sub-configuration as JSON
  // Adding, removing or reordering a size changes this value in all rows.
  uint32_t crc;         // over every size below, in order
};

// The sets reach both ends of the range, such as density 0 with intensity 100, and values between
// them. The rows of 摩尔纹方格, 摩尔纹斜线 and 摩尔纹交叉 set no pattern_size. For a new row, or after an
// intended change of the drawing, the failure message prints the row ready to paste here.
const Case kCases[] = {
    {"五向干涉", R"({})", 0xbf900f8u},
    {"五向干涉", R"({"pattern_density": 10, "pattern_intensity": 90, "pattern_size": 80})", 0x8d92b9fau},
    {"五向干涉", R"({"pattern_density": 95, "pattern_intensity": 5, "pattern_size": 5})", 0x1214245eu},
    {"五向干涉", R"({"pattern_density": 50, "pattern_intensity": 50, "pattern_size": 50})", 0x1d70624fu},
    {"五向干涉", R"({"pattern_density": 0, "pattern_intensity": 100, "pattern_size": 0})", 0x3d38d5beu},
    {"五向干涉", R"({"pattern_density": 100, "pattern_intensity": 0, "pattern_size": 100})", 0x5d053a3u},
    {"奢侈品防伪纹", R"({})", 0x289ea719u},
    {"奢侈品防伪纹", R"({"pattern_density": 10, "pattern_intensity": 90, "pattern_size": 80})", 0x30370ef4u},
    {"奢侈品防伪纹", R"({"pattern_density": 95, "pattern_intensity": 5, "pattern_size": 5})", 0x80bdbaa4u},
    {"奢侈品防伪纹", R"({"pattern_density": 50, "pattern_intensity": 50, "pattern_size": 50})", 0x65dee481u},
    {"奢侈品防伪纹", R"({"pattern_density": 0, "pattern_intensity": 100, "pattern_size": 0})", 0x3d21213bu},
    {"奢侈品防伪纹", R"({"pattern_density": 100, "pattern_intensity": 0, "pattern_size": 100})", 0x9dc2a793u},
    {"票券安全纹", R"({})", 0xf17dafa3u},
    {"票券安全纹", R"({"pattern_density": 10, "pattern_intensity": 90, "pattern_size": 80})", 0xe9ce8139u},
    {"票券安全纹", R"({"pattern_density": 95, "pattern_intensity": 5, "pattern_size": 5})", 0x75e902ecu},
    {"票券安全纹", R"({"pattern_density": 0, "pattern_intensity": 100, "pattern_size": 0})", 0x61089e40u},
    {"票券安全纹", R"({"pattern_density": 100, "pattern_intensity": 0, "pattern_size": 100})", 0x3c3a37ceu},
    {"票券安全纹", R"({"pattern_density": 33, "pattern_intensity": 71, "pattern_size": 12})", 0xdc141d44u},
    {"玫瑰网纹", R"({})", 0x60f62d2bu},
    {"玫瑰网纹", R"({"pattern_density": 10, "pattern_intensity": 90, "pattern_size": 80})", 0x8228942fu},
    {"玫瑰网纹", R"({"pattern_density": 95, "pattern_intensity": 5, "pattern_size": 5})", 0xf43c3332u},
    {"玫瑰网纹", R"({"pattern_density": 50, "pattern_intensity": 50, "pattern_size": 50})", 0x7a56060bu},
    {"玫瑰网纹", R"({"pattern_density": 0, "pattern_intensity": 100, "pattern_size": 0})", 0x98661d46u},
    {"玫瑰网纹", R"({"pattern_density": 100, "pattern_intensity": 0, "pattern_size": 100})", 0xc55dde84u},
    {"玫瑰网纹", R"({"pattern_density": 33, "pattern_intensity": 71, "pattern_size": 12})", 0x93b728c9u},
    {"玫瑰网纹", R"({"pattern_density": 88, "pattern_intensity": 23, "pattern_size": 64})", 0xb9296f23u},
    {"玫瑰网纹", R"({"pattern_density": 3, "pattern_intensity": 47, "pattern_size": 97})", 0x190d659cu},
    {"等高线纹", R"({})", 0xd3bfc277u},
    {"等高线纹", R"({"pattern_density": 10, "pattern_intensity": 90, "pattern_size": 80})", 0x8774182fu},
    {"等高线纹", R"({"pattern_density": 95, "pattern_intensity": 5, "pattern_size": 5})", 0x460e2522u},
    {"等高线纹", R"({"pattern_density": 50, "pattern_intensity": 50, "pattern_size": 50})", 0x51419a60u},
    {"等高线纹", R"({"pattern_density": 0, "pattern_intensity": 100, "pattern_size": 0})", 0xb01f2fa2u},
    {"等高线纹", R"({"pattern_density": 100, "pattern_intensity": 0, "pattern_size": 100})", 0x288f7522u},
    {"旋涡扭曲", R"({})", 0xf3fb72aeu},
    {"旋涡扭曲", R"({"pattern_density": 10, "pattern_intensity": 90, "pattern_size": 80})", 0x4037efa2u},
    {"旋涡扭曲", R"({"pattern_density": 95, "pattern_intensity": 5, "pattern_size": 5})", 0xccbe5744u},
    {"旋涡扭曲", R"({"pattern_density": 50, "pattern_intensity": 50, "pattern_size": 50})", 0xc30e788du},
    {"旋涡扭曲", R"({"pattern_density": 0, "pattern_intensity": 100, "pattern_size": 0})", 0x22be8ff3u},
    {"旋涡扭曲", R"({"pattern_density": 100, "pattern_intensity": 0, "pattern_size": 100})", 0x6212b22du},
    {"摩尔纹六边形", R"({})", 0x1c090470u},
    {"摩尔纹六边形", R"({"pattern_density": 10, "pattern_intensity": 90, "pattern_size": 80})", 0x19859f8fu},
    {"摩尔纹六边形", R"({"pattern_density": 95, "pattern_intensity": 5, "pattern_size": 5})", 0xb1a77b49u},
    {"摩尔纹六边形", R"({"pattern_density": 50, "pattern_intensity": 50, "pattern_size": 50})", 0x6f1546e1u},
    {"摩尔纹六边形", R"({"pattern_density": 0, "pattern_intensity": 100, "pattern_size": 0})", 0xf8ed19fcu},
    {"摩尔纹六边形", R"({"pattern_density": 100, "pattern_intensity": 0, "pattern_size": 100})", 0x95dab290u},
    {"摩尔纹方格", R"({})", 0xfdc2e0e4u},
    {"摩尔纹方格", R"({"pattern_density": 0, "pattern_intensity": 100})", 0x6492db91u},
    {"摩尔纹方格", R"({"pattern_density": 37, "pattern_intensity": 14})", 0x73c3cb37u},
    {"摩尔纹方格", R"({"pattern_density": 100, "pattern_intensity": 77})", 0x926e11f9u},
    {"摩尔纹斜线", R"({})", 0x1511ac20u},
    {"摩尔纹斜线", R"({"pattern_density": 0, "pattern_intensity": 100})", 0x816d797cu},
    {"摩尔纹斜线", R"({"pattern_density": 37, "pattern_intensity": 14})", 0xad8aa4bu},
    {"摩尔纹斜线", R"({"pattern_density": 100, "pattern_intensity": 77})", 0x1b745a8au},
    {"摩尔纹交叉", R"({})", 0x64cb10fbu},
    {"摩尔纹交叉", R"({"pattern_density": 0, "pattern_intensity": 100})", 0xc28a719eu},
    {"摩尔纹交叉", R"({"pattern_density": 37, "pattern_intensity": 14})", 0xe67561bu},
    {"摩尔纹交叉", R"({"pattern_density": 100, "pattern_intensity": 77})", 0xb081104cu},
};

}  // namespace

// For each row, draws the mask at every size directly through the registry, chains the results
// into one checksum and compares that with the pinned one.
TEST(GeneratorMasksPinned, EveryTypeAndSliderSetGivesThePinnedMasks) {
  // Width comes first, then height. 301 x 499 is the one size taller than it is wide, so it can
  // show a mix-up of the two that the wide sizes might hide.
  static const int sizes[][2] = {{600, 400}, {1200, 800}, {97, 61}, {301, 499}, {1500, 1000}, {2400, 1600}};
  for (const Case& k : kCases) {
    // A new configuration for each row keeps the sliders of one row out of the next.
    Config c = kelvora::designer::testing::designer_config();
    c["pattern_type"] = k.type;
    // The key is built from the same name as pattern_type, for example 五向干涉_config, so that reads
    // for the current type find these sliders.
    c[std::string(k.type) + "_config"] = Config::parse(k.sliders);
    // With a null buffer, crc32 returns the start value of a checksum.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    for (const auto& s : sizes) {
      // Host and generator are made anew for each size, so no state they hold can pass from one
      // size to the next. The host is declared first and so outlives the generator that was given
      // it.
      MaskOnlyHost host(c);
      auto gen = pattern_registry().get_generator(k.type, host.config(), host);
      // A missing generator ends the whole test here, before the null result is dereferenced. The
      // checksum comparison below is an EXPECT instead, so one run reports all rows that differ.
      ASSERT_TRUE(gen) << k.type;
      crc = chain_digest(crc, gen->generate(s[0], s[1]).mat);
    }
    // uLong may be 64 bits wide, hence the casts to the 32 bits that are pinned. Hex output drops
    // leading zeros, which is why some values in the table, such as 0xbf900f8u, have only seven
    // digits.
    EXPECT_EQ(static_cast<uint32_t>(crc), k.crc)
        << "actual: {\"" << k.type << "\", R\"(" << k.sliders << ")\", 0x" << std::hex << static_cast<uint32_t>(crc)
        << "u},";
  }
}
