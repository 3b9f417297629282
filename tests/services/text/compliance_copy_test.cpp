/*
 * Pins the Chinese tool names, their order and the emoji constants to exact text.
 */
#include "services/text/compliance_copy.hpp"

#include <gtest/gtest.h>

using namespace kelvora::services;

TEST(ToolNames, DisplayNamesInSidebarOrder) {
  const std::vector<std::pair<std::string, std::string>> expected{
      {"raster_interference", "视觉水印设计"}, {"text_3d_renderer", "3D文字渲染"},
      {"text_fragment_mosaic", "文字错觉拼接"}, {"phantom_qr", "双层视觉图"},
      {"qr_generator", "二维码生成"},          {"free_puzzle", "自由拼图"},
      {"background_removal", "智能抠图"},
  };
  EXPECT_EQ(MODULE_DISPLAY_NAMES(), expected);
}

TEST(ToolNames, UnknownKeyShowsBare) {
  EXPECT_EQ(module_display_name("phantom_qr"), "双层视觉图");
  // A key with no entry comes back unchanged, so the caller still has something to show.
  EXPECT_EQ(module_display_name("gif_recorder"), "gif_recorder");
  EXPECT_EQ(module_display_name(""), "");
}

TEST(ToolNames, DesignerEmojiForms) {
  // The emoji form is the plain picture followed by U+FE0F, the selector for emoji presentation.
  EXPECT_EQ(FRAMED_PICTURE_PLAIN, "\xF0\x9F\x96\xBC");
  EXPECT_EQ(FRAMED_PICTURE_EMOJI, "\xF0\x9F\x96\xBC\xEF\xB8\x8F");
  EXPECT_EQ(DUAL_BACKGROUND_IMAGE, "双背景图像");
  EXPECT_EQ(DUAL_LAYER_QR, "双层二维码");
}
