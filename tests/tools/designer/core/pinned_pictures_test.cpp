// The designer's pictures pinned byte for byte. The digests were taken from
// the straightforward per-pixel code that the faster generators, the
// stabiliser's short cuts and the compositor's box-limited passes replaced:
// a faster formula that changes a single pixel of a mask, a coloured layer or
// a composed preview fails here, and the message names what changed.
#include "tools/designer/core/compositor_support.hpp"
#include "tools/designer/core/patterns/designer_table.hpp"
#include "tools/designer/core/patterns/registry_entries.hpp"
#include "tools/designer/core/patterns/pattern_engine.hpp"
#include "tools/designer/core/patterns/pattern_names.hpp"
#include "tools/designer/core/pattern_test_support.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <string>
#include <vector>

using namespace kelvora::raster;
using namespace kelvora::designer;
namespace designer = kelvora::designer;

namespace {

// CRC-32 of the pixels, chained onto `crc`, with the size and type mixed in
// so that a picture of the wrong shape never matches.
uint32_t digest(const cv::Mat& m0, uint32_t crc = 0) {
  // The pixels are hashed below as one run of bytes, so a matrix with gaps between its rows, such
  // as a view into a wider one, is first copied into compact form.
  const cv::Mat m = m0.isContinuous() ? m0 : m0.clone();
  // The shape goes in before the pixels: a 600x400 picture and a 400x600 one can hold the same
  // bytes in a row, and the rows and columns then tell them apart.
  const int shape[3] = {m.rows, m.cols, m.type()};
  uLong c = ::crc32(crc, reinterpret_cast<const Bytef*>(shape), sizeof shape);
  // An empty matrix adds only its shape. zlib answers a null buffer with its start value, which
  // would throw away the CRC chained so far.
  if (!m.empty()) c = ::crc32(c, m.data, static_cast<uInt>(m.total() * m.elemSize()));
  return static_cast<uint32_t>(c);
}

// Collects the names under which a user picks a pattern: the built-in registry keys, two of them
// renamed, followed by the designer's own types. The test below expects 64 names and looks each
// one up in the pinned table, so the table has to use the menu names too.
std::vector<std::string> all_pattern_types() {
  std::vector<std::string> names;
  for (const auto& [key, factory] : builtin_generator_entries()) {
    // Two registry keys are shown to the user under their menu names.
    if (key == "同心圆") names.push_back("问心圆");
    else if (key == "鱼眼网格") names.push_back("鱼眼格");
    else names.push_back(key);
  }
  for (const auto& t : designer::designer_own_pattern_types()) names.push_back(t);
  return names;
}

// One type through the dispatcher (generation, slider effects, stabiliser,
// colouring) at the drag size, an odd size with moved sliders, and two tiny
// pictures at extreme slider values that bring the stabiliser in.
uint32_t pattern_type_digest(const std::string& type) {
  struct Case {
    int w, h;
    double density, intensity, size;  // < 0: left at the designer's value
  };
  // A negative slider value means no override. The third picture sets density 95 and size 5 but
  // keeps the configured intensity.
  static const Case cases[] = {
      {600, 400, -1, -1, -1},
      {301, 499, 70, 30, 80},
      {37, 23, 95, -1, 5},
      {200, 150, 5, 5, 95},
  };
  uint32_t crc = 0;
  // The CRC of one picture is the start value for the next, so the order of the cases is part of
  // the pinned number, and a mismatch tells which type changed but not which of the four pictures.
  for (const Case& k : cases) {
    // A fresh configuration for each case keeps the sliders set for one picture from carrying over
    // into the next.
    Config c = kelvora::designer::testing::designer_config();
    c["pattern_type"] = type;
    // The sliders are stored under the normalised name while pattern_type keeps the menu name: 问心圆
    // takes its sliders from 同心圆_config. Overrides written under the menu name would land in
    // another sub-configuration.
    const std::string sub = designer::normalize_pattern_type(type) + "_config";
    if (k.density >= 0) c[sub]["pattern_density"] = k.density;
    if (k.intensity >= 0) c[sub]["pattern_intensity"] = k.intensity;
    if (k.size >= 0) c[sub]["pattern_size"] = k.size;
    designer::PatternEngine engine(c);
    crc = digest(engine.generate_pattern(k.w, k.h).mat, crc);
  }
  return crc;
}

// One CRC for each menu name, covering the four pictures chained by pattern_type_digest. The map
// is a function static, so repeated calls return the same object; the lookup in the test compares
// iterators taken from separate calls and relies on that.
const std::map<std::string, uint32_t>& pinned_pattern_types() {
  static const std::map<std::string, uint32_t> table = {
      {"条纹", 4079266749u},
      {"横纹", 1061261269u},
      {"锯齿条纹", 2354397281u},
      {"网格", 3889189348u},
      {"六边形", 3895309218u},
      {"扭曲网格", 1316462532u},
      {"旋转网格", 1674513438u},
      {"鱼眼格", 1042637514u},
      {"透视网格", 3832399134u},
      {"摩尔纹方格", 153828091u},
      {"摩尔纹圆形", 2102261072u},
      {"摩尔纹六边形", 823255010u},
      {"摩尔纹斜线", 1509196300u},
      {"摩尔纹交叉", 1393262471u},
      {"莫尔条纹", 1129400472u},
      {"干涉环", 997811209u},
      {"迷宫", 1849414644u},
      {"棋盘格", 1487075383u},
      {"问心圆", 1629653452u},
      {"咖啡墙错觉", 3785407093u},
      {"圆点阵", 146924212u},
      {"旋涡扭曲", 1252112898u},
      {"流动波", 1274865177u},
      {"李萨如波纹", 865839907u},
      {"织物", 2073505284u},
      {"扫描线", 3832627891u},
      {"像素化", 1029928414u},
      {"条码", 1122133891u},
      {"故障效果", 481351863u},
      {"随机点", 3779875645u},
      {"抖动", 3898834644u},
      {"人字纹", 1546741359u},
      {"鱼骨纹", 177375775u},
      {"菱形纹", 3828366216u},
      {"交叉线", 1797074u},
      {"三角波", 1832256272u},
      {"锯齿波", 2730521726u},
      {"剪切波", 255260370u},
      {"双螺旋", 487428531u},
      {"五向干涉", 2820986029u},
      {"斜网点屏", 1691146004u},
      {"奢侈品防伪纹", 4278417474u},
      {"钞票雕刻纹", 9264137u},
      {"微缩文字纹", 450413995u},
      {"票券安全纹", 4075942328u},
      {"海报颗粒半调", 1088644485u},
      {"等高线纹", 2670799023u},
      {"编织网纹", 3142695405u},
      {"电路板纹", 471843804u},
      {"细密格纹", 1014367777u},
      {"玫瑰网纹", 1128079007u},
      {"波点渐变", 3279061769u},
      {"斜线条纹", 1203910334u},
      {"二维码", 3553291811u},
      {"混沌", 1434795462u},
      {"砖块纹", 847062357u},
      {"径向波纹", 2580824335u},
      {"方形同心环", 1392824309u},
      {"径向网点屏", 1371421489u},
      {"条纹扰动", 2385783979u},
      {"双向干涉波", 3941796293u},
      {"旋转棋盘", 2209973061u},
      {"星芒放射", 1314493856u},
      {"阿基米德螺旋", 1457210408u},
  };
  return table;
}

TEST(PinnedPictures, EveryPatternTypeAsBefore) {
  const auto types = all_pattern_types();
  // Both counts are checked along with the lookup of each type, so a type added without a digest,
  // or a digest left behind after a type is removed, shows up.
  ASSERT_EQ(types.size(), 64u);
  ASSERT_EQ(pinned_pattern_types().size(), 64u);
  for (const auto& type : types) {
    const auto it = pinned_pattern_types().find(type);
    // A missing name has to stop the test here, because the next line dereferences the iterator.
    // The pixel comparison after it only records a failure, so one run lists the types that
    // changed.
    ASSERT_NE(it, pinned_pattern_types().end()) << "no pinned digest for " << type;
    EXPECT_EQ(pattern_type_digest(type), it->second) << "pattern type " << type << " draws other pixels";
  }
}

// In each row the two digests are equal: under the designer's configuration a mask with nothing
// lit and one with everything lit are repaired to the same picture. The digests cover the mask
// alone, not the state of the random sources.
TEST(PinnedPictures, StabiliserOnEmptyAndFullMasks) {
  struct Row {
    const char* type;
    int w, h;
    uint32_t empty_digest, full_digest;
  };
  const Row rows[] = {
      {"抖动", 1200, 800, 3131473068u, 3131473068u},
      {"抖动", 37, 23, 3874883982u, 3874883982u},
      {"网格", 600, 400, 3842361765u, 3842361765u},
      {"混沌", 301, 499, 3095210939u, 3095210939u},
      {"棋盘格", 600, 400, 291556676u, 291556676u},
      {"干涉环", 64, 48, 177622572u, 177622572u},
      {"二维码", 200, 150, 321953926u, 321953926u},
  };
  for (const Row& r : rows) {
    Config c = kelvora::designer::testing::designer_config();
    c["pattern_type"] = r.type;
    designer::PatternEngine e(c);
    ReadModeGuard g(ReadMode::Effective);
    // OpenCV takes rows before columns, so the height comes first here, while the stabiliser is
    // called with the width first.
    const cv::Mat empty = cv::Mat::zeros(r.h, r.w, CV_8UC1);
    const cv::Mat full(r.h, r.w, CV_8UC1, cv::Scalar(255));
    EXPECT_EQ(digest(e.stabilize_extreme_pattern_mask(empty, r.w, r.h)), r.empty_digest)
        << r.type << " empty " << r.w << "x" << r.h;
    EXPECT_EQ(digest(e.stabilize_extreme_pattern_mask(full, r.w, r.h)), r.full_digest)
        << r.type << " full " << r.w << "x" << r.h;
  }
}

// Whole previews: pattern, text, blend, line embedding, deformations,
// fragments and the photo layout with its edge fade and corners.
TEST(PinnedPictures, ComposedPreviews) {
  using kelvora::designer::testing::default_designer_config;
  using kelvora::designer::testing::standalone_context;
  struct Row {
    const char* what;
    uint32_t expected;
  };
  // The names must match, character for character, the labels put together below. There are 21:
  // five patterns with and without drag, six deformations, the fragments, and four pairs of fade
  // and corner.
  const Row rows[] = {
      {"deformation 扇形", 747938807u},
      {"deformation 扭曲", 2958595427u},
      {"deformation 拱形", 2139163782u},
      {"deformation 旋转", 1884026323u},
      {"deformation 波浪", 2321364897u},
      {"deformation 鱼眼", 4077136355u},
      {"fragments", 153196789u},
      {"pattern 抖动", 3717098824u},
      {"pattern 抖动 drag", 165817412u},
      {"pattern 摩尔纹六边形", 1890989380u},
      {"pattern 摩尔纹六边形 drag", 3148688831u},
      {"pattern 玫瑰网纹", 3869777311u},
      {"pattern 玫瑰网纹 drag", 1252539699u},
      {"pattern 网格", 2959356286u},
      {"pattern 网格 drag", 2091414374u},
      {"pattern 锯齿条纹", 179556225u},
      {"pattern 锯齿条纹 drag", 696086493u},
      {"photo fade 0 corner 1", 1886712552u},
      {"photo fade 0 corner 30", 2692493134u},
      {"photo fade 12 corner 1", 381621753u},
      {"photo fade 12 corner 30", 2775897942u},
  };
  std::map<std::string, uint32_t> actual;
  for (const char* t : {"锯齿条纹", "网格", "摩尔纹六边形", "玫瑰网纹", "抖动"}) {
    for (int drag = 0; drag < 2; ++drag) {
      Config c = default_designer_config();
      c["pattern_type"] = t;
      designer::RenderContext ctx = standalone_context(c);
      ctx.flags.drag_mode = drag;
      const auto o = designer::render_preview(ctx);
      // A render without an image is recorded as 0. No pinned value is 0, so it fails the
      // comparison by name instead of dereferencing a null image.
      actual[std::string("pattern ") + t + (drag ? " drag" : "")] = o.image ? digest(o.image->mat) : 0;
    }
  }
  for (const char* kind : {"拱形", "波浪", "旋转", "扇形", "鱼眼", "扭曲"}) {
    Config c = default_designer_config();
    c["text_deformation_enabled"] = true;
    c["deformation_type"] = kind;
    const auto o = designer::render_preview(standalone_context(c));
    actual[std::string("deformation ") + kind] = o.image ? digest(o.image->mat) : 0;
  }
  {
    Config c = default_designer_config();
    c["text_fragmentation_enabled"] = true;
    const auto o = designer::render_preview(standalone_context(c));
    actual["fragments"] = o.image ? digest(o.image->mat) : 0;
  }
  // The photo is a gradient, so a shift, crop or scaling moves pixel values. Over 768 columns x /
  // 3 runs from 0 to 255, over 512 rows y / 2 does the same, and the third channel stays at 120;
  // neither division can overflow a byte.
  kelvora::imaging::Image photo = kelvora::imaging::Image::create(kelvora::imaging::Mode::RGB, 768, 512);
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 768; ++x) photo.mat.at<cv::Vec3b>(y, x) = cv::Vec3b(x / 3, y / 2, 120);
  for (int fade : {0, 12}) {
    for (int corner : {1, 30}) {
      Config c = default_designer_config();
      c["use_uploaded_image"] = true;
      c["canvas_width"] = 460;
      c["canvas_height"] = 307;
      c["text_size"] = 76.0;
      c["edge_fade_radius"] = fade;
      c["corner_radius"] = corner;
      designer::RenderContext ctx = standalone_context(c);
      // The last two numbers repeat the canvas size set above. With 154 + 460 + 154 = 768 and 102
      // + 307 + 103 = 512, the rectangle sits in the middle of the photo's area.
      ctx.geometry.pattern_rect = designer::PatternRect{154, 102, 460, 307};
      ctx.photo = std::make_shared<const kelvora::imaging::Image>(photo);
      const auto o = designer::render_preview(ctx);
      actual["photo fade " + std::to_string(fade) + " corner " + std::to_string(corner)] =
          o.image ? digest(o.image->mat) : 0;
    }
  }
  // Equal counts together with the lookup of each row mean that a picture rendered above without a
  // pinned row is noticed as well.
  EXPECT_EQ(actual.size(), std::size(rows));
  for (const Row& r : rows) {
    const auto it = actual.find(r.what);
    ASSERT_NE(it, actual.end()) << r.what;
    EXPECT_EQ(it->second, r.expected) << r.what << " composes other pixels";
  }
}

}  // namespace
