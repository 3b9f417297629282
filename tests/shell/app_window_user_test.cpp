// The main window around the tools as a user meets it under Xvfb: the help
// buttons of the sidebar after their dialogs close, the names of windows
// whose titles start with an emoji as the window manager reads them, and the
// pages of tools that are not built yet. Real events to the real widgets of
// the whole application; results read back from the widgets, from the X
// server (through xprop) and from the dialog service.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/codec.hpp"
#include "shell/announce_bar.hpp"
#include "shell/designer_app_fixture.hpp"
#include "shell/offline_update_services.hpp"
#include "support/child_run.hpp"
#include "support/tk_file_dialog_driver.hpp"
#include "tools/dual_layer/phantom_qr/phantom_qr_module.hpp"
#include "tools/framework/base_module.hpp"
#include "tools/framework/host_api.hpp"
#include "ui/themed/themed.hpp"

using namespace kelvora;
namespace th = kelvora::ui::themed;

namespace {

class AppWindowUserTest : public kelvora::testing::DesignerAppTest {
 protected:
  // The bytes of a toplevel's _NET_WM_NAME as a window manager reads them.
  // Tk keeps each toplevel inside a wrapper window of its own, and the window
  // manager properties sit on that wrapper.
  std::string wm_name_bytes(const std::string& toplevel) {
    const std::string id = tk().run({"winfo", "id", toplevel});
    const auto tree = kelvora::testing::run_child({"/usr/bin/xwininfo", "-id", id, "-tree"});
    const std::string key = "Parent window id: ";
    const auto at = tree.out.find(key);
    if (at == std::string::npos) return "<no wrapper>";
    std::istringstream parent_line(tree.out.substr(at + key.size()));
    std::string wrapper;
    parent_line >> wrapper;
    const auto prop =
        kelvora::testing::run_child({"/usr/bin/xprop", "-id", wrapper, "-f", "_NET_WM_NAME", "8x", "_NET_WM_NAME"});
    // "_NET_WM_NAME(UTF8_STRING) = 0xf0, 0x9f, ..."
    const auto eq = prop.out.find(" = ");
    if (prop.exit_code != 0 || eq == std::string::npos) return "<no name: " + prop.out + prop.err + ">";
    std::string bytes;
    std::istringstream in(prop.out.substr(eq + 3));
    std::string item;
    while (std::getline(in, item, ','))
      bytes.push_back(static_cast<char>(std::stoi(item, nullptr, 16)));
    return bytes;
  }

  // The name once the window is on screen and Tk's events have run; any
  // repair of the name happens in reaction to Tk's own write.
  std::string settled_wm_name(const std::string& toplevel, const std::string& expected) {
    std::string seen;
    pump_until([&] {
      if (tk().run({"winfo", "exists", toplevel}) != "1" || tk().run({"winfo", "ismapped", toplevel}) != "1")
        return false;
      seen = wm_name_bytes(toplevel);
      return seen == expected;
    }, 5.0);
    return seen;
  }

  struct Look {
    th::Color fill, text;
    bool operator==(const Look&) const = default;
    friend void PrintTo(const Look& l, std::ostream* os) {
      *os << "fill " << l.fill.light() << "/" << l.fill.dark() << ", text " << l.text.light() << "/" << l.text.dark();
    }
  };
  static Look look_of(const th::Button* b) { return {b->cget("fg_color").color(), b->cget("text_color").color()}; }

  // What a button shows on the screen: the fill of its box and the colour of
  // its text, as "#rrggbb".
  struct Drawn {
    std::string fill, text;
    bool operator==(const Drawn&) const = default;
    friend void PrintTo(const Drawn& d, std::ostream* os) { *os << "fill " << d.fill << ", text " << d.text; }
  };
  Drawn drawn(const th::Button* b) {
    auto hex = [](const std::string& colour) {
      auto rgb = th::to_rgb(colour);
      return rgb ? ui::tk::hex_colour(rgb.value()) : "<" + colour + ">";
    };
    std::string fill;
    auto ids = tk().split_list(tk().run({b->path(), "find", "withtag", "box"}));
    if (ids)
      for (const auto& id : ids.value())  // the inner rectangles come last, after the border's
        if (tk().run({b->path(), "type", id}) == "rectangle") fill = tk().run({b->path(), "itemcget", id, "-fill"});
    return {hex(fill), hex(tk().run({b->path(), "itemcget", "content_text", "-fill"}))};
  }
  // The real pointer onto the middle of a window (where a user reaches for a dialog's buttons).
  void pointer_to_middle_of(const std::string& path) {
    tk().update_idletasks();
    const int w = std::stoi(tk().run({"winfo", "width", path})), h = std::stoi(tk().run({"winfo", "height", path}));
    tk().run({"event", "generate", path, "<Motion>", "-warp", 1, "-x", w / 2, "-y", h / 2});
    // Over the window itself or one of its children ("." is the parent of every path).
    const std::string child_prefix = path == "." ? "." : path + ".";
    EXPECT_TRUE(pump_until([&] {
      const auto xy = tk().run({"winfo", "pointerxy", path});
      const std::string under = tk().run({"winfo", "containing", "-displayof", path, xy.substr(0, xy.find(' ')),
                                          xy.substr(xy.find(' ') + 1)});
      return under == path || under.rfind(child_prefix, 0) == 0;
    }, 5.0)) << "the pointer never came over " << path;
  }
};

}  // namespace

// ------------------------------------------------------------ help buttons

// A help dialog opened from the sidebar and closed again leaves its button
// as it was before the pointer came, in the light and the dark appearance
// and whichever way the dialog is closed.
TEST_F(AppWindowUserTest, HelpButtonsLookAsBeforeOnceTheirDialogCloses) {
  start();
  struct Case {
    const char* field;
    const char* appearance;
    bool close_with_button;  // "关闭", else the title bar's close
  };
  const Case cases[] = {
      {"btn_usage_notice", "浅色", true},
      {"btn_about", "浅色", false},
      {"btn_usage_notice", "深色", false},
      {"btn_about", "深色", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.appearance);
    window_->change_appearance_mode_event(c.appearance);
    th::Button* button = window_->sidebar_button(c.field);
    ASSERT_NE(button, nullptr);
    const Look before = look_of(button);
    click(button, 20, 10);
    ASSERT_TRUE(pump_until([&] {
      const std::string d = window_->active_dialog();
      return !d.empty() && tk().run({"winfo", "viewable", d}) == "1";
    }));
    EXPECT_NE(look_of(button), before) << "the pointer over the button shows no hover colours";
    const std::string dialog = window_->active_dialog();
    if (c.close_with_button) {
      th::Button* close = find_button(window_->root_widget(), "关闭");
      ASSERT_NE(close, nullptr);
      click(close, 10, 10);
    } else {
      tk().run({"eval", tk().run({"wm", "protocol", dialog, "WM_DELETE_WINDOW"})});
    }
    ASSERT_TRUE(pump_until([&] { return tk().run({"winfo", "exists", dialog}) == "0"; }));
    tk().update();
    EXPECT_EQ(look_of(button), before);
  }
  window_->change_appearance_mode_event("浅色");
}

// A sidebar button the pointer rested on when a dialog or a box opened over
// it draws its resting colours once the pointer went to that window and the
// window closed: "ℹ️ 关于/升级" under its dialog (closed with "关闭" or by the
// window manager) and "🎭 双层视觉图" under a message box, in both
// appearances, whatever enter the end of the window's grab sends.
TEST_F(AppWindowUserTest, SidebarButtonsDrawTheirRestingColoursOnceTheWindowOverThemCloses) {
  start();
  *boxes_alive_ = false;  // the box below is answered here, with the pointer on it
  struct Case {
    const char* appearance;
    const char* button;  // a sidebar field, or a tool key
    enum { DialogButton, WindowManager, Box } close;
  };
  const Case cases[] = {
      {"浅色", "btn_about", Case::DialogButton},
      {"深色", "btn_about", Case::WindowManager},
      {"浅色", "phantom_qr", Case::Box},
      {"深色", "phantom_qr", Case::Box},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.appearance) + " " + c.button);
    window_->change_appearance_mode_event(c.appearance);
    th::Button* button = c.close == Case::Box ? nav_button(c.button) : window_->sidebar_button(c.button);
    ASSERT_TRUE(wait_until_shown(button));
    pointer_to_middle_of(".");
    const Drawn resting = drawn(button);
    pointer_to_middle_of(button->path());
    ASSERT_TRUE(pump_until([&] { return drawn(button) != resting; }, 5.0)) << "the pointer shows no hover colours";
    std::string over;  // the window that opens over the button
    // The pointer goes to that window, which is closed from there.
    auto close_from_inside = [&] {
      pointer_to_middle_of(over);
      switch (c.close) {
        case Case::DialogButton:
          click(find_button(window_->root_widget(), "关闭"), 10, 10);
          break;
        case Case::WindowManager:
          tk().run({"eval", tk().run({"wm", "protocol", over, "WM_DELETE_WINDOW"})});
          break;
        case Case::Box:
          tk().run({"event", "generate", window_->message_box_button("确定"), "<Button-1>", "-x", 5, "-y", 5});
          break;
      }
    };
    if (c.close == Case::Box) {
      // The box waits for its answer in an event loop of its own.
      window_->after(0, [&] {
        pump_until([&] {
          over = window_->open_message_box();
          return !over.empty() && tk().run({"winfo", "viewable", over}) == "1";
        });
        if (!over.empty()) close_from_inside();
      });
      window_->show_message("提示", "请先准备背景与二维码", "warning");
      ASSERT_FALSE(over.empty()) << "no box opened";
    } else {
      tk().run({"event", "generate", button->path(), "<ButtonPress-1>", "-x", 20, "-y", 10});
      tk().run({"event", "generate", button->path(), "<ButtonRelease-1>", "-x", 20, "-y", 10});
      ASSERT_TRUE(pump_until([&] {
        over = window_->active_dialog();
        return !over.empty() && tk().run({"winfo", "viewable", over}) == "1";
      }));
      close_from_inside();
    }
    ASSERT_TRUE(pump_until([&] { return tk().run({"winfo", "exists", over}) == "0"; }));
    // The end of a grab (the window's, or a window manager's around its
    // close) sends an enter to where the pointer was when the grab began.
    tk().run({"event", "generate", button->path(), "<Enter>", "-mode", "NotifyUngrab", "-x", 20, "-y", 10});
    // The button looks right at once, without waiting for the pointer's next
    // move (or a window manager's) to set it right.
    tk().update_idletasks();
    EXPECT_EQ(drawn(button), resting);
  }
  window_->change_appearance_mode_event("浅色");
}

// The sidebar's "🎥 录制GIF" hovers with white text on its darkened fill in
// both appearances, and rests as it was.
TEST_F(AppWindowUserTest, RecordButtonHoversWithWhiteText) {
  start();
  struct Case {
    const char* appearance;
    const char* hover_fill;  // the resting fill (PRIMARY_SOFT) darkened
  };
  for (const Case c : {Case{"浅色", "#a5b1ab"}, Case{"深色", "#0a2820"}}) {
    SCOPED_TRACE(c.appearance);
    window_->change_appearance_mode_event(c.appearance);
    th::Button* record = window_->sidebar_button("btn_gif_recorder_core");
    ASSERT_TRUE(wait_until_shown(record));
    const Drawn resting = drawn(record);
    tk().run({"event", "generate", record->path(), "<Enter>", "-x", 20, "-y", 10});
    tk().update_idletasks();
    EXPECT_EQ(drawn(record), (Drawn{c.hover_fill, "#ffffff"}));
    tk().run({"event", "generate", record->path(), "<Leave>"});
    tk().update_idletasks();
    EXPECT_EQ(drawn(record), resting);
  }
  window_->change_appearance_mode_event("浅色");
}

// The announcement strip over the design area is light in the light
// appearance and dark in the dark one, its text readable on it in both.
TEST_F(AppWindowUserTest, TheAnnouncementStripFollowsTheAppearance) {
  start();
  std::string strip;
  std::function<void(const std::string&)> find = [&](const std::string& path) {
    if (path.size() > 9 && path.substr(path.size() - 9) == ".fallback") strip = path;
    auto children = tk().split_list(tk().run({"winfo", "children", path}));
    for (const auto& c : children ? *children : std::vector<std::string>{}) find(c);
  };
  find(".");
  ASSERT_FALSE(strip.empty()) << "no announcement strip";
  for (const bool dark : {false, true}) {
    window_->change_appearance_mode_event(dark ? "深色" : "浅色");
    tk().update_idletasks();
    auto bg = th::to_rgb(tk().run({strip, "cget", "-background"}));
    auto fg = th::to_rgb(tk().run({strip, "cget", "-foreground"}));
    ASSERT_TRUE(bg && fg);
    EXPECT_EQ(th::relative_luminance(bg.value()) > 0.5, !dark) << ui::tk::hex_colour(bg.value());
    EXPECT_GE(th::contrast_ratio(fg.value(), bg.value()), 4.5);
  }
  window_->change_appearance_mode_event("浅色");
}

// The real strip (the updates side without a network) and the slot that
// holds it: every part of it, the few pixels of the slot round the strip
// too, is light in the light appearance and dark in the dark one, after
// switches both ways, and its text reads on it.
TEST_F(AppWindowUserTest, TheRealAnnouncementStripAndItsSlotFollowTheAppearance) {
  auto offline = kelvora::testing::make_offline_updates(dir_.path());
  start([&](shell::MainWindowOptions& o) { o.updates = offline.updates; });
  std::string slot;
  std::vector<std::string> parts;
  std::function<void(const std::string&)> find = [&](const std::string& path) {
    if (path.ends_with(".announce_container")) slot = path;
    if (!slot.empty() && path.rfind(slot, 0) == 0) parts.push_back(path);
    auto children = tk().split_list(tk().run({"winfo", "children", path}));
    for (const auto& c : children ? *children : std::vector<std::string>{}) find(c);
  };
  find(".");
  ASSERT_FALSE(slot.empty()) << "no announcement slot";
  ASSERT_TRUE(std::dynamic_pointer_cast<shell::AnnounceBar>(window_->announce_bar)) << "not the real strip";
  ASSERT_GE(parts.size(), 3u);
  for (const bool dark : {true, false, true, false}) {
    window_->change_appearance_mode_event(dark ? "深色" : "浅色");
    tk().update_idletasks();
    for (const auto& part : parts) {
      auto bg = th::to_rgb(tk().run({part, "cget", "-background"}));
      ASSERT_TRUE(bg) << part;
      EXPECT_EQ(th::relative_luminance(bg.value()) > 0.5, !dark)
          << part << " " << ui::tk::hex_colour(bg.value()) << (dark ? " in the dark" : " in the light");
    }
    for (const auto& canvas : parts) {
      if (tk().run({"winfo", "class", canvas}) != "Canvas") continue;
      auto items = tk().split_list(tk().run({canvas, "find", "withtag", "all"}));
      for (const auto& item : items ? *items : std::vector<std::string>{}) {
        if (tk().run({canvas, "type", item}) != "text") continue;
        auto fg = th::to_rgb(tk().run({canvas, "itemcget", item, "-fill"}));
        auto bg = th::to_rgb(tk().run({canvas, "cget", "-background"}));
        ASSERT_TRUE(fg && bg);
        EXPECT_GE(th::contrast_ratio(fg.value(), bg.value()), 4.5);
      }
    }
  }
}

// ------------------------------------------------------------ window names

// Windows whose titles start with an emoji name themselves to the window
// manager in UTF-8: the recorder window of the sidebar and the designer's
// upload dialog (Tk's own file dialog, built by Tk's scripts).
TEST_F(AppWindowUserTest, WindowTitlesWithEmojiReachTheWindowManagerAsUtf8) {
  window_dialogs_ = std::make_shared<ui::TkDialogService>();
  start();

  click(window_->sidebar_button("btn_gif_recorder_core"), 20, 10);
  ASSERT_TRUE(pump_until([&] { return !window_->gif_recorder_window().empty(); }));
  EXPECT_EQ(settled_wm_name(window_->gif_recorder_window(), "🎬 GIF录制"), "🎬 GIF录制");

  // The upload dialog is read while it is open, then cancelled.
  std::string upload_name;
  kelvora::testing::TkFileDialogDriver driver(tk(), "", dir_.path().string(), designer_->dialog_parent());
  driver.on_shown([&] { upload_name = settled_wm_name(driver.dialog(), "🖼️ 选择要上传的图片文件"); });
  click(w().upload_button);
  ASSERT_TRUE(driver.answered()) << "the upload dialog never showed";
  EXPECT_EQ(upload_name, "🖼️ 选择要上传的图片文件");
  EXPECT_FALSE(designer_->uploaded_image);
}

// ------------------------------------------------------------ Tk's file dialog

namespace {

// What Tk's file dialog shows: the field of its file list, each name that is
// not selected in the list, and its entry (a themed Tk entry, drawn from the
// style).
struct FileDialogLook {
  std::string list_field;
  std::vector<std::string> names;  // their colours
  std::string entry_field, entry_text;
};

FileDialogLook read_file_dialog(ui::tk::Tk& tk) {
  const std::string data = "::tk::dialog::file::__tk_filedialog";
  FileDialogLook out;
  const std::string canvas = tk.run({"set", data + "(icons)"}) + ".cHull.canvas";
  out.list_field = tk.run({canvas, "cget", "-background"});
  auto items = tk.split_list(tk.run({canvas, "find", "withtag", "text"}));
  for (const auto& item : items ? items.value() : std::vector<std::string>{}) {
    auto tags = tk.split_list(tk.run({canvas, "gettags", item}));
    if (tags && std::find(tags->begin(), tags->end(), "selectionText") != tags->end()) continue;
    out.names.push_back(tk.run({canvas, "itemcget", item, "-fill"}));
  }
  const std::string entry = tk.run({"set", data + "(ent)"});
  const std::string style = tk.run({"winfo", "class", entry});
  out.entry_field = tk.run({"ttk::style", "lookup", style, "-fieldbackground", "focus"});
  out.entry_text = tk.run({"ttk::style", "lookup", style, "-foreground", "focus"});
  return out;
}

}  // namespace

// The upload dialog (Tk's own, which Tk keeps and shows again) in the
// appearance of the moment it opens: in the dark one a dark file list and
// entry with light text, and so after a first use in the light appearance;
// a name the user selects and leaves again keeps the list's text colour.
TEST_F(AppWindowUserTest, TkFileDialogTakesTheAppearanceItOpensIn) {
  window_dialogs_ = std::make_shared<ui::TkDialogService>();
  start();
  for (const char* name : {"a.png", "b.png", "c.png"}) ASSERT_TRUE(imaging::write_image_file(
      kelvora::testing::make_photo(8, 8), dir_ / name));
  struct Step {
    const char* appearance;
    bool dark;
  } steps[] = {{"浅色", false}, {"深色", true}, {"浅色", false}, {"深色", true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.appearance);
    window_->change_appearance_mode_event(step.appearance);
    FileDialogLook shown, after_reselect;
    kelvora::testing::TkFileDialogDriver driver(tk(), "", dir_.path().string(), designer_->dialog_parent());
    driver.on_shown([&] {
      const std::string data = "::tk::dialog::file::__tk_filedialog";
      tk().run({"set", data + "(selectPath)", dir_.path().string()});
      tk().run({"::tk::dialog::file::Update", driver.dialog()});
      tk().update_idletasks();
      shown = read_file_dialog(tk());
      // A name selected, then another: the first is left as a user leaves it.
      const std::string icons = tk().run({"set", data + "(icons)"});
      for (int index : {0, 1}) {
        tk().run({icons, "selection", "clear", 0, "end"});
        tk().run({icons, "selection", "set", index});
        tk().update_idletasks();
      }
      after_reselect = read_file_dialog(tk());
    });
    click(w().upload_button);
    ASSERT_TRUE(driver.answered()) << "the upload dialog never showed";
    ASSERT_FALSE(shown.names.empty()) << "no names listed";
    for (const FileDialogLook* look : {&shown, &after_reselect}) {
      auto field = th::to_rgb(look->list_field), entry = th::to_rgb(look->entry_field),
           entry_text = th::to_rgb(look->entry_text);
      ASSERT_TRUE(field && entry && entry_text) << look->list_field << " " << look->entry_field;
      EXPECT_EQ(th::relative_luminance(field.value()) < 0.2, step.dark) << "list field " << look->list_field;
      EXPECT_EQ(th::relative_luminance(entry.value()) < 0.2, step.dark) << "entry field " << look->entry_field;
      EXPECT_GE(th::contrast_ratio(entry_text.value(), entry.value()), 4.5)
          << look->entry_text << " on " << look->entry_field;
      for (const auto& name : look->names) {
        auto colour = th::to_rgb(name);
        ASSERT_TRUE(colour) << name;
        EXPECT_GE(th::contrast_ratio(colour.value(), field.value()), 4.5) << name << " on " << look->list_field;
      }
    }
    EXPECT_FALSE(designer_->uploaded_image);
  }
  window_->change_appearance_mode_event("浅色");
}

// ------------------------------------------------------------ placeholder pages

// The page of a tool that is not built yet offers no export: both export
// buttons are disabled, and a click on them asks for no file or folder.
TEST_F(AppWindowUserTest, PlaceholderPagesOfferNoExport) {
  start();
  // Tools of the sidebar that no factory builds are shown as placeholder pages.
  std::vector<std::string> keys;
  for (const auto& [key, button] : window_->nav_buttons())
    if (!tools::module_factories().contains(key) && keys.size() < 2) keys.push_back(key);
  if (keys.empty()) GTEST_SKIP() << "every tool of the sidebar is built";
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    window_->show_module(key);
    ASSERT_TRUE(pump_until([&] { return window_->current_module_name() == key; }));
    auto page = std::dynamic_pointer_cast<tools::BaseAlgorithmModule>(window_->current_module());
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->simple_preview);
    ASSERT_TRUE(pump_until([&] { return page->has_current_image(); }));
    for (th::Button* b : {page->simple_preview->export_button, page->simple_preview->batch_export_button}) {
      ASSERT_NE(b, nullptr);
      SCOPED_TRACE(text_of(b));
      EXPECT_EQ(b->cget("state").text(), "disabled");
      click(b, 10, 10);
    }
    // Quiet period: a disabled button's click ran (and did nothing) inside the
    // click itself; no dialog opens later either.
    pump_for(0.3);
    EXPECT_TRUE(dialogs_->records.empty());
    EXPECT_TRUE(boxes_.empty());
  }
  // The designer's own buttons stay usable.
  window_->show_module("raster_interference");
  ASSERT_TRUE(pump_until([&] { return window_->current_module() == designer_; }));
  EXPECT_EQ(designer_->simple_preview->export_button->cget("state").text(), "normal");
  EXPECT_EQ(designer_->simple_preview->batch_export_button->cget("state").text(), "normal");
}
