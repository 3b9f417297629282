/*
 * Turns a picture into a cut-out by running a network on a fixed 320 x 320 blob and writing the
 * resulting mask into the picture's alpha. A request maps its mode to a model name, takes a
 * session from the engine's cache or loads one, then goes through blob, forward pass, mask and
 * alpha in MattingSession::cut_out. Loading checks structure and signature before the importer
 * runs, then settles which runner the session keeps. The pixel code and cut_out throw on failure;
 * the engine's two remove_background methods catch this and hand the input back with a reason.
 */
#include "tools/background_removal/engine/matting_engine.hpp"

#include <algorithm>
#include <cctype>

#include "services/files/failure_words.hpp"
#include "core/numeric.hpp"
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "imaging/resample.hpp"
#include "imaging/image_limits.hpp"
#include "services/logging/logger.hpp"
#include "tools/background_removal/engine/matting_onednn.hpp"
#include "tools/background_removal/engine/model_store.hpp"
#include "tools/background_removal/engine/model_structure.hpp"
#include "tools/background_removal/engine/onnx_wire.hpp"

namespace kelvora::background_removal {

namespace {

constexpr const char* kTag = "智能抠图";

using imaging::Image;
using imaging::Mode;
using onnx_wire::WireReader;
using onnx_wire::each_field;
using onnx_wire::first_message;

struct ValueInfo {
  std::string name;
  std::vector<int64_t> dims;
};

// ONNX field numbers used here.
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kGraphInput = 11, kGraphOutput = 12;
constexpr uint32_t kValueName = 1, kValueType = 2;
constexpr uint32_t kTypeTensor = 1, kTensorShape = 2, kShapeDim = 1, kDimValue = 1;

// Descends through type, tensor, shape and dimension, one nested message at a time. Broken wire
// data gives nullopt, while a well-formed message that lacks a level returns what was read so far,
// so the caller must check name and dims itself.
std::optional<ValueInfo> read_value_info(std::span<const uint8_t> message) {
  ValueInfo info;
  std::optional<std::span<const uint8_t>> type;
  const bool ok = each_field(message, [&](uint32_t field, uint32_t wire, WireReader& r) {
    // In protobuf, wire type 2 is length-delimited and 0 is a varint; a known field number with
    // another wire type is skipped.
    if (wire == 2 && (field == kValueName || field == kValueType)) {
      std::span<const uint8_t> s;
      if (!r.bytes(s)) return false;
      if (field == kValueName) info.name.assign(s.begin(), s.end());
      else if (!type) type = s;
      return true;
    }
    return r.skip(wire);
  });
  if (!ok) return std::nullopt;
  if (!type) return info;
  auto tensor = first_message(*type, kTypeTensor);
  if (!tensor) return info;
  auto shape = first_message(*tensor, kTensorShape);
  if (!shape) return info;
  const bool dims_ok = each_field(*shape, [&](uint32_t field, uint32_t wire, WireReader& r) {
    if (field != kShapeDim || wire != 2) return r.skip(wire);
    std::span<const uint8_t> dim;
    if (!r.bytes(dim)) return false;
    int64_t value = -1;  // a symbolic or missing size
    const bool dim_ok = each_field(dim, [&](uint32_t f, uint32_t w, WireReader& dr) {
      if (f == kDimValue && w == 0) {
        uint64_t v = 0;
        if (!dr.varint(v)) return false;
        value = int64_t(v);
        return true;
      }
      return dr.skip(w);
    });
    if (!dim_ok) return false;
    // Unknown sizes are pushed too, which keeps positions aligned: a symbolic batch reads as {-1,
    // 3, 320, 320}.
    info.dims.push_back(value);
    return true;
  });
  if (!dims_ok) return std::nullopt;
  return info;
}

// ---------------------------------------------------------------- texts

std::string skipped_not_ready(std::string_view model) {
  return "抠图已跳过：本地模型 " + std::string(model) + " 未就绪（请先点「下载模型」走国内代理下载）";
}

std::string skipped_no_session(std::string_view model) {
  return "抠图已跳过：模型 " + std::string(model) + " 就绪但会话创建失败";
}

std::string dims_text(const std::vector<int64_t>& dims) {
  std::string out;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) out += "×";
    out += dims[i] < 0 ? "?" : std::to_string(dims[i]);
  }
  return out.empty() ? "无" : out;
}

}  // namespace

// ---------------------------------------------------------------- tables

const std::vector<std::string>& supported_formats() {
  static const std::vector<std::string> formats = {".bmp", ".jpg", ".png", ".jpeg", ".tiff", ".webp"};
  return formats;
}

// The extension is compared with its dot: "A.JPG" matches ".jpg", and a name without an extension
// matches nothing. The cast to unsigned char is needed because tolower is undefined for negative
// char values.
bool is_supported_format(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  const auto& f = supported_formats();
  return std::find(f.begin(), f.end(), ext) != f.end();
}

// All rows name the same model, so switching modes reuses one cached session. The first row is
// also the fallback of matting_mode, so its position matters.
const std::vector<MattingMode>& matting_models() {
  static const std::vector<MattingMode> modes = {
      {"极速", "u2net", "低分辨率处理，速度最快", "🚀", 512},
      {"通用", "u2net", "平衡速度和质量，推荐使用", "⚖️", 1024},
      {"高质量", "u2net", "高分辨率处理，质量最佳", "💎", 2048},
  };
  return modes;
}

const MattingMode& matting_mode(std::string_view name) {
  for (const auto& m : matting_models())
    if (m.name == name) return m;
  return matting_models().front();
}

// Finds the first input and first output as raw spans, then parses only those two. A missing name
// fails here, but missing dimensions do not; load() judges the shape.
Result<ModelSignature> read_model_signature(std::span<const uint8_t> onnx) {
  auto graph = first_message(onnx, kModelGraph);
  if (!graph) return Result<ModelSignature>::fail("不是有效的 ONNX 模型（缺少计算图）");
  std::optional<std::span<const uint8_t>> input, output;
  const bool ok = each_field(*graph, [&](uint32_t field, uint32_t wire, WireReader& r) {
    if (wire == 2 && (field == kGraphInput || field == kGraphOutput)) {
      std::span<const uint8_t> s;
      if (!r.bytes(s)) return false;
      auto& slot = field == kGraphInput ? input : output;
      if (!slot) slot = s;
      return true;
    }
    return r.skip(wire);
  });
  if (!ok || !input || !output) return Result<ModelSignature>::fail("不是有效的 ONNX 模型（缺少输入或输出）");
  auto in = read_value_info(*input);
  auto out = read_value_info(*output);
  if (!in || !out || in->name.empty() || out->name.empty())
    return Result<ModelSignature>::fail("不是有效的 ONNX 模型（输入或输出无法读取）");
  return Result<ModelSignature>::ok({in->name, in->dims, out->name});
}

// ---------------------------------------------------------------- pre and post

namespace matting {

// Squeezes the picture to a square without keeping its aspect ratio; mask_from_prediction undoes
// this by stretching the mask to the original width and height.
cv::Mat input_blob(const Image& image) {
  const Image rgb_copy = image.mode == Mode::RGB ? Image{} : imaging::convert(image, Mode::RGB);
  const Image& rgb = image.mode == Mode::RGB ? image : rgb_copy;
  const Image small = imaging::resize(rgb, kInputSize, kInputSize, imaging::Filter::Lanczos);
  double largest = 0;
  // reshape(1) shows the three channels as one without copying, so the picture has a single
  // maximum and the balance between channels survives the division.
  cv::minMaxLoc(small.mat.reshape(1), nullptr, &largest);
  // An all-black picture has no largest sample to divide by; it stays black.
  if (largest <= 0) largest = 1;
  static constexpr double mean[3] = {0.485, 0.456, 0.406};
  static constexpr double deviation[3] = {0.229, 0.224, 0.225};
  const int dims[4] = {1, 3, kInputSize, kInputSize};
  cv::Mat blob(4, dims, CV_32F);
  float* planes[3];
  // The blob is continuous, so a plane pointer can be indexed across rows: y = 2, x = 5 lies at 2
  // * 320 + 5 = 645. With a largest sample of 200, a red sample of 100 becomes 0.5 and then (0.5 -
  // 0.485) / 0.229, about 0.066.
  for (int c = 0; c < 3; ++c) planes[c] = blob.ptr<float>(0, c);
  for (int y = 0; y < kInputSize; ++y) {
    const uint8_t* row = small.mat.ptr<uint8_t>(y);
    const size_t at = size_t(y) * kInputSize;
    for (int x = 0; x < kInputSize; ++x)
      for (int c = 0; c < 3; ++c)
        planes[c][at + size_t(x)] = float((row[3 * x + c] / largest - mean[c]) / deviation[c]);
  }
  return blob;
}

// Takes height and width from the last two dimensions and reads the first map. The prediction must
// hold continuous 32-bit floats, because the map is laid over its memory without a copy.
Image mask_from_prediction(const cv::Mat& prediction, int width, int height) {
  if (prediction.dims < 2) throw std::runtime_error("模型输出的维度不对");
  const int h = prediction.size[prediction.dims - 2];
  const int w = prediction.size[prediction.dims - 1];
  const cv::Mat map(h, w, CV_32F, const_cast<float*>(prediction.ptr<float>()));
  double lo = 0, hi = 0;
  cv::minMaxLoc(map, &lo, &hi);
  // A flat map has no range to stretch; its values are taken as they are.
  const bool stretch = hi > lo;
  // With lo 0.25 and hi 0.75, a value of 0.375 becomes 0.25, then 63.75, and is stored as 63.
  const float low = float(lo), range = float(hi - lo);
  Image mask = Image::create(Mode::L, w, h);
  for (int y = 0; y < h; ++y) {
    const float* in = map.ptr<float>(y);
    uint8_t* out = mask.mat.ptr<uint8_t>(y);
    for (int x = 0; x < w; ++x) {
      const float v = stretch ? (in[x] - low) / range : in[x];
      out[x] = numeric::to_u8(double(v * 255.0f));
    }
  }
  if (w == width && h == height) return mask;
  return imaging::resize(mask, width, height, imaging::Filter::Lanczos);
}

// Works on a copy, so the caller's pixels stay as they were. The mask must have one byte per
// pixel. Adding 127 before dividing by 255 rounds to nearest: mask 200 on alpha 200 gives 40127 /
// 255 = 157, where plain truncation of 40000 / 255 gives 156.
Image apply_mask(const Image& image, const Image& mask) {
  if (mask.width() != image.width() || mask.height() != image.height())
    throw std::runtime_error("蒙版与图像尺寸不一致");
  Image out = image.mode == Mode::RGBA ? image.clone() : imaging::convert(image, Mode::RGBA);
  for (int y = 0; y < out.height(); ++y) {
    uint8_t* px = out.mat.ptr<uint8_t>(y);
    const uint8_t* m = mask.mat.ptr<uint8_t>(y);
    for (int x = 0; x < out.width(); ++x) px[4 * x + 3] = uint8_t((unsigned(m[x]) * px[4 * x + 3] + 127) / 255);
  }
  return out;
}

}  // namespace matting

// ---------------------------------------------------------------- session

Result<std::shared_ptr<MattingSession>> MattingSession::load(std::span<const uint8_t> onnx) {
  using R = Result<std::shared_ptr<MattingSession>>;
  // OpenCV's importer trusts the file it reads and may crash on a malformed
  // one: it sees only a model whose whole structure we have read first.
  if (auto structure = check_model_structure(onnx); !structure) return R::fail(structure.message);
  auto signature = read_model_signature(onnx);
  if (!signature) return R::fail(signature.error());
  const auto& dims = signature->input_dims;
  // The batch size may be 1 or symbolic, as each pass carries one picture. A symbolic height or
  // width reads as -1 and is refused.
  const bool layout_ok = dims.size() == 4 && (dims[0] == 1 || dims[0] < 0) && dims[1] == 3 &&
                         dims[2] == matting::kInputSize && dims[3] == matting::kInputSize;
  if (!layout_ok)
    return R::fail("模型输入 " + signature->input_name + " 的形状是 " + dims_text(dims) + "，需要 3×320×320");
  std::shared_ptr<MattingSession> session(new MattingSession());
  try {
    session->net_ = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(onnx.data()), onnx.size());
  } catch (const std::exception& e) {
    // A sound structure the importer still cannot use (a shape that does not fit).
    return R::fail("模型无法载入：" + std::string(e.what()));
  }
  if (session->net_.empty()) return R::fail("模型无法载入");
  session->net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  session->net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  // predict() asks OpenCV for the output by this name, so a missing layer is caught at load and
  // not at the first picture.
  if (session->net_.getLayerId(signature->output_name) < 0)
    return R::fail("模型输出 " + signature->output_name + " 在网络中找不到");
  // Compilation takes the imported network, so net_ may be released only after it succeeds;
  // otherwise net_ stays and carries the passes.
  auto onednn = matting::OnednnNetwork::compile(session->net_, onnx, signature->output_name, 3,
                                                matting::kInputSize, matting::kInputSize);
  if (onednn) {
    session->onednn_ = std::move(*onednn);
    session->net_ = cv::dnn::Net();  // oneDNN holds its own copy of the weights
  } else {
    services::warning("模型交由 OpenCV 运行（oneDNN 不能运行它：" + onednn.error() + "）", kTag);
  }
  session->signature_ = std::move(*signature);
  return R::ok(std::move(session));
}

MattingSession::~MattingSession() = default;

// load() leaves exactly one runner in place. The lock covers setInput and forward together, so
// threads cannot mix one's input with another's pass. The clone is made under the lock because the
// next pass may reuse the network's output buffer.
cv::Mat MattingSession::predict(const cv::Mat& blob) {
  std::lock_guard lk(run_mu_);
  if (onednn_) return onednn_->forward(blob);
  net_.setInput(blob, signature_.input_name);
  // Forward by name: the network's last layer is one of the side outputs.
  return net_.forward(signature_.output_name).clone();
}

cv::Mat MattingSession::predict_timed(const cv::Mat& blob, std::vector<matting::OnednnNetwork::StepTime>& times) {
  std::lock_guard lk(run_mu_);
  if (!onednn_) throw std::logic_error("the passes run on OpenCV");
  return onednn_->forward_timed(blob, times);
}

// A 640 x 480 photo goes in as a 320 x 320 blob, and its mask is stretched back to 640 x 480
// before it meets the alpha.
Image MattingSession::cut_out(const Image& image) {
  if (image.empty()) throw std::runtime_error("图像为空");
  const cv::Mat prediction = predict(matting::input_blob(image));
  return matting::apply_mask(image, matting::mask_from_prediction(prediction, image.width(), image.height()));
}

// ---------------------------------------------------------------- engine

MattingEngine::MattingEngine(const ModelStore& store) : store_(store) {}

bool MattingEngine::matting_model_ready(std::string_view model_name) const {
  try {
    return store_.is_model_ready(model_name);
  } catch (const std::exception& e) {
    services::warning("模型就绪检查失败（按未就绪处理）: " + std::string(e.what()), kTag);
    return false;
  }
}

// Fails in two ways: null when the store gives no verified bytes, an exception when verified bytes
// do not load. Both callers here handle each.
std::shared_ptr<MattingSession> MattingEngine::create_session_safely(std::string_view model_name) const {
  // One read: the bytes that are checked are the bytes that are loaded.
  auto bytes = store_.read_verified_model(model_name);
  if (!bytes) {
    services::warning("本地模型 " + std::string(model_name) + " 缺失或未通过校验（" + bytes.error() +
                "），未创建会话；请先点击「下载模型」按钮下载模型",
            kTag);
    return nullptr;
  }
  auto session = MattingSession::load(*bytes);
  if (!session) throw std::runtime_error(session.error());
  return *session;
}

// load_failure is written only when loading throws; a missing or unverified file returns null and
// leaves it untouched. As null is not cached, a model that arrives later is picked up by the next
// call.
std::shared_ptr<MattingSession> MattingEngine::get_cached_session(std::string_view model_name,
                                                                  std::string* load_failure) {
  std::lock_guard lk(cache_mu_);
  if (auto it = cache_.find(model_name); it != cache_.end()) return it->second;
  std::shared_ptr<MattingSession> session;
  try {
    session = create_session_safely(model_name);
  } catch (const std::exception& e) {
    services::warning("创建模型会话失败: " + std::string(model_name) + ", 错误: " + e.what(), kTag);
    if (load_failure) *load_failure = e.what();
    return nullptr;
  }
  if (session) {
    cache_.emplace(std::string(model_name), session);
    services::info("模型会话已缓存: " + std::string(model_name), kTag);
  }
  return session;
}

bool MattingEngine::has_cached_session(std::string_view model_name) {
  std::lock_guard lk(cache_mu_);
  return cache_.find(model_name) != cache_.end();
}

// Readiness decides both whether loading is tried and which reason is given. A session from the
// second attempt belongs to this call alone. `reason` is written only when null is returned.
std::shared_ptr<MattingSession> MattingEngine::session_for(std::string_view model_name, std::string& reason) {
  const bool ready = matting_model_ready(model_name);
  std::shared_ptr<MattingSession> session = ready ? get_cached_session(model_name) : nullptr;
  if (!session && ready) {
    // One more try outside the lock, not cached.
    try {
      session = create_session_safely(model_name);
    } catch (const std::exception&) {
      session = nullptr;
    }
  }
  if (!session) reason = ready ? skipped_no_session(model_name) : skipped_not_ready(model_name);
  return session;
}

// The result starts out holding the input, so the early return already carries it. `image` is
// copied, not moved, because the catch block needs it again. mode_name only selects the model
// here.
CutoutResult MattingEngine::remove_background_image(imaging::ImagePtr image, std::string_view mode_name) {
  CutoutResult result{image, false, ""};
  try {
    if (!image || image->empty()) throw std::runtime_error("图像为空");
    const std::string& model = matting_mode(mode_name).model;
    auto session = session_for(model, result.reason);
    if (!session) {
      services::warning(result.reason, kTag);
      return result;
    }
    result.image = std::make_shared<const Image>(session->cut_out(*image));
    result.cut_out = true;
  } catch (const std::exception& e) {
    result = {image, false, "智能抠图失败: " + std::string(e.what())};
    services::warning(result.reason, kTag);
  }
  return result;
}

// The session is sought before decoding, so a missing model costs no decoding. `data` is a view
// and must stay alive until the return, as the failure paths copy the input from it.
CutoutBytesResult MattingEngine::remove_background_bytes(std::span<const uint8_t> data, std::string_view mode_name) {
  CutoutBytesResult result;
  try {
    const std::string& model = matting_mode(mode_name).model;
    auto session = session_for(model, result.reason);
    if (!session) {
      services::error(result.reason, kTag);
      result.bytes.assign(data.begin(), data.end());
      return result;
    }
    auto opened = imaging::safe_open_image_bytes(data);
    if (!opened.image) throw std::runtime_error(services::picture_open_message(opened));
    auto encoded = imaging::encode_image(session->cut_out(*opened.image), imaging::ImageFormat::PNG);
    if (!encoded) throw std::runtime_error(encoded.error());
    result.bytes = std::move(*encoded);
    result.cut_out = true;
  } catch (const std::exception& e) {
    result.reason = "外部抠图接口调用失败: " + std::string(e.what());
    services::error(result.reason, kTag);
    result.bytes.assign(data.begin(), data.end());
    result.cut_out = false;
  }
  return result;
}

// Built on the first call; the language makes concurrent first callers wait for one construction,
// so they share one cache.
MattingEngine& matting_engine() {
  static MattingEngine engine(model_store());
  return engine;
}

// Returns the engine itself without consulting the replacement kept by set_cutout_service;
// shared_cutout_service does that.
CutoutService& cutout_service() { return matting_engine(); }

CutoutResult remove_background_image(imaging::ImagePtr image, std::string_view mode_name) {
  return matting_engine().remove_background_image(std::move(image), mode_name);
}

CutoutBytesResult remove_background_bytes(std::span<const uint8_t> data, std::string_view mode_name) {
  return matting_engine().remove_background_bytes(data, mode_name);
}

}  // namespace kelvora::background_removal
