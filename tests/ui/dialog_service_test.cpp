// The Tk dialog service's file dialogs, shown for real under Xvfb: the type
// list reaches Tk's own dialog as -filetypes, and what Tk lists under each
// type is read back from the dialog.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "support/tk_file_dialog_driver.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/tk_fixture.hpp"

using namespace kelvora;
using kelvora::testing::TkFileDialogDriver;

namespace {

class TkFileDialogs : public kelvora::testing::TkTest {
 protected:
  void SetUp() override {
    TkTest::SetUp();
    for (const char* name : {"a.png", "b.jpg", "c.jpeg", "my photo.png", "notes.txt", "README", "upper.PNG"})
      std::ofstream(folder_ / name) << "x";
  }
  kelvora::testing::TempDir folder_;
};

// Labels with spaces and Tcl's special characters, and patterns that each
// keep their own list element.
const ui::FileTypes kTypes = {{"图片文件", {"*.png", "*.jpg", "*.jpeg"}},
                              {"PNG文件", {"*.png"}},
                              {"Text {notes} [x] $y", {"*.txt"}},
                              {"所有文件", {"*.*"}}};

}  // namespace

TEST_F(TkFileDialogs, EveryTypeListsTheFilesOfItsPatternsInTheOpenAndTheSaveDialog) {
  struct Case {
    const char* kind;
    std::function<bool(ui::TkDialogService&, const ui::FileRequest&)> show;
  };
  const Case cases[] = {
      {"open", [](ui::TkDialogService& s, const ui::FileRequest& r) { return bool(s.open_files(r)); }},
      {"save", [](ui::TkDialogService& s, const ui::FileRequest& r) { return bool(s.save_file(r)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ui::TkDialogService service;
    ui::FileRequest request;
    request.title = "选择文件";
    request.filetypes = kTypes;
    request.initial_dir = folder_.path().string();
    TkFileDialogDriver driver(tk());
    ASSERT_TRUE(c.show(service, request));
    ASSERT_TRUE(driver.answered()) << "the dialog never showed";
    // Tk shows each type's patterns beside its label, one by one.
    using Names = std::vector<std::string>;
    std::vector<std::string> labels;
    for (const auto& l : driver.listings()) labels.push_back(l.label);
    EXPECT_EQ(labels, (Names{"图片文件 (*.png,*.jpg,*.jpeg)", "PNG文件 (*.png)", "Text {notes} [x] $y (*.txt)",
                             "所有文件 (*.*)"}));
    EXPECT_EQ(driver.files_of("图片文件 (*.png,*.jpg,*.jpeg)"), (Names{"a.png", "b.jpg", "c.jpeg", "my photo.png"}));
    EXPECT_EQ(driver.files_of("PNG文件 (*.png)"), (Names{"a.png", "my photo.png"}));
    EXPECT_EQ(driver.files_of("Text {notes} [x] $y (*.txt)"), (Names{"notes.txt"}));
    EXPECT_EQ(driver.files_of("所有文件 (*.*)"),
              (Names{"a.png", "b.jpg", "c.jpeg", "my photo.png", "notes.txt", "upper.PNG"}));
  }
}

TEST_F(TkFileDialogs, TheOpenDialogGivesBackTheFileOpenedInIt) {
  ui::TkDialogService service;
  ui::FileRequest request;
  request.title = "选择图片";
  request.filetypes = kTypes;
  request.initial_dir = folder_.path().string();
  TkFileDialogDriver driver(tk(), "my photo.png");
  auto chosen = service.open_files(request);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_FALSE(driver.refused());
  EXPECT_EQ(*chosen, std::vector<std::string>{(folder_.path() / "my photo.png").string()});
}

namespace {

// Answers Tk's own colour dialog from inside its modal wait: types `typed`
// into its colour entry and presses OK, or presses Cancel when `typed` is
// empty. Records the colour the dialog showed when it opened.
class TkColorDialogDriver {
 public:
  TkColorDialogDriver(ui::tk::Tk& tk, std::string typed) : tk_(tk), scope_(tk), typed_(std::move(typed)) {
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    poll();
  }
  bool answered() const { return answered_; }
  const std::string& initial() const { return initial_; }

 private:
  void poll() {
    auto exists = tk_.call({"winfo", "exists", ".__tk__color"});
    auto mapped = tk_.call({"winfo", "ismapped", ".__tk__color"});
    const std::string data = "::tk::dialog::color::__tk__color";
    // The colour bars are laid out on the dialog's first redraw; before that
    // the dialog cannot take a typed colour.
    auto ready = tk_.call({"info", "exists", data + "(red,index)"});
    if (!exists || *exists != "1" || !mapped || *mapped != "1" || !ready || *ready != "1") {
      if (std::chrono::steady_clock::now() < deadline_) scope_.after(10, [this] { poll(); });
      return;
    }
    initial_ = tk_.run({"set", data + "(-initialcolor)"});
    answered_ = true;
    if (typed_.empty()) {
      tk_.run({".__tk__color.bot.cancel", "invoke"});
      return;
    }
    tk_.run({"set", data + "(selection)", typed_});
    tk_.run({"::tk::dialog::color::HandleSelEntry", ".__tk__color"});
    tk_.run({".__tk__color.bot.ok", "invoke"});
  }
  ui::tk::Tk& tk_;
  ui::tk::Scope scope_;
  std::string typed_;
  std::string initial_;
  bool answered_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

class TkColourDialog : public kelvora::testing::TkTest {};

}  // namespace

TEST_F(TkColourDialog, OpensOnTheGivenColourAndGivesSixDigits) {
  struct Case {
    const char* typed;  // what the person enters; "" presses Cancel
    const char* want;
  } cases[] = {{"#FF0000", "#ff0000"}, {"#123", "#112233"}, {"#0000ffff8000", "#00ff80"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    ui::TkDialogService service;
    TkColorDialogDriver driver(tk(), c.typed);
    auto chosen = service.choose_color({"选择文字颜色", "#FF6B35", "."});
    ASSERT_TRUE(chosen) << chosen.error();
    ASSERT_TRUE(driver.answered()) << "the dialog never showed";
    EXPECT_EQ(driver.initial(), "#FF6B35");
    EXPECT_EQ(*chosen, c.want);
  }
}

TEST(ScriptedDialogs, ColourAnswersComeInOrderAndACancelByDefault) {
  ui::ScriptedDialogService s;
  s.color_answers = {"#00ff00"};
  EXPECT_EQ(*s.choose_color({"a", "#000000", ""}), "#00ff00");
  EXPECT_EQ(*s.choose_color({"b", "#000000", ""}), "");
  s.failures = {"broken"};
  EXPECT_FALSE(s.choose_color({"c", "", ""}));
  ASSERT_EQ(s.records.size(), 3u);
  EXPECT_EQ(s.records[1].kind, "color");
  EXPECT_EQ(s.records[1].color.title, "b");
}
