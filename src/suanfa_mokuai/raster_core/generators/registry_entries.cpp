/*
 * Lists the built-in patterns as pairs of display name and factory, built afresh on each call.
 * Only the three stripe patterns carry a factory here; the other names are listed with nullptr.
 */
#include "suanfa_mokuai/raster_core/generators/registry_entries.hpp"

#include "suanfa_mokuai/raster_core/generators/stripe_generator.hpp"

namespace kelvora::raster {

// Test a factory before calling it, because an entry may hold nullptr. The names are plain strings
// that must match exactly, so renaming one breaks lookups by the old name. A vector keeps the
// written order and does not reject duplicates, so a new name must be checked by hand.
std::vector<std::pair<std::string, GeneratorFactory>> builtin_generator_entries() {
  return {
      {"条纹", factory_of<StripePatternGenerator>()},
      {"横纹", factory_of<HorizontalStripePatternGenerator>()},
      {"锯齿条纹", factory_of<ZigzagStripePatternGenerator>()},
      {"网格", nullptr},
      {"六边形", nullptr},
      {"扭曲网格", nullptr},
      {"旋转网格", nullptr},
      {"鱼眼网格", nullptr},
      {"透视网格", nullptr},
      {"摩尔纹方格", nullptr},
      {"摩尔纹圆形", nullptr},
      {"摩尔纹六边形", nullptr},
      {"摩尔纹斜线", nullptr},
      {"摩尔纹交叉", nullptr},
      {"莫尔条纹", nullptr},
      {"干涉环", nullptr},
      {"迷宫", nullptr},
      {"棋盘格", nullptr},
      {"同心圆", nullptr},
      {"咖啡墙错觉", nullptr},
      {"圆点阵", nullptr},
      {"旋涡扭曲", nullptr},
      {"流动波", nullptr},
      {"李萨如波纹", nullptr},
      {"织物", nullptr},
      {"扫描线", nullptr},
      {"像素化", nullptr},
      {"条码", nullptr},
      {"故障效果", nullptr},
      {"随机点", nullptr},
      {"抖动", nullptr},
      {"人字纹", nullptr},
      {"鱼骨纹", nullptr},
      {"菱形纹", nullptr},
      {"交叉线", nullptr},
      {"三角波", nullptr},
      {"锯齿波", nullptr},
      {"剪切波", nullptr},
      {"双螺旋", nullptr},
      {"五向干涉", nullptr},
      {"斜网点屏", nullptr},
      {"奢侈品防伪纹", nullptr},
      {"钞票雕刻纹", nullptr},
      {"微缩文字纹", nullptr},
      {"票券安全纹", nullptr},
      {"海报颗粒半调", nullptr},
      {"等高线纹", nullptr},
      {"编织网纹", nullptr},
      {"电路板纹", nullptr},
      {"细密格纹", nullptr},
      {"玫瑰网纹", nullptr},
      {"波点渐变", nullptr},
  };
}

}  // namespace kelvora::raster
