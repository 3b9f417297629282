// The background removal tool walked as a user walks it in the whole
// application under Xvfb: open it from the sidebar, see the missing model,
// start a download and cancel it, download the model from a loopback HTTPS
// server, pick a folder of three images (one broken, one a sideways camera
// JPEG) and an output folder, run, find the cut-outs on disk; a second run
// stopped after its first file; a damaged model refused before a run. The
// model is one the test writes (a red subject on blue is cut out cleanly);
// the dialogs are scripted; pictures of the steps go to the artifacts folder.
// Also: one picture chosen by hand, shown on the card in both appearances and
// saved by hand; and the window closed while a run rests between files.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/digest.hpp"
#include "imaging/codec.hpp"
#include "services/threads/stop_event.hpp"
#include "shell/app_road_fixture.hpp"
#include "support/exif_jpeg.hpp"
#include "support/loopback_server.hpp"
#include "support/matting_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "tools/background_removal/background_removal_module.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/controls.hpp"
#include "ui/themed/theme.hpp"
#include "ui/tk/photo.hpp"

using namespace kelvora;
namespace th = kelvora::ui::themed;
namespace br = kelvora::background_removal;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A clock whose pause between files can be held: the run's thread then waits
// inside the pause until the test lets it go.
class HoldableClock final : public Clock {
 public:
  double now() const override { return real_.now(); }
  double wall_time() const override { return real_.wall_time(); }
  void sleep_for(double) override {
    if (!hold.load()) return;
    paused.set();
    release.wait();
  }
  std::atomic<bool> hold{false};
  services::StopEvent paused, release;

 private:
  SystemClock real_;
};

std::vector<uint8_t> as_bytes(const std::string& s) { return {s.begin(), s.end()}; }

void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                             std::streamsize(bytes.size()));
}

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class BackgroundRemovalRoadTest : public kelvora::testing::AppRoadTest {
 protected:
  void SetUp() override {
    AppRoadTest::SetUp();
    // The tool as the application builds it, over a model store in the test's
    // folder whose one source is the loopback server.
    model_ = kelvora::testing::red_minus_blue_model();
    cert_ = kelvora::testing::make_test_certificate(dir_.path());
    server_ = std::make_unique<kelvora::testing::LoopbackServer>(cert_);
    kelvora::testing::Reply stalled = kelvora::testing::Reply::bytes(model_);
    stalled.stall = kelvora::testing::Reply::Stall::AfterHeaders;
    server_->serve_sequence("/u2net.onnx", {stalled, kelvora::testing::Reply::bytes(model_)});
    background_removal::ModelStoreSetup setup;
    setup.model_dir = dir_ / "models";
    setup.models = {{"u2net", background_removal::ModelEntry{.fname = "u2net.onnx",
                                                   .size = model_.size(),
                                                   .md5 = digest::md5_hex(model_),
                                                   .label = "U²-Net",
                                                   .sources = {server_->url("/u2net.onnx")}}}};
    setup.environment = [](const char*) { return std::nullopt; };
    setup.http.ca_file = cert_.ca_file;
    store_ = std::make_shared<background_removal::ModelStore>(std::move(setup));
    engine_ = std::make_shared<background_removal::MattingEngine>(*store_);
    br::RemovalBackend backend{store_, engine_, clock_};
    tools::module_factories()["background_removal"] = br::BackgroundRemovalModule::factory(backend);
  }
  void TearDown() override {
    clock_->release.set();
    tool_.reset();
    AppRoadTest::TearDown();
    server_.reset();
  }

  const br::BackgroundRemovalModule::Widgets& w() { return tool_->widgets(); }
  std::string status() { return text_of(w().status_label); }

  // The verified model already in the store's folder (no download first).
  void place_model() {
    fs::create_directories(dir_ / "models");
    write_bytes(dir_ / "models" / "u2net.onnx", as_bytes(model_));
  }
  static std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // A pixel of the picture the page shows on the card's canvas, as Tk holds it.
  std::array<int, 3> preview_pixel(int x, int y) {
    std::array<int, 3> rgb{-1, -1, -1};
    auto photo = tk().call({tool_->canvas, "itemcget", "removal_preview", "-image"});
    if (!photo || photo->empty()) return rgb;
    auto px = tk().call({*photo, "get", x, y});
    if (px) std::sscanf(px->c_str(), "%d %d %d", &rgb[0], &rgb[1], &rgb[2]);
    return rgb;
  }
  std::array<int, 3> preview_pixel_at_centre() {
    const std::string photo = tk().run({tool_->canvas, "itemcget", "removal_preview", "-image"});
    return preview_pixel(std::atoi(tk().run({"image", "width", photo}).c_str()) / 2,
                         std::atoi(tk().run({"image", "height", photo}).c_str()) / 2);
  }

  // The sidebar's entry for the tool, clicked as a user clicks it.
  void open_tool() {
    th::Button* entry = nav_button("background_removal");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(text_of(entry), "🪄 智能抠图");
    click_when_shown(entry);
    ASSERT_TRUE(pump_until([&] {
      tool_ = shown_tool<br::BackgroundRemovalModule>();
      return tool_ != nullptr;
    }));
    ASSERT_TRUE(pump_until([&] { return tool_->preview_kind() == "welcome"; }));
  }

  // What the control states are in each phase of a run.
  struct States {
    bool single, batch, output, process, stop, save;
  };
  States states() {
    return {enabled(w().btn_single), enabled(w().btn_batch),  enabled(w().btn_output),
            enabled(w().btn_process), enabled(w().btn_stop), enabled(w().btn_save)};
  }
  void expect_states(const States& want, const std::string& phase) {
    SCOPED_TRACE(phase);
    const States got = states();
    EXPECT_EQ(got.single, want.single);
    EXPECT_EQ(got.batch, want.batch);
    EXPECT_EQ(got.output, want.output);
    EXPECT_EQ(got.process, want.process);
    EXPECT_EQ(got.stop, want.stop);
    EXPECT_EQ(got.save, want.save);
  }

  std::string model_;
  kelvora::testing::TestCertificate cert_;
  std::unique_ptr<kelvora::testing::LoopbackServer> server_;
  std::shared_ptr<background_removal::ModelStore> store_;
  std::shared_ptr<background_removal::MattingEngine> engine_;
  std::shared_ptr<HoldableClock> clock_ = std::make_shared<HoldableClock>();
  std::shared_ptr<br::BackgroundRemovalModule> tool_;
};

}  // namespace

TEST_F(BackgroundRemovalRoadTest, DownloadTheModelCutOutAFolderStopAndRefuseADamagedModel) {
  start();
  open_tool();
  screenshot("background_removal_welcome_light");
  th::set_appearance_mode("dark");
  tool_->update_preview_display();
  screenshot("background_removal_welcome_dark");
  {
    // The welcome surface follows the appearance: a light surface kept from
    // before the switch would leave the dark page's texts unreadable.
    const std::string surface = tk().run({tool_->canvas, "itemcget", "welcome_surface", "-image"});
    const auto want = ui::tk::parse_hex_colour(kelvora::tools::placeholder_surface_color());
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(tk().run({surface, "get", "2", "2"}),
              std::to_string(want->r) + " " + std::to_string(want->g) + " " + std::to_string(want->b));
  }
  th::set_appearance_mode("light");
  tool_->update_preview_display();

  // 1. No model yet: the panel asks for it and the gate holds the start and
  // folder buttons; one image may still be chosen.
  {
    SCOPED_TRACE("missing model");
    EXPECT_EQ(text_of(w().btn_process), "⚠️ 请先下载模型");
    EXPECT_FALSE(enabled(w().btn_process));
    EXPECT_FALSE(enabled(w().btn_batch));
    EXPECT_TRUE(enabled(w().btn_single));
    EXPECT_EQ(text_of(w().model_status_label).rfind("⚠️ 当前模式需要模型 u2net（", 0), 0u);
    EXPECT_EQ(text_of(w().model_download_btn), "📥 下载模型");
  }

  // 2. A download that hangs after its headers, cancelled by the user.
  {
    SCOPED_TRACE("cancelled download");
    click_when_shown(w().model_download_btn);
    EXPECT_EQ(text_of(w().model_download_btn), "下载中…");
    EXPECT_FALSE(enabled(w().model_download_btn));
    ASSERT_TRUE(pump_until([&] { return server_->request_count("/u2net.onnx") == 1; }, 30.0));
    click_when_shown(w().model_cancel_btn);
    ASSERT_TRUE(pump_until([&] { return text_of(w().model_progress_label) == "❌ 已取消下载"; }, 30.0))
        << text_of(w().model_progress_label);
    EXPECT_EQ(status(), "❌ 模型下载失败：已取消下载");
    EXPECT_TRUE(enabled(w().model_download_btn));
    EXPECT_EQ(text_of(w().model_download_btn), "📥 下载模型");
    EXPECT_FALSE(fs::exists(dir_ / "models" / "u2net.onnx"));
    EXPECT_FALSE(enabled(w().btn_process));
  }

  // 3. The download that succeeds; the gate opens a moment later.
  {
    SCOPED_TRACE("download");
    click_when_shown(w().model_download_btn);
    ASSERT_TRUE(pump_until([&] { return text_of(w().model_progress_label) == "✅ 下载完成，模型已就绪"; }, 30.0))
        << text_of(w().model_progress_label);
    EXPECT_EQ(status(), "✅ AI 模型下载完成，可以开始处理了");
    EXPECT_FALSE(enabled(w().btn_process));  // the gate opens 600 ms after the finish
    ASSERT_TRUE(pump_until([&] { return enabled(w().btn_process); }, 10.0));
    EXPECT_EQ(text_of(w().btn_process), "🚀 开始智能抠图");
    EXPECT_TRUE(enabled(w().btn_batch));
    EXPECT_EQ(text_of(w().model_status_label).rfind("✅ 模型已就绪：u2net（", 0), 0u);
    EXPECT_TRUE(store_->is_model_ready("u2net"));
  }

  // 4. A folder of three: a PNG, a broken file and a sideways camera JPEG
  // (stored 180 x 240, upright 240 x 180); and a chosen output folder that
  // already holds an earlier result.
  const fs::path pictures = dir_ / "pictures", out = dir_ / "out";
  {
    SCOPED_TRACE("choose folders");
    fs::create_directories(pictures / "more");
    fs::create_directories(out);
    ASSERT_TRUE(imaging::write_image_file(kelvora::testing::red_square_on_blue(imaging::Mode::RGB), pictures / "a.png"));
    write_bytes(pictures / "b.jpg", as_bytes("not a picture at all"));
    imaging::Image upright = kelvora::testing::red_square_on_blue(imaging::Mode::RGB, 240, 180);
    imaging::Image stored = upright;
    cv::rotate(upright.mat, stored.mat, cv::ROTATE_90_COUNTERCLOCKWISE);
    auto jpeg = imaging::encode_image(stored, imaging::ImageFormat::JPEG, {.quality = 95});
    ASSERT_TRUE(jpeg);
    write_bytes(pictures / "more" / "c.jpg", kelvora::testing::with_exif_orientation(*jpeg, 6));
    write_bytes(out / "a_no_bg.png", as_bytes("an earlier result"));

    dialogs_->directory_answers.push_back(pictures.string());
    click_when_shown(w().btn_batch);
    EXPECT_EQ(dialogs_->records.back().file.title, "选择文件夹");
    EXPECT_EQ(text_of(w().file_info_label), "批量处理: 3 张图片");
    EXPECT_EQ(tool_->batch_files().size(), 3u);
    dialogs_->directory_answers.push_back(out.string());
    click_when_shown(w().btn_output);
    EXPECT_EQ(dialogs_->records.back().file.title, "选择输出目录");
    EXPECT_EQ(status(), "输出目录: " + out.string());
    expect_states({true, true, true, true, false, false}, "before any run");
  }

  // 5. The run: the broken file is passed over; the two others are cut out at
  // their upright sizes; the earlier result stays.
  {
    SCOPED_TRACE("run");
    click_when_shown(w().btn_process);
    click_when_shown(w().btn_process);  // a second press before the run has changed the buttons
    EXPECT_EQ(status(), "正在处理中，请稍候...");
    ASSERT_TRUE(pump_until([&] { return status().rfind("✅ 处理完成", 0) == 0; }, 60.0)) << status();
    EXPECT_EQ(status(), "✅ 处理完成: 2/3 张图片 (成功率: 66.7%)");
    ASSERT_TRUE(pump_until([&] { return !tool_->busy(); }));
    const auto& history = tool_->progress_history();
    ASSERT_GE(history.size(), 7u);
    EXPECT_EQ(std::vector<double>(history.begin(), history.begin() + 5),
              (std::vector<double>{0.05, 0.1, 0.3, 0.4, 0.5}));
    for (size_t i = 5; i < history.size(); ++i) EXPECT_NEAR(history[i] * 3, std::round(history[i] * 3), 1e-9);
    EXPECT_EQ(files_in(out), (std::vector<std::string>{"a_no_bg.png", "a_no_bg_2.png", "c_no_bg.png"}));
    EXPECT_EQ(kelvora::testing::read_file_text(out / "a_no_bg.png"), "an earlier result");
    struct Expect {
      const char* file;
      int w, h;
    } outputs[] = {{"a_no_bg_2.png", 200, 150}, {"c_no_bg.png", 240, 180}};
    for (const auto& o : outputs) {
      SCOPED_TRACE(o.file);
      auto cut = imaging::decode_image_file(out / o.file);
      ASSERT_TRUE(cut) << cut.error();
      EXPECT_EQ(cut->mode, imaging::Mode::RGBA);
      EXPECT_EQ(cut->width(), o.w);
      EXPECT_EQ(cut->height(), o.h);
      const auto stats = kelvora::testing::alpha_stats(*cut);
      EXPECT_GE(stats.inside_min, 250);
      EXPECT_LE(stats.outside_max, 5);
    }
    expect_states({true, true, true, true, false, true}, "after the run");
    EXPECT_EQ(text_of(w().process_tip_label), "🎉 处理完成！可以预览或保存结果");
    EXPECT_EQ(tool_->preview_kind(), "result");
    screenshot("background_removal_result_light");
    th::set_appearance_mode("dark");
    tool_->update_preview_display();
    screenshot("background_removal_result_dark");
    th::set_appearance_mode("light");
  }

  // 6. The same folder again, stopped while the run rests after its first
  // cut-out: that file is saved, nothing more.
  {
    SCOPED_TRACE("stop");
    clock_->hold.store(true);
    clock_->paused.clear();
    click_when_shown(w().btn_process);
    ASSERT_TRUE(pump_until([&] { return clock_->paused.is_set(); }, 60.0));
    ASSERT_TRUE(pump_until([&] { return enabled(w().btn_stop); }));
    expect_states({false, false, false, false, true, false}, "processing");
    click_when_shown(w().btn_stop);
    EXPECT_EQ(status(), "正在停止...");
    clock_->hold.store(false);
    clock_->release.set();
    ASSERT_TRUE(pump_until([&] { return status().rfind("处理已停止", 0) == 0; }, 60.0)) << status();
    EXPECT_EQ(status(), "处理已停止 - 已完成 1/3 张图片");
    EXPECT_EQ(files_in(out).size(), 4u);
    ASSERT_TRUE(pump_until([&] { return !tool_->busy(); }));
    expect_states({true, true, true, true, false, true}, "after the stopped run");
  }

  // 7. The model damaged behind the panel's back: Start asks, "no" starts nothing.
  {
    SCOPED_TRACE("damaged model");
    write_bytes(dir_ / "models" / "u2net.onnx", as_bytes(model_.substr(0, model_.size() - 1) + "!"));
    const auto before = files_in(out);
    dialogs_->yes_no_answers.push_back(false);
    click_when_shown(w().btn_process);
    // The changed file is hashed on the panel's worker; the question follows its answer.
    ASSERT_TRUE(pump_until([&] { return !dialogs_->records.empty() && dialogs_->records.back().kind == "yes_no"; }));
    EXPECT_EQ(dialogs_->records.back().message.title, "需要下载模型");
    EXPECT_EQ(dialogs_->records.back().message.message.rfind("当前模式需要 AI 模型 u2net（约 ", 0), 0u);
    EXPECT_EQ(status().rfind("⚠️ 缺少模型 u2net（", 0), 0u);
    EXPECT_EQ(status().substr(status().size() - std::string("），请先下载").size()), "），请先下载");
    EXPECT_EQ(text_of(w().btn_process), "⚠️ 请先下载模型");
    EXPECT_FALSE(enabled(w().btn_process));
    EXPECT_FALSE(tool_->busy());
    // Quiet period after the refusal (the tool is idle): nothing is written later.
    pump_for(0.2);
    EXPECT_EQ(files_in(out), before);
  }
}

// One picture chosen by hand, cut out, looked at in both appearances (clear
// pixels show the canvas's own colour) and saved by hand under three names.
TEST_F(BackgroundRemovalRoadTest, OnePictureCutOutShownInBothAppearancesAndSavedByHand) {
  place_model();
  start();
  open_tool();
  ASSERT_TRUE(pump_until([&] { return enabled(w().btn_process); }, 30.0)) << text_of(w().btn_process);
  const fs::path folder = dir_ / "single";
  fs::create_directories(folder);
  ASSERT_TRUE(imaging::write_image_file(kelvora::testing::red_square_on_blue(imaging::Mode::RGB), folder / "photo.png"));

  dialogs_->file_answers.push_back({(folder / "photo.png").string()});
  click_when_shown(w().btn_single);
  ASSERT_EQ(dialogs_->records.back().kind, "open_files");
  EXPECT_EQ(dialogs_->records.back().file.title, "选择图片");
  EXPECT_EQ(status(), "已选择: photo.png (0.0MB)");
  EXPECT_EQ(text_of(w().file_info_label), "已选择: photo.png (0.0MB)");
  ASSERT_TRUE(pump_until([&] { return tool_->preview_kind() == "original"; }));

  click_when_shown(w().btn_process);
  ASSERT_TRUE(pump_until([&] { return status().rfind("✅ 处理完成", 0) == 0; }, 60.0)) << status();
  EXPECT_EQ(status(), "✅ 处理完成: 1/1 张图片 (成功率: 100.0%)");
  ASSERT_TRUE(pump_until([&] { return !tool_->busy(); }));
  expect_states({true, true, true, true, false, true}, "after the run");
  // With no output folder chosen the run writes into a new dated folder beside the picture.
  std::vector<fs::path> dated;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_directory()) dated.push_back(e.path());
  ASSERT_EQ(dated.size(), 1u);
  EXPECT_EQ(dated[0].filename().string().rfind("Kelvora_", 0), 0u) << dated[0];
  EXPECT_EQ(files_in(dated[0]), std::vector<std::string>{"photo_no_bg.png"});
  ASSERT_TRUE(pump_until([&] { return tool_->preview_kind() == "result"; }));

  // The preview: the cut-out's clear corner shows the canvas colour of each appearance.
  struct Look {
    const char* appearance;
    int r, g, b;
  };
  const Look looks[] = {{"light", 0xFF, 0xFF, 0xFF}, {"dark", 0x0F, 0x10, 0x11}, {"light", 0xFF, 0xFF, 0xFF}};
  for (const auto& look : looks) {
    SCOPED_TRACE(look.appearance);
    th::set_appearance_mode(look.appearance);
    char want[8];
    std::snprintf(want, sizeof want, "#%02x%02x%02x", look.r, look.g, look.b);
    ASSERT_TRUE(pump_until([&] { return lower(tk().run({tool_->canvas, "cget", "-background"})) == want; }));
    // The picture is drawn again onto the new colour.
    ASSERT_TRUE(pump_until([&] {
      const auto px = preview_pixel(1, 1);
      return std::abs(px[0] - look.r) <= 6 && std::abs(px[1] - look.g) <= 6 && std::abs(px[2] - look.b) <= 6;
    })) << tk().run({tool_->canvas, "itemcget", "removal_preview", "-image"});
    const auto middle = preview_pixel_at_centre();
    EXPECT_GT(middle[0], 200);  // the red subject itself
    EXPECT_LT(middle[2], 60);
    if (std::string(look.appearance) == "dark") screenshot("background_removal_single_dark");
  }

  // Saved by hand: ".webp" gives WebP, any other name PNG; always the whole cut-out.
  struct Save {
    const char* name;
    imaging::ImageFormat format;
  };
  const Save saves[] = {{"saved.png", imaging::ImageFormat::PNG},
                        {"saved.webp", imaging::ImageFormat::WebP},
                        {"saved.jpg", imaging::ImageFormat::PNG}};
  for (const auto& s : saves) {
    SCOPED_TRACE(s.name);
    dialogs_->save_answers.push_back((dir_ / s.name).string());
    click_when_shown(w().btn_save);
    ASSERT_EQ(dialogs_->records.back().kind, "save_file");
    EXPECT_EQ(dialogs_->records.back().file.title, "保存结果");
    EXPECT_EQ(status(), std::string("结果已保存: ") + s.name);
    const std::string bytes = kelvora::testing::read_file_text(dir_ / s.name);
    auto header = imaging::read_image_header(as_bytes(bytes));
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(header->format, s.format);
    auto cut = imaging::decode_image_file(dir_ / s.name);
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->mode, imaging::Mode::RGBA);
    EXPECT_EQ(cut->width(), 200);
    EXPECT_EQ(cut->height(), 150);
    const auto stats = kelvora::testing::alpha_stats(*cut);
    EXPECT_GE(stats.inside_min, 250);
    EXPECT_LE(stats.outside_max, 5);
  }
  // A cancelled save dialog writes nothing and keeps the status.
  const std::string before = status();
  click_when_shown(w().btn_save);
  EXPECT_EQ(status(), before);
}

// The window closed while a run rests after its first file: closing waits
// for the run's thread, the finished file is whole on disk, no further file
// is started, and what the run still posts goes nowhere.
TEST_F(BackgroundRemovalRoadTest, ClosingTheWindowDuringARunKeepsTheFinishedFileAndStartsNoOther) {
  place_model();
  start();
  open_tool();
  ASSERT_TRUE(pump_until([&] { return enabled(w().btn_process); }, 30.0)) << text_of(w().btn_process);
  const fs::path pictures = dir_ / "pictures", out = dir_ / "out";
  fs::create_directories(pictures);
  fs::create_directories(out);
  for (const char* name : {"a.png", "b.png", "c.png"})
    ASSERT_TRUE(imaging::write_image_file(kelvora::testing::red_square_on_blue(imaging::Mode::RGB), pictures / name));
  dialogs_->directory_answers.push_back(pictures.string());
  click_when_shown(w().btn_batch);
  dialogs_->directory_answers.push_back(out.string());
  click_when_shown(w().btn_output);

  clock_->hold.store(true);
  click_when_shown(w().btn_process);
  ASSERT_TRUE(pump_until([&] { return clock_->paused.is_set(); }, 60.0)) << status();
  EXPECT_EQ(files_in(out), std::vector<std::string>{"a_no_bg.png"});
  EXPECT_TRUE(tool_->busy());

  // The pause ends only once closing has asked the run to stop.
  std::thread pause_ends([tool = tool_, clock = clock_] {
    const auto begin = SteadyClock::now();
    while (!tool->stop_requested() && seconds_since(begin) < 60.0)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    clock->release.set();
  });
  tk().run({"eval", tk().run({"wm", "protocol", ".", "WM_DELETE_WINDOW"})});
  pause_ends.join();
  // The main window is gone (with it the Tk application).
  EXPECT_TRUE(window_->is_closing());
  EXPECT_FALSE(tk().call({"winfo", "exists", "."}));
  EXPECT_FALSE(tool_->busy());
  pump_until([&] { return !files_in(out).empty(); });
  // Quiet period once the picture is written: nothing else follows it.
  pump_for(0.3);
  EXPECT_EQ(files_in(out), std::vector<std::string>{"a_no_bg.png"});
  auto cut = imaging::decode_image_file(out / "a_no_bg.png");
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->width(), 200);
  const auto stats = kelvora::testing::alpha_stats(*cut);
  EXPECT_GE(stats.inside_min, 250);
  EXPECT_LE(stats.outside_max, 5);
}
