#pragma once
// The cut-out service: removes the background of a picture with the U²-Net
// salient-object model, read by OpenCV's dnn module from the verified model
// file of the model store and run on oneDNN (matting_onednn.hpp; OpenCV runs a
// network oneDNN cannot).
//
//   background_removal::CutoutService& cutout = background_removal::cutout_service();   // tests: a fake
//   auto result = cutout.remove_background_image(photo, "极速");
//   if (result.cut_out) use(result.image);     // RGBA at the photo's size
//   else log(result.reason);                   // result.image is `photo` itself
//
// Promises to every caller: any thread, never throws, never downloads; when no
// cut-out is made (model missing or unverified, load or run failure) the very
// input comes back with `cut_out` false and the reason that was logged.
//
// Threads: loaded models (sessions) are cached per model name for the life of
// the engine. One lock guards the cache and is held while a model loads, so two
// first askers cause one load and both get the session; a failed load is not
// cached. Neither runner is thread-safe, so each session runs one forward
// pass at a time under its own lock; the preparation of the input and the
// making of the mask run outside it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "core/result.hpp"
#include "imaging/image.hpp"
#include "tools/background_removal/engine/matting_onednn.hpp"

namespace kelvora::background_removal {

class ModelStore;


// File extensions (lower case) the background-removal tool treats as images.
const std::vector<std::string>& supported_formats();
bool is_supported_format(const std::filesystem::path& path);

// One cut-out mode: all three use the one model and differ in how the tool
// prepares the picture (max_size); the public functions never resize.
struct MattingMode {
  std::string name;  // "极速", "通用", "高质量"
  std::string model;
  std::string description;
  std::string icon;
  int max_size = 0;
};
// `MATTING_MODELS` in order.
const std::vector<MattingMode>& matting_models();
// The row of that name; a name missing from the table counts as "极速".
const MattingMode& matting_mode(std::string_view name);

struct CutoutResult {
  imaging::ImagePtr image;  // the cut-out (RGBA), or the input itself
  bool cut_out = false;
  std::string reason;       // why no cut-out was made ("" when one was)
};

struct CutoutBytesResult {
  std::vector<uint8_t> bytes;  // a PNG of the cut-out, or the input bytes
  bool cut_out = false;
  std::string reason;
};

// What tools need of background removal; a test fake implements it.
class CutoutService {
 public:
  virtual ~CutoutService() = default;
  virtual CutoutResult remove_background_image(imaging::ImagePtr image, std::string_view mode_name = "极速") = 0;
  virtual CutoutBytesResult remove_background_bytes(std::span<const uint8_t> data,
                                                    std::string_view mode_name = "极速") = 0;
};

// What the model file says of its first input and first output.
struct ModelSignature {
  std::string input_name;
  std::vector<int64_t> input_dims;  // -1 for a symbolic dimension
  std::string output_name;          // graph.output[0]: the fused mask
};
// Read from the ONNX protobuf itself; fails on a file that is not one.
Result<ModelSignature> read_model_signature(std::span<const uint8_t> onnx);

// The model's side of a cut-out, exposed for benchmarks and tests.
namespace matting {
inline constexpr int kInputSize = 320;
// RGB, Lanczos to 320 x 320, divided by the largest sample, ImageNet mean and
// deviation per channel, as a 1 x 3 x 320 x 320 float blob.
cv::Mat input_blob(const imaging::Image& image);
// The mask of a 1 x 1 x H x W prediction: stretched to 0..1 (unless flat),
// times 255 truncated, resized (Lanczos) to width x height. Mode L.
imaging::Image mask_from_prediction(const cv::Mat& prediction, int width, int height);
// The input's colours with the mask as straight alpha (times the input's own
// alpha, so a clear pixel stays clear). Mode RGBA.
imaging::Image apply_mask(const imaging::Image& image, const imaging::Image& mask);
}  // namespace matting

// One loaded model.
class MattingSession {
 public:
  // Checks the model's whole structure (check_model_structure) and its
  // signature (first input 3 x 320 x 320, a first output), then loads the
  // network from these bytes. Fails, with the reason, on a malformed file or
  // another layout; never throws.
  static Result<std::shared_ptr<MattingSession>> load(std::span<const uint8_t> onnx);

  ~MattingSession();
  // The forward pass on a prepared blob: the fused output, a copy.
  cv::Mat predict(const cv::Mat& blob);
  // The same on oneDNN with each primitive timed (benchmarks); throws when
  // the passes run on OpenCV.
  cv::Mat predict_timed(const cv::Mat& blob, std::vector<matting::OnednnNetwork::StepTime>& times);
  // The whole cut-out of one picture at its own size (RGBA).
  imaging::Image cut_out(const imaging::Image& image);

  const ModelSignature& signature() const { return signature_; }
  // Whether the passes run on oneDNN (else on OpenCV's own layers).
  bool on_onednn() const { return onednn_ != nullptr; }
  // The threads the last pass on oneDNN ran with (0 before the first); read
  // on the thread that ran it.
  int last_pass_threads() const { return onednn_ ? onednn_->last_threads() : 0; }

 private:
  MattingSession() = default;
  std::mutex run_mu_;
  std::unique_ptr<matting::OnednnNetwork> onednn_;
  cv::dnn::Net net_;  // empty once oneDNN runs the passes
  ModelSignature signature_;
};

class MattingEngine final : public CutoutService {
 public:
  // The store must outlive the engine.
  explicit MattingEngine(const ModelStore& store);

  // Whether the model may be loaded: the store's readiness test (any failure: false, logged).
  bool matting_model_ready(std::string_view model_name) const;
  // A new session from the model file read once and verified on those bytes,
  // or null (logged) when the file is missing or does not verify. A failing
  // load throws.
  std::shared_ptr<MattingSession> create_session_safely(std::string_view model_name) const;
  // The cached session, or one loaded now under the cache lock; null when none
  // could be made (nothing cached then; a failed load leaves its error in load_failure).
  std::shared_ptr<MattingSession> get_cached_session(std::string_view model_name,
                                                     std::string* load_failure = nullptr);
  // Reads the cache under its lock; never loads.
  bool has_cached_session(std::string_view model_name);

  CutoutResult remove_background_image(imaging::ImagePtr image, std::string_view mode_name = "极速") override;
  CutoutBytesResult remove_background_bytes(std::span<const uint8_t> data,
                                            std::string_view mode_name = "极速") override;

 private:
  // A session for the model, or the reason none is there.
  std::shared_ptr<MattingSession> session_for(std::string_view model_name, std::string& reason);

  const ModelStore& store_;
  std::mutex cache_mu_;
  std::map<std::string, std::shared_ptr<MattingSession>, std::less<>> cache_;
};

// The process-wide engine over model_store().
MattingEngine& matting_engine();
CutoutService& cutout_service();

// Module-level forms on the process-wide engine.
CutoutResult remove_background_image(imaging::ImagePtr image, std::string_view mode_name = "极速");
CutoutBytesResult remove_background_bytes(std::span<const uint8_t> data, std::string_view mode_name = "极速");

}  // namespace kelvora::background_removal
