// Text fonts against hostile metrics: a face made here from the shipped
// DejaVuSans with its head, hhea and hmtx tables changed (units per em 16,
// ascender and descender at the 16-bit ends, every advance 65535) makes a one
// word mask of tens of gigabytes when sized from those metrics alone.
#include "services/fonts/text_font.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "services/fonts/font_manager.hpp"
#include "support/temp_dir.hpp"

using namespace kelvora::services;
namespace fs = std::filesystem;

namespace {

const fs::path kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

uint16_t get16(const std::string& b, size_t at) {
  return uint16_t((uint8_t(b[at]) << 8) | uint8_t(b[at + 1]));
}
uint32_t get32(const std::string& b, size_t at) { return (uint32_t(get16(b, at)) << 16) | get16(b, at + 2); }
void put16(std::string& b, size_t at, uint16_t v) {
  b[at] = char(v >> 8);
  b[at + 1] = char(v & 0xFF);
}

// Offset of a table in an sfnt file (its directory follows the 12-byte header).
size_t table_offset(const std::string& font, const char* tag) {
  const uint16_t tables = get16(font, 4);
  for (size_t i = 0; i < tables; ++i) {
    const size_t entry = 12 + 16 * i;
    if (font.compare(entry, 4, tag) == 0) return get32(font, entry + 8);
  }
  ADD_FAILURE() << "no table " << tag;
  return 0;
}

fs::path write_hostile_font(const fs::path& dir) {
  std::ifstream in(kDejaVuSans, std::ios::binary);
  std::string font((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t head = table_offset(font, "head"), hhea = table_offset(font, "hhea"), hmtx = table_offset(font, "hmtx");
  put16(font, head + 18, 16);          // unitsPerEm
  put16(font, hhea + 4, 0x7FFF);       // ascender
  put16(font, hhea + 6, 0x8001);       // descender (-32767)
  put16(font, hhea + 10, 0xFFFF);      // advanceWidthMax
  const uint16_t metrics = get16(font, hhea + 34);
  for (size_t i = 0; i < metrics; ++i) put16(font, hmtx + 4 * i, 0xFFFF);
  const fs::path out = dir / "Hostile.ttf";
  std::ofstream(out, std::ios::binary) << font;
  return out;
}

TEST(TextFontLimits, HostileMetricsAreRefusedAtLoadAndAtRender) {
  kelvora::testing::TempDir dir;
  const fs::path hostile = write_hostile_font(dir.path());

  std::string error;
  EXPECT_EQ(TextFont::load_checked(hostile, 20, &error), nullptr) << "a face with hostile metrics was accepted";
  EXPECT_FALSE(error.empty());
  // The same face through the unchecked load: its masks are refused by size,
  // without an allocation and without an exception.
  struct Case {
    const char* text;
    int pixel_size;
  };
  const Case cases[] = {{"Kelvora", 20}, {"W", 20}, {"水印", 48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto face = TextFont::load(hostile, c.pixel_size, &error);
    ASSERT_NE(face, nullptr) << error;
    std::string failure;
    kelvora::imaging::Image mask;
    EXPECT_NO_THROW(mask = face->render_text(c.text, &failure));
    EXPECT_TRUE(mask.mat.empty());
    EXPECT_NE(failure.find("文字图像过大"), std::string::npos) << failure;
  }

  // The unchanged font passes both, so the check is the metrics.
  auto good = TextFont::load_checked(kDejaVuSans, 20, &error);
  ASSERT_NE(good, nullptr) << error;
  std::string failure;
  const auto mask = good->render_text("Kelvora", &failure);
  EXPECT_TRUE(failure.empty()) << failure;
  EXPECT_GT(mask.width(), 40);
  EXPECT_LT(mask.width(), 200);
}

TEST(TextFontLimits, ImportRefusesAHostileFont) {
  kelvora::testing::TempDir dir;
  const fs::path hostile = write_hostile_font(dir.path());
  FontManagerOptions o;
  o.platform = "Linux";
  o.system_fonts = std::vector<SystemFont>{};
  o.root_dir = dir.path();
  o.working_dir = dir.path();
  o.config_file = dir.path() / "user_config.json";
  FontManager m(o);
  const auto r = m.import_font(hostile.string());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "字体文件无效或已损坏，无法加载");
  EXPECT_FALSE(fs::exists(dir.path() / "ziyuan_wenjian/fonts/custom/Hostile.ttf"));
}

}  // namespace
