// Pictures of the whole control column, light and dark, for a person to look
// at (build/artifacts). The column is taller than the screen, so each card is
// captured while it is on screen and the cards are stacked again.
#include <opencv2/core.hpp>

#include "tools/designer/designer_panel_fixture.hpp"

using kelvora::testing::DesignerPanelTest;
namespace th = kelvora::ui::themed;

namespace {

class DesignerPanelPictures : public DesignerPanelTest {
 protected:
  kelvora::imaging::Image column_picture() {
    std::vector<cv::Mat> parts;
    int width = 0;
    for (const auto& child : column_->children()) {
      const std::string p = child->path();
      if (tk().run({"winfo", "ismapped", p}) != "1") continue;
      const int y = std::stoi(tk().run({"winfo", "y", p})) + std::stoi(tk().run({"winfo", "y", column_->path()}));
      tk().run({"wm", "geometry", ".", "+0+" + std::to_string(20 - y)});
      for (int i = 0; i < 20; ++i) {
        tk().update();
        if (std::stoi(tk().run({"winfo", "rooty", p})) == 20) break;
        tk().run({"after", 20});
      }
      auto img = capture(p);
      if (img.mat.empty()) continue;
      width = std::max(width, img.mat.cols);
      parts.push_back(img.mat.clone());
      parts.push_back(cv::Mat(8, img.mat.cols, img.mat.type(), cv::Scalar(127, 127, 127)));
    }
    for (auto& m : parts)
      if (m.cols < width) cv::copyMakeBorder(m, m, 0, 0, 0, width - m.cols, cv::BORDER_CONSTANT, cv::Scalar(127, 127, 127));
    kelvora::imaging::Image out;
    if (parts.empty()) return out;
    cv::vconcat(parts, out.mat);
    out.mode = kelvora::imaging::Mode::RGB;
    return out;
  }
};

}  // namespace

TEST_F(DesignerPanelPictures, WholeColumnLightAndDark) {
  host_->photo = std::pair{1000, 600};
  host_->photo_path = "/photos/beach.png";
  config_["use_uploaded_image"] = true;
  build();
  panel_->set_canvas_size(600, 360);
  panel_->update_ui_for_upload_state(true);
  click(w().advanced_collapse_button, 10, 10);
  click(w().fragmentation_collapse_button, 10, 10);
  for (const char* mode : {"light", "dark"}) {
    th::set_appearance_mode(mode);
    tk().update();
    auto pic = column_picture();
    ASSERT_FALSE(pic.mat.empty());
    // The cards are drawn in the appearance's own surface colours.
    const std::string corner = kelvora::testing::pixel_hex(pic, pic.mat.cols / 2, 40);
    EXPECT_EQ(corner, std::string(mode) == "light" ? "#ffffff" : "#232427") << mode;
    keep(pic, std::string("designer_control_column_") + mode + ".png");
  }
}
