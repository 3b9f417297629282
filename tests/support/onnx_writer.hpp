#pragma once
// ONNX models written by hand in the protobuf wire format (no protobuf library):
// enough of ModelProto for tests and benchmarks to make the networks they run.
//
//   onnx::GraphWriter g;
//   g.add_input("input.1", {1, 3, 320, 320});
//   g.add_initializer("w", {1, 3, 1, 1}, std::vector<float>{2, 0, -2});
//   g.add_node("Conv", {"input.1", "w"}, {"logit"});
//   g.add_node("Sigmoid", {"logit"}, {"mask"});
//   g.add_output("mask", {1, 1, 320, 320});
//   write_file(path, g.serialize_model());
//
// Repeated numbers are written unpacked (proto2's default); tensors carry their
// values as raw little-endian bytes.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::testing::onnx {

enum class DataType : int { Float = 1, Int64 = 7 };

struct Attribute {
  enum class Kind { Float, Int, String, Floats, Ints, Tensor };
  std::string name;
  Kind kind = Kind::Int;
  float f = 0;
  int64_t i = 0;
  std::string s;
  std::vector<float> floats;
  std::vector<int64_t> ints;
  std::vector<int64_t> tensor_dims;  // Tensor: its dims, data type and raw bytes
  int tensor_type = 1;

  static Attribute integer(std::string name, int64_t value);
  static Attribute real(std::string name, float value);
  static Attribute text(std::string name, std::string value);
  static Attribute integers(std::string name, std::vector<int64_t> values);
  static Attribute reals(std::string name, std::vector<float> values);
  // A tensor value (as a Constant node carries it), its bytes written as given.
  static Attribute tensor(std::string name, std::vector<int64_t> dims, int data_type, std::string raw);
};

// One dimension of a value's shape: a number, or a symbolic name when `param` is set.
struct Dim {
  int64_t value = 0;
  std::string param;
  Dim(int64_t v) : value(v) {}  // NOLINT: dims are written as plain numbers
  Dim(const char* p) : param(p) {}  // NOLINT
};

class GraphWriter {
 public:
  explicit GraphWriter(std::string name = "graph") : name_(std::move(name)) {}

  void add_input(const std::string& name, const std::vector<Dim>& dims, DataType type = DataType::Float);
  void add_output(const std::string& name, const std::vector<Dim>& dims, DataType type = DataType::Float);
  void add_initializer(const std::string& name, const std::vector<int64_t>& dims, std::span<const float> values);
  void add_initializer(const std::string& name, const std::vector<int64_t>& dims, std::span<const int64_t> values);
  // An initializer written as given, whether or not its bytes fit its dims and
  // type (for tests of malformed models).
  void add_raw_initializer(const std::string& name, const std::vector<int64_t>& dims, int data_type,
                           std::string_view raw);
  void add_node(const std::string& op_type, const std::vector<std::string>& inputs,
                const std::vector<std::string>& outputs, const std::vector<Attribute>& attributes = {},
                const std::string& name = "");

  // The whole ModelProto.
  std::string serialize_model(int64_t opset = 11, int64_t ir_version = 6) const;

  size_t node_count() const { return nodes_; }
  // Number of values held by initializers.
  uint64_t parameter_count() const { return parameters_; }

 private:
  std::string name_;
  std::string nodes_bytes_, initializers_bytes_, inputs_bytes_, outputs_bytes_;
  size_t nodes_ = 0;
  uint64_t parameters_ = 0;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace kelvora::testing::onnx
