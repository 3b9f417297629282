// Edge fade and corner masks with their cache, the multiply mix, and the
// pictures composed from the collage: the canvas scene and the full-size one.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "imaging/convert.hpp"
#include "tools/collage/core/collage_model.hpp"
#include "tools/collage/core/composition.hpp"

using namespace kelvora;
using namespace kelvora::collage;
using imaging::Image;
using imaging::Mode;

namespace {

imaging::ImagePtr solid(int w, int h, cv::Scalar colour) {
  return std::make_shared<const Image>(Image::create(colour[3] >= 0 ? Mode::RGBA : Mode::RGB, w, h, colour));
}

// The bounding box of pixels whose alpha is at least `at`.
cv::Rect alpha_box(const Image& img, int at) {
  cv::Mat alpha;
  cv::extractChannel(img.mat, alpha, 3);
  return cv::boundingRect(alpha >= at);
}

uint8_t alpha_at(const Image& img, int x, int y) { return img.mat.at<cv::Vec4b>(y, x)[3]; }

}  // namespace

TEST(CollageEffects, CornerAndFadeMasks) {
  const Image layer = *solid(200, 100, {10, 20, 30, 255});
  MaskCache cache;
  struct Case {
    int corner, fade;
    bool untouched;
    cv::Rect opaque;  // where alpha stays 255 (empty: not checked)
  } cases[] = {
      {1, 0, true, {}},
      {20, 0, false, cv::Rect(0, 0, 200, 100)},
      {0, 5, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "corner " << c.corner << " fade " << c.fade);
    const Image out = apply_edge_and_round_mask(layer, c.corner, c.fade, cache);
    if (c.untouched) {
      EXPECT_EQ(out.mat.data, layer.mat.data);
      continue;
    }
    if (!c.opaque.empty()) {
      EXPECT_EQ(alpha_box(out, 1), c.opaque);
    }
  }
  // Corner 20, no fade: a rounded rectangle over the whole picture.
  const Image rounded = apply_edge_and_round_mask(layer, 20, 0, cache);
  EXPECT_EQ(alpha_at(rounded, 0, 0), 0);
  EXPECT_EQ(alpha_at(rounded, 100, 0), 255);
  EXPECT_EQ(alpha_at(rounded, 199, 50), 255);
  // Fade 10: the opaque area shrinks to (10, 10)-(190, 90) and is blurred by 10.
  const Image faded = apply_edge_and_round_mask(layer, 0, 10, cache);
  EXPECT_EQ(alpha_at(faded, 100, 50), 255);
  EXPECT_LT(alpha_at(faded, 10, 50), 200);
  EXPECT_GT(alpha_at(faded, 10, 50), 60);
  EXPECT_LT(alpha_at(faded, 2, 50), alpha_at(faded, 10, 50));
  // Fade 50 on a 200 x 100 picture: inset 25, blur 33 - the centre no longer opaque.
  const Image wide = apply_edge_and_round_mask(layer, 0, 50, cache);
  EXPECT_LT(alpha_at(wide, 100, 50), 255);
  EXPECT_GT(alpha_at(wide, 100, 50), alpha_at(wide, 100, 10));
  // Corner 0 and fade 5: square corners (the corner is as faded as the edge middle's corner).
  const Image square = apply_edge_and_round_mask(layer, 0, 5, cache);
  EXPECT_GT(alpha_at(square, 5, 5), 0);
}

TEST(CollageEffects, MaskCacheDropsTheFirstInsertedAtTheLimit) {
  MaskCache cache(96);
  auto key = [](int i) { return MaskCache::Key{i, 1, 0, 0, 1, 1, 0, 0}; };
  for (int i = 0; i < 97; ++i) cache.insert(key(i), cv::Mat(1, 1, CV_8UC1, cv::Scalar(i)));
  EXPECT_EQ(cache.size(), 96u);
  EXPECT_FALSE(cache.contains(key(0)));
  EXPECT_TRUE(cache.contains(key(1)));
  EXPECT_TRUE(cache.contains(key(96)));
  // A hit reuses the mask.
  MaskCache masks;
  const Image layer = *solid(50, 40, {0, 0, 0, 255});
  apply_edge_and_round_mask(layer, 10, 3, masks);
  apply_edge_and_round_mask(layer, 10, 3, masks);
  EXPECT_EQ(masks.size(), 1u);
}

TEST(CollageComposition, FinalPictureMapsLayersAndBlends) {
  MaskCache masks;
  // Opacity 0.5 over white: an even mix.
  {
    std::vector<PuzzleLayer> layers{PuzzleLayer("layer_001", solid(100, 50, {0, 0, 200, 255}), {100, 150})};
    layers[0].opacity = 0.5;
    auto white = solid(2000, 1000, {255, 255, 255, -1});
    const Image out = compose_final_image(layers, white, "fit", 800, 600, masks);
    ASSERT_EQ(out.width(), 2000);
    // fit: scale 0.4, offset (0, 100): the layer lands at (250, 125), 250 x 125.
    const cv::Vec4b mid = out.mat.at<cv::Vec4b>(125 + 60, 250 + 120);
    EXPECT_NEAR(mid[0], 128, 2);
    EXPECT_NEAR(mid[2], 228, 2);
    EXPECT_EQ(mid[3], 255);
    EXPECT_EQ(out.mat.at<cv::Vec4b>(124, 250)[0], 255);
  }
  // Multiply over a lower layer darkens in the picture; on the canvas it
  // mixes with the background only, so without one it shows plainly.
  {
    std::vector<PuzzleLayer> layers{PuzzleLayer("layer_001", solid(100, 100, {200, 100, 50, 255}), {0, 0}),
                                    PuzzleLayer("layer_002", solid(100, 100, {128, 128, 128, 255}), {0, 0})};
    layers[1].z_index = 1;
    layers[1].overlay_blend_mode = kBlendMultiply;
    const Image out = compose_final_image(layers, nullptr, "fit", 100, 100, masks);
    const cv::Vec4b px = out.mat.at<cv::Vec4b>(50, 50);
    EXPECT_NEAR(px[0], 128 * 200 / 255, 1);
    EXPECT_NEAR(px[2], 128 * 50 / 255, 1);
    const Image scene = compose_canvas_scene(layers, make_grid(100, 100, false), nullptr, masks);
    EXPECT_EQ(scene.mat.at<cv::Vec3b>(50, 50), cv::Vec3b(128, 128, 128));
    EXPECT_EQ(layers[1].last_bbox, (Box{0, 0, 100, 100}));
  }
  // Only hidden layers and no background: a clear picture of the canvas size.
  {
    std::vector<PuzzleLayer> layers{PuzzleLayer("layer_001", solid(10, 10, {1, 2, 3, 255}), {0, 0})};
    layers[0].visible = false;
    const Image out = compose_final_image(layers, nullptr, "fit", 640, 480, masks);
    EXPECT_EQ(out.width(), 640);
    EXPECT_EQ(out.height(), 480);
    EXPECT_EQ(cv::countNonZero(out.mat.reshape(1).col(3)), 0);
  }
}

TEST(CollageComposition, FillSavesTheWholeBackgroundAndStretchScalesEachAxis) {
  MaskCache masks;
  std::vector<PuzzleLayer> layers{PuzzleLayer("layer_001", solid(120, 60, {0, 0, 0, 255}), {0, 0})};
  const Image filled = compose_final_image(layers, solid(1000, 500, {250, 250, 250, 255}), "fill", 800, 600, masks);
  EXPECT_EQ(alpha_box(filled, 255), cv::Rect(0, 0, 1000, 500));
  cv::Mat dark;
  cv::extractChannel(filled.mat, dark, 0);
  EXPECT_EQ(cv::boundingRect(dark < 128), cv::Rect(167, 0, 100, 50));

  std::vector<PuzzleLayer> square{PuzzleLayer("layer_001", solid(100, 100, {0, 0, 0, 255}), {400, 250})};
  const Image stretched =
      compose_final_image(square, solid(1000, 1000, {250, 250, 250, 255}), "stretch", 800, 500, masks);
  cv::extractChannel(stretched.mat, dark, 0);
  EXPECT_EQ(cv::boundingRect(dark < 128), cv::Rect(500, 500, 125, 200));
}

TEST(CollageComposition, CanvasSceneIsOpaqueAndMultipliesWithTheBackground) {
  MaskCache masks;
  auto background = solid(400, 300, {100, 200, 255, 255});
  BackgroundDisplayCache cache;
  const BackgroundDisplay& shown = cache.get(background, 400, 300, "fit");
  EXPECT_EQ(&cache.get(background, 400, 300, "fit"), &shown);
  std::vector<PuzzleLayer> layers{PuzzleLayer("layer_001", solid(100, 100, {255, 128, 0, 255}), {350, 0})};
  layers[0].overlay_blend_mode = kBlendMultiply;
  const Image scene = compose_canvas_scene(layers, make_grid(500, 300, false), &shown, masks);
  EXPECT_EQ(scene.mode, Mode::RGB);
  EXPECT_EQ(scene.mat.at<cv::Vec3b>(50, 360), cv::Vec3b(100, 100, 0));   // over the background: multiplied
  EXPECT_EQ(scene.mat.at<cv::Vec3b>(50, 440), cv::Vec3b(255, 128, 0));   // outside it: plain
  const Image grid = make_grid(45, 25, true);
  EXPECT_EQ(grid.mat.at<cv::Vec3b>(0, 0), cv::Vec3b(0x2a, 0x2a, 0x2a));
  EXPECT_EQ(grid.mat.at<cv::Vec3b>(0, 20), cv::Vec3b(0x1f, 0x1f, 0x1f));
  EXPECT_EQ(grid.mat.at<cv::Vec3b>(20, 20), cv::Vec3b(0x2a, 0x2a, 0x2a));
}

TEST(CollageComposition, DragFrameEqualsAFullRecomposition) {
  MaskCache masks;
  auto background = solid(600, 400, {90, 160, 220, 255});
  BackgroundDisplayCache cache;
  const BackgroundDisplay& shown = cache.get(background, 640, 480, "fit");
  std::vector<PuzzleLayer> layers;
  for (int i = 0; i < 4; ++i) {
    PuzzleLayer l(layer_id_for(i + 1), solid(160, 120, {40.0 + 50 * i, 200.0 - 30 * i, 80, 255}),
                  Point{60.0 + 70 * i, 50.0 + 40 * i});
    l.z_index = i;
    l.opacity = 0.6 + 0.1 * i;
    l.edge_fade_radius = i % 2 ? 8 : 0;
    l.corner_radius = 10;
    if (i == 3) l.overlay_blend_mode = kBlendMultiply;
    layers.push_back(std::move(l));
  }
  const Image grid = make_grid(640, 480, false);
  DragFrame frame(layers, "layer_002", grid, &shown, masks);
  PuzzleLayer& dragged = layers[1];
  const auto [old_x, old_y] = draw_position(dragged);
  dragged.move_by(37, -21);
  const auto [new_x, new_y] = draw_position(dragged);
  const cv::Rect changed = cv::Rect(old_x, old_y, 160, 120) | cv::Rect(new_x, new_y, 160, 120);
  const Image part = frame.region(changed, new_x, new_y);
  const Image full = compose_canvas_scene(layers, grid, &shown, masks);
  cv::Mat diff;
  cv::absdiff(part.mat, full.mat(changed & cv::Rect(0, 0, 640, 480)), diff);
  double worst = 0;
  cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
  EXPECT_LE(worst, 2.0);
}

// An opaque background is shown from a scaled copy of itself; the same
// background with an alpha channel goes through the premultiplied road. Both
// give the same displayed pixels, shrunk, enlarged and cropped ("fill").
TEST(CollageComposition, OpaqueBackgroundShowsTheSamePixelsWithOrWithoutAlpha) {
  Image rgb = Image::create(Mode::RGB, 640, 410);
  cv::RNG(3).fill(rgb.mat, cv::RNG::UNIFORM, 0, 256);
  const Image rgba = imaging::convert(rgb, Mode::RGBA);
  struct Case {
    int cw, ch;
    const char* mode;
  } cases[] = {{300, 200, "fit"}, {850, 600, "fit"}, {300, 300, "fill"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.cw));
    const BackgroundDisplay a = make_background_display(rgb, c.cw, c.ch, c.mode);
    const BackgroundDisplay b = make_background_display(rgba, c.cw, c.ch, c.mode);
    ASSERT_EQ(a.picture->mode, Mode::RGBA);
    ASSERT_EQ(a.picture->mat.size(), b.picture->mat.size());
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(cv::norm(a.picture->mat, b.picture->mat, cv::NORM_INF), 0);
  }
}
