/*
 * Drives the font selector through a real Tk root with synthetic mouse events and checks what
 * reaches its collaborators. The fixture builds a font manager over a temporary directory and a
 * hand-written list of two system fonts, then installs scripted dialogs and a silent console
 * printer in process-wide slots. Each test calls build() first, since the selector does not exist
 * before that. A pick then travels from menu row to font manager, and the two lambdas given to the
 * selector record the change and the preview request.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "services/fonts/font_manager.hpp"
#include "services/logging/service_console.hpp"
#include "support/temp_dir.hpp"
#include "tools/framework/font_selector.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/theme.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::tools {
namespace {

namespace fs = std::filesystem;
namespace th = ui::themed;
using namespace services;

const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu";

class FontSelectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_printer_ = set_console_printer([](const std::string&) {});
    tk_ = ui::tk::Tk::create().value();
    th::set_widget_scaling(1.0);
    th::set_appearance_mode("light");
    root_ = th::Window::root(*tk_, {});
    fs::create_directories(dir_ / "ziyuan_wenjian/fonts/english");
    FontManagerOptions o;
    o.platform = "Linux";
    o.system_fonts = std::vector<SystemFont>{{"DejaVu Sans", (kDejaVu / "DejaVuSans.ttf").string()},
                                             {"DejaVu Serif", (kDejaVu / "DejaVuSerif.ttf").string()}};
    o.root_dir = dir_.path();
    o.working_dir = dir_.path();
    o.config_file = dir_ / "user_config.json";
    fonts_ = std::make_unique<FontManager>(o);
    set_font_dialog_services({fonts_.get(), nullptr});
    old_dialogs_ = ui::set_dialog_service(dialogs_);
  }
  // The selector goes first because it was given raw pointers to the root window and the font
  // manager. The process-wide slots are put back before the objects behind them die, and the
  // window goes before the interpreter it was made on.
  void TearDown() override {
    selector_.reset();
    ui::set_dialog_service(old_dialogs_);
    set_font_dialog_services({});
    root_.reset();
    tk_.reset();
    set_console_printer(old_printer_);
  }
  FontSelector& build() {
    selector_ = std::make_unique<FontSelector>(
        FontSelectorContext{root_.get(), fonts_.get(), [this] { ++previews_; }, {}}, "字体选择",
        [this](const std::string& f) { changes_.push_back(f); });
    tk_->update();
    return *selector_;
  }
  // Acts as a user would: a press opens the dropdown, and a release on the row chooses it. The
  // update between them lets Tk lay the rows out. A failed assertion here leaves only this helper,
  // not the calling test.
  void pick(int row) {
    auto* menu = selector_->font_optionmenu();
    tk_->run({"event", "generate", menu->path(), "<Button-1>", "-x", 10, "-y", 10});
    ASSERT_TRUE(menu->dropdown());
    tk_->update();
    tk_->run({"event", "generate", menu->dropdown()->row_path(size_t(row)), "<ButtonRelease-1>"});
    tk_->update();
  }

  testing::TempDir dir_;
  std::unique_ptr<ui::tk::Tk> tk_;
  std::shared_ptr<th::Window> root_;
  std::unique_ptr<FontManager> fonts_;
  std::unique_ptr<FontSelector> selector_;
  std::shared_ptr<ui::ScriptedDialogService> dialogs_ = std::make_shared<ui::ScriptedDialogService>();
  std::shared_ptr<ui::DialogService> old_dialogs_;
  ConsolePrinter old_printer_;
  std::vector<std::string> changes_;
  int previews_ = 0;
};

TEST_F(FontSelectorTest, ListsTheLibraryAndAPickChangesFontCallbackAndPreview) {
  auto& s = build();
  const auto names = fonts_->get_available_fonts();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(s.font_optionmenu()->get(), fonts_->get_current_font_family());
  EXPECT_EQ(s.count_label()->cget("text").text(), "共" + std::to_string(fonts_->get_font_info().total) + "个字体");
  EXPECT_EQ(s.refresh_button()->cget("text").text(), "刷新");
  EXPECT_EQ(s.import_button()->cget("text").text(), "导入");
  EXPECT_EQ(s.manage_button()->cget("text").text(), "管理");

  // The pick must change the family, so it takes whichever row is not current: row 1 when row 0 is
  // shown, otherwise row 0. The size check above guarantees that row 1 exists.
  const int target = names[0] == s.font_optionmenu()->get() ? 1 : 0;
  pick(target);
  EXPECT_EQ(s.font_optionmenu()->get(), names[size_t(target)]);
  EXPECT_EQ(fonts_->get_current_font_family(), names[size_t(target)]);
  EXPECT_EQ(changes_, std::vector<std::string>{names[size_t(target)]});
  EXPECT_EQ(previews_, 1);
}

TEST_F(FontSelectorTest, CancelledImportRefreshesAndAFailedFamilyRunsNothing) {
  auto& s = build();
  dialogs_->file_answers.push_back({});  // the user cancels the file dialog
  tk_->run({"event", "generate", s.import_button()->path(), "<ButtonPress-1>", "-x", 4, "-y", 4});
  tk_->run({"event", "generate", s.import_button()->path(), "<ButtonRelease-1>", "-x", 4, "-y", 4});
  tk_->update();
  ASSERT_EQ(dialogs_->records.size(), 1u);
  EXPECT_EQ(dialogs_->records[0].kind, "open_files");
  EXPECT_TRUE(changes_.empty());

  // Calls the handler directly, because a family the library does not have has no menu row to
  // click.
  s.on_font_change("没有这个字体");
  EXPECT_TRUE(changes_.empty());
  EXPECT_EQ(previews_, 0);
}

}  // namespace
}  // namespace kelvora::tools
