// The dual-background module's handlers without a toolkit: a recording view,
// the scripted dialog service, a manual timer host and fake clock behind the
// debounce, and a pool stand-in that runs the work at once (the threaded
// road is tested in dual_layer_tsan).
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "services/files/failure_words.hpp"
#include "core/clock.hpp"
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "imaging/png_writer.hpp"
#include "support/temp_dir.hpp"
#include "tools/dual_layer/core/dual_layer_fixtures.hpp"
#include "tools/dual_layer/core/phantom_qr_presenter.hpp"
#include "tools/dual_layer/core/phantom_tank.hpp"
#include "tools/dual_layer/core/phantom_tank_fakes.hpp"
#include "tools/dual_layer/core/phantom_tank_presenter.hpp"
#include "tools/dual_layer/core/picker_load.hpp"
#include "tools/dual_layer/core/tool_dialogs.hpp"
#include "ui/dialogs/dialog_service.hpp"

using namespace kelvora;
using namespace kelvora::dual_layer;
using imaging::Image;
using imaging::Mode;
using dual_layer::testing::RecordingTankView;

namespace {

// Runs the presenter on one thread. Submitted work runs at once, while the debounce waits for the
// test to advance the manual timers. Two switches, pool_available_ and forced_outcome_, make the
// pool refuse work or answer with a prepared outcome.
class PhantomTankPresenterTest : public ::testing::Test {
 protected:
  void SetUp() override { make(); }

  void make() {
    presenter_.reset();
    PhantomTankServices s;
    s.dialogs = &dialogs_;
    s.clock = clock_;
    s.save_folder = [this] { return dir_.path().string(); };
    // Delayed calls hang on the manual timers, so a debounced press does nothing until a test
    // advances them.
    s.scheduler = std::make_shared<services::CallbackScheduler>(timers_);
    // Has three ways out: refuse, hand back the prepared outcome without running the work, or run
    // the work. The id is noted first, so a refused task is listed too.
    s.submit = [this](const std::string& id, PhantomTankServices::Work work, PhantomTankServices::Done done) {
      submitted_ids_.push_back(id);
      if (!pool_available_) return false;
      // Applies to whatever is submitted, loads and saves included. Set it only after the uploads,
      // since a load would otherwise receive a generation's outcome.
      if (forced_outcome_) {
        done(std::any(*forced_outcome_));
        return true;
      }
      done(work());
      return true;
    };
    s.to_ui = [](std::function<void()> fn) { fn(); };
    // The loader shares the same submit, so picture loads also leave an id in submitted_ids_ and
    // obey both switches. It has to be built before the services are moved away.
    s.load_picture = dual_layer::testing::load_through_picker(s.submit, s.to_ui, kPhantomTankLoadTaskId);
    presenter_ = std::make_unique<PhantomTankPresenter>(view_, std::move(s));
  }

  // Goes the way a user does: a file on disk, a chosen path, then the light or dark handler. A
  // failed write ends this helper, not the test that called it.
  void upload(bool light, const Image& picture, const std::string& name) {
    const auto file = dir_.path() / name;
    ASSERT_TRUE(imaging::write_png_file(picture, file));
    dialogs_.file_answers.push_back({file.string()});
    // The size before the upload shows whether exactly one task was added. Only then, and only if
    // it is a load, is its id removed, so a test that expects an empty list or a single generation
    // is not disturbed.
    const auto before = submitted_ids_.size();
    light ? presenter_->upload_light() : presenter_->upload_dark();
    // The picture is read through the pool; the tests count the generations and saves.
    if (submitted_ids_.size() == before + 1 && submitted_ids_.back() == kPhantomTankLoadTaskId)
      submitted_ids_.pop_back();
  }
  void upload_both(const Image& light, const Image& dark) {
    upload(true, light, "light.png");
    upload(false, dark, "dark.png");
  }

  // Gives two empty strings when no box has been shown.
  std::pair<std::string, std::string> last_box() const {
    auto m = dialogs_.messages();
    if (m.empty()) return {};
    return {m.back().message.title, m.back().message.message};
  }

  kelvora::testing::TempDir dir_;
  RecordingTankView view_;
  ui::ScriptedDialogService dialogs_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Built from clock_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  std::shared_ptr<ManualTimerHost> timers_ = std::make_shared<ManualTimerHost>(clock_);
  std::vector<std::string> submitted_ids_;
  bool pool_available_ = true;
  std::optional<PhantomTankOutcome> forced_outcome_;
  // Last in the class and so destroyed first, before the view, the dialogs and the timers it works
  // with.
  std::unique_ptr<PhantomTankPresenter> presenter_;
};

}  // namespace

TEST(PhantomTankTexts, TheStatusTextSaysWhatIsLoadedAndWhatComesNext) {
  struct Case {
    bool light, dark;
    const char* text;
  };
  // Two flags give four combinations, and all four are listed. The second line of the text names
  // what is still to be done.
  const Case cases[] = {
      {false, false, "❌ 亮色图片 ❌ 暗色图片\n请上传两张图片"},
      {true, false, "✅ 亮色图片 ❌ 暗色图片\n请上传暗色图片"},
      {false, true, "❌ 亮色图片 ✅ 暗色图片\n请上传亮色图片"},
      {true, true, "✅ 亮色图片 ✅ 暗色图片\n准备生成双背景图像"},
  };
  for (const auto& c : cases) EXPECT_EQ(phantom_tank_status_text(c.light, c.dark), c.text);
}

TEST(PhantomTankTexts, WellKnownSizesCarryTheirLabelInTheFileName) {
  struct Case {
    int w, h;
    const char* size_info;
  };
  // The label depends on width and height in that order: 1920x1080 gets 1080P, while the same
  // picture upright, 1080x1920, gets none, just like the unlisted 1000x600.
  const Case cases[] = {
      {1920, 1080, "1920x1080_1080P"}, {1280, 720, "1280x720_720P"},   {800, 600, "800x600_SVGA"},
      {640, 480, "640x480_VGA"},       {1024, 768, "1024x768_XGA"},    {1366, 768, "1366x768_WXGA"},
      {1600, 900, "1600x900_HD+"},     {2560, 1440, "2560x1440_2K"},   {3840, 2160, "3840x2160_4K"},
      {1080, 1920, "1080x1920"},       {1000, 600, "1000x600"},
  };
  // One fixed time goes into both the name and the expected stamp, so the time zone of the machine
  // does not matter.
  const double t = 1.7e9;
  for (const auto& c : cases)
    EXPECT_EQ(phantom_tank_filename(c.w, c.h, t),
              "双背景图像_" + std::string(c.size_info) + "_" + file_time_stamp(t) + ".png");
}

TEST_F(PhantomTankPresenterTest, UploadsShowTheirPictureAndEnableGenerationOnlyWithBoth) {
  EXPECT_EQ(presenter_->status_text(), "等待上传图片...");
  upload(true, dual_layer::testing::make_photo(400, 300), "light.png");
  // The 400x300 photo is fitted to 200 wide, and 300 * 200 / 400 = 150 high.
  EXPECT_EQ(view_.pictures.at(TankSlot::Light).width(), 200);
  EXPECT_EQ(view_.pictures.at(TankSlot::Light).height(), 150);
  EXPECT_EQ(view_.button_texts.at(TankButton::UploadLight), "✅ 亮色图片已选择");
  EXPECT_EQ(view_.status_bar.back(), "亮色图片已加载");
  EXPECT_EQ(view_.status_texts.back(), "✅ 亮色图片 ❌ 暗色图片\n请上传暗色图片");
  // The recording view starts with this button off, so the check shows that one picture alone did
  // not switch it on.
  EXPECT_FALSE(view_.enabled.at(TankButton::Generate));
  EXPECT_EQ(dialogs_.records.back().file.title, "选择亮色图片");
  EXPECT_EQ(dialogs_.records.back().file.filetypes.size(), 4u);
  // A grey picture this time, where the light one was in colour: both kinds are accepted.
  upload(false, dual_layer::testing::make_ramp(100, 100), "dark.png");
  EXPECT_EQ(view_.button_texts.at(TankButton::UploadDark), "✅ 暗色图片已选择");
  EXPECT_EQ(view_.status_bar.back(), "暗色图片已加载");
  EXPECT_TRUE(view_.enabled.at(TankButton::Generate));
  // A file that cannot be opened: the reason in the user's words.
  const auto kept = presenter_->dark_image();
  // No file of this name was ever written, so the dialog succeeds and the reading fails.
  dialogs_.file_answers.push_back({(dir_.path() / "missing.png").string()});
  presenter_->upload_dark();
  EXPECT_EQ(last_box(), std::make_pair(std::string("错误"), "加载暗色图片失败: 无法打开图像文件: " + services::failure_words(services::FileFailure::NotFound)));
  // The very same picture object is still there: a failed load does not cost the user the one
  // loaded before.
  EXPECT_EQ(presenter_->dark_image(), kept);
}

// The presses fall at 0, 200 and 400 ms, and each starts the half second again. Nothing has run at
// 899 ms and the one generation starts at 900. A timer that counted from the first press would
// have fired at 500.
TEST_F(PhantomTankPresenterTest, ThreePressesWithinHalfASecondGiveOneGeneration) {
  upload_both(dual_layer::testing::make_photo(160, 120), dual_layer::testing::make_ramp(160, 120));
  presenter_->press_generate();
  timers_->advance(200);
  presenter_->press_generate();
  timers_->advance(200);
  presenter_->press_generate();
  timers_->advance(499);
  EXPECT_EQ(presenter_->generations_started(), 0);
  EXPECT_TRUE(submitted_ids_.empty());
  timers_->advance(1);
  EXPECT_EQ(presenter_->generations_started(), 1);
  // The two uploads went through the same pool, but upload() took their ids out, so one generation
  // is all that is listed.
  EXPECT_EQ(submitted_ids_, std::vector<std::string>{"phantom_tank_generation"});
  // Waits far beyond the half second, so a leftover timer from the first two presses would show up
  // as a second generation.
  timers_->advance(2000);
  EXPECT_EQ(presenter_->generations_started(), 1);
  EXPECT_TRUE(presenter_->result_image());
  // A press after the presenter is gone never runs.
  presenter_->press_generate();
  // The press just before has left a timer waiting. Destroying the presenter must cancel it, or
  // the callback would run on a dead object.
  presenter_.reset();
  timers_->advance(1000);
  EXPECT_EQ(submitted_ids_.size(), 1u);
}

// The square is centred without scaling: (1920 - 1080) / 2 = 420, so it covers columns 420 to 1499
// and white fills the rest.
TEST_F(PhantomTankPresenterTest, AWideLightAndASquareDarkGiveAFullHdResultWithTheDarkPictureCentredOnWhite) {
  const Image dark = Image::create(Mode::L, 1080, 1080, cv::Scalar(100));
  upload_both(dual_layer::testing::make_photo(1920, 1080), dark);
  // Calls the generation directly, without the debounce, so no timer has to be advanced.
  presenter_->start_generation();
  ASSERT_TRUE(presenter_->result_image());
  const Image& result = *presenter_->result_image();
  EXPECT_EQ(result.mode, Mode::LA);
  EXPECT_EQ(result.width(), 1920);
  EXPECT_EQ(result.height(), 1080);
  // On black the dark side shows: its own grey halved in the middle, white (halved) beside it.
  const Image on_black = shown_over_page(result, 0);
  // The columns sit on both sides of each border, 419 against 420 and 1499 against 1500, so a
  // shift of one pixel is caught. White gives 255 / 2 = 127 and the grey gives 100 / 2 = 50, with
  // one level allowed for rounding.
  for (int x : {0, 419, 1500, 1919}) EXPECT_NEAR(on_black.mat.at<uint8_t>(540, x), 127, 1) << x;
  for (int x : {420, 960, 1499}) EXPECT_NEAR(on_black.mat.at<uint8_t>(540, x), 50, 1) << x;
  EXPECT_NE(presenter_->generate_filename().find("双背景图像_1920x1080_1080P_"), std::string::npos);
  // The cards, the buttons and the two status lines.
  EXPECT_EQ(view_.pictures.at(TankSlot::Result).width(), 150);
  // 1080 * 150 / 1920 = 84.375, which becomes 84.
  EXPECT_EQ(view_.pictures.at(TankSlot::ResultOnWhite).height(), 84);
  EXPECT_EQ(view_.pictures.at(TankSlot::ResultOnBlack).width(), 150);
  EXPECT_EQ(view_.button_texts.at(TankButton::Generate), "🎭 生成双背景图像");
  EXPECT_TRUE(view_.enabled.at(TankButton::Generate));
  EXPECT_TRUE(view_.enabled.at(TankButton::Save));
  EXPECT_EQ(view_.status_texts.back(), "✅ 双背景图像生成完成\n可以保存结果图片\n同时显示三种预览效果");
  EXPECT_EQ(view_.status_bar.back(), "就绪");
  // Although the work ran inside the call, the busy message was still set before it and the ready
  // message after it.
  EXPECT_EQ(view_.status_bar[view_.status_bar.size() - 2], "正在生成双背景图像...");
}

TEST_F(PhantomTankPresenterTest, AJpegSaveHoldsTheWhiteCardsPictureAtFullSizeAndAPngKeepsTheAlpha) {
  upload_both(dual_layer::testing::make_photo(640, 480), dual_layer::testing::make_ramp(500, 400));
  presenter_->start_generation();
  ASSERT_TRUE(presenter_->result_image());
  // Made from the result in memory at full size, as the reference for the saved JPEG.
  const Image on_white = shown_over_page(*presenter_->result_image(), 255);

  const auto jpg = dir_ / "result.jpg";
  dialogs_.save_answers.push_back(jpg.string());
  presenter_->save_result();
  EXPECT_EQ(last_box(), std::make_pair(std::string("成功"), "双背景图像已保存到:\n" + jpg.string()));
  // Next to last, because the success box is recorded after the save dialog. The reference is used
  // up before the second save adds more records.
  const auto& request = dialogs_.records[dialogs_.records.size() - 2].file;
  EXPECT_EQ(request.title, "保存双背景图像");
  EXPECT_EQ(request.initial_dir, dir_.path().string());
  // The proposed name ends in .png even though this save goes to a .jpg: the format follows the
  // path the user picks.
  EXPECT_EQ(request.initial_file, "双背景图像_640x480_VGA_" + file_time_stamp(clock_->wall_time()) + ".png");
  EXPECT_EQ(request.default_extension, ".png");
  auto saved = imaging::decode_image_file(jpg);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->width(), 640);
  ASSERT_EQ(saved->height(), 480);
  // The difference needs two pictures of the same type, so the decoded file is brought down to one
  // grey channel first.
  const Image saved_grey = as_grey(*saved);
  cv::Mat diff;
  cv::absdiff(saved_grey.mat, on_white.mat, diff);
  EXPECT_LT(cv::mean(diff)[0], 2.0);  // JPEG's own error only

  const auto png = dir_ / "result.PNG";
  dialogs_.save_answers.push_back(png.string());
  presenter_->save_result();
  auto kept = imaging::decode_image_file(png);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->mode, Mode::LA);
  // The largest difference over grey and alpha is 0, so the PNG loses nothing. The upper-case
  // ending was recognised as well.
  EXPECT_EQ(cv::norm(kept->mat, presenter_->result_image()->mat, cv::NORM_INF), 0.0);
}

TEST_F(PhantomTankPresenterTest, ClearingForgetsEverythingAndDisablesSaving) {
  upload_both(dual_layer::testing::make_photo(300, 200), dual_layer::testing::make_ramp(300, 200));
  presenter_->start_generation();
  // Makes sure that saving was possible beforehand. Without this, the disabled button after
  // clear() would prove nothing.
  ASSERT_TRUE(view_.enabled.at(TankButton::Save));
  presenter_->clear();
  EXPECT_FALSE(presenter_->light_image());
  EXPECT_FALSE(presenter_->dark_image());
  EXPECT_FALSE(presenter_->result_image());
  EXPECT_FALSE(view_.enabled.at(TankButton::Save));
  EXPECT_FALSE(view_.enabled.at(TankButton::Generate));
  EXPECT_EQ(view_.texts.at(TankSlot::Light), "未选择图片\n\n点击右侧上传按钮\n选择亮色图片");
  EXPECT_EQ(view_.texts.at(TankSlot::Result), "等待生成\n双背景图像");
  EXPECT_EQ(view_.button_texts.at(TankButton::UploadLight), "📷 上传亮色图片");
  EXPECT_EQ(view_.status_texts.back(), "❌ 亮色图片 ❌ 暗色图片\n请上传两张图片");
  EXPECT_EQ(view_.status_bar.back(), "已清空所有内容");
  // The handler is called although its button is off: it has to refuse by itself rather than rely
  // on the view.
  presenter_->save_result();
  EXPECT_EQ(last_box(), std::make_pair(std::string("警告"), std::string("没有可保存的结果图片")));
}

TEST_F(PhantomTankPresenterTest, RefusalsAndFailuresRestoreTheButton) {
  // Nothing is loaded yet, so this is refused with a warning before any work reaches the pool.
  presenter_->start_generation();
  EXPECT_EQ(last_box(), std::make_pair(std::string("警告"), std::string("请先上传亮色和暗色图片")));
  EXPECT_TRUE(submitted_ids_.empty());
  upload_both(dual_layer::testing::make_photo(120, 90), dual_layer::testing::make_ramp(120, 90));
  // A null result with a reason is how a failed generation reports back. It is set after the
  // uploads, which need the real work to run.
  forced_outcome_ = PhantomTankOutcome{nullptr, "图片尺寸统一失败: 亮图(1, 1) != 暗图(2, 2)"};
  presenter_->start_generation();
  // The user sees a general message; the reason with the two sizes does not appear in the box.
  EXPECT_EQ(last_box(), std::make_pair(std::string("错误"), std::string("双背景图像生成失败")));
  EXPECT_FALSE(presenter_->result_image());
  EXPECT_EQ(view_.button_texts.at(TankButton::Generate), "🎭 生成双背景图像");
  // Both pictures are still loaded, so another try is allowed. Saving stays off because there is
  // no result.
  EXPECT_TRUE(view_.enabled.at(TankButton::Generate));
  EXPECT_FALSE(view_.enabled.at(TankButton::Save));
  // Without the pool the press generates at once, here.
  forced_outcome_.reset();
  // The submit now answers false and never calls done, so the result checked below can only come
  // from the presenter doing the work itself.
  pool_available_ = false;
  presenter_->start_generation();
  EXPECT_TRUE(presenter_->result_image());
}

TEST(PhantomTankCompute, MismatchedPicturesAreMadeOneSizeAndAnEmptyOneFails) {
  // Each side takes the larger of the two: max(100, 50) by max(50, 100) gives 100x100.
  auto ok = compute_phantom_tank(dual_layer::testing::make_photo(100, 50), dual_layer::testing::make_ramp(50, 100));
  ASSERT_TRUE(ok.result);
  EXPECT_EQ(ok.result->width(), 100);
  EXPECT_EQ(ok.result->height(), 100);
  EXPECT_TRUE(ok.failure.empty());
  // An empty picture comes back as a failure text with no result, not as an exception out of the
  // call.
  auto failed = compute_phantom_tank(Image(), dual_layer::testing::make_ramp(50, 100));
  EXPECT_FALSE(failed.result);
  EXPECT_FALSE(failed.failure.empty());
}

TEST_F(PhantomTankPresenterTest, ThePageCardsAreTheSavedFileLaidOnWhiteAndOnBlack) {
  // A plain light picture over a sharp black-and-white dark one: on white no
  // trace of the dark picture may show.
  Image squares = Image::create(Mode::L, 960, 576, cv::Scalar(255));
  // Draws a checkerboard of 24-pixel squares. Rows start at x = 0 and x = 24 in turn and step by
  // 48, so the last square of a shifted row covers 936 to 959 and stays inside the picture.
  for (int y = 0; y < 576; y += 24)
    for (int x = (y / 24) % 2 * 24; x < 960; x += 48) squares.mat(cv::Rect(x, y, 24, 24)).setTo(0);
  // Both pictures are 960x576, so neither padding nor scaling takes part in what is compared.
  upload_both(Image::create(Mode::L, 960, 576, cv::Scalar(100)), squares);
  presenter_->start_generation();
  ASSERT_TRUE(presenter_->result_image());
  // Grey 100 becomes 50 + 128 = 178 across the whole card. The checkerboard has the strongest
  // contrast there is, so a leak would be plain to see.
  EXPECT_TRUE(dual_layer::testing::plain_grey(view_.pictures.at(TankSlot::ResultOnWhite), (100 >> 1) + 128));

  const auto saved = dir_ / "saved.png";
  dialogs_.save_answers.push_back(saved.string());
  presenter_->save_result();
  // Both cards are compared with the file read back from disk, once on page 255 and once on page
  // 0, and must match exactly. Both use the smooth fit, unlike the QR tool, whose dark card is
  // made crisp.
  for (const auto& [slot, page] : {std::pair{TankSlot::ResultOnWhite, uint8_t(255)}, std::pair{TankSlot::ResultOnBlack, uint8_t(0)}})
    EXPECT_TRUE(dual_layer::testing::shows_saved_file_on_page(view_.pictures.at(slot), saved, page,
                                                              kTankResultPreviewWidth, kTankResultPreviewHeight, false))
        << (page ? "white" : "black");
}
