#pragma once
// The whole application with the visual watermark designer in front (see
// app_road_fixture.hpp): what the designer's own road tests add to it. The
// designer's controls, typing into its watermark box, photos loaded through
// its upload button, points of the photo on its canvas and drags on it, and a
// watch over pointer-leave events that other programs on the display cause.
#include <string>
#include <utility>

#include "shell/app_road_fixture.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::testing {

class DesignerAppTest : public AppRoadTest {
 protected:
  void TearDown() override;

  // The whole application (AppRoadTest::start), with the designer's canvas watched.
  void start(const std::function<void(shell::MainWindowOptions&)>& adjust = {});

  const designer::DesignerPanel::Widgets& w() { return designer_->panel()->widgets(); }

  // Types `text` into the watermark box over what it held, again when keys were lost.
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

  std::unique_ptr<ui::tk::Scope> watch_;
  int stray_leaves_ = 0;  // pointer-leave events the canvas heard (stray ones unless the test sent one)

 private:
  void watch_pointer_leaves();
};

}  // namespace kelvora::testing
