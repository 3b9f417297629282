// The collage's save button, layer cut-out and batch panel in the whole
// application under Xvfb: scripted file dialogs, a fake model prompt and a
// fake cut-out service (near-white to clear, a failing one, one held by a
// latch), results read back from the written files, the message boxes, the
// layer and its history.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "services/files/failure_words.hpp"
#include "imaging/codec.hpp"
#include "imaging/image_limits.hpp"
#include "shell/collage_app_fixture.hpp"
#include "support/claimed_png.hpp"
#include "support/read_only_folder.hpp"
#include "tools/collage/core/batch_render.hpp"
#include "tools/collage/core/collage_export.hpp"
#include "ui/themed/themed.hpp"

using namespace kelvora;
using kelvora::testing::CollageAppTest;
using kelvora::testing::FakeCutoutService;
namespace fs = std::filesystem;
namespace th = kelvora::ui::themed;

namespace {

imaging::Image read_back(const fs::path& file) {
  auto img = imaging::decode_image_file(file);
  EXPECT_TRUE(img) << img.error();
  return img ? *img : imaging::Image{};
}

class CollageSaveCutoutTest : public CollageAppTest {
 protected:
  // A background and one material on the canvas.
  void add_background_and_material() {
    upload(cw().background_button, {write_picture("bg.png", kelvora::testing::make_photo(2000, 1000)).string()});
    upload(cw().material_button, {write_picture("m.png", kelvora::testing::disc_on_white(200, 100)).string()});
    ASSERT_EQ(model().layers.size(), 1u);
    ASSERT_TRUE(pump_until([&] { return tool_->pending_slots().empty(); }));
  }
  // Saves through the button into `file` (an empty answer cancels) and waits
  // until the save's worker has ended and its box is shown.
  void save_as(const std::string& file) {
    dialogs_->save_answers.push_back(file);
    click(cw().save_button);
    EXPECT_TRUE(pump_until([&] { return !tool_->saving(); }, 120.0));
  }
  // Starts the batch and waits until it has ended.
  void start_batch() {
    click(tool_->batch_widgets().start_button);
    EXPECT_TRUE(pump_until([&] { return !tool_->saving(); }, 120.0));
  }
};

}  // namespace

TEST_F(CollageSaveCutoutTest, SaveWritesTheBackgroundsFullSizeInTheChosenFormat) {
  open_collage();

  // Nothing to save yet.
  click(cw().save_button);
  EXPECT_EQ(last_message_title(), "警告");
  EXPECT_EQ(last_message(), "没有可保存的内容");
  EXPECT_EQ(dialogs_->messages().size(), 1u);

  add_background_and_material();

  // PNG: the dialog, the file at the background's size, the success box.
  const fs::path png = dir_ / "out" / "collage.png";
  fs::create_directories(png.parent_path());
  save_as(png.string());
  {
    SCOPED_TRACE("png");
    ui::FileRequest request;
    for (const auto& record : dialogs_->records)
      if (record.kind == "save_file") request = record.file;
    EXPECT_EQ(request.title, "保存拼图作品");
    EXPECT_TRUE(std::regex_match(request.initial_file, std::regex("自由拼图_[0-9]{8}_[0-9]{6}\\.png")))
        << request.initial_file;
    EXPECT_EQ(request.default_extension, ".png");
    EXPECT_TRUE(request.initial_dir.empty());
    ASSERT_EQ(request.filetypes.size(), 2u);
    EXPECT_EQ(request.filetypes[0], (ui::FileType{"PNG文件", {"*.png"}}));
    EXPECT_EQ(request.filetypes[1], (ui::FileType{"所有文件", {"*.*"}}));
    ASSERT_TRUE(fs::exists(png));
    const imaging::Image saved = read_back(png);
    EXPECT_EQ(saved.width(), 2000);
    EXPECT_EQ(saved.height(), 1000);
    EXPECT_EQ(last_message_title(), "保存成功");
    EXPECT_EQ(last_message(), "拼图作品已保存！\n\n格式: PNG\n质量: 无损\n大小: " +
                                  collage::size_in_mb(fs::file_size(png)) + " MB\n路径: " + png.string());
  }

  // JPEG at the quality the slider shows, whatever the name says.
  {
    SCOPED_TRACE("jpeg");
    click(cw().format_jpeg);
    EXPECT_EQ(tool_->panel()->export_format(), "JPG");
    const int width = std::stoi(tk().run({"winfo", "width", cw().quality->path()}));
    const int height = std::stoi(tk().run({"winfo", "height", cw().quality->path()}));
    tk().run({"event", "generate", cw().quality->path(), "<ButtonPress-1>", "-x", width / 2, "-y", height / 2});
    tk().run({"event", "generate", cw().quality->path(), "<ButtonRelease-1>", "-x", width / 2, "-y", height / 2});
    const std::string shown = text_of(cw().quality_value);
    const int q = std::stoi(shown);
    EXPECT_GT(q, 60);
    EXPECT_LT(q, 100);
    const fs::path jpg = dir_ / "out" / "collage.jpg";
    save_as(jpg.string());
    EXPECT_EQ(dialogs_->records.back().kind, "message");
    auto bytes = imaging::read_file_bytes(jpg);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(imaging::detect_format(*bytes), imaging::ImageFormat::JPEG);
    EXPECT_EQ(last_message(), "拼图作品已保存！\n\n格式: JPG\n质量: " + shown + "%\n大小: " +
                                  collage::size_in_mb(bytes->size()) + " MB\n路径: " + jpg.string());
    click(cw().format_png);
  }

  // Cancel writes nothing and says nothing.
  {
    SCOPED_TRACE("cancel");
    const size_t messages = dialogs_->messages().size();
    const auto files = std::distance(fs::directory_iterator(dir_ / "out"), fs::directory_iterator());
    save_as("");
    EXPECT_EQ(dialogs_->messages().size(), messages);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out"), fs::directory_iterator()), files);
  }

  // A folder that cannot be written: the error box, the old file byte for byte.
  {
    SCOPED_TRACE("read-only folder");
    const std::string before = kelvora::testing::read_file_text(png);
    kelvora::testing::ReadOnlyFolder locked(dir_ / "out");
    ASSERT_TRUE(locked.enforced());
    save_as(png.string());
    EXPECT_EQ(last_message_title(), "错误");
    EXPECT_EQ(last_message().rfind("保存拼图失败: ", 0), 0u) << last_message();
    EXPECT_GT(last_message().size(), std::string("保存拼图失败: ").size());
    EXPECT_EQ(kelvora::testing::read_file_text(png), before);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out"), fs::directory_iterator()), 2);
}

TEST_F(CollageSaveCutoutTest, SaveOptionsDialogGivesTheChoiceOrNothing) {
  open_collage();
  auto options = tool_->show_save_options_dialog([&](const collage::SaveOptionsWidgets& w) {
    EXPECT_EQ(tk().run({"wm", "title", w.window}), "保存选项");
    EXPECT_EQ(text_of(w.webp), "WebP (现代)");
    EXPECT_TRUE(w.png->is_selected());
    EXPECT_EQ(w.quality->get(), 100);
    ASSERT_NO_FATAL_FAILURE(click_when_shown(w.webp));
    EXPECT_TRUE(w.webp->is_selected());
    EXPECT_FALSE(w.png->is_selected());
    click(w.ok);
  });
  ASSERT_TRUE(options);
  EXPECT_EQ(*options, (collage::SaveOptions{"WEBP", 100}));
  options = tool_->show_save_options_dialog([&](const collage::SaveOptionsWidgets& w) {
    ASSERT_NO_FATAL_FAILURE(click_when_shown(w.cancel));
  });
  EXPECT_FALSE(options);
}

TEST_F(CollageSaveCutoutTest, CutOutReplacesTheLayerBehindAModalProgressWindow) {
  open_collage();
  add_background_and_material();
  const auto [cx, cy] = layer_centre("layer_001");
  const auto before = model().layers[0].original_image;
  const size_t history = model().history.size();

  // Confirmation "no": nothing asked of the model or the service.
  {
    SCOPED_TRACE("declined");
    dialogs_->yes_no_answers.push_back(false);
    ASSERT_TRUE(invoke_menu_entry(cx, cy, "✂️ 智能抠图"));
    EXPECT_EQ(dialogs_->records.back().message.title, "智能抠图");
    EXPECT_EQ(dialogs_->records.back().message.message,
              "确定要对图层 [layer_001] 进行智能抠图吗？\n\n此操作将移除背景，可通过撤销恢复。");
    EXPECT_TRUE(prompt_features_.empty());
  }
  // The model prompt declined: nothing recorded, the service never asked.
  {
    SCOPED_TRACE("prompt declined");
    prompt_answer_ = false;
    dialogs_->yes_no_answers.push_back(true);
    ASSERT_TRUE(invoke_menu_entry(cx, cy, "✂️ 智能抠图"));
    ASSERT_EQ(prompt_features_.size(), 1u);
    EXPECT_EQ(prompt_features_[0], "自由拼图的图层去背景");
    EXPECT_EQ(cutout_->calls(), 0);
    EXPECT_EQ(tool_->cutout_window(), "");
    prompt_answer_ = true;
  }
  // Held by the latch: the progress window holds the grab meanwhile.
  {
    SCOPED_TRACE("success");
    cutout_->behaviour = FakeCutoutService::Behaviour::Latched;
    dialogs_->yes_no_answers.push_back(true);
    const size_t messages = dialogs_->messages().size();
    ASSERT_TRUE(invoke_menu_entry(cx, cy, "✂️ 智能抠图"));
    const std::string progress = tool_->cutout_window();
    ASSERT_FALSE(progress.empty());
    ASSERT_TRUE(pump_until([&] { return cutout_->waiting() && tk().run({"grab", "current"}) == progress; }));
    EXPECT_EQ(tk().run({"wm", "title", progress}), "智能抠图");
    EXPECT_EQ(tk().run({"wm", "resizable", progress}), "0 0");
    EXPECT_EQ(tk().run({"winfo", "width", progress}), "400");
    EXPECT_EQ(tk().run({"winfo", "height", progress}), "200");
    EXPECT_EQ(model().layers[0].original_image, before);
    cutout_->release();
    ASSERT_TRUE(pump_until([&] { return dialogs_->messages().size() > messages; }));
    EXPECT_EQ(last_message_title(), "成功");
    EXPECT_EQ(last_message(), "图层 [layer_001] 抠图完成！\n\n背景已成功移除。");
    EXPECT_EQ(cutout_->last_mode(), "极速");
    EXPECT_EQ(tk().run({"winfo", "exists", progress}), "0");
    EXPECT_EQ(tk().run({"grab", "current"}), "");
    const auto& cut = model().layers[0].original_image;
    ASSERT_NE(cut, before);
    EXPECT_EQ(cut->mode, imaging::Mode::RGBA);
    EXPECT_EQ(cut->mat.at<cv::Vec4b>(0, 0)[3], 0);                                 // white corner: clear
    EXPECT_EQ(cut->mat.at<cv::Vec4b>(cut->height() / 2, cut->width() / 2)[3], 255);  // the disc stays
    EXPECT_EQ(model().history.size(), history + 1);
    EXPECT_EQ(model().history.back().action, "智能抠图");
  }
  // A service that could not cut out: the error, layer and history unchanged.
  {
    SCOPED_TRACE("failure");
    cutout_->behaviour = FakeCutoutService::Behaviour::Fail;
    const auto kept = model().layers[0].original_image;
    const size_t entries = model().history.size();
    dialogs_->yes_no_answers.push_back(true);
    const size_t messages = dialogs_->messages().size();
    ASSERT_TRUE(invoke_menu_entry(cx, cy, "✂️ 智能抠图"));
    ASSERT_TRUE(pump_until([&] { return dialogs_->messages().size() > messages; }));
    EXPECT_EQ(last_message_title(), "错误");
    EXPECT_EQ(last_message(), "智能抠图失败:\n" + cutout_->failure_reason);
    EXPECT_EQ(model().layers[0].original_image, kept);
    EXPECT_EQ(model().history.size(), entries);
    EXPECT_EQ(tool_->cutout_window(), "");
  }
}

// The module destroyed while the worker waits: destroy joins the worker
// (released once the module is marked destroyed), nothing is applied.
TEST_F(CollageSaveCutoutTest, ADestroyedModuleAppliesNothing) {
  open_collage();
  add_background_and_material();
  const auto [cx, cy] = layer_centre("layer_001");
  const auto before = model().layers[0].original_image;
  const size_t history = model().history.size();
  cutout_->behaviour = FakeCutoutService::Behaviour::Latched;
  dialogs_->yes_no_answers.push_back(true);
  const size_t messages = dialogs_->messages().size();
  ASSERT_TRUE(invoke_menu_entry(cx, cy, "✂️ 智能抠图"));
  ASSERT_TRUE(pump_until([&] { return cutout_->waiting(); }));
  auto tool = tool_;
  std::thread releaser([tool, this] {
    while (!tool->destroyed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cutout_->release();
  });
  tool->destroy();
  releaser.join();
  EXPECT_EQ(cutout_->returned(), 1);
  EXPECT_FALSE(tool->cutout_running());
  // Quiet period after the cut-out has returned to a destroyed tool: its late result changes nothing.
  pump_for(0.2);
  EXPECT_EQ(tool->model().layers[0].original_image, before);
  EXPECT_EQ(tool->model().history.size(), history);
  EXPECT_EQ(dialogs_->messages().size(), messages);
  EXPECT_EQ(tk().run({"grab", "current"}), "");
}

TEST_F(CollageSaveCutoutTest, BatchPanelRendersFromFoldersAndRestoresTheTemplate) {
  open_collage();
  add_background_and_material();
  auto host = th::Window::wrap(tk(), ".");
  auto* top = host->add<th::Toplevel>({{"title", "batch"}});
  tool_->create_batch_render_controls(*top);
  const auto& b = tool_->batch_widgets();
  ASSERT_TRUE(wait_until_shown(b.start_button));
  EXPECT_EQ(text_of(b.status), "就绪");
  EXPECT_EQ(text_of(b.background_path), "未选择");

  // Nothing to replace: the hint, no files.
  dialogs_->directory_answers.push_back((dir_ / "out").string());
  fs::create_directories(dir_ / "out");
  click(b.start_button);
  EXPECT_EQ(last_message_title(), "提示");
  EXPECT_EQ(last_message(),
            "没有找到可批量替换的图片。\n\n请至少选择一个背景图文件夹，或选择素材根目录并在其中放入 1/2/3 等子文件夹。");
  EXPECT_EQ(dialogs_->records[dialogs_->records.size() - 2].file.title, "选择批量作图输出目录");

  // Three backgrounds and a folder of two materials for the one layer.
  fs::create_directories(dir_ / "bgs");
  for (int i = 1; i <= 3; ++i)
    write_picture("bgs/b" + std::to_string(i) + ".png", kelvora::testing::make_photo(300 + 10 * i, 200));
  fs::create_directories(dir_ / "mats" / "1");
  for (int i = 1; i <= 2; ++i) write_picture("mats/1/m" + std::to_string(i) + ".png", kelvora::testing::disc_on_white(80, 80));
  dialogs_->directory_answers.push_back((dir_ / "bgs").string());
  click(b.background_button);
  dialogs_->directory_answers.push_back((dir_ / "mats").string());
  click(b.material_button);
  const std::string mats = (dir_ / "mats").string();
  EXPECT_EQ(text_of(b.material_path), mats.size() > 34 ? "..." + mats.substr(mats.size() - 31) : mats);
  const auto background = model().background_image;
  const auto source = model().layers[0].original_image;
  start_batch();
  EXPECT_EQ(last_message_title(), "批量作图完成");
  EXPECT_EQ(last_message(), "已成功生成 3 张图片。\n\n输出目录：" + (dir_ / "out").string());
  for (int i = 1; i <= 3; ++i) {
    const imaging::Image img = read_back(dir_ / "out" / collage::batch_file_name(i, "png"));
    EXPECT_EQ(img.width(), 300 + 10 * i);
  }
  EXPECT_EQ(model().background_image, background);
  EXPECT_EQ(model().layers[0].original_image, source);
  EXPECT_EQ(text_of(b.status), "就绪");
  EXPECT_EQ(text_of(b.start_button), "📦 开始批量作图");
  EXPECT_EQ(b.start_button->cget("state").text(), "normal");

  // A file over the limits ends the batch with its message.
  kelvora::testing::write_claimed_png(dir_ / "bgs" / "b2.png", 30000, 30000);
  start_batch();
  EXPECT_EQ(last_message_title(), "错误");
  EXPECT_EQ(last_message(), "批量作图失败: " + services::picture_open_message(imaging::safe_open_image(dir_ / "bgs" / "b2.png")));
  EXPECT_EQ(model().background_image, background);
  EXPECT_EQ(text_of(b.status), "就绪");

  // The panel closed while a batch runs: the batch ends with its box and
  // touches none of the panel's widgets.
  fs::remove(dir_ / "bgs" / "b2.png");
  click(b.start_button);
  ASSERT_TRUE(tool_->saving());
  EXPECT_FALSE(enabled(cw().save_button));
  top->destroy();
  EXPECT_EQ(tool_->batch_widgets().start_button, nullptr);
  EXPECT_EQ(tool_->batch_widgets().status, nullptr);
  ASSERT_TRUE(pump_until([&] { return !tool_->saving(); }, 120.0));
  EXPECT_EQ(last_message_title(), "批量作图完成");
  EXPECT_EQ(last_message(), "已成功生成 2 张图片。\n\n输出目录：" + (dir_ / "out").string());
  EXPECT_TRUE(enabled(cw().save_button));
}
