// Codes made by the tool's rules read back to their content: the code alone,
// and the finished dual-layer image laid over black at two background sizes.
// When zbarimg (zbar-tools) is installed, a second, independent reader must
// read every finished image the guard passes to the same content.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "imaging/codec.hpp"
#include "platform/subprocess_utils.hpp"
#include "support/temp_dir.hpp"
#include "tools/dual_layer/core/dual_layer_fixtures.hpp"
#include "tools/dual_layer/core/phantom_tank.hpp"
#include "tools/dual_layer/core/qr_canvas.hpp"

using namespace kelvora;
using namespace kelvora::dual_layer;
using imaging::Image;

namespace {

bool zbarimg_installed() {
  static const bool found = [] {
    auto r = platform::run_hidden({"zbarimg", "--version"}, {.timeout = 10.0});
    return r && r->returncode == 0;
  }();
  return found;
}

// What zbarimg reads in PNG files (the codes' own bytes, a line each), or
// nothing when it fails to start or to read one of them.
std::optional<std::string> zbar_read(const std::vector<std::string>& pngs) {
  platform::ProcessOptions o;
  o.timeout = 300.0;
  o.text = false;
  std::vector<std::string> args = {"zbarimg", "--quiet", "--raw", "--nodbus", "-Sdisable", "-Sqrcode.enable"};
  args.insert(args.end(), pngs.begin(), pngs.end());
  auto r = platform::run_hidden(args, o);
  if (!r) return std::nullopt;
  return r->stdout_data;
}

}  // namespace

TEST(QrRoundTrip, CodesReadBackAloneAndOverBlack) {
  const std::vector<std::string> contents = {
      "Hi",
      "https://example.com/kelvora/dual-layer?id=01234567&lang=zh-c",  // 60 characters
      "双层视觉图：白底看背景，黑底看二维码",
      "扫一扫 🎭✨ Kelvora",
  };
  ASSERT_EQ(contents[1].size(), 60u);
  const char* levels[] = {"低 (L)", "中 (M)", "高 (Q)", "最高 (H)"};
  const char* boxes[] = {"8", "10", "12", "16", "20"};
  struct Background {
    int w, h;
    Image light;
  };
  std::vector<Background> backgrounds;
  for (auto [w, h] : {std::pair{1000, 600}, std::pair{3000, 2000}})
    backgrounds.push_back({w, h, PhantomTankCore::light_process(dual_layer::testing::make_photo(w, h))});
  kelvora::testing::TempDir dir;
  const bool zbar = zbarimg_installed();
  int index = 0;
  std::vector<std::string> zbar_files;
  std::string zbar_expected;
  for (const auto& content : contents)
    for (const char* level : levels) {
      const char* box = boxes[index++ % 5];
      SCOPED_TRACE(content + " " + level + " box " + box);
      auto qr = build_scan_safe_qr_image(dual_layer::qr_encoder(), content, level, box, "4");
      ASSERT_TRUE(qr) << qr.error();
      EXPECT_EQ(decode_qr(qr->image), content);
      const QrSourceInfo source{true, content, qr->spec};
      for (const auto& bg : backgrounds) {
        SCOPED_TRACE(std::to_string(bg.w) + "x" + std::to_string(bg.h));
        const Image canvas = compose_qr_canvas_for_background(qr->image, bg.w, bg.h);
        const Image result = PhantomTankCore::generate_phantom_tank(bg.light, PhantomTankCore::dark_process(canvas));
        const Image over_black = shown_over_page(result, 0);
        EXPECT_EQ(decode_qr(over_black), content);
        const std::string size_line = scan_size_message(canvas, source);
        const std::string precheck = build_scan_precheck_message(over_black, source);
        EXPECT_EQ(size_line.rfind("扫码尺寸检查通过", 0), 0u) << size_line;
        EXPECT_EQ(precheck, "扫码预检通过");
        if (zbar && precheck == "扫码预检通过") {
          const auto file = dir / ("over_black_" + std::to_string(index) + "_" + std::to_string(bg.w) + ".png");
          imaging::EncodeOptions fast;
          fast.png_compression = 1;
          ASSERT_TRUE(imaging::write_image_file(over_black, file, fast));
          zbar_files.push_back(file.string());
          zbar_expected += content + "\n";
        }
      }
    }
  if (!zbar) GTEST_SKIP() << "zbarimg is not installed: the second reader was not asked";
  // One zbarimg for all pictures: it prints one line per picture read, in order.
  ASSERT_EQ(zbar_files.size(), 32u);
  EXPECT_EQ(zbar_read(zbar_files), zbar_expected);
}

TEST(QrRoundTrip, OverBlackShowsTheCodeOnUniformGrey) {
  auto qr = build_scan_safe_qr_image(dual_layer::qr_encoder(), "Kelvora QR");
  ASSERT_TRUE(qr);
  const Image photo = dual_layer::testing::make_photo(1000, 600);
  const Image light = PhantomTankCore::light_process(photo);
  const Image canvas = compose_qr_canvas_for_background(qr->image, 1000, 600);
  const Image result = PhantomTankCore::generate_phantom_tank(light, PhantomTankCore::dark_process(canvas));
  ASSERT_EQ(result.mode, imaging::Mode::LA);
  ASSERT_EQ(result.width(), 1000);
  const Image black = shown_over_page(result, 0);
  const Image white = shown_over_page(result, 255);
  // On black: the canvas's white is 127, its modules 0 (within one level).
  cv::Mat expected_black;
  canvas.mat.convertTo(expected_black, CV_8U, 127.0 / 255.0);
  EXPECT_LE(cv::norm(black.mat, expected_black, cv::NORM_INF), 1);
  // On white: every grey value v of the photo as (v >> 1) + 128 (within one level).
  EXPECT_LE(cv::norm(white.mat, light.mat, cv::NORM_INF), 1);
}
