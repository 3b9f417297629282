// The batch facility without a screen: which files each pass takes, how a
// layer finds its folder, how a replacement is fitted, and that the template
// comes back whatever happens.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "services/files/failure_words.hpp"
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "imaging/image_limits.hpp"

#include <fstream>
#include "support/claimed_png.hpp"
#include "support/temp_dir.hpp"
#include "tools/collage/core/batch_render.hpp"
#include "tools/collage/core/test_pictures.hpp"

using namespace kelvora;
using namespace kelvora::collage;
using imaging::Image;
using imaging::Mode;
namespace fs = std::filesystem;
using kelvora::collage::testing::read_back;
using kelvora::collage::testing::solid;

namespace {

// ASSERT_TRUE needs a function that returns void, and its failure leaves only this helper, so the
// calling test goes on.
void write_solid(const fs::path& file, int w, int h, cv::Scalar colour) {
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(imaging::write_image_file(*solid(w, h, colour, Mode::RGB), file));
}

// A decode failure is recorded with EXPECT, because ASSERT cannot be used in a function that
// returns a value, and a zero pixel comes back. The conversion to RGBA makes the matrix match
// Vec4b, and at() takes the row first, hence (y, x).
cv::Vec4b pixel(const fs::path& file, int x, int y) {
  auto img = imaging::decode_image_file(file);
  EXPECT_TRUE(img) << img.error();
  if (!img) return {};
  return imaging::convert(*img, Mode::RGBA).mat.at<cv::Vec4b>(y, x);
}

// A 200 x 100 template: a blue background shown 1:1, layer_001 (lowest) at
// (10, 10), layer_002 at (100, 50), layer_003 at (150, 10); all 20 x 20.
class BatchTemplate : public ::testing::Test {
 protected:
  void SetUp() override {
    model.background_image = solid(200, 100, {0, 0, 255}, Mode::RGB);
    add("layer_001", {10, 10}, {1, 1, 1, 255});
    add("layer_002", {100, 50}, {2, 2, 2, 255});
    add("layer_003", {150, 10}, {3, 3, 3, 255});
    request.output_dir = dir / "out";
    fs::create_directories(request.output_dir);
    request.canvas_width = 200;
    request.canvas_height = 100;
  }
  void add(const std::string& id, Point at, cv::Scalar colour) {
    PuzzleLayer layer(id, solid(20, 20, colour), at);
    // Taken before the push, so the three layers get 0, 1 and 2 and the first one added lies
    // lowest.
    layer.z_index = int(model.layers.size());
    model.layers.push_back(layer);
  }

  kelvora::testing::TempDir dir;
  CollageModel model;
  MaskCache masks;
  BatchRequest request;
};

}  // namespace

// 3 backgrounds, folders of 5 and 2 files: 5 passes; backgrounds 1 2 3 1 2,
// the first layer's files 1..5, the second's 1 2 1 2 1; the third layer,
// without a folder, keeps its own picture.
TEST_F(BatchTemplate, PassesCycleThroughEachFolder) {
  // The colours tell which file was used: the background's number goes into channel 0, the first
  // layer's into channel 1 and the second's into channel 2, each times 10. Material folder "1" is
  // matched by layer number and "layer_002" by id, so both ways of finding a folder are used.
  for (int i = 1; i <= 3; ++i) write_solid(dir / "bg" / ("b" + std::to_string(i) + ".png"), 200, 100, {10.0 * i, 0, 0});
  for (int i = 1; i <= 5; ++i) write_solid(dir / "mat" / "1" / ("m" + std::to_string(i) + ".png"), 20, 20, {0, 10.0 * i, 0});
  for (int i = 1; i <= 2; ++i)
    write_solid(dir / "mat" / "layer_002" / ("m" + std::to_string(i) + ".png"), 20, 20, {0, 0, 10.0 * i});
  // Must be left out by collect_image_files, or the list would hold four entries and the cycle of
  // three backgrounds would shift.
  std::ofstream(dir / "bg" / "notes.txt") << "not a picture";

  const auto original_background = model.background_image;
  const auto original_first = model.layers[0].original_image;
  request.background_files = collect_image_files(dir / "bg");
  request.materials = build_batch_material_map(dir / "mat", model.layers);
  ASSERT_EQ(request.background_files.size(), 3u);
  ASSERT_EQ(request.materials["layer_003"].size(), 0u);
  // The longest list decides: 3 backgrounds, 5 and 2 materials give 5 passes, and the shorter
  // lists start over.
  EXPECT_EQ(batch_pass_count(request), 5);

  std::vector<std::pair<int, int>> progress;
  const BatchOutcome outcome =
      run_batch_passes(model, request, masks, [&](int written, int total) { progress.emplace_back(written, total); });
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.written, 5);
  EXPECT_EQ(progress.back(), std::make_pair(5, 5));
  // A pass with zero-based index i takes entry i modulo the list's length. For i = 3 that is
  // background 3 % 3 = 0, the first, and second-layer file 3 % 2 = 1, the second.
  const int backgrounds[] = {1, 2, 3, 1, 2}, first[] = {1, 2, 3, 4, 5}, second[] = {1, 2, 1, 2, 1};
  for (int i = 0; i < 5; ++i) {
    const fs::path file = request.output_dir / batch_file_name(i + 1, "png");
    SCOPED_TRACE(file.filename().string());
    // The sample points are chosen by the layout: (190, 90) lies outside the three layers and
    // shows the background, while (20, 20), (110, 60) and (160, 20) each lie 10 pixels inside one
    // layer.
    EXPECT_EQ(pixel(file, 190, 90)[0], 10 * backgrounds[i]);
    EXPECT_EQ(pixel(file, 20, 20)[1], 10 * first[i]);
    EXPECT_EQ(pixel(file, 110, 60)[2], 10 * second[i]);
    EXPECT_EQ(pixel(file, 160, 20), cv::Vec4b(3, 3, 3, 255));
  }
  // Names count from 1, so a sixth file would mean a pass too many.
  EXPECT_FALSE(fs::exists(request.output_dir / "batch_0006.png"));
  // The template is back: the very pictures, caches emptied.
  EXPECT_EQ(model.background_image, original_background);
  EXPECT_EQ(model.layers[0].original_image, original_first);
  EXPECT_FALSE(model.layers[0].transform_cache_key);
}

// A file over the decode limits ends the batch with its message; the files
// written before stay and the template is back.
TEST_F(BatchTemplate, ARefusedFileEndsTheBatchAndTheTemplateComesBack) {
  write_solid(dir / "bg" / "a.png", 200, 100, {10, 0, 0});
  // The name puts this file second, between two good ones. Pass 1 can therefore write its picture,
  // pass 2 meets the refusal, and c.png must not be reached.
  kelvora::testing::write_claimed_png(dir / "bg" / "b.png", 30000, 30000);
  write_solid(dir / "bg" / "c.png", 200, 100, {30, 0, 0});
  request.background_files = collect_image_files(dir / "bg");
  const auto original_background = model.background_image;
  const BatchOutcome outcome = run_batch_passes(model, request, masks);
  EXPECT_FALSE(outcome.ok);
  // The expected text comes from opening the same file directly, so the test checks that the batch
  // passes the message on and does not depend on its wording.
  EXPECT_EQ(outcome.error, services::picture_open_message(imaging::safe_open_image(dir / "bg" / "b.png")));
  EXPECT_EQ(outcome.written, 1);
  EXPECT_TRUE(fs::exists(request.output_dir / "batch_0001.png"));
  EXPECT_FALSE(fs::exists(request.output_dir / "batch_0002.png"));
  EXPECT_EQ(model.background_image, original_background);
}

TEST_F(BatchTemplate, AWebpPassReadsBackAndNothingToDoMeansNoPasses) {
  // Checked before any list is filled: neither backgrounds nor materials means zero passes,
  // although the model has layers.
  EXPECT_EQ(batch_pass_count(request), 0);
  write_solid(dir / "bg" / "a.png", 200, 100, {10, 0, 0});
  request.background_files = collect_image_files(dir / "bg");
  // The format is given in capitals, yet the file looked for below ends in ".webp".
  request.format = "WEBP";
  request.quality = 90;
  const BatchOutcome outcome = run_batch_passes(model, request, masks);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  const fs::path file = request.output_dir / "batch_0001.webp";
  auto bytes = imaging::read_file_bytes(file);
  ASSERT_TRUE(bytes);
  // The format is read from the bytes, since a file of another format could carry the same
  // extension.
  EXPECT_EQ(imaging::detect_format(*bytes), imaging::ImageFormat::WebP);
  auto img = imaging::decode_image(*bytes);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width(), 200);
  EXPECT_EQ(img->height(), 100);
}

// A replacement is scaled down to fit, never up, and the rest of the template's box stays
// transparent. For 400 x 200 into 100 x 100 the scale is 0.25, which gives 100 x 50 and a top gap
// of (100 - 50) / 2 = 25. A 50 x 50 picture keeps its size, with 25 around it.
TEST(BatchFit, ReplacementsTakeTheTemplateSizeCentred) {
  struct Case {
    int w, h, tw, th;
    cv::Rect opaque;
  } cases[] = {
      {400, 200, 100, 100, {0, 25, 100, 50}},
      {50, 50, 100, 100, {25, 25, 50, 50}},
      {30, 90, 60, 60, {20, 0, 20, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " into " << c.tw << "x" << c.th);
    const Image out = fit_replacement_to_template(*solid(c.w, c.h, {9, 9, 9}, Mode::RGB), c.tw, c.th);
    ASSERT_EQ(out.mode, Mode::RGBA);
    EXPECT_EQ(out.width(), c.tw);
    EXPECT_EQ(out.height(), c.th);
    cv::Mat alpha;
    cv::extractChannel(out.mat, alpha, 3);
    // The source is opaque, so the box around non-zero alpha is exactly where the scaled picture
    // was put.
    EXPECT_EQ(cv::boundingRect(alpha > 0), c.opaque);
  }
  // A template width of 0 gives nothing to fit into, so the picture must keep its own width of 7.
  const Image copy = fit_replacement_to_template(*solid(7, 5, {1, 2, 3}, Mode::RGB), 0, 10);
  EXPECT_EQ(copy.width(), 7);
}

// The second layer from the bottom (k = 2, id "layer_007") finds its folder
// by each of the names the rules allow; the id wins over the number.
TEST(BatchFolders, ALayerFindsItsFolderByNumberPrefixOrId) {
  // A number matches with or without leading zeros, alone or followed by "_" or "-". The id
  // matches inside a longer name and in either case. "12", "a2x" and "2x" are refused, because the
  // 2 must be the whole number at the start and end there or at a separator.
  struct Case {
    std::vector<std::string> folders;
    std::string expected;  // "" for none
  } cases[] = {
      {{"2"}, "2"},
      {{"02"}, "02"},
      {{"002"}, "002"},
      {{"2_x"}, "2_x"},
      {{"2-x"}, "2-x"},
      {{"pics_LAYER_007_b"}, "pics_LAYER_007_b"},
      {{"2", "layer_007"}, "layer_007"},
      {{"b_2_x", "a2x", "12"}, ""},
      {{"3_x", "2x"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folders.front());
    // A new folder for each case keeps the names of earlier cases from matching.
    kelvora::testing::TempDir root;
    for (const auto& f : c.folders) fs::create_directory(root / f);
    const auto found = resolve_layer_material_dir(root.path(), "layer_007", 2);
    if (c.expected.empty()) {
      EXPECT_FALSE(found);
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->filename().string(), c.expected);
    }
  }
  // A root that does not exist is an ordinary "none", not an error, and an empty path likewise
  // yields an empty list.
  EXPECT_FALSE(resolve_layer_material_dir("/nonexistent/kelvora", "layer_007", 2));
  EXPECT_TRUE(collect_image_files("").empty());
  EXPECT_EQ(batch_file_name(12, "jpg"), "batch_0012.jpg");
}
