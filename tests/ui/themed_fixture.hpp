#pragma once
// A Tk bridge plus a themed root window in the light appearance with the
// built-in green theme at scaling 1.
#include "tk_fixture.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/theme.hpp"

namespace kelvora::testing {

class ThemedTest : public TkTest {
 protected:
  void SetUp() override {
    TkTest::SetUp();
    ui::themed::set_default_color_theme("green");
    ui::themed::set_widget_scaling(1.0);
    ui::themed::set_appearance_mode("light");
    root_ = ui::themed::Window::root(tk(), {{"fg_color", "#0000ff"}});
    tk().run({"wm", "geometry", ".", "+0+0"});
  }
  void TearDown() override {
    root_.reset();
    ui::themed::set_appearance_mode("light");
    TkTest::TearDown();
  }
  ui::themed::Window& root() { return *root_; }
  std::shared_ptr<ui::themed::Window> root_;
};

}  // namespace kelvora::testing
