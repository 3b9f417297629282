#pragma once
// The whole application with the visual watermark designer, as a user meets
// it under Xvfb: the real main window, module host and designer, the shipped
// moderation rules, the remembered pattern settings in a settings file of the
// test's own folder (a fresh data folder), every native dialog scripted and
// every message box of the window answered with "确定" from inside its own
// event loop. Tests send real events to the real widgets and read results
// back from the widgets, the designer, the settings file and the pictures.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "imaging/image.hpp"
#include "jiemian_zujian/main_window.hpp"
#include "suanfa_mokuai/raster_interference/raster_interference_module.hpp"
#include "support/temp_dir.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::testing {

// A photo as a camera might give it: large, smooth colour gradients with a few
// soft discs, in muted blue-green tones. No pixel of it is near the handle
// colours (orange outline, yellow corners, cyan edge handles), so any such
// pixel in a picture comes from drawn handles.
imaging::Image make_photo(int w, int h);

class DesignerAppTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  ui::tk::Tk& tk() { return *tk_; }

  // Writes the settings document the designer reads at start (before start()).
  void write_user_config(const nlohmann::ordered_json& document);
  std::filesystem::path user_config_file() const { return dir_ / "user_config.json"; }
  // Builds the main window and waits until the designer is shown; `adjust`
  // may change the window's options first.
  void start(const std::function<void(shell::MainWindowOptions&)>& adjust = {});

  // Runs the event loop until `done` or a generous real-time bound.
  bool pump_until(const std::function<bool()>& done, double seconds = 15.0);
  void pump_for(double seconds);
  static double seconds_since(std::chrono::steady_clock::time_point t);

  // Waits until the designer has drawn at least one frame after `frames`,
  // the worker pool is idle, no full-quality preview is pending and no new
  // frame has come for a while: the picture on the canvas is the settled one.
  // `also`, when given, must hold as well: a render started before the user's last change may still
  // arrive first and look settled for a moment.
  bool wait_for_settled_preview(int frames, double max_seconds = 40.0, const std::function<bool()>& also = {});

  const designer::DesignerPanel::Widgets& w() { return designer_->panel()->widgets(); }
  static std::string text_of(const ui::themed::Widget* widget);

  // A click as a user makes it: the pointer enters, presses and releases.
  void click(const ui::themed::Widget* widget, int x = 5, int y = 5);
  // Keyboard focus on a Tk window, checked (another program on the same
  // display can take it away); false when it could not be had.
  bool focus_on(const std::string& path);
  // Types `text` into the watermark box over what it held (select all,
  // delete, one key press per character), again when keys were lost.
  bool type_text(const std::string& text);
  // Loads `photo` through the upload button and the (scripted) file dialog.
  void upload_photo(const imaging::Image& photo, const std::string& name);

  // The canvas point (widget coordinates) where a photo pixel is shown.
  std::pair<int, int> canvas_point(double px, double py);
  // What the canvas shows: the frames drawn so far and every item with its place.
  std::string canvas_signature();

  // What a drag showed before its release.
  struct DragSeen {
    std::string cursor;       // the canvas cursor while the button was held
    bool followed = false;    // the canvas changed before the release
    bool undisturbed = true;  // no stray pointer-leave reset the cursor meanwhile
  };
  // A press at one photo pixel, motion in steps to another, and the release,
  // with the event loop running between the motions as it does for a hand.
  DragSeen drag_on_canvas(double fx, double fy, double tx, double ty, int steps = 8);

  // A picture of the main window for a person to look at (never compared):
  // build/artifacts/<file_stem>.png.
  void screenshot(const std::string& file_stem);
  // The same in the light and the dark appearance (file_stem + "_light"/"_dark");
  // the appearance is light again afterwards.
  void screenshot_light_and_dark(const std::string& file_stem);

  // A themed button anywhere under `root` by its text (nullptr when none).
  static ui::themed::Button* find_button(const ui::themed::Widget& root, const std::string& text);

  TempDir dir_;
  std::map<std::string, modules::ModuleFactory> saved_factories_;
  std::shared_ptr<ui::ScriptedDialogService> dialogs_ = std::make_shared<ui::ScriptedDialogService>();
  // When set before start(), the window's dialogs go here instead of to dialogs_.
  std::shared_ptr<ui::DialogService> window_dialogs_;
  std::unique_ptr<ui::tk::Tk> tk_;
  std::shared_ptr<shell::MainWindow> window_;
  std::shared_ptr<raster_interference::RasterInterferenceModule> designer_;
  std::unique_ptr<ui::tk::Scope> watch_;
  int stray_leaves_ = 0;  // pointer-leave events the canvas heard (stray ones unless the test sent one)
  std::shared_ptr<bool> boxes_alive_ = std::make_shared<bool>(true);
  std::vector<std::string> boxes_;  // titles of the window's message boxes answered

 private:
  void watch_pointer_leaves();
  void answer_boxes();
};

}  // namespace kelvora::testing
