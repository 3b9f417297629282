// The QR code generator's handlers without a toolkit: a fake view, the
// scripted dialog service, the real encoder and reader. A code of 29 modules
// (version 3) at box 12 and border 4 is 444 pixels wide; where it lands and
// how the scan report judges it depends only on the background's size.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "services/files/failure_words.hpp"
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "imaging/png_writer.hpp"
#include "support/child_run.hpp"
#include "support/temp_dir.hpp"
#include "tools/dual_layer/core/dual_layer_fixtures.hpp"
#include "tools/dual_layer/core/picker_load.hpp"
#include "tools/dual_layer/core/qr_generator_presenter.hpp"
#include "tools/dual_layer/core/tool_dialogs.hpp"
#include "ui/dialogs/dialog_service.hpp"

using namespace kelvora;
using namespace kelvora::dual_layer;
using imaging::Image;
using imaging::Mode;

namespace {

// Stands in for the window: the presenter reads its inputs from the plain fields, which tests set
// directly, and its output is recorded. Statuses and button changes are kept as histories, so
// tests can check their order, while pictures, texts and save_enabled hold just the latest state.
class FakeView final : public QrGeneratorView {
 public:
  std::string content = kQrGeneratorPrefill, level = "最高 (H)";
  double box = 12, border_value = 4;
  std::map<QrGeneratorSlot, Image> pictures;
  std::map<QrGeneratorSlot, std::string> texts;
  std::vector<std::string> statuses;
  std::vector<std::pair<std::string, bool>> buttons;
  bool save_enabled = false;

  std::string qr_content() const override { return content; }
  std::string level_text() const override { return level; }
  double box_size() const override { return box; }
  double border() const override { return border_value; }
  void show_preview(QrGeneratorSlot slot, const Image& picture) override {
    // A slot shows either a picture or a text. Setting one clears the other, so a test that finds
    // a picture here knows that no later text replaced it.
    pictures[slot] = picture;
    texts[slot] = "";
  }
  void show_preview_text(QrGeneratorSlot slot, const std::string& text) override {
    pictures.erase(slot);
    texts[slot] = text;
  }
  void set_status(const std::string& text) override { statuses.push_back(text); }
  void set_generate_button(const std::string& text, bool enabled) override { buttons.push_back({text, enabled}); }
  void set_save_enabled(bool enabled) override { save_enabled = enabled; }
};

// Text whose code at level H needs exactly `modules` modules.
std::string content_with_modules(int modules) {
  // The text grows by one letter a round until the encoder reports the wanted size. It never
  // shrinks, so sizes below what this 24-byte start needs cannot be found. For 29 modules the
  // start itself already fits, since version 3 at H holds 24 bytes.
  std::string text = "https://kelvora.example/";
  for (int i = 0; i < 200; ++i) {
    auto count = dual_layer::qr_encoder().module_count(text, dual_layer::QrErrorLevel::H);
    // module_count can refuse a text, so the result is tested before it is read.
    if (count && *count == modules) return text;
    text += static_cast<char>('a' + i % 26);
  }
  // ADD_FAILURE marks the test as failed but does not leave the function, so a text is still
  // returned.
  ADD_FAILURE() << "no content of " << modules << " modules";
  return text;
}

// Wires a real presenter to the fake view and the scripted dialogs. Work runs synchronously, so
// when a presenter call returns, its results, statuses and dialogs can be checked at once without
// waiting.
class QrGeneratorPresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QrGeneratorServices s;
    s.dialogs = &dialogs_;
    s.clock = clock_;
    // A pool stand-in that runs the work at once, and the way back at once.
    s.submit = [this](const std::string& id, WorkerTask work, WorkerDone done) {
      submitted_ids_.push_back(id);
      // The work and its completion both finish before submit returns. The true that follows tells
      // the caller that the task was accepted.
      done(work());
      return true;
    };
    s.to_ui = [](std::function<void()> fn) { fn(); };
    // The loader receives its own copies of submit and to_ui, so both must be set before this
    // line, and s can be moved away on the next one.
    s.load_picture = dual_layer::testing::load_through_picker(s.submit, s.to_ui, kQrGeneratorLoadTaskId);
    presenter_ = std::make_unique<QrGeneratorPresenter>(view_, std::move(s));
  }

  void upload(const Image& background, const std::string& name = "bg.png") {
    const auto file = dir_ / name;
    // The name may carry a folder, as in "photos/wide.png", which has to exist before the file is
    // written.
    std::filesystem::create_directories(file.parent_path());
    ASSERT_TRUE(imaging::write_png_file(background, file));
    // The answer must be queued before upload_background runs, because the scripted dialog is
    // asked during that call.
    dialogs_.file_answers.push_back({file.string()});
    presenter_->upload_background();
    // The upload left the buttons as they were: the tests below look at what the generation does to them.
    view_.buttons.clear();
  }

  std::pair<std::string, std::string> last_box() const {
    auto m = dialogs_.messages();
    if (m.empty()) return {};
    return {m.back().message.title, m.back().message.message};
  }

  // The last file dialog asked for, of one kind ("save_file", "open_files").
  ui::FileRequest last_file_request(const std::string& kind) const {
    // The search runs from the newest record back, so earlier dialogs of the same kind do not hide
    // the one just shown.
    for (auto it = dialogs_.records.rbegin(); it != dialogs_.records.rend(); ++it)
      if (it->kind == kind) return it->file;
    ADD_FAILURE() << "no " << kind;
    return {};
  }

  std::vector<std::string> submitted_ids_;
  FakeView view_;
  ui::ScriptedDialogService dialogs_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Declared after the view, the dialogs and the id list that it refers to, so it is destroyed
  // before them.
  std::unique_ptr<QrGeneratorPresenter> presenter_;
  kelvora::testing::TempDir dir_;
};

}  // namespace

TEST_F(QrGeneratorPresenterTest, TheCodeSizeAndTheScanReportFollowTheBackgroundsShorterSide) {
  struct Case {
    int width, height;
    int code_side;
    int x, y;
    const char* module_px;  // to one decimal
    bool safe;
  };
  // The code is (29 + 8) x 12 = 444 pixels wide and may take 60 % of the shorter side: 648, 180
  // and 90 pixels here. Offsets are half the remaining room, such as (1920 - 444) / 2 = 738.
  // Pixels per module divide the final side by 37, so 180 gives 4.9 and 90 gives 2.4, which is
  // under the advised 3.
  const Case cases[] = {
      {1920, 1080, 444, 738, 318, "12.0", true},  // within the 648 px limit: the code keeps its size
      {400, 300, 180, 110, 60, "4.9", true},      // shrunk to the 180 px limit
      {200, 150, 90, 55, 30, "2.4", false},       // 90 px: too small to scan
  };
  const std::string content = content_with_modules(29);
  // The blanks prove that the content is trimmed. Three more bytes would no longer fit version 3
  // at level H, and last_modules would then not be 29.
  view_.content = "  " + content + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    upload(dual_layer::testing::make_photo(c.width, c.height));
    presenter_->generate_qr();
    ASSERT_TRUE(presenter_->result_image());
    ASSERT_NE(presenter_->last_placement(), nullptr);
    EXPECT_EQ(presenter_->last_modules(), 29);
    const auto& placed = *presenter_->last_placement();
    EXPECT_EQ(placed.code_width, c.code_side);
    EXPECT_EQ(placed.code_height, c.code_side);
    EXPECT_EQ(placed.x, c.x);
    EXPECT_EQ(placed.y, c.y);
    const Image& result = *presenter_->result_image();
    EXPECT_EQ(result.mode, Mode::RGB);
    EXPECT_EQ(result.width(), c.width);
    EXPECT_EQ(result.height(), c.height);

    const std::string status = view_.statuses.back();
    EXPECT_EQ(status.rfind("✅ 二维码生成完成！可以保存结果\n", 0), 0u) << status;
    if (c.safe) {
      EXPECT_NE(status.find(std::string("\n扫码尺寸检查通过：每个模块约 ") + c.module_px + " 像素\n"), std::string::npos)
          << status;
      // The pre-check verdict is the last line of the status, so the text after the final line
      // break is compared as a whole.
      EXPECT_EQ(status.substr(status.rfind('\n') + 1), "扫码预检通过") << status;
    } else {
      const std::string first = "\n⚠️ 可能扫不出：当前每个模块仅 " + std::string(c.module_px) + " 像素";
      EXPECT_NE(status.find(first), std::string::npos) << status;
      // The hint has to close the size warning, and the line break after it shows that another
      // line follows. That line is not compared in this case.
      const std::string tail = std::string("；") + kQrGeneratorTailHint + "\n";
      EXPECT_NE(status.find(tail), std::string::npos) << status;
    }
    EXPECT_TRUE(view_.save_enabled);
    EXPECT_EQ(view_.buttons.back(), std::make_pair(std::string(kQrGeneratorButtonText), true));
  }
}

TEST_F(QrGeneratorPresenterTest, TheBackgroundIsDarkenedAndTheCodeKeepsPureBlackAndWhite) {
  Image bg = Image::create(Mode::RGB, 1000, 800, cv::Scalar(255, 255, 255));
  // The two strips cover columns 0 to 199. The code is 396 pixels wide here and starts at column
  // 302, so the sample points at columns 50, 150 and 950 in row 10 all show background.
  bg.mat(cv::Rect(0, 0, 100, 800)).setTo(cv::Scalar(0, 0, 0));
  bg.mat(cv::Rect(100, 0, 100, 800)).setTo(cv::Scalar(10, 100, 200));
  upload(bg);
  view_.content = "darkening";
  presenter_->generate_qr();
  ASSERT_TRUE(presenter_->result_image());
  const Image& r = *presenter_->result_image();
  EXPECT_EQ(r.mat.at<cv::Vec3b>(10, 950), cv::Vec3b(76, 76, 76));  // white, times 0.3, truncated
  EXPECT_EQ(r.mat.at<cv::Vec3b>(10, 50), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(r.mat.at<cv::Vec3b>(10, 150), cv::Vec3b(3, 30, 60));  // single precision: 10 x 0.3 is 3
  const auto& p = *presenter_->last_placement();
  const cv::Mat code = r.mat(cv::Rect(p.x, p.y, p.code_width, p.code_height));
  std::vector<cv::Mat> channels;
  // The channels are checked one by one because countNonZero accepts only single-channel matrices.
  cv::split(code, channels);
  for (const auto& ch : channels) EXPECT_EQ(cv::countNonZero((ch != 0) & (ch != 255)), 0);
  // The quiet zone is white all round.
  EXPECT_EQ(code.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(code.at<cv::Vec3b>(p.code_height - 1, p.code_width - 1), cv::Vec3b(255, 255, 255));
  // The result preview: within 200 x 200, sides truncated, nearest-neighbour.
  const Image& shown = view_.pictures.at(QrGeneratorSlot::Result);
  // The longer side of 1000 is scaled by 0.2 to reach 200, which takes 800 to 160.
  EXPECT_EQ(shown.width(), 200);
  EXPECT_EQ(shown.height(), 160);
}

TEST_F(QrGeneratorPresenterTest, RefusalsWarnAndChangeNothing) {
  struct Case {
    const char* name;
    std::string content;
    bool with_background;
    const char* message;
  };
  const Case cases[] = {
      {"the pre-filled text", kQrGeneratorPrefill, true, "请输入二维码内容"},
      {"the pre-filled text with blanks", std::string(" ") + kQrGeneratorPrefill + "\n", true, "请输入二维码内容"},
      {"blanks only", " \t\n ", true, "请输入二维码内容"},
      {"no background", "https://kelvora.example", false, "请先上传背景图片"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new presenter for each case drops the background loaded by the case before. Without it the
    // last case would still find one and never reach its warning. The view and the dialogs are not
    // renewed.
    SetUp();
    if (c.with_background) upload(dual_layer::testing::make_photo(300, 200));
    // Counted after the upload, which adds a status of its own, so that only the refused
    // generation is measured.
    const auto statuses = view_.statuses.size();
    view_.content = c.content;
    presenter_->generate_qr();
    EXPECT_EQ(last_box(), std::make_pair(std::string("警告"), std::string(c.message)));
    EXPECT_EQ(dialogs_.messages().back().message.icon, ui::MessageIcon::Warning);
    EXPECT_FALSE(presenter_->result_image());
    EXPECT_EQ(view_.statuses.size(), statuses);
    EXPECT_TRUE(view_.buttons.empty());
    EXPECT_FALSE(view_.save_enabled);
  }
}

TEST_F(QrGeneratorPresenterTest, AFailedGenerationSaysSoAndKeepsTheEarlierResultSavable) {
  upload(dual_layer::testing::make_photo(600, 400));
  view_.content = "first";
  presenter_->generate_qr();
  const auto earlier = presenter_->result_image();
  ASSERT_TRUE(earlier);
  // The longest code at level H holds 1273 bytes, so the encoder must refuse this text.
  view_.content = std::string(3000, 'x');  // over version 40 at level H
  presenter_->generate_qr();
  const auto [title, text] = last_box();
  EXPECT_EQ(title, "错误");
  EXPECT_EQ(text.rfind("二维码生成失败:\n", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("二维码生成失败:\n").size());
  EXPECT_EQ(view_.statuses.back(), "❌ 二维码生成失败");
  EXPECT_EQ(view_.buttons.back(), std::make_pair(std::string(kQrGeneratorButtonText), true));
  // The button went busy and disabled first and was then restored, so a failure does not leave it
  // locked.
  EXPECT_EQ(view_.buttons[view_.buttons.size() - 2], std::make_pair(std::string(kQrGeneratorBusyText), false));
  // The earlier result stays in place until a new one succeeds, which is why saving may remain
  // enabled. The export below confirms that it can still be written.
  EXPECT_EQ(presenter_->result_image(), earlier);
  EXPECT_TRUE(view_.save_enabled);
  const auto file = dir_ / "kept.png";
  dialogs_.save_answers.push_back(file.string());
  presenter_->export_result();
  EXPECT_EQ(last_box().first, "成功");
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(QrGeneratorPresenterTest, ResultsAtEveryLevelReadBackToTheContent) {
  const std::string content = "Kelvora 二维码 🎭 https://kelvora.example/q?x=1";
  // Even at level L the 52 bytes of content need version 3, which is 444 pixels wide. That exceeds
  // 420, 60 % of the 700-pixel side, so each level is read back from a shrunken code.
  upload(dual_layer::testing::make_photo(900, 700));
  view_.content = content;
  // zbarimg serves as a second, independent reader where it is installed. Elsewhere the built-in
  // reader alone decides.
  const bool zbar = std::filesystem::exists("/usr/bin/zbarimg");
  for (const char* level : {"低 (L)", "中 (M)", "高 (Q)", "最高 (H)"}) {
    SCOPED_TRACE(level);
    view_.level = level;
    presenter_->generate_qr();
    ASSERT_TRUE(presenter_->result_image());
    EXPECT_EQ(decode_qr(*presenter_->result_image()), content);
    if (!zbar) continue;
    const auto file = dir_ / "level.png";
    ASSERT_TRUE(imaging::write_image_file(*presenter_->result_image(), file));
    // The raw option prints the data without a symbology prefix, and the binary setting keeps the
    // bytes from being converted, which matters for the Chinese text and the emoji.
    const auto run = kelvora::testing::run_child({"/usr/bin/zbarimg", "--raw", "-q", "-Sbinary", file.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Trailing line breaks are dropped before the comparison. The content ends in none, so nothing
    // of it is lost.
    std::string out = run.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    EXPECT_EQ(out, content);
  }
}

TEST_F(QrGeneratorPresenterTest, ExportOffersATimedNameWithoutAFolderAndWritesByExtension) {
  presenter_->export_result();
  EXPECT_EQ(last_box(), std::make_pair(std::string("警告"), std::string("没有可导出的结果")));
  upload(dual_layer::testing::make_photo(640, 480));
  view_.content = "export";
  presenter_->generate_qr();
  const auto jpg = dir_ / "code.jpg";
  // The chosen name ends in .jpg although the dialog offers .png by default, so the checks below
  // can tell which of the two decides the format.
  dialogs_.save_answers.push_back(jpg.string());
  presenter_->export_result();
  const auto request = last_file_request("save_file");
  EXPECT_EQ(request.title, "保存二维码图片");
  EXPECT_EQ(request.initial_dir, "");
  EXPECT_EQ(request.default_extension, ".png");
  // The expected stamp is built from the same fake clock that the presenter was given, so the name
  // can be compared exactly.
  EXPECT_EQ(request.initial_file, "二维码_" + file_time_stamp(clock_->wall_time()) + ".png");
  ASSERT_EQ(request.filetypes.size(), 3u);
  EXPECT_EQ(request.filetypes[1].label, "JPEG图片");
  EXPECT_EQ(last_box(), std::make_pair(std::string("成功"), "二维码已保存到:\n" + jpg.string()));
  auto header = imaging::read_image_header_file(jpg);
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(imaging::format_from_extension(jpg), imaging::ImageFormat::JPEG);
  // The header is read from the file's own bytes, so this shows that JPEG data was written and not
  // merely a name ending in .jpg.
  EXPECT_EQ(header->format, imaging::ImageFormat::JPEG);
  // A cancelled dialog does nothing; an extension no encoder knows fails with the box.
  const auto boxes = dialogs_.messages().size();
  // An empty path stands for a cancelled dialog. The box count taken before it shows that neither
  // a success nor an error is reported.
  dialogs_.save_answers.push_back("");
  presenter_->export_result();
  EXPECT_EQ(dialogs_.messages().size(), boxes);
  dialogs_.save_answers.push_back((dir_ / "code.xyz").string());
  presenter_->export_result();
  EXPECT_EQ(last_box().first, "错误");
  EXPECT_EQ(last_box().second.rfind("导出失败:\n", 0), 0u);
}

TEST_F(QrGeneratorPresenterTest, UploadsShowTheirPreviewOrSayWhyNot) {
  upload(dual_layer::testing::make_photo(800, 400), "photos/wide.png");
  // The status names the file alone, without the folder "photos".
  EXPECT_EQ(view_.statuses.back(), "✅ 背景图片已上传: wide.png");
  EXPECT_EQ(view_.pictures.at(QrGeneratorSlot::Background).width(), 200);
  EXPECT_EQ(view_.pictures.at(QrGeneratorSlot::Background).height(), 100);
  // A strip that would shrink to no rows: the label says the preview failed.
  upload(Image::create(Mode::RGB, 1000, 1), "strip.png");
  EXPECT_EQ(view_.texts.at(QrGeneratorSlot::Background), "背景图片\n预览失败");
  // A failed preview does not reject the picture: 1000x1 scaled by 0.2 leaves no row to show, yet
  // the background is stored at its full size.
  ASSERT_TRUE(presenter_->background_image());
  EXPECT_EQ(presenter_->background_image()->height(), 1);
  // A file that cannot be opened keeps the earlier background.
  const auto kept = presenter_->background_image();
  // The dialog returns a path, so this is not a cancel. The failure comes from opening the file,
  // and the message must carry that cause.
  dialogs_.file_answers.push_back({(dir_ / "missing.png").string()});
  presenter_->upload_background();
  EXPECT_EQ(last_box(), std::make_pair(std::string("错误"), "背景图片上传失败:\n无法打开图像文件: " + services::failure_words(services::FileFailure::NotFound)));
  EXPECT_EQ(presenter_->background_image(), kept);
  EXPECT_EQ(last_file_request("open_files").title, "选择背景图片");
}
