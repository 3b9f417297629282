// Themed widgets that are gone leave nothing registered behind: every switch
// of the appearance calls each registered observer, so one left by a gone
// widget would make every later switch slower, and would redraw a widget
// that no longer exists.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "themed_fixture.hpp"
#include "ui/themed/themed.hpp"

namespace kelvora::testing {
namespace {

using namespace ui::themed;

class ThemedLifetime : public ThemedTest {
 public:
  // A panel of every kind of themed widget, texts opening with emoji, one
  // option menu with its list open.
  void fill(Widget& panel) {
    const std::vector<std::string> values{"一", "二", "三"};
    for (int i = 0; i < 3; ++i) {
      panel.add<Label>({{"text", "🧩 标签"}})->pack();
      panel.add<Button>({{"text", "🎨 按钮"}})->pack();
      panel.add<Slider>({{"from_", 0}, {"to", 100}, {"number_of_steps", 10}})->pack();
      panel.add<Switch>({{"text", "开关"}})->pack();
      panel.add<CheckBox>({{"text", "✅ 选项"}})->pack();
      panel.add<RadioButton>({{"text", "单选"}})->pack();
      panel.add<Entry>({{"placeholder_text", "输入"}})->pack();
      panel.add<TextBox>({{"width", 120}, {"height", 40}})->pack();
      panel.add<ProgressBar>({})->pack();
      panel.add<ComboBox>({{"values", Value(values)}})->pack();
      auto* scroll = panel.add<ScrollableFrame>({{"height", 80}});
      scroll->pack();
      scroll->add<Label>({{"text", "滚动中的标签"}})->pack();
    }
    auto* menu = panel.add<OptionMenu>({{"values", Value(values)}});
    menu->pack();
    tk().update();
    menu->open_dropdown();
    tk().update();
  }
};

struct Route {
  const char* name;
  // Builds a panel under the root and takes it away again.
  std::function<void(ThemedLifetime&, Window&, ui::tk::Tk&)> build_and_remove;
};

TEST_F(ThemedLifetime, GoneWidgetsLeaveNoObserversBehind) {
  tk().update();
  const size_t before = appearance_listener_count();
  const int scrollers_before = ScrollableFrame::live_count();
  const Route routes[] = {
      {"destroyed through the widget",
       [](ThemedLifetime& t, Window& root, ui::tk::Tk& tk) {
         auto* panel = root.add<Frame>({});
         panel->pack();
         t.fill(*panel);
         panel->destroy();
         tk.update();
       }},
      {"a plain Tk parent destroyed by Tk",
       [](ThemedLifetime& t, Window&, ui::tk::Tk& tk) {
         tk.run({"frame", ".plain"});
         tk.run({"pack", ".plain"});
         auto host = Window::wrap(tk, ".plain");
         t.fill(*host);
         tk.run({"destroy", ".plain"});
         tk.update();
       }},
      {"a top-level window destroyed by Tk (its close box)",
       [](ThemedLifetime& t, Window& root, ui::tk::Tk& tk) {
         auto* top = root.add<Toplevel>({{"title", "面板"}});
         t.fill(*top);
         tk.run({"destroy", top->path()});
         tk.update();
       }},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    for (int round = 0; round < 3; ++round) {
      route.build_and_remove(*this, root(), tk());
      EXPECT_EQ(appearance_listener_count(), before);
      EXPECT_EQ(ScrollableFrame::live_count(), scrollers_before);
    }
  }
  // A switch afterwards reaches only what lives.
  set_appearance_mode("dark");
  tk().update();
  EXPECT_EQ(appearance_listener_count(), before);
}

}  // namespace
}  // namespace kelvora::testing
