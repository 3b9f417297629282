#pragma once
// Batch export: one tool's image rendered 1 to 1000 times, each time with
// slightly varied parameters and a fresh random seed, written as numbered PNG
// files into a new time-stamped folder, on a thread of its own.
//
// The batch works on a snapshot taken on the UI thread right after the
// tool's export check: each variant is rendered from a private copy of that
// snapshot, so the live configuration is never written by the batch thread,
// previews made meanwhile show the user's own values, and text typed after
// the check never reaches a file unchecked.
//
// This part needs no toolkit; the panel (batch_export_panel.hpp) drives it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/random.hpp"
#include "core/result.hpp"
#include "imaging/image.hpp"

namespace kelvora::tools {

using BatchConfig = nlohmann::json;

// The settings of the batch panel; they live as long as the panel's component.
struct BatchSettings {
  int count = 10;                       // 1 to 1000
  bool enable_randomization = true;
  double randomization_strength = 0.1;  // 0.01 to 0.5, two decimals
  std::string filename_prefix = "Kelvora";
  std::string format = "PNG";
  bool optimize = true;                 // PNG at maximum compression
};

// One image's variation: the seed and the varied values, in drawing order.
// Empty when randomisation is off (no seeding, no change).
struct ParameterVariation {
  std::optional<uint32_t> random_seed;
  std::vector<std::pair<std::string, double>> values;
  bool empty() const { return !random_seed && values.empty(); }
};

// Draws the variations of a batch from `rng`, in the order: the seed (1 to
// 1,000,000), then "pattern_density", "pattern_intensity" and "text_size"
// (each only when the configuration holds it), then the two offsets and the
// phase. Throws when a held base value is not a number.
std::vector<ParameterVariation> generate_parameter_variations(const BatchConfig& base, int count, bool randomize,
                                                              double strength, Random& rng);
// Writes a variation into a private configuration copy: keys it does not hold
// are skipped; density and intensity are clamped to [0, 100], the text size
// to [10, 500]; the seed is never written.
void apply_parameter_variation(BatchConfig& config, const ParameterVariation& v);

// The count entry: validate_count_input gives (valid, message) as the panel's
// helper does; count_mark is the mark of the live check while typing.
struct CountCheck {
  bool valid = false;
  std::string message;
};
CountCheck validate_count_input(std::string_view text);
enum class CountMark { Empty, Valid, Invalid };  // "⚠", "✓", "✗"
CountMark count_mark(std::string_view text);
// The whole number 1..1000 the text holds, if any.
std::optional<int> parse_count(std::string_view text);

// "<chosen>/Kelvora_<%Y%m%d_%H%M%S local time>".
std::filesystem::path batch_folder_path(const std::filesystem::path& chosen, double wall_seconds);
// "<prefix>_001.png" ... "<prefix>_999.png", "<prefix>_1000.png".
std::string batch_file_name(const std::string& prefix, int index);

// What every variant starts from: the configuration right after the export
// check, plus whatever tool state the render reads and the variations never
// change (photo, geometry), shared read-only.
struct BatchSnapshot {
  BatchConfig config;
  std::shared_ptr<const void> state;
};

// One variant: its own configuration copy and seed.
struct BatchVariant {
  int index = 0;  // 1-based
  BatchConfig config;
  std::optional<uint32_t> random_seed;
  std::shared_ptr<const void> state;
};

// Renders a variant on the batch thread; nothing means no image (skipped).
// It must not touch widgets or the tool's live state.
using BatchRenderer = std::function<std::optional<imaging::Image>(const BatchVariant&)>;
// Writes one file (seam for benchmarks; the default writes PNG).
using BatchWriter = std::function<Status(const imaging::Image&, const std::filesystem::path&)>;
// Runs a call on the UI thread; false when it could not be queued.
using UiPoster = std::function<bool(std::function<void()>)>;

struct BatchOutcome {
  std::filesystem::path folder;
  int successes = 0;
  int total = 0;
  std::optional<std::string> error;  // a failure of the whole batch
};

struct BatchCallbacks {
  // UI thread, after each handled image: (i, total).
  std::function<void(int, int)> progress;
  // UI thread, once at the end (is_exporting() is already false).
  std::function<void(const BatchOutcome&)> finished;
};

class BatchExportEngine {
 public:
  // `variation_seed`: seeds the generator the variations are drawn from
  // (tests); without one it is seeded from the system's entropy.
  explicit BatchExportEngine(std::optional<uint32_t> variation_seed = std::nullopt);
  // Asks a running batch to stop and waits for its thread.
  ~BatchExportEngine();
  BatchExportEngine(const BatchExportEngine&) = delete;
  BatchExportEngine& operator=(const BatchExportEngine&) = delete;

  // UI thread. Starts the batch thread; false (and nothing happens) while the
  // previous batch runs or its thread has not ended yet.
  bool start(std::filesystem::path folder, const BatchSettings& settings, BatchSnapshot snapshot,
             BatchRenderer render, UiPoster post, BatchCallbacks callbacks);
  // Any thread. The running batch ends after the image in hand.
  void stop();
  // True from start until the completion step or a stop request.
  bool is_exporting() const { return shared_->exporting.load(); }
  // True while the batch thread has not ended.
  bool busy() const { return shared_->thread_running.load(); }
  int current_progress() const { return shared_->progress.load(); }
  int total_count() const { return shared_->total.load(); }
  // Waits for the batch thread (shutdown, tests).
  void join();

  // Seams: the pause after each image (20 ms) and the file writer.
  void set_pause_ms(int ms) { pause_ms_ = ms; }
  void set_writer(BatchWriter writer) { writer_ = std::move(writer); }

 private:
  struct Shared {
    std::atomic<bool> exporting{false};
    std::atomic<bool> thread_running{false};
    std::atomic<int> progress{0};
    std::atomic<int> total{0};
    std::mutex mu;
    std::condition_variable cv;  // wakes the pause on a stop
    Random rng;                  // variations; used by one batch thread at a time
  };
  struct Job {
    std::filesystem::path folder;
    BatchSettings settings;
    BatchSnapshot snapshot;
    BatchRenderer render;
    BatchWriter writer;
    UiPoster post;
    BatchCallbacks callbacks;
    int pause_ms;
  };
  static void run(std::shared_ptr<Shared> shared, Job job);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  int pause_ms_ = 20;
  BatchWriter writer_;
};

// The PNG writer of the batch: lossless, alpha kept, a fast compression level.
Status write_batch_png(const imaging::Image& image, const std::filesystem::path& file);

}  // namespace kelvora::tools
