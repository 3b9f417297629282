// The user's photo: file and path checks with their exact texts, loading
// through the decode limits, the memory estimate and the composition.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "services/files/failure_words.hpp"
#include "imaging/codec.hpp"
#include "imaging/image_limits.hpp"
#include <sys/stat.h>

#include "support/temp_dir.hpp"
#include "support/worded_picture_failures.hpp"
#include "support/tk_file_dialog_driver.hpp"
#include "tools/framework/image_upload.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::tools {
namespace {

namespace fs = std::filesystem;
using kelvora::testing::TempDir;

// The value 90 goes into all channels, alpha included. The check is an EXPECT because gtest's
// ASSERT macros need a function that returns void, so a failed write is reported but the test goes
// on with the path.
fs::path write_image(const fs::path& file, imaging::Mode mode, int w, int h) {
  auto img = imaging::Image::create(mode, w, h, cv::Scalar::all(90));
  EXPECT_TRUE(imaging::write_image_file(img, file));
  return file;
}

// gtest builds a new fixture object for each test, so each one works in a directory object of its
// own and the same file names can be used again.
class UploadChecks : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(UploadChecks, FileCheckTable) {
  const fs::path ok_png = write_image(dir / "ok.png", imaging::Mode::RGB, 8, 8);
  // Exactly 50 MiB passes the size test; one byte more does not.
  const fs::path at_limit = dir / "limit.png";
  fs::copy_file(ok_png, at_limit);
  // Growing the file appends zero bytes after the end of a complete PNG. The picture stays
  // readable, so the size test alone decides between this file and the next one.
  fs::resize_file(at_limit, kMaxUploadBytes);
  const fs::path over = dir / "over.png";
  fs::copy_file(ok_png, over);
  fs::resize_file(over, kMaxUploadBytes + 1);
  const fs::path tiff_upper = dir / "scan.TIFF";
  EXPECT_TRUE(imaging::write_image_file(imaging::Image::create(imaging::Mode::RGB, 8, 8), dir / "t.tiff"));
  // The picture is written under a lowercase name first and renamed, so the uppercase ending is
  // met by the check and not by the writer.
  fs::rename(dir / "t.tiff", tiff_upper);
  const fs::path tif = dir / "scan.tif";
  // The bytes are a valid TIFF that passes as .TIFF, so the refusal of .tif rests on the ending
  // alone. The copy without an ending is likewise a good PNG, and its message ends after the colon
  // because there is no ending to show.
  fs::copy_file(tiff_upper, tif);
  const fs::path no_ext = dir / "noext";
  fs::copy_file(ok_png, no_ext);
  const fs::path broken = dir / "broken.png";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // check reads it.
  std::ofstream(broken) << "this is not an image at all";
  // One side over 20000 is enough for a refusal, although 30000 x 100 is just 3 million pixels.
  const fs::path wide = write_image(dir / "wide.png", imaging::Mode::L, 30000, 100);
  const fs::path grey_alpha = write_image(dir / "la.png", imaging::Mode::LA, 8, 8);
  // A named pipe: it exists, yet no size can be read from it.
  const fs::path pipe = dir / "pipe.png";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  // The check returns two texts: a full sentence for the user's dialog and a shorter one for the
  // log. An accepted file has an empty dialog text but still a log message.
  struct Case {
    fs::path file;
    bool ok;
    std::string dialog;
    std::string log;
  } cases[] = {
      {dir / "missing.png", false, "选择的文件不存在", "文件不存在"},
      {ok_png, true, "", "图像文件验证通过"},
      {at_limit, true, "", "图像文件验证通过"},
      {over, false, "文件过大，请选择小于50MB的图片文件", "文件过大"},
      {tiff_upper, true, "", "图像文件验证通过"},
      {tif, false, "不支持的文件类型: .tif", "不支持的文件类型"},
      {no_ext, false, "不支持的文件类型: ", "不支持的文件类型"},
      {broken, false, "无法打开图像文件，请检查文件格式", "图像文件格式无效"},
      {wide, false, "图像单边尺寸过大（30000×100，单边上限 20000 像素）\n\n请先缩小图片后再使用。", "图像尺寸超出安全上限"},
      {pipe, false, "文件验证失败: " + services::failure_words(services::FileFailure::Other), "文件验证失败"},
      {grey_alpha, true, "", "图像文件验证通过"},
  };
  for (const auto& c : cases) {
    const FileCheck r = check_image_file(c.file);
    EXPECT_EQ(r.ok, c.ok) << c.file;
    EXPECT_EQ(r.dialog, c.dialog) << c.file;
    EXPECT_EQ(r.log_message, c.log) << c.file;
  }
  // An unusual mode is a warning beside a passed check, not a refusal. Callers that look at ok
  // alone will not notice it.
  EXPECT_EQ(check_image_file(grey_alpha).mode_warning, "图像模式可能不兼容");
  EXPECT_EQ(check_image_file(ok_png).mode_warning, "");
  // One byte over 50 MiB still prints as 50.0 at one decimal, so the logged size can look equal to
  // the limit it broke.
  EXPECT_EQ(check_image_file(over).log_fields.at(0).second, "50.0MB");

  // The dialog form: title "错误", the exact text.
  ui::ScriptedDialogService dialogs;
  EXPECT_FALSE(validate_image_file(tif, dialogs, "Test"));
  ASSERT_EQ(dialogs.messages().size(), 1u);
  EXPECT_EQ(dialogs.messages()[0].message.title, "错误");
  EXPECT_EQ(dialogs.messages()[0].message.message, "不支持的文件类型: .tif");
  EXPECT_TRUE(validate_image_file(ok_png, dialogs, "Test"));
  // The count is still one from the refusal above: an accepted file opens no dialog.
  EXPECT_EQ(dialogs.messages().size(), 1u);
}

// The file check's words for the pictures the decode limits refuse (with
// and without the environment lowering them) and for bytes that are no
// picture: the size reason with the limit in force, a blank line and the
// hint; a non-picture in the check's own sentence.
TEST_F(UploadChecks, FileCheckSaysTheLimitsOwnWords) {
  for (const auto& row : kelvora::testing::worded_picture_failures()) {
    SCOPED_TRACE(row.name);
    // The environment is set before the picture is written and checked and is held until the end
    // of this pass, so the check sees the limits that the expected words of this row name.
    kelvora::testing::ScopedEnvironment limits(row.environment);
    const FileCheck r = check_image_file(row.write(dir.path()));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.dialog, row.file_check);
  }
}

// The path is normalised before it is searched for "..", so a/../ inside an absolute path
// disappears, while a leading ../ remains and is refused. The search is for the two dots anywhere,
// so the plain file name "a..png" is refused as well. Blank paths are refused without a warning
// text.
TEST_F(UploadChecks, PathCheckTable) {
  std::string han;  // characters are counted, not bytes
  // Each of these characters takes three bytes in UTF-8, 258 in all. With the 91 ASCII characters
  // around them a limit of 260 counted in bytes would refuse the path, though it has 177
  // characters.
  for (int i = 0; i < 86; ++i) han += "图";
  struct Case {
    std::string path;
    bool ok;
    std::string warning;
  } cases[] = {
      {"/home/u/Desktop/photo.png", true, ""},
      {"/home/u/a/../photo.png", true, ""},  // normalised away
      {"a..png", false, "文件路径包含上级目录访问"},
      {"../photo.png", false, "文件路径包含上级目录访问"},
      {"/tmp/<.png", false, "文件路径包含危险字符"},
      {"/tmp/a|b.png", false, "文件路径包含危险字符"},
      {"/tmp/a?.png", false, "文件路径包含危险字符"},
      {"/tmp/\"q\".png", false, "文件路径包含危险字符"},
      {"/" + std::string(255, 'a') + ".png", true, ""},   // 260 characters
      {"/" + std::string(256, 'a') + ".png", false, "文件路径过长"},  // 261
      {"/" + std::string(86, 'x') + han + ".png", true, ""},  // 177 characters, 435 bytes
      {"", false, ""},
      {"   ", false, ""},
  };
  for (const auto& c : cases) {
    const PathCheck r = check_file_path(c.path);
    // The length is printed too, because the two paths of 260 and 261 characters cannot be told
    // apart by eye.
    EXPECT_EQ(r.ok, c.ok) << c.path.size() << " " << c.path;
    EXPECT_EQ(r.warning, c.warning) << c.path;
  }
}

// Refused means that a check stopped the file before loading; Failed means that the checks passed
// and decoding then broke. The path is judged before existence: neither "a..png" nor the long path
// is on disk, yet both get the path message and not the one for a missing file.
TEST_F(UploadChecks, LoadingGoesThroughTheLimitsAndSaysWhy) {
  using Outcome = LoadedPhoto::Outcome;
  const fs::path ok_png = write_image(dir / "ok.png", imaging::Mode::RGBA, 12, 10);
  const fs::path wide = write_image(dir / "wide.png", imaging::Mode::L, 30000, 100);
  // A header that passes and a body that breaks.
  auto bytes = imaging::read_file_bytes(write_image(dir / "full.png", imaging::Mode::RGB, 64, 64));
  // The bytes are dereferenced below, so a failed read has to end the test here.
  ASSERT_TRUE(bytes);
  const fs::path cut = dir / "cut.png";
  // Sixty bytes hold the 8-byte PNG signature and the 25-byte header chunk with the picture's
  // size, so a check of type and size passes. The pixel data is cut off, which shows up once it is
  // decoded.
  std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), 60);
  const std::string long_path = "/" + std::string(256, 'a') + ".png";

  struct Case {
    fs::path file;
    Outcome outcome;
    std::string dialog_prefix;
  } cases[] = {
      {ok_png, Outcome::Loaded, ""},
      {long_path, Outcome::Refused, "文件路径不安全或无效"},
      {dir / "a..png", Outcome::Refused, "文件路径不安全或无效"},
      {dir / "gone.png", Outcome::Refused, "选择的文件不存在"},
      {wide, Outcome::Refused, "图像单边尺寸过大（30000×100，单边上限 20000 像素）\n\n请先缩小图片后再使用。"},
      {cut, Outcome::Failed, "图片加载失败:\n无法打开图像文件: " + services::failure_words(services::FileFailure::Damaged)},
  };
  for (const auto& c : cases) {
    // A new dialog service for each case lets the test demand exactly one message without counting
    // those of earlier cases.
    ui::ScriptedDialogService dialogs;
    const LoadedPhoto r = load_user_photo(c.file, dialogs, "Test");
    EXPECT_EQ(r.outcome, c.outcome) << c.file;
    if (c.outcome == Outcome::Loaded) {
      ASSERT_TRUE(r.image);
      EXPECT_EQ(r.image->width(), 12);
      EXPECT_EQ(r.image->mode, imaging::Mode::RGBA);
      EXPECT_TRUE(dialogs.messages().empty());
    } else {
      ASSERT_EQ(dialogs.messages().size(), 1u) << c.file;
      EXPECT_EQ(dialogs.messages()[0].message.title, "错误");
      // rfind with start position 0 can match at the very beginning alone, so this tests that the
      // message starts with the expected text. What may follow it is left open.
      EXPECT_EQ(dialogs.messages()[0].message.message.rfind(c.dialog_prefix, 0), 0u)
          << dialogs.messages()[0].message.message;
      EXPECT_FALSE(r.image);
    }
  }
}

TEST_F(UploadChecks, UploadKeepsThePhotoOnARefusalAndClearsItOnABrokenFile) {
  const fs::path first = write_image(dir / "first.png", imaging::Mode::RGB, 40, 30);
  // The width of 5000 is within the loading limit of 20000 but over the 3000 allowed for a
  // generated picture, so the photo loads and its reported bounds are cut.
  const fs::path second = write_image(dir / "second.png", imaging::Mode::RGB, 5000, 20);
  auto bytes = imaging::read_file_bytes(write_image(dir / "full.png", imaging::Mode::RGB, 64, 64));
  ASSERT_TRUE(bytes);
  const fs::path cut = dir / "cut.png";
  std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), 60);
  ui::ScriptedDialogService dialogs;
  std::vector<std::string> statuses;
  int clears = 0, previews = 0;
  std::pair<int, int> bounds;
  // The callbacks are matched by position, and the third is left null. The lambdas hold the local
  // variables by reference, so those are declared before the upload object and outlive it.
  ImageUpload up(dialogs, "Test",
                 {[&] { ++clears; }, [&] { ++previews; }, nullptr,
                  [&](const std::string& t, bool) { statuses.push_back(t); },
                  [&](int w, int h) { bounds = {w, h}; }});
  // No answer has been queued yet, and the scripted dialog then acts as a cancel. The request is
  // recorded all the same, which lets the title be checked.
  EXPECT_FALSE(up.upload_image());  // the open dialog was cancelled
  EXPECT_EQ(dialogs.records.back().file.title, "选择图片");
  dialogs.file_answers.push_back({first.string()});
  ASSERT_TRUE(up.upload_image());
  EXPECT_EQ(up.uploaded_image()->width(), 40);
  EXPECT_EQ(statuses.back(), "已选择: first.png");
  EXPECT_EQ(bounds, (std::pair{40, 30}));
  // A place other than (0, 0) is needed here, because (0, 0) is also what clearing sets and would
  // not show whether the position was kept.
  up.composer().set_position(7, 8);
  // Refused before anything changed: the photo and its place stay.
  EXPECT_FALSE(up.load_image_from_path(dir / "gone.png"));
  EXPECT_EQ(up.uploaded_image()->width(), 40);
  EXPECT_EQ(up.composer().position(), (std::pair{7, 8}));
  // A new photo keeps the old position; the bounds follow the photo, at most 3000.
  ASSERT_TRUE(up.load_image_from_path(second));
  EXPECT_EQ(bounds, (std::pair{3000, 20}));
  EXPECT_EQ(up.composer().position(), (std::pair{7, 8}));
  // Broken after its checks: the upload is cleared.
  EXPECT_FALSE(up.load_image_from_path(cut));
  EXPECT_FALSE(up.uploaded_image());
  EXPECT_EQ(statuses.back(), "未选择图片");
  EXPECT_EQ(up.composer().position(), (std::pair{0, 0}));
  EXPECT_EQ(dialogs.messages().back().message.message.rfind("图片加载失败:\n", 0), 0u);
}

// The card's open dialog: the scripted dialog receives its type list, and
// Tk's own dialog, given that list, shows each type's files and opens one.
TEST_F(UploadChecks, TheCardsFileTypesShowTheirFilesInTheRealDialog) {
  using Names = std::vector<std::string>;
  // The names are in alphabetical order because the lists read from the dialog are compared in
  // order. The webp file is there to be missing from the picture type and to turn up under all
  // files.
  const Names images{"a.png", "b.jpg", "c.jpeg", "d.gif", "e.bmp", "f.tiff", "g.webp"};
  for (const auto& name : images) write_image(dir / name, imaging::Mode::RGB, 12, 10);
  std::ofstream(dir / "notes.txt") << "not a picture";

  ui::ScriptedDialogService scripted;
  ImageUpload through_script(scripted, "Test", {});
  // The scripted dialog cancels for want of an answer, but it has recorded the type list by then.
  EXPECT_FALSE(through_script.upload_image());
  ASSERT_EQ(scripted.records.size(), 1u);
  // The comparison covers the order of the types and of their patterns too, not just which ones
  // are offered.
  const ui::FileTypes expected{{"图片文件", {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.bmp", "*.tiff"}},
                               {"PNG文件", {"*.png"}},
                               {"JPEG文件", {"*.jpg", "*.jpeg"}},
                               {"所有文件", {"*.*"}}};
  EXPECT_EQ(scripted.records[0].file.filetypes, expected);
  EXPECT_EQ(scripted.records[0].file.filetypes, upload_card_file_types());

  auto tk = ui::tk::Tk::create();
  ASSERT_TRUE(tk) << tk.error();
  ui::TkDialogService real;
  ImageUpload through_tk(real, "Test", {});
  // The driver has to exist before the upload starts, since the call below does not return until
  // the dialog has been answered. It picks b.jpg, which also lies in the directory it is given.
  kelvora::testing::TkFileDialogDriver driver(**tk, "b.jpg", dir.path().string());
  ASSERT_TRUE(through_tk.upload_image());
  ASSERT_TRUE(driver.answered()) << "the dialog never showed";
  EXPECT_FALSE(driver.refused());
  // The dialog labels a type with its name and its patterns joined by commas, so a change to the
  // list above changes these lookup strings as well.
  EXPECT_EQ(driver.files_of("图片文件 (*.png,*.jpg,*.jpeg,*.gif,*.bmp,*.tiff)"),
            (Names{"a.png", "b.jpg", "c.jpeg", "d.gif", "e.bmp", "f.tiff"}));
  EXPECT_EQ(driver.files_of("PNG文件 (*.png)"), Names{"a.png"});
  EXPECT_EQ(driver.files_of("JPEG文件 (*.jpg,*.jpeg)"), (Names{"b.jpg", "c.jpeg"}));
  Names everything = images;
  // Added at the end because the comparison is in name order and "notes.txt" sorts after "g.webp".
  everything.push_back("notes.txt");
  EXPECT_EQ(driver.files_of("所有文件 (*.*)"), everything);
  EXPECT_EQ(through_tk.uploaded_image_path(), dir / "b.jpg");
  ASSERT_TRUE(through_tk.uploaded_image());
  EXPECT_EQ(through_tk.uploaded_image()->width(), 12);
}

TEST(UploadMemory, EstimateAndStatusText) {
  auto rgba = imaging::Image::create(imaging::Mode::RGBA, 1200, 760);
  auto rgb = imaging::Image::create(imaging::Mode::RGB, 1200, 760);
  auto l = imaging::Image::create(imaging::Mode::L, 10, 10);
  auto la = imaging::Image::create(imaging::Mode::LA, 10, 10);
  // The estimate is a fixed number of bytes a pixel for each mode: 1200 x 760 is 912,000 pixels,
  // times 16 for RGBA and 9 for RGB. L counts 3 and LA 6, so 100 pixels give 300 and 600. A null
  // image costs nothing.
  EXPECT_EQ(estimate_image_memory(&rgba), 14'592'000u);
  EXPECT_EQ(estimate_image_memory(&rgb), 8'208'000u);
  EXPECT_EQ(estimate_image_memory(&l), 300u);
  EXPECT_EQ(estimate_image_memory(&la), 600u);
  EXPECT_EQ(estimate_image_memory(nullptr), 0u);
  EXPECT_EQ(upload_status_text("photo.png"), "已选择: photo.png");
  // The limit is 20 characters with the ending included. A name of 21 keeps its first 17 and gets
  // three dots, so the shown text is 20 long again.
  EXPECT_EQ(upload_status_text("abcdefghijklmnop.png"), "已选择: abcdefghijklmnop.png");  // 20
  EXPECT_EQ(upload_status_text("abcdefghijklmnopq.png"), "已选择: abcdefghijklmnopq...");  // 21
  EXPECT_EQ(upload_status_text("一二三四五六七八九十一二三四五六七八九十.png"), "已选择: 一二三四五六七八九十一二三四五六七...");
  // A name that is not UTF-8 (a Latin-1 é): the broken byte is one character
  // and takes nothing after it, so the name is never cut inside a character.
  EXPECT_EQ(upload_status_text("abcdefghijklmnop\xE9一二三四.png"), "已选择: abcdefghijklmnop\xE9...");
  // In UTF-8 the byte E9 opens a three-byte sequence. Trusting it would swallow the next two bytes
  // and miscount the length; taken as one character it gives 16 + 1 + 4 = 21, just over the limit.
  EXPECT_EQ(upload_status_text("abcdefghijklmnop\xE9.png"), "已选择: abcdefghijklmnop\xE9...");  // 21, like "...q.png"
  // Each side is capped by itself, so these are bounds for a size and do not keep the photo's
  // proportions.
  EXPECT_EQ(generation_size_bounds(5000, 1200), (std::pair{3000, 1200}));
}

// The picture is shared and const, so the tests can compare pointers to tell a returned original
// from a new image.
std::shared_ptr<const imaging::Image> solid(imaging::Mode mode, int w, int h, cv::Scalar c) {
  return std::make_shared<const imaging::Image>(imaging::Image::create(mode, w, h, c));
}

TEST(UploadComposition, PositionsAndEnlargement) {
  auto gen = solid(imaging::Mode::RGBA, 500, 400, cv::Scalar(255, 0, 0, 255));
  UploadComposer comp;
  // Without a photo the very image comes back.
  EXPECT_EQ(comp.combine(gen), gen);
  EXPECT_FALSE(comp.generated_rect());

  // A stored (0, 0) means not placed yet: the image is centred at (1000 - 500) / 2 = 250 and (800
  // - 400) / 2 = 200, and this is stored. A position too far out is clamped for drawing to 500,
  // 400 but kept as stored. The 400 x 300 photo grows by 1.5 on both sides, and its image stays at
  // the origin, not at the new centre. The 450 wide photo is not enlarged, so the 500 wide image
  // is cut at its right edge.
  struct Case {
    int photo_w, photo_h;
    std::pair<int, int> stored;      // position before
    UploadComposer::Rect rect;       // where it lands
    std::pair<int, int> result_size;
    std::pair<int, int> stored_after;
  } cases[] = {
      {1000, 800, {0, 0}, {250, 200, 500, 400}, {1000, 800}, {250, 200}},   // centred and stored
      {1000, 800, {900, 700}, {500, 400, 500, 400}, {1000, 800}, {900, 700}},  // clamped, stored stays
      {1000, 800, {30, 40}, {30, 40, 500, 400}, {1000, 800}, {30, 40}},
      {400, 300, {0, 0}, {0, 0, 500, 400}, {600, 450}, {0, 0}},            // photo enlarged
      {450, 1000, {0, 0}, {0, 300, 500, 400}, {450, 1000}, {0, 300}},  // ratio 1: not enlarged
  };
  for (const auto& c : cases) {
    // A new composer for each case, because combining can store a centred position that would
    // otherwise become the next case's starting point.
    UploadComposer k;
    k.set_photo(solid(imaging::Mode::RGB, c.photo_w, c.photo_h, cv::Scalar(0, 0, 255)));
    k.set_generation_size(500, 400);
    k.set_position(c.stored.first, c.stored.second);
    auto out = k.combine(gen);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->mode, imaging::Mode::RGB);
    EXPECT_EQ((std::pair{out->width(), out->height()}), c.result_size) << c.photo_w << "x" << c.photo_h;
    // The rectangle is dereferenced next, so a missing one has to end the test.
    ASSERT_TRUE(k.generated_rect());
    EXPECT_EQ(*k.generated_rect(), c.rect) << c.photo_w << "x" << c.photo_h;
    EXPECT_EQ(k.position(), c.stored_after);
    // Inside the rectangle the opaque red image, outside the blue photo.
    EXPECT_EQ(out->mat.at<cv::Vec3b>(c.rect.y + 10, c.rect.x + 10), cv::Vec3b(255, 0, 0));
    // With the image at the left edge there is no photo pixel beside it, and column -1 would lie
    // outside the row.
    if (c.rect.x > 0) {
      EXPECT_EQ(out->mat.at<cv::Vec3b>(c.rect.y + 10, c.rect.x - 1), cv::Vec3b(0, 0, 255));
    }
  }
}

TEST(UploadComposition, TransparentPartsShowTranslucentWhiteAndResizesAreCached) {
  UploadComposer k;
  k.set_photo(solid(imaging::Mode::RGB, 300, 300, cv::Scalar(0, 0, 0)));
  // The 50 x 50 image is scaled to this size before it is placed. Centred on the 300 px photo it
  // covers 100 to 199 both ways, so (150, 150) lies inside it and (10, 10) outside.
  k.set_generation_size(100, 100);
  auto clear = solid(imaging::Mode::RGBA, 50, 50, cv::Scalar(0, 0, 0, 0));
  auto out = k.combine(clear);
  ASSERT_TRUE(out);
  const cv::Vec3b p = out->mat.at<cv::Vec3b>(150, 150);
  EXPECT_NEAR(p[0], 180, 1);  // white at alpha 180 over black
  // Equal first and last channels show a neutral grey, so the white was blended without a colour
  // cast.
  EXPECT_EQ(p[0], p[2]);
  EXPECT_EQ(out->mat.at<cv::Vec3b>(10, 10), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(k.resize_cache_entries(), 1u);
  k.combine(clear);
  EXPECT_EQ(k.resize_cache_entries(), 1u);  // the same image at the same size
  // These are the second and third different images at the same size. The pixel size alone does
  // not identify an entry, and an older one has to make room.
  k.combine(solid(imaging::Mode::RGB, 50, 50, cv::Scalar::all(1)));
  k.combine(solid(imaging::Mode::RGB, 50, 50, cv::Scalar::all(2)));
  EXPECT_EQ(k.resize_cache_entries(), 2u);  // at most two
  k.reset_placement();
  EXPECT_FALSE(k.generated_rect());
  EXPECT_EQ(k.position(), (std::pair{0, 0}));
}

}  // namespace
}  // namespace kelvora::tools
