#pragma once
// A small cut-out model with every knob of its structure open, for tests of
// malformed models: input 1 x 3 x 320 x 320, a 3x3 convolution with ReLU, max
// pooling, the export's bilinear resize back to the convolution's size (Shape,
// Gather, Unsqueeze, Concat, Slice, Cast, a Constant, Resize), a concatenation,
// a 1x1 convolution, an Add and the Sigmoid output "d0". With the defaults it
// is a sound model of a few hundred bytes; a test changes one knob to make a
// malformed one.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/onnx_writer.hpp"

namespace kelvora::testing {

struct SmallModelSpec {
  std::vector<int64_t> input_dims{1, 3, 320, 320};
  int input_type = 1;
  std::vector<int64_t> w1_dims{4, 3, 3, 3};
  int w1_type = 1;
  int64_t w1_bytes = -1;  // -1: as many as the dims ask for
  std::vector<int64_t> b1_dims{4};
  std::vector<int64_t> kernel{3, 3}, strides{1, 1}, pads{1, 1, 1, 1}, dilations{1, 1};
  int64_t group = 1;
  std::vector<int64_t> pool_kernel{2, 2}, pool_strides{2, 2}, pool_pads{0, 0, 0, 0};
  int64_t ceil_mode = 1;
  int64_t gather_axis = 0, gather_index = 2;
  std::vector<int64_t> index_dims{};  // the Constant's dims (a scalar)
  int index_type = 7;
  std::vector<int64_t> unsqueeze_axes{0};
  std::vector<int64_t> slice_ends{2};
  std::vector<int64_t> slice_dims{1};
  int64_t cast_to = 7;
  int64_t size_axis = 0;
  std::vector<int64_t> empty_dims{0};  // roi and scales
  std::string resize_mode = "linear", coordinate_mode = "pytorch_half_pixel", nearest_mode = "floor";
  int64_t concat_axis = 1;
  std::vector<int64_t> w2_dims{1, 8, 1, 1};
  int w2_type = 1;
  std::vector<int64_t> output_dims{1, 1, 320, 320};
  std::string output_name = "d0";
};

// The element count the dims ask for, 0 for a negative dim, capped so a test
// never makes a huge buffer.
inline uint64_t small_model_count(const std::vector<int64_t>& dims) {
  uint64_t n = 1;
  for (int64_t d : dims) {
    if (d <= 0) return 0;
    if (uint64_t(d) > (1u << 16) || n * uint64_t(d) > (1u << 16)) return 1u << 16;
    n *= uint64_t(d);
  }
  return n;
}

inline std::string small_model_bytes(uint64_t count, int type, int64_t forced = -1) {
  const size_t element = type == 7 || type == 11 ? 8 : type == 10 ? 2 : 4;
  const size_t size = forced >= 0 ? size_t(forced) : size_t(count) * element;
  std::string raw(size, '\0');
  for (size_t i = 0; i < size; ++i) raw[i] = char((i * 37 + 11) & 0x3f);  // small positive floats
  return raw;
}

inline std::string small_model(const SmallModelSpec& s) {
  using onnx::Attribute;
  onnx::GraphWriter g("small");
  std::vector<onnx::Dim> in_dims(s.input_dims.begin(), s.input_dims.end());
  g.add_input("input.1", in_dims, onnx::DataType(s.input_type));
  g.add_raw_initializer("w1", s.w1_dims, s.w1_type, small_model_bytes(small_model_count(s.w1_dims), s.w1_type, s.w1_bytes));
  g.add_raw_initializer("b1", s.b1_dims, 1, small_model_bytes(small_model_count(s.b1_dims), 1));
  g.add_node("Conv", {"input.1", "w1", "b1"}, {"c1"},
             {Attribute::integers("dilations", s.dilations), Attribute::integer("group", s.group),
              Attribute::integers("kernel_shape", s.kernel), Attribute::integers("pads", s.pads),
              Attribute::integers("strides", s.strides)});
  g.add_node("Relu", {"c1"}, {"r1"});
  g.add_node("MaxPool", {"r1"}, {"p1"},
             {Attribute::integer("ceil_mode", s.ceil_mode), Attribute::integers("kernel_shape", s.pool_kernel),
              Attribute::integers("pads", s.pool_pads), Attribute::integers("strides", s.pool_strides)});
  // The size of r1 for the resize of p1, as the export writes it.
  g.add_node("Shape", {"r1"}, {"shape_t"});
  g.add_node("Constant", {}, {"index_h"},
             {Attribute::tensor("value", s.index_dims, s.index_type,
                                std::string(reinterpret_cast<const char*>(&s.gather_index), 8).substr(
                                    0, size_t(small_model_count(s.index_dims)) * (s.index_type == 7 ? 8 : 4)))});
  const int64_t three = 3;
  g.add_raw_initializer("index_w", {}, 7, std::string(reinterpret_cast<const char*>(&three), 8));
  g.add_node("Gather", {"shape_t", "index_h"}, {"h"}, {Attribute::integer("axis", s.gather_axis)});
  g.add_node("Gather", {"shape_t", "index_w"}, {"w"}, {Attribute::integer("axis", 0)});
  g.add_node("Unsqueeze", {"h"}, {"hu"}, {Attribute::integers("axes", s.unsqueeze_axes)});
  g.add_node("Unsqueeze", {"w"}, {"wu"}, {Attribute::integers("axes", {0})});
  g.add_node("Concat", {"hu", "wu"}, {"hw"}, {Attribute::integer("axis", s.size_axis)});
  g.add_node("Shape", {"p1"}, {"shape_s"});
  const int64_t zero = 0;
  std::string ends;
  for (size_t i = 0; i < small_model_count(s.slice_dims); ++i)
    ends.append(reinterpret_cast<const char*>(i < s.slice_ends.size() ? &s.slice_ends[i] : &zero), 8);
  g.add_raw_initializer("starts", {1}, 7, std::string(reinterpret_cast<const char*>(&zero), 8));
  g.add_raw_initializer("ends", s.slice_dims, 7, ends);
  g.add_raw_initializer("axes", {1}, 7, std::string(reinterpret_cast<const char*>(&zero), 8));
  g.add_node("Slice", {"shape_s", "starts", "ends", "axes"}, {"lead"});
  g.add_node("Cast", {"hw"}, {"hw64"}, {Attribute::integer("to", s.cast_to)});
  g.add_node("Concat", {"lead", "hw64"}, {"sizes"}, {Attribute::integer("axis", 0)});
  g.add_raw_initializer("roi", s.empty_dims, 1, small_model_bytes(small_model_count(s.empty_dims), 1));
  g.add_raw_initializer("scales", s.empty_dims, 1, small_model_bytes(small_model_count(s.empty_dims), 1));
  g.add_node("Resize", {"p1", "roi", "scales", "sizes"}, {"u1"},
             {Attribute::text("coordinate_transformation_mode", s.coordinate_mode),
              Attribute::real("cubic_coeff_a", -0.75f), Attribute::text("mode", s.resize_mode),
              Attribute::text("nearest_mode", s.nearest_mode)});
  g.add_node("Concat", {"u1", "r1"}, {"cat"}, {Attribute::integer("axis", s.concat_axis)});
  g.add_raw_initializer("w2", s.w2_dims, s.w2_type, small_model_bytes(small_model_count(s.w2_dims), s.w2_type));
  g.add_node("Conv", {"cat", "w2"}, {"logit"}, {Attribute::integers("kernel_shape", {1, 1})});
  g.add_node("Add", {"logit", "logit"}, {"twice"});
  g.add_node("Sigmoid", {"twice"}, {s.output_name});
  std::vector<onnx::Dim> out_dims(s.output_dims.begin(), s.output_dims.end());
  g.add_output(s.output_name, out_dims);
  return g.serialize_model();
}

}  // namespace kelvora::testing
