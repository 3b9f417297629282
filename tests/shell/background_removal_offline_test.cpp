// The background removal tool on a machine without a network, in the whole
// application under Xvfb: "📥 下载模型" ends in one Chinese sentence that says
// what happened and what to do (no library text), shown whole on several
// lines inside the panel, and the panel names the model folder (selectable,
// to copy). A model file copied into that folder by hand is checked (a
// damaged copy is named as such) and picked up without a restart: by
// "🔄 重新检测" and when the page is shown again.
//
// No test leaves the machine: the model's one source is a host under
// ".invalid", which never resolves (and CI has no name server anyway).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "platform/files/file_lock.hpp"
#include "tools/background_removal/engine/model_store.hpp"
#include "shell/app_road_fixture.hpp"
#include "shell/background_removal_model_fixture.hpp"
#include "support/matting_model.hpp"
#include "tools/background_removal/background_removal_module.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/controls.hpp"
#include "ui/themed/inputs.hpp"
#include "ui/themed/scrollable.hpp"

using namespace kelvora;
namespace br = kelvora::background_removal;
namespace fs = std::filesystem;

namespace {

constexpr const char* kNoNetwork = "网络不可用（找不到服务器），请检查网络连接后重试。";

void write_text(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

class BackgroundRemovalOfflineTest : public kelvora::testing::AppRoadTest {
 protected:
  void SetUp() override {
    AppRoadTest::SetUp();
    model_ = kelvora::testing::red_minus_blue_model();
    auto remover = kelvora::testing::install_remover_without_network(dir_ / "models", model_,
                                                                     "http://kelvora-model-host.invalid/u2net.onnx");
    store_ = remover.store;
    engine_ = remover.engine;
  }
  void TearDown() override {
    tool_.reset();
    AppRoadTest::TearDown();
  }

  const br::BackgroundRemovalModule::Widgets& w() { return tool_->widgets(); }
  void open_tool() {
    click_when_shown(nav_button("background_removal"));
    ASSERT_TRUE(pump_until([&] { return (tool_ = shown_tool<br::BackgroundRemovalModule>()) != nullptr; }));
    ASSERT_TRUE(pump_until([&] { return missing_face(); }));
  }
  bool missing_face() { return text_of(w().model_status_label).rfind("⚠️ 当前模式需要模型 u2net（", 0) == 0; }
  bool ready_face() { return text_of(w().model_status_label).rfind("✅ 模型已就绪：u2net（", 0) == 0; }
  bool mapped(const ui::themed::Widget* widget) { return tk().run({"winfo", "ismapped", widget->path()}) == "1"; }
  int width_of(const std::string& path, const char* which = "width") {
    return std::stoi(tk().run({"winfo", which, path}));
  }
  // The label fits inside its parent: it asks for no more width than the
  // parent has (a label wider than that is cut at the panel's edge).
  void expect_whole_inside_parent(const ui::themed::Widget* label) {
    tk().update_idletasks();
    const std::string parent = label->parent()->path();
    EXPECT_LE(width_of(label->path(), "reqwidth"), width_of(parent)) << text_of(label);
    EXPECT_LE(width_of(label->path()), width_of(parent)) << text_of(label);
  }

  std::string model_;
  std::shared_ptr<background_removal::ModelStore> store_;
  std::shared_ptr<background_removal::MattingEngine> engine_;
  std::shared_ptr<br::BackgroundRemovalModule> tool_;
};

}  // namespace

TEST_F(BackgroundRemovalOfflineTest, ADownloadWithoutANetworkSaysSoInOneSentenceAndNamesTheModelFolder) {
  start();
  open_tool();
  // Before any download the panel already says where the file belongs.
  ASSERT_NE(w().model_folder_entry, nullptr);
  EXPECT_TRUE(mapped(w().model_folder_entry));
  EXPECT_EQ(w().model_folder_entry->get(), (dir_ / "models").string());

  click_when_shown(w().model_download_btn);
  ASSERT_TRUE(pump_until([&] { return text_of(w().model_progress_label).rfind("❌ ", 0) == 0; }, 60.0))
      << text_of(w().model_progress_label);
  const std::string shown = text_of(w().model_progress_label);
  EXPECT_EQ(shown, std::string("❌ kelvora-model-host.invalid: ") + kNoNetwork);
  EXPECT_EQ(shown.find("resolve"), std::string::npos) << shown;
  EXPECT_EQ(text_of(w().status_label), std::string("❌ 模型下载失败：kelvora-model-host.invalid: ") + kNoNetwork);
  EXPECT_EQ(text_of(w().model_download_btn), "📥 下载模型");
  EXPECT_TRUE(enabled(w().model_download_btn));

  // What to do without a network: the folder, selectable and copyable but not editable.
  EXPECT_TRUE(mapped(w().model_folder_hint));
  EXPECT_NE(text_of(w().model_folder_hint).find("u2net.onnx"), std::string::npos);
  EXPECT_TRUE(mapped(w().model_folder_entry));
  EXPECT_EQ(w().model_folder_entry->get(), (dir_ / "models").string());
  EXPECT_EQ(tk().run({w().model_folder_entry->entry_path(), "cget", "-state"}), "readonly");
  tk().run({w().model_folder_entry->entry_path(), "selection", "range", "0", "end"});
  EXPECT_EQ(tk().run({"selection", "get"}), (dir_ / "models").string());

  // Nothing is cut at the panel's edge: the long lines wrap inside it.
  expect_whole_inside_parent(w().model_progress_label);
  expect_whole_inside_parent(w().model_status_label);
  expect_whole_inside_parent(w().model_folder_hint);
  expect_whole_inside_parent(w().status_label);
  // The panel scrolled to the folder, as a user scrolls to read it.
  if (tool_->control_panel) tool_->control_panel->scroll_to(*w().model_folder_entry);
  screenshot("background_removal_offline_download");
}

// Another window (another process) downloads the model into the same folder:
// this window's download says so and waits on its worker while the window
// keeps answering, then shows the ready face once the other's model is in
// place, without fetching anything itself.
TEST_F(BackgroundRemovalOfflineTest, ADownloadInAnotherWindowIsWaitedForThenTheReadyFaceShows) {
  start();
  open_tool();
  fs::create_directories(dir_ / "models");
  platform::FileLock other_window;
  ASSERT_EQ(other_window.try_lock(store_->download_lock_path("u2net")), platform::FileLock::Outcome::locked);

  click_when_shown(w().model_download_btn);
  ASSERT_TRUE(pump_until([&] { return text_of(w().model_progress_label) == "另一个窗口正在下载模型…"; }, 60.0))
      << text_of(w().model_progress_label);
  EXPECT_EQ(text_of(w().model_download_btn), "下载中…");
  EXPECT_FALSE(enabled(w().model_download_btn));
  screenshot("background_removal_waiting_for_another_window");

  write_text(dir_ / "models" / "u2net.onnx", model_);
  other_window.unlock();
  ASSERT_TRUE(pump_until([&] { return ready_face(); }, 60.0)) << text_of(w().model_status_label);
  EXPECT_TRUE(enabled(w().btn_process));
}

TEST_F(BackgroundRemovalOfflineTest, AModelFileCopiedIntoTheFolderIsCheckedAndPickedUpByTheRecheck) {
  start();
  open_tool();
  EXPECT_FALSE(enabled(w().btn_process));
  fs::create_directories(dir_ / "models");

  // A damaged copy (one byte changed) is checked and named as damaged.
  std::string damaged = model_;
  damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 0x5a);
  write_text(dir_ / "models" / "u2net.onnx", damaged);
  click_when_shown(w().model_recheck_btn);
  ASSERT_TRUE(pump_until([&] { return text_of(w().model_progress_label).find("文件已损坏") != std::string::npos; }, 30.0))
      << text_of(w().model_progress_label);
  EXPECT_EQ(text_of(w().model_progress_label),
            "⚠️ 模型文件夹中的 u2net.onnx：文件已损坏（大小或校验值不一致），请重新下载。");
  EXPECT_TRUE(missing_face());
  EXPECT_FALSE(enabled(w().btn_process));

  // The good file: verified on the worker and taken at once, no restart.
  write_text(dir_ / "models" / "u2net.onnx", model_);
  const uint64_t hashes = store_->readiness_hashes();
  click_when_shown(w().model_recheck_btn);
  ASSERT_TRUE(pump_until([&] { return ready_face(); }, 30.0)) << text_of(w().model_status_label);
  EXPECT_GT(store_->readiness_hashes(), hashes);
  EXPECT_EQ(text_of(w().btn_process), "🚀 开始智能抠图");
  EXPECT_TRUE(enabled(w().btn_process));
  EXPECT_FALSE(mapped(w().model_folder_entry));
}

TEST_F(BackgroundRemovalOfflineTest, AModelFileCopiedWhileThePageWasAwayIsPickedUpWhenItIsShownAgain) {
  start();
  open_tool();
  // Away to another tool, the file copied meanwhile, back again.
  click_when_shown(nav_button("raster_interference"));
  ASSERT_TRUE(pump_until([&] { return shown_tool<br::BackgroundRemovalModule>() == nullptr; }));
  fs::create_directories(dir_ / "models");
  write_text(dir_ / "models" / "u2net.onnx", model_);
  click_when_shown(nav_button("background_removal"));
  ASSERT_TRUE(pump_until([&] { return (tool_ = shown_tool<br::BackgroundRemovalModule>()) != nullptr; }));
  ASSERT_TRUE(pump_until([&] { return ready_face(); }, 30.0)) << text_of(w().model_status_label);
  EXPECT_TRUE(enabled(w().btn_process));
}

// The hint under the output format ("💡 PNG格式支持透明背景，WEBP格式文件更小")
// is wrapped to its card: at every width of the window its text lies inside
// the card, on two lines where one would run past the card's edge, and the
// card asks for no more width than the panel gives it.
TEST_F(BackgroundRemovalOfflineTest, TheOutputHintWrapsInsideItsCardAtEveryWindowWidth) {
  start();
  open_tool();
  const std::string wanted = "💡 PNG格式支持透明背景，WEBP格式文件更小";
  std::function<ui::themed::Widget*(ui::themed::Widget&)> find = [&](ui::themed::Widget& w) -> ui::themed::Widget* {
    if (dynamic_cast<ui::themed::Label*>(&w) && w.cget("text").text() == wanted) return &w;
    for (const auto& c : w.children())
      if (c)
        if (auto* f = find(*c)) return f;
    return nullptr;
  };
  ASSERT_NE(tool_->function_frame, nullptr);
  ui::themed::Widget* hint = find(*tool_->function_frame);
  ASSERT_NE(hint, nullptr) << "no output hint on the page";
  int wrapped = 0;
  const auto min_size = tk().split_list(tk().run({"wm", "minsize", "."}));
  ASSERT_TRUE(min_size && min_size->size() == 2);
  for (const auto& [w, h] : {std::pair{1000, 700}, std::pair{1440, 860}, std::pair{1900, 1000}}) {
    // A request below the window's smallest size gets that size.
    const std::string size = std::to_string(std::max(w, std::stoi((*min_size)[0]))) + "x" +
                             std::to_string(std::max(h, std::stoi((*min_size)[1])));
    SCOPED_TRACE(size);
    tk().run({"wm", "geometry", ".", std::to_string(w) + "x" + std::to_string(h)});
    ASSERT_TRUE(pump_until([&] { return tk().run({"winfo", "geometry", "."}).rfind(size + "+", 0) == 0; }, 10.0))
        << "the window is " << tk().run({"winfo", "geometry", "."});
    if (tool_->control_panel) tool_->control_panel->scroll_to(*hint);
    tk().update();
    ASSERT_TRUE(mapped(hint));
    expect_whole_inside_parent(hint);
    const std::string label = hint->path();
    auto box = tk().split_list(tk().run({label, "bbox", "content_text"}));
    ASSERT_TRUE(box && box->size() == 4);
    const int x1 = std::stoi((*box)[0]), y1 = std::stoi((*box)[1]), x2 = std::stoi((*box)[2]),
              y2 = std::stoi((*box)[3]);
    // Tk's text box holds a pixel or two of padding around the glyphs.
    EXPECT_GE(x1, -2);
    EXPECT_LE(x2, width_of(label) + 2) << "the hint runs past its label";
    const std::string font = tk().run({label, "itemcget", "content_text", "-font"});
    std::string text = tk().run({label, "itemcget", "content_text", "-text"});
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    const int one_line = std::stoi(tk().run({"font", "measure", font, text}));
    const int line_height = std::stoi(tk().run({"font", "metrics", font, "-linespace"}));
    EXPECT_GT(hint->cget("wraplength").number(), 0) << "the hint is not wrapped";
    // The room the text has on one line: from its left end (the emoji, a
    // picture of its own, sits left of it) to the label's right edge.
    const int room = width_of(label) - x1;
    std::printf("window %s: the hint's one line %d px, %d px of room, shown %d px high\n", size.c_str(), one_line, room,
                y2 - y1);
    if (one_line > room) {
      EXPECT_GE(y2 - y1, 2 * line_height - 2) << "one line of " << one_line << " px in " << room << " px";
      ++wrapped;
    }
  }
  EXPECT_GT(wrapped, 0) << "the hint never needed two lines: the test shows nothing";
}
