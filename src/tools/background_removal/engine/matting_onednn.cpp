#include "tools/background_removal/engine/matting_onednn.hpp"

#include <omp.h>

#include <oneapi/dnnl/dnnl.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn/all_layers.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "core/parallel.hpp"
#include "platform/cpu_load.hpp"
#include "tools/background_removal/engine/onnx_wire.hpp"

namespace kelvora::background_removal::matting {

namespace {

namespace dn = dnnl;
using Dims = dn::memory::dims;
using Tag = dn::memory::format_tag;
using Type = dn::memory::data_type;
using onnx_wire::WireReader;
using onnx_wire::each_field;

// A layer or setting the runner does not reproduce: the network stays with OpenCV.
struct Unsupported : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------- the file's own node settings

// What OpenCV keeps to itself of a node: its operator and a resize's modes.
struct NodeInfo {
  std::string op;
  std::string mode = "nearest";               // ONNX's default
  std::string coordinates = "half_pixel";     // ONNX's default
};

// ONNX field numbers read here.
constexpr uint32_t kModelGraph = 7, kGraphNode = 1;
constexpr uint32_t kNodeOutput = 2, kNodeName = 3, kNodeOp = 4, kNodeAttribute = 5;
constexpr uint32_t kAttributeName = 1, kAttributeText = 4;

// Every node by the names OpenCV's importer may give its layer: the node's
// name behind "onnx_node!", or without a name its first output behind
// "onnx_node_output_0!" (and both bare, as the importer's older naming has them).
std::map<std::string, NodeInfo> read_nodes(std::span<const uint8_t> onnx) {
  std::map<std::string, NodeInfo> nodes;
  auto graph = onnx_wire::first_message(onnx, kModelGraph);
  if (!graph) return nodes;
  each_field(*graph, [&](uint32_t field, uint32_t wire, WireReader& r) {
    if (field != kGraphNode || wire != 2) return r.skip(wire);
    std::span<const uint8_t> node;
    if (!r.bytes(node)) return false;
    NodeInfo info;
    std::string name, first_output;
    bool have_output = false;
    each_field(node, [&](uint32_t f, uint32_t w, WireReader& nr) {
      if (w != 2) return nr.skip(w);
      std::span<const uint8_t> s;
      if (!nr.bytes(s)) return false;
      if (f == kNodeOutput && !have_output) {
        first_output.assign(s.begin(), s.end());
        have_output = true;
      } else if (f == kNodeName) {
        name.assign(s.begin(), s.end());
      } else if (f == kNodeOp) {
        info.op.assign(s.begin(), s.end());
      } else if (f == kNodeAttribute) {
        std::string key, value;
        each_field(s, [&](uint32_t af, uint32_t aw, WireReader& ar) {
          if (aw != 2 || (af != kAttributeName && af != kAttributeText)) return ar.skip(aw);
          std::span<const uint8_t> v;
          if (!ar.bytes(v)) return false;
          (af == kAttributeName ? key : value).assign(v.begin(), v.end());
          return true;
        });
        if (key == "mode") info.mode = value;
        else if (key == "coordinate_transformation_mode") info.coordinates = value;
      }
      return true;
    });
    if (!name.empty()) {
      nodes["onnx_node!" + name] = info;
      nodes[name] = info;
    } else if (!first_output.empty()) {
      nodes["onnx_node_output_0!" + first_output] = info;
      nodes[first_output] = info;
    }
    return true;
  });
  return nodes;
}

// ---------------------------------------------------------------- the graph

enum class Op { input, conv, pool, resize, concat, add, activation };
enum class Act { none, relu, sigmoid };

struct Node {
  Op op = Op::input;
  std::string name;
  std::vector<int> inputs;  // earlier nodes
  Dims shape;               // N C H W of the output
  // convolution and pooling
  Dims kernel, strides, dilates, pad_l, pad_r;
  Act act = Act::none;
  int sum_from = -1;  // a convolution whose result (after its activation) is added to this earlier node's
  cv::Mat weights, bias;  // the network's blobs, until the first plan has packed them
  dn::memory packed;      // the weights in the first plan's layout
  dn::memory bias_memory;
};

Dims dims_of(const cv::dnn::MatShape& s) {
  if (s.size() != 4) throw Unsupported("形状不是四维");
  return {s[0], s[1], s[2], s[3]};
}

dn::memory::desc plain(const Dims& d) { return dn::memory::desc(d, Type::f32, Tag::nchw); }
dn::memory::desc any(const Dims& d) { return dn::memory::desc(d, Type::f32, Tag::any); }

// The layout a plan asks its primitives to write: channels in blocks of as
// many floats as one vector register holds (16 with AVX-512, 8 below). In it
// the parts of a join lie one after another in the join's memory when each
// fills whole blocks, so their producers write there and nothing is copied.
// Left to choose, oneDNN picks these blocks below AVX-512 but channels-last
// with it, where the parts' channels alternate pixel by pixel and a producer
// could only write the join through strides that no kernel of oneDNN's
// takes (oneDNN 2.6 hands such views to its reference loops). Measured on
// AVX-512 (the full-width U²-Net, one thread, CPU time of a pass), the
// blocked kernels with the joins in place and channels-last with its 51
// joins copied came to the same, about 0.87 s. A primitive that has no
// kernel of its own for the blocks is asked again with the layout left to it.
Tag blocked_layout() {
  const auto isa = unsigned(dn::get_effective_cpu_isa());
  const auto has = [&](dn::cpu_isa set) { return (isa & unsigned(set)) == unsigned(set); };
  return has(dn::cpu_isa::avx512_core) || has(dn::cpu_isa::avx512_mic) ? Tag::nChw16c : Tag::nChw8c;
}

dn::algorithm eltwise_of(Act a) {
  return a == Act::relu ? dn::algorithm::eltwise_relu : dn::algorithm::eltwise_logistic;
}

// The padding after the data that gives OpenCV's output length (ceil mode included).
dn::memory::dim trailing_pad(int64_t in, int64_t out, int64_t kernel, int64_t stride, int64_t dilation, int64_t lead) {
  return (out - 1) * stride + (kernel - 1) * dilation + 1 - in - lead;
}

// ---------------------------------------------------------------- plans

// One pass made ready for one thread count: the primitives in order with
// their arguments bound to the activation buffers.
struct Plan {
  struct Step {
    dn::primitive primitive;
    std::unordered_map<int, dn::memory> args;
    std::string what;
  };
  int threads = 0;
  std::vector<Step> steps;
  dn::memory input, output;  // plain; their data are the caller's blob and the result, set per pass
  // The memories over the network's shared buffers, with the buffer each
  // lies on (kScratch: the scratch buffer), bound again when a later plan
  // made a buffer larger.
  static constexpr int kScratch = -1;
  struct OnBuffer {
    dn::memory memory;
    int buffer = 0;
    size_t offset = 0;  // bytes into the buffer: a part of a concatenation's result
  };
  std::vector<OnBuffer> on_buffers;
  uint64_t bound_to = 0;            // the buffers' generation the memories point into
  std::vector<dn::memory> weights;  // repacked for this plan where its layout differs from the first
};

// Buffers every plan of a network works in: passes run one at a time, so the
// plans for other thread counts need no memory of their own.
class SharedBuffers {
 public:
  // Each buffer at least as large as asked; a buffer that has to grow moves,
  // and the generation changes so that plans bound before bind again.
  void provide(const std::vector<size_t>& sizes, size_t scratch_bytes) {
    if (buffers_.size() < sizes.size()) buffers_.resize(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) grow(buffers_[i], sizes[i]);
    grow(scratch_, scratch_bytes);
  }
  void* at(int index, size_t offset) const {
    return reinterpret_cast<char*>((index == Plan::kScratch ? scratch_ : buffers_[size_t(index)]).data.get()) +
           offset;
  }
  uint64_t generation() const { return generation_; }
  void bind(Plan& plan) const {
    if (plan.bound_to == generation_) return;
    for (auto& b : plan.on_buffers) b.memory.set_data_handle(at(b.buffer, b.offset));
    plan.bound_to = generation_;
  }

 private:
  struct Buffer {
    std::unique_ptr<float, decltype(&std::free)> data{nullptr, &std::free};
    size_t bytes = 0;
  };
  void grow(Buffer& b, size_t bytes) {
    if (bytes == 0 || b.bytes >= bytes) return;
    const size_t rounded = (std::max<size_t>(bytes, 64) + 63) / 64 * 64;
    void* p = std::aligned_alloc(64, rounded);
    if (!p) throw std::bad_alloc();
    b.data.reset(static_cast<float*>(p));
    b.bytes = rounded;
    ++generation_;
  }
  std::vector<Buffer> buffers_;
  Buffer scratch_;
  uint64_t generation_ = 1;
};

// Activation buffers given out by liveness: a value's buffer returns to the
// pool after its last reader, and the next value takes the smallest free one
// that fits (or grows the largest free one).
class BufferPool {
 public:
  int take(size_t bytes) {
    int best = -1, largest = -1;
    for (int i = 0; i < int(slots_.size()); ++i) {
      if (busy_[size_t(i)]) continue;
      if (slots_[size_t(i)] >= bytes && (best < 0 || slots_[size_t(i)] < slots_[size_t(best)])) best = i;
      if (largest < 0 || slots_[size_t(i)] > slots_[size_t(largest)]) largest = i;
    }
    int slot = best >= 0 ? best : largest;
    if (slot < 0) {
      slot = int(slots_.size());
      slots_.push_back(0);
      busy_.push_back(false);
    }
    slots_[size_t(slot)] = std::max(slots_[size_t(slot)], bytes);
    busy_[size_t(slot)] = true;
    return slot;
  }
  void give_back(int slot) { busy_[size_t(slot)] = false; }
  const std::vector<size_t>& sizes() const { return slots_; }

 private:
  std::vector<size_t> slots_;
  std::vector<bool> busy_;
};

// Where a concatenation's part may lie inside its result, for a batch of
// one: at the bytes where channel `channel` starts, when the part has the
// result's layout with the channels outermost (plain, or blocked by channels
// with the part starting and ending on a block), so that its channels are one
// unbroken run of the result's memory. Nothing otherwise.
std::optional<size_t> channel_run(const dn::memory::desc& part, const dn::memory::desc& whole, int64_t channel) {
  const dnnl_memory_desc_t& p = part.data;
  const dnnl_memory_desc_t& w = whole.data;
  if (p.ndims != 4 || w.ndims != 4 || p.data_type != dnnl_f32 || w.data_type != dnnl_f32) return std::nullopt;
  if (p.format_kind != dnnl_blocked || w.format_kind != dnnl_blocked) return std::nullopt;
  if (p.dims[0] != 1 || w.dims[0] != 1 || p.dims[2] != w.dims[2] || p.dims[3] != w.dims[3]) return std::nullopt;
  if (p.offset0 != 0 || w.offset0 != 0 || p.extra.flags != 0 || w.extra.flags != 0) return std::nullopt;
  const auto& pb = p.format_desc.blocking;
  const auto& wb = w.format_desc.blocking;
  int64_t block = 1;
  if (pb.inner_nblks != wb.inner_nblks || pb.inner_nblks > 1) return std::nullopt;
  if (pb.inner_nblks == 1) {
    if (pb.inner_idxs[0] != 1 || wb.inner_idxs[0] != 1 || pb.inner_blks[0] != wb.inner_blks[0]) return std::nullopt;
    block = pb.inner_blks[0];
  }
  const int64_t h = p.dims[2], width = p.dims[3];
  if (p.dims[1] % block != 0 || channel % block != 0 || p.padded_dims[1] != p.dims[1] ||
      channel + p.dims[1] > w.dims[1])
    return std::nullopt;
  for (const dnnl_memory_desc_t* d : {&p, &w}) {
    const auto& s = d->format_desc.blocking.strides;
    if (s[1] != h * width * block || s[2] != width * block || s[3] != block) return std::nullopt;
  }
  return size_t(channel * h * width) * sizeof(float);
}

// Whether oneDNN chose its reference implementation (plain loops, no kernel of its own).
bool is_reference(const std::string& implementation) { return implementation.rfind("ref", 0) == 0; }

// "3x3 d2 64>32 at 320x320" for a convolution, the output's shape otherwise.
std::string summary(const Node& n, const Node& first_input) {
  const auto x = [](const Dims& d, size_t a, size_t b) { return std::to_string(d[a]) + "x" + std::to_string(d[b]); };
  if (n.op != Op::conv) return std::to_string(n.shape[1]) + "x" + x(n.shape, 2, 3);
  std::string text = x(n.kernel, 0, 1);
  if (n.dilates[0] > 0) text += " d" + std::to_string(n.dilates[0] + 1);
  return text + " " + std::to_string(first_input.shape[1]) + ">" + std::to_string(n.shape[1]) + " at " +
         x(n.shape, 2, 3);
}

// A result's layout as oneDNN's format tags name it ("nchw", "nhwc",
// "nChw8c", "nChw16c"; any other: "other layout").
std::string layout_name(const dn::memory::desc& d) {
  if (d.data.ndims != 4) return "other layout";
  const std::pair<Tag, const char*> known[] = {
      {Tag::nchw, "nchw"}, {Tag::nhwc, "nhwc"}, {Tag::nChw8c, "nChw8c"}, {Tag::nChw16c, "nChw16c"}};
  for (const auto& [tag, name] : known)
    if (d == dn::memory::desc(d.dims(), d.data_type(), tag)) return name;
  return "other layout";
}

// "convolution jit:avx2 3x3 64>32 at 320x320, nChw8c": the primitive, its
// implementation, the layer and the layout it writes.
std::string describe(const dn::primitive& primitive, const std::string& what) {
  const char* kind = "other";
  switch (primitive.get_kind()) {
    case dn::primitive::kind::reorder: kind = "reorder"; break;
    case dn::primitive::kind::concat: kind = "concat"; break;
    case dn::primitive::kind::convolution: kind = "convolution"; break;
    case dn::primitive::kind::eltwise: kind = "eltwise"; break;
    case dn::primitive::kind::pooling: kind = "pooling"; break;
    case dn::primitive::kind::resampling: kind = "resampling"; break;
    case dn::primitive::kind::binary: kind = "binary"; break;
    default: break;
  }
  const auto pd = primitive.get_primitive_desc();
  const char* impl = nullptr;
  dnnl_primitive_desc_query(pd, dnnl_query_impl_info_str, 0, &impl);
  std::string text = std::string(kind) + " " + (impl ? impl : "?") + (what.empty() ? "" : " " + what);
  if (const dnnl_memory_desc_t* dst = dnnl_primitive_desc_query_md(pd, dnnl_query_dst_md, 0))
    text += ", " + layout_name(dn::memory::desc(*dst));
  return text;
}

}  // namespace

int pass_threads() {
#if defined(__SANITIZE_THREAD__)
  // oneDNN's workers meet in the OpenMP runtime, which the race detector
  // cannot see into: the instrumented build runs each pass on its caller.
  return 1;
#else
  return std::max(1, thread_limit());
#endif
}

int pass_team(int limit, int cpus, std::optional<double> others_busy) {
  limit = std::max(1, limit);
  if (!others_busy) return limit;
  // What is left of the machine, to the nearest CPU: a program using a
  // tenth of one takes no thread away, one spinning on a CPU takes one.
  const int free_cpus = int(std::lround(double(cpus) - *others_busy));
  return std::clamp(free_cpus, 1, limit);
}

struct OnednnNetwork::Impl {
  dn::engine engine{dn::engine::kind::cpu, 0};
  dn::stream stream{engine};
  std::vector<Node> nodes;
  Dims input_shape, output_shape;
  SharedBuffers buffers;
  // The plans of the last few team sizes, the latest first: a team that
  // follows the load comes back to the same few sizes.
  static constexpr size_t kPlansKept = 4;
  std::vector<std::unique_ptr<Plan>> plans;
  std::function<std::optional<double>()> others_busy;

  void read(cv::dnn::Net& net, std::span<const uint8_t> onnx, const std::string& output,
            const cv::dnn::MatShape& input);
  std::unique_ptr<Plan> make_plan(int threads);
  Plan& plan_for(int threads) {
    auto found = std::find_if(plans.begin(), plans.end(), [&](const auto& p) { return p->threads == threads; });
    if (found == plans.end()) {
      plans.insert(plans.begin(), make_plan(threads));
      if (plans.size() > kPlansKept) plans.pop_back();
    } else {
      std::rotate(plans.begin(), found, found + 1);
    }
    buffers.bind(*plans.front());
    return *plans.front();
  }
};

void OnednnNetwork::Impl::read(cv::dnn::Net& net, std::span<const uint8_t> onnx, const std::string& output,
                               const cv::dnn::MatShape& input) {
  const int output_id = net.getLayerId(output);
  if (output_id < 0) throw Unsupported("输出 " + output + " 不在网络中");
  auto id_of = [&](const cv::Ptr<cv::dnn::Layer>& layer) {
    const int id = layer->name == "_input" ? 0 : net.getLayerId(layer->name);
    if (id < 0) throw Unsupported("层 " + layer->name + " 找不到");
    return id;
  };

  // The layers the output depends on, and who reads each.
  std::map<int, std::vector<int>> inputs_of;
  std::map<int, int> readers;
  std::vector<int> stack{output_id};
  while (!stack.empty()) {
    const int id = stack.back();
    stack.pop_back();
    if (inputs_of.count(id)) continue;
    auto& ins = inputs_of[id];
    if (id == 0) continue;
    for (const auto& layer : net.getLayerInputs(id)) {
      ins.push_back(id_of(layer));
      readers[ins.back()]++;
      stack.push_back(ins.back());
    }
  }
  if (!inputs_of.count(0)) throw Unsupported("输出与输入无关");

  std::vector<int> ids;
  std::vector<std::vector<cv::dnn::MatShape>> in_shapes, out_shapes;
  net.getLayersShapes(input, ids, in_shapes, out_shapes);
  std::map<int, cv::dnn::MatShape> shape_of;
  for (size_t i = 0; i < ids.size(); ++i)
    if (!out_shapes[i].empty()) shape_of[ids[i]] = out_shapes[i][0];
  shape_of[0] = input;

  const auto file_nodes = read_nodes(onnx);
  std::map<int, int> node_of;  // layer id -> node index (fused and identity layers share their input's)
  std::map<int, int> last_layer;  // node index -> the layer whose output it now holds (for its readers)
  auto readers_of = [&](int node) { return readers[last_layer.at(node)]; };
  for (const auto& [id, ins] : inputs_of) {  // ascending ids: the importer's order, inputs first
    Node n;
    n.shape = dims_of(shape_of.at(id));
    for (int in : ins) n.inputs.push_back(node_of.at(in));
    if (id == 0) {
      node_of[id] = int(nodes.size());
      last_layer[node_of[id]] = id;
      nodes.push_back(std::move(n));
      continue;
    }
    const cv::Ptr<cv::dnn::Layer> layer = net.getLayer(id);
    n.name = layer->name;
    const std::string& type = layer->type;
    const std::string what = "层 " + layer->name + "（" + type + "）";
    auto one_input = [&] {
      if (n.inputs.size() != 1) throw Unsupported(what + " 的输入个数不对");
      return nodes[size_t(n.inputs[0])].shape;
    };
    if (type == "Identity") {
      one_input();
      node_of[id] = n.inputs[0];
      if (readers_of(n.inputs[0]) == 1) last_layer[n.inputs[0]] = id;
      continue;
    }
    if (type == "ReLU" || type == "Sigmoid") {
      one_input();
      if (type == "ReLU") {
        auto relu = layer.dynamicCast<cv::dnn::ReLULayer>();
        if (!relu || relu->negativeSlope != 0.0f) throw Unsupported(what + " 带负斜率");
      }
      const Act act = type == "ReLU" ? Act::relu : Act::sigmoid;
      Node& from = nodes[size_t(n.inputs[0])];
      if (from.op == Op::conv && from.act == Act::none && from.sum_from < 0 && readers_of(n.inputs[0]) == 1) {
        from.act = act;  // fused into the convolution that alone feeds it
        node_of[id] = n.inputs[0];
        last_layer[n.inputs[0]] = id;
        continue;
      }
      n.op = Op::activation;
      n.act = act;
    } else if (type == "Convolution") {
      const Dims in = one_input();
      auto conv = layer.dynamicCast<cv::dnn::BaseConvolutionLayer>();
      if (!conv || conv->kernel_size.size() != 2 || conv->strides.size() != 2 || conv->dilations.size() != 2 ||
          conv->pads_begin.size() != 2 || !conv->padMode.empty())
        throw Unsupported(what + " 的参数不受支持");
      if (layer->blobs.empty() || layer->blobs.size() > 2) throw Unsupported(what + " 的权重不对");
      const cv::Mat& w = layer->blobs[0];
      if (w.dims != 4 || w.type() != CV_32F || !w.isContinuous() || w.size[0] != n.shape[1] || w.size[1] != in[1] ||
          size_t(w.size[2]) != conv->kernel_size[0] || size_t(w.size[3]) != conv->kernel_size[1])
        throw Unsupported(what + " 的权重形状不受支持（分组卷积？）");
      n.op = Op::conv;
      n.weights = w;
      if (layer->blobs.size() == 2) {
        const cv::Mat& b = layer->blobs[1];
        if (b.type() != CV_32F || !b.isContinuous() || b.total() != size_t(w.size[0]))
          throw Unsupported(what + " 的偏置不对");
        n.bias = b;
      }
      for (int a = 0; a < 2; ++a) {
        const int64_t k = int64_t(conv->kernel_size[size_t(a)]), s = int64_t(conv->strides[size_t(a)]);
        const int64_t d = int64_t(conv->dilations[size_t(a)]), p = int64_t(conv->pads_begin[size_t(a)]);
        n.kernel.push_back(k);
        n.strides.push_back(s);
        n.dilates.push_back(d - 1);  // oneDNN counts the gaps
        n.pad_l.push_back(p);
        n.pad_r.push_back(trailing_pad(in[size_t(2 + a)], n.shape[size_t(2 + a)], k, s, d, p));
        if (n.pad_r.back() < 0 || s < 1 || d < 1) throw Unsupported(what + " 的边距不受支持");
      }
    } else if (type == "Pooling") {
      const Dims in = one_input();
      auto pool = layer.dynamicCast<cv::dnn::PoolingLayer>();
      constexpr int kMax = 0;  // OpenCV's own number for max pooling
      if (!pool || pool->type != kMax || pool->globalPooling || pool->kernel_size.size() != 2 ||
          pool->strides.size() != 2 || pool->pads_begin.size() != 2 || !pool->padMode.empty())
        throw Unsupported(what + " 的参数不受支持");
      n.op = Op::pool;
      for (int a = 0; a < 2; ++a) {
        const int64_t k = int64_t(pool->kernel_size[size_t(a)]), s = int64_t(pool->strides[size_t(a)]);
        const int64_t p = int64_t(pool->pads_begin[size_t(a)]);
        n.kernel.push_back(k);
        n.strides.push_back(s);
        n.pad_l.push_back(p);
        n.pad_r.push_back(trailing_pad(in[size_t(2 + a)], n.shape[size_t(2 + a)], k, s, 1, p));
        // Every window must hold a real sample: max pooling skips the padding.
        if (n.pad_r.back() < 0 || p >= k || n.pad_r.back() >= k) throw Unsupported(what + " 的边距不受支持");
      }
    } else if (type == "Resize") {
      const Dims in = one_input();
      auto info = file_nodes.find(layer->name);
      if (info == file_nodes.end() || info->second.op != "Resize") throw Unsupported(what + " 在模型文件中找不到");
      const std::string& c = info->second.coordinates;
      // Half-pixel centres (the two differ only for an output one sample long).
      const bool half_pixel = c == "half_pixel" || (c == "pytorch_half_pixel" && n.shape[2] > 1 && n.shape[3] > 1);
      if (info->second.mode != "linear" || !half_pixel || in[1] != n.shape[1])
        throw Unsupported(what + " 的插值方式不受支持（" + info->second.mode + "，" + c + "）");
      n.op = Op::resize;
    } else if (type == "Concat") {
      auto concat = layer.dynamicCast<cv::dnn::ConcatLayer>();
      const int axis = concat ? (concat->axis < 0 ? concat->axis + 4 : concat->axis) : -1;
      if (!concat || axis != 1 || concat->padding || n.inputs.empty()) throw Unsupported(what + " 的参数不受支持");
      n.op = Op::concat;
    } else if (type == "Eltwise") {
      auto info = file_nodes.find(layer->name);
      if (info == file_nodes.end() || info->second.op != "Add") throw Unsupported(what + " 不是加法");
      if (n.inputs.size() != 2 || nodes[size_t(n.inputs[0])].shape != n.shape ||
          nodes[size_t(n.inputs[1])].shape != n.shape)
        throw Unsupported(what + " 的输入形状不一致");
      // A convolution read by this sum alone adds the other term as it writes
      // its result, when that term was made before it.
      bool fused = false;
      for (int k = 0; k < 2 && !fused; ++k) {
        const int c = n.inputs[size_t(k)], other = n.inputs[size_t(1 - k)];
        Node& conv = nodes[size_t(c)];
        if (conv.op != Op::conv || conv.sum_from >= 0 || readers_of(c) != 1 || other >= c) continue;
        conv.sum_from = other;
        conv.inputs.push_back(other);
        node_of[id] = c;
        last_layer[c] = id;
        fused = true;
      }
      if (fused) continue;
      n.op = Op::add;
    } else {
      throw Unsupported(what + " 不受支持");
    }
    node_of[id] = int(nodes.size());
    last_layer[int(nodes.size())] = id;
    nodes.push_back(std::move(n));
  }
  input_shape = dims_of(input);
  output_shape = nodes[size_t(node_of.at(output_id))].shape;
  // The output is the last node: nothing after it is needed.
  if (node_of.at(output_id) != int(nodes.size()) - 1) throw Unsupported("输出不是最后一层");
}

// Every step of a plan takes its scratch memory from the plan. oneDNN's own
// (library) scratchpad lives in thread-local storage of the thread that made
// the primitive: run from any other thread (each cut-out runs on a thread of
// its own, the collage's on its pool) a step wrote through that thread's
// missing buffer and took the process down.
dn::primitive_attr plan_scratchpad(dn::primitive_attr attr = {}) {
  attr.set_scratchpad_mode(dn::scratchpad_mode::user);
  return attr;
}

// A primitive (pooling, resizing) whose result is in `layout` where oneDNN
// has a kernel of its own for that, else in the layout oneDNN picks.
template <typename Make>
auto in_layout(Tag layout, const Dims& shape, const Make& make) -> decltype(make(any(shape))) {
  try {
    auto pd = make(dn::memory::desc(shape, Type::f32, layout));
    if (!is_reference(pd.impl_info_str())) return pd;
  } catch (const dn::error&) {
  }
  return make(any(shape));
}

std::unique_ptr<Plan> OnednnNetwork::Impl::make_plan(int threads) {
  omp_set_num_threads(threads);
  auto plan = std::make_unique<Plan>();
  plan->threads = threads;

  // Where each node's output lives: a desc and a storage, at an offset into
  // it (the input: the caller's blob). A storage is one buffer's worth of
  // memory for the time from its first writer to its last reader; a
  // convolution may add into its other term's storage, and the parts of a
  // concatenation are written into its result's storage in place.
  struct Value {
    dn::memory::desc desc;
    int storage = -1;
    size_t offset = 0;
  };
  struct Storage {
    size_t bytes = 0;
    int values = 0;  // how many values lie in it
  };
  std::vector<Storage> storages;
  auto new_storage = [&](size_t bytes) {
    storages.push_back({bytes, 1});
    return int(storages.size()) - 1;
  };
  // A value alone in a storage of its own: free to move or to share.
  auto alone = [&](const Value& v) { return v.storage >= 0 && storages[size_t(v.storage)].values == 1; };
  std::vector<Value> values(nodes.size());
  std::vector<size_t> last_reader(nodes.size(), 0);
  for (size_t i = 0; i < nodes.size(); ++i)
    for (int in : nodes[i].inputs) last_reader[size_t(in)] = i;
  last_reader.back() = nodes.size();  // the output is read after the pass

  struct PendingStep {
    dn::primitive primitive;
    std::vector<std::pair<int, int>> values;  // argument, value index (-1: the input)
    std::unordered_map<int, dn::memory> fixed;
    std::string what;
  };
  std::vector<PendingStep> pending;
  std::vector<Value> temporaries;  // reordered inputs, indexed from values.size()
  auto value = [&](size_t index) -> Value& {
    return index < values.size() ? values[index] : temporaries[index - values.size()];
  };
  auto output_to = [&](size_t node, const dn::memory::desc& desc) {
    values[node] = {desc, new_storage(desc.get_size())};
  };
  // The input of a primitive in the layout it asks for: a reorder first where the producer's differs.
  auto input_as = [&](int from, const dn::memory::desc& wanted) -> int {
    if (value(size_t(from)).desc == wanted) return from;
    const int temp = int(values.size() + temporaries.size());
    temporaries.push_back({wanted, new_storage(wanted.get_size())});
    pending.push_back({dn::reorder(dn::reorder::primitive_desc(engine, value(size_t(from)).desc, engine, wanted,
                                                                plan_scratchpad())),
                       {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, temp}},
                       {}});
    return temp;
  };

  const Tag layout = blocked_layout();

  values[0] = {plain(input_shape), -1};
  for (size_t i = 1; i < nodes.size(); ++i) {
    Node& n = nodes[i];
    const int src = n.inputs.empty() ? -1 : n.inputs[0];
    bool in_place = false;  // nothing to run: the parts wrote the result
    switch (n.op) {
      case Op::input: break;
      case Op::conv: {
        // (post_ops is a handle: each list is made on its own, a copy would share it.)
        const auto post_ops = [&](bool with_sum) {
          dn::post_ops ops;
          if (n.act != Act::none) ops.append_eltwise(1.0f, eltwise_of(n.act), 0.0f, 0.0f);
          if (with_sum) ops.append_sum(1.0f);  // after the activation: relu(conv) + other
          return ops;
        };
        const Dims wdims = {n.shape[1], nodes[size_t(src)].shape[1], n.kernel[0], n.kernel[1]};
        const dn::memory::desc bias_desc =
            n.bias.empty() && !n.bias_memory ? dn::memory::desc() : dn::memory::desc({n.shape[1]}, Type::f32, Tag::x);
        const auto conv_pd = [&](const dn::memory::desc& dst, const dn::post_ops& ops) {
          const auto desc = dn::convolution_forward::desc(
              dn::prop_kind::forward_inference, dn::algorithm::convolution_direct, any(nodes[size_t(src)].shape),
              any(wdims), bias_desc, dst, n.strides, n.dilates, n.pad_l, n.pad_r);
          dn::primitive_attr attr;
          attr.set_post_ops(ops);
          return dn::convolution_forward::primitive_desc(desc, plan_scratchpad(attr), engine);
        };
        // The first of these with a kernel of oneDNN's own: the plan's layout,
        // then the one oneDNN picks; in each the sum inside the convolution,
        // then the sum as a step of its own after it (oneDNN has no fast
        // kernel for a sum after the activation in the blocks with AVX-512,
        // nor at all without it, and its reference loops are a hundred times
        // slower: most of a pass).
        const bool has_sum = n.sum_from >= 0;
        std::vector<std::pair<dn::memory::desc, bool>> tries;  // the result's layout, the sum inside
        for (const auto& dst : {dn::memory::desc(n.shape, Type::f32, layout), any(n.shape)}) {
          tries.push_back({dst, has_sum});
          if (has_sum) tries.push_back({dst, false});
        }
        std::optional<dn::convolution_forward::primitive_desc> chosen;
        bool separate_sum = false;
        for (const auto& [dst, sum_inside] : tries) {
          try {
            auto pd = conv_pd(dst, post_ops(sum_inside));
            const bool fast = !is_reference(pd.impl_info_str());
            if (chosen && !fast) continue;
            chosen = pd;
            separate_sum = has_sum && !sum_inside;
            if (fast) break;
          } catch (const dn::error&) {
            // no implementation at all for that layout
          }
        }
        if (!chosen) chosen = conv_pd(any(n.shape), post_ops(has_sum));  // fails with oneDNN's reason
        const dn::convolution_forward::primitive_desc& pd = *chosen;
        if (!n.packed) {
          // The first plan packs the weights from the network's blobs, once.
          dn::memory user(dn::memory::desc(wdims, Type::f32, Tag::oihw), engine, n.weights.ptr<float>());
          n.packed = dn::memory(pd.weights_desc(), engine);
          dn::reorder(user, n.packed).execute(stream, user, n.packed);
          if (!n.bias.empty()) {
            n.bias_memory = dn::memory(bias_desc, engine);
            std::copy_n(n.bias.ptr<float>(), n.bias.total(), static_cast<float*>(n.bias_memory.get_data_handle()));
          }
          stream.wait();
          n.weights.release();
          n.bias.release();
        }
        dn::memory weights = n.packed;
        if (pd.weights_desc() != n.packed.get_desc()) {
          weights = dn::memory(pd.weights_desc(), engine);
          dn::reorder(n.packed, weights).execute(stream, n.packed, weights);
          stream.wait();
          plan->weights.push_back(weights);
        }
        const int in = input_as(src, pd.src_desc());
        if (n.sum_from >= 0 && !separate_sum) {
          // The other term in the result's buffer first: its own buffer when
          // this is its last reader and it has the result's layout.
          const Value& other = value(size_t(n.sum_from));
          if (last_reader[size_t(n.sum_from)] == i && n.sum_from != src && alone(other) &&
              other.desc == pd.dst_desc()) {
            values[i] = other;
            ++storages[size_t(other.storage)].values;
          } else {
            output_to(i, pd.dst_desc());
            pending.push_back({dn::reorder(dn::reorder::primitive_desc(engine, other.desc, engine, pd.dst_desc(),
                                                                            plan_scratchpad())),
                               {{DNNL_ARG_FROM, n.sum_from}, {DNNL_ARG_TO, int(i)}},
                               {}});
          }
        } else {
          output_to(i, pd.dst_desc());
        }
        PendingStep step{dn::convolution_forward(pd), {{DNNL_ARG_SRC, in}, {DNNL_ARG_DST, int(i)}},
                         {{DNNL_ARG_WEIGHTS, weights}}};
        if (n.bias_memory) step.fixed.emplace(DNNL_ARG_BIAS, n.bias_memory);
        pending.push_back(std::move(step));
        if (separate_sum) {
          pending.back().what = summary(n, nodes[size_t(src)]);
          // relu(conv) + other, added in place into the convolution's result.
          const int other = input_as(n.sum_from, pd.dst_desc());
          const dn::binary::primitive_desc add(
              dn::binary::desc(dn::algorithm::binary_add, pd.dst_desc(), pd.dst_desc(), pd.dst_desc()),
              plan_scratchpad(), engine);
          pending.push_back(
              {dn::binary(add), {{DNNL_ARG_SRC_0, int(i)}, {DNNL_ARG_SRC_1, other}, {DNNL_ARG_DST, int(i)}}, {}});
        }
        break;
      }
      case Op::pool: {
        const auto pd = in_layout(layout, n.shape, [&](const dn::memory::desc& dst) {
          return dn::pooling_forward::primitive_desc(
              dn::pooling_forward::desc(dn::prop_kind::forward_inference, dn::algorithm::pooling_max,
                                        value(size_t(src)).desc, dst, n.strides, n.kernel, n.pad_l, n.pad_r),
              plan_scratchpad(), engine);
        });
        output_to(i, pd.dst_desc());
        pending.push_back({dn::pooling_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, int(i)}}, {}});
        break;
      }
      case Op::resize: {
        const auto pd = in_layout(layout, n.shape, [&](const dn::memory::desc& dst) {
          return dn::resampling_forward::primitive_desc(
              dn::resampling_forward::desc(dn::prop_kind::forward_inference, dn::algorithm::resampling_linear,
                                           value(size_t(src)).desc, dst),
              plan_scratchpad(), engine);
        });
        output_to(i, pd.dst_desc());
        pending.push_back({dn::resampling_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, int(i)}}, {}});
        break;
      }
      case Op::concat: {
        std::vector<dn::memory::desc> srcs;
        for (int in : n.inputs) srcs.push_back(value(size_t(in)).desc);
        const dn::concat::primitive_desc pd(1, srcs, engine, plan_scratchpad());
        output_to(i, pd.dst_desc());
        // Where every part can be a run of the result's memory, the parts'
        // producers write there and nothing is copied.
        std::vector<size_t> offsets;
        std::set<int> parts(n.inputs.begin(), n.inputs.end());
        int64_t channel = 0;
        for (int in : n.inputs) {
          const Value& part = value(size_t(in));
          const auto offset = channel_run(part.desc, pd.dst_desc(), channel);
          if (!offset || !alone(part) || parts.size() != n.inputs.size()) break;
          offsets.push_back(*offset);
          channel += part.desc.dims()[1];
        }
        if (offsets.size() == n.inputs.size()) {
          for (size_t k = 0; k < n.inputs.size(); ++k) {
            Value& part = values[size_t(n.inputs[k])];
            storages[size_t(part.storage)].values = 0;  // left empty
            part.storage = values[i].storage;
            part.offset = offsets[k];
            ++storages[size_t(part.storage)].values;
          }
          in_place = true;
          break;
        }
        PendingStep step{dn::concat(pd), {{DNNL_ARG_DST, int(i)}}, {}};
        for (size_t k = 0; k < n.inputs.size(); ++k)
          step.values.push_back({DNNL_ARG_MULTIPLE_SRC + int(k), n.inputs[k]});
        pending.push_back(std::move(step));
        break;
      }
      case Op::add: {
        const dn::memory::desc& a = value(size_t(n.inputs[0])).desc;
        const int b = input_as(n.inputs[1], a);
        const auto desc = dn::binary::desc(dn::algorithm::binary_add, a, a, a);
        const dn::binary::primitive_desc pd(desc, plan_scratchpad(), engine);
        output_to(i, pd.dst_desc());
        pending.push_back(
            {dn::binary(pd), {{DNNL_ARG_SRC_0, n.inputs[0]}, {DNNL_ARG_SRC_1, b}, {DNNL_ARG_DST, int(i)}}, {}});
        break;
      }
      case Op::activation: {
        const auto desc = dn::eltwise_forward::desc(dn::prop_kind::forward_inference, eltwise_of(n.act),
                                                    value(size_t(src)).desc, 0.0f, 0.0f);
        const dn::eltwise_forward::primitive_desc pd(desc, plan_scratchpad(), engine);
        output_to(i, pd.dst_desc());
        pending.push_back({dn::eltwise_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, int(i)}}, {}});
        break;
      }
    }
    if (n.op != Op::input && !in_place) pending.back().what = summary(n, nodes[size_t(src)]);
  }
  // The result, plain, into the caller's Mat.
  const dn::memory::desc out_desc = plain(output_shape);
  pending.push_back(
      {dn::reorder(dn::reorder::primitive_desc(engine, values.back().desc, engine, out_desc, plan_scratchpad())),
       {{DNNL_ARG_FROM, int(values.size()) - 1}},
       {}});

  // Buffers by liveness: a storage takes one from its first step to its last
  // (steps run one after another), then gives it back for a later storage.
  std::vector<int> first(storages.size(), -1), last(storages.size(), -1);
  for (int k = 0; k < int(pending.size()); ++k)
    for (const auto& [arg, index] : pending[size_t(k)].values) {
      const int st = value(size_t(index)).storage;
      if (st < 0) continue;
      if (first[size_t(st)] < 0) first[size_t(st)] = k;
      last[size_t(st)] = k;
    }
  BufferPool pool;
  std::vector<int> buffer_of(storages.size(), -1);
  std::vector<std::vector<int>> starting(pending.size()), ending(pending.size());
  for (size_t st = 0; st < storages.size(); ++st) {
    if (first[st] < 0) continue;
    starting[size_t(first[st])].push_back(int(st));
    ending[size_t(last[st])].push_back(int(st));
  }
  for (size_t k = 0; k < pending.size(); ++k) {
    for (int st : starting[k]) buffer_of[size_t(st)] = pool.take(storages[size_t(st)].bytes);
    for (int st : ending[k]) pool.give_back(buffer_of[size_t(st)]);
  }

  // One scratch buffer for the whole plan, as large as the largest step asks:
  // the steps run one after another.
  std::vector<dn::memory::desc> scratch(pending.size());
  size_t scratch_bytes = 0;
  for (size_t k = 0; k < pending.size(); ++k) {
    const dnnl_memory_desc_t* md =
        dnnl_primitive_desc_query_md(pending[k].primitive.get_primitive_desc(), dnnl_query_scratchpad_md, 0);
    if (!md) continue;
    scratch[k] = dn::memory::desc(*md);
    scratch_bytes = std::max(scratch_bytes, scratch[k].get_size());
  }
  buffers.provide(pool.sizes(), scratch_bytes);
  auto on_buffer = [&](const dn::memory::desc& desc, int index, size_t offset) {
    dn::memory m(desc, engine, buffers.at(index, offset));
    plan->on_buffers.push_back({m, index, offset});
    return m;
  };
  plan->input = dn::memory(values[0].desc, engine, DNNL_MEMORY_NONE);
  plan->output = dn::memory(out_desc, engine, DNNL_MEMORY_NONE);
  std::vector<dn::memory> memories;
  for (size_t k = 0; k < values.size() + temporaries.size(); ++k) {
    const Value& v = value(k);
    if (k == 0) memories.push_back(plan->input);
    else if (v.storage < 0 || buffer_of[size_t(v.storage)] < 0) memories.emplace_back();  // never written or read
    else memories.push_back(on_buffer(v.desc, buffer_of[size_t(v.storage)], v.offset));
  }
  for (size_t k = 0; k < pending.size(); ++k) {
    auto& p = pending[k];
    std::string what = describe(p.primitive, p.what);
    Plan::Step step{std::move(p.primitive), std::move(p.fixed), std::move(what)};
    for (const auto& [arg, index] : p.values) step.args.emplace(arg, memories[size_t(index)]);
    if (scratch[k].get_size() > 0) step.args.emplace(DNNL_ARG_SCRATCHPAD, on_buffer(scratch[k], Plan::kScratch, 0));
    plan->steps.push_back(std::move(step));
  }
  plan->bound_to = buffers.generation();
  plan->steps.back().args.emplace(DNNL_ARG_TO, plan->output);
  return plan;
}

OnednnNetwork::OnednnNetwork(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OnednnNetwork::~OnednnNetwork() = default;

Result<std::unique_ptr<OnednnNetwork>> OnednnNetwork::compile(cv::dnn::Net& net, std::span<const uint8_t> onnx,
                                                              const std::string& output, int channels,
                                                              int height, int width) {
  using R = Result<std::unique_ptr<OnednnNetwork>>;
  try {
    auto impl = std::make_unique<Impl>();
    impl->read(net, onnx, output, cv::dnn::MatShape{1, channels, height, width});
    impl->plan_for(pass_threads());  // packs the weights: the network's blobs are no longer read
    // The first reading of the machine's load; each pass reads it again.
    impl->others_busy = [reading = std::make_shared<platform::OtherProgramsCpu>()] {
      return reading->since_last_reading();
    };
    return R::ok(std::unique_ptr<OnednnNetwork>(new OnednnNetwork(std::move(impl))));
  } catch (const Unsupported& e) {
    return R::fail(e.what());
  } catch (const dn::error& e) {
    return R::fail(std::string("oneDNN：") + e.what());
  } catch (const std::exception& e) {
    return R::fail(e.what());
  }
}

cv::Mat OnednnNetwork::forward(const cv::Mat& blob) {
  const Dims& in = impl_->input_shape;
  if (blob.type() != CV_32F || !blob.isContinuous() || blob.dims != 4 || blob.size[0] != in[0] ||
      blob.size[1] != in[1] || blob.size[2] != in[2] || blob.size[3] != in[3])
    throw std::invalid_argument("输入不是 " + std::to_string(in[1]) + "×" + std::to_string(in[2]) + "×" +
                                std::to_string(in[3]) + " 的浮点数组");
  // As many threads as the machine has CPUs free, within the setting: the
  // runtime's threads spin while they wait for each other, which costs
  // nothing on CPUs of their own and stops the pass on CPUs other programs hold.
  const int threads = pass_team(pass_threads(), available_cpus(), impl_->others_busy());
  omp_set_num_threads(threads);
  Plan& plan = impl_->plan_for(threads);
  last_threads_ = threads;
  const Dims& o = impl_->output_shape;
  const int out_dims[4] = {int(o[0]), int(o[1]), int(o[2]), int(o[3])};
  cv::Mat out(4, out_dims, CV_32F);
  plan.input.set_data_handle(const_cast<float*>(blob.ptr<float>()));
  plan.output.set_data_handle(out.ptr<float>());
  for (auto& step : plan.steps) {
    const int64 start = timed_ ? cv::getTickCount() : 0;
    step.primitive.execute(impl_->stream, step.args);
    if (!timed_) continue;
    impl_->stream.wait();
    timed_->push_back({step.what, 1e3 * double(cv::getTickCount() - start) / cv::getTickFrequency()});
  }
  impl_->stream.wait();
  return out;
}

cv::Mat OnednnNetwork::forward_timed(const cv::Mat& blob, std::vector<StepTime>& times) {
  timed_ = &times;
  times.clear();
  cv::Mat out;
  try {
    out = forward(blob);
  } catch (...) {
    timed_ = nullptr;
    throw;
  }
  timed_ = nullptr;
  return out;
}

size_t OnednnNetwork::steps() const { return impl_->plans.empty() ? 0 : impl_->plans.front()->steps.size(); }

void OnednnNetwork::read_others_busy_with(std::function<std::optional<double>()> reader) {
  impl_->others_busy = std::move(reader);
}

}  // namespace kelvora::background_removal::matting
