/*
 * Assembles a small network in which two 1x1 convolutions with mirrored weights read the same
 * input and feed seven sigmoids, then returns it serialized.
 */
#include "support/matting_model.hpp"

#include "support/onnx_writer.hpp"

namespace kelvora::testing {

std::string red_minus_blue_model(int size, float k) {
  onnx::GraphWriter g;
  g.add_input("input.1", {1, 3, size, size});
  // Green has weight 0. With k = 2, a pixel with r = 1 and b = -1 gives logit 4, so d0 is about
  // 0.98 and the sides about 0.02.
  g.add_initializer("w.fused", {1, 3, 1, 1}, std::vector<float>{k, 0, -k});
  g.add_initializer("w.side", {1, 3, 1, 1}, std::vector<float>{-k, 0, k});
  const std::vector<onnx::Attribute> one_by_one = {onnx::Attribute::integers("kernel_shape", {1, 1})};
  g.add_node("Conv", {"input.1", "w.fused"}, {"logit"}, one_by_one);
  g.add_node("Conv", {"input.1", "w.side"}, {"inverse"}, one_by_one);
  // The fused output is neither the first nor the last layer, and its name sorts last.
  const std::vector<std::string> sides = {"1960", "1961", "1962", "1963", "1964", "1965"};
  for (int i = 0; i < 3; ++i) g.add_node("Sigmoid", {"inverse"}, {sides[size_t(i)]});
  g.add_node("Sigmoid", {"logit"}, {"d0"});
  for (int i = 3; i < 6; ++i) g.add_node("Sigmoid", {"inverse"}, {sides[size_t(i)]});
  // Declared first although its node is the sixth of nine: output order is separate from node
  // order.
  g.add_output("d0", {1, 1, size, size});
  for (const auto& s : sides) g.add_output(s, {1, 1, size, size});
  return g.serialize_model();
}

}  // namespace kelvora::testing
