// A real tool's "批量导出" button: the panel opens at the end of its control
// panel, a batch renders the tool's own image from the snapshot into
// numbered files, and the button closes the panel again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/temp_dir.hpp"
#include "tools/framework/framework_fakes.hpp"
#include "ui/themed/scrollable.hpp"

namespace kelvora::testing {
namespace {

namespace th = ui::themed;
namespace fs = std::filesystem;

th::Widget* find_by_text(th::Widget& w, const std::string& text) {
  for (auto& c : w.children()) {
    if (c->has_option("text") && c->cget("text").text() == text) return c.get();
    if (auto* f = find_by_text(*c, text)) return f;
  }
  return nullptr;
}

class BatchBinding : public FrameworkTest {};

TEST_F(BatchBinding, CardButtonOpensPanelAndBatchRendersTheToolsImage) {
  auto tool = make_tool();
  show_and_render(tool);
  ASSERT_TRUE(tool->batch_export_button);
  const size_t own = tool->control_panel->content().children().size();
  const std::string before = tool->config.snapshot().dump();

  tool->batch_export_button->invoke();
  EXPECT_EQ(tool->batch_export_button->cget("text").text(), "隐藏批量导出");
  ASSERT_EQ(tool->control_panel->content().children().size(), own + 1);
  auto* panel = tool->control_panel->content().children().back().get();
  auto* start = dynamic_cast<th::Button*>(find_by_text(*panel, "开始批量导出"));
  ASSERT_TRUE(start);

  TempDir dir;
  window_->scripted.directory_answers.push_back(dir.path().string());
  start->invoke();
  // The batch thread posts through the window; fake time lets the posts run.
  bool done = false;
  for (int i = 0; i < 1000 && !done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    advance(0);
    for (const auto& m : window_->scripted.messages()) done = done || m.message.title == "批量导出完成";
  }
  ASSERT_TRUE(done);
  const auto msgs = window_->scripted.messages();
  EXPECT_EQ(msgs.back().message.message.rfind("成功导出 10/10 张图片\n保存位置: ", 0), 0u);
  fs::path folder;
  for (const auto& e : fs::directory_iterator(dir.path())) folder = e.path();
  EXPECT_TRUE(fs::exists(folder / "Kelvora_001.png"));
  EXPECT_TRUE(fs::exists(folder / "Kelvora_010.png"));
  EXPECT_EQ(tool->config.snapshot().dump(), before);  // the live configuration untouched

  tool->batch_export_button->invoke();
  EXPECT_EQ(tool->batch_export_button->cget("text").text(), "批量导出");
  EXPECT_EQ(tool->control_panel->content().children().size(), own);
}

}  // namespace
}  // namespace kelvora::testing
