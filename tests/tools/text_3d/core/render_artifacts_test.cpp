// Pictures for a person to look at (build/artifacts/text3d_*.png): the tool's
// default text at preview and at full quality, Chinese text, and edge lines.
// The checks here only guard that each is a real picture of lit, solid text.
#include <gtest/gtest.h>

#include <set>

#include "imaging/codec.hpp"
#include "support/temp_dir.hpp"
#include "tools/text_3d/core/job_settings.hpp"
#include "tools/text_3d/core/render_worker.hpp"

using namespace kelvora::text_3d;
using json = nlohmann::ordered_json;

namespace {

TEST(Render3DArtifacts, PicturesOfTheToolsMainSettings) {
  const json preview = build_preview_config(default_tool_config());
  json cjk = default_tool_config();
  cjk["text"] = "三维文字";
  json edges = default_tool_config();
  edges["show_edges"] = true;
  edges["edge_width"] = 2.0;
  edges["text"] = "3D";
  edges["extrude_depth"] = 120;
  edges["view_elevation"] = 35;
  struct Case {
    const char* file;
    json cfg;
  };
  const Case cases[] = {
      {"text3d_kelvora_preview.png", build_reduced_config(preview)},
      {"text3d_kelvora_full.png", preview},
      {"text3d_cjk.png", build_preview_config(cjk)},
      {"text3d_edges.png", build_preview_config(edges)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = kelvora::testing::artifacts_dir() / c.file;
    ASSERT_TRUE(render_3d_text_in_process(c.cfg, path, {[](const std::string&) {}, [](const std::string&) {}}));
    auto img = kelvora::imaging::decode_image_file(path);
    ASSERT_TRUE(img) << img.error();
    // Lit faces: several distinct shades of the text colour, and a
    // transparent background around the text.
    std::set<int> shades;
    size_t transparent = 0;
    for (int y = 0; y < img->height(); ++y)
      for (int x = 0; x < img->width(); ++x) {
        const cv::Vec4b p = img->mat.at<cv::Vec4b>(y, x);
        if (p[3] == 0) {
          ++transparent;
          continue;
        }
        if (p[3] == 255) shades.insert(p[0]);
      }
    EXPECT_GE(shades.size(), 4u);
    // Edge lines are black; without them a face is never that dark.
    size_t black = 0;
    for (int y = 0; y < img->height(); ++y)
      for (int x = 0; x < img->width(); ++x) black += img->mat.at<cv::Vec4b>(y, x) == cv::Vec4b(0, 0, 0, 255);
    EXPECT_EQ(black > 0, std::string(c.file) == "text3d_edges.png") << black;
    EXPECT_GT(transparent, static_cast<size_t>(img->width()) * img->height() / 20);
    std::error_code ec;
    for (const char* still : {".stage1.png", ".stage2.png"}) std::filesystem::remove(path.string() + still, ec);
  }
}

}  // namespace
