#pragma once
// The whole application as a user meets it under Xvfb, for the road tests of
// every tool: the real main window and module host with the built-in tools,
// the shipped files, the visual watermark designer (the page the window opens
// with) remembering its settings and recent photos in the test's own folder,
// every native dialog scripted (the window's and the process-wide service
// alike) and every message box of the window answered with "确定" from inside
// its own event loop. Tests send real events to the real widgets, wait for
// conditions with the event loop running, and read results back from the
// widgets, the tools and the files.
//
//   class MyToolRoadTest : public kelvora::testing::AppRoadTest {
//    protected:
//     void TearDown() override { tool_.reset(); AppRoadTest::TearDown(); }
//     std::shared_ptr<MyModule> tool_;
//   };
//   TEST_F(MyToolRoadTest, ...) {
//     start();
//     click(nav_button("my_tool"));
//     ASSERT_TRUE(pump_until([&] { return (tool_ = shown_tool<MyModule>()) != nullptr; }));
//     ...
//     screenshot_light_and_dark("my_tool");   // build/artifacts/my_tool_light.png, _dark.png
//   }
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "imaging/image.hpp"
#include "shell/main_window.hpp"
#include "support/event_loop_wait.hpp"
#include "support/temp_dir.hpp"
#include "tools/designer/raster_interference_module.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::ui::themed {
class OptionMenu;
}

namespace kelvora::testing {

// A photo as a camera might give it: large, smooth colour gradients with a few
// soft discs, in muted blue-green tones. No pixel of it is near the handle
// colours (orange outline, yellow corners, cyan edge handles), so any such
// pixel in a picture comes from drawn handles.
imaging::Image make_photo(int w, int h);

// The themed layer at the tests' defaults (green theme, scale 1, light) and a
// Tk interpreter in `out`; a fatal failure when Tk cannot start.
void start_themed_tk(std::unique_ptr<ui::tk::Tk>& out);

class AppRoadTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Waits for the pool to go idle, then takes the window, the workers and Tk
  // down. A test class that holds a tool resets it first, then calls this.
  void TearDown() override;

  ui::tk::Tk& tk() { return *tk_; }

  // The designer's remembered settings (what it reads at start).
  void write_user_config(const nlohmann::ordered_json& document);
  std::filesystem::path user_config_file() const { return settings_file_; }

  // Builds the main window and waits until the designer is shown and the
  // window's start-up has settled (shell::MainWindow::startup_settled): no
  // delayed start-up step (the focus taken at one second among them) comes
  // inside the test. `adjust` may change the window's options first.
  void start(const std::function<void(shell::MainWindowOptions&)>& adjust = {});
  // The same, returning once the designer is shown, with the later start-up
  // steps still to come: for tests of those steps.
  void start_unsettled(const std::function<void(shell::MainWindowOptions&)>& adjust = {});

  // Runs the event loop until `done` or a generous real-time bound.
  bool pump_until(const std::function<bool()>& done, double seconds = 20.0);
  // A quiet period (the loop runs for `seconds` whatever happens): only for a
  // check that nothing more happens, after waiting for the action's own work.
  void pump_for(double seconds);
  static double seconds_since(std::chrono::steady_clock::time_point t);

  // Waits until the designer has drawn at least one frame after `frames`,
  // the worker pool is idle (no job held or running), the designer asks for
  // no picture (none rendering, none waiting for its turn, no full-quality
  // preview due) and no new frame has come for a while: the picture on the
  // canvas is the settled one.
  // `also`, when given, must hold as well: a render started before the user's last change may still
  // arrive first and look settled for a moment.
  bool wait_for_settled_preview(int frames, double max_seconds = 40.0, const std::function<bool()>& also = {});

  // The sidebar's button of a tool by its key (nullptr when none).
  ui::themed::Button* nav_button(const std::string& key) const;
  // The tool the window shows now, when it is a `Tool`.
  template <class Tool>
  std::shared_ptr<Tool> shown_tool() const {
    return std::dynamic_pointer_cast<Tool>(window_->current_module());
  }

  // A click as a user makes it, once the widget is on the screen (waits until
  // it is viewable): the pointer enters, presses and releases.
  void click(const ui::themed::Widget* widget, int x = 5, int y = 5);
  // The same (kept for the tests that name the wait).
  void click_when_shown(const ui::themed::Widget* widget);
  // Waits until `widget` is viewable (a user acts once a window is on screen).
  bool wait_until_shown(const ui::themed::Widget* widget);
  // Opens `menu` with a click and picks its row `row` in the drop-down.
  void choose(ui::themed::OptionMenu* menu, size_t row);
  // Keyboard focus on a Tk window, checked (another program on the same
  // display can take it away); false when it could not be had.
  bool focus_on(const std::string& path);
  // Types `text` into a text widget (`text_path`) over what it held (select
  // all, delete, one key press per character), then pastes `pasted` from the
  // clipboard when given (an emoji has no key on the test's keyboard); again
  // when keys were lost, until `read_back` gives `text` + `pasted`.
  bool type_into(const std::string& text_path, const std::string& text,
                 const std::function<std::string()>& read_back, const std::string& pasted = "");

  static std::string text_of(const ui::themed::Widget* widget);  // "<none>" for no widget
  static std::string state_of(const ui::themed::Widget* widget);
  static bool enabled(const ui::themed::Widget* widget);
  // A themed button anywhere under `root` by its text (nullptr when none).
  static ui::themed::Button* find_button(const ui::themed::Widget& root, const std::string& text);
  // The themed widget of the main window with this Tk path (nullptr when none).
  ui::themed::Widget* widget_at(const std::string& path);

  // A picture for a person to look at (never compared): the window at `path`
  // as build/artifacts/<file_stem>.png.
  void screenshot(const std::string& file_stem, const std::string& path = ".");
  // The same in the light and the dark appearance (file_stem + "_light"/"_dark"),
  // switched through the appearance menu's own handler; light again afterwards.
  void screenshot_light_and_dark(const std::string& file_stem, const std::string& path = ".");

  // Whether a background thread whose name starts with `prefix` is running.
  static bool background_task_running(const std::string& prefix);

  // Whether the window's box of this title was answered.
  bool saw_box(const std::string& title) const;

  TempDir dir_;
  // The settings file the designer reads and writes; a test may move it (to
  // the data folder's "config/user_config.json") before start().
  std::filesystem::path settings_file_ = dir_ / "user_config.json";
  std::map<std::string, tools::ModuleFactory> saved_factories_;
  std::shared_ptr<ui::ScriptedDialogService> dialogs_ = std::make_shared<ui::ScriptedDialogService>();
  std::shared_ptr<ui::DialogService> previous_dialogs_;
  // When set before start(), the window's dialogs go here instead of to dialogs_.
  std::shared_ptr<ui::DialogService> window_dialogs_;
  std::unique_ptr<ui::tk::Tk> tk_;
  std::shared_ptr<shell::MainWindow> window_;
  // The designer the window opens with.
  std::shared_ptr<designer::RasterInterferenceModule> designer_;
  // Set false to stop answering the window's boxes (a test that answers them itself).
  std::shared_ptr<bool> boxes_alive_ = std::make_shared<bool>(true);
  std::vector<std::string> boxes_;  // titles of the window's message boxes answered
  std::vector<std::string> box_texts_;  // their messages, in the same order

 private:
  void answer_boxes();
};

}  // namespace kelvora::testing
