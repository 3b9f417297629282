/*
 * Checks the bytes of an ONNX model against one narrow picture-network layout and answers with a
 * Status. check_model_structure runs check_model, which reads the outer message and the operator
 * set and hands the graph to check_graph. The read_ functions decode protobuf messages into small
 * structs, and GraphCheck judges them while recording which names exist and what kind of value
 * each holds. Its order matters: initializers, then graph inputs, then nodes in file order, then
 * outputs, because each step looks up names recorded by the earlier ones. A fault is thrown where
 * it is found and becomes a failure Status at the outermost function.
 */
#include "tools/background_removal/engine/model_structure.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/background_removal/engine/onnx_wire.hpp"

namespace kelvora::background_removal {

namespace {

using onnx_wire::WireReader;
using Bytes = std::span<const uint8_t>;

// The first fault found, thrown inside the check and turned into its answer.
struct Fault {
  std::string text;
};

// Never returns, so the default branches that call it need no break and no value after it.
[[noreturn]] void fail(std::string text) { throw Fault{std::move(text)}; }
// The message is built before the call, even when ok is true, so its expressions must be valid to
// evaluate on success as well.
void require(bool ok, const std::string& text) {
  if (!ok) fail(text);
}

// Names come from the file: only printable ASCII of them reaches a message.
std::string shown(std::string_view name) {
  std::string out;
  // Works byte by byte: a three-byte UTF-8 character comes out as three question marks, and
  // anything past 64 bytes is cut.
  for (char c : name.substr(0, 64)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

// Bounds of what the layout holds, with room to spare.
constexpr size_t kMaxRank = 4;
// Bounds a single tensor dimension, and also how far a Slice start may lie from zero.
constexpr int64_t kMaxDim = int64_t(1) << 24;
// Together with kMaxDim this keeps the running product in read_tensor from overflowing: at most
// 2^28 times 2^24 is 2^52, well inside 64 bits.
constexpr uint64_t kMaxElements = uint64_t(1) << 28;
constexpr size_t kMaxNodes = 20000, kMaxValues = 20000, kMaxRepeated = 1u << 20, kMaxText = 4096;
// Element type numbers as ONNX's TensorProto.DataType defines them; element_size knows the same
// three.
constexpr int kFloat = 1, kInt32 = 6, kInt64 = 7;

// ---------------------------------------------------------------- wire values

template <typename F>
void fields(Bytes message, const std::string& what, F&& on_field) {
  // The callbacks throw on a fault and otherwise return true, so a false result here stands for
  // broken encoding and not for a callback that stopped early.
  if (!onnx_wire::each_field(message, on_field)) fail(what + " 的编码无效");
}

// A singular field seen twice (the importer would merge or overwrite it).
void once(std::set<uint32_t>& seen, uint32_t field, const std::string& what) {
  // The caller keeps one set per message, so the same field number may appear again in a nested
  // message without counting as a repeat.
  require(seen.insert(field).second, what + " 的字段 " + std::to_string(field) + " 重复");
}

// Returns a view that owns nothing. The spans gathered from it are read later, so the model's
// buffer must stay alive and unchanged for the whole check.
Bytes read_bytes(WireReader& r, uint32_t wire, const std::string& what) {
  Bytes s;
  require(wire == 2 && r.bytes(s), what + " 的编码无效");
  return s;
}

std::string read_text(WireReader& r, uint32_t wire, const std::string& what) {
  const Bytes s = read_bytes(r, wire, what);
  // The length is tested on the view, before the text is copied into a string.
  require(s.size() <= kMaxText, what + " 的文字过长");
  return std::string(s.begin(), s.end());
}

int64_t read_int(WireReader& r, uint32_t wire, const std::string& what) {
  uint64_t v = 0;
  require(wire == 0 && r.varint(v), what + " 的编码无效");
  // A negative number travels as its 64-bit two's complement, so the cast restores it: 2^64 - 1
  // becomes -1, which Gather accepts as an index.
  return int64_t(v);
}

// A repeated integer, unpacked (one value) or packed (all of them).
void read_ints(WireReader& r, uint32_t wire, std::vector<int64_t>& out, const std::string& what) {
  // Wire type 0 carries one value. Everything else goes through read_bytes, which refuses any type
  // but 2.
  if (wire == 0) {
    out.push_back(read_int(r, wire, what));
  } else {
    WireReader packed(read_bytes(r, wire, what));
    while (!packed.at_end()) {
      uint64_t v = 0;
      require(packed.varint(v), what + " 的编码无效");
      out.push_back(int64_t(v));
      // Tested inside the loop so that one long packed field stops at the limit and does not fill
      // memory first.
      require(out.size() <= kMaxRepeated, what + " 的数值过多");
    }
  }
  // Covers the unpacked form. out keeps growing over repeated fields of one message, so the limit
  // holds for their sum and not for each field alone.
  require(out.size() <= kMaxRepeated, what + " 的数值过多");
}

float as_float(uint32_t bits) {
  float f = 0;
  // Copies the bit pattern; a cast from uint32_t would convert the number instead.
  std::memcpy(&f, &bits, 4);
  return f;
}

void read_floats(WireReader& r, uint32_t wire, std::vector<float>& out, const std::string& what) {
  uint32_t bits = 0;
  // Wire type 5 is a single unpacked float; a packed list arrives as wire type 2. The cap of 2^20
  // values means that a larger float tensor can pass only with its data in the raw field.
  if (wire == 5) {
    require(r.fixed32(bits), what + " 的编码无效");
    out.push_back(as_float(bits));
  } else {
    WireReader packed(read_bytes(r, wire, what));
    while (!packed.at_end()) {
      require(packed.fixed32(bits), what + " 的编码无效");
      out.push_back(as_float(bits));
      require(out.size() <= kMaxRepeated, what + " 的数值过多");
    }
  }
  require(out.size() <= kMaxRepeated, what + " 的数值过多");
}

// ---------------------------------------------------------------- tensors

struct Tensor {
  std::string name;
  std::vector<int64_t> dims;
  int type = 0;
  // Starts at 1 because it is the product of dims, so a tensor without dims is a scalar with one
  // element.
  uint64_t count = 1;
  std::vector<int64_t> ints;  // the values of a small integer tensor
  std::vector<float> floats;  // the values of a small float tensor
};

// Zero means an unsupported type. read_tensor relies on that and refuses it before using the size.
size_t element_size(int type) {
  switch (type) {
    case kFloat:
    case kInt32: return 4;
    case kInt64: return 8;
    default: return 0;
  }
}

// A TensorProto whose bytes are exactly what its dims and type ask for.
Tensor read_tensor(Bytes message, const std::string& what) {
  // All fields are collected first and judged afterwards, because protobuf does not fix their
  // order and the type or dims may follow the data.
  Tensor t;
  std::set<uint32_t> seen;
  std::optional<Bytes> raw;
  std::vector<float> float_data;
  std::vector<int64_t> int32_data, int64_data;
  bool typed = false;
  fields(message, what, [&](uint32_t field, uint32_t wire, WireReader& r) {
    switch (field) {
      case 1: read_ints(r, wire, t.dims, what); break;
      case 2: once(seen, field, what); t.type = int(read_int(r, wire, what)); typed = true; break;
      case 4: read_floats(r, wire, float_data, what); break;
      case 5: read_ints(r, wire, int32_data, what); break;
      case 7: read_ints(r, wire, int64_data, what); break;
      case 8: once(seen, field, what); t.name = read_text(r, wire, what); break;
      case 9: once(seen, field, what); raw = read_bytes(r, wire, what); break;
      case 12: read_bytes(r, wire, what); break;  // doc_string
      case 14:
        once(seen, field, what);
        // Location 0 is the default, with the data held in the message itself; any other value is
        // refused.
        require(read_int(r, wire, what) == 0, what + " 的数据不在文件内");
        break;
      default: fail(what + " 含有不支持的字段 " + std::to_string(field));  // segments, strings, external data
    }
    return true;
  });
  require(typed, what + " 没有数据类型");
  const size_t size = element_size(t.type);
  require(size != 0, what + " 的数据类型 " + std::to_string(t.type) + " 不受支持");
  require(t.dims.size() <= kMaxRank, what + " 的维数过多");
  for (int64_t d : t.dims) {
    require(d >= 0 && d <= kMaxDim, what + " 的维度 " + std::to_string(d) + " 超出范围");
    // Each factor is limited before the multiplication and the product right after it, so count
    // cannot wrap around within the loop.
    t.count *= uint64_t(d);
    require(t.count <= kMaxElements, what + " 的元素过多");
  }
  // The only empty tensor the layout holds is an empty list (the resize's unused inputs).
  require(t.count > 0 || t.dims.size() == 1, what + " 含有为零的维度");
  // Counts the places that carry data. A typed list that is present but empty counts as absent,
  // while a raw field counts even with zero bytes, which fits an empty tensor.
  const int sources = int(raw.has_value()) + int(!float_data.empty()) + int(!int32_data.empty()) +
                      int(!int64_data.empty());
  require(sources <= 1, what + " 的数据重复");
  if (raw) {
    // Compares bytes, not elements: a float tensor of 2 x 3 needs exactly 6 * 4 = 24 bytes. The
    // copies further down depend on this match to stay inside the buffer.
    require(raw->size() == t.count * size, what + " 的数据长度与形状不符");
  } else if (!float_data.empty()) {
    // A typed list must suit the declared type as well as the count, so integers in the int64 list
    // cannot stand behind a float type.
    require(t.type == kFloat && float_data.size() == t.count, what + " 的数据长度与形状不符");
  } else if (!int32_data.empty()) {
    require(t.type == kInt32 && int32_data.size() == t.count, what + " 的数据长度与形状不符");
  } else if (!int64_data.empty()) {
    require(t.type == kInt64 && int64_data.size() == t.count, what + " 的数据长度与形状不符");
  } else {
    // With no data at all, the one shape left is the empty list, dims {0}.
    require(t.count == 0, what + " 没有数据");
  }
  // Larger tensors keep ints and floats empty. The range checks in GraphCheck read these vectors
  // for tensors of at most four elements, so they see every value; a new check on longer tensors
  // would need this limit raised.
  if (t.count <= 16) {
    for (uint64_t i = 0; i < t.count; ++i) {
      if (t.type == kFloat) {
        uint32_t bits = 0;
        // memcpy because the raw bytes sit at an arbitrary offset in the message and may not be
        // aligned for the type.
        if (raw) std::memcpy(&bits, raw->data() + i * 4, 4);
        t.floats.push_back(raw ? as_float(bits) : float_data[i]);
      } else if (t.type == kInt64) {
        int64_t v = 0;
        if (raw) std::memcpy(&v, raw->data() + i * 8, 8);
        t.ints.push_back(raw ? v : int64_data[i]);
      } else {
        int32_t v = 0;
        if (raw) std::memcpy(&v, raw->data() + i * 4, 4);
        // Values of the int32 list were read as 64-bit varints, so they are narrowed to 32 bits
        // and then widened, which keeps the sign.
        t.ints.push_back(raw ? int64_t(v) : int64_t(int32_t(int32_data[i])));
      }
    }
  }
  return t;
}

// ---------------------------------------------------------------- values

struct Value {
  std::string name;
  // Stays 0 when the message names no type, which the comparisons with kFloat then refuse.
  int elem_type = 0;
  std::vector<int64_t> dims;  // -1: a symbolic size
};

// A ValueInfoProto of a float tensor with a shape of sensible sizes.
Value read_value(Bytes message, const std::string& what) {
  // Unwraps four nested messages in turn: the value, its type, the tensor type inside that, and
  // the shape. Each inner view is kept until its outer message has been read completely, so a
  // repeated or unsupported field is found before going deeper.
  Value v;
  std::set<uint32_t> seen;
  std::optional<Bytes> type;
  fields(message, what, [&](uint32_t field, uint32_t wire, WireReader& r) {
    switch (field) {
      case 1: once(seen, field, what); v.name = read_text(r, wire, what); break;
      case 2: once(seen, field, what); type = read_bytes(r, wire, what); break;
      case 3: read_bytes(r, wire, what); break;
      default: fail(what + " 含有不支持的字段 " + std::to_string(field));
    }
    return true;
  });
  require(!v.name.empty(), what + " 没有名字");
  // From here on messages carry the value's name, which is why the name is required first.
  const std::string named = what + " " + shown(v.name);
  require(type.has_value(), named + " 没有类型");
  std::optional<Bytes> tensor;
  std::set<uint32_t> seen_type;
  fields(*type, named, [&](uint32_t field, uint32_t wire, WireReader& r) {
    switch (field) {
      case 1: once(seen_type, field, named); tensor = read_bytes(r, wire, named); break;
      case 6: read_bytes(r, wire, named); break;  // denotation
      default: fail(named + " 不是张量");
    }
    return true;
  });
  require(tensor.has_value(), named + " 不是张量");
  std::optional<Bytes> shape;
  std::set<uint32_t> seen_tensor;
  fields(*tensor, named, [&](uint32_t field, uint32_t wire, WireReader& r) {
    switch (field) {
      case 1: once(seen_tensor, field, named); v.elem_type = int(read_int(r, wire, named)); break;
      case 2: once(seen_tensor, field, named); shape = read_bytes(r, wire, named); break;
      default: fail(named + " 含有不支持的字段 " + std::to_string(field));
    }
    return true;
  });
  // A missing shape is accepted and leaves dims empty. The first graph input still fails later,
  // since check_graph wants four dims there.
  if (!shape) return v;
  fields(*shape, named, [&](uint32_t field, uint32_t wire, WireReader& r) {
    require(field == 1, named + " 的形状含有不支持的字段");
    // Remains -1 when the dimension has no number, whether it carries a symbolic name or nothing.
    int64_t size = -1;
    std::set<uint32_t> seen_dim;
    fields(read_bytes(r, wire, named), named, [&](uint32_t f, uint32_t w, WireReader& dr) {
      switch (f) {
        case 1:
          once(seen_dim, f, named);
          size = read_int(dr, w, named);
          // Zero and negative sizes in the file are refused, so a -1 in dims can come only from
          // the default above.
          require(size >= 1 && size <= 65536, named + " 的维度 " + std::to_string(size) + " 超出范围");
          break;
        case 2:
        // Read for its form and length limit; the text itself is dropped.
        case 3: read_text(dr, w, named); break;  // a symbolic name, a denotation
        default: fail(named + " 的维度含有不支持的字段");
      }
      return true;
    });
    v.dims.push_back(size);
    require(v.dims.size() <= kMaxRank, named + " 的维数过多");
    return true;
  });
  return v;
}

// ---------------------------------------------------------------- nodes

struct Attribute {
  int type = 0;
  // Needed because the default values cannot show whether a field came: i == 0 may be a stored
  // zero or nothing at all.
  std::set<uint32_t> present;  // the value fields that came
  float f = 0;
  int64_t i = 0;
  std::string s;
  std::optional<Tensor> t;
  std::vector<int64_t> ints;
  std::vector<float> floats;
};

struct Node {
  std::string op, name, domain;
  std::vector<std::string> inputs, outputs;
  std::map<std::string, Attribute> attributes;
  std::string what;  // how messages name it
};

// AttributeProto.AttributeType and the field that carries each kind.
constexpr std::pair<int, uint32_t> kAttributeFields[] = {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {6, 7}, {7, 8}};

std::pair<std::string, Attribute> read_attribute(Bytes message, const std::string& what) {
  std::string name;
  Attribute a;
  std::set<uint32_t> seen;
  fields(message, what, [&](uint32_t field, uint32_t wire, WireReader& r) {
    switch (field) {
      case 1: once(seen, field, what); name = read_text(r, wire, what); break;
      case 20: once(seen, field, what); a.type = int(read_int(r, wire, what)); break;
      case 2: {
        once(seen, field, what);
        uint32_t bits = 0;
        require(wire == 5 && r.fixed32(bits), what + " 的编码无效");
        a.f = as_float(bits);
        break;
      }
      case 3: once(seen, field, what); a.i = read_int(r, wire, what); break;
      case 4: once(seen, field, what); a.s = read_text(r, wire, what); break;
      case 5: once(seen, field, what); a.t = read_tensor(read_bytes(r, wire, what), what + " 的张量"); break;
      case 7: read_floats(r, wire, a.floats, what); break;
      case 8: read_ints(r, wire, a.ints, what); break;
      case 13: read_bytes(r, wire, what); break;  // doc_string
      default: fail(what + " 含有不支持的属性字段 " + std::to_string(field));  // graphs, strings, sparse tensors
    }
    // Fields 2 to 8 hold values; the name, type and doc string do not count. An empty packed list
    // still marks its field as present.
    if (field >= 2 && field <= 8) a.present.insert(field);
    return true;
  });
  require(!name.empty(), what + " 有无名属性");
  uint32_t carrier = 0;
  // Finds the one field that may carry the declared kind: type 7, a list of integers, belongs in
  // field 8. carrier stays 0 for a kind outside the table.
  for (auto [type, field] : kAttributeFields)
    if (type == a.type) carrier = field;
  require(carrier != 0, what + " 的属性 " + shown(name) + " 类型不受支持");
  // Exactly the field of its kind (a list may be empty).
  const bool list = a.type == 6 || a.type == 7;
  // Type 2 with field 3 passes, and type 2 with no value field fails. Type 7 with no value field
  // is an empty list and passes. The size test comes first, so the set holds exactly one element
  // when its first is compared.
  require(a.present.size() <= 1 && (a.present.empty() ? list : *a.present.begin() == carrier),
          what + " 的属性 " + shown(name) + " 与其类型不符");
  return {name, a};
}

Node read_node(Bytes message, size_t index) {
  Node n;
  // A provisional label by position, used for faults found before the node's own name and operator
  // are known.
  n.what = "节点 #" + std::to_string(index);
  std::set<uint32_t> seen;
  // Held back until the whole node is read, because the name and operator may follow the
  // attributes and their messages should use the final label.
  std::vector<Bytes> attributes;
  fields(message, n.what, [&](uint32_t field, uint32_t wire, WireReader& r) {
    switch (field) {
      case 1: n.inputs.push_back(read_text(r, wire, n.what)); break;
      case 2: n.outputs.push_back(read_text(r, wire, n.what)); break;
      case 3: once(seen, field, n.what); n.name = read_text(r, wire, n.what); break;
      case 4: once(seen, field, n.what); n.op = read_text(r, wire, n.what); break;
      case 5: attributes.push_back(read_bytes(r, wire, n.what)); break;
      case 6: read_bytes(r, wire, n.what); break;  // doc_string
      case 7: once(seen, field, n.what); n.domain = read_text(r, wire, n.what); break;
      default: fail(n.what + " 含有不支持的字段 " + std::to_string(field));
    }
    // Runs after each field, so the lists stop growing as soon as one passes its limit.
    require(n.inputs.size() <= 256 && n.outputs.size() <= 16 && attributes.size() <= 64, n.what + " 的输入输出过多");
    return true;
  });
  // An unnamed Relu at index 7 is labelled 节点 #7（Relu）. Both parts go through shown, since they
  // come from the file.
  n.what = "节点 " + shown(n.name.empty() ? "#" + std::to_string(index) : n.name) + "（" + shown(n.op) + "）";
  // The empty domain and ai.onnx both mean ONNX's standard operators, so the operator name alone
  // can be used to choose the rules.
  require(n.domain.empty() || n.domain == "ai.onnx", n.what + " 的算子域不受支持");
  for (const Bytes& a : attributes) {
    auto [name, attribute] = read_attribute(a, n.what);
    // emplace reports false for a name already in the map. It copies the key, so name is still
    // usable in the message.
    require(n.attributes.emplace(name, std::move(attribute)).second, n.what + " 的属性 " + shown(name) + " 重复");
  }
  return n;
}

// ---------------------------------------------------------------- the graph

class GraphCheck {
 public:
  // Takes the tensor by value and moves it into the map. The key is copied from t.name before the
  // value is moved.
  void initializer(Tensor t) {
    require(!t.name.empty(), "有无名的常量张量");
    define(t.name);
    constants_.emplace(t.name, std::move(t));
  }
  // Runs after the initializers, since it recognises a repeated one by looking it up there.
  void graph_input(const Value& v) {
    if (constants_.count(v.name)) return;  // an old-style listing of an initializer
    require(v.elem_type == kFloat, "图输入 " + shown(v.name) + " 不是浮点张量");
    define(v.name);
    inputs_.insert(v.name);
  }
  void node(const Node& n);
  // The output must be a feature map that some node computed: constants, the input itself, and
  // lists or scalars of sizes are refused.
  void graph_output(const std::string& name) {
    require(defined_.count(name) && !constants_.count(name) && !inputs_.count(name) && kind(name) == Kind::Picture,
            "图输出 " + shown(name) + " 不是由节点算出的图像");
  }
  size_t input_count() const { return inputs_.size(); }

 private:
  // Initializers, inputs and node outputs share one set of names, so a name has a single source.
  // This is what lets kind look through the containers without meeting a name in two of them.
  void define(const std::string& name) { require(defined_.insert(name).second, "名字 " + shown(name) + " 被重复定义"); }
  // The reference points into constants_ and stays valid while more constants are added, as
  // std::map does not move its elements.
  const Tensor& constant(const Node& n, size_t input, const char* role) const {
    require(input < n.inputs.size(), n.what + " 缺少" + role);
    auto it = constants_.find(n.inputs[input]);
    require(it != constants_.end(), n.what + " 的" + role + "不是常量");
    return it->second;
  }
  // Called first in each operator's branch, so later code may index the inputs that lo guarantees,
  // and the single output.
  void arity(const Node& n, size_t lo, size_t hi, size_t outputs) const {
    require(n.inputs.size() >= lo && n.inputs.size() <= hi, n.what + " 的输入个数不对");
    require(n.outputs.size() == outputs, n.what + " 的输出个数不对");
  }
  // Refuses an unknown attribute instead of ignoring it, as it could change what the operator
  // computes.
  void only(const Node& n, std::initializer_list<std::string_view> names) const {
    for (const auto& [name, a] : n.attributes) {
      bool known = false;
      for (auto k : names) known = known || k == name;
      require(known, n.what + " 含有不支持的属性 " + shown(name));
    }
  }
  // Returns null for an absent attribute and throws for one of the wrong type, so callers need to
  // handle just absence. The pointer refers into n.
  const Attribute* find(const Node& n, std::string_view name, int type) const {
    auto it = n.attributes.find(std::string(name));
    if (it == n.attributes.end()) return nullptr;
    require(it->second.type == type, n.what + " 的属性 " + std::string(name) + " 类型不对");
    return &it->second;
  }
  int64_t integer(const Node& n, std::string_view name, int64_t lo, int64_t hi, std::optional<int64_t> fallback) const {
    const Attribute* a = find(n, name, 2);
    // Passing no fallback makes the attribute mandatory. A fallback goes through the same range
    // test as a stored value.
    require(a || fallback, n.what + " 缺少属性 " + std::string(name));
    const int64_t v = a ? a->i : *fallback;
    require(v >= lo && v <= hi, n.what + " 的属性 " + std::string(name) + " 超出范围");
    return v;
  }
  // A list of `count` integers in [lo, hi]; empty when absent and not required.
  std::vector<int64_t> integers(const Node& n, std::string_view name, size_t count, int64_t lo, int64_t hi,
                                bool required = false) const {
    const Attribute* a = find(n, name, 7);
    require(a || !required, n.what + " 缺少属性 " + std::string(name));
    if (!a) return {};
    require(count == 0 ? !a->ints.empty() && a->ints.size() <= kMaxRank : a->ints.size() == count,
            n.what + " 的属性 " + std::string(name) + " 个数不对");
    for (int64_t v : a->ints) require(v >= lo && v <= hi, n.what + " 的属性 " + std::string(name) + " 超出范围");
    return a->ints;
  }
  void text(const Node& n, std::string_view name, std::initializer_list<std::string_view> allowed) const {
    const Attribute* a = find(n, name, 3);
    // Absence is accepted, leaving the operator's default in force.
    if (!a) return;
    bool ok = false;
    for (auto t : allowed) ok = ok || t == a->s;
    require(ok, n.what + " 的属性 " + std::string(name) + " 不受支持");
  }
  void real(const Node& n, std::string_view name) const {
    const Attribute* a = find(n, name, 1);
    require(!a || std::isfinite(a->f), n.what + " 的属性 " + std::string(name) + " 不是有限数");
  }
  // An integer constant of 1 to 4 values, each in [lo, hi].
  const Tensor& index_list(const Node& n, size_t input, const char* role, int64_t lo, int64_t hi) const {
    const Tensor& t = constant(n, input, role);
    // Allows a scalar as well as a list, which Gather uses to tell one index from several. At most
    // four values also means that t.ints was filled completely, so the range loop misses none.
    require((t.type == kInt64 || t.type == kInt32) && t.dims.size() <= 1 && t.count >= 1 && t.count <= kMaxRank,
            n.what + " 的" + role + "形状不对");
    for (int64_t v : t.ints) require(v >= lo && v <= hi, n.what + " 的" + role + "超出范围");
    return t;
  }

  // What a value is, as far as the layout's operators care: the picture's
  // feature maps (4-D), an integer scalar or list of sizes (the resize's
  // arithmetic on shapes), or another constant (weights, roi, scales).
  enum class Kind { Picture, Scalar, List, Other };
  static Kind kind_of_constant(const Tensor& t) {
    // A constant is never a Picture, so wherever one is expected a constant is refused without a
    // separate test.
    if (t.type == kFloat || t.dims.size() > 1) return Kind::Other;
    return t.dims.empty() ? Kind::Scalar : Kind::List;
  }
  Kind kind(const std::string& name) const {
    if (inputs_.count(name)) return Kind::Picture;
    if (auto c = constants_.find(name); c != constants_.end()) return kind_of_constant(c->second);
    auto it = kinds_.find(name);
    // A name that was never recorded counts as Other, which matches no operator's expected kind.
    return it == kinds_.end() ? Kind::Other : it->second;
  }
  void expect(const Node& n, size_t input, Kind want) const {
    // The index is tested before the input is read, so a missing input gives the same fault as one
    // of the wrong kind.
    require(input < n.inputs.size() && kind(n.inputs[input]) == want, n.what + " 的输入种类不对");
  }

  // defined_ is the union of the names in inputs_, constants_ and kinds_; whatever adds to one of
  // those must call define first.
  std::set<std::string> defined_, inputs_;
  std::map<std::string, Tensor> constants_;
  std::map<std::string, Kind> kinds_;  // of node outputs
};

void GraphCheck::node(const Node& n) {
  // Every input defined before it is used; the resize may leave an optional one blank.
  for (size_t i = 0; i < n.inputs.size(); ++i) {
    // Blank names are let through here, and the Resize branch then decides which of them may
    // really be blank. Input 0 must always name a value.
    if (n.inputs[i].empty() && n.op == "Resize" && i > 0) continue;
    require(defined_.count(n.inputs[i]), n.what + " 的输入 " + shown(n.inputs[i]) + " 未定义");
  }
  const std::string& op = n.op;
  // The kind of the result, recorded after the branches. Feature maps are the common case, and
  // branches with another result overwrite it.
  Kind out = Kind::Picture;
  if (op == "Conv") {
    arity(n, 2, 3, 1);
    expect(n, 0, Kind::Picture);
    only(n, {"auto_pad", "dilations", "group", "kernel_shape", "pads", "strides"});
    require(!constants_.count(n.inputs[0]), n.what + " 的输入是常量");
    const Tensor& w = constant(n, 1, "权重");
    require(w.type == kFloat && w.dims.size() == 4, n.what + " 的权重形状不对");
    for (size_t i = 0; i < 4; ++i)
      require(w.dims[i] >= 1 && w.dims[i] <= (i < 2 ? 4096 : 31), n.what + " 的权重形状超出范围");
    const auto kernel = integers(n, "kernel_shape", 2, 1, 31);
    // Weights of 64 x 3 x 7 x 7 ask for a kernel_shape of 7, 7; without the attribute the kernel
    // follows from the weights.
    require(kernel.empty() || (kernel[0] == w.dims[2] && kernel[1] == w.dims[3]), n.what + " 的卷积核与权重不符");
    integers(n, "strides", 2, 1, 16);
    integers(n, "dilations", 2, 1, 64);
    integers(n, "pads", 4, 0, 64);
    const int64_t group = integer(n, "group", 1, 4096, 1);
    // Dimension 0 of the weights is the output channel count: 64 channels split into 32 groups,
    // but 48 groups leave a remainder of 16 and fail.
    require(w.dims[0] % group == 0, n.what + " 的分组数不整除输出通道");
    // NOTSET means that the explicit pads apply, so the bounds on pads above cover the padding
    // really used.
    text(n, "auto_pad", {"NOTSET"});
    if (n.inputs.size() == 3) {
      const Tensor& b = constant(n, 2, "偏置");
      // One bias value per output channel.
      require(b.type == kFloat && b.dims.size() == 1 && b.dims[0] == w.dims[0], n.what + " 的偏置形状不对");
    }
  } else if (op == "Relu" || op == "Sigmoid" || op == "Shape") {
    arity(n, 1, 1, 1);
    only(n, {});
    expect(n, 0, Kind::Picture);
    // Shape turns a picture into its list of sizes, the starting point of the arithmetic that may
    // feed a Resize.
    if (op == "Shape") out = Kind::List;
  } else if (op == "Add") {
    arity(n, 2, 2, 1);
    only(n, {});
    expect(n, 0, Kind::Picture);
    expect(n, 1, Kind::Picture);
  } else if (op == "MaxPool") {
    arity(n, 1, 1, 1);
    only(n, {"auto_pad", "ceil_mode", "dilations", "kernel_shape", "pads", "storage_order", "strides"});
    expect(n, 0, Kind::Picture);
    // Required, so the vector has two entries and the pads bound can index it.
    const auto kernel = integers(n, "kernel_shape", 2, 1, 16, true);
    integers(n, "strides", 2, 1, 16);
    // Padding stays below the smaller kernel side, so no window lies wholly in the padding: a 3 x
    // 3 kernel allows pads of 0 to 2.
    integers(n, "pads", 4, 0, std::min(kernel[0], kernel[1]) - 1);
    integers(n, "dilations", 2, 1, 1);
    integer(n, "ceil_mode", 0, 1, 0);
    integer(n, "storage_order", 0, 0, 0);
    text(n, "auto_pad", {"NOTSET"});
  } else if (op == "Concat") {
    arity(n, 1, 64, 1);
    only(n, {"axis"});
    // Feature maps join along a channel or spatial axis, lists of sizes end to end.
    out = kind(n.inputs[0]);
    require(out == Kind::Picture || out == Kind::List, n.what + " 的输入种类不对");
    for (size_t i = 0; i < n.inputs.size(); ++i) expect(n, i, out);
    if (out == Kind::Picture)
      integer(n, "axis", 1, 3, std::nullopt);
    else
      integer(n, "axis", 0, 0, std::nullopt);
  } else if (op == "Gather") {
    arity(n, 2, 2, 1);
    only(n, {"axis"});
    integer(n, "axis", 0, 0, 0);
    expect(n, 0, Kind::List);
    // The range -4 to 3 covers the positions of a four-entry shape, counted from either end.
    const Tensor& index = index_list(n, 1, "下标", -4, 3);
    // A scalar index picks one size and yields a Scalar; a list of indices yields a List, even
    // with one entry.
    out = index.dims.empty() ? Kind::Scalar : Kind::List;
  } else if (op == "Unsqueeze") {
    arity(n, 1, 1, 1);
    only(n, {"axes"});
    // The axes are read as an attribute, their form in operator sets 11 and 12; set 13 moved them
    // to an input.
    integers(n, "axes", 1, 0, 0, true);  // a scalar becomes a list of one
    expect(n, 0, Kind::Scalar);
    out = Kind::List;
  } else if (op == "Slice") {
    arity(n, 3, 5, 1);
    only(n, {});
    expect(n, 0, Kind::List);
    out = Kind::List;
    const Tensor& starts = index_list(n, 1, "起点", -kMaxDim, kMaxDim);
    const Tensor& ends = constant(n, 2, "终点");
    // Unlike the starts, the ends have no bound on their values: ONNX clamps an end beyond the
    // list, and a very large number is the usual way to say "to the end".
    require((ends.type == kInt64 || ends.type == kInt32) && ends.dims.size() == 1 && ends.count == starts.count,
            n.what + " 的终点形状不对");
    if (n.inputs.size() >= 4) require(index_list(n, 3, "轴", -4, 3).count == starts.count, n.what + " 的轴个数不对");
    if (n.inputs.size() == 5) {
      // Steps may be given but must all be 1, so a slice is a plain run of entries.
      const Tensor& steps = index_list(n, 4, "步长", 1, 1);
      require(steps.count == starts.count, n.what + " 的步长个数不对");
    }
  } else if (op == "Cast") {
    arity(n, 1, 1, 1);
    only(n, {"to"});
    const int64_t to = integer(n, "to", kFloat, kInt64, std::nullopt);
    // The range test above still admits the numbers between float and int64; this leaves the two
    // integer types. The cast changes the type but not the kind.
    require(to == kInt32 || to == kInt64, n.what + " 的目标类型不受支持");
    out = kind(n.inputs[0]);
    require(out == Kind::Scalar || out == Kind::List, n.what + " 的输入种类不对");
  } else if (op == "Resize") {
    arity(n, 3, 4, 1);
    expect(n, 0, Kind::Picture);
    only(n, {"coordinate_transformation_mode", "cubic_coeff_a", "exclude_outside", "extrapolation_value", "mode",
             "nearest_mode"});
    text(n, "coordinate_transformation_mode", {"half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric"});
    text(n, "mode", {"nearest", "linear"});
    text(n, "nearest_mode", {"round_prefer_floor", "round_prefer_ceil", "floor", "ceil"});
    real(n, "cubic_coeff_a");
    real(n, "extrapolation_value");
    integer(n, "exclude_outside", 0, 1, 0);
    if (!n.inputs[1].empty()) {
      const Tensor& roi = constant(n, 1, "区域");
      // Either the empty list or eight numbers: a start and an end for each of the four axes.
      require(roi.type == kFloat && roi.dims.size() == 1 && (roi.count == 0 || roi.count == 8), n.what + " 的区域形状不对");
    }
    // The fourth input may be missing or blank; both mean that no sizes are given.
    const bool has_sizes = n.inputs.size() == 4 && !n.inputs[3].empty();
    if (!n.inputs[2].empty()) {
      const Tensor& scales = constant(n, 2, "缩放");
      require(scales.type == kFloat && scales.dims.size() == 1 && (scales.count == 0 || scales.count == 4),
              n.what + " 的缩放形状不对");
      // Four scales without sizes pass, and so does an empty scales list with sizes. Both together
      // fail, as does neither.
      require((scales.count == 4) != has_sizes, n.what + " 的缩放与尺寸只能给一个");
      // The finiteness test refuses NaN and infinity; the bounds keep one resize to at most 64
      // times along an axis. An empty list skips the loop.
      for (float s : scales.floats) require(std::isfinite(s) && s > 0 && s <= 64, n.what + " 的缩放超出范围");
    } else {
      require(has_sizes, n.what + " 没有目标尺寸");
    }
    if (has_sizes) {
      // A constant integer list would also count as a List, so it has to be refused separately;
      // the sizes must come from nodes.
      require(!constants_.count(n.inputs[3]), n.what + " 的尺寸不能是常量");
      expect(n, 3, Kind::List);
    }
  } else if (op == "Constant") {
    arity(n, 0, 0, 1);
    only(n, {"value"});
    const Attribute* a = find(n, "value", 4);
    require(a && a->t, n.what + " 缺少数值");
    Tensor t = *a->t;
    // The tensor takes the output's name, whatever name it carried itself, because later nodes
    // look it up by that.
    t.name = n.outputs[0];
    require(!t.name.empty(), n.what + " 的输出没有名字");
    define(t.name);
    constants_.emplace(t.name, std::move(t));
    // Leaves before the common loop below, which would define the same name a second time and
    // record it as a Picture.
    return;
  } else {
    fail(n.what + " 的算子不受支持");
  }
  for (const auto& name : n.outputs) {
    require(!name.empty(), n.what + " 的输出没有名字");
    // Outputs are defined after all inputs were checked, so a node cannot use its own result.
    define(name);
    kinds_[name] = out;
  }
}

void check_graph(Bytes graph) {
  // The parts are sorted into lists first, because the file may store them in another order than
  // the one the checks need.
  std::vector<Bytes> nodes, initializers, inputs, outputs, value_infos;
  std::set<uint32_t> seen;
  fields(graph, "计算图", [&](uint32_t field, uint32_t wire, WireReader& r) {
    switch (field) {
      case 1: nodes.push_back(read_bytes(r, wire, "计算图")); break;
      case 2: once(seen, field, "计算图"); read_text(r, wire, "计算图"); break;
      case 5: initializers.push_back(read_bytes(r, wire, "计算图")); break;
      case 10: read_bytes(r, wire, "计算图"); break;  // doc_string
      case 11: inputs.push_back(read_bytes(r, wire, "计算图")); break;
      case 12: outputs.push_back(read_bytes(r, wire, "计算图")); break;
      case 13: value_infos.push_back(read_bytes(r, wire, "计算图")); break;
      default: fail("计算图含有不支持的字段 " + std::to_string(field));  // sparse and quantised parts
    }
    // Tested after each field, so an oversized graph is given up while it is being split and
    // before its parts are decoded.
    require(nodes.size() <= kMaxNodes && initializers.size() + inputs.size() + outputs.size() + value_infos.size() <=
                                             kMaxValues,
            "计算图过大");
    return true;
  });
  GraphCheck check;
  for (size_t i = 0; i < initializers.size(); ++i)
    check.initializer(read_tensor(initializers[i], "常量张量 #" + std::to_string(i)));
  require(!inputs.empty(), "计算图没有输入");
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Inputs that repeat an initializer may carry any type; the picture's input must be 1 x 3 x 320 x 320 floats.
    const Value v = read_value(inputs[i], "图输入");
    check.graph_input(v);
    if (i == 0) {
      // The batch size may be 1 or symbolic (-1); channels, height and width must be given as
      // numbers.
      require(v.dims.size() == 4 && (v.dims[0] == 1 || v.dims[0] < 0) && v.dims[1] == 3 && v.dims[2] == 320 &&
                  v.dims[3] == 320,
              "图输入 " + shown(v.name) + " 的形状不是 1×3×320×320");
    }
  }
  // Listed initializers were not counted, so this counts the real picture inputs.
  require(check.input_count() == 1, "计算图应当只有一个图片输入");
  // File order is kept on purpose: a node may use just what came before it, which also rules out
  // cycles.
  for (size_t i = 0; i < nodes.size(); ++i) check.node(read_node(nodes[i], i));
  require(!outputs.empty() && outputs.size() <= 16, "计算图的输出个数不对");
  for (Bytes o : outputs) {
    const Value v = read_value(o, "图输出");
    require(v.elem_type == kFloat, "图输出 " + shown(v.name) + " 不是浮点张量");
    check.graph_output(v.name);
  }
  // Read for form alone: the results are dropped and the names are not compared with the graph.
  for (Bytes v : value_infos) read_value(v, "中间值");
}

void check_model(Bytes onnx) {
  std::optional<Bytes> graph;
  std::vector<Bytes> opsets;
  std::set<uint32_t> seen;
  fields(onnx, "模型文件", [&](uint32_t field, uint32_t wire, WireReader& r) {
    switch (field) {
      case 1: {
        once(seen, field, "模型文件");
        const int64_t ir = read_int(r, wire, "模型文件");
        // Reading goes on after this test; the graph is merely remembered here and checked once
        // the operator set is known to fit.
        require(ir >= 3 && ir <= 9, "模型的 IR 版本 " + std::to_string(ir) + " 不受支持");
        break;
      }
      case 2:
      case 3:
      case 4:
      case 6: once(seen, field, "模型文件"); read_text(r, wire, "模型文件"); break;
      case 5: once(seen, field, "模型文件"); read_int(r, wire, "模型文件"); break;
      case 7: once(seen, field, "模型文件"); graph = read_bytes(r, wire, "模型文件"); break;
      case 8: opsets.push_back(read_bytes(r, wire, "模型文件")); break;
      case 14: read_bytes(r, wire, "模型文件"); break;  // metadata
      default: fail("模型文件含有不支持的字段 " + std::to_string(field));
    }
    require(opsets.size() <= 16, "模型的算子集过多");
    return true;
  });
  require(graph.has_value(), "模型文件缺少计算图");
  bool default_domain = false;
  for (Bytes o : opsets) {
    std::string domain;
    int64_t version = 0;
    std::set<uint32_t> seen_opset;
    fields(o, "算子集", [&](uint32_t field, uint32_t wire, WireReader& r) {
      switch (field) {
        case 1: once(seen_opset, field, "算子集"); domain = read_text(r, wire, "算子集"); break;
        case 2: once(seen_opset, field, "算子集"); version = read_int(r, wire, "算子集"); break;
        default: fail("算子集含有不支持的字段");
      }
      return true;
    });
    require(domain.empty() || domain == "ai.onnx", "模型使用了不支持的算子域 " + shown(domain));
    require(!default_domain, "模型的算子集重复");
    // version stays 0 when the field is missing and fails here. The operator rules in GraphCheck
    // assume these versions, for instance Slice bounds as inputs and Unsqueeze axes as an
    // attribute, so widening the range means revisiting them.
    require(version >= 11 && version <= 12, "模型的算子集版本 " + std::to_string(version) + " 不受支持");
    // A second entry fails the test above, even when one names the empty domain and the other
    // ai.onnx, because both mean the same set.
    default_domain = true;
  }
  require(default_domain, "模型没有声明算子集");
  check_graph(*graph);
}

}  // namespace

// Fault does not derive from std::exception, so it needs its own handler; the second one turns
// library errors such as a failed allocation into the same kind of failure.
Status check_model_structure(std::span<const uint8_t> onnx) {
  try {
    check_model(onnx);
    return Status::success();
  } catch (const Fault& f) {
    return Status::failure("模型结构无效：" + f.text);
  } catch (const std::exception& e) {
    return Status::failure(std::string("模型结构无效：") + e.what());
  }
}

}  // namespace kelvora::background_removal
