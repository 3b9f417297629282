// The dual-layer visual tool's main road, walked as a user walks it in the
// whole application under Xvfb: the sidebar button, QR content with an emoji
// typed (and pasted) into the content box, ⚡ for the code, a background
// through the upload button and the file dialog, 🎭, and 💾 into a PNG. Every
// step sends real events to the real widgets and reads the results back from
// the widgets, the status bar and the saved file; the saved picture laid on
// black must read back to the content. Pictures for a person go to the
// artifacts folder: the tool in light and dark, the saved result and how it
// looks on white and on black.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gongju_mokuai/async_processor.hpp"
#include "gongju_mokuai/background_thread.hpp"
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "jiemian_zujian/main_window.hpp"
#include "suanfa_mokuai/dual_layer_core/phantom_tank.hpp"
#include "suanfa_mokuai/dual_layer_core/qr_scan_guard.hpp"
#include "suanfa_mokuai/phantom_qr/phantom_qr_module.hpp"
#include "support/temp_dir.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/themed.hpp"
#include "ui/tk/capture.hpp"

using namespace kelvora;
namespace th = kelvora::ui::themed;
using dual_layer::PreviewSlot;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A background as a camera might give it: soft colour gradients with a bright disc.
imaging::Image make_background(int w, int h) {
  imaging::Image img = imaging::Image::create(imaging::Mode::RGB, w, h);
  for (int y = 0; y < h; ++y) {
    auto* row = img.mat.ptr<uint8_t>(y);
    for (int x = 0; x < w; ++x) {
      const double dx = (x - 0.35 * w) / w, dy = (y - 0.4 * h) / h;
      const double disc = std::exp(-(dx * dx + dy * dy) * 18.0);
      row[3 * x] = static_cast<uint8_t>(70 + 120.0 * x / w + 50 * disc);
      row[3 * x + 1] = static_cast<uint8_t>(90 + 90.0 * y / h + 40 * disc);
      row[3 * x + 2] = static_cast<uint8_t>(160 - 60.0 * x / w + 30 * disc);
    }
  }
  return img;
}

class DualLayerRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_factories_ = modules::module_factories();
    modules::module_factories().clear();
    modules::register_builtin_modules();
    th::set_default_color_theme("green");
    th::set_widget_scaling(1.0);
    th::set_appearance_mode("light");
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

  void start() {
    shell::MainWindowOptions o;
    o.force_exit = [](int) {};
    o.watchdog_seconds = 120;
    o.print = [](std::string_view) {};
    o.screen_size = [] { return std::optional<std::pair<int, int>>(std::make_pair(1920, 1080)); };
    o.dialogs = dialogs_;
    o.save_appearance = [](const std::string&) { return true; };
    window_ = shell::MainWindow::create(tk(), std::move(o));
    ASSERT_TRUE(pump_until([&] { return window_->status_label_text() == "已切换到 视觉水印设计"; }, 60.0));
    tk().run({"wm", "geometry", ".", "1440x860+0+0"});
  }

  // A click as a user makes it: the pointer enters, presses and releases.
  void click(const th::Widget* widget, int x = 8, int y = 8) {
    ASSERT_NE(widget, nullptr);
    tk().run({"event", "generate", widget->path(), "<Enter>", "-x", x, "-y", y});
    tk().run({"event", "generate", widget->path(), "<ButtonPress-1>", "-x", x, "-y", y});
    tk().run({"event", "generate", widget->path(), "<ButtonRelease-1>", "-x", x, "-y", y});
    tk().update_idletasks();
  }

  // Types `ascii` key by key into the content box, then pastes `pasted` from
  // the clipboard (an emoji has no key on the test's keyboard). Keys go to the
  // focused window, and another program on the same display can take the
  // focus away, so the typing is checked and done again when keys were lost.
  bool type_content(const std::string& ascii, const std::string& pasted) {
    const std::string t = page().widgets().content->text_path();
    for (int attempt = 0; attempt < 6; ++attempt) {
      tk().run({"focus", "-force", t});
      tk().update();
      tk().run({"event", "generate", t, "<<SelectAll>>"});
      tk().run({"event", "generate", t, "<<Clear>>"});
      for (char c : ascii) {
        const std::string keysym = c == ' ' ? std::string("space") : std::string(1, c);
        tk().run({"event", "generate", t, "<KeyPress>", "-keysym", keysym});
        tk().run({"event", "generate", t, "<KeyRelease>", "-keysym", keysym});
      }
      tk().run({"clipboard", "clear"});
      tk().run({"clipboard", "append", "--", pasted});
      tk().run({"event", "generate", t, "<<Paste>>"});
      tk().update();
      if (page().qr_content() == ascii + pasted) return true;
      pump_for(0.2);
    }
    return false;
  }

  void screenshot(const std::string& name) {
    tk().update();
    auto img = ui::tk::capture_window(tk(), ".");
    ASSERT_TRUE(img) << img.error();
    EXPECT_TRUE(ui::tk::write_png(*img, kelvora::testing::artifacts_dir() / name));
  }

  phantom_qr::PhantomQrPage& page() { return *tool_->page(); }
  std::string text_of(const th::Widget* w) { return w->cget("text").text(); }
  std::string status() { return text_of(page().widgets().status); }

  kelvora::testing::TempDir dir_;
  std::map<std::string, modules::ModuleFactory> saved_factories_;
  std::shared_ptr<ui::ScriptedDialogService> dialogs_ = std::make_shared<ui::ScriptedDialogService>();
  std::unique_ptr<ui::tk::Tk> tk_;
  std::shared_ptr<shell::MainWindow> window_;
  std::shared_ptr<phantom_qr::PhantomQRModule> tool_;
};

}  // namespace

TEST_F(DualLayerRoadTest, FromSidebarToASavedPictureThatScansOnBlack) {
  start();

  // 1. The sidebar button opens the tool in place of the framework's page.
  {
    SCOPED_TRACE("sidebar");
    th::Button* button = nullptr;
    for (const auto& [key, b] : window_->nav_buttons())
      if (key == "phantom_qr") button = b;
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(text_of(button), "🎭 双层视觉图");
    click(button);
    ASSERT_TRUE(pump_until([&] { return window_->status_label_text() == "已切换到 双层视觉图"; }, 60.0));
    tool_ = std::dynamic_pointer_cast<phantom_qr::PhantomQRModule>(window_->current_module());
    ASSERT_TRUE(tool_);
    EXPECT_TRUE(tool_->canvas.empty());
    EXPECT_EQ(tool_->export_button, nullptr);
    EXPECT_EQ(status(), "💬 等待操作...");
    EXPECT_EQ(text_of(page().widgets().previews.at(PreviewSlot::Background)), "未选择背景\n\n点击右侧上传按钮");
    pump_for(0.3);  // the framework's first preview pass (80 ms after showing) finds nothing to draw
    EXPECT_EQ(tool_->current_image, nullptr);
  }

  // 2. Content with an emoji, counted in characters.
  const std::string content = "Kelvora dual layer 2024 🎭";
  {
    SCOPED_TRACE("content");
    ASSERT_TRUE(type_content("Kelvora dual layer 2024 ", "🎭"));
    EXPECT_EQ(text_of(page().widgets().char_count), "25 字符");
  }

  // 3. ⚡: the code appears in its preview, the status tells its size.
  {
    SCOPED_TRACE("generate the code");
    click(page().widgets().generate_qr);
    ASSERT_TRUE(tool_->presenter()->qr_image());
    EXPECT_EQ(tool_->presenter()->qr_content_value(), content);
    EXPECT_EQ(status(), "二维码生成成功：33x33模块，H级纠错，静区4格");
    EXPECT_EQ(window_->status_label_text(), "二维码生成成功：33x33模块，H级纠错，静区4格");
    EXPECT_EQ(text_of(page().widgets().previews.at(PreviewSlot::Qr)), "");
    EXPECT_EQ(page().shown_picture(PreviewSlot::Qr).width(), 220);
  }

  // 4. A background through the upload button and the file dialog.
  {
    SCOPED_TRACE("upload a background");
    const auto file = dir_ / "road_background.png";
    imaging::EncodeOptions fast;
    fast.png_compression = 1;
    ASSERT_TRUE(imaging::write_image_file(make_background(1600, 1000), file, fast));
    dialogs_->file_answers.push_back({file.string()});
    click(page().widgets().upload_background);
    ASSERT_FALSE(dialogs_->records.empty());
    EXPECT_EQ(dialogs_->records.back().kind, "open_files");
    EXPECT_EQ(dialogs_->records.back().file.title, "选择背景图片");
    EXPECT_EQ(status(), "已加载背景: road_background.png");
    ASSERT_TRUE(tool_->presenter()->bg_image());
    EXPECT_EQ(page().shown_picture(PreviewSlot::Background).width(), 220);
    EXPECT_EQ(page().shown_picture(PreviewSlot::Background).height(), 138);
  }

  // 5. 🎭: the result, its three previews and the four status lines.
  {
    SCOPED_TRACE("generate the dual-layer picture");
    click(page().widgets().generate_phantom_qr);
    const auto result = tool_->presenter()->result_image();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mode, imaging::Mode::LA);
    EXPECT_EQ(result->width(), 1600);
    EXPECT_EQ(result->height(), 1000);
    const std::string s = status();
    EXPECT_EQ(s.rfind("双层二维码生成完成，用时 ", 0), 0u) << s;
    EXPECT_NE(s.find("s\n同时显示三种预览效果\n扫码尺寸检查通过：每个模块约 "), std::string::npos) << s;
    EXPECT_EQ(s.substr(s.size() - std::string("\n扫码预检通过").size()), "\n扫码预检通过") << s;
    EXPECT_EQ(window_->status_label_text(), s);
    for (auto slot : {PreviewSlot::Result, PreviewSlot::ResultOnWhite, PreviewSlot::ResultOnBlack}) {
      EXPECT_EQ(page().shown_picture(slot).width(), 150);
      EXPECT_EQ(text_of(page().widgets().previews.at(slot)), "");
    }
    // The framework hands back only the held result and generates nothing.
    const auto snapshot = tool_->make_snapshot();
    EXPECT_EQ(tool_->generate_image(snapshot), result);
    EXPECT_TRUE(dialogs_->messages().empty());
  }

  // Pictures of the tool for a person, light and dark.
  screenshot("dual_layer_tool_light.png");
  window_->change_appearance_mode_event("深色");
  pump_for(0.6);
  screenshot("dual_layer_tool_dark.png");
  window_->change_appearance_mode_event("浅色");
  pump_for(0.3);

  // 6. 💾 into a PNG: grey plus alpha, and laid on black it reads back to the content.
  {
    SCOPED_TRACE("save");
    const auto file = dir_ / "dual_layer_result.png";
    dialogs_->save_answers.push_back(file.string());
    click(page().widgets().save_result);
    auto boxes = dialogs_->messages();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().message.title, "成功");
    EXPECT_EQ(boxes.back().message.message, "已保存到:\n" + file.string());
    auto saved = imaging::decode_image_file(file);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->mode, imaging::Mode::LA);
    const auto on_black = dual_layer::shown_over_page(*saved, 0);
    const auto on_white = dual_layer::shown_over_page(*saved, 255);
    EXPECT_EQ(dual_layer::decode_qr(on_black), content);
    const auto artifacts = kelvora::testing::artifacts_dir();
    std::filesystem::copy_file(file, artifacts / "dual_layer_result.png",
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE(imaging::write_image_file(on_white, artifacts / "dual_layer_result_on_white.png"));
    EXPECT_TRUE(imaging::write_image_file(on_black, artifacts / "dual_layer_result_on_black.png"));
  }
}
