#include "tools/background_removal/core/removal_plan.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "imaging/codec.hpp"
#include "support/temp_dir.hpp"

using namespace kelvora::background_removal;
using kelvora::imaging::Filter;
using kelvora::imaging::Image;
using kelvora::imaging::Mode;

namespace {

void touch(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::vector<std::string> names_under(const fs::path& root, const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(root).generic_string());
  return out;
}

}  // namespace

TEST(RemovalPlan, FitsEachModeToItsWorkingSize) {
  struct Case {
    int w, h;
    const char* mode;
    int fw, fh;
    bool resized;
    Filter filter;
    bool softened;
  } cases[] = {
      {4000, 3000, "极速", 384, 288, true, Filter::Bilinear, false},   // scale 0.096: bilinear
      {300, 200, "极速", 300, 200, false, Filter::Lanczos, false},     // small: its own size
      {1536, 1024, "通用", 1024, 682, true, Filter::Lanczos, false},   // scale 0.667: Lanczos
      {2048, 1000, "高质量", 2048, 1000, false, Filter::Lanczos, true},  // kept, alpha softened
      {3000, 4000, "未知", 288, 384, true, Filter::Bilinear, false},   // an unknown mode acts as 极速
      {1025, 10, "通用", 1024, 9, true, Filter::Lanczos, false},
      {5000, 1, "高质量", 2048, 1, true, Filter::Bilinear, true},      // never below 1 px
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.mode);
    const FitPlan plan = plan_fit(c.w, c.h, c.mode);
    EXPECT_EQ(plan.width, c.fw);
    EXPECT_EQ(plan.height, c.fh);
    EXPECT_EQ(plan.resized, c.resized);
    if (c.resized) {
      EXPECT_EQ(plan.filter, c.filter);
    }
    EXPECT_EQ(softens_alpha(c.mode), c.softened);
  }
  Image photo = Image::create(Mode::RGB, 800, 600, cv::Scalar(10, 20, 30));
  const Image fitted = fit_for_mode(photo, "极速");
  EXPECT_EQ(fitted.width(), 384);
  EXPECT_EQ(fitted.height(), 288);
  const Image back = restore_size(fitted, 800, 600);
  EXPECT_EQ(back.width(), 800);
  EXPECT_EQ(back.mat.at<cv::Vec3b>(300, 400), cv::Vec3b(10, 20, 30));
}

// The softening blurs the edge of the alpha and nothing else: colours stay,
// a wide clear or solid area stays clear or solid.
TEST(RemovalPlan, SofteningTouchesOnlyTheAlphaEdge) {
  Image cut = Image::create(Mode::RGBA, 20, 10, cv::Scalar(200, 100, 50, 0));
  cut.mat(cv::Rect(10, 0, 10, 10)).setTo(cv::Scalar(200, 100, 50, 255));
  const Image soft = soften_alpha(cut);
  ASSERT_EQ(soft.mode, Mode::RGBA);
  const auto at = [&](int x) { return soft.mat.at<cv::Vec4b>(5, x); };
  EXPECT_EQ(at(2)[3], 0);
  EXPECT_EQ(at(17)[3], 255);
  EXPECT_GT(at(9)[3], 0);    // the clear side of the edge takes some alpha
  EXPECT_LT(at(10)[3], 255);  // the solid side gives some
  for (int x : {2, 9, 10, 17}) EXPECT_EQ(cv::Vec3b(at(x)[0], at(x)[1], at(x)[2]), cv::Vec3b(200, 100, 50));
  EXPECT_EQ(cut.mat.at<cv::Vec4b>(5, 10)[3], 255);  // the input is left alone
  // An RGB answer is made RGBA first.
  EXPECT_EQ(soften_alpha(Image::create(Mode::RGB, 4, 4)).mode, Mode::RGBA);
}

TEST(RemovalPlan, OutputNamesNeverTakeAnExistingFile) {
  kelvora::testing::TempDir tmp;
  const fs::path out = tmp / "out";
  fs::create_directories(out);
  touch(out / "old_no_bg.png", "earlier result");
  touch(out / "a_no_bg.png", "an input of the run");  // the run's own input sits in the output folder
  const fs::path in = tmp / "in";
  struct Step {
    fs::path input;
    OutputFormat format;
    const char* expected;
  } steps[] = {
      {in / "photo.jpg", OutputFormat::Png, "photo_no_bg.png"},
      {in / "photo.png", OutputFormat::Png, "photo_no_bg_2.png"},
      {in / "photo.bmp", OutputFormat::Webp, "photo_no_bg.webp"},
      {in / "sub" / "photo.tiff", OutputFormat::Webp, "photo_no_bg_2.webp"},
      {in / "old.jpg", OutputFormat::Png, "old_no_bg_2.png"},  // on disk: skipped
      {out / "a.png", OutputFormat::Png, "a_no_bg_2.png"},
      {out / "a_no_bg.png", OutputFormat::Png, "a_no_bg_no_bg.png"},
      {in / "photo.jpg", OutputFormat::Png, "photo_no_bg_3.png"},  // the same input again
  };
  std::set<fs::path> used;
  const std::set<fs::path> inputs = {out / "a_no_bg.png", out / "a.png"};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.input.string());
    auto claimed = claim_output_path(out, s.input, s.format, used, inputs);
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(claimed->filename().string(), s.expected);
    EXPECT_TRUE(fs::exists(*claimed));  // claimed on disk before anything is written
  }
  EXPECT_EQ(kelvora::testing::read_file_text(out / "a_no_bg.png"), "an input of the run");
  EXPECT_EQ(kelvora::testing::read_file_text(out / "old_no_bg.png"), "earlier result");

  // A second run (a fresh set) into the same folder takes the next free names.
  std::set<fs::path> second_run;
  auto again = claim_output_path(out, in / "photo.jpg", OutputFormat::Png, second_run, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->filename().string(), "photo_no_bg_4.png");

  // Writing fills the claimed file; a failed write leaves no empty file behind.
  Image cut = Image::create(Mode::RGBA, 8, 6, cv::Scalar(1, 2, 3, 128));
  ASSERT_TRUE(write_cutout(cut, *again, OutputFormat::Png));
  auto read = kelvora::imaging::decode_image_file(*again);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->mode, Mode::RGBA);
  EXPECT_EQ(read->width(), 8);
  auto webp = claim_output_path(out, in / "w.jpg", OutputFormat::Webp, second_run, {});
  ASSERT_TRUE(webp);
  EXPECT_FALSE(write_cutout(Image{}, *webp, OutputFormat::Webp));
  EXPECT_FALSE(fs::exists(*webp));

  // A folder that cannot take files.
  EXPECT_FALSE(claim_output_path(tmp / "missing", in / "x.png", OutputFormat::Png, second_run, {}));
}

TEST(RemovalPlan, FolderWalkTakesSupportedImagesDepthLastAndIgnoresFolderLinks) {
  kelvora::testing::TempDir tmp;
  const fs::path root = tmp / "pics";
  touch(root / "b" / "deep" / "x.JPG");
  touch(root / "b" / "one.webp");
  touch(root / "a" / "two.png");
  touch(root / "a" / "scan.tif");   // ".tif" is not taken
  touch(root / "a" / "anim.gif");   // nor ".gif"
  touch(root / "a" / "notes.txt");
  fs::create_directory_symlink(root, root / "a" / "loop");  // a link back to the top
  fs::create_directory_symlink(root / "b", root / "b_link");
  auto found = names_under(root, find_images(root));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"a/two.png", "b/deep/x.JPG", "b/one.webp"}));

  // A folder's own files come before its subfolders'.
  touch(root / "top.bmp");
  const auto ordered = names_under(root, find_images(root));
  ASSERT_EQ(ordered.size(), 4u);
  EXPECT_EQ(ordered.front(), "top.bmp");
  EXPECT_EQ(names_under(root, find_images(root / "b")).back(), "b/deep/x.JPG");
  EXPECT_TRUE(find_images(tmp / "nothing").empty());
}

TEST(RemovalPlan, Texts) {
  struct Case {
    std::string got, expected;
  } cases[] = {
      {shorten_path(std::string(40, 'a')), std::string(40, 'a')},
      {shorten_path("/" + std::string(3, 'x') + std::string(37, 'y')), "..." + std::string(37, 'y')},  // 41
      {shorten_path("/home/用户/图片/" + std::string(40, 'z')), "..." + std::string(37, 'z')},
      {shorten_path("/照片/" + std::string(34, 'q') + "结果"), "/照片/" + std::string(34, 'q') + "结果"},  // 40 code points
      {completion_status(2, 3), "✅ 处理完成: 2/3 张图片 (成功率: 66.7%)"},
      {completion_status(0, 4), "✅ 处理完成: 0/4 张图片 (成功率: 0.0%)"},
      {completion_status(0, 0), "✅ 处理完成: 0/0 张图片 (成功率: 0.0%)"},
      {stopped_status(1, 3), "处理已停止 - 已完成 1/3 张图片"},
      {progress_status("a.png", 1, 3), "处理中: a.png (2/3) - 33%"},
      {megabytes_text(3 * 1048576 + 200000), "3.2"},
      {error_head(std::string(60, 'e')), std::string(50, 'e')},
      {output_folder_name(0).substr(0, 8), "Kelvora_"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
  const std::string name = output_folder_name(1700000000);
  EXPECT_NE(name.find("年"), std::string::npos);
  EXPECT_NE(name.find("秒"), std::string::npos);
}
