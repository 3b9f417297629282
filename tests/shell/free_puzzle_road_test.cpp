// The free collage walked as a user walks it in the whole application under
// Xvfb: the sidebar button, uploads through the core card's buttons and the
// (scripted) file dialogs, the messages a full collage and an oversized
// file give, undo of a first upload, and a window resize. Results are read
// back from the widgets, the canvas and its photo, and the collage's state;
// pictures of the page for a person go to the artifacts folder.
#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gongju_mokuai/async_processor.hpp"
#include "gongju_mokuai/background_thread.hpp"
#include "gongju_mokuai/image_limits.hpp"
#include "imaging/codec.hpp"
#include "jiemian_zujian/main_window.hpp"
#include "suanfa_mokuai/free_puzzle/free_puzzle_module.hpp"
#include "support/temp_dir.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/themed.hpp"
#include "ui/tk/capture.hpp"
#include "ui/tk/photo.hpp"

using namespace kelvora;
namespace th = kelvora::ui::themed;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A picture with soft gradients and a disc, in the given tint.
imaging::Image make_picture(int w, int h, int tint, bool alpha = false) {
  imaging::Image img = imaging::Image::create(alpha ? imaging::Mode::RGBA : imaging::Mode::RGB, w, h);
  const int ch = img.channels();
  for (int y = 0; y < h; ++y) {
    auto* row = img.mat.ptr<uint8_t>(y);
    for (int x = 0; x < w; ++x) {
      const double dx = (x - 0.5 * w) / w, dy = (y - 0.5 * h) / h;
      const double disc = std::exp(-(dx * dx + dy * dy) * 10.0);
      row[ch * x] = static_cast<uint8_t>((tint * 70 + 60 + 100.0 * x / w) * (0.6 + 0.4 * disc));
      row[ch * x + 1] = static_cast<uint8_t>((90 + tint * 40 + 80.0 * y / h) * (0.6 + 0.4 * disc));
      row[ch * x + 2] = static_cast<uint8_t>(200 - tint * 50);
      if (alpha) row[ch * x + 3] = disc > 0.3 ? 255 : 0;
    }
  }
  return img;
}

// A PNG whose header claims width x height (no real pixels behind it).
void write_claimed_png(const std::filesystem::path& file, uint32_t width, uint32_t height) {
  std::vector<uint8_t> bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto be32 = [&bytes](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(uint8_t(v >> s));
  };
  auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
    be32(uint32_t(data.size()));
    const size_t start = bytes.size();
    bytes.insert(bytes.end(), type, type + 4);
    bytes.insert(bytes.end(), data.begin(), data.end());
    be32(uint32_t(crc32(0, bytes.data() + start, uInt(bytes.size() - start))));
  };
  std::vector<uint8_t> ihdr;
  for (uint32_t v : {width, height})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(uint8_t(v >> s));
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk("IHDR", ihdr);
  chunk("IEND", {});
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class FreePuzzleRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_factories_ = modules::module_factories();
    modules::module_factories().clear();
    modules::register_builtin_modules();
    th::set_default_color_theme("green");
    th::set_widget_scaling(1.0);
    th::set_appearance_mode("light");
    previous_dialogs_ = ui::set_dialog_service(dialogs_);
    auto r = ui::tk::Tk::create();
    ASSERT_TRUE(r) << r.error();
    tk_ = std::move(r).value();
  }
  void TearDown() override {
    if (window_) {
      pump_for(0.2);
      pump_until([] { return services::async_processor().get_stats().pending_tasks == 0; }, 20.0);
    }
    tool_.reset();
    window_.reset();
    services::background_manager().stop_all_tasks();
    tk_.reset();
    ui::set_dialog_service(previous_dialogs_);
    modules::module_factories() = saved_factories_;
    th::set_appearance_mode("light");
  }

  ui::tk::Tk& tk() { return *tk_; }
  static double seconds_since(SteadyClock::time_point t) {
    return std::chrono::duration<double>(SteadyClock::now() - t).count();
  }
  bool pump_until(const std::function<bool()>& done, double seconds = 15.0) {
    const auto start = SteadyClock::now();
    while (!done()) {
      if (seconds_since(start) > seconds) return false;
      if (!tk().do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void pump_for(double seconds) { pump_until([] { return false; }, seconds); }

  // The main window, then the sidebar's "🧩 自由拼图".
  void open_collage() {
    shell::MainWindowOptions o;
    o.force_exit = [](int) {};
    o.watchdog_seconds = 120;
    o.print = [](std::string_view) {};
    o.screen_size = [] { return std::optional<std::pair<int, int>>(std::make_pair(1920, 1080)); };
    o.dialogs = dialogs_;
    o.save_appearance = [](const std::string&) { return true; };
    window_ = shell::MainWindow::create(tk(), std::move(o));
    ASSERT_TRUE(pump_until([&] { return window_->status_label_text() == "已切换到 视觉水印设计"; }, 30.0));
    tk().run({"wm", "geometry", ".", "1440x860+0+0"});
    th::Button* button = nullptr;
    for (const auto& [key, b] : window_->nav_buttons())
      if (key == "free_puzzle") button = b;
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(text_of(button), "🧩 自由拼图");
    click(button);
    ASSERT_TRUE(pump_until([&] { return window_->status_label_text() == "已切换到 自由拼图"; }));
    tool_ = std::dynamic_pointer_cast<free_puzzle::FreePuzzleModule>(window_->current_module());
    ASSERT_TRUE(tool_);
    // The first full drawing of the empty canvas.
    ASSERT_TRUE(pump_until([&] { return tool_->full_redraw_count() > 0 && tool_->pending_slots().empty(); }));
  }

  void click(const th::Widget* widget, int x = 8, int y = 8) {
    ASSERT_NE(widget, nullptr);
    tk().run({"event", "generate", widget->path(), "<Enter>", "-x", x, "-y", y});
    tk().run({"event", "generate", widget->path(), "<ButtonPress-1>", "-x", x, "-y", y});
    tk().run({"event", "generate", widget->path(), "<ButtonRelease-1>", "-x", x, "-y", y});
    tk().update_idletasks();
  }

  std::string text_of(const th::Widget* w) { return w->cget("text").text(); }
  const free_puzzle::CollagePanel::Widgets& w() { return tool_->panel()->widgets(); }
  free_puzzle::CollageModel& model() { return tool_->model(); }

  std::filesystem::path write_picture(const std::string& name, const imaging::Image& img) {
    const auto file = dir_ / name;
    imaging::EncodeOptions fast;
    fast.png_compression = 1;
    EXPECT_TRUE(imaging::write_image_file(img, file, fast));
    return file;
  }
  // Chooses `files` in the next file dialog and clicks `button`.
  void upload(th::Widget* button, const std::vector<std::string>& files) {
    dialogs_->file_answers.push_back(files);
    click(button);
  }
  std::string last_message() {
    const auto boxes = dialogs_->messages();
    return boxes.empty() ? std::string() : boxes.back().message.message;
  }
  int hint_items() {
    auto items = tk().split_list(tk().run({w().canvas, "find", "withtag", "empty_hint"}));
    return items ? int(items.value().size()) : -1;
  }

  void screenshot(const std::string& name) {
    tk().update();
    auto img = ui::tk::capture_window(tk(), ".");
    ASSERT_TRUE(img) << img.error();
    EXPECT_TRUE(ui::tk::write_png(*img, kelvora::testing::artifacts_dir() / name));
  }

  kelvora::testing::TempDir dir_;
  std::map<std::string, modules::ModuleFactory> saved_factories_;
  std::shared_ptr<ui::ScriptedDialogService> dialogs_ = std::make_shared<ui::ScriptedDialogService>();
  std::shared_ptr<ui::DialogService> previous_dialogs_;
  std::unique_ptr<ui::tk::Tk> tk_;
  std::shared_ptr<shell::MainWindow> window_;
  std::shared_ptr<free_puzzle::FreePuzzleModule> tool_;
};

}  // namespace

TEST_F(FreePuzzleRoadTest, PageUploadsSizingLimitsAndPictures) {
  open_collage();

  // The page replaces the framework's card: header, canvas, four cards, the hint.
  {
    SCOPED_TRACE("page");
    EXPECT_TRUE(tool_->canvas.empty());
    EXPECT_EQ(tool_->export_button, nullptr);
    EXPECT_EQ(text_of(w().layer_count), "0/20");
    EXPECT_EQ(text_of(w().transform_target), "未选中");
    EXPECT_EQ(text_of(w().background_delete), "🗑️");
    EXPECT_EQ(w().background_delete->cget("state").text(), "disabled");
    EXPECT_EQ(w().fit_menu->get(), "适应");
    EXPECT_EQ(hint_items(), 6);
    pump_for(0.2);  // the framework's first preview pass (80 ms after showing) draws nothing
    EXPECT_EQ(tool_->current_image, nullptr);
    EXPECT_EQ(tool_->generate_image(tool_->make_snapshot()), nullptr);
  }

  // Material sizing without a background, through the material button.
  {
    SCOPED_TRACE("sizing without a background");
    struct Case {
      int w, h, want_w, want_h;
    } cases[] = {{600, 200, 300, 100}, {200, 600, 100, 300}, {300, 300, 300, 300}, {301, 301, 300, 300}};
    for (const Case& c : cases) {
      const auto file = write_picture("m" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".png",
                                      make_picture(c.w, c.h, 1));
      upload(w().material_button, {file.string()});
      ASSERT_NE(model().selected(), nullptr);
      EXPECT_EQ(model().selected()->original_image->width(), c.want_w) << c.w << "x" << c.h;
      EXPECT_EQ(model().selected()->original_image->height(), c.want_h) << c.w << "x" << c.h;
    }
    EXPECT_EQ(dialogs_->records.back().file.title, "选择素材图片");
    ASSERT_EQ(dialogs_->records.back().file.filetypes.size(), 4u);
    EXPECT_EQ(dialogs_->records.back().file.filetypes[0].label, "图片文件");
    EXPECT_EQ(text_of(w().layer_count), "4/20");
    EXPECT_EQ(text_of(w().transform_target), "layer_004");
    EXPECT_EQ(hint_items(), 0);
    EXPECT_TRUE(dialogs_->messages().empty());
  }

  // A background with a long name: the label keeps 22 characters; a large
  // material on it takes at most 72 % of the content area.
  {
    SCOPED_TRACE("background");
    const std::string name = "collage_background_26c.png";  // 26 characters
    const auto file = write_picture(name, make_picture(1600, 1000, 0));
    upload(w().background_button, {file.string()});
    EXPECT_EQ(dialogs_->records.back().file.title, "选择背景图片");
    EXPECT_EQ(text_of(w().background_name), "📄 collage_background_26c...");
    EXPECT_EQ(w().background_delete->cget("state").text(), "normal");
    EXPECT_EQ(model().history.back().action, "上传背景图");
    const auto area = tool_->content_bounds(true);
    const auto big = write_picture("wide.png", make_picture(2000, 400, 2));
    upload(w().material_button, {big.string()});
    const double factor = std::min({std::max(50, int(area.width * 0.72)) / 2000.0,
                                    std::max(50, int(area.height * 0.72)) / 400.0, 1.0});
    EXPECT_EQ(model().selected()->original_image->width(), std::max(1, int(2000 * factor)));
    const auto small = write_picture("small.png", make_picture(100, 100, 2));
    upload(w().material_button, {small.string()});
    EXPECT_EQ(model().selected()->original_image->width(), 100);
  }

  // Pictures of the page: a background and the materials, light and dark.
  {
    SCOPED_TRACE("pictures");
    pump_for(0.3);
    screenshot("collage_page_light.png");
    window_->change_appearance_mode_event("深色");
    pump_for(0.6);
    screenshot("collage_page_dark.png");
    window_->change_appearance_mode_event("浅色");
    pump_for(0.3);
  }

  // A header that claims 30000 x 30000 is refused before decoding, in both forms.
  {
    SCOPED_TRACE("oversized");
    const auto huge = dir_ / "huge.png";
    write_claimed_png(huge, 30000, 30000);
    const std::string reason = services::safe_open_image(huge).message;
    ASSERT_FALSE(reason.empty());
    const auto layers_before = model().layers.size();
    upload(w().background_button, {huge.string()});
    EXPECT_EQ(last_message(), "加载背景图失败: " + reason);
    EXPECT_EQ(dialogs_->messages().back().message.title, "错误");
    EXPECT_EQ(text_of(w().background_name), "📄 collage_background_26c...");  // the old background stays
    upload(w().material_button, {huge.string()});
    EXPECT_EQ(last_message(), reason + "\n\n请先缩小图片后再添加。");
    EXPECT_EQ(model().layers.size(), layers_before);
  }

  // 25 files for the rest: the collage fills to 20 without a word, one entry
  // names all 25; one more material is refused with the limit.
  {
    SCOPED_TRACE("batch");
    const auto boxes_before = dialogs_->messages().size();
    const auto one = write_picture("batch.png", make_picture(80, 60, 1, true));
    upload(w().batch_button, std::vector<std::string>(25, one.string()));
    EXPECT_EQ(dialogs_->records.back().file.title, "选择多个素材图片");
    EXPECT_EQ(model().layers.size(), 20u);
    EXPECT_EQ(model().history.back().action, "批量添加25个素材");
    EXPECT_EQ(dialogs_->messages().size(), boxes_before);
    EXPECT_EQ(text_of(w().layer_count), "20/20");
    upload(w().material_button, {one.string()});
    EXPECT_EQ(last_message(), "最多只能添加20个图层");
    EXPECT_EQ(dialogs_->messages().back().message.title, "警告");
    EXPECT_EQ(model().layers.size(), 20u);
  }
}

TEST_F(FreePuzzleRoadTest, FirstUploadUndoesToEmptyAndResizeBurstRedrawsOnce) {
  open_collage();
  const auto file = write_picture("first.png", make_picture(240, 160, 1));
  upload(w().material_button, {file.string()});
  ASSERT_EQ(model().layers.size(), 1u);
  EXPECT_EQ(model().history.size(), 2u);
  EXPECT_EQ(model().history.front().action, "初始状态");
  tool_->undo();
  EXPECT_TRUE(model().layers.empty());
  EXPECT_EQ(hint_items(), 6);
  EXPECT_EQ(text_of(w().layer_count), "0/20");
  // The counter had moved on before the baseline was taken.
  upload(w().material_button, {file.string()});
  EXPECT_EQ(model().selected()->id, "layer_002");

  // The canvas shows the layer in its one photo: a pixel of the layer's middle.
  const auto photo = ui::tk::read_photo(tk(), tool_->scene_photo());
  ASSERT_TRUE(photo);
  const auto box = *model().selected()->last_bbox;
  const cv::Vec4b shown = photo->mat.at<cv::Vec4b>(int(box[1] + 80), int(box[0] + 120));
  const cv::Vec3b source = model().selected()->original_image->mat.at<cv::Vec3b>(80, 120);
  EXPECT_EQ(shown[0], source[0]);
  EXPECT_EQ(shown[2], source[2]);

  // A burst of window resizes redraws once, 50 ms after the last one.
  ASSERT_TRUE(pump_until([&] { return tool_->pending_slots().empty(); }));
  const int before = tool_->full_redraw_count();
  for (int size : {1300, 1320, 1340, 1360, 1380}) {
    tk().run({"wm", "geometry", ".", std::to_string(size) + "x820"});
    tk().update();
  }
  ASSERT_TRUE(pump_until([&] { return tool_->full_redraw_count() > before && tool_->pending_slots().empty(); }));
  pump_for(0.15);
  EXPECT_EQ(tool_->full_redraw_count(), before + 1);
}
