// Under Xvfb: the batch's variation info window is one of the application's
// themed windows: its window and its text take the theme's colours, follow a
// switch of the appearance, and the three lines fit inside their label.
#include <gtest/gtest.h>

#include <string>

#include "tools/framework/batch_export_panel.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/color.hpp"
#include "ui/themed_fixture.hpp"

namespace kelvora::testing {
namespace {

using namespace kelvora::tools;
namespace th = ui::themed;

class InfoOnlyHost : public BatchHost {
 public:
  bool check_export_permission() override { return false; }
  BatchSnapshot take_batch_snapshot() override { return {}; }
  BatchRenderer batch_renderer() override { return {}; }
  UiPoster ui_poster() override {
    return [](std::function<void()>) { return false; };
  }
  ui::DialogService& batch_dialogs() override { return dialogs; }
  ui::ScriptedDialogService dialogs;
};

class BatchInfoWindow : public ThemedTest {
 protected:
  std::string window_colour(const std::string& path) { return tk().run({path, "cget", "-background"}); }
  std::string text_colour(th::Label* label) {
    return tk().run({label->path(), "itemcget", "content_text", "-fill"});
  }
  std::string resolved(const char* kind, const char* option) {
    return th::resolve(th::theme_color(kind, option));
  }
};

TEST_F(BatchInfoWindow, TakesTheThemeAndFollowsTheAppearance) {
  InfoOnlyHost host;
  auto comp = BatchExportComponent::create(host);
  comp->batch_config().count = 4;
  comp->batch_config().enable_randomization = false;
  comp->batch_config().randomization_strength = 0.256;
  comp->preview_variations();
  ASSERT_FALSE(comp->last_info_window.empty());
  th::Label* label = comp->last_info_label();
  ASSERT_NE(label, nullptr);
  tk().update();
  const std::string window = comp->last_info_window;
  EXPECT_EQ(tk().run({"winfo", "toplevel", label->path()}), window);
  EXPECT_EQ(tk().run({"wm", "title", window}), "批量导出预览 - 参数差异效果");
  EXPECT_EQ(tk().run({"winfo", "width", window}) + "x" + tk().run({"winfo", "height", window}), "800x300");
  EXPECT_EQ(label->cget("text").text(), "将生成 4 张图片\n随机化: 禁用\n随机强度: 0.26");
  EXPECT_TRUE(host.dialogs.records.empty());

  for (const char* mode : {"light", "dark", "light"}) {
    SCOPED_TRACE(mode);
    th::set_appearance_mode(mode);
    tk().update();
    const std::string bg = window_colour(window);
    EXPECT_EQ(th::to_rgb(bg).value(), th::to_rgb(resolved("Window", "fg_color")).value());
    EXPECT_EQ(th::to_rgb(window_colour(label->path())).value(), th::to_rgb(bg).value());
    const std::string fg = text_colour(label);
    EXPECT_GE(th::contrast_ratio(th::to_rgb(fg).value(), th::to_rgb(bg).value()), 4.5) << fg << " on " << bg;
    // All three lines lie inside the label.
    auto box = tk().split_list(tk().run({label->path(), "bbox", "content_text"}));
    ASSERT_TRUE(box && box->size() == 4);
    EXPECT_GE(std::stoi((*box)[1]), 0);
    EXPECT_LE(std::stoi((*box)[3]), std::stoi(tk().run({"winfo", "height", label->path()})) + 2);
  }
  // The dark and the light window differ.
  th::set_appearance_mode("dark");
  tk().update();
  const std::string dark = window_colour(window);
  th::set_appearance_mode("light");
  tk().update();
  EXPECT_NE(th::to_rgb(dark).value(), th::to_rgb(window_colour(window)).value());

  // Each press opens another window; closing one leaves the other.
  comp->preview_variations();
  tk().update();
  const std::string second = comp->last_info_window;
  EXPECT_NE(second, window);
  tk().run({"destroy", window});
  tk().update();
  EXPECT_EQ(tk().run({"winfo", "exists", second}), "1");
  ASSERT_NE(comp->last_info_label(), nullptr);
  // The windows close with the component.
  comp.reset();
  tk().update();
  EXPECT_EQ(tk().run({"winfo", "exists", second}), "0");
}

}  // namespace
}  // namespace kelvora::testing
