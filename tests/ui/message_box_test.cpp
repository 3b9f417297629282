// The application's one message box: line breaking (pure; every wrapping
// label breaks its lines by the same rule), then the box for real under Xvfb through the dialog service — Chinese buttons under a C
// locale (Tk's own dialogs too), a long path shown whole within 60 % of the
// screen, transient for and above its owner with the grab and the focus, keys,
// the theme's colours in both appearances, and a box inside a box.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "support/line_breaks.hpp"
#include "support/message_box_driver.hpp"
#include "support/tk_file_dialog_driver.hpp"
#include "themed_fixture.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/message_box.hpp"
#include "ui/themed/scrollable.hpp"
#include "ui/themed/text_wrap.hpp"

namespace kelvora::testing {
namespace {

using namespace ui::themed;

// ---------------------------------------------------------------- breaking

// 8 pixels for an ASCII character, 16 for any other, 0 for the marks drawn
// with the character before them.
int fake_width(std::string_view s) {
  int w = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    const std::string_view ch = s.substr(i, n);
    const bool mark = ch == "\xEF\xB8\x8F" || ch == "\xE2\x80\x8D";  // U+FE0F, U+200D
    w += b < 0x80 ? 8 : (mark ? 0 : 16);
    i += n;
  }
  return w;
}

std::string joined(const std::vector<std::string>& lines, const std::string& with = "") {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? with : "") + lines[i];
  return out;
}

TEST(MessageTextWrap, BreaksWhereAReaderExpectsAndKeepsEverything) {
  struct Case {
    const char* what;
    std::string text;
    int width;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"unix path", "/home/user/very/long/path.png", 80, {"/home/", "user/very/", "long/path.", "png"}},
      {"windows path with a Chinese name", "C:\\Users\\张三\\Desktop\\a_b-c.png", 96,
       {"C:\\Users\\张", "三\\Desktop\\", "a_b-c.png"}},
      {"closing punctuation never opens a line", "图像已保存到桌面。请查看", 112, {"图像已保存到桌", "面。请查看"}},
      {"a piece wider than a line breaks by characters", "abcdefghijklmnop", 40, {"abcde", "fghij", "klmno", "p"}},
      {"an emoji keeps its selector", "✅\xEF\xB8\x8F✅\xEF\xB8\x8F✅\xEF\xB8\x8F", 32,
       {"✅\xEF\xB8\x8F✅\xEF\xB8\x8F", "✅\xEF\xB8\x8F"}},
      {"blanks stay at the end of their line", "hello world again", 48, {"hello ", "world ", "again"}},
      {"short text stays whole", "保存成功", 400, {"保存成功"}},
      // Where a word fills a line (a host name, a run of letters), it is
      // broken inside, and there too punctuation stays with its word.
      {"a host name filling a line takes the full-width colon after it along", "kelvoramodel：网络", 96,
       {"kelvoramode", "l：网络"}},
      {"a host name with dots: the colon goes with its last part", "失败：github.com：网络不可用", 80,
       {"失败：", "github.", "com：网络", "不可用"}},
      {"a closing bracket after a long run never starts a line", "（abcdefghijklmn）", 64,
       {"（abcdef", "ghijklm", "n）"}},
      {"a full stop is never a line of its own", "abcdefgh。", 64, {"abcdefg", "h。"}},
      {"an opening bracket never ends a line", "abcdefg(hijk", 64, {"abcdefg", "(hijk"}},
      {"nor does a run of closing punctuation start one", "abcdefgh……", 64, {"abcdefg", "h……"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto lines = wrap_paragraph(c.text, c.width, fake_width);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(joined(lines), c.text);
    for (const auto& l : lines) {
      std::string_view t = l;
      while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
      EXPECT_LE(fake_width(t), c.width) << l;
    }
  }
  EXPECT_EQ(wrap_text("路径:\n\n/a/b", 400, fake_width), (std::vector<std::string>{"路径:", "", "/a/b"}));
  // A character with its punctuation wider than a line stays whole.
  EXPECT_EQ(wrap_paragraph("好。。。。。。", 64, fake_width), (std::vector<std::string>{"好。。。。。。"}));
}

TEST(MessageTextWrap, ABrokenByteNeverTakesTheCharactersAfterItApart) {
  // Widths in bytes. The broken lead byte E4 is a character of its own: it
  // does not swallow "a" and the first byte of 中, which would leave 中 cut
  // in two across the lines.
  const auto bytes = [](std::string_view s) { return static_cast<int>(s.size()); };
  EXPECT_EQ(wrap_paragraph("\xE4" "a中文", 3, bytes), (std::vector<std::string>{"\xE4" "a", "中", "文"}));
  EXPECT_EQ(wrap_paragraph("x\xF0\x9F" "中中", 3, bytes), (std::vector<std::string>{"x\xF0\x9F", "中", "中"}));
}

// Messages as the application shows them, broken at every width from one
// character up to whole: no line starts with closing punctuation, ends with
// opening punctuation or holds punctuation alone; every line fits unless it
// is a single unbreakable unit; nothing is lost.
TEST(MessageTextWrap, NoWidthBreaksAMessageBadly) {
  const std::string messages[] = {
      "❌ 模型下载失败：github.com：网络不可用（找不到服务器），请检查网络连接后重试。",
      "❌ 模型下载失败：kelvoramodelmirrorwhosenamerunsfarwiderthananylineofthepanel.invalid: "
      "网络不可用（找不到服务器），请检查网络连接后重试。",
      "没有网络时：把 u2net.onnx 复制到下面的模型文件夹，再点「重新检测」。",
      "⚠️ 模型文件夹中的 u2net.onnx：文件已损坏（大小或校验值不一致），请重新下载。",
      "已选择: 极速 - 低分辨率处理，速度最快 (质量: 高)",
      "保存失败: C:\\Users\\张三\\Desktop\\very_long_file_name_without_breaks.png（拒绝访问）。",
      "“引号”、《书名》与【括号】：都不分开！",
  };
  int broken = 0;
  for (const auto& text : messages)
    for (int width = 16; width <= fake_width(text); ++width) {
      const auto lines = wrap_paragraph(text, width, fake_width);
      const std::string wrong = badly_broken(lines);
      EXPECT_EQ(wrong, "") << "at " << width << " px: " << joined(lines, " | ");
      EXPECT_EQ(joined(lines), text);
      for (const auto& l : lines) {
        std::string_view t = l;
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        if (fake_width(t) > width) {
          // Only a unit that cannot be broken (a character with its
          // punctuation) may be wider than the line.
          const auto again = wrap_paragraph(t, 1, fake_width);
          EXPECT_EQ(again.size(), 1u) << "at " << width << " px: \"" << l << "\" is too wide";
        }
      }
      broken += lines.size() > 1;
      if (!wrong.empty()) break;
    }
  EXPECT_GT(broken, 500);
}

// The lines as one text for a label to draw: line breaks between them, the
// blank at a break left out, the text's own line breaks and empty lines kept.
TEST(MessageTextWrap, TheWrappedTextJoinsTheLinesWithLineBreaks) {
  EXPECT_EQ(wrapped_text("hello world again", 48, fake_width), "hello\nworld\nagain");
  EXPECT_EQ(wrapped_text("路径: /a/b\n\n好", 400, fake_width), "路径: /a/b\n\n好");
  EXPECT_EQ(wrapped_text("失败：github.com：网络不可用", 80, fake_width), "失败：\ngithub.\ncom：网络\n不可用");
  EXPECT_EQ(wrapped_text("", 80, fake_width), "");
}

// ---------------------------------------------------------------- the box on screen

using BoxDriver = MessageBoxDriver;

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::vector<std::string> captions(const MessageBox& box) { return MessageBoxDriver::captions(box); }
void click(ui::tk::Tk& tk, const std::string& path) { MessageBoxDriver::click(tk, path); }

// The C locale: a system whose language is not Chinese.
class MessageBoxTest : public ThemedTest {
 protected:
  void SetUp() override {
    setenv("LANG", "C", 1);
    setenv("LC_ALL", "C", 1);
    unsetenv("LANGUAGE");
    ThemedTest::SetUp();
    ASSERT_TRUE(load_color_theme_file(source_dir() / "ziyuan_wenjian" / "kelvora_green_theme.json"));
    root_->configure({{"fg_color", theme_color("Window", "fg_color")}});
    tk().run({"wm", "geometry", ".", "900x600+100+80"});
    tk().update();
  }
  void TearDown() override {
    set_default_color_theme("green");
    ThemedTest::TearDown();
  }
  ui::TkDialogService service_;
};

TEST_F(MessageBoxTest, ButtonsAreChineseWhateverTheLocaleAndSoAreTkDialogs) {
  std::vector<std::string> seen;
  {
    BoxDriver driver(tk(), [&](MessageBox& box) {
      seen = captions(box);
      click(tk(), box.button_path("确定"));
    });
    ASSERT_TRUE(service_.show_message({"提示", "已完成", ui::MessageIcon::Info, ""}));
    ASSERT_TRUE(driver.acted());
    EXPECT_EQ(seen, std::vector<std::string>{"确定"});
  }
  {
    BoxDriver driver(tk(), [&](MessageBox& box) {
      seen = captions(box);
      click(tk(), box.button_path("是"));
    });
    auto answer = service_.ask_yes_no({"确认", "继续吗？", ui::MessageIcon::Question, ""});
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(driver.acted());
    EXPECT_EQ(seen, (std::vector<std::string>{"是", "否"}));
    EXPECT_TRUE(*answer);
  }

  // Tk's own file dialogs read their words from the Chinese catalogue.
  struct FileCase {
    const char* kind;
    std::function<bool(const ui::FileRequest&)> show;
    const char* ok;
  };
  const FileCase file_cases[] = {
      {"open", [&](const ui::FileRequest& r) { return bool(service_.open_files(r)); }, "打开"},
      {"save", [&](const ui::FileRequest& r) { return bool(service_.save_file(r)); }, "保存"},
  };
  for (const auto& c : file_cases) {
    SCOPED_TRACE(c.kind);
    TkFileDialogDriver driver(tk());
    std::string ok, cancel;
    driver.on_shown([&] {
      const std::string data = "::tk::dialog::file::__tk_filedialog";
      ok = tk().run({tk().run({"set", data + "(okBtn)"}), "cget", "-text"});
      cancel = tk().run({tk().run({"set", data + "(cancelBtn)"}), "cget", "-text"});
    });
    ASSERT_TRUE(c.show({"选择文件", "", {}, "", "", ""}));
    ASSERT_TRUE(driver.answered());
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(cancel, "取消");
  }

  // Tk's own question (the file dialog asks one before replacing a file).
  std::string yes, no;
  ui::tk::Scope scope(tk());
  std::function<void()> answer_tk_box = [&] {
    if (tk().run({"winfo", "exists", ".__tk__messagebox"}) != "1") {
      scope.after(10, answer_tk_box);
      return;
    }
    yes = tk().run({".__tk__messagebox.yes", "cget", "-text"});
    no = tk().run({".__tk__messagebox.no", "cget", "-text"});
    tk().run({".__tk__messagebox.no", "invoke"});
  };
  scope.after(10, answer_tk_box);
  EXPECT_EQ(tk().run({"tk_messageBox", "-type", "yesno", "-message", "替换已有文件？"}), "no");
  EXPECT_EQ(yes, "是");
  EXPECT_EQ(no, "否");
}

TEST_F(MessageBoxTest, KeysAndButtonsAnswerTheQuestion) {
  struct Case {
    const char* what;
    std::function<void(ui::tk::Tk&, MessageBox&)> act;
    bool answer;
  };
  const Case cases[] = {
      {"Return presses the default", [](ui::tk::Tk& tk, MessageBox& b) {
         tk.run({"event", "generate", tk.run({"focus"}), "<Return>"});
         (void)b;
       }, true},
      {"Escape says no", [](ui::tk::Tk& tk, MessageBox& b) {
         tk.run({"event", "generate", tk.run({"focus"}), "<Escape>"});
         (void)b;
       }, false},
      {"Tab moves to 否, Return presses it", [](ui::tk::Tk& tk, MessageBox& b) {
         tk.run({"event", "generate", tk.run({"focus"}), "<Tab>"});
         tk.update();
         EXPECT_EQ(tk.run({"focus"}), b.button_path("否"));
         tk.run({"event", "generate", tk.run({"focus"}), "<Return>"});
       }, false},
      {"a click on 否", [](ui::tk::Tk& tk, MessageBox& b) { click(tk, b.button_path("否")); }, false},
      {"a click on 是", [](ui::tk::Tk& tk, MessageBox& b) { click(tk, b.button_path("是")); }, true},
      {"the title bar's close button", [](ui::tk::Tk& tk, MessageBox& b) {
         tk.run({tk.run({"wm", "protocol", b.path(), "WM_DELETE_WINDOW"})});
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BoxDriver driver(tk(), [&](MessageBox& box) { c.act(tk(), box); });
    auto answer = service_.ask_yes_no({"确认", "删除这个字体吗？", ui::MessageIcon::Question, ""});
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(driver.acted());
    EXPECT_EQ(*answer, c.answer);
    EXPECT_EQ(MessageBox::innermost(), nullptr);
    EXPECT_EQ(tk().run({"grab", "current"}), "");
  }
}

TEST_F(MessageBoxTest, ALongPathIsShownWholeWithinSixtyPercentOfTheScreenInTheThemesColours) {
  std::string path = "/home/kelvora_user/图片/自由拼图导出";
  for (int i = 0; i < 14; ++i) path += "/deeply-nested.folder_number_" + std::to_string(i);
  path += "/自由拼图_20261215_223045.png";
  const std::string message = "拼图作品已保存！\n\n格式: PNG\n路径: " + path;

  BoxDriver driver(tk(), [&](MessageBox& box) {
    const std::string p = box.path();
    const int screen_w = std::stoi(tk().run({"winfo", "screenwidth", p}));
    EXPECT_LE(std::stoi(tk().run({"winfo", "width", p})), screen_w * 6 / 10);
    EXPECT_LE(box.text_width_limit(), screen_w * 6 / 10);

    // The lines give the whole text back; the path breaks only after a separator.
    const auto& lines = box.lines();
    ASSERT_GE(lines.size(), 6u);
    std::string flat = message;
    std::erase(flat, '\n');
    EXPECT_EQ(joined(lines), flat) << "only line breaks were added";
    std::string rejoined;
    for (size_t i = 3; i < lines.size(); ++i) rejoined += lines[i];
    EXPECT_EQ(rejoined, "路径: " + path);
    for (size_t i = 3; i + 1 < lines.size(); ++i)
      EXPECT_NE(std::string("/\\_-. ").find(lines[i].back()), std::string::npos) << lines[i];

    // The label shows exactly those lines, each inside the label and the label inside the box.
    Label* label = box.text_label();
    EXPECT_EQ(tk().run({label->path(), "itemcget", "content_text", "-text"}), joined(lines, "\n"));
    const std::string font = tk().run({label->path(), "itemcget", "content_text", "-font"});
    for (const auto& l : lines) EXPECT_LE(std::stoi(tk().run({"font", "measure", font, l})), box.text_width_limit());
    auto bbox = tk().split_list(tk().run({label->path(), "bbox", "content_text"}));
    ASSERT_TRUE(bbox && bbox->size() == 4u);
    EXPECT_GE(std::stoi((*bbox)[0]), 0);
    EXPECT_GE(std::stoi((*bbox)[1]), 0);
    EXPECT_LE(std::stoi((*bbox)[2]), std::stoi(tk().run({"winfo", "width", label->path()})));
    EXPECT_LE(std::stoi((*bbox)[3]), std::stoi(tk().run({"winfo", "height", label->path()})));
    const int label_right = std::stoi(tk().run({"winfo", "rootx", label->path()})) +
                            std::stoi(tk().run({"winfo", "width", label->path()}));
    EXPECT_LE(label_right, std::stoi(tk().run({"winfo", "rootx", p})) + std::stoi(tk().run({"winfo", "width", p})));

    // The theme's colours in both appearances, switched while the box is open.
    for (const char* mode : {"light", "dark"}) {
      SCOPED_TRACE(mode);
      ASSERT_TRUE(set_appearance_mode(mode));
      tk().update();
      auto shot = capture(p);
      keep(shot, std::string("message_box_") + mode + ".png");
      EXPECT_EQ(pixel_hex(shot, 3, 3), lower(resolve(theme_color("Window", "fg_color"))));
      EXPECT_EQ(pixel_hex(shot, 28, 28), lower(resolve(theme_color("Frame", "fg_color"))));
      auto ok = capture(box.button_path("确定"));
      EXPECT_EQ(pixel_hex(ok, 10, ok.height() / 2), lower(resolve(theme_color("Button", "fg_color"))));
    }
    set_appearance_mode("light");
    click(tk(), box.button_path("确定"));
  });
  ASSERT_TRUE(service_.show_message({"保存成功", message, ui::MessageIcon::Info, ""}));
  ASSERT_TRUE(driver.acted());
}

TEST_F(MessageBoxTest, ATextTallerThanTheScreenScrollsInsideTheBoxWithItsButtonsInView) {
  struct Case {
    const char* what;
    int lines;
    bool scrolls;
  };
  const Case cases[] = {{"a few lines", 4, false}, {"three hundred lines", 300, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string message;
    for (int i = 1; i <= c.lines; ++i) message += (i > 1 ? "\n" : "") + ("第 " + std::to_string(i) + " 行：文件已处理");
    BoxDriver driver(tk(), [&](MessageBox& box) {
      const std::string p = box.path();
      tk().update();
      auto num = [&](std::initializer_list<ui::tk::Word> w) { return std::stoi(tk().run(w)); };
      const int sh = num({"winfo", "screenheight", p});
      const int top = num({"winfo", "rooty", p}), bottom = top + num({"winfo", "height", p});
      // The whole box, its buttons included, is on the screen.
      EXPECT_GE(top, 0);
      EXPECT_LE(bottom, sh);
      const std::string ok = box.button_path("确定");
      EXPECT_EQ(tk().run({"winfo", "viewable", ok}), "1");
      EXPECT_LE(num({"winfo", "rooty", ok}) + num({"winfo", "height", ok}), bottom);
      // Every line is in the label, none dropped.
      EXPECT_EQ(box.lines().size(), static_cast<size_t>(c.lines));
      EXPECT_EQ(tk().run({box.text_label()->path(), "itemcget", "content_text", "-text"}), message);
      ASSERT_EQ(box.text_scroller() != nullptr, c.scrolls);
      if (c.scrolls) {
        // The wheel over the text scrolls it.
        ScrollableFrame* s = box.text_scroller();
        EXPECT_EQ(s->view_top(), 0);
        tk().run({"event", "generate", box.text_label()->path(), "<MouseWheel>", "-delta", -120});
        tk().update();
        EXPECT_GT(s->view_top(), 0);
        keep(capture(p), "message_box_tall.png");
      }
      click(tk(), ok);
    });
    ASSERT_TRUE(service_.show_message({"处理结果", message, ui::MessageIcon::Info, ""}));
    ASSERT_TRUE(driver.acted());
  }
}

TEST_F(MessageBoxTest, TheBoxIsTransientForItsShownOwnerAboveItWithTheGrabAndTheFocus) {
  tk().run({"toplevel", ".owner"});
  tk().run({"wm", "geometry", ".owner", "500x400+700+300"});
  tk().update();
  struct Case {
    const char* what;
    std::string parent;
    std::string owner;  // the window it must be transient for ("" = none)
    bool withdraw_root;
  };
  const Case cases[] = {
      {"the main window", ".", ".", false},
      {"a window of a tool", ".owner", ".owner", false},
      {"no parent given", "", ".", false},
      {"a withdrawn main window (start-up error)", ".", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.withdraw_root) tk().run({"wm", "withdraw", "."});
    BoxDriver driver(tk(), [&](MessageBox& box) {
      const std::string p = box.path();
      EXPECT_EQ(tk().run({"wm", "transient", p}), c.owner);
      EXPECT_EQ(tk().run({"grab", "current"}), p);
      EXPECT_EQ(tk().run({"focus"}), box.button_path("确定"));
      // The focused button wears a ring in the text colour.
      tk().update();
      auto ok = capture(box.button_path("确定"));
      EXPECT_EQ(pixel_hex(ok, 1, ok.height() / 2), lower(resolve(theme_color("Label", "text_color"))));
      if (!c.owner.empty()) {
        EXPECT_EQ(tk().run({"wm", "stackorder", p, "isabove", c.owner}), "1");
        // Centred on the owner.
        auto centre = [&](const std::string& w, const char* pos, const char* size) {
          return std::stoi(tk().run({"winfo", pos, w})) + std::stoi(tk().run({"winfo", size, w})) / 2;
        };
        EXPECT_NEAR(centre(p, "rootx", "width"), centre(c.owner, "rootx", "width"), 2);
        EXPECT_NEAR(centre(p, "rooty", "height"), centre(c.owner, "rooty", "height"), 40);  // title bar
      }
      click(tk(), box.button_path("确定"));
    });
    ASSERT_TRUE(service_.show_message({"错误", "无法打开文件", ui::MessageIcon::Error, c.parent}));
    ASSERT_TRUE(driver.acted());
    if (c.withdraw_root) tk().run({"wm", "deiconify", "."});
    tk().update();
  }
}

TEST_F(MessageBoxTest, ABoxOverABoxGivesTheGrabBackWhenItCloses) {
  std::string outer, grab_after_inner;
  BoxDriver driver(tk(), [&](MessageBox& box) {
    outer = box.path();
    BoxDriver inner(tk(), [&](MessageBox& b) {
      EXPECT_NE(b.path(), outer);
      EXPECT_EQ(tk().run({"grab", "current"}), b.path());
      click(tk(), b.button_path("确定"));
    });
    ASSERT_TRUE(service_.show_message({"警告", "第二个框", ui::MessageIcon::Warning, ""}));
    EXPECT_TRUE(inner.acted());
    grab_after_inner = tk().run({"grab", "current"});
    click(tk(), box.button_path("确定"));
  });
  ASSERT_TRUE(service_.show_message({"提示", "第一个框", ui::MessageIcon::Info, ""}));
  ASSERT_TRUE(driver.acted());
  EXPECT_EQ(grab_after_inner, outer);
  EXPECT_EQ(tk().run({"grab", "current"}), "");
}

// The main window closed while a box is open (the user closes the
// application over a box): the box goes with it and nothing is printed
// (it used to print "Tcl command failed (winfo exists .kvmessageboxN): ...
// application has been destroyed").
TEST_F(MessageBoxTest, ClosingTheMainWindowOverABoxPrintsNothing) {
  BoxDriver driver(tk(), [&](MessageBox&) { tk().run({"destroy", "."}); });
  ::testing::internal::CaptureStderr();
  (void)service_.show_message({"提示", "保存完成", ui::MessageIcon::Info, ""});
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(driver.acted());
  EXPECT_EQ(printed.find("application has been destroyed"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("Tcl command failed"), std::string::npos) << printed;
  EXPECT_EQ(MessageBox::innermost(), nullptr);
  root_.reset();  // its window went with "."
}

}  // namespace
}  // namespace kelvora::testing
