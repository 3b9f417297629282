// The dual-layer visual tool inside the module framework, under Xvfb: the
// framework's preview card and control panel give way to the tool's own
// areas, the framework's preview passes draw nothing and never run a
// handler, and the controls reach the presenter.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "imaging/codec.hpp"
#include "support/temp_dir.hpp"
#include "tools/dual_layer/phantom_qr/phantom_qr_module.hpp"
#include "tools/framework/framework_fakes.hpp"
#include "ui/themed/themed.hpp"

using namespace kelvora;
using dual_layer::PreviewSlot;
using phantom_qr::PhantomQRModule;
namespace th = kelvora::ui::themed;

namespace {

class PhantomQrModuleTest : public kelvora::testing::FrameworkTest {
 protected:
  std::shared_ptr<PhantomQRModule> make() {
    dual_layer::PhantomQrServices services;
    services.clock = clock_;
    services.save_folder = [this] { return dir_.path().string(); };
    // The work runs at once where it is handed over (the road tests run it on workers).
    services.submit = [](const std::string&, dual_layer::WorkerTask work, dual_layer::WorkerDone done) {
      done(work());
      return true;
    };
    services.to_ui = [](std::function<void()> fn) { fn(); };
    auto m = make_tool<PhantomQRModule>(services);
    m->finish_construction();
    return m;
  }
  void press(th::Widget* w) {
    ASSERT_NE(w, nullptr);
    tk().run({"event", "generate", w->path(), "<ButtonPress-1>", "-x", 5, "-y", 5});
    tk().run({"event", "generate", w->path(), "<ButtonRelease-1>", "-x", 5, "-y", 5});
    tk().update_idletasks();
  }
  // A background and a generated code, through the page's controls.
  void prepare(PhantomQRModule& m) {
    tk().update();  // the shown page is mapped: presses reach its buttons
    const auto file = dir_ / "bg.png";
    ASSERT_TRUE(imaging::write_image_file(imaging::Image::create(imaging::Mode::RGB, 640, 400, cv::Scalar(90, 140, 200)), file));
    window_->scripted.file_answers.push_back({file.string()});
    press(m.page()->widgets().upload_background);
    // The picture is read on a worker and arrives on the UI thread.
    ASSERT_TRUE(wait_until([&] { return !m.presenter()->busy(); }));
    m.page()->widgets().content->insert("1.0", "module test");
    press(m.page()->widgets().generate_qr);
    ASSERT_TRUE(m.presenter()->bg_image());
    ASSERT_TRUE(m.presenter()->qr_image());
  }
  std::string text(th::Widget* w) { return w->cget("text").text(); }

  kelvora::testing::TempDir dir_;
};

}  // namespace

TEST_F(PhantomQrModuleTest, TheToolsAreasReplaceTheFrameworksCardAndPanel) {
  auto m = make();
  EXPECT_EQ(m->get_title(), "🎭 双层视觉图");
  EXPECT_EQ(m->get_description(), "生成双层视觉效果，在不同背景下显示不同内容");
  EXPECT_TRUE(m->canvas.empty());
  EXPECT_EQ(m->simple_preview, nullptr);
  EXPECT_EQ(m->export_button, nullptr);
  EXPECT_EQ(m->batch_export_button, nullptr);
  ASSERT_NE(m->page(), nullptr);
  const auto& w = m->page()->widgets();
  EXPECT_EQ(m->control_panel, w.column);
  // Only the tool's own areas are left in the two frames.
  ASSERT_EQ(m->design_frame->children().size(), 1u);
  EXPECT_EQ(m->design_frame->children().front().get(), w.design_area);
  ASSERT_EQ(m->function_frame->children().size(), 1u);
  EXPECT_EQ(m->function_frame->children().front().get(), w.column);
  EXPECT_EQ(m->config.get("auto_resize"), true);
  EXPECT_EQ(m->config.get("preview_size"), tools::Json::array({220, 220}));

  // The controls as the user first sees them.
  EXPECT_EQ(w.content->get(), "");
  EXPECT_EQ(text(w.char_count), "0 字符");
  EXPECT_EQ(w.level->get(), "最高 (H)");
  EXPECT_EQ(w.level->cget("values").list(), (std::vector<std::string>{"低 (L)", "中 (M)", "高 (Q)", "最高 (H)"}));
  EXPECT_EQ(w.box_size->get(), "12");
  EXPECT_EQ(w.box_size->cget("values").list(), (std::vector<std::string>{"8", "10", "12", "16", "20"}));
  EXPECT_EQ(w.border->get(), "4");
  EXPECT_EQ(w.border->cget("values").list(), (std::vector<std::string>{"4", "5", "6", "8"}));
  EXPECT_TRUE(w.auto_resize->is_checked());
  EXPECT_EQ(text(w.status), "💬 等待操作...");
  const std::pair<th::Widget*, const char*> buttons[] = {
      {w.generate_qr, "⚡ 生成二维码"},          {w.upload_background, "📤 上传背景图片"},
      {w.upload_qr, "📤 上传二维码/图片"},       {w.generate_phantom_qr, "🎭 生成双层视觉图"},
      {w.save_result, "💾 保存结果"},            {w.clear, "🧹 清空"},
  };
  for (auto [b, label] : buttons) EXPECT_EQ(text(b), label);
  const std::pair<PreviewSlot, const char*> waiting[] = {
      {PreviewSlot::Background, "未选择背景\n\n点击右侧上传按钮"},
      {PreviewSlot::Qr, "未准备二维码/图片\n\n输入内容生成或上传图片"},
      {PreviewSlot::Result, "等待生成\n双层效果"},
      {PreviewSlot::ResultOnWhite, "等待生成\n亮色效果"},
      {PreviewSlot::ResultOnBlack, "等待生成\n暗色效果"},
  };
  for (auto [slot, t] : waiting) EXPECT_EQ(text(w.previews.at(slot)), t);
}

TEST_F(PhantomQrModuleTest, FrameworkPassesDrawNothingAndGenerateImageOnlyHandsBackTheResult) {
  auto m = make();
  m->show();
  advance(80);
  advance(200);
  EXPECT_EQ(pool_->submitted, 0);
  EXPECT_EQ(m->current_image, nullptr);
  const auto before = m->make_snapshot();
  EXPECT_EQ(m->generate_image(before), nullptr);

  prepare(*m);
  press(m->page()->widgets().generate_phantom_qr);
  const auto result = m->presenter()->result_image();
  ASSERT_TRUE(result);
  m->update_preview();
  advance(200);
  EXPECT_EQ(pool_->submitted, 0);
  EXPECT_EQ(m->current_image, nullptr);
  EXPECT_EQ(m->generate_image(m->make_snapshot()), result);
  // A snapshot holds what it captured: the earlier one still has nothing.
  EXPECT_EQ(m->generate_image(before), nullptr);
  // The handlers ran only when pressed: one result, status from the presenter.
  EXPECT_EQ(window_->statuses.back(), m->presenter()->last_status());
  EXPECT_TRUE(window_->scripted.messages().empty());
}

TEST_F(PhantomQrModuleTest, TheCheckBoxIsWrittenDownAndChangesNothing) {
  auto m = make();
  m->show();
  prepare(*m);
  press(m->page()->widgets().generate_phantom_qr);
  const auto with_box = m->presenter()->result_image();
  ASSERT_TRUE(with_box);
  m->page()->widgets().auto_resize->toggle();
  EXPECT_EQ(m->config.get("auto_resize"), false);
  press(m->page()->widgets().generate_phantom_qr);
  const auto without_box = m->presenter()->result_image();
  ASSERT_TRUE(without_box);
  EXPECT_NE(with_box, without_box);
  EXPECT_EQ(cv::norm(with_box->mat, without_box->mat, cv::NORM_INF), 0);
}

TEST_F(PhantomQrModuleTest, PreviewsShowPicturesAndClearPutsTheTextsBack) {
  auto m = make();
  m->show();
  prepare(*m);
  press(m->page()->widgets().generate_phantom_qr);
  const auto& w = m->page()->widgets();
  for (auto slot : {PreviewSlot::Background, PreviewSlot::Qr, PreviewSlot::Result, PreviewSlot::ResultOnWhite,
                    PreviewSlot::ResultOnBlack}) {
    EXPECT_EQ(text(w.previews.at(slot)), "");
    EXPECT_TRUE(w.previews.at(slot)->cget("image").image());
  }
  // The typed content and its count stay through a clear.
  EXPECT_EQ(text(w.char_count), "11 字符");
  press(w.clear);
  EXPECT_EQ(text(w.status), "已清空");
  EXPECT_EQ(w.content->get(), "module test");
  EXPECT_EQ(text(w.char_count), "11 字符");
  EXPECT_EQ(text(w.previews.at(PreviewSlot::Result)), "等待生成\n双层二维码");
  EXPECT_FALSE(w.previews.at(PreviewSlot::Result)->cget("image").image());
  EXPECT_FALSE(m->presenter()->result_image());
}
