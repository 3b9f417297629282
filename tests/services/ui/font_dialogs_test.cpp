// The font import dialog flow and the font manager window under Xvfb, with
// a scripted dialog service and a font library in temporary folders.
#include <gtest/gtest.h>

#include <fstream>

#include "services/logging/service_console.hpp"
#include "services/ui/font_dialogs.hpp"
#include "ui/tk_fixture.hpp"

using namespace kelvora::services;
using kelvora::testing::TempDir;
using kelvora::ui::MessageIcon;
using kelvora::ui::ScriptedDialogService;
namespace fs = std::filesystem;

namespace {

// Real font files from this folder are copied under made-up names, so the tests need the DejaVu
// fonts installed here.
const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu";

// Gives each test its own font library in a temporary folder and replaces the process-wide dialog
// service, font services and console printer. SetUp keeps the old dialog service and printer so
// that TearDown can put them back.
class FontDialogs : public kelvora::testing::TkTest {
 protected:
  void SetUp() override {
    TkTest::SetUp();
    old_printer_ = set_console_printer([](const std::string&) {});
    fs::create_directories(root_ / "ziyuan_wenjian/fonts/english");
    fs::create_directories(root_ / "src");
    FontManagerOptions o;
    o.platform = "Linux";
    // An empty list, rather than an unset one, keeps the fonts of the machine out of the results.
    o.system_fonts = std::vector<SystemFont>{};
    o.root_dir = root_.path();
    o.working_dir = root_.path();
    o.config_file = root_ / "user_config.json";
    fonts_ = std::make_unique<FontManager>(o);
    // The services hold a raw pointer to fonts_ and a callback that captures this, so TearDown has
    // to clear them before the members go. The callback only records the folder, and no file
    // manager is started.
    set_font_dialog_services({fonts_.get(), [this](const std::string& folder) {
                                opened_.push_back(folder);
                                return kelvora::Status::success();
                              }});
    old_dialogs_ = kelvora::ui::set_dialog_service(dialogs_);
    tk().run({"wm", "geometry", ".", "300x200"});
    tk().update();
  }
  void TearDown() override {
    // The window is closed while the interpreter still exists. The local copy keeps the object
    // alive until close() returns.
    if (auto w = window_) w->close();
    window_.reset();
    kelvora::ui::set_dialog_service(old_dialogs_);
    set_font_dialog_services({});
    TkTest::TearDown();
    // Restored last, so that lines printed during the base class's teardown are still swallowed.
    set_console_printer(old_printer_);
  }
  // Copies a real font under a chosen file name. The name matters because the library derives its
  // "[CUSTOM] ..." entry from it, while the face inside stays the DejaVu one.
  std::string source(const std::string& name, const std::string& from) {
    auto p = root_ / "src" / name;
    fs::copy_file(kDejaVu / from, p, fs::copy_options::overwrite_existing);
    return p.string();
  }
  std::string not_a_font(const std::string& name) {
    auto p = root_ / "src" / name;
    std::ofstream(p) << "plain text";
    return p.string();
  }
  // A real click on a themed button.
  void click(kelvora::ui::themed::Button* b) {
    // A failed ASSERT leaves only this helper. The calling test carries on and reports its own
    // failures.
    ASSERT_NE(b, nullptr);
    tk().update();
    tk().run({"event", "generate", b->path(), "<ButtonPress-1>", "-x", 4, "-y", 4});
    tk().call({"event", "generate", b->path(), "<ButtonRelease-1>", "-x", 4, "-y", 4});  // the press may close the window
    tk().update();
  }
  // Reads the rows through their delete buttons, in the window's order. Call it again after each
  // change, since the list is rebuilt.
  std::vector<std::string> row_names() {
    std::vector<std::string> out;
    for (const auto& [name, button] : window_->delete_buttons()) out.push_back(name);
    return out;
  }

  TempDir root_;
  std::unique_ptr<FontManager> fonts_;
  std::shared_ptr<ScriptedDialogService> dialogs_ = std::make_shared<ScriptedDialogService>();
  std::shared_ptr<kelvora::ui::DialogService> old_dialogs_;
  std::vector<std::string> opened_;
  std::shared_ptr<FontManagerWindow> window_;
  ConsolePrinter old_printer_;
};

}  // namespace

TEST_F(FontDialogs, ImportSummaryOfNewExistingAndFailedFiles) {
  // The library already holds the DejaVuSerif face as Old. Again.ttf below carries the same face
  // under another file name and still counts as already present, so the file name is not what
  // identifies a font.
  fonts_->import_font(source("Old.ttf", "DejaVuSerif.ttf"));
  std::vector<std::vector<std::string>> callbacks;
  dialogs_->file_answers.push_back(
      {source("New.ttf", "DejaVuSans.ttf"), source("Again.ttf", "DejaVuSerif.ttf"), not_a_font("Bad.ttf")});
  auto names = import_fonts_via_dialog(tk(), {".", {}}, [&](const auto& n) { callbacks.push_back(n); });
  EXPECT_EQ(names, (std::vector<std::string>{"[CUSTOM] New"}));
  // The import callback gets only the newly added names: Old is in the library too but is not
  // passed on.
  EXPECT_EQ(callbacks, (std::vector<std::vector<std::string>>{{"[CUSTOM] New"}}));
  // One record for the file chooser, then one for the summary box, in the order they were shown.
  ASSERT_EQ(dialogs_->records.size(), 2u);
  const auto& file = dialogs_->records[0].file;
  EXPECT_EQ(file.title, "选择要导入的字体文件（可多选）");
  EXPECT_EQ(file.parent, ".");
  EXPECT_EQ(file.filetypes, FONT_FILETYPES);
  const auto& box = dialogs_->records[1].message;
  EXPECT_EQ(box.title, "导入字体");
  EXPECT_EQ(box.icon, MessageIcon::Info);
  EXPECT_EQ(box.parent, ".");
  EXPECT_EQ(box.message,
            "✅ 成功导入 1 个字体：\n    · [CUSTOM] New\n\n"
            "ℹ️ 1 个字体已在字库中，未重复导入。\n\n"
            "❌ 1 个文件导入失败：\n    · Bad.ttf：字体文件无效或已损坏，无法加载");
  EXPECT_EQ(tk().run({"wm", "attributes", ".", "-topmost"}), "0") << "the owner's state is put back";
}

TEST_F(FontDialogs, SummaryTexts) {
  auto ok = [](std::string name) { return FontImportResult{true, name, "", "导入成功"}; };
  std::vector<std::pair<std::string, FontImportResult>> twelve;
  for (int i = 1; i <= 12; ++i) twelve.emplace_back("/x/F" + std::to_string(i) + ".ttf", ok("F" + std::to_string(i)));
  auto [text, icon] = build_import_summary(twelve);
  // With 12 successes ten names are listed, and the closing line gives the total of 12, not the
  // two left out.
  std::string expected = "✅ 成功导入 12 个字体：";
  for (int i = 1; i <= 10; ++i) expected += "\n    · F" + std::to_string(i);
  expected += "\n    …… 等共 12 个";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(icon, MessageIcon::Info);

  std::vector<std::pair<std::string, FontImportResult>> failed;
  // A default result is a failure without a message, which the summary words as an unknown error.
  // Failed files are listed by the file name from the path, whereas successes use the name in the
  // result.
  for (int i = 1; i <= 9; ++i) failed.emplace_back("/x/B" + std::to_string(i) + ".ttf", FontImportResult{});
  auto [ftext, ficon] = build_import_summary(failed);
  EXPECT_EQ(ficon, MessageIcon::Error);
  EXPECT_EQ(ftext.substr(0, ftext.find('\n')), "❌ 9 个文件导入失败：");
  EXPECT_NE(ftext.find("\n    · B1.ttf：未知错误\n"), std::string::npos);
  // Nine failures are already cut short, so failures have a lower limit than the ten names allowed
  // for successes.
  EXPECT_EQ(ftext.substr(ftext.rfind('\n') + 1), "    …… 等共 9 个");
  EXPECT_EQ(build_import_summary({}).first, "没有导入任何字体。");
}

TEST_F(FontDialogs, AllFailedIsAnErrorBoxAndCancelShowsNothing) {
  // Two ways to fail, a file that is no font and a path that does not exist. With nothing imported
  // the icon turns to Error and the callback stays silent.
  dialogs_->file_answers.push_back({not_a_font("A.ttf"), (root_ / "missing.ttf").string()});
  bool called = false;
  EXPECT_TRUE(import_fonts_via_dialog(tk(), {}, [&](const auto&) { called = true; }).empty());
  ASSERT_EQ(dialogs_->messages().size(), 1u);
  EXPECT_EQ(dialogs_->messages()[0].message.icon, MessageIcon::Error);
  EXPECT_FALSE(called);

  dialogs_->records.clear();
  // The one scripted answer was used up above, so this chooser returns no files, which is how a
  // cancel looks to the caller.
  EXPECT_TRUE(import_fonts_via_dialog(tk(), {}, [&](const auto&) { called = true; }).empty());  // cancelled
  EXPECT_TRUE(dialogs_->messages().empty());
  EXPECT_FALSE(called);

  // A single failure is queued: it hits the file chooser, and the box that reports it can still be
  // shown.
  dialogs_->failures.push_back("no file dialog");
  EXPECT_TRUE(import_fonts_via_dialog(tk(), {}).empty());
  ASSERT_EQ(dialogs_->messages().size(), 1u);
  EXPECT_EQ(dialogs_->messages()[0].message.title, "导入字体");
  EXPECT_EQ(dialogs_->messages()[0].message.message, "无法打开字体选择框：no file dialog");
  EXPECT_EQ(dialogs_->messages()[0].message.icon, MessageIcon::Error);
}

TEST_F(FontDialogs, OwnerFromWidgetModuleMembersOrMainWindow) {
  tk().run({"toplevel", ".panel"});
  tk().run({"frame", ".panel.inner"});
  struct Case { DialogParent parent; std::string owner; };
  // A widget resolves to the toplevel that contains it. If the widget does not exist, the members
  // are tried in turn, here skipping .nope and taking .panel.inner. With nothing to go on, the
  // main window "." is the owner.
  const Case cases[] = {
      {{".panel.inner", {}}, ".panel"},
      {{".gone", {".nope", ".panel.inner"}}, ".panel"},
      {{"", {}}, "."},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_owner(tk(), c.parent), c.owner) << c.parent.widget;
}

TEST_F(FontDialogs, ManagerWindowOpensOnceAndDeletesWithConfirmation) {
  // The two files hold different faces, because a second copy of the same face would count as
  // already present and give only one row.
  fonts_->import_font(source("Alpha.ttf", "DejaVuSans.ttf"));
  fonts_->import_font(source("Beta.ttf", "DejaVuSerif.ttf"));
  std::vector<std::vector<std::string>> first_calls, second_calls;
  window_ = open_font_manager_dialog(tk(), {}, [&](const auto& n) { first_calls.push_back(n); });
  ASSERT_TRUE(window_);
  tk().update();
  EXPECT_EQ(tk().run({"wm", "title", window_->path()}), "字体管理");
  EXPECT_EQ(tk().run({"wm", "attributes", window_->path(), "-topmost"}), "1");
  EXPECT_EQ(window_->count_text(), "已导入 2 个字体");
  EXPECT_EQ(row_names(), (std::vector<std::string>{"[CUSTOM] Alpha", "[CUSTOM] Beta"}));
  keep(capture(window_->path()), "font_manager_window.png");

  // While the window is open, a second call returns the same object and drops the new callback, as
  // second_calls shows further down.
  auto again = open_font_manager_dialog(tk(), {}, [&](const auto& n) { second_calls.push_back(n); });
  EXPECT_EQ(again, window_);

  // No: nothing removed.
  dialogs_->yes_no_answers = {false};
  click(window_->delete_buttons()[0].second);
  EXPECT_EQ(fonts_->get_imported_fonts().size(), 2u);
  ASSERT_EQ(dialogs_->records.size(), 1u);
  EXPECT_EQ(dialogs_->records[0].message.title, "删除字体");
  EXPECT_EQ(dialogs_->records[0].message.message,
            "确定要删除这个已导入的字体吗？\n\n[CUSTOM] Alpha\n\n删除后使用该字体的效果会回退到默认字体。");
  EXPECT_EQ(dialogs_->records[0].message.parent, window_->path());

  // Yes: removed, the list rebuilt, only the first caller told.
  dialogs_->yes_no_answers = {true};
  // The buttons are fetched anew for every click, because a deletion rebuilds the rows and the
  // earlier pointers no longer belong to them.
  click(window_->delete_buttons()[0].second);
  tk().update();
  EXPECT_EQ(row_names(), (std::vector<std::string>{"[CUSTOM] Beta"}));
  EXPECT_EQ(window_->count_text(), "已导入 1 个字体");
  // After a deletion the callback gets the names that remain, unlike the import callback, which
  // gets the names just added. Removing Alpha sends Beta alone, and removing the last font sends
  // an empty list.
  EXPECT_EQ(first_calls, (std::vector<std::vector<std::string>>{{"[CUSTOM] Beta"}}));
  EXPECT_TRUE(second_calls.empty());

  // A box that fails to show counts as No.
  dialogs_->failures = {"no box"};
  click(window_->delete_buttons()[0].second);
  EXPECT_EQ(fonts_->get_imported_fonts().size(), 1u);

  // The last one gone: the empty-list text.
  dialogs_->yes_no_answers = {true};
  click(window_->delete_buttons()[0].second);
  EXPECT_EQ(window_->empty_text(),
            "还没有导入任何字体。\n\n点击左下角「📥 导入字体」添加 .ttf / .otf / .ttc 文件。");
  EXPECT_EQ(first_calls.back(), std::vector<std::string>{});
}

TEST_F(FontDialogs, ManagerWindowImportsOpensFolderAndCloses) {
  window_ = open_font_manager_dialog(tk(), {});
  ASSERT_TRUE(window_);
  // Queued before the click, since the chooser takes its answer while the click is being handled.
  dialogs_->file_answers.push_back({source("Gamma.ttf", "DejaVuSansMono.ttf")});
  click(window_->import_button());
  EXPECT_EQ(row_names(), (std::vector<std::string>{"[CUSTOM] Gamma"}));
  // The last record is the summary box, which must belong to the manager window and not to the
  // main one.
  EXPECT_EQ(dialogs_->records.back().message.parent, window_->path());

  click(window_->folder_button());
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(fs::path(opened_[0]), root_ / "ziyuan_wenjian/fonts/custom");

  // Taken before the click, as the path is needed once the window is gone.
  auto old_path = window_->path();
  click(window_->close_button());
  EXPECT_EQ(tk().run({"winfo", "exists", old_path}), "0");
  window_ = open_font_manager_dialog(tk(), {});
  ASSERT_TRUE(window_);
  EXPECT_NE(window_->path(), old_path) << "a closed window is replaced by a new one";
}

TEST_F(FontDialogs, ToolkitFontUsesTheFacesFamily) {
  fonts_->import_font(source("Mono.ttf", "DejaVuSansMono.ttf"));
  ASSERT_TRUE(fonts_->set_font_family("[CUSTOM] Mono"));
  auto f = get_toolkit_font(14, "bold", fonts_.get());
  // The library entry is named after the file, but Tk knows fonts by family, so the family has to
  // come from the face itself: "[CUSTOM] Mono" becomes "DejaVu Sans Mono".
  EXPECT_EQ(f.family, "DejaVu Sans Mono");
  EXPECT_EQ(f.size, 14);
  EXPECT_EQ(f.weight, "bold");
  // Tk finds the family as it is (no silent substitution).
  tk().run({"font", "create", "probe", "-family", f.family, "-size", -14});
  // "font actual" reports the family Tk really chose. For an unknown family it would name a
  // fallback instead of failing, so this comparison is what proves the match.
  EXPECT_EQ(tk().run({"font", "actual", "probe", "-family"}), "DejaVu Sans Mono");
  EXPECT_EQ(get_toolkit_font(12, "normal", fonts_.get()).weight, "normal");
}
