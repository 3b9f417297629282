/*
 * Encodes an ONNX model by appending protobuf fields to byte strings, innermost message first,
 * because a nested message must be complete before its length can be written in front of it. Each
 * adder of GraphWriter encodes one entry, already tagged with its graph field number, into one of
 * four buffers for nodes, initializers, inputs and outputs. Calls for different kinds may
 * therefore be mixed freely, while the order within a kind is kept. serialize_model joins the
 * buffers, wraps them in the model message and leaves the writer unchanged.
 */
#include "support/onnx_writer.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kelvora::testing::onnx {

namespace {

// Protobuf wire types.
constexpr int kVarint = 0;
constexpr int kFixed32 = 5;
constexpr int kBytes = 2;

// Writes seven bits per byte, lowest first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02. Zero skips the loop and still takes one byte.
void varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}

// The wire type fills the low three bits. Field numbers from 16 on need two bytes: field 20 as a
// varint is 160, written 0xA0 0x01.
void key(std::string& out, int field, int wire) { varint(out, (uint64_t(field) << 3) | uint64_t(wire)); }

// A zero is written like any other number, so a dimension of 0 stays present in the output.
void int_field(std::string& out, int field, int64_t v) {
  key(out, field, kVarint);
  varint(out, uint64_t(v));  // negative numbers take ten bytes, as protobuf writes them
}

// Strings, nested messages and raw data share this form. The length comes from the view, so zero
// bytes inside the data are kept, and an empty view still writes its key and a length of 0.
void bytes_field(std::string& out, int field, std::string_view bytes) {
  key(out, field, kBytes);
  varint(out, bytes.size());
  out.append(bytes);
}

void float_field(std::string& out, int field, float v) {
  key(out, field, kFixed32);
  char b[4];
  // Copies the bit pattern unchanged: 1.0f goes out as 00 00 80 3F, with no length since the wire
  // type fixes it at four bytes.
  std::memcpy(b, &v, 4);  // little-endian host
  out.append(b, 4);
}

// ONNX field numbers.
namespace model_proto { constexpr int ir_version = 1, producer_name = 2, graph = 7, opset_import = 8; }
namespace opset_proto { constexpr int version = 2; }
namespace graph_proto { constexpr int node = 1, name = 2, initializer = 5, input = 11, output = 12; }
namespace node_proto { constexpr int input = 1, output = 2, name = 3, op_type = 4, attribute = 5; }
namespace attribute_proto { constexpr int name = 1, f = 2, i = 3, s = 4, t = 5, floats = 7, ints = 8, type = 20; }
namespace tensor_proto { constexpr int dims = 1, data_type = 2, name = 8, raw_data = 9; }
namespace value_info_proto { constexpr int name = 1, type = 2; }
namespace type_proto { constexpr int tensor_type = 1; }
namespace tensor_type_proto { constexpr int elem_type = 1, shape = 2; }
namespace shape_proto { constexpr int dim = 1; }
namespace dimension_proto { constexpr int dim_value = 1, dim_param = 2; }

// AttributeProto.AttributeType.
enum AttributeType { kFloat = 1, kInt = 2, kString = 3, kTensor = 4, kFloats = 6, kInts = 7 };

// Builds from the inside out: dimension, shape, tensor type, type, then the named value. With
// empty dims the shape is still written, which declares a scalar rather than an unknown shape.
std::string value_info(const std::string& name, const std::vector<Dim>& dims, DataType type) {
  std::string shape;
  for (const Dim& d : dims) {
    std::string dim;
    // The two fields are alternatives in ONNX, so just one is written, and a non-empty param wins
    // over value.
    if (!d.param.empty())
      bytes_field(dim, dimension_proto::dim_param, d.param);
    else
      int_field(dim, dimension_proto::dim_value, d.value);
    bytes_field(shape, shape_proto::dim, dim);
  }
  std::string tensor_type;
  int_field(tensor_type, tensor_type_proto::elem_type, int(type));
  bytes_field(tensor_type, tensor_type_proto::shape, shape);
  std::string type_bytes;
  bytes_field(type_bytes, type_proto::tensor_type, tensor_type);
  std::string out;
  bytes_field(out, value_info_proto::name, name);
  bytes_field(out, value_info_proto::type, type_bytes);
  return out;
}

// The type is a plain int and byte_count is not compared with dims, which lets callers write
// tensors that contradict themselves. The data must stay readable for byte_count bytes during the
// call.
std::string tensor(const std::string& name, const std::vector<int64_t>& dims, int type, const void* data,
                   size_t byte_count) {
  std::string out;
  out.reserve(byte_count + name.size() + 64);
  for (int64_t d : dims) int_field(out, tensor_proto::dims, d);
  int_field(out, tensor_proto::data_type, type);
  bytes_field(out, tensor_proto::name, name);
  bytes_field(out, tensor_proto::raw_data, std::string_view(static_cast<const char*>(data), byte_count));
  return out;
}

// {1, 3, 1, 1} gives 3, empty dims give 1 (a scalar holds one value), and a dimension of 0 gives
// 0.
uint64_t element_count(const std::vector<int64_t>& dims) {
  uint64_t n = 1;
  for (int64_t d : dims) n *= uint64_t(d);
  return n;
}

}  // namespace

// Like the other factories, sets kind and the matching value; add_node reads just the fields that
// kind selects, and the rest keep their defaults.
Attribute Attribute::integer(std::string name, int64_t value) {
  Attribute a;
  a.name = std::move(name);
  a.kind = Kind::Int;
  a.i = value;
  return a;
}

Attribute Attribute::real(std::string name, float value) {
  Attribute a;
  a.name = std::move(name);
  a.kind = Kind::Float;
  a.f = value;
  return a;
}

Attribute Attribute::text(std::string name, std::string value) {
  Attribute a;
  a.name = std::move(name);
  a.kind = Kind::String;
  a.s = std::move(value);
  return a;
}

Attribute Attribute::integers(std::string name, std::vector<int64_t> values) {
  Attribute a;
  a.name = std::move(name);
  a.kind = Kind::Ints;
  a.ints = std::move(values);
  return a;
}

Attribute Attribute::reals(std::string name, std::vector<float> values) {
  Attribute a;
  a.name = std::move(name);
  a.kind = Kind::Floats;
  a.floats = std::move(values);
  return a;
}

Attribute Attribute::tensor(std::string name, std::vector<int64_t> dims, int data_type, std::string raw) {
  Attribute a;
  a.name = std::move(name);
  a.kind = Kind::Tensor;
  a.tensor_dims = std::move(dims);
  a.tensor_type = data_type;
  // The raw bytes share s with text values; kind tells the two apart.
  a.s = std::move(raw);
  return a;
}

void GraphWriter::add_input(const std::string& name, const std::vector<Dim>& dims, DataType type) {
  bytes_field(inputs_bytes_, graph_proto::input, value_info(name, dims, type));
}

void GraphWriter::add_output(const std::string& name, const std::vector<Dim>& dims, DataType type) {
  bytes_field(outputs_bytes_, graph_proto::output, value_info(name, dims, type));
}

void GraphWriter::add_initializer(const std::string& name, const std::vector<int64_t>& dims,
                                  std::span<const float> values) {
  // Checked before anything is appended, so a throw leaves the writer as it was.
  if (element_count(dims) != values.size()) throw std::invalid_argument("initializer size differs from its dims: " + name);
  bytes_field(initializers_bytes_, graph_proto::initializer,
              tensor(name, dims, int(DataType::Float), values.data(), values.size_bytes()));
  // Counts float values only; the int64 and raw overloads leave this total alone.
  parameters_ += values.size();
}

void GraphWriter::add_initializer(const std::string& name, const std::vector<int64_t>& dims,
                                  std::span<const int64_t> values) {
  if (element_count(dims) != values.size()) throw std::invalid_argument("initializer size differs from its dims: " + name);
  bytes_field(initializers_bytes_, graph_proto::initializer,
              tensor(name, dims, int(DataType::Int64), values.data(), values.size_bytes()));
}

void GraphWriter::add_raw_initializer(const std::string& name, const std::vector<int64_t>& dims, int data_type,
                                      std::string_view raw) {
  bytes_field(initializers_bytes_, graph_proto::initializer, tensor(name, dims, data_type, raw.data(), raw.size()));
}

void GraphWriter::add_node(const std::string& op_type, const std::vector<std::string>& inputs,
                           const std::vector<std::string>& outputs, const std::vector<Attribute>& attributes,
                           const std::string& name) {
  std::string node;
  // Inputs are matched by position, so an empty name is written too and holds its place, which is
  // how ONNX marks an omitted optional input.
  for (const auto& in : inputs) bytes_field(node, node_proto::input, in);
  for (const auto& out : outputs) bytes_field(node, node_proto::output, out);
  // The running index is shared by all operator types: a Conv followed by a Sigmoid become Conv_0
  // and Sigmoid_1. Automatic names thus never clash with each other.
  bytes_field(node, node_proto::name, name.empty() ? op_type + "_" + std::to_string(nodes_) : name);
  bytes_field(node, node_proto::op_type, op_type);
  for (const Attribute& a : attributes) {
    std::string attr;
    bytes_field(attr, attribute_proto::name, a.name);
    // Each case writes the value and then the type number that tells a reader which value field to
    // use. An empty list writes no elements, so the type is all that identifies it.
    switch (a.kind) {
      case Attribute::Kind::Float:
        float_field(attr, attribute_proto::f, a.f);
        int_field(attr, attribute_proto::type, kFloat);
        break;
      case Attribute::Kind::Int:
        int_field(attr, attribute_proto::i, a.i);
        int_field(attr, attribute_proto::type, kInt);
        break;
      case Attribute::Kind::String:
        bytes_field(attr, attribute_proto::s, a.s);
        int_field(attr, attribute_proto::type, kString);
        break;
      case Attribute::Kind::Floats:
        for (float f : a.floats) float_field(attr, attribute_proto::floats, f);
        int_field(attr, attribute_proto::type, kFloats);
        break;
      case Attribute::Kind::Ints:
        for (int64_t v : a.ints) int_field(attr, attribute_proto::ints, v);
        int_field(attr, attribute_proto::type, kInts);
        break;
      case Attribute::Kind::Tensor:
        // The tensor is a nested message with an empty name; the attribute around it carries the
        // name.
        bytes_field(attr, attribute_proto::t, tensor("", a.tensor_dims, a.tensor_type, a.s.data(), a.s.size()));
        int_field(attr, attribute_proto::type, kTensor);
        break;
    }
    bytes_field(node, node_proto::attribute, attr);
  }
  bytes_field(nodes_bytes_, graph_proto::node, node);
  ++nodes_;
}

std::string GraphWriter::serialize_model(int64_t opset, int64_t ir_version) const {
  std::string graph;
  graph.reserve(nodes_bytes_.size() + initializers_bytes_.size() + inputs_bytes_.size() + outputs_bytes_.size() +
                name_.size() + 16);
  // Plain concatenation works because each buffer holds whole tagged fields. Nodes keep the order
  // of the add_node calls, and ONNX wants them sorted, so a node must be added after those whose
  // outputs it reads.
  graph += nodes_bytes_;
  bytes_field(graph, graph_proto::name, name_);
  graph += initializers_bytes_;
  graph += inputs_bytes_;
  graph += outputs_bytes_;

  std::string opset_id;
  // No domain is written, which selects the standard ONNX operator set.
  int_field(opset_id, opset_proto::version, opset);
  std::string model;
  model.reserve(graph.size() + 64);
  int_field(model, model_proto::ir_version, ir_version);
  bytes_field(model, model_proto::producer_name, "kelvora-tests");
  bytes_field(model, model_proto::opset_import, opset_id);
  bytes_field(model, model_proto::graph, graph);
  return model;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  // A failed open leaves the stream failed and turns the write into a no-op, so this one test
  // covers both. Missing parent folders are not created and end up here.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace kelvora::testing::onnx
