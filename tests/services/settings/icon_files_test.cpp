/*
 * Checks the icon lookup against folder trees built in a temporary directory, then the decoding of
 * the file found. find_icon_file takes an IconSearch and returns a path with a note on how it was
 * found. IconManager takes the same IconSearch and yields a decoded image or nothing. The last
 * test decodes the icon in the source tree and writes it out as a PNG.
 */
#include "services/settings/icon_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/ico_builder.hpp"
#include "support/temp_dir.hpp"

using namespace kelvora::services;
using namespace kelvora::testing::ico;
using kelvora::imaging::Image;
using kelvora::imaging::Mode;
namespace fs = std::filesystem;

// Files are added and never removed, so a changed answer shows that the new file outranks those
// already there. The resulting order in the work folder is ziyuan_wenjian/favicon.ico,
// ziyuan_wenjian/tubiao.ico, tubiao.ico, assets/favicon.ico.
TEST(IconFiles, SearchOrder) {
  kelvora::testing::TempDir tmp;
  const fs::path work = tmp / "work", root = tmp / "root", unpack = tmp / "unpack";
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  IconSearch where{work, false, unpack, root};
  fs::create_directories(work);
  EXPECT_EQ(find_icon_file(where).path, std::nullopt);
  EXPECT_EQ(find_icon_file(where).note, "[icon] icon file not found");

  touch(root / "ziyuan_wenjian" / "favicon.ico");
  EXPECT_EQ(find_icon_file(where).path, root / "ziyuan_wenjian" / "favicon.ico");
  EXPECT_EQ(find_icon_file(where).note, "[icon] found icon file (relative): " + (root / "ziyuan_wenjian" / "favicon.ico").string());

  touch(unpack / "assets" / "tubiao.ico");
  EXPECT_EQ(find_icon_file(where).path, root / "ziyuan_wenjian" / "favicon.ico");  // not packaged
  where.packaged = true;
  EXPECT_EQ(find_icon_file(where).path, unpack / "assets" / "tubiao.ico");
  EXPECT_EQ(find_icon_file(where).note.rfind("[icon] found icon file (packaged): ", 0), 0u);

  touch(work / "tubiao.ico");  // the working folder comes first
  EXPECT_EQ(find_icon_file(where).path, work / "tubiao.ico");
  EXPECT_EQ(find_icon_file(where).note, "[icon] found icon file: " + (work / "tubiao.ico").string());
  touch(work / "assets" / "favicon.ico");
  EXPECT_EQ(find_icon_file(where).path, work / "tubiao.ico");  // the plain folder before assets/
  touch(work / "ziyuan_wenjian" / "tubiao.ico");
  EXPECT_EQ(find_icon_file(where).path, work / "ziyuan_wenjian" / "tubiao.ico");
  touch(work / "ziyuan_wenjian" / "favicon.ico");
  EXPECT_EQ(find_icon_file(where).path, work / "ziyuan_wenjian" / "favicon.ico");
}

TEST(IconFiles, ManagerLoadsThroughTheReader) {
  kelvora::testing::TempDir tmp;
  const fs::path work = tmp / "work";
  fs::create_directories(work / "ziyuan_wenjian");
  IconManager none(IconSearch{work, false, {}, {}});
  EXPECT_FALSE(none.is_icon_available());
  EXPECT_FALSE(none.icon_image(24, 24));

  Buf ico = make_ico({{2, 2, 32, dib32()}});
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the manager reads it.
  std::ofstream(work / "ziyuan_wenjian" / "favicon.ico", std::ios::binary)
      .write(reinterpret_cast<const char*>(ico.data()), static_cast<std::streamsize>(ico.size()));
  IconManager m(IconSearch{work, false, {}, {}});
  ASSERT_TRUE(m.is_icon_available());
  // The file holds a single 2x2 picture, so a width of 24 shows that the image is scaled to the
  // size asked for.
  auto img = m.icon_image(24, 24);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width(), 24);
  EXPECT_EQ(img->mode, Mode::RGBA);

  // A PNG renamed to .ico is not an icon: refused by the reader, no image.
  Buf png = png_of(Image::create(Mode::RGB, 8, 8));
  std::ofstream(work / "ziyuan_wenjian" / "favicon.ico", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // Availability depends on the file being there, not on its content, so true here does not
  // promise an image. The same manager must notice the swapped and then the removed file, so
  // neither answer may be kept from an earlier call.
  EXPECT_TRUE(m.is_icon_available());
  EXPECT_FALSE(m.icon_image(24, 24));
  fs::remove(work / "ziyuan_wenjian" / "favicon.ico");
  EXPECT_FALSE(m.is_icon_available());
}

TEST(IconFiles, ShippedIconDecodes) {
  const fs::path shipped = kelvora::testing::source_dir() / "ziyuan_wenjian" / "favicon.ico";
  // A failed load carries its reason in error(), which the assert prints before anything uses the
  // image.
  auto img = load_icon_image(shipped);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width(), 256);
  EXPECT_EQ(img->mode, Mode::RGBA);
  EXPECT_EQ(at(*img, 0, 0)[3], 0);          // rounded corner: clear
  EXPECT_EQ(at(*img, 128, 20)[3], 255);     // inside: opaque
  (void)kelvora::imaging::write_image_file(*img, kelvora::testing::artifacts_dir() / "favicon_256.png");
}
