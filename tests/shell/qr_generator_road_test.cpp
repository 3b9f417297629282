// The QR code generator walked as a user walks it in the whole application
// under Xvfb. No sidebar button opens it; the host shows it by its key. The
// pre-filled text is refused, content is typed into the box, a background
// comes through the upload button and the file dialog, 📱 generates, the size
// slider enlarges the code up to its limit, and 💾 saves. Every step sends
// real events to the real widgets and reads the results back from the
// widgets and the saved file, which must read back to the content.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "imaging/codec.hpp"
#include "shell/app_road_fixture.hpp"
#include "tools/dual_layer/core/qr_scan_guard.hpp"
#include "tools/dual_layer/qr_generator/qr_generator_module.hpp"
#include "ui/themed/themed.hpp"

using namespace kelvora;
namespace th = kelvora::ui::themed;
using dual_layer::QrGeneratorSlot;

namespace {

class QrGeneratorRoadTest : public kelvora::testing::AppRoadTest {
 protected:
  qr_generator::QrGeneratorPage& page() { return *tool_->page(); }
  const qr_generator::QrGeneratorPage::Widgets& pw() { return page().widgets(); }
  std::string status() { return text_of(pw().status); }

  bool type_content(const std::string& text) {
    return type_into(pw().content->text_path(), text, [this] { return page().qr_content(); });
  }

  // The last message box the tool showed: title and text.
  std::pair<std::string, std::string> last_box() {
    auto m = dialogs_->messages();
    if (m.empty()) return {};
    return {m.back().message.title, m.back().message.message};
  }

  std::shared_ptr<qr_generator::QRGeneratorModule> tool_;
};

}  // namespace

TEST_F(QrGeneratorRoadTest, FromTheHostToASavedCodeThatScans) {
  start();

  // 1. The host shows the tool by its key, in place of the framework's page.
  {
    SCOPED_TRACE("show");
    for (const auto& [key, button] : window_->nav_buttons()) EXPECT_NE(key, "qr_generator");
    window_->show_module("qr_generator");
    ASSERT_TRUE(pump_until([&] { return window_->status_label_text() == "已切换到 二维码生成"; }));
    tool_ = std::dynamic_pointer_cast<qr_generator::QRGeneratorModule>(window_->current_module());
    ASSERT_TRUE(tool_);
    EXPECT_TRUE(tool_->canvas.empty());
    EXPECT_EQ(tool_->export_button, nullptr);
    EXPECT_EQ(page().qr_content(), "请输入文字或URL...");
    EXPECT_EQ(status(), "📝 请输入二维码内容并上传背景图");
    EXPECT_EQ(pw().save->cget("state").text(), "disabled");
    EXPECT_EQ(pw().level->get(), "最高 (H)");
    EXPECT_EQ(text_of(pw().box_size_value), "12");
    EXPECT_EQ(text_of(pw().border_value), "4");
    // The framework's first preview pass finds nothing to draw.
    ASSERT_TRUE(pump_until([&] { return tool_->preview_passes_finished() >= 1; }));
    EXPECT_EQ(tool_->current_image, nullptr);
  }

  // 2. 📱 with the pre-filled text is refused.
  {
    SCOPED_TRACE("refused");
    click(pw().generate);
    ASSERT_TRUE(pump_until([&] { return !last_box().first.empty(); }));
    EXPECT_EQ(last_box(), std::make_pair(std::string("警告"), std::string("请输入二维码内容")));
    EXPECT_EQ(status(), "📝 请输入二维码内容并上传背景图");
  }

  // 3. Content typed into the box, a background through the dialog.
  const std::string content = "Kelvora road test qr";
  {
    SCOPED_TRACE("content and background");
    ASSERT_TRUE(type_content(content));
    const auto file = dir_ / "qr_background.png";
    imaging::EncodeOptions fast;
    fast.png_compression = 1;
    ASSERT_TRUE(imaging::write_image_file(kelvora::testing::make_photo(1920, 1080), file, fast));
    dialogs_->file_answers.push_back({file.string()});
    click(pw().upload_background);
    // The picture is read on a worker and arrives on the UI thread.
    ASSERT_TRUE(pump_until([&] { return !tool_->presenter()->busy(); }, 60.0));
    EXPECT_EQ(status(), "✅ 背景图片已上传: qr_background.png");
    EXPECT_EQ(page().shown_picture(QrGeneratorSlot::Background).width(), 200);
    EXPECT_EQ(page().shown_picture(QrGeneratorSlot::Background).height(), 112);
    EXPECT_EQ(text_of(pw().previews.at(QrGeneratorSlot::Background)), "");
  }

  // 4. 📱: a 444-pixel code in the middle, judged safe and read back.
  {
    SCOPED_TRACE("generate");
    const auto boxes = dialogs_->messages().size();
    click(pw().generate);
    const auto* placed = tool_->presenter()->last_placement();
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(tool_->presenter()->last_modules(), 29);
    EXPECT_EQ(placed->code_width, 444);
    EXPECT_EQ(placed->x, 738);
    EXPECT_EQ(placed->y, 318);
    EXPECT_EQ(status(), "✅ 二维码生成完成！可以保存结果\n扫码尺寸检查通过：每个模块约 12.0 像素\n扫码预检通过");
    EXPECT_NE(window_->status_label_text(), status());  // the status stays on the page
    EXPECT_EQ(pw().save->cget("state").text(), "normal");
    EXPECT_EQ(text_of(pw().generate), "📱 生成二维码");
    EXPECT_EQ(pw().generate->cget("state").text(), "normal");
    EXPECT_EQ(page().shown_picture(QrGeneratorSlot::Result).width(), 200);
    EXPECT_EQ(dialogs_->messages().size(), boxes);
    // The framework hands back only the held result.
    EXPECT_EQ(tool_->generate_image(tool_->make_snapshot()), tool_->presenter()->result_image());
  }

  // 5. The size slider at its right end: 30, and the code grows to the 60 % limit.
  {
    SCOPED_TRACE("slider");
    const int width = std::stoi(tk().run({"winfo", "width", pw().box_size->path()}));
    tk().run({"event", "generate", pw().box_size->path(), "<ButtonPress-1>", "-x", width - 1, "-y", 5});
    tk().run({"event", "generate", pw().box_size->path(), "<ButtonRelease-1>", "-x", width - 1, "-y", 5});
    tk().update_idletasks();
    EXPECT_EQ(pw().box_size->get(), 30.0);
    EXPECT_EQ(text_of(pw().box_size_value), "30");
    click(pw().generate);
    ASSERT_NE(tool_->presenter()->last_placement(), nullptr);
    EXPECT_EQ(tool_->presenter()->last_placement()->code_width, 648);
    EXPECT_NE(status().find("扫码尺寸检查通过：每个模块约 17.5 像素"), std::string::npos) << status();
  }

  screenshot_light_and_dark("qr_generator");

  // 6. 💾 into a PNG: the file holds the result and reads back to the content.
  {
    SCOPED_TRACE("save");
    const auto file = dir_ / "qr_generator_result.png";
    dialogs_->save_answers.push_back(file.string());
    click(pw().save);
    // The file is written on a worker; the box comes when it is done.
    ASSERT_TRUE(pump_until([&] { return !tool_->presenter()->busy(); }, 60.0));
    EXPECT_EQ(last_box(), std::make_pair(std::string("成功"), "二维码已保存到:\n" + file.string()));
    auto saved = imaging::decode_image_file(file);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->width(), 1920);
    EXPECT_EQ(saved->height(), 1080);
    EXPECT_EQ(cv::norm(saved->mat, tool_->presenter()->result_image()->mat, cv::NORM_INF), 0.0);
    EXPECT_EQ(dual_layer::decode_qr(*saved), content);
    std::filesystem::copy_file(file, kelvora::testing::artifacts_dir() / "qr_generator_result.png",
                               std::filesystem::copy_options::overwrite_existing);
  }
  EXPECT_TRUE(boxes_.empty());  // no message box of the main window's own
}
