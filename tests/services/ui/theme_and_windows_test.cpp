// The toolkit side of the theme, window centring and the application icon.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/display.hpp"
#include "services/logging/service_console.hpp"
#include "services/ui/app_icons.hpp"
#include "services/ui/theme_apply.hpp"
#include "services/ui/window_placement.hpp"
#include "ui/themed/theme.hpp"
#include "ui/themed_fixture.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace kelvora;
using namespace kelvora::services;
namespace fs = std::filesystem;

namespace {

// Lines of the console print path during a test.
class ConsoleLines {
 public:
  // The printer in use before is kept in old_ and put back by the destructor, so later code prints
  // as it did. The lambda holds `this`, so the object must stay at its address while its printer
  // is installed.
  ConsoleLines() {
    old_ = set_console_printer([this](const std::string& l) { lines.push_back(l); });
  }
  ~ConsoleLines() { set_console_printer(old_); }
  // A search with rfind that may start no later than position 0 can match only at the front, so
  // this counts lines that begin with p. A line holding p further in adds 0, and an empty p counts
  // every line.
  int count_prefix(const std::string& p) const {
    int n = 0;
    for (const auto& l : lines) n += l.rfind(p, 0) == 0;
    return n;
  }
  std::vector<std::string> lines;

 private:
  ConsolePrinter old_;
};

// Both sources are fixed lambdas, a scale of 1.0 and a screen of 1920x1080, so the expected window
// positions can be written as plain numbers whatever screen the test runs on.
DPIManager screen_1080p() {
  return DPIManager(DPIManager::Sources{[] { return platform::DpiReading{1.0, std::nullopt, ""}; },
                                        [] { return std::optional<platform::ScreenSize>({1920, 1080}); }});
}

class ServicesUiTest : public kelvora::testing::ThemedTest {
 protected:
  // The update at the end runs the pending window events before the path is returned. The registry
  // test relies on it: the window made under the hook must have registered itself by the time this
  // returns.
  std::string toplevel(const std::string& path, const std::string& geometry) {
    tk().run({"toplevel", path});
    tk().run({"wm", "geometry", path, geometry});
    tk().update();
    return path;
  }
  // Tk settles a new size and position while it handles events, so the update comes before the
  // question. The answer has the form WIDTHxHEIGHT+X+Y.
  std::string geometry(const std::string& path) {
    tk().update();
    return tk().run({"wm", "geometry", path});
  }
};

// An icon search that finds the shipped icon in a working folder of the test.
struct IconFolder {
  // The icon is copied into this folder and searched for there, so an IconFolder is made before
  // the IconManager that uses its search() and outlives it.
  kelvora::testing::TempDir tmp;
  IconFolder() {
    fs::create_directories(tmp / "ziyuan_wenjian");
    fs::copy_file(kelvora::testing::source_dir() / "ziyuan_wenjian" / "favicon.ico", tmp / "ziyuan_wenjian" / "favicon.ico");
  }
  IconSearch search() const { return IconSearch{tmp.path(), false, {}, {}}; }
};

// Reads a property over a second X connection, apart from the toolkit's own. That connection sees
// only what the server has already received, so callers run tk().update() first. No display, a
// missing property, another type or a format other than 32 all give an empty vector.
std::vector<long> x_property(unsigned long window, const char* name, Atom type) {
  Display* d = XOpenDisplay(nullptr);
  std::vector<long> out;
  if (!d) return out;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Xlib hands over items of format 32 as C longs, even where a long has 64 bits, hence the vector
  // of long. The length limit counts 32-bit units; a 64x64 icon needs 2 + 4096 of them.
  if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 1 << 20, False, type, &actual, &format, &count,
                         &after, &data) == Success &&
      data && format == 32)
    out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
  // The buffer belongs to the caller and is freed even when its format was not the wanted one.
  if (data) XFree(data);
  XCloseDisplay(d);
  return out;
}

}  // namespace

// A folder without a theme file gives the built-in name, a folder with one gives the path of that
// file. In both cases the returned string is also the name the toolkit then reports.
TEST_F(ServicesUiTest, ToolkitThemeFileOrBuiltInGreen) {
  kelvora::testing::TempDir empty;
  EXPECT_EQ(ui_theme::apply_toolkit_theme(empty.path()), "green");
  EXPECT_EQ(ui::themed::color_theme_name(), "green");
  const std::string shipped = ui_theme::apply_toolkit_theme(kelvora::testing::source_dir());
  // The path comes back absolute, so the comparison holds even if source_dir() is relative.
  EXPECT_EQ(fs::path(shipped), fs::absolute(kelvora::testing::source_dir() / "ziyuan_wenjian" / "kelvora_green_theme.json"));
  EXPECT_EQ(ui::themed::color_theme_name(), shipped);
  // Puts the built-in theme back, so the theme file does not stay the default after this test.
  ui::themed::set_default_color_theme("green");
}

TEST_F(ServicesUiTest, AppearanceAppliedFromArgumentOrPreference) {
  kelvora::testing::TempDir tmp;
  ui_theme::AppearancePreference pref(tmp / "data", tmp.path());
  struct Case {
    std::optional<std::string> saved;
    std::optional<std::string> mode;
    std::string applied, shown, canvas;
  };
  // A known mode wins over the saved preference and is matched without regard to case or outer
  // spaces: " DARK " over a saved "light" applies "dark". The applied name is in lower case, the
  // one the toolkit shows is capitalised.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "dark", "Dark", "#0F1011"},  // nothing saved: dark
      {"light", std::nullopt, "light", "Light", "#FFFFFF"},
      {"light", " DARK ", "dark", "Dark", "#0F1011"},
      {"dark", "blue", "dark", "Dark", "#0F1011"},  // unknown label: the saved preference
      {"dark", "Light", "light", "Light", "#FFFFFF"},
  };
  for (const auto& c : cases) {
    // Without the removal a case would still see the preference saved by the one before it, and
    // the case with nothing saved would depend on its place in the table.
    fs::remove(pref.file());
    if (c.saved) {
      ASSERT_TRUE(pref.save(*c.saved));
    }
    // The view points into the string held by the table, which outlives the call.
    std::optional<std::string_view> mode;
    if (c.mode) mode = *c.mode;
    EXPECT_EQ(ui_theme::apply_appearance(pref, mode), c.applied);
    EXPECT_EQ(ui_theme::current_appearance(), c.shown);
    EXPECT_EQ(ui_theme::canvas_bg(), c.canvas);
  }
}

TEST_F(ServicesUiTest, CentringOnScreenAndParent) {
  DPIManager m = screen_1080p();
  // The odd size brings rounding into the parent case below.
  toplevel(".p", "801x601+100+50");
  toplevel(".t", "200x100+0+0");
  // Centred on the screen: (1920 - 400) / 2 = 760 and (1080 - 300) / 2 = 390.
  center_window(tk(), ".t", 400, 300, std::nullopt, false, m);
  EXPECT_EQ(geometry(".t"), "400x300+760+390");
  // Centred on the parent: 100 + (801 - 400) / 2 = 300 and 50 + (601 - 300) / 2 = 200, with the
  // halves rounded down.
  center_window(tk(), ".t", 400, 300, std::string(".p"), false, m);
  EXPECT_EQ(geometry(".t"), "400x300+300+200");
  // A window larger than the screen would start at -540 and -460; both are held at 0, so its top
  // left corner stays reachable.
  center_window(tk(), ".t", 3000, 2000, std::nullopt, false, m);
  EXPECT_EQ(geometry(".t"), "3000x2000+0+0");
  // A parent that does not exist: centred on the screen.
  center_window(tk(), ".t", 400, 300, std::string(".gone"), false, m);
  EXPECT_EQ(geometry(".t"), "400x300+760+390");
  // A window that does not exist: a console line, nothing thrown.
  ConsoleLines console;
  center_window(tk(), ".nowhere", 400, 300, std::nullopt, false, m);
  EXPECT_EQ(console.count_prefix("DPI 适配异常: "), 1);
}

TEST_F(ServicesUiTest, WindowIconAndTaskbarIdentity) {
  IconFolder folder;
  IconManager icons(folder.search());
  toplevel(".w", "300x200+10+10");
  ASSERT_TRUE(set_window_icon(tk(), ".w", icons));
  tk().update();
  // Tk gives the window id as a hexadecimal string, hence base 16. The icon and the class are
  // looked up on the outer window that Tk wraps around a top-level under X11, not on the inner one
  // that `winfo id` names.
  const unsigned long frame = platform::toplevel_wrapper(std::stoul(tk().run({"winfo", "id", ".w"}), nullptr, 16));
  ASSERT_NE(frame, 0u);
  // The property holds the width, the height and then the pixels row by row, each as one ARGB
  // number.
  std::vector<long> icon = x_property(frame, "_NET_WM_ICON", XA_CARDINAL);
  ASSERT_GE(icon.size(), 2u);
  EXPECT_EQ(icon[0], 64);
  EXPECT_EQ(icon[1], 64);
  // The exact size is asserted before any pixel is read, as the indexes below reach far into the
  // vector.
  ASSERT_EQ(icon.size(), 2u + 64 * 64);
  EXPECT_EQ((static_cast<unsigned long>(icon[2]) >> 24) & 0xff, 0u);  // a rounded corner stays clear
  // Row 32, column 10: index 2 + 2048 + 10 = 2060. The top byte is the opacity, the lower three
  // are the colour.
  const unsigned long centre = static_cast<unsigned long>(icon[2 + 32 * 64 + 10]);
  EXPECT_EQ((centre >> 24) & 0xff, 255u);
  EXPECT_EQ(centre & 0xffffff, 0x10B981u);  // the green of the icon
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  XClassHint hint{};
  // XGetClassHint allocates both strings, and the caller has to free each of them.
  ASSERT_TRUE(XGetClassHint(d, frame, &hint));
  EXPECT_STREQ(hint.res_class, "Kelvora.Por");
  XFree(hint.res_name);
  XFree(hint.res_class);
  XCloseDisplay(d);

  kelvora::testing::TempDir nothing;
  IconManager none(IconSearch{nothing.path(), false, {}, {}});
  EXPECT_FALSE(set_window_icon(tk(), ".w", none));
}

TEST_F(ServicesUiTest, LogoLabelWithAndWithoutIcon) {
  IconFolder folder;
  IconManager icons(folder.search());
  // With an icon the text gets two leading spaces, which set it off from the image; without one
  // the text stays as given.
  auto* with = create_logo_label(root(), "Kelvora", 24, 24, icons);
  EXPECT_EQ(with->cget("text").text(), "  Kelvora");
  EXPECT_TRUE(with->cget("image").image());
  EXPECT_EQ(with->cget("font").font().size, 20);
  EXPECT_EQ(with->cget("font").font().weight, "bold");

  kelvora::testing::TempDir nothing;
  IconManager none(IconSearch{nothing.path(), false, {}, {}});
  auto* plain = create_logo_label(root(), "Kelvora", 24, 24, none);
  EXPECT_EQ(plain->cget("text").text(), "Kelvora");
  EXPECT_FALSE(plain->cget("image").image());
  with->pack();
  plain->pack();
  tk().update();
  keep(capture("."), "logo_labels.png");
}

TEST_F(ServicesUiTest, IconUnifierRegistry) {
  IconFolder folder;
  IconManager icons(folder.search());
  ConsoleLines console;
  IconUnifier u(tk(), &icons);
  toplevel(".a", "100x100+0+0");
  tk().run({"wm", "title", ".a", "对话框"});
  toplevel(".b", "100x100+0+0");
  u.register_window(".a");
  // The second registration of the same path adds neither an entry nor another console line.
  u.register_window(".a");
  EXPECT_EQ(u.monitored_windows(), std::vector<std::string>{".a"});
  EXPECT_EQ(console.count_prefix("✅ 图标已应用到窗口: 对话框"), 1);
  // With automatic application off, .b is still registered, but no icon is applied to it: the
  // count of console lines stays at 1.
  u.disable_auto_apply();
  u.register_window(".b");
  EXPECT_EQ(u.monitored_windows().size(), 2u);
  EXPECT_EQ(console.count_prefix("✅ 图标已应用到窗口"), 1);
  // An empty list is no error: the result is 0 and the summary line is still written.
  EXPECT_EQ(u.apply_icon_to_windows({}), 0);
  EXPECT_EQ(console.lines.back(), "✅ 批量图标应用完成: 0/0 个窗口成功");
  // A child's destruction is not the window's.
  tk().run({"frame", ".b.inner"});
  // In Tk a binding on a top-level also receives the events of the widgets inside it, so the
  // <Destroy> of .b.inner reaches .b as well. The registry must not drop .b for it.
  tk().run({"destroy", ".b.inner"});
  tk().update();
  EXPECT_EQ(u.monitored_windows().size(), 2u);
  tk().run({"destroy", ".a"});
  tk().update();
  EXPECT_EQ(u.monitored_windows(), std::vector<std::string>{".b"});
  // An explicit call applies the icon even though automatic application is off. It returns the
  // number of windows that succeeded, here only .b.
  EXPECT_EQ(u.apply_to_all_monitored(), 1);
  auto status = u.get_status();
  EXPECT_EQ(status["monitored_windows_count"], 1);
  EXPECT_EQ(status["auto_apply_enabled"], false);
  EXPECT_EQ(status["icon_available"], true);

  // With the hook, a new top-level registers itself when it appears.
  EXPECT_TRUE(u.patch_window_constructors());
  toplevel(".c", "100x100+0+0");
  EXPECT_EQ(u.monitored_windows().back(), ".c");

  // A null manager is allowed: applying reports false, and the status says that no manager is
  // there.
  IconUnifier no_icon(tk(), nullptr);
  EXPECT_FALSE(no_icon.apply_icon_to_window(".b"));
  EXPECT_EQ(no_icon.get_status()["manager_available"], false);
}
