/*
 * Draws the parameter variations of a batch, renders and writes its images one after another on a
 * worker thread, and checks the count text typed in the panel. start() packs what the thread needs
 * into a Job for run(), which draws the whole list of variations first, then loops over the
 * images, posting progress and at last the outcome to the UI thread. Flags, counters and generator
 * sit in a Shared block held by shared_ptr, so the thread and a queued completion step can still
 * use them after the engine object is gone.
 */
#include "tools/framework/batch_export.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

#include "core/random.hpp"
#include "imaging/codec.hpp"
#include "services/logging/service_console.hpp"

namespace kelvora::tools {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- variations

std::vector<ParameterVariation> generate_parameter_variations(const BatchConfig& base, int count, bool randomize,
                                                              double s, Random& rng) {
  // A negative count gives an empty list. With randomisation off the list still has one empty
  // entry per image, because run() indexes it by image number.
  std::vector<ParameterVariation> out(size_t(std::max(0, count)));
  if (!randomize) return out;
  // Looks up a base value: an absent key gives nothing, a value that is not a number throws. The
  // three lookups come before the first draw, so a bad configuration leaves the generator where it
  // was.
  auto held = [&](const char* key) -> std::optional<double> {
    if (!base.is_object() || !base.contains(key)) return std::nullopt;
    const auto& v = base.at(key);
    if (!v.is_number()) throw std::runtime_error(std::string("参数 ") + key + " 不是数字");
    return v.get<double>();
  };
  const auto density = held("pattern_density");
  const auto intensity = held("pattern_intensity");
  const auto text_size = held("text_size");
  for (auto& v : out) {
    v.random_seed = uint32_t(rng.randint(1, 1'000'001));
    // The spread grows with the base value and s: with s = 0.1 a density of 50 moves by at most 5,
    // an intensity of 40 by at most 2 (half weight), and a text size of 100 by at most 15 (weight
    // 1.5).
    if (density) v.values.emplace_back("pattern_density", *density + rng.uniform(-*density * s, *density * s));
    if (intensity)
      v.values.emplace_back("pattern_intensity", *intensity + rng.uniform(-0.5 * *intensity * s, 0.5 * *intensity * s));
    if (text_size)
      v.values.emplace_back("text_size", *text_size + rng.uniform(-1.5 * *text_size * s, 1.5 * *text_size * s));
    v.values.emplace_back("pattern_offset_x", rng.uniform(-10 * s, 10 * s));
    v.values.emplace_back("pattern_offset_y", rng.uniform(-10 * s, 10 * s));
    v.values.emplace_back("pattern_phase", rng.uniform(0, 6.28318 * s));
  }
  return out;
}

void apply_parameter_variation(BatchConfig& config, const ParameterVariation& v) {
  if (v.empty() || !config.is_object()) return;
  for (const auto& [key, raw] : v.values) {
    // Without this test, config[key] below would add the key to the JSON object. The offsets and
    // the phase are drawn without asking whether the configuration holds them, so they rely on it.
    if (!config.contains(key)) continue;
    double value = raw;
    if (key == "pattern_density" || key == "pattern_intensity")
      value = std::clamp(value, 0.0, 100.0);
    else if (key == "text_size")
      value = std::clamp(value, 10.0, 500.0);
    // Stored as a double, so a value that was an integer in the configuration becomes a
    // floating-point number.
    config[key] = value;
  }
}

// ---------------------------------------------------------------- count

std::optional<int> parse_count(std::string_view text) {
  const auto n = services::parse_decimal_int(std::string(text));
  if (!n || *n < 1 || *n > 1000) return std::nullopt;
  return int(*n);
}

CountCheck validate_count_input(std::string_view text) {
  const std::string trimmed = services::trim_blanks(std::string(text));
  if (trimmed.empty()) return {false, "输入不能为空"};
  const auto n = services::parse_decimal_int(trimmed);
  if (!n) return {false, "请输入有效的数字"};
  if (*n < 1) return {false, "数量不能小于1"};
  if (*n > 1000) return {false, "数量不能大于1000"};
  return {true, "有效数量: " + std::to_string(*n) + "张"};
}

CountMark count_mark(std::string_view text) {
  // Trimmed first so that an entry of nothing but blanks counts as Empty, not as Invalid.
  const std::string trimmed = services::trim_blanks(std::string(text));
  if (trimmed.empty()) return CountMark::Empty;
  return parse_count(trimmed) ? CountMark::Valid : CountMark::Invalid;
}

// ---------------------------------------------------------------- names

fs::path batch_folder_path(const fs::path& chosen, double wall_seconds) {
  const std::time_t t = std::time_t(wall_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
  return chosen / (std::string("Kelvora_") + buf);
}

std::string batch_file_name(const std::string& prefix, int index) {
  char num[16];
  std::snprintf(num, sizeof num, "%03d", index);
  return prefix + "_" + num + ".png";
}

Status write_batch_png(const imaging::Image& image, const fs::path& file) {
  // zlib level 3 with libpng's adaptive row filters: a designer picture is
  // written about four times faster than at level 9, for files about twice the
  // size; still lossless, alpha kept.
  imaging::EncodeOptions o;
  o.png_compression = 3;
  return imaging::write_image_file(image, file, o);
}

// ---------------------------------------------------------------- engine

BatchExportEngine::BatchExportEngine(std::optional<uint32_t> variation_seed)
    : shared_(std::make_shared<Shared>()), writer_(write_batch_png) {
  if (variation_seed) {
    shared_->rng.seed(*variation_seed);
  } else {
    std::random_device entropy;
    shared_->rng.seed(entropy() ^ uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
  }
}

BatchExportEngine::~BatchExportEngine() {
  stop();
  join();
}

// A thread that joins itself gets a std::system_error, hence the detach branch. run() is static
// and owns its Job and a share of Shared, so a detached thread needs nothing from the engine.
void BatchExportEngine::join() {
  if (!thread_.joinable()) return;
  // The last owner may let go on the batch thread itself (its final post
  // held the tool); the thread then ends on its own.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void BatchExportEngine::stop() {
  {
    // The flag changes under the mutex that the pause holds while testing it. Otherwise the
    // notification could fall between that test and the sleep, and the stop would be noticed only
    // when the pause ran out.
    std::lock_guard lk(shared_->mu);
    shared_->exporting.store(false);
  }
  shared_->cv.notify_all();
}

bool BatchExportEngine::start(fs::path folder, const BatchSettings& settings, BatchSnapshot snapshot,
                              BatchRenderer render, UiPoster post, BatchCallbacks callbacks) {
  if (shared_->exporting.load() || shared_->thread_running.load()) return false;
  join();  // the previous thread has finished its work; collect it
  // Both flags are set before the thread exists: a very short batch could otherwise clear them
  // first, and these late stores would leave the engine looking busy.
  shared_->exporting.store(true);
  shared_->thread_running.store(true);
  shared_->progress.store(0);
  shared_->total.store(settings.count);
  Job job{std::move(folder), settings, std::move(snapshot), std::move(render), writer_, std::move(post),
          std::move(callbacks), pause_ms_};
  try {
    thread_ = std::thread(&BatchExportEngine::run, shared_, std::move(job));
  } catch (...) {
    shared_->exporting.store(false);
    shared_->thread_running.store(false);
    return false;
  }
  return true;
}

void BatchExportEngine::run(std::shared_ptr<Shared> shared, Job job) {
  BatchOutcome outcome;
  outcome.folder = job.folder;
  outcome.total = job.settings.count;
  const int total = job.settings.count;
  try {
    std::vector<ParameterVariation> variations;
    {
      // A bad base value throws here, before the loop: the outer catch turns it into the outcome's
      // error and no file is written.
      std::lock_guard lk(shared->mu);
      variations = generate_parameter_variations(job.snapshot.config, total, job.settings.enable_randomization,
                                                 job.settings.randomization_strength, shared->rng);
    }
    for (int i = 1; i <= total; ++i) {
      if (!shared->exporting.load()) break;
      // A failed image is logged and the loop goes on with the next one; the rest of its own
      // round, including the progress report and the pause, is skipped.
      try {
        BatchVariant variant;
        variant.index = i;
        variant.config = job.snapshot.config;  // a private copy for this image
        variant.state = job.snapshot.state;
        const ParameterVariation& var = variations[size_t(i - 1)];
        apply_parameter_variation(variant.config, var);
        variant.random_seed = var.random_seed;
        // This thread's own random sources, seeded as the image asks; the
        // preview worker's sources are not touched.
        if (var.random_seed) seed_thread_random(*var.random_seed);
        std::optional<imaging::Image> image = job.render ? job.render(variant) : std::nullopt;
        if (image && !image->empty()) {
          const Status written = job.writer(*image, job.folder / batch_file_name(job.settings.filename_prefix, i));
          if (!written) throw std::runtime_error(written.message);
          ++outcome.successes;
        }
        shared->progress.store(i);
        if (job.post && job.callbacks.progress) {
          auto cb = job.callbacks.progress;
          job.post([cb, i, total] { cb(i, total); });
        }
        if (job.pause_ms > 0) {
          // The wait gives up mu while it sleeps, so stop() can take it, and it ends early once
          // exporting is false.
          std::unique_lock lk(shared->mu);
          shared->cv.wait_for(lk, std::chrono::milliseconds(job.pause_ms),
                              [&] { return !shared->exporting.load(); });
        }
      } catch (const std::exception& e) {
        services::console_print("导出第 " + std::to_string(i) + " 张图片失败: " + e.what());
      }
    }
  } catch (const std::exception& e) {
    services::console_print(std::string("批量导出失败: ") + e.what());
    outcome.successes = 0;
    outcome.error = e.what();
  }
  // The completion step runs on the UI thread; when it cannot be queued the
  // batch still ends here, so a later start is not refused forever.
  auto finished = job.callbacks.finished;
  bool posted = false;
  if (job.post) {
    // The lambda holds copies of shared, the callback and the outcome, because it may run after
    // this function has returned.
    posted = job.post([shared, finished, outcome] {
      shared->exporting.store(false);
      if (finished) finished(outcome);
    });
  }
  if (!posted) shared->exporting.store(false);
  // Cleared last: once start() sees it false, its join() has only the end of this function to wait
  // for.
  shared->thread_running.store(false);
}

}  // namespace kelvora::tools
