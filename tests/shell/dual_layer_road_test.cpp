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

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "shell/app_road_fixture.hpp"
#include "tools/dual_layer/core/phantom_tank.hpp"
#include "tools/dual_layer/core/qr_scan_guard.hpp"
#include "tools/dual_layer/phantom_qr/phantom_qr_module.hpp"
#include "ui/themed/themed.hpp"

using namespace kelvora;
namespace th = kelvora::ui::themed;
using dual_layer::PreviewSlot;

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

class DualLayerRoadTest : public kelvora::testing::AppRoadTest {
 protected:
  void TearDown() override {
    tool_.reset();
    AppRoadTest::TearDown();
  }

  // Types `ascii` key by key into the content box, then pastes `pasted` from
  // the clipboard (an emoji has no key on the test's keyboard).
  bool type_content(const std::string& ascii, const std::string& pasted) {
    return type_into(page().widgets().content->text_path(), ascii, [this] { return page().qr_content(); }, pasted);
  }

  phantom_qr::PhantomQrPage& page() { return *tool_->page(); }
  std::string status() { return text_of(page().widgets().status); }

  std::shared_ptr<phantom_qr::PhantomQRModule> tool_;
};

}  // namespace

TEST_F(DualLayerRoadTest, FromSidebarToASavedPictureThatScansOnBlack) {
  start();

  // 1. The sidebar button opens the tool in place of the framework's page.
  {
    SCOPED_TRACE("sidebar");
    th::Button* button = nav_button("phantom_qr");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(text_of(button), "🎭 双层视觉图");
    click(button);
    ASSERT_TRUE(pump_until([&] { return window_->status_label_text() == "已切换到 双层视觉图"; }, 60.0));
    tool_ = shown_tool<phantom_qr::PhantomQRModule>();
    ASSERT_TRUE(tool_);
    EXPECT_TRUE(tool_->canvas.empty());
    EXPECT_EQ(tool_->export_button, nullptr);
    EXPECT_EQ(status(), "💬 等待操作...");
    EXPECT_EQ(text_of(page().widgets().previews.at(PreviewSlot::Background)), "未选择背景\n\n点击右侧上传按钮");
    // The framework's first preview pass (80 ms after showing) finds nothing to draw.
    ASSERT_TRUE(pump_until([&] { return tool_->preview_passes_finished() >= 1; }));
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
    // The picture is read on a worker and arrives on the UI thread.
    ASSERT_TRUE(pump_until([&] { return !tool_->presenter()->busy(); }, 60.0));
    EXPECT_EQ(status(), "已加载背景: road_background.png");
    ASSERT_TRUE(tool_->presenter()->bg_image());
    EXPECT_EQ(page().shown_picture(PreviewSlot::Background).width(), 220);
    EXPECT_EQ(page().shown_picture(PreviewSlot::Background).height(), 138);
  }

  // 5. 🎭: the result, its three previews and the four status lines.
  {
    SCOPED_TRACE("generate the dual-layer picture");
    click(page().widgets().generate_phantom_qr);
    // The picture is made on a worker and arrives on the UI thread.
    ASSERT_TRUE(pump_until([&] { return !tool_->presenter()->busy(); }, 60.0));
    const auto result = tool_->presenter()->result_image();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mode, imaging::Mode::LA);
    EXPECT_EQ(result->width(), 1600);
    EXPECT_EQ(result->height(), 1000);
    const std::string s = status();
    EXPECT_EQ(s.rfind("双层二维码生成完成，用时 ", 0), 0u) << s;
    EXPECT_NE(s.find("s\n同时显示三种预览效果\n扫码尺寸检查通过：每个模块约 "), std::string::npos) << s;
    EXPECT_EQ(s.substr(s.size() - std::string("\n扫码预检通过").size()), "\n扫码预检通过") << s;
    // The window's one-line status bar shows the headline, the first line.
    EXPECT_EQ(window_->status_label_text(), s.substr(0, s.find('\n')));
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
  screenshot("dual_layer_tool_light");
  window_->change_appearance_mode_event("深色");
  kelvora::testing::run_due_events(tk());  // what the switch queued, before the picture
  screenshot("dual_layer_tool_dark");
  window_->change_appearance_mode_event("浅色");
  kelvora::testing::run_due_events(tk());

  // 6. 💾 into a PNG: grey plus alpha, and laid on black it reads back to the content.
  {
    SCOPED_TRACE("save");
    const auto file = dir_ / "dual_layer_result.png";
    dialogs_->save_answers.push_back(file.string());
    click(page().widgets().save_result);
    ASSERT_TRUE(pump_until([&] { return !tool_->presenter()->busy(); }, 60.0));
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

// The ⚙️ 设置 card's hint after appearance switches, made as a user makes
// them: from the sidebar's appearance menu, with the page shown, and with
// another tool shown and this page opened again afterwards. Each time the
// hint is whole, on more than one line, and inside its card; read from Tk.
TEST_F(DualLayerRoadTest, TheSettingsHintWrapsInsideItsCardAfterEveryAppearanceSwitch) {
  start();
  // The window as the application sizes it for this 1920 x 1080 screen.
  auto [width, height] = window_->compute_initial_window_size();
  tk().run({"wm", "geometry", ".", std::to_string(width) + "x" + std::to_string(height) + "+0+0"});
  auto open = [&](const std::string& key) {
    if (window_->current_module_name() != key) click(nav_button(key));
    ASSERT_TRUE(pump_until([&] { return window_->current_module_name() == key; }, 60.0)) << key;
  };
  auto settle = [&] {
    pump_until([&] { return !window_->resize_timer; });
    kelvora::testing::run_due_events(tk());
    tk().update();
  };
  auto switch_appearance = [&](size_t row, const std::string& shown) {
    choose(window_->appearance_menu(), row);
    ASSERT_TRUE(pump_until([&] { return th::get_appearance_mode() == shown; })) << shown;
  };
  ASSERT_NO_FATAL_FAILURE(open("phantom_qr"));
  tool_ = shown_tool<phantom_qr::PhantomQRModule>();
  ASSERT_TRUE(tool_);
  const th::Label* hint = page().widgets().auto_resize_hint;
  ASSERT_NE(hint, nullptr);
  ASSERT_NE(hint->parent(), nullptr);
  const th::Widget* card = hint->parent()->parent();
  ASSERT_NE(card, nullptr);

  struct Step {
    const char* what;
    size_t menu_row;     // 0 浅色, 1 深色
    const char* shown;   // the appearance the themed layer reports afterwards
    bool from_another_page;
    const char* screenshot;  // "" for none
  };
  const Step steps[] = {
      {"dark, switched on this page", 1, "Dark", false, "dual_layer_hint_dark"},
      {"light, switched on this page", 0, "Light", false, "dual_layer_hint_light"},
      {"dark, switched on another page", 1, "Dark", true, ""},
      {"light, switched on another page", 0, "Light", true, ""},
  };
  auto integer = [&](std::initializer_list<ui::tk::Word> words) { return std::stoi(tk().run(words)); };
  auto check_hint = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const std::string canvas = hint->path();
    ASSERT_EQ(tk().run({"winfo", "viewable", canvas}), "1");
    // The emoji may be drawn as a picture beside the words: the words are
    // whole (on lines of their own).
    std::string words = tk().run({canvas, "itemcget", "content_text", "-text"});
    words.erase(std::remove(words.begin(), words.end(), '\n'), words.end());
    EXPECT_NE(words.find("建议：保持开启，自动将二维码与背景对齐"), std::string::npos) << words;
    auto box = tk().split_list(tk().run({canvas, "bbox", "content_text"}));
    ASSERT_TRUE(box && box->size() == 4u);
    const int line = integer({"font", "metrics", tk().run({canvas, "itemcget", "content_text", "-font"}), "-linespace"});
    const int text_height = std::stoi((*box)[3]) - std::stoi((*box)[1]);
    EXPECT_GE(text_height, 2 * line - 2) << "one line: the hint is not wrapped";
    EXPECT_GE(integer({"winfo", "reqheight", canvas}), 2 * line - 2);
    EXPECT_GE(integer({"winfo", "height", canvas}), text_height);
    // No line runs past the label's edge, and the label lies inside its card.
    const int label_width = integer({"winfo", "width", canvas});
    EXPECT_LE(std::stoi((*box)[2]), label_width) << "the text runs past the label's right edge";
    const int label_left = integer({"winfo", "rootx", canvas});
    const int card_left = integer({"winfo", "rootx", card->path()});
    EXPECT_GE(label_left, card_left);
    EXPECT_LE(label_left + label_width, card_left + integer({"winfo", "width", card->path()}));
  };

  settle();
  check_hint("fresh start");
  for (const auto& step : steps) {
    if (step.from_another_page) {
      ASSERT_NO_FATAL_FAILURE(open("raster_interference"));
    }
    ASSERT_NO_FATAL_FAILURE(switch_appearance(step.menu_row, step.shown));
    if (step.from_another_page) {
      ASSERT_NO_FATAL_FAILURE(open("phantom_qr"));
    }
    settle();
    check_hint(step.what);
    if (*step.screenshot) {
      // The settings card lies below the column's fold: scrolled into view for the picture.
      page().widgets().column->scroll_to(*page().widgets().auto_resize_hint);
      settle();
      screenshot(step.screenshot);
    }
  }
}
