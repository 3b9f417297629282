/*
 * Builds the table that ties pattern names to factories for their generator classes. It is plain
 * data: a call makes no generator and registers nothing, and the caller decides what to do with
 * the pairs. The generator headers are included here because the table names the classes as
 * template arguments, so adding a pattern means a new row and, where needed, its header.
 */
#include "tools/designer/core/patterns/registry_entries.hpp"

#include "tools/designer/core/patterns/advanced_generator.hpp"
#include "tools/designer/core/patterns/commercial_generator.hpp"
#include "tools/designer/core/patterns/geometric_generator.hpp"
#include "tools/designer/core/patterns/moire_generator.hpp"
#include "tools/designer/core/patterns/stripe_generator.hpp"
#include "tools/designer/core/patterns/texture_generator.hpp"
#include "tools/designer/core/patterns/wave_generator.hpp"

namespace kelvora::designer {

// Returns a fresh vector by value and keeps no static state, so a caller may reorder or change its
// copy without affecting a later call.
std::vector<std::pair<std::string, GeneratorFactory>> builtin_generator_entries() {
  // The pairs are copied out of an initializer list, so a factory must be copyable. A vector
  // accepts a repeated key without complaint; uniqueness has to be kept by hand. Watch for names
  // that look alike: "莫尔条纹" starts with a different character from the "摩尔纹" group, and "锯齿条纹" and
  // "锯齿波" are separate patterns. Other code compares some of these strings literally, as the
  // emergency masks do with "棋盘格" and "抖动", so a rename must be made there too.
  return {
      {"条纹", factory_of<StripePatternGenerator>()},
      {"横纹", factory_of<HorizontalStripePatternGenerator>()},
      {"锯齿条纹", factory_of<ZigzagStripePatternGenerator>()},
      {"网格", factory_of<GridPatternGenerator>()},
      {"六边形", factory_of<HexagonPatternGenerator>()},
      {"扭曲网格", factory_of<WarpedGridPatternGenerator>()},
      {"旋转网格", factory_of<RotatingGridPatternGenerator>()},
      {"鱼眼网格", factory_of<FisheyeGridPatternGenerator>()},
      {"透视网格", factory_of<PerspectiveGridPatternGenerator>()},
      {"摩尔纹方格", factory_of<MoireSquarePatternGenerator>()},
      {"摩尔纹圆形", factory_of<MoireCirclePatternGenerator>()},
      {"摩尔纹六边形", factory_of<MoireHexagonPatternGenerator>()},
      {"摩尔纹斜线", factory_of<MoireDiagonalPatternGenerator>()},
      {"摩尔纹交叉", factory_of<MoireCrossPatternGenerator>()},
      {"莫尔条纹", factory_of<MoireStripePatternGenerator>()},
      {"干涉环", factory_of<InterferenceRingPatternGenerator>()},
      {"迷宫", factory_of<MazePatternGenerator>()},
      {"棋盘格", factory_of<CheckerboardPatternGenerator>()},
      {"同心圆", factory_of<ConcentricPatternGenerator>()},
      {"咖啡墙错觉", factory_of<CafeWallIllusionPatternGenerator>()},
      {"圆点阵", factory_of<DotArrayPatternGenerator>()},
      {"旋涡扭曲", factory_of<SwirlDistortionPatternGenerator>()},
      {"流动波", factory_of<FlowWavePatternGenerator>()},
      {"李萨如波纹", factory_of<LissajousPatternGenerator>()},
      {"织物", factory_of<FabricPatternGenerator>()},
      {"扫描线", factory_of<ScanlinePatternGenerator>()},
      {"像素化", factory_of<PixelatedPatternGenerator>()},
      {"条码", factory_of<BarcodePatternGenerator>()},
      {"故障效果", factory_of<GlitchPatternGenerator>()},
      {"随机点", factory_of<RandomDotsPatternGenerator>()},
      {"抖动", factory_of<DitherPatternGenerator>()},
      {"人字纹", factory_of<ChevronPatternGenerator>()},
      {"鱼骨纹", factory_of<HerringbonePatternGenerator>()},
      {"菱形纹", factory_of<DiamondPatternGenerator>()},
      {"交叉线", factory_of<CrosshatchPatternGenerator>()},
      {"三角波", factory_of<TriangleWavePatternGenerator>()},
      {"锯齿波", factory_of<SawtoothWavePatternGenerator>()},
      {"剪切波", factory_of<ShearWavePatternGenerator>()},
      {"双螺旋", factory_of<DoubleSpiralPatternGenerator>()},
      {"五向干涉", factory_of<PentadInterferencePatternGenerator>()},
      {"斜网点屏", factory_of<HalftoneAnglePatternGenerator>()},
      {"奢侈品防伪纹", factory_of<SecurityGuillochePatternGenerator>()},
      {"钞票雕刻纹", factory_of<BanknoteEngravingPatternGenerator>()},
      {"微缩文字纹", factory_of<MicroTextPatternGenerator>()},
      {"票券安全纹", factory_of<TicketSecurityPatternGenerator>()},
      {"海报颗粒半调", factory_of<PosterHalftonePatternGenerator>()},
      {"等高线纹", factory_of<ContourLinePatternGenerator>()},
      {"编织网纹", factory_of<WovenMeshPatternGenerator>()},
      {"电路板纹", factory_of<CircuitTracePatternGenerator>()},
      {"细密格纹", factory_of<FinePlaidPatternGenerator>()},
      {"玫瑰网纹", factory_of<RosetteMeshPatternGenerator>()},
      {"波点渐变", factory_of<GradientDotPatternGenerator>()},
  };
}

}  // namespace kelvora::designer
