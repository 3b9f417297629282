// The dual-background module in a test window under Xvfb: its own areas in
// place of the framework's card and panel, both uploads through the buttons
// and the file dialog, a press of 🎭 that starts the generation 0.5 s later
// (the window's timers run on a fake clock), the work on the shared worker
// pool, the three result cards, and 💾 into a PNG and a JPEG. Pictures for a
// person go to the artifacts folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "imaging/codec.hpp"
#include "services/threads/async_processor.hpp"
#include "support/temp_dir.hpp"
#include "tools/dual_layer/core/phantom_tank.hpp"
#include "tools/dual_layer/phantom_tank/phantom_tank_module.hpp"
#include "tools/framework/framework_fakes.hpp"
#include "ui/themed/themed.hpp"
#include "ui/tk/capture.hpp"

using namespace kelvora;
using dual_layer::TankButton;
using dual_layer::TankSlot;
using phantom_tank::PhantomTankModule;
namespace th = kelvora::ui::themed;

namespace {

imaging::Image gradient(int w, int h, bool warm) {
  imaging::Image img = imaging::Image::create(imaging::Mode::RGB, w, h);
  for (int y = 0; y < h; ++y) {
    auto* row = img.mat.ptr<uint8_t>(y);
    for (int x = 0; x < w; ++x) {
      const double d = std::hypot(x - 0.5 * w, y - 0.5 * h) / (0.5 * std::min(w, h));
      const auto ring = static_cast<uint8_t>(warm ? 230 - 120 * std::min(1.0, d) : 40 + 160 * (std::sin(d * 9) > 0));
      row[3 * x] = ring;
      row[3 * x + 1] = static_cast<uint8_t>(warm ? 120 + 80.0 * y / h : ring);
      row[3 * x + 2] = static_cast<uint8_t>(warm ? 60 : 255 - ring);
    }
  }
  return img;
}

class PhantomTankModuleTest : public kelvora::testing::FrameworkTest {
 protected:
  void TearDown() override {
    // The worker pool is idle before the window goes.
    wait_until([] { return services::async_processor().get_stats().pending_tasks == 0; });
    FrameworkTest::TearDown();
  }
  std::shared_ptr<PhantomTankModule> make() {
    dual_layer::PhantomTankServices services;
    services.clock = clock_;
    services.save_folder = [this] { return dir_.path().string(); };
    auto m = make_tool<PhantomTankModule>(services);
    m->finish_construction();
    return m;
  }
  void press(const th::Widget* w) {
    ASSERT_NE(w, nullptr);
    tk().run({"event", "generate", w->path(), "<Enter>", "-x", 5, "-y", 5});
    tk().run({"event", "generate", w->path(), "<ButtonPress-1>", "-x", 5, "-y", 5});
    tk().run({"event", "generate", w->path(), "<ButtonRelease-1>", "-x", 5, "-y", 5});
    tk().update_idletasks();
  }
  std::string text(const th::Widget* w) { return w->cget("text").text(); }
  std::string state(TankButton b) { return m_->page()->widgets().buttons.at(b)->cget("state").text(); }
  void upload(TankButton button, const imaging::Image& picture, const std::string& name) {
    const auto file = dir_ / name;
    imaging::EncodeOptions fast;
    fast.png_compression = 1;
    ASSERT_TRUE(imaging::write_image_file(picture, file, fast));
    window_->scripted.file_answers.push_back({file.string()});
    press(m_->page()->widgets().buttons.at(button));
    // The picture is read on a worker and arrives on the UI thread.
    ASSERT_TRUE(wait_until([&] { return !m_->presenter()->loading(); }));
  }
  void screenshot(const std::string& name) {
    tk().update();
    auto img = ui::tk::capture_window(tk(), ".");
    ASSERT_TRUE(img) << img.error();
    EXPECT_TRUE(ui::tk::write_png(*img, kelvora::testing::artifacts_dir() / name));
  }

  kelvora::testing::TempDir dir_;
  std::shared_ptr<PhantomTankModule> m_;
};

}  // namespace

TEST_F(PhantomTankModuleTest, BothUploadsThenGenerateThenSave) {
  m_ = make();
  EXPECT_EQ(m_->get_title(), "🎭 双背景图像");
  EXPECT_EQ(m_->get_description(), "生成双图层视觉效果，在不同背景下显示不同图片");
  EXPECT_EQ(m_->get_module_info()["name"], "phantom_tank");
  EXPECT_EQ(m_->get_module_info()["version"], "1.0.0");
  EXPECT_TRUE(m_->canvas.empty());
  EXPECT_EQ(m_->export_button, nullptr);
  EXPECT_EQ(m_->config.get("preview_size"), tools::Json::array({200, 200}));
  show_and_render(m_);  // the framework's first pass has no canvas: nothing is drawn
  EXPECT_EQ(m_->current_image, nullptr);
  const auto& w = m_->page()->widgets();
  EXPECT_EQ(text(w.status), "等待上传图片...");
  EXPECT_EQ(state(TankButton::Generate), "disabled");
  EXPECT_EQ(state(TankButton::Save), "disabled");

  // Both uploads through the buttons and the file dialog.
  upload(TankButton::UploadLight, gradient(1920, 1080, true), "light.png");
  EXPECT_EQ(text(w.buttons.at(TankButton::UploadLight)), "✅ 亮色图片已选择");
  EXPECT_EQ(window_->statuses.back(), "亮色图片已加载");
  EXPECT_EQ(state(TankButton::Generate), "disabled");
  upload(TankButton::UploadDark, gradient(1080, 1080, false), "dark.png");
  EXPECT_EQ(text(w.status), "✅ 亮色图片 ✅ 暗色图片\n准备生成双背景图像");
  EXPECT_EQ(state(TankButton::Generate), "normal");
  EXPECT_EQ(m_->page()->shown_picture(TankSlot::Light).width(), 200);
  EXPECT_EQ(text(w.previews.at(TankSlot::Dark)), "");

  // 🎭 twice: one generation, 0.5 s after the second press.
  press(w.buttons.at(TankButton::Generate));
  advance(300);
  press(w.buttons.at(TankButton::Generate));
  advance(499);
  EXPECT_EQ(m_->presenter()->generations_started(), 0);
  advance(1);
  EXPECT_EQ(m_->presenter()->generations_started(), 1);
  EXPECT_EQ(text(w.buttons.at(TankButton::Generate)), "🔄 生成中...");
  EXPECT_EQ(window_->statuses.back(), "正在生成双背景图像...");
  ASSERT_TRUE(wait_until([&] { return !m_->presenter()->generating(); }));
  ASSERT_TRUE(m_->presenter()->result_image());
  EXPECT_EQ(m_->presenter()->result_image()->width(), 1920);
  EXPECT_EQ(text(w.status), "✅ 双背景图像生成完成\n可以保存结果图片\n同时显示三种预览效果");
  EXPECT_EQ(text(w.buttons.at(TankButton::Generate)), "🎭 生成双背景图像");
  EXPECT_EQ(state(TankButton::Save), "normal");
  EXPECT_EQ(window_->statuses.back(), "就绪");
  for (auto slot : {TankSlot::Result, TankSlot::ResultOnWhite, TankSlot::ResultOnBlack})
    EXPECT_EQ(m_->page()->shown_picture(slot).width(), 150);

  // The framework's render hands back the held result.
  EXPECT_EQ(m_->generate_image(m_->make_snapshot()), m_->presenter()->result_image());

  screenshot("dual_background_light.png");
  th::set_appearance_mode("dark");
  tk().update();
  screenshot("dual_background_dark.png");
  th::set_appearance_mode("light");
  tk().update();

  // 💾: the PNG keeps the alpha; on black it shows the dark picture centred on white.
  const auto file = dir_ / "dual_background_result.png";
  window_->scripted.save_answers.push_back(file.string());
  press(w.buttons.at(TankButton::Save));
  // The file is written on a worker: the buttons wait for it, the window does not.
  EXPECT_TRUE(m_->presenter()->saving());
  EXPECT_EQ(state(TankButton::Save), "disabled");
  EXPECT_EQ(state(TankButton::UploadLight), "disabled");
  ASSERT_TRUE(wait_until([&] { return !m_->presenter()->saving(); }));
  EXPECT_EQ(state(TankButton::Save), "normal");
  EXPECT_EQ(state(TankButton::Generate), "normal");
  const auto boxes = window_->scripted.messages();
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back().message.title, "成功");
  EXPECT_EQ(boxes.back().message.message, "双背景图像已保存到:\n" + file.string());
  const auto& request = window_->scripted.records[window_->scripted.records.size() - 2].file;
  EXPECT_NE(request.initial_file.find("双背景图像_1920x1080_1080P_"), std::string::npos);
  EXPECT_EQ(request.initial_dir, dir_.path().string());
  auto saved = imaging::decode_image_file(file);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->mode, imaging::Mode::LA);
  const auto on_black = dual_layer::shown_over_page(*saved, 0);
  EXPECT_NEAR(on_black.mat.at<uint8_t>(540, 100), 127, 1);  // white beside the dark picture, halved
  std::filesystem::copy_file(file, kelvora::testing::artifacts_dir() / "dual_background_result.png",
                             std::filesystem::copy_options::overwrite_existing);

  // 🗑️ disables saving until the next generation.
  press(w.clear);
  EXPECT_EQ(state(TankButton::Save), "disabled");
  EXPECT_EQ(state(TankButton::Generate), "disabled");
  EXPECT_EQ(text(w.buttons.at(TankButton::UploadDark)), "🌙 上传暗色图片");
  EXPECT_EQ(window_->statuses.back(), "已清空所有内容");
  EXPECT_FALSE(m_->presenter()->result_image());
}

TEST_F(PhantomTankModuleTest, GenerateImageWithoutAResultComputesFromTheSnapshotsPictures) {
  m_ = make();
  m_->show();
  tk().update();
  EXPECT_EQ(m_->generate_image(m_->make_snapshot()), nullptr);
  m_->presenter()->load_light(std::filesystem::path());  // nothing opens: an error box, nothing kept
  ASSERT_TRUE(wait_until([&] { return !m_->presenter()->loading(); }));
  EXPECT_FALSE(m_->presenter()->light_image());
  upload(TankButton::UploadLight, gradient(320, 200, true), "light.png");
  upload(TankButton::UploadDark, gradient(200, 200, false), "dark.png");
  ASSERT_TRUE(m_->presenter()->light_image() && m_->presenter()->dark_image());
  const auto snapshot = m_->make_snapshot();
  const auto status = text(m_->page()->widgets().status);
  imaging::ImagePtr made;
  std::thread worker([&] { made = m_->generate_image(snapshot); });
  worker.join();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->mode, imaging::Mode::LA);
  EXPECT_EQ(made->width(), 320);
  EXPECT_FALSE(m_->presenter()->result_image());
  EXPECT_EQ(text(m_->page()->widgets().status), status);
}
