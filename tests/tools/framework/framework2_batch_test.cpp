// Batch export against a fake tool: variations, clamps, files, progress,
// stop, renders without result, and the live configuration left alone.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "imaging/codec.hpp"
#include "services/logging/service_console.hpp"
#include "support/temp_dir.hpp"
#include "tools/framework/batch_export.hpp"

namespace kelvora::tools {
namespace {

namespace fs = std::filesystem;
using kelvora::testing::TempDir;

// Checks batch export from the drawing of parameter values up to the PNG files on disk. The first
// tests call the helper functions directly: drawn ranges, clamps, count texts, file names and the
// PNG writer. The engine tests hand start() a folder, settings, a configuration snapshot, a render
// function, a poster and callbacks. Rendering happens on the batch thread, while posted calls wait
// in a UiQueue until the test thread drains it. So a test starts a batch, joins the thread, drains
// the queue, and then reads the BatchRun and the folder. Fixed seeds make the random draws
// repeatable.
TEST(BatchVariations, StrengthHalfRangesAndClamps) {
  // The watermark designer's keys: no offsets or phase in its configuration.
  const BatchConfig designer = {{"pattern_density", 25}, {"pattern_intensity", 100}, {"text_size", 200}};
  // The seed is fixed because the checks below on how close the extremes come to the bounds depend
  // on the draws; another seed gives other extremes.
  Random rng(7);
  const auto vars = generate_parameter_variations(designer, 3000, true, 0.5, rng);
  ASSERT_EQ(vars.size(), 3000u);
  // Each minimum starts far above and each maximum far below any possible draw, so the first
  // variation replaces them all.
  double lo_d = 1e9, hi_d = -1e9, lo_t = 1e9, hi_t = -1e9, hi_i = -1e9, lo_i = 1e9;
  for (const auto& v : vars) {
    ASSERT_TRUE(v.random_seed);
    EXPECT_GE(*v.random_seed, 1u);
    EXPECT_LE(*v.random_seed, 1'000'000u);
    // Six values are drawn although the configuration holds three of the keys. The order is fixed
    // too: the indexes used below rely on density, intensity and text size coming first and the
    // phase last.
    ASSERT_EQ(v.values.size(), 6u);
    EXPECT_EQ(v.values[0].first, "pattern_density");
    EXPECT_EQ(v.values[5].first, "pattern_phase");
    lo_d = std::min(lo_d, v.values[0].second), hi_d = std::max(hi_d, v.values[0].second);
    lo_i = std::min(lo_i, v.values[1].second), hi_i = std::max(hi_i, v.values[1].second);
    lo_t = std::min(lo_t, v.values[2].second), hi_t = std::max(hi_t, v.values[2].second);
    // The offset check uses the absolute value, since an offset may go either way: strength 0.5
    // allows -5 to 5. The phase only grows from 0, up to half a turn at this strength, about 3.14.
    EXPECT_LE(std::abs(v.values[3].second), 5.0);
    EXPECT_GE(v.values[5].second, 0.0);
    EXPECT_LE(v.values[5].second, 6.28318 * 0.5);
    BatchConfig c = designer;
    apply_parameter_variation(c, v);
    // The drawn intensity may reach 125, but applying it limits the result to 100. The raw value
    // in the variation stays as drawn, which is why the ranges below are measured on v and not on
    // c.
    EXPECT_LE(c["pattern_intensity"].get<double>(), 100.0);
    EXPECT_FALSE(c.contains("pattern_offset_x"));  // keys it does not hold are skipped
    EXPECT_FALSE(c.contains("random_seed"));
    // The configuration starts with the integer 200. Applying a variation turns it into a
    // floating-point number, so readers of a varied configuration must not expect an integer.
    EXPECT_TRUE(c["text_size"].is_number_float());
  }
  // Drawn ranges: density 12.5..37.5, intensity 75..125, text size 50..350.
  struct Range {
    // The spread around the base differs by key at strength 0.5: density 25 moves by 50% (12.5
    // either way), intensity 100 by 25% (25 either way) and text size 200 by 75% (150 either way).
    double lo, hi, lo_bound, hi_bound;
  } ranges[] = {{lo_d, hi_d, 12.5, 37.5}, {lo_i, hi_i, 75.0, 125.0}, {lo_t, hi_t, 50.0, 350.0}};
  for (const auto& r : ranges) {
    EXPECT_GE(r.lo, r.lo_bound);
    EXPECT_LE(r.hi, r.hi_bound);
    // 3000 draws come close to both ends.
    EXPECT_LT(r.lo, r.lo_bound + 0.02 * (r.hi_bound - r.lo_bound));
    // The margin is 2% of the width of the range. Density spans 25, so its margin is 0.5: the
    // smallest draw must lie below 13 and the largest above 37. This catches a generator that
    // stays inside the bounds but uses just part of them.
    EXPECT_GT(r.hi, r.hi_bound - 0.02 * (r.hi_bound - r.lo_bound));
  }

  // Clamps at the edges: text size 300 may draw 525 and is held at 500; density 0 stays 0.
  const BatchConfig edge = {{"pattern_density", 0}, {"text_size", 300}, {"pattern_offset_x", 1.0}};
  // Each row applies one hand-written value, with no random draw involved, so the limits are
  // tested exactly: text size 10 to 500, density 0 to 100. The offset has no such limit here, and
  // -99.5 passes unchanged.
  struct Case {
    const char* key;
    double raw, want;
  } clamps[] = {{"text_size", 525, 500}, {"text_size", 3, 10}, {"pattern_density", -4, 0},
                {"pattern_density", 140, 100}, {"pattern_offset_x", -99.5, -99.5}};
  for (const auto& c : clamps) {
    BatchConfig cfg = edge;
    apply_parameter_variation(cfg, {1u, {{c.key, c.raw}}});
    EXPECT_DOUBLE_EQ(cfg[c.key].get<double>(), c.want) << c.key << " " << c.raw;
  }
  Random r2(1);
  // The variation scales the base value, so a density of 0 gives exactly 0 whatever factor is
  // drawn.
  for (const auto& v : generate_parameter_variations(edge, 50, true, 0.5, r2)) EXPECT_EQ(v.values[0].second, 0.0);

  // Randomisation off: empty variations, no change at all.
  Random r3(1);
  for (const auto& v : generate_parameter_variations(designer, 4, false, 0.5, r3)) {
    EXPECT_TRUE(v.empty());
    BatchConfig c = designer;
    apply_parameter_variation(c, v);
    // Comparing the dumped text is stricter than comparing numbers: it would also show an integer
    // 200 that had become 200.0.
    EXPECT_EQ(c.dump(), designer.dump());
  }
}

TEST(BatchCount, ChecksMarksAndNames) {
  // Surrounding spaces are ignored, so " 1000 " counts as 1000 and a text of spaces counts as
  // empty. Both limits, 1 and 1000, are accepted, and their neighbours 0 and 1001 are refused with
  // different messages. Empty input is not valid either, but it has a mark of its own so that the
  // panel can show it differently from a wrong number.
  struct Case {
    const char* text;
    bool valid;
    const char* message;
    CountMark mark;
  } cases[] = {
      {"10", true, "有效数量: 10张", CountMark::Valid},   {" 1000 ", true, "有效数量: 1000张", CountMark::Valid},
      {"1", true, "有效数量: 1张", CountMark::Valid},      {"0", false, "数量不能小于1", CountMark::Invalid},
      {"-3", false, "数量不能小于1", CountMark::Invalid},  {"1001", false, "数量不能大于1000", CountMark::Invalid},
      {"abc", false, "请输入有效的数字", CountMark::Invalid}, {"2.5", false, "请输入有效的数字", CountMark::Invalid},
      {"", false, "输入不能为空", CountMark::Empty},         {"   ", false, "输入不能为空", CountMark::Empty},
  };
  for (const auto& c : cases) {
    const auto r = validate_count_input(c.text);
    EXPECT_EQ(r.valid, c.valid) << c.text;
    EXPECT_EQ(r.message, c.message) << c.text;
    EXPECT_EQ(count_mark(c.text), c.mark) << c.text;
  }
  EXPECT_EQ(batch_file_name("Kelvora", 1), "Kelvora_001.png");
  EXPECT_EQ(batch_file_name("Kelvora", 999), "Kelvora_999.png");
  // The number is padded to at least three digits, not cut to three: 1 becomes 001, while 1000
  // keeps all four digits.
  EXPECT_EQ(batch_file_name("Kelvora", 1000), "Kelvora_1000.png");
  const auto folder = batch_folder_path("/chosen", 1.7e9);
  EXPECT_EQ(folder.parent_path(), fs::path("/chosen"));
  // Only the shape of the name is compared, eight digits and then six, not the digits that the
  // given time produces.
  EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex("Kelvora_\\d{8}_\\d{6}")))
      << folder.filename();
}

// A tool with a live configuration that the user edits on the UI thread and
// that previews read; the batch only ever sees its snapshot.
struct FakeTool {
  // Guards live, which the test thread and the render function on the batch thread both reach.
  // Code that edits live directly must hold it, as snapshot() does.
  std::mutex mu;
  BatchConfig live = {{"text", "Kelvora"}, {"text_size", 200}, {"pattern_density", 25}, {"pattern_offset_x", 0.0}};
  BatchConfig snapshot() {
    std::lock_guard lk(mu);
    return live;
  }
  // What a preview renders: the live values.
  BatchConfig preview() { return snapshot(); }
  // The first channel carries the text size modulo 256, so 200 gives 200 and 350 gives 94. Alpha
  // is a constant 200, neither opaque nor empty, so a file that lost its alpha is noticed. Being
  // static, the function cannot read live.
  static imaging::Image render(const BatchConfig& c) {
    const int v = int(c["text_size"].get<double>()) % 256;
    return imaging::Image::create(imaging::Mode::RGBA, 24, 16, cv::Scalar(v, 10, 20, 200));
  }
};

// The UI thread of the test: posted calls wait here until drained.
struct UiQueue {
  std::mutex mu;
  std::deque<std::function<void()>> calls;
  // The returned function keeps a pointer to this queue, so the queue must outlive the batch that
  // posts to it. Returning true tells the engine that the call was accepted.
  UiPoster poster() {
    return [this](std::function<void()> fn) {
      std::lock_guard lk(mu);
      calls.push_back(std::move(fn));
      return true;
    };
  }
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        if (calls.empty()) return;
        // The call is moved out under the lock but run after the lock is released. A callback that
        // posts again would otherwise lock the same mutex twice on one thread.
        fn = std::move(calls.front());
        calls.pop_front();
      }
      fn();
    }
  }
};

struct BatchRun {
  std::vector<std::string> progress;
  std::optional<BatchOutcome> outcome;
  // Both callbacks write into this object through its pointer, so it must stay in place until the
  // queue has been drained. An outcome that is still empty means that the completion callback has
  // not run.
  BatchCallbacks callbacks() {
    return {[this](int i, int n) { progress.push_back(std::to_string(i) + "/" + std::to_string(n)); },
            [this](const BatchOutcome& o) { outcome = o; }};
  }
};

class BatchEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the pause between images the tests do not wait in real time.
    engine.set_pause_ms(0);
    // The printer is global to the process and the new one points into this fixture, so the
    // previous one is kept and put back in TearDown(). Lines may come from the batch thread, hence
    // the lock.
    lines_ = services::set_console_printer([this](const std::string& l) {
      std::lock_guard lk(lines_mu);
      lines.push_back(l);
    });
  }
  void TearDown() override { services::set_console_printer(lines_); }
  void finish() {
    // The order matters: after join() the batch thread can post nothing more, so one drain runs
    // everything it left. Draining first could miss the last progress and the outcome.
    engine.join();
    ui.drain();
  }
  std::vector<std::string> files(const fs::path& folder) {
    std::vector<std::string> names;
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Directory iteration has no guaranteed order, so the names are sorted before they are
    // compared with a list. A folder that does not exist gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir dir;
  BatchExportEngine engine{42u};
  UiQueue ui;
  FakeTool tool;
  std::mutex lines_mu;
  std::vector<std::string> lines;
  services::ConsolePrinter lines_;
};

// The batch's files hold exactly the rendered pixels, for every mode a tool
// renders: noise (nothing to compress), flat areas and lines, and alpha.
TEST(BatchPng, FilesHoldExactlyTheRenderedPixels) {
  TempDir dir;
  cv::RNG rng(7);
  for (imaging::Mode mode : {imaging::Mode::RGB, imaging::Mode::RGBA, imaging::Mode::L}) {
    imaging::Image img = imaging::Image::create(mode, 321, 203);
    img.mat.setTo(cv::Scalar::all(247));
    // The upper end of the uniform range is exclusive, so 256 lets the noise take every byte
    // value. It fills the top 60 rows; the rest stays flat at 247 until the lines are drawn.
    rng.fill(img.mat(cv::Rect(0, 0, 321, 60)), cv::RNG::UNIFORM, 0, 256);
    // The end height wraps at the image height, so the slopes vary: the line from y = 70 ends at
    // 210 % 203 = 7 and runs up through the noise.
    for (int y = 70; y < 203; y += 7) cv::line(img.mat, {0, y}, {320, (y * 3) % 203}, cv::Scalar::all(20), 2);
    const fs::path file = dir.path() / ("Kelvora_" + std::to_string(int(mode)) + ".png");
    ASSERT_TRUE(write_batch_png(img, file).ok);
    auto back = imaging::decode_image_file(file);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->mode, mode);
    cv::Mat diff;
    // Reshaping to one channel puts the channels side by side, because countNonZero accepts
    // single-channel input only. Each differing byte is then counted, alpha included.
    cv::compare(back->mat.reshape(1), img.mat.reshape(1), diff, cv::CMP_NE);
    EXPECT_EQ(cv::countNonZero(diff), 0) << int(mode);
  }
}

TEST_F(BatchEngine, ThreeVariantsThreeNumberedFilesInOneFolder) {
  const fs::path folder = batch_folder_path(dir.path(), 1.7e9);
  // The test makes the folder itself before start(), which receives the finished path.
  fs::create_directories(folder);
  BatchSettings s;
  s.count = 3;
  BatchRun run;
  ASSERT_TRUE(engine.start(folder, s, {tool.snapshot(), nullptr},
                           [](const BatchVariant& v) { return std::optional(FakeTool::render(v.config)); },
                           ui.poster(), run.callbacks()));
  EXPECT_TRUE(engine.is_exporting());
  finish();
  EXPECT_FALSE(engine.is_exporting());
  EXPECT_FALSE(engine.busy());
  EXPECT_EQ(files(folder), (std::vector<std::string>{"Kelvora_001.png", "Kelvora_002.png", "Kelvora_003.png"}));
  // The chosen directory holds the batch folder and nothing else, so no image was written beside
  // it.
  EXPECT_EQ(files(dir.path()).size(), 1u);
  EXPECT_EQ(run.progress, (std::vector<std::string>{"1/3", "2/3", "3/3"}));
  ASSERT_TRUE(run.outcome);
  EXPECT_EQ(run.outcome->successes, 3);
  EXPECT_EQ(run.outcome->total, 3);
  EXPECT_FALSE(run.outcome->error);
  // PNG with its alpha kept, rendered from a varied text size.
  auto img = imaging::decode_image_file(folder / "Kelvora_002.png");
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->mode, imaging::Mode::RGBA);
  EXPECT_EQ(img->mat.at<cv::Vec4b>(0, 0)[3], 200);
}

TEST_F(BatchEngine, RenderWithoutResultAndStopAfterThird) {
  struct Case {
    const char* name;
    // Image numbers start at 1, so 0 never matches v.index and the batch runs to its end.
    int stop_at;       // 0: no stop
    bool gives_nothing;
    int successes;
    size_t files;
    std::string last_progress;
  } cases[] = {
      {"nothing", 0, true, 0, 0, "10/10"},
      {"stop after third", 3, false, 3, 3, "3/10"},
  };
  for (const auto& c : cases) {
    TempDir out;
    BatchSettings s;
    BatchRun run;
    // Counted on the batch thread inside the render function and read by the test after join().
    std::atomic<int> rendered{0};
    BatchExportEngine e(1u);
    e.set_pause_ms(0);
    ASSERT_TRUE(e.start(out.path(), s, {tool.snapshot(), nullptr},
                        [&](const BatchVariant& v) -> std::optional<imaging::Image> {
                          ++rendered;
                          // stop() is called here from the batch thread itself, so it must return
                          // without waiting for that thread. The image being rendered is still
                          // saved and reported: three files, progress 3/10, and no fourth render.
                          if (v.index == c.stop_at) e.stop();  // the user presses stop during image 3
                          if (c.gives_nothing) return std::nullopt;
                          return FakeTool::render(v.config);
                        },
                        ui.poster(), run.callbacks()));
    e.join();
    ui.drain();
    ASSERT_TRUE(run.outcome) << c.name;
    EXPECT_EQ(run.outcome->successes, c.successes) << c.name;
    EXPECT_EQ(run.outcome->total, 10) << c.name;
    EXPECT_EQ(files(out.path()).size(), c.files) << c.name;
    // A render without a result still moves the progress, up to 10/10 with 0 successes. A failed
    // write behaves differently: it sends no progress for its image.
    EXPECT_EQ(run.progress.back(), c.last_progress) << c.name;
    EXPECT_EQ(rendered.load(), c.stop_at ? c.stop_at : 10) << c.name;
  }
}

TEST_F(BatchEngine, LiveConfigurationUntouchedAndPreviewsShowUserValues) {
  const std::string before = tool.snapshot().dump();
  BatchSettings s;
  s.count = 6;
  s.randomization_strength = 0.5;
  // Both vectors are filled on the batch thread without a lock; the test reads them after finish()
  // has joined it.
  std::vector<BatchConfig> previews, variants;
  BatchRun run;
  ASSERT_TRUE(engine.start(dir.path(), s, {tool.snapshot(), nullptr},
                           [&](const BatchVariant& v) {
                             variants.push_back(v.config);
                             previews.push_back(tool.preview());  // a preview made during the batch
                             return std::optional(FakeTool::render(v.config));
                           },
                           ui.poster(), run.callbacks()));
  finish();
  EXPECT_EQ(tool.snapshot().dump(), before);  // byte-identical
  ASSERT_EQ(previews.size(), 6u);
  for (const auto& p : previews) EXPECT_EQ(p.dump(), before);
  int varied = 0;
  for (const auto& v : variants) varied += v.dump() != before;
  // All six configurations given to the renderer differ from the live one, so the unchanged
  // previews above are not explained by a batch that varied nothing.
  EXPECT_EQ(varied, 6);
  // An edit the user makes during a batch stays after it.
  BatchRun run2;
  ASSERT_TRUE(engine.start(dir.path(), s, {tool.snapshot(), nullptr},
                           [&](const BatchVariant& v) {
                             // The edit comes during image 2, after the snapshot was taken. If the
                             // batch wrote its snapshot back when it ended, "edited" would be
                             // lost.
                             if (v.index == 2) {
                               std::lock_guard lk(tool.mu);
                               tool.live["text"] = "edited";
                             }
                             return std::optional(FakeTool::render(v.config));
                           },
                           ui.poster(), run2.callbacks()));
  finish();
  EXPECT_EQ(tool.snapshot()["text"], "edited");
}

TEST_F(BatchEngine, FailuresOfOneImageAndOfTheWholeBatch) {
  BatchSettings s;
  s.count = 4;
  // The replaced writer fails for the second file and passes the others to the real one, so the
  // test shows that the batch goes on after a failed write.
  engine.set_writer([](const imaging::Image& img, const fs::path& f) {
    if (f.filename() == "Kelvora_002.png") return Status::failure("磁盘已满");
    return write_batch_png(img, f);
  });
  BatchRun run;
  ASSERT_TRUE(engine.start(dir.path(), s, {tool.snapshot(), nullptr},
                           [](const BatchVariant& v) { return std::optional(FakeTool::render(v.config)); },
                           ui.poster(), run.callbacks()));
  finish();
  ASSERT_TRUE(run.outcome);
  EXPECT_EQ(run.outcome->successes, 3);
  EXPECT_EQ(run.progress, (std::vector<std::string>{"1/4", "3/4", "4/4"}));  // no update for the failed one
  EXPECT_EQ(files(dir.path()), (std::vector<std::string>{"Kelvora_001.png", "Kelvora_003.png", "Kelvora_004.png"}));
  {
    std::lock_guard lk(lines_mu);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "导出第 2 张图片失败: 磁盘已满"), lines.end());
  }
  // A configuration the variations cannot use fails the whole batch.
  BatchConfig bad = {{"text_size", "big"}};
  BatchRun run2;
  // start() still returns true: the bad value is found on the batch thread and is reported through
  // the outcome's error, not through the return value.
  ASSERT_TRUE(engine.start(dir.path(), s, {bad, nullptr}, [](const BatchVariant&) { return std::optional<imaging::Image>(); },
                           ui.poster(), run2.callbacks()));
  finish();
  ASSERT_TRUE(run2.outcome);
  EXPECT_EQ(run2.outcome->successes, 0);
  ASSERT_TRUE(run2.outcome->error);
}

TEST_F(BatchEngine, OneBatchAtATime) {
  std::mutex gate;
  // Locked before the batch starts, so the first render blocks on it and the batch is certain to
  // be running during the checks below.
  gate.lock();
  std::atomic<bool> entered{false};
  BatchSettings s;
  s.count = 2;
  BatchRun run;
  ASSERT_TRUE(engine.start(dir.path(), s, {tool.snapshot(), nullptr},
                           [&](const BatchVariant& v) {
                             entered = true;
                             std::lock_guard lk(gate);  // holds the first image until released
                             return std::optional(FakeTool::render(v.config));
                           },
                           ui.poster(), run.callbacks()));
  BatchRun other;
  // The null renderer is never called, because the start is refused while the first batch runs.
  EXPECT_FALSE(engine.start(dir.path(), s, {tool.snapshot(), nullptr}, nullptr, ui.poster(), other.callbacks()));
  while (!entered) std::this_thread::yield();
  // The wait before this line ensures that the first render has begun. A stop that came earlier
  // could end the batch with no image, and the expected count of 1 would not hold.
  engine.stop();  // stopped, but the thread still finishes its image
  EXPECT_FALSE(engine.start(dir.path(), s, {tool.snapshot(), nullptr}, nullptr, ui.poster(), other.callbacks()));
  // The gate must open before finish(), which would otherwise wait forever for a thread blocked in
  // its render.
  gate.unlock();
  finish();
  EXPECT_EQ(run.outcome->successes, 1);
  // A refused start leaves its callbacks unused, so its caller learns of the refusal from the
  // return value alone.
  EXPECT_FALSE(other.outcome);
}

}  // namespace
}  // namespace kelvora::tools
