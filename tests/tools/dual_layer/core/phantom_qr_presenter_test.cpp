// The dual-layer tool's handlers without a toolkit: a fake view, the scripted
// dialog service, a fake clock. Every refusal and failure leaves the tool's
// pictures as they were.
#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <fstream>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "services/files/failure_words.hpp"
#include "core/clock.hpp"
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "support/temp_dir.hpp"
#include "tools/dual_layer/core/dual_layer_fixtures.hpp"
#include "tools/dual_layer/core/phantom_qr_presenter.hpp"
#include "tools/dual_layer/core/phantom_tank.hpp"
#include "tools/dual_layer/core/picker_load.hpp"
#include "ui/dialogs/dialog_service.hpp"

using namespace kelvora;
using namespace kelvora::dual_layer;
using imaging::Image;
using imaging::Mode;

namespace {

// Stores what the handlers tell it, so a test can read it back. A test writes content, level, box
// and border as a user would type them. A slot shows either a picture or words: setting one takes
// the other away.
class FakeView final : public PhantomQrView {
 public:
  std::string content, count = "0 字符", level = "最高 (H)", box = "12", border = "4";
  std::map<PreviewSlot, Image> pictures;
  std::map<PreviewSlot, std::string> texts;
  std::vector<std::string> statuses;
  bool fail_previews = false;

  std::string qr_content() const override { return content; }
  void set_char_count(const std::string& text) override { count = text; }
  std::string level_text() const override { return level; }
  std::string box_size_text() const override { return box; }
  std::string border_text() const override { return border; }
  void show_preview(PreviewSlot slot, const Image& picture) override {
    // Throws before anything is recorded, so a failed preview leaves the slot's earlier picture
    // and words as they were.
    if (fail_previews) throw std::runtime_error("no room");
    pictures[slot] = picture;
    texts[slot] = "";
  }
  void show_preview_text(PreviewSlot slot, const std::string& text) override {
    pictures.erase(slot);
    texts[slot] = text;
  }
  void set_status(const std::string& text) override { statuses.push_back(text); }
};

// Splits at newlines and drops them. A newline at the very end adds no empty line and an empty
// text gives no lines, so the size of the result is the number of status lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The tool's pictures and QR state, to compare before and after a refusal.
struct Snapshot {
  // These are addresses, not pixels: rebuilding an equal picture counts as a change. They keep
  // nothing alive, so a snapshot means something only while the presenter or the test still holds
  // the pictures.
  const void *bg, *qr, *result;
  bool generated;
  std::string content;
  std::optional<QrSpec> spec;
  bool operator==(const Snapshot&) const = default;
};

// Runs one presenter on the fake view, the scripted dialogs and a fake clock. Work and UI
// callbacks run inside the call that hands them over, so a handler's outcome can be checked on the
// next line without waiting.
class PhantomQrPresenterTest : public ::testing::Test {
 protected:
  void SetUp() override { make(); }

  // Replaces the presenter and fills in the services the caller left empty, except the encoder and
  // the reader: those pass through as given, so a test can take one away. The view and the dialog
  // records outlive a second call, so a test that counts records has to clear them first.
  void make(PhantomQrServices services = {}) {
    services.dialogs = &dialogs_;
    if (!services.clock) services.clock = clock_;
    if (!services.save_folder) services.save_folder = [this] { return dir_.path().string(); };
    // The work runs at once where it is handed over (the threads tests run it on workers).
    if (!services.submit)
      services.submit = [](const std::string&, WorkerTask work, WorkerDone done) {
        // The outcome reaches the presenter before submit returns, which is earlier than a real
        // worker would manage.
        done(work());
        return true;
      };
    // The loader below is built from submit and to_ui, so both must be filled in before it, and
    // all of it before the services are moved into the presenter.
    if (!services.to_ui) services.to_ui = [](std::function<void()> fn) { fn(); };
    if (!services.load_picture)
      services.load_picture = dual_layer::testing::load_through_picker(services.submit, services.to_ui, kPhantomQrLoadTaskId);
    presenter_ = std::make_unique<PhantomQrPresenter>(view_, std::move(services));
  }

  Snapshot snapshot() const {
    const auto& p = *presenter_;
    return {p.bg_image().get(), p.qr_image().get(), p.result_image().get(), p.qr_is_generated(),
            p.qr_content_value(), p.qr_spec()};
  }

  // EXPECT is used because a fatal assertion cannot stand in a function that returns a value. The
  // low compression only saves time: PNG is lossless at each level, so the pixels read back equal.
  std::filesystem::path write(const std::string& name, const Image& image) {
    const auto path = dir_ / name;
    imaging::EncodeOptions fast;
    fast.png_compression = 1;
    EXPECT_TRUE(imaging::write_image_file(image, path, fast));
    return path;
  }

  // Loads a background and a generated code through the dialogs.
  void prepare(const std::string& content = "Kelvora 🎭 双层", int w = 1000, int h = 600) {
    // The answer has to be queued before the upload that takes it. A failed ASSERT further down
    // ends this helper only, not the test that called it.
    dialogs_.file_answers.push_back({write("bg.png", dual_layer::testing::make_photo(w, h)).string()});
    presenter_->upload_background();
    view_.content = content;
    presenter_->generate_qr();
    ASSERT_TRUE(presenter_->bg_image());
    ASSERT_TRUE(presenter_->qr_image());
  }

  // The last message box: title and text.
  std::pair<std::string, std::string> last_box() const {
    // Two empty strings stand for "no box yet", so a comparison fails cleanly instead of reading
    // the back of an empty list.
    auto m = dialogs_.messages();
    if (m.empty()) return {};
    return {m.back().message.title, m.back().message.message};
  }

  kelvora::testing::TempDir dir_;
  FakeView view_;
  ui::ScriptedDialogService dialogs_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Declared last and so destroyed first, while the view, the dialogs and the clock it was built
  // on still exist.
  std::unique_ptr<PhantomQrPresenter> presenter_;
};

}  // namespace

// Here the code is made before the background is loaded; prepare() does it the other way round, so
// the tool is exercised in both orders.
TEST_F(PhantomQrPresenterTest, MainRoadFromContentToFourStatusLines) {
  // Two spaces, a letter, an emoji, a Chinese character, a space and a newline are 7 code points.
  // Counted as UTF-8 bytes they would be 12, so a byte count fails here.
  view_.content = "  a🎭中 \n";
  presenter_->on_qr_content_changed();
  EXPECT_EQ(view_.count, "7 字符");  // the count takes the box as it is
  view_.content = "Kelvora QR";
  presenter_->generate_qr();
  EXPECT_EQ(view_.count, "10 字符");
  ASSERT_TRUE(presenter_->qr_image());
  EXPECT_TRUE(presenter_->qr_is_generated());
  EXPECT_EQ(presenter_->qr_content_value(), "Kelvora QR");
  // Lower-case letters need byte mode, where level H fits 7 bytes into 21 modules a side and 14
  // bytes into the next size. The 10 bytes typed here therefore give 25 modules.
  EXPECT_EQ(presenter_->qr_spec(), (QrSpec{dual_layer::QrErrorLevel::H, 12, 4, 25}));
  EXPECT_EQ(view_.statuses.back(), "二维码生成成功：25x25模块，H级纠错，静区4格");
  // The code preview: nearest-neighbour, within 220 x 220, only black and white.
  const Image& code_preview = view_.pictures.at(PreviewSlot::Qr);
  EXPECT_EQ(code_preview.width(), 220);
  // Counts the pixels that are neither 0 nor 255. A smoothing resize would leave greys along the
  // module edges.
  EXPECT_EQ(cv::countNonZero((code_preview.mat != 0) & (code_preview.mat != 255)), 0);

  dialogs_.file_answers.push_back({write("my background.png", dual_layer::testing::make_photo(1000, 600)).string()});
  presenter_->upload_background();
  // The file dialog is still the last record, which also shows that a successful load opens no
  // message box after it.
  ASSERT_EQ(dialogs_.records.back().kind, "open_files");
  EXPECT_EQ(dialogs_.records.back().file.title, "选择背景图片");
  EXPECT_EQ(dialogs_.records.back().file.filetypes,
            (ui::FileTypes{{"图片文件", {"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.gif", "*.tiff"}}, {"所有文件", {"*.*"}}}));
  EXPECT_EQ(view_.statuses.back(), "已加载背景: my background.png");
  ASSERT_TRUE(presenter_->bg_image());
  EXPECT_EQ(presenter_->bg_image()->mode, Mode::RGB);
  EXPECT_EQ(view_.pictures.at(PreviewSlot::Background).width(), 220);
  // The long side fills the 220 pixels and the shape is kept: 600 * 220 / 1000 = 132.
  EXPECT_EQ(view_.pictures.at(PreviewSlot::Background).height(), 132);

  presenter_->generate_phantom_qr();
  ASSERT_TRUE(presenter_->result_image());
  EXPECT_EQ(presenter_->result_image()->mode, Mode::LA);
  EXPECT_EQ(presenter_->result_image()->width(), 1000);
  EXPECT_EQ(presenter_->result_image()->height(), 600);
  const auto lines = lines_of(view_.statuses.back());
  // Fatal, because the lines are indexed up to 3 right after.
  ASSERT_EQ(lines.size(), 4u) << view_.statuses.back();
  EXPECT_EQ(lines[0], "双层二维码生成完成，用时 0.00s");  // the fake clock stands still
  EXPECT_EQ(lines[1], "同时显示三种预览效果");
  EXPECT_EQ(lines[2], "扫码尺寸检查通过：每个模块约 14.2 像素");
  EXPECT_EQ(lines[3], "扫码预检通过");
  for (auto slot : {PreviewSlot::Result, PreviewSlot::ResultOnWhite, PreviewSlot::ResultOnBlack}) {
    const Image& p = view_.pictures.at(slot);
    // Fitted like the cards above: 1000 becomes 150, and 600 * 150 / 1000 = 90. The empty text
    // means that a picture was the last thing shown in the slot.
    EXPECT_EQ(p.width(), 150);
    EXPECT_EQ(p.height(), 90);
    EXPECT_EQ(view_.texts.at(slot), "");
  }
  EXPECT_EQ(view_.pictures.at(PreviewSlot::Result).mode, Mode::LA);
  EXPECT_TRUE(dialogs_.messages().empty());
}

TEST_F(PhantomQrPresenterTest, WithoutAReaderTheStatusHasThreeLines) {
  PhantomQrServices no_reader;
  // An empty maker switches reading off. Left alone, the services bring a reader of their own,
  // which is where the fourth line of the main road comes from.
  no_reader.reader = QrReaderMaker();
  make(no_reader);
  prepare();
  presenter_->generate_phantom_qr();
  const auto lines = lines_of(view_.statuses.back());
  ASSERT_EQ(lines.size(), 3u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // size check stays; the line that goes missing is the scan precheck.
  EXPECT_EQ(lines[2].rfind("扫码尺寸检查通过", 0), 0u);
}

// All cases run on one presenter that already holds a background, a code and a result. A handler
// that clears or replaces something before it is sure of success shows up as a changed snapshot.
TEST_F(PhantomQrPresenterTest, RefusalsLeaveTheStateAsItWas) {
  struct Case {
    const char* name;
    std::function<void()> setup;  // after the tool holds a background, a code and a result
    std::function<void()> act;
    // The text is compared as a prefix, so a case can leave out a tail such as the system's reason
    // for a failed save.
    std::string title, text;
  };
  // Only 3 million pixels in all: it is the side of 30000, over the limit of 20000, that gets it
  // refused.
  const auto big = write("wide.png", Image::create(Mode::L, 30000, 100, cv::Scalar(200)));
  const auto not_a_picture = dir_ / "notes.png";
  {
    std::ofstream(not_a_picture) << "just text";
  }
  // An ordinary file where the save path needs a folder. Nothing can be created beneath it,
  // whatever rights the test runs with.
  std::ofstream(dir_ / "a_file") << "x";
  // The setups run inside the loop, after prepare(), and each scripted answer is used up by its
  // own act. The 1300 bytes are just above 1273, the most a QR code holds in byte mode at level H.
  const Case cases[] = {
      {"empty content", [&] { view_.content = " \n\t "; }, [&] { presenter_->generate_qr(); }, "提示",
       "请先输入二维码内容"},
      {"content too long", [&] { view_.content = std::string(1300, 'x'); }, [&] { presenter_->generate_qr(); }, "错误",
       "生成二维码失败:\n内容过长：1300 字节超出H级纠错的二维码容量"},
      {"background over the side limit", [&] { dialogs_.file_answers.push_back({big.string()}); },
       [&] { presenter_->upload_background(); }, "错误",
       "加载背景失败:\n图像单边尺寸过大（30000×100，单边上限 20000 像素）"},
      {"QR picture that is no picture", [&] { dialogs_.file_answers.push_back({not_a_picture.string()}); },
       [&] { presenter_->upload_qr(); }, "错误", "加载二维码/图片失败:\n无法打开图像文件: " + services::failure_words(services::FileFailure::NotAPicture)},
      {"unwritable folder", [&] { dialogs_.save_answers.push_back((dir_ / "a_file" / "out.png").string()); },
       [&] { presenter_->save_result(); }, "错误", "保存失败:\n"},
      {"unknown extension", [&] { dialogs_.save_answers.push_back((dir_ / "out.xyz").string()); },
       [&] { presenter_->save_result(); }, "错误", "保存失败:\n"},
  };
  prepare();
  presenter_->generate_phantom_qr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken afresh for each case, so a change made by one is not blamed on the next.
    const Snapshot before = snapshot();
    c.setup();
    c.act();
    EXPECT_EQ(snapshot(), before);
    const auto [title, text] = last_box();
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
  }
  // Before anything is loaded.
  make();
  // make() keeps the dialog records, which still hold the boxes from the loop. Clearing them lets
  // the final count of 2 cover just the two refusals below.
  dialogs_.records.clear();
  presenter_->generate_phantom_qr();
  EXPECT_EQ(last_box(), std::make_pair(std::string("提示"), std::string("请先准备背景与二维码")));
  presenter_->save_result();
  EXPECT_EQ(last_box(), std::make_pair(std::string("提示"), std::string("没有可保存的结果")));
  // The view still holds the 1300 characters of an earlier case, yet the presenter reports no
  // content: text waiting in the box does not count as a code's content.
  EXPECT_EQ(snapshot(), (Snapshot{nullptr, nullptr, nullptr, false, "", std::nullopt}));
  // Cancelled dialogs do nothing at all.
  presenter_->upload_background();
  presenter_->upload_qr();
  // No answers are left in the queue, so both dialogs come back as cancelled and the count stays
  // at the two refusals.
  EXPECT_EQ(dialogs_.messages().size(), 2u);
}

TEST_F(PhantomQrPresenterTest, WithoutTheEncoderTheUserIsToldWhatIsMissing) {
  PhantomQrServices no_encoder;
  // make() has no fallback for the encoder, so the null reaches the presenter.
  no_encoder.encoder = nullptr;
  make(no_encoder);
  view_.content = "hello";
  presenter_->generate_qr();
  EXPECT_EQ(last_box().first, "缺少依赖");
  EXPECT_NE(last_box().second.find("libqrencode"), std::string::npos);
  EXPECT_FALSE(presenter_->qr_image());
}

TEST_F(PhantomQrPresenterTest, SavesAPngWithAlphaOrThePictureOnWhite) {
  prepare();
  presenter_->generate_phantom_qr();
  const auto result = presenter_->result_image();
  ASSERT_TRUE(result);

  // The upper-case ending checks that the format is chosen without regard to case.
  dialogs_.save_answers.push_back((dir_ / "result.PNG").string());
  presenter_->save_result();
  // With fewer than two records, size() - 2 would wrap round to a huge index. The save dialog is
  // next to last because the success box follows it.
  ASSERT_GE(dialogs_.records.size(), 2u);
  ASSERT_EQ(dialogs_.records[dialogs_.records.size() - 2].kind, "save_file");
  const auto request = dialogs_.records[dialogs_.records.size() - 2].file;
  EXPECT_EQ(request.title, "保存双层二维码");
  EXPECT_EQ(request.default_extension, ".png");
  EXPECT_EQ(request.initial_dir, dir_.path().string());
  EXPECT_EQ(request.filetypes, (ui::FileTypes{{"PNG文件", {"*.png"}}, {"所有文件", {"*.*"}}}));
  // The fake clock stands still, so a stamp worked out after the save equals the one in the
  // proposed name. It is 8 + 1 + 6 = 15 characters long and fits the buffer.
  const auto t = static_cast<std::time_t>(clock_->wall_time());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  EXPECT_EQ(request.initial_file, std::string("双层二维码_1000x600_") + stamp + ".png");
  EXPECT_EQ(last_box(), std::make_pair(std::string("成功"), "已保存到:\n" + (dir_ / "result.PNG").string()));
  auto png = imaging::decode_image_file(dir_ / "result.PNG");
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png->mode, Mode::LA);
  // This norm is the largest difference in either channel, so 0 means that grey and alpha both
  // came back unchanged.
  EXPECT_EQ(cv::norm(png->mat, result->mat, cv::NORM_INF), 0);

  dialogs_.save_answers.push_back((dir_ / "result.jpg").string());
  presenter_->save_result();
  auto jpg = imaging::decode_image_file(dir_ / "result.jpg");
  ASSERT_TRUE(jpg) << jpg.error();
  EXPECT_EQ(jpg->mode, Mode::RGB);
  const Image on_white = imaging::flatten(*result, {255, 255, 255});
  // The L1 norm sums the differences over all pixels and channels. Dividing by the pixel count and
  // by 3 gives the mean error per value, which is bounded rather than zero because JPEG is lossy.
  EXPECT_LT(cv::norm(jpg->mat, on_white.mat, cv::NORM_L1) / on_white.mat.total() / 3, 3.0);

  // A cancelled save writes nothing and says nothing.
  const size_t boxes = dialogs_.messages().size();
  presenter_->save_result();
  EXPECT_EQ(dialogs_.messages().size(), boxes);
}

TEST_F(PhantomQrPresenterTest, UploadsKeepTheLastResultAndAnUploadedCodeAcceptsAnyText) {
  prepare("first content");
  presenter_->generate_phantom_qr();
  // Holding a share keeps the old picture alive, so its address cannot be reused and a different
  // pointer later really means a new picture.
  const auto first_result = presenter_->result_image();
  ASSERT_TRUE(first_result);
  // A code made elsewhere, uploaded as a picture: it is not the typed content.
  auto other = build_scan_safe_qr_image(dual_layer::qr_encoder(), "made elsewhere", "中 (M)", "10", "4");
  ASSERT_TRUE(other);
  // Written as RGB, so the grey mode checked below must come from the upload itself.
  dialogs_.file_answers.push_back({write("code.png", imaging::convert(other->image, Mode::RGB)).string()});
  presenter_->upload_qr();
  EXPECT_EQ(view_.statuses.back(), "已加载二维码/图片: code.png");
  EXPECT_FALSE(presenter_->qr_is_generated());
  EXPECT_EQ(presenter_->qr_content_value(), "");
  EXPECT_FALSE(presenter_->qr_spec());
  EXPECT_EQ(presenter_->qr_image()->mode, Mode::L);
  EXPECT_EQ(presenter_->result_image(), first_result);

  dialogs_.file_answers.push_back({write("bg2.png", dual_layer::testing::make_photo(800, 800, 9)).string()});
  presenter_->upload_background();
  EXPECT_EQ(presenter_->result_image(), first_result);

  presenter_->generate_phantom_qr();
  ASSERT_NE(presenter_->result_image(), first_result);
  const auto lines = lines_of(view_.statuses.back());
  ASSERT_EQ(lines.size(), 4u);
  // An uploaded picture has no QrSpec, yet a size per module is still reported. Only the words
  // before the number are fixed here.
  EXPECT_EQ(lines[2].rfind("扫码尺寸检查通过：每个模块约 ", 0), 0u) << lines[2];
  // The box still says "first content" while the uploaded code says "made elsewhere". The precheck
  // passes, so it does not hold the code against the box.
  EXPECT_EQ(lines[3], "扫码预检通过");
}

TEST_F(PhantomQrPresenterTest, ClearKeepsTheContentAndTheNextCodeWorksAtOnce) {
  prepare("keep me");
  presenter_->on_qr_content_changed();
  presenter_->generate_phantom_qr();
  presenter_->clear();
  // The same state as that of a presenter which has never loaded anything.
  EXPECT_EQ(snapshot(), (Snapshot{nullptr, nullptr, nullptr, false, "", std::nullopt}));
  EXPECT_EQ(view_.content, "keep me");
  EXPECT_EQ(view_.count, "7 字符");
  EXPECT_EQ(view_.statuses.back(), "已清空");
  EXPECT_EQ(view_.texts.at(PreviewSlot::Background), "未选择背景\n\n点击右侧上传按钮");
  EXPECT_EQ(view_.texts.at(PreviewSlot::Qr), "未准备二维码/图片\n\n输入内容生成或上传图片");
  EXPECT_EQ(view_.texts.at(PreviewSlot::Result), "等待生成\n双层二维码");
  EXPECT_EQ(view_.texts.at(PreviewSlot::ResultOnWhite), "等待生成\n亮色效果");
  EXPECT_EQ(view_.texts.at(PreviewSlot::ResultOnBlack), "等待生成\n暗色效果");
  // The fake view drops a slot's picture when words are shown, so its absence proves that the
  // words came last.
  for (auto slot : {PreviewSlot::Background, PreviewSlot::Qr, PreviewSlot::Result}) EXPECT_FALSE(view_.pictures.count(slot));
  presenter_->generate_qr();
  EXPECT_TRUE(presenter_->qr_image());
  EXPECT_EQ(presenter_->qr_content_value(), "keep me");
}

TEST_F(PhantomQrPresenterTest, APreviewThatCannotBeShownLeavesTheWorkDone) {
  prepare();
  // Set after prepare(), so the background and the code are shown normally and only the result's
  // previews throw.
  view_.fail_previews = true;
  presenter_->generate_phantom_qr();
  // The exception has to stop at the preview: the result is kept, the status still has its four
  // lines and no error box opens.
  EXPECT_TRUE(presenter_->result_image());
  EXPECT_EQ(lines_of(view_.statuses.back()).size(), 4u);
  EXPECT_TRUE(dialogs_.messages().empty());
}

TEST_F(PhantomQrPresenterTest, ThePagePreviewsAreTheSavedFileLaidOnWhiteAndOnBlack) {
  // A plain grey background: on white the result shows the lightened grey
  // everywhere, the code's area included; no trace of the code may show.
  dialogs_.file_answers.push_back({write("plain.png", Image::create(Mode::RGB, 1000, 600, cv::Scalar(100, 100, 100))).string()});
  presenter_->upload_background();
  view_.content = "https://kelvora.example/plain";
  presenter_->generate_qr();
  presenter_->generate_phantom_qr();
  ASSERT_TRUE(presenter_->result_image());
  // This reference stays good through the save below, because a std::map does not move its
  // elements.
  const Image& on_white = view_.pictures.at(PreviewSlot::ResultOnWhite);
  ASSERT_EQ(on_white.mode, Mode::L);
  // Grey 100 is halved to 50 and lifted by 128 to 178. Any module showing through would push the
  // darkest or the lightest pixel out of 177 to 179.
  EXPECT_TRUE(dual_layer::testing::plain_grey(on_white, (100 >> 1) + 128));

  // The file a user saves, laid on each page and fitted as the preview is
  // (the dark preview keeps the modules sharp).
  const auto saved = dir_ / "saved.png";
  dialogs_.save_answers.push_back(saved.string());
  presenter_->save_result();
  // The comparison starts from the file on disk, not from the picture in memory, and allows no
  // difference at all. A card drawn in any way the saved file does not support fails here.
  EXPECT_TRUE(dual_layer::testing::shows_saved_file_on_page(on_white, saved, 255, kResultPreviewWidth,
                                                            kResultPreviewHeight, false));
  EXPECT_TRUE(dual_layer::testing::shows_saved_file_on_page(view_.pictures.at(PreviewSlot::ResultOnBlack), saved, 0,
                                                            kResultPreviewWidth, kResultPreviewHeight, true));
}
