// The designer's photo upload and removal through its real control panel under
// Xvfb: the upload and clear buttons are pressed with `event generate`, the
// file dialog is scripted, and results are read back from the widgets, the
// configuration, the held photo and the recent-photos file.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "services/files/failure_words.hpp"
#include "imaging/codec.hpp"
#include "services/settings/data_paths.hpp"
#include "support/tk_click.hpp"
#include "tools/designer/designer_module_fixture.hpp"
#include "tools/designer/panel/panel_rules.hpp"

namespace kelvora::testing {
namespace {

namespace fs = std::filesystem;
namespace th = ui::themed;

// Each test starts from a shown designer with its first standalone preview drawn and no preview
// still running. Tests then act through upload_through_button and press_clear, and read the
// outcome from four places that have to agree: the widgets (w), the configuration (cfg), the
// designer's own fields and the recent list on disk.
class DesignerUpload : public DesignerModule {
 protected:
  // w() dereferences panel() and the tests press real buttons, so this fixture asks for the panel
  // to be built.
  bool build_panel() const override { return true; }
  void SetUp() override {
    DesignerModule::SetUp();
    designer_->show();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a designer
    // that has no preview yet.
    ASSERT_TRUE(pump_until([&] { return designer_->current_image != nullptr; }, 20.0));
    ASSERT_TRUE(wait_for_idle_previews());
  }
  fs::path recent_file() const { return dir_ / "raster_recent_images.json"; }
  const designer::DesignerPanel::Widgets& w() const { return designer_->panel()->widgets(); }
  designer::Config& cfg() { return designer_->designer_config(); }

  // An encoding failure is recorded and gives empty bytes. It is an EXPECT because ASSERT macros
  // cannot be used in a function that returns a value.
  static std::vector<uint8_t> png_bytes(int width, int height) {
    Image img = Image::create(imaging::Mode::RGB, width, height, cv::Scalar(90, 140, 200));
    // The rectangle starts a quarter in and covers half of each side. The floor of 1 matters for
    // strips: at 20001×1 the height 1 / 2 gives 0, and the rectangle would be empty.
    cv::rectangle(img.mat, cv::Rect(width / 4, height / 4, std::max(1, width / 2), std::max(1, height / 2)),
                  cv::Scalar(230, 200, 40), cv::FILLED);
    auto bytes = imaging::encode_image(img, imaging::ImageFormat::PNG);
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes ? *bytes : std::vector<uint8_t>{};
  }
  // Truncation lets a second call under the same name replace the file, which the decode failure
  // test relies on. The stream is a temporary, so the file is closed before the path is returned.
  fs::path write_file(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return p;
  }
  fs::path photo(const std::string& name, int width, int height) const {
    return write_file(name, png_bytes(width, height));
  }

  // A null widget ends this helper only: the ASSERT returns from click, and the calling test goes
  // on with the failure recorded.
  void click(const th::Widget* widget) {
    ASSERT_NE(widget, nullptr);
    click_when_viewable(tk(), widget->path(), 5, 5, [this] { window_->drain(); });
  }
  // Presses the upload button with the dialog answering `chosen` (empty: cancelled).
  void upload_through_button(const std::vector<std::string>& chosen) {
    // The answer has to be queued before the press, because the dialog opens as part of handling
    // it.
    window_->scripted().file_answers.push_back(chosen);
    click(w().upload_button);
    // The photo is decoded on a worker and arrives on the UI thread.
    ASSERT_TRUE(pump_until([&] { return !designer_->photo_upload_running(); }, 30.0));
  }
  // Nothing is waited for here: the tests check the standalone state straight after the press.
  // Only the new preview comes later and needs pump_until.
  void press_clear() { click(w().clear_button); }

  static std::string text(const th::Widget* widget) { return widget->cget("text").text(); }
  static std::string light_colour(const th::Widget* widget) { return widget->cget("text_color").color().light(); }
  // Gives one "title|message" string for each box, such as "错误|选择的文件不存在". Boxes add up over a
  // test, so a test that expects exactly one clears the scripted records first.
  std::vector<std::string> message_texts() const {
    std::vector<std::string> out;
    for (const auto& r : window_->scripted().messages()) out.push_back(r.message.title + "|" + r.message.message);
    return out;
  }
  // Parses the file directly rather than through RecentImages, so a fault shared by its reading
  // and writing cannot hide. A missing file counts as an empty list; a file without "paths" throws
  // and fails the test.
  std::vector<std::string> recent_on_disk() const {
    std::ifstream in(recent_file());
    if (!in) return {};
    return nlohmann::json::parse(in).at("paths").get<std::vector<std::string>>();
  }
  // The standalone state a clear leaves behind.
  void expect_standalone(const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(designer_->uploaded_image, nullptr);
    EXPECT_EQ(designer_->uploaded_image_path(), "");
    EXPECT_FALSE(cfg()["use_uploaded_image"].get<bool>());
    EXPECT_FALSE(designer_->pattern_rect.has_value());
    EXPECT_FALSE(designer_->mode_strategy()->is_embedded());
    EXPECT_EQ(cfg()["canvas_width"], 1200);
    EXPECT_EQ(cfg()["canvas_height"], 800);
    // The slider ranges have to return to the standalone ones as well, since an upload ties them
    // to the photo. Each upper end is twice the canvas side: 2 × 1200 = 2400 and 2 × 800 = 1600.
    EXPECT_EQ(w().width_slider->cget("from_").number(), 50);
    EXPECT_EQ(w().width_slider->cget("to").number(), 2400);
    EXPECT_EQ(w().height_slider->cget("from_").number(), 50);
    EXPECT_EQ(w().height_slider->cget("to").number(), 1600);
    EXPECT_DOUBLE_EQ(w().width_slider->get(), 1200);
    EXPECT_DOUBLE_EQ(w().height_slider->get(), 800);
    EXPECT_EQ(text(w().width_value_label), "1200");
    EXPECT_EQ(text(w().height_value_label), "800");
    EXPECT_EQ(text(w().file_info_label), "未选择图片");
    EXPECT_EQ(text(w().upload_status_indicator), "○");
    EXPECT_EQ(light_colour(w().upload_status_indicator), "gray60");
    EXPECT_EQ(text(w().upload_button), "🔍 选择图片");
    EXPECT_EQ(w().upload_button->cget("state").text(), "normal");
    EXPECT_FALSE(designer_->perspective_mode());
    EXPECT_TRUE(designer_->warp.perspective_points.empty());
    EXPECT_FALSE(w().perspective_switch->is_on());
  }
};

// Uploads three photos in a row without clearing between them, so the second and third also check
// that a new photo fully replaces the region, ranges, sizes and labels of the one before.
TEST_F(DesignerUpload, GeneratedPhotosUploadIntoEmbeddedMode) {
  // 800×480 is held as it is, while the two larger files are both scaled down to about 354,000
  // pixels: 687×515 = 353,805 and 595×595 = 354,025.
  struct Case {
    const char* name;
    int width, height;   // the file
    int held_w, held_h;  // after the memory budget
  } cases[] = {
      {"small.png", 800, 480, 800, 480},
      {"large.png", 4000, 3000, 687, 515},
      {"square.png", 1001, 1001, 595, 595},
  };
  std::vector<std::string> expected_recent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = photo(c.name, c.width, c.height);
    // While the upload runs, the button says so and cannot be pressed again.
    std::string busy_text, busy_state, busy_dot;
    // The busy look has to be caught from inside the upload: when upload_through_button returns,
    // the button is already back to normal.
    designer_->before_photo_decode_for_test = [&](const std::string&) {
      busy_text = text(w().upload_button);
      busy_state = w().upload_button->cget("state").text();
      busy_dot = light_colour(w().upload_status_indicator);
    };
    upload_through_button({file.string()});
    EXPECT_EQ(busy_text, "🔄 选择中...");
    EXPECT_EQ(busy_state, "disabled");
    EXPECT_EQ(busy_dot, "#10B981");
    EXPECT_TRUE(message_texts().empty());

    ASSERT_NE(designer_->uploaded_image, nullptr);
    EXPECT_EQ(designer_->uploaded_image->width(), c.held_w);
    EXPECT_EQ(designer_->uploaded_image->height(), c.held_h);
    EXPECT_EQ(designer_->uploaded_image_path(), file.string());
    EXPECT_TRUE(cfg()["use_uploaded_image"].get<bool>());
    EXPECT_TRUE(designer_->mode_strategy()->is_embedded());
    // An upload sets these three values itself, whatever the user had before; the clearing test
    // checks that the old ones come back.
    EXPECT_TRUE(cfg()["pattern_line_embed_enabled"].get<bool>());
    EXPECT_FALSE(cfg()["outline_enabled"].get<bool>());
    EXPECT_DOUBLE_EQ(cfg()["hide_strength"].get<double>(), 1.0);

    // The region: 60 % of each side, centred; the canvas takes its size.
    const designer::PatternRegion region = designer::default_pattern_region(c.held_w, c.held_h);
    // For the 687×515 photo the region is 412×309 at (137, 103): 0.6 × 687 = 412.2 rounds to 412,
    // and (687 − 412) / 2 = 137.5 is cut to 137.
    ASSERT_TRUE(designer_->pattern_rect.has_value());
    EXPECT_EQ(*designer_->pattern_rect, (designer::PatternRect{region.x, region.y, region.width, region.height}));
    EXPECT_EQ(cfg()["canvas_width"], region.width);
    EXPECT_EQ(cfg()["canvas_height"], region.height);
    EXPECT_DOUBLE_EQ(w().width_slider->get(), region.width);
    EXPECT_DOUBLE_EQ(w().height_slider->get(), region.height);
    EXPECT_EQ(w().width_slider->cget("to").number(), c.held_w);
    EXPECT_EQ(text(w().pattern_x_value), std::to_string(region.x));
    EXPECT_EQ(text(w().pattern_height_value), std::to_string(region.height));
    // The position sliders end where the region touches the far edge of the photo: 687 − 412 = 275
    // for the large one.
    EXPECT_EQ(w().pattern_x_slider->cget("to").number(), c.held_w - region.width);
    EXPECT_EQ(w().pattern_y_slider->cget("to").number(), c.held_h - region.height);

    // The card shows the file and the held size.
    EXPECT_EQ(text(w().file_info_label),
              "📁 " + std::string(c.name) + " | 📏 " + std::to_string(c.held_w) + "×" + std::to_string(c.held_h));
    EXPECT_EQ(text(w().upload_status_indicator), "●");
    EXPECT_EQ(light_colour(w().upload_status_indicator), "#10B981");
    EXPECT_EQ(text(w().upload_button), "🔍 选择图片");
    EXPECT_EQ(w().upload_button->cget("state").text(), "normal");

    // The automatic text size for the region, on the slider too.
    const double auto_size = designer::auto_text_size_for_pattern(region.width, region.height);
    // The overall size and the three line sizes all take the same automatic value.
    for (const char* k : {"text_size", "line1_size", "line2_size", "line3_size"})
      EXPECT_DOUBLE_EQ(cfg()[k].get<double>(), auto_size) << k;
    EXPECT_NEAR(w().text_size.slider->get(), auto_size, 0.005 + 1e-9);  // the slider steps by 0.01

    // The recent list, newest first, in memory and on disk.
    expected_recent.insert(expected_recent.begin(), fs::absolute(file).string());
    EXPECT_EQ(designer_->recent_image_paths(), expected_recent);
    EXPECT_EQ(recent_on_disk(), expected_recent);

    // The preview is the photo with the pattern on it.
    ASSERT_TRUE(pump_until(
        [&] {
          // The size tells the new preview from the one still showing, which is the 1200×800
          // standalone picture or the previous photo.
          auto img = designer_->current_image;
          return img && img->width() == c.held_w && img->height() == c.held_h;
        },
        20.0));
    // The picture a person can look at: the photo with the pattern region on it.
    auto png = imaging::encode_image(*designer_->current_image, imaging::ImageFormat::PNG);
    ASSERT_TRUE(png) << png.error();
    // Written for people to look at; no check reads it back.
    std::ofstream(artifacts_dir() / ("designer_upload_" + std::string(c.name)), std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), png->size());
  }
  // The hook refers to strings that lived inside the loop body. Left in place, it would write to
  // destroyed objects during the next upload.
  designer_->before_photo_decode_for_test = nullptr;

  // The same file again: one entry, back at the head.
  upload_through_button({(dir_ / "small.png").string()});
  // Before this upload the list was square, large, small. Now small moves to the front and the
  // other two keep their order, with no fourth entry.
  EXPECT_EQ(designer_->recent_image_paths(),
            (std::vector<std::string>{fs::absolute(dir_ / "small.png").string(), expected_recent[0],
                                      expected_recent[1]}));

  // The dialog: its title, the Desktop folder and the types in order.
  std::vector<ui::FileRequest> requests;
  for (const auto& r : window_->scripted().records)
    if (r.kind == "open_files") requests.push_back(r.file);
  // Three uploads in the loop and one repeat. The records are not cleared in this test, so they
  // hold all four dialogs; other kinds of record are skipped.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].title, "🖼️ 选择要上传的图片文件");
  EXPECT_EQ(requests[0].initial_dir, (services::user_home_dir() / "Desktop").string());
  const ui::FileTypes types = {{"图片文件", {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.bmp", "*.tiff", "*.webp"}},
                               {"PNG文件", {"*.png"}},
                               {"JPEG文件", {"*.jpg", "*.jpeg"}},
                               {"GIF文件", {"*.gif"}},
                               {"BMP文件", {"*.bmp"}},
                               {"TIFF文件", {"*.tiff"}},
                               {"WebP文件", {"*.webp"}},
                               {"所有文件", {"*.*"}}};
  EXPECT_EQ(requests[0].filetypes, types);

  // The store reads the list back as it was left.
  EXPECT_EQ(designer::RecentImages(recent_file()).paths(), designer_->recent_image_paths());
}

TEST_F(DesignerUpload, CancellingTheDialogChangesNothing) {
  // A copy, not a reference: cfg() returns the live configuration, which would otherwise be
  // compared with itself.
  const designer::Config before_any = cfg();
  upload_through_button({});
  EXPECT_EQ(cfg(), before_any);
  expect_standalone("cancel in standalone mode");
  EXPECT_TRUE(designer_->recent_image_paths().empty());
  // The store creates its file when a photo is first remembered, not when the designer starts.
  EXPECT_FALSE(fs::exists(recent_file()));

  upload_through_button({photo("p.png", 640, 480).string()});
  ASSERT_NE(designer_->uploaded_image, nullptr);
  // Comparing pointers later shows that the very same image is still held, not an equal one
  // decoded again.
  const auto held = designer_->uploaded_image;
  const auto rect = designer_->pattern_rect;
  const designer::Config before = cfg();
  const auto recent = designer_->recent_image_paths();
  upload_through_button({});
  EXPECT_EQ(designer_->uploaded_image, held);
  EXPECT_EQ(designer_->pattern_rect, rect);
  EXPECT_EQ(cfg(), before);
  EXPECT_EQ(designer_->recent_image_paths(), recent);
  EXPECT_EQ(text(w().upload_button), "🔍 选择图片");
  EXPECT_EQ(w().upload_button->cget("state").text(), "normal");
  // The dot goes to gray60 after a cancel even though the photo is still held; a finished upload
  // leaves it at #10B981.
  EXPECT_EQ(light_colour(w().upload_status_indicator), "gray60");
  EXPECT_TRUE(message_texts().empty());
}

TEST_F(DesignerUpload, FilesRefusedByTheFileTestLeaveTheDesignerAsItWas) {
  // The same bytes serve two cases: as .txt they are refused for the extension, as .png they get
  // as far as the content and are refused there.
  std::vector<uint8_t> not_image(64, 'x');
  // The strip is one pixel over the side limit and one pixel high, so its total of 20,001 pixels
  // stays small and the side rule alone is what refuses it.
  const std::string side_message = "图像单边尺寸过大（20001×1，单边上限 20000 像素）\n\n请先缩小图片后再使用。";
  struct Case {
    std::string file;
    std::string message;
  } cases[] = {
      {write_file("notes.txt", not_image).string(), "不支持的文件类型: .txt"},
      {write_file("broken.png", not_image).string(), "无法打开图像文件，请检查文件格式"},
      {(dir_ / "missing.png").string(), "选择的文件不存在"},
      {photo("strip.png", 20001, 1).string(), side_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Without this, the box from the previous case would still be counted and the single-message
    // check below would fail.
    window_->scripted().records.clear();
    upload_through_button({c.file});
    EXPECT_EQ(message_texts(), std::vector<std::string>{"错误|" + c.message});
    expect_standalone("refused");
    EXPECT_TRUE(designer_->recent_image_paths().empty());
  }

  // With a photo held, a refused file keeps it.
  upload_through_button({photo("ok.png", 500, 400).string()});
  const auto held = designer_->uploaded_image;
  ASSERT_NE(held, nullptr);
  window_->scripted().records.clear();
  // A file refused before decoding leaves the held photo alone. A failure during decoding, tested
  // next, drops it.
  upload_through_button({cases[1].file});
  EXPECT_EQ(message_texts(), std::vector<std::string>{"错误|" + cases[1].message});
  EXPECT_EQ(designer_->uploaded_image, held);
  EXPECT_TRUE(cfg()["use_uploaded_image"].get<bool>());
}

TEST_F(DesignerUpload, DecodeFailuresAfterTheFileTestClearTheUpload) {
  // Header intact, pixel data cut short: the file test passes, the decode fails.
  std::vector<uint8_t> truncated = png_bytes(300, 200);
  truncated.resize(truncated.size() / 2);
  const fs::path cut = write_file("cut.png", truncated);
  // A file that passes the test and is then replaced by one above the limits:
  // the decode judges the bytes it decodes.
  const fs::path swapped = photo("swapped.png", 300, 200);
  const std::vector<uint8_t> too_wide = png_bytes(20001, 1);
  struct Case {
    fs::path file;
    // Runs after the file test has passed and before the decode. The second case uses it to
    // overwrite the file at the same path, which works because write_file puts the name back under
    // dir_.
    std::function<void(const std::string&)> before_decode;
    std::string message_start;
  } cases[] = {
      {cut, nullptr, "错误|图片加载失败:\n无法打开图像文件: " + services::failure_words(services::FileFailure::Damaged)},
      {swapped, [&](const std::string& p) { write_file(fs::path(p).filename().string(), too_wide); },
       "错误|图片加载失败:\n图像单边尺寸过大（20001×1，单边上限 20000 像素）"},
  };
  // Read before any upload. After a failed decode the text size must return to this value, not to
  // the automatic size that good.png brought.
  const double size_before = cfg()["text_size"].get<double>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    // Cleared before the good upload so that a hook left by the previous case cannot spoil it; the
    // case's own hook is set afterwards.
    designer_->before_photo_decode_for_test = nullptr;
    upload_through_button({photo("good.png", 640, 480).string()});
    ASSERT_NE(designer_->uploaded_image, nullptr);
    window_->scripted().records.clear();
    designer_->before_photo_decode_for_test = c.before_decode;
    upload_through_button({c.file.string()});
    const auto boxes = message_texts();
    ASSERT_EQ(boxes.size(), 1u);
    // rfind with position 0 can match only at the very start, so this is a prefix test; the rest
    // of the message is left open.
    EXPECT_EQ(boxes[0].rfind(c.message_start, 0), 0u) << boxes[0];
    expect_standalone("after a failed decode");
    EXPECT_DOUBLE_EQ(cfg()["text_size"].get<double>(), size_before);
    EXPECT_FALSE(designer_->holds_pre_upload_snapshot());
    // Only photos that were decoded are remembered.
    EXPECT_EQ(designer_->recent_image_paths().front(), fs::absolute(dir_ / "good.png").string());
    // good.png is uploaded once per case but stays one entry, and neither failed file joins it.
    EXPECT_EQ(designer_->recent_image_paths().size(), 1u);
  }
}

TEST_F(DesignerUpload, ClearingGivesBackTheSizesFromBeforeTheFirstUpload) {
  // The user's own sizes and hiding strength before any photo.
  w().text_size.slider->cget("command").number_command()(150.0);
  // Calling the slider's own command runs the handler a drag would run. The lines get 140, 130 and
  // 120, all different, so a mix-up between them on restore would show.
  for (int line = 1; line <= 3; ++line)
    w().line_size_rows.at(line).slider->cget("command").number_command()(150.0 - 10 * line);
  w().hide_strength_slider->cget("command").number_command()(0.4);
  const bool embed_before = cfg()["pattern_line_embed_enabled"].get<bool>();
  const bool outline_before = cfg()["outline_enabled"].get<bool>();

  upload_through_button({photo("first.png", 900, 600).string()});
  ASSERT_TRUE(designer_->holds_pre_upload_snapshot());
  const double first_auto = cfg()["text_size"].get<double>();
  // Shows that the upload really replaced the user's size; otherwise finding 150 after the clear
  // would prove nothing.
  EXPECT_NE(first_auto, 150.0);

  // The perspective switch on: the next photo gets corners and edge handles on its region.
  w().perspective_switch->select();
  // A second upload must not take a new snapshot: the clear would then bring back the automatic
  // size of first.png instead of 150.
  upload_through_button({photo("second.png", 1001, 1001).string()});
  const auto r = *designer_->pattern_rect;
  EXPECT_TRUE(designer_->perspective_mode());
  const std::vector<cv::Point2d> corners = {
      {double(r.x), double(r.y)}, {double(r.x + r.width), double(r.y)},
      {double(r.x + r.width), double(r.y + r.height)}, {double(r.x), double(r.y + r.height)}};
  // Corners run from top left, clockwise on screen. The photo is held at 595×595 with its region
  // at (119, 119) and 357 wide, giving (119, 119), (476, 119), (476, 476) and (119, 476).
  EXPECT_EQ(designer_->warp.perspective_points, corners);
  ASSERT_EQ(designer_->warp.arc_control_points.size(), 4u);
  // Handle 0 is the middle of the top edge and handle 3 the middle of the left one. Dividing by
  // 2.0 keeps the half pixel: 119 + 178.5 = 297.5.
  EXPECT_EQ(designer_->warp.arc_control_points[0], cv::Point2d(r.x + r.width / 2.0, r.y));
  EXPECT_EQ(designer_->warp.arc_control_points[3], cv::Point2d(r.x, r.y + r.height / 2.0));

  press_clear();
  expect_standalone("cleared");
  EXPECT_FALSE(designer_->holds_pre_upload_snapshot());
  EXPECT_TRUE(designer_->warp.arc_control_points.empty());
  EXPECT_DOUBLE_EQ(cfg()["text_size"].get<double>(), 150.0);
  EXPECT_EQ(text(w().text_size.value_label), "150.0");
  for (int line = 1; line <= 3; ++line) {
    const double want = 150.0 - 10 * line;
    EXPECT_DOUBLE_EQ(cfg()["line" + std::to_string(line) + "_size"].get<double>(), want);
    EXPECT_DOUBLE_EQ(w().line_size_rows.at(line).slider->get(), want);
    // Line labels show whole numbers, such as "140", while the overall size keeps one decimal,
    // "150.0".
    EXPECT_EQ(text(w().line_size_rows.at(line).value_label), std::to_string(int(want)));
  }
  EXPECT_DOUBLE_EQ(cfg()["hide_strength"].get<double>(), 0.4);
  EXPECT_NEAR(w().hide_strength_slider->get(), 0.4, 1e-9);
  EXPECT_EQ(text(w().strength_value_label), "0.4");
  EXPECT_EQ(cfg()["pattern_line_embed_enabled"].get<bool>(), embed_before);
  EXPECT_EQ(cfg()["outline_enabled"].get<bool>(), outline_before);
  EXPECT_EQ(w().pattern_line_embed_switch->is_on(), embed_before);

  // The standalone preview comes back at 1200 × 800.
  ASSERT_TRUE(pump_until(
      [&] {
        auto img = designer_->current_image;
        return img && img->width() == 1200 && img->height() == 800;
      },
      20.0));
}

TEST_F(DesignerUpload, ClearingWithoutAPhotoResetsTheTextSizes) {
  w().text_size.slider->cget("command").number_command()(150.0);
  // Set behind the panel's back, so the check for 1200 in expect_standalone proves that the clear
  // writes the canvas size.
  cfg()["canvas_width"] = 900;
  press_clear();
  // With no upload there is no snapshot to restore, so the sizes go to 200 and the user's 150 is
  // not kept.
  for (const char* k : {"text_size", "line1_size", "line2_size", "line3_size"})
    EXPECT_DOUBLE_EQ(cfg()[k].get<double>(), 200.0) << k;
  // Reading the value as a double would also accept an integer 200, so the stored type is checked
  // separately.
  EXPECT_TRUE(cfg()["text_size"].is_number_float());
  EXPECT_EQ(text(w().text_size.value_label), "200.0");
  EXPECT_EQ(text(w().line_size_rows.at(2).value_label), "200");
  expect_standalone("clear without a photo");
}

// Every handler the tool and its preview card bind while a photo comes and
// goes is a Tcl command: a rebind must free the one it replaces.
TEST_F(DesignerUpload, UploadAndClearCyclesLeaveNoCallbackCommandsBehind) {
  const fs::path file = photo("cycle.png", 320, 240);
  // Our callback commands, less those of timers still pending (they go when they run).
  auto callback_commands = [&] {
    const auto all = tk().split_list(tk().run({"info", "commands", "::kelvora_cb*"})).value();
    std::set<std::string> names(all.begin(), all.end());
    const auto timers = tk().split_list(tk().run({"after", "info"})).value();
    // Asking Tcl about a timer gives its script first, then its type. A name is dropped when that
    // script is exactly the command; a timer that has gone in the meantime is skipped.
    for (const auto& id : timers) {
      auto info = tk().call({"after", "info", id});
      if (!info) continue;
      const auto parts = tk().split_list(*info).value();
      if (!parts.empty()) names.erase(parts[0]);
    }
    return names.size();
  };
  // Inside this lambda w and h are the wanted size and hide the fixture's w().
  auto shows = [&](int w, int h) {
    return pump_until(
        [&] {
          auto img = designer_->current_image;
          return img && img->width() == w && img->height() == h;
        },
        20.0);
  };
  // Waits for the preview after both steps, so that handlers bound while drawing are in place
  // before anything is counted.
  auto cycle = [&] {
    upload_through_button({file.string()});
    ASSERT_NE(designer_->uploaded_image, nullptr);
    ASSERT_TRUE(shows(320, 240));
    press_clear();
    ASSERT_EQ(designer_->uploaded_image, nullptr);
    ASSERT_TRUE(shows(1200, 800));
  };
  cycle();  // what is built once, on the first photo, is built now
  const size_t before = callback_commands();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    cycle();
    // An ASSERT inside the lambda leaves only the lambda, so the loop has to check for a fatal
    // failure and stop by itself.
    if (HasFatalFailure()) return;
  }
  // The match is exact: a single command left behind per cycle would give 20 more than before.
  EXPECT_EQ(callback_commands(), before);
}

}  // namespace
}  // namespace kelvora::testing
