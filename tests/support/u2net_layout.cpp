/*
 * Builds a random-weight U2-Net as a serialized ONNX model, with the node patterns of an exported
 * one. Builder's helpers each append nodes to one graph and return the name of their output
 * tensor, which the caller passes on as the next input. Nodes therefore land in the order they
 * depend on each other, as ONNX requires. make_u2net_model chains these helpers into an encoder, a
 * decoder with skip connections and seven sigmoid outputs, then serializes the graph.
 */
#include "support/u2net_layout.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/random.hpp"
#include "support/onnx_writer.hpp"

namespace kelvora::testing {

namespace {

using onnx::Attribute;

// Holds the graph, the random stream and the name counter for one model. Channel counts passed to
// its helpers are final: only ch() applies the width divisor, so callers scale first.
class Builder {
 public:
  Builder(const U2netLayoutOptions& o) : divisor_(std::max(1, o.width_divisor)), rng_(o.seed) {}

  // Integer division with a floor of one channel: with divisor 3, 512 becomes 170; with divisor
  // 64, 32 becomes 1 rather than 0.
  int ch(int c) const { return std::max(1, c / divisor_); }

  // Uniform in [-1, 1) from one draw (44 million weights want speed, not 53 bits).
  float symmetric() { return float(double(rng_.next_u32()) * (2.0 / 4294967296.0) - 1.0); }

  // One counter serves all stems, so no two generated names in a graph can clash.
  std::string fresh(const std::string& stem) { return stem + "_" + std::to_string(counter_++); }

  // Conv (batch norm folded) with random weights; ReLU after it when asked.
  std::string conv(const std::string& x, int in_ch, int out_ch, int kernel, int dilation, bool relu) {
    const std::string w = fresh("w"), b = fresh("b"), y = fresh("conv");
    const int64_t fan_in = int64_t(in_ch) * kernel * kernel;
    std::vector<float> weights(size_t(out_ch) * size_t(fan_in));
    // A uniform draw in ±scale has variance scale²/3, here 2/fan_in, the usual choice before a
    // ReLU. For 3 input channels and a 3x3 kernel, fan_in is 27 and scale about 0.47.
    const float scale = float(std::sqrt(6.0 / double(fan_in)));  // keeps activations of ReLU stacks in range
    for (float& v : weights) v = symmetric() * scale;
    std::vector<float> bias(static_cast<size_t>(out_ch));
    for (float& v : bias) v = symmetric() * 0.05f;
    g.add_initializer(w, {out_ch, in_ch, kernel, kernel}, weights);
    g.add_initializer(b, {out_ch}, bias);
    // A 3x3 kernel with dilation d spans 2d+1 pixels, so padding by d keeps height and width. This
    // holds for kernels 1 and 3 only; the concatenations and additions below rely on it.
    const int64_t pad = kernel == 1 ? 0 : dilation;
    g.add_node("Conv", {x, w, b}, {y},
               {Attribute::integers("dilations", {dilation, dilation}), Attribute::integer("group", 1),
                Attribute::integers("kernel_shape", {kernel, kernel}), Attribute::integers("pads", {pad, pad, pad, pad}),
                Attribute::integers("strides", {1, 1})});
    if (!relu) return y;
    const std::string r = fresh("relu");
    g.add_node("Relu", {y}, {r});
    return r;
  }

  std::string rebnconv(const std::string& x, int in_ch, int out_ch, int dilation) {
    return conv(x, in_ch, out_ch, 3, dilation, true);
  }

  // Halves height and width, rounding up: 5 becomes 3, and a side of 1 stays 1 instead of
  // vanishing. Because of the rounding, doubling does not always lead back to the old size, which
  // is why the decoder resizes to a target tensor.
  std::string pool(const std::string& x) {
    const std::string y = fresh("pool");
    g.add_node("MaxPool", {x}, {y},
               {Attribute::integer("ceil_mode", 1), Attribute::integers("kernel_shape", {2, 2}),
                Attribute::integers("pads", {0, 0, 0, 0}), Attribute::integers("strides", {2, 2})});
    return y;
  }

  std::string cat(const std::vector<std::string>& parts) {
    const std::string y = fresh("cat");
    g.add_node("Concat", parts, {y}, {Attribute::integer("axis", 1)});
    return y;
  }
  std::string cat(const std::string& a, const std::string& b) { return cat(std::vector<std::string>{a, b}); }

  std::string add(const std::string& a, const std::string& b) {
    const std::string y = fresh("add");
    g.add_node("Add", {a, b}, {y});
    return y;
  }

  // Bilinear resize of `src` to the spatial size of `target`, as the export
  // writes it: the size comes from Shape, Gather and Concat.
  std::string upsample_like(const std::string& src, const std::string& target) {
    const std::string shape_t = fresh("shape"), shape_s = fresh("shape");
    g.add_node("Shape", {target}, {shape_t});
    g.add_node("Shape", {src}, {shape_s});
    auto constant_index = [&](int64_t v) {
      const std::string c = fresh("const");
      // Empty dimensions make the index a scalar, so Gather yields a scalar too; Unsqueeze then
      // turns it into the one-element list that Concat needs.
      g.add_initializer(c, {}, std::vector<int64_t>{v});
      return c;
    };
    const std::string h = fresh("gather"), w = fresh("gather");
    g.add_node("Gather", {shape_t, constant_index(2)}, {h}, {Attribute::integer("axis", 0)});
    g.add_node("Gather", {shape_t, constant_index(3)}, {w}, {Attribute::integer("axis", 0)});
    const std::string hu = fresh("unsqueeze"), wu = fresh("unsqueeze");
    // Axes given as an attribute are valid only before opset 13; later ones take them as an input.
    g.add_node("Unsqueeze", {h}, {hu}, {Attribute::integers("axes", {0})});
    g.add_node("Unsqueeze", {w}, {wu}, {Attribute::integers("axes", {0})});
    const std::string hw = fresh("hw");
    g.add_node("Concat", {hu, wu}, {hw}, {Attribute::integer("axis", 0)});
    // Batch and channels come from the source, height and width from the target: a 1x64x10x10
    // source and a 1x512x20x20 target give sizes 1, 64, 20, 20.
    const std::string lead = fresh("slice");
    const std::string starts = fresh("starts"), ends = fresh("ends"), axes = fresh("axes");
    g.add_initializer(starts, {1}, std::vector<int64_t>{0});
    g.add_initializer(ends, {1}, std::vector<int64_t>{2});
    g.add_initializer(axes, {1}, std::vector<int64_t>{0});
    g.add_node("Slice", {shape_s, starts, ends, axes}, {lead});
    const std::string sizes = fresh("sizes");
    g.add_node("Concat", {lead, hw}, {sizes}, {Attribute::integer("axis", 0)});
    // Resize takes its inputs by position, so these empty tensors fill the places before sizes;
    // empty scales leave the output size to sizes.
    const std::string roi = fresh("roi"), scales = fresh("scales");
    g.add_initializer(roi, {0}, std::vector<float>{});
    g.add_initializer(scales, {0}, std::vector<float>{});
    const std::string y = fresh("resize");
    g.add_node("Resize", {src, roi, scales, sizes}, {y},
               {Attribute::text("coordinate_transformation_mode", "pytorch_half_pixel"),
                Attribute::real("cubic_coeff_a", -0.75f), Attribute::text("mode", "linear"),
                Attribute::text("nearest_mode", "floor")});
    return y;
  }

  // RSU-L: an encoder-decoder of `height` levels with a dilated bottom.
  std::string rsu(const std::string& x, int height, int in_ch, int mid_ch, int out_ch) {
    // Already has the output width, so it can be added to the decoder's result at the end as the
    // residual.
    const std::string hxin = rebnconv(x, in_ch, out_ch, 1);
    std::vector<std::string> enc;
    std::string hx = rebnconv(hxin, out_ch, mid_ch, 1);
    enc.push_back(hx);
    // Level 1 is not pooled, so height 7 gives six encoder maps and five poolings.
    for (int level = 2; level < height; ++level) {
      hx = rebnconv(pool(hx), mid_ch, mid_ch, 1);
      enc.push_back(hx);
    }
    std::string d = rebnconv(hx, mid_ch, mid_ch, 2);  // the dilated bottom
    // The bottom keeps the size of the deepest encoder map, so the first concatenation needs no
    // resize. Each later one does: at height 7, level 6 joins enc[5] and is then resized to enc[4]
    // for level 5. Level 1 switches to the output width and is not resized.
    for (int level = height - 1; level >= 1; --level) {
      const std::string& skip = enc[size_t(level - 1)];
      const bool last = level == 1;
      d = rebnconv(cat(d, skip), mid_ch * 2, last ? out_ch : mid_ch, 1);
      if (!last) d = upsample_like(d, enc[size_t(level - 2)]);
    }
    return add(d, hxin);
  }

  // RSU-4F: dilations instead of pooling, no resizing.
  std::string rsu4f(const std::string& x, int in_ch, int mid_ch, int out_ch) {
    // All maps here keep the input's size, so skips are concatenated directly. The dilation of 8
    // makes a 3x3 kernel span 17 pixels.
    const std::string hxin = rebnconv(x, in_ch, out_ch, 1);
    const std::string hx1 = rebnconv(hxin, out_ch, mid_ch, 1);
    const std::string hx2 = rebnconv(hx1, mid_ch, mid_ch, 2);
    const std::string hx3 = rebnconv(hx2, mid_ch, mid_ch, 4);
    const std::string hx4 = rebnconv(hx3, mid_ch, mid_ch, 8);
    const std::string hx3d = rebnconv(cat(hx4, hx3), mid_ch * 2, mid_ch, 4);
    const std::string hx2d = rebnconv(cat(hx3d, hx2), mid_ch * 2, mid_ch, 2);
    const std::string hx1d = rebnconv(cat(hx2d, hx1), mid_ch * 2, out_ch, 1);
    return add(hx1d, hxin);
  }

  onnx::GraphWriter g{"torch-jit-export"};

 private:
  int divisor_;
  // All weights and biases draw from this one stream in call order, so adding or moving a conv
  // changes the later weights for the same seed.
  Random rng_;
  int counter_ = 0;
};

}  // namespace

U2netModel make_u2net_model(const U2netLayoutOptions& o) {
  Builder b(o);
  auto c = [&](int v) { return b.ch(v); };
  const std::string x = o.input_name;
  b.g.add_input(x, {1, 3, o.input_size, o.input_size});

  // Each stage's input width must equal the output width of the stage before it. Five poolings
  // separate hx1 from hx6, so a 320-pixel side shrinks to 10.
  const std::string hx1 = b.rsu(x, 7, 3, c(32), c(64));
  const std::string hx2 = b.rsu(b.pool(hx1), 6, c(64), c(32), c(128));
  const std::string hx3 = b.rsu(b.pool(hx2), 5, c(128), c(64), c(256));
  const std::string hx4 = b.rsu(b.pool(hx3), 4, c(256), c(128), c(512));
  const std::string hx5 = b.rsu4f(b.pool(hx4), c(512), c(256), c(512));
  const std::string hx6 = b.rsu4f(b.pool(hx5), c(512), c(256), c(512));

  // Concatenation doubles the width, written as 2 * c(512) and not c(1024), because rounding can
  // differ: with divisor 3 they are 340 and 341.
  const std::string hx5d = b.rsu4f(b.cat(b.upsample_like(hx6, hx5), hx5), 2 * c(512), c(256), c(512));
  const std::string hx4d = b.rsu(b.cat(b.upsample_like(hx5d, hx4), hx4), 4, 2 * c(512), c(128), c(256));
  const std::string hx3d = b.rsu(b.cat(b.upsample_like(hx4d, hx3), hx3), 5, 2 * c(256), c(64), c(128));
  const std::string hx2d = b.rsu(b.cat(b.upsample_like(hx3d, hx2), hx2), 6, 2 * c(128), c(32), c(64));
  const std::string hx1d = b.rsu(b.cat(b.upsample_like(hx2d, hx1), hx1), 7, 2 * c(64), c(16), c(64));

  // Comes first because the other five side maps are resized to it; it has the full input size, as
  // the declared output shapes require.
  const std::string d1 = b.conv(hx1d, c(64), 1, 3, 1, false);
  const std::string d2 = b.upsample_like(b.conv(hx2d, c(64), 1, 3, 1, false), d1);
  const std::string d3 = b.upsample_like(b.conv(hx3d, c(128), 1, 3, 1, false), d1);
  const std::string d4 = b.upsample_like(b.conv(hx4d, c(256), 1, 3, 1, false), d1);
  const std::string d5 = b.upsample_like(b.conv(hx5d, c(512), 1, 3, 1, false), d1);
  const std::string d6 = b.upsample_like(b.conv(hx6, c(512), 1, 3, 1, false), d1);
  const std::string fused = b.cat({d1, d2, d3, d4, d5, d6});
  // Fuses the six one-channel side maps pixel by pixel; these widths are fixed, so the divisor
  // must not touch them.
  const std::string d0 = b.conv(fused, 6, 1, 1, 1, false);

  // Output names like the export's: numbers that say nothing of their order.
  const std::vector<std::string> sources = {d0, d1, d2, d3, d4, d5, d6};
  U2netModel model;
  for (size_t i = 0; i < sources.size(); ++i) {
    // The fused map is first in sources, so it gets "1959" and the side maps follow up to "1965";
    // callers find it through fused_output.
    const std::string name = std::to_string(1959 + i);
    b.g.add_node("Sigmoid", {sources[i]}, {name});
    b.g.add_output(name, {1, 1, o.input_size, o.input_size});
    if (i == 0) model.fused_output = name;
  }
  model.parameters = b.g.parameter_count();
  model.bytes = b.g.serialize_model(11, 6);
  return model;
}

}  // namespace kelvora::testing
