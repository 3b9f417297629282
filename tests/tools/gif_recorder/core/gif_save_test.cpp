// Saving a recording, read back with giflib: frames, loop, delays, palette
// size, the reduced size, every shown frame against its source mapped onto
// the palette, and what a failed save leaves on disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "imaging/gif_animation.hpp"
#include "platform/files/atomic_file.hpp"
#include "support/child_run.hpp"
#include "support/gif_reader.hpp"
#include "support/temp_dir.hpp"
#include "tools/gif_recorder/core/fake_screen.hpp"
#include "tools/gif_recorder/core/gif_recorder.hpp"

using namespace kelvora;
using namespace kelvora::gif_recorder;
using kelvora::testing::FakeScreen;
using kelvora::testing::wait_for;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<GifRecorder> recorder_on(std::shared_ptr<FakeScreen> screen, RecorderDeps deps = {}) {
  deps.screen = std::move(screen);
  deps.clock = std::make_shared<FakeClock>();
  deps.available_memory = [] { return std::optional<uint64_t>(uint64_t(1) << 34); };
  return std::make_unique<GifRecorder>(deps);
}

void record(GifRecorder& r, int frames, int fps = 24, int quality = 85, int max_width = 0) {
  r.set_fullscreen_area();
  r.set_recording_params(fps, quality, 0, 0);
  r.set_output_max_width(max_width);
  r.set_max_frames(frames);
  ASSERT_TRUE(r.start_recording());
  ASSERT_TRUE(wait_for([&] { return !r.is_recording(); }));
  ASSERT_EQ(r.get_status().frame_count, frames);
}

// Nearest palette colour, the lowest index on a tie (written out here
// independently of the writer).
std::array<uint8_t, 3> nearest(const std::vector<uint8_t>& pal, int usable, const uint8_t* p) {
  int best = 0, best_d = 1 << 30;
  for (int i = 0; i < usable; ++i) {
    const int d = (p[0] - pal[3 * i]) * (p[0] - pal[3 * i]) + (p[1] - pal[3 * i + 1]) * (p[1] - pal[3 * i + 1]) +
                  (p[2] - pal[3 * i + 2]) * (p[2] - pal[3 * i + 2]);
    if (d < best_d) best_d = d, best = i;
  }
  return {pal[3 * best], pal[3 * best + 1], pal[3 * best + 2]};
}

size_t gif_save_leftovers(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".gif-save-", 0) == 0) ++n;
  return n;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A save to `target` in another process, killed while it writes: the name of
// the temporary file it left beside the target ("" when it left none). The
// child's recorder has a home of its own (`home`), with no output folder.
std::string killed_save_into(const fs::path& target, const fs::path& home) {
  fs::create_directories(target.parent_path());
  fs::create_directories(home);
  const auto before = names_in(target.parent_path());
  const auto run = kelvora::testing::run_child(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=GifSaveChild.DiesMidSave"},
      {"KELVORA_TEST_GIF_TARGET=" + target.string(), "KELVORA_TEST_GIF_HOME=" + home.string()});
  EXPECT_EQ(run.exit_code, 9) << run.out << run.err;
  for (const auto& name : names_in(target.parent_path()))
    if (std::find(before.begin(), before.end(), name) == before.end()) {
      EXPECT_EQ(kelvora::testing::read_file_text(target.parent_path() / name), "GIF89a half written");
      return name;
    }
  return "";
}

}  // namespace

TEST(GifSave, FramesLoopAndDelaysFollowTheCapture) {
  struct Case {
    int fps, delay_cs;
  };
  kelvora::testing::TempDir dir;
  for (const Case c : {Case{10, 10}, {16, 6}, {24, 4}, {60, 2}}) {
    SCOPED_TRACE(c.fps);
    auto r = recorder_on(std::make_shared<FakeScreen>(120, 80));
    record(*r, 9, c.fps);
    const fs::path file = dir / ("clip_" + std::to_string(c.fps) + ".gif");
    ASSERT_TRUE(r->save_gif(file.string()));
    const auto gif = kelvora::testing::read_gif(file);
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.frames.size(), 9u);
    EXPECT_EQ(gif.loop_count, 0);
    for (const auto& f : gif.frames) EXPECT_EQ(f.delay_cs, c.delay_cs);
  }
  EXPECT_EQ(gif_save_leftovers(dir.path()), 0u);
}

TEST(GifSave, SharedPaletteFramesShowTheirSourcesMappedOntoIt) {
  struct Case {
    int quality, colors;
    int screen_w, screen_h, max_width;
    int out_w, out_h;
  };
  const Case cases[] = {
      {80, 256, 1920, 1080, 720, 720, 405},
      {79, 128, 200, 120, 720, 200, 120},
      {54, 64, 200, 120, 0, 200, 120},
      {29, 32, 200, 120, 100, 100, 60},
  };
  kelvora::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quality);
    auto r = recorder_on(std::make_shared<FakeScreen>(c.screen_w, c.screen_h));
    // A text watermark too: its blended edges add colours the palette must absorb.
    TextWatermark text;
    text.enabled = true;
    text.text = "Kelvora 录制";
    text.font_size = 28;
    text.color = {255, 255, 255, 160};
    r->set_text_watermark(text);
    record(*r, 6, 24, c.quality, c.max_width);
    const fs::path file = dir / "clip.gif";
    ASSERT_TRUE(r->save_gif(file.string()));
    const auto gif = kelvora::testing::read_gif(file);
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.width, c.out_w);
    EXPECT_EQ(gif.height, c.out_h);
    ASSERT_EQ(gif.frames.size(), 6u);
    const int entries = int(gif.global_palette.size() / 3);
    EXPECT_LE(entries, c.colors);
    // Every frame after the first carries a transparent index for the
    // pixels that stay. Entries beyond the palette's colours repeat an
    // earlier one, so the nearest colour over the whole table is the same.
    const auto frames = r->frames();
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto& shown = gif.frames[i];
      EXPECT_FALSE(shown.local_palette);
      if (i > 0) {
        EXPECT_GE(shown.transparent, 0);
        EXPECT_LT(shown.transparent, entries);
        // Only the changed part is written.
        EXPECT_LT(shown.width * shown.height, c.out_w * c.out_h) << i;
      }
      long wrong = 0;
      for (int y = 0; y < c.out_h; ++y) {
        const uint8_t* s = frames[i]->mat.ptr<uint8_t>(y);
        for (int x = 0; x < c.out_w; ++x) {
          const auto want = nearest(gif.global_palette, entries, s + 3 * x);
          const uint8_t* got = &shown.rgb[(size_t(y) * c.out_w + x) * 3];
          if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2]) ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0) << "frame " << i;
    }
  }
}

TEST(GifSave, NothingToSaveOrBothWritersFailingLeavesTheTargetAlone) {
  kelvora::testing::TempDir dir;
  const fs::path target = dir / "out" / "clip.gif";
  auto empty = recorder_on(std::make_shared<FakeScreen>(64, 64));
  EXPECT_FALSE(empty->save_gif(target.string()));
  EXPECT_FALSE(fs::exists(target));

  struct Case {
    const char* name;
    bool shared_fails, fallback_fails;
    bool saved;
    bool local_palettes;
  };
  const Case cases[] = {
      {"shared palette", false, false, true, false},
      {"fallback", true, false, true, true},
      {"both fail", true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << "the previous recording";
    RecorderDeps deps;
    auto failing = [](std::FILE* f, const std::vector<imaging::ImagePtr>&, const std::vector<int>&, int, int) {
      std::fputs("GIF89a half written", f);
      return Status::failure("disk full");
    };
    if (c.shared_fails) deps.writer = failing;
    if (c.fallback_fails) deps.fallback_writer = failing;
    auto r = recorder_on(std::make_shared<FakeScreen>(64, 48), deps);
    record(*r, 3);
    EXPECT_EQ(r->save_gif(target.string()), c.saved);
    EXPECT_EQ(gif_save_leftovers(target.parent_path()), 0u);
    if (!c.saved) {
      EXPECT_EQ(kelvora::testing::read_file_text(target), "the previous recording");
      continue;
    }
    const auto gif = kelvora::testing::read_gif(target);
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.frames.size(), 3u);
    EXPECT_EQ(gif.frames[0].local_palette, c.local_palettes);
    EXPECT_EQ(gif.loop_count, 0);
  }
}

// A save killed midway (7 kills in 10 land while it writes) leaves its hidden
// temporary file beside the chosen file; the next save into that folder
// removes it (before, it stayed a day), whatever file that save writes. The
// temporary file of a save still running in another window stays, and so does
// one of this process's own saves.
TEST(GifSave, TheNextSaveRemovesWhatAKilledSaveLeftAndNoRunningSavesFile) {
  kelvora::testing::TempDir dir;
  const std::string left = killed_save_into(dir / "first.gif", dir / "child_home");
  ASSERT_FALSE(left.empty()) << "the killed save left no temporary file";
  EXPECT_EQ(left.rfind(kSaveTempPrefix, 0), 0u) << left;
  EXPECT_FALSE(fs::exists(dir / "first.gif"));
  const std::string running = std::string(kSaveTempPrefix) + std::to_string(::getppid()) + "-a1b2c3" + kSaveTempSuffix;
  const std::string own = platform::process_temporary_prefix(kSaveTempTag) + "d4e5f6" + kSaveTempSuffix;
  for (const auto& name : {running, own}) std::ofstream(dir / name, std::ios::binary) << "GIF89a busy";
  std::ofstream(dir / "holiday.gif", std::ios::binary) << "not ours";

  auto r = recorder_on(std::make_shared<FakeScreen>(64, 48));
  record(*r, 2);
  ASSERT_TRUE(r->save_gif((dir / "second.gif").string()));
  EXPECT_TRUE(kelvora::testing::read_gif(dir / "second.gif").ok);
  std::vector<std::string> kept{own, running, "child_home", "holiday.gif", "second.gif"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(dir.path()), kept);
}

// The recorder as it starts (made, or given another output folder) removes
// what a killed save left in its output folder, before any save of its own.
TEST(GifSave, TheRecorderAsItStartsRemovesWhatAKilledSaveLeftInItsFolder) {
  kelvora::testing::TempDir dir;
  const fs::path desktop = dir / "Desktop";
  const std::string on_desktop = killed_save_into(desktop / "clip.gif", dir / "child_home");
  ASSERT_FALSE(on_desktop.empty());
  const fs::path other = dir / "other";
  const std::string in_other = killed_save_into(other / "clip.gif", dir / "child_home");
  ASSERT_FALSE(in_other.empty());

  RecorderDeps deps;
  deps.home = dir.path().string();
  auto r = recorder_on(std::make_shared<FakeScreen>(64, 48), deps);
  EXPECT_EQ(r->output_path(), desktop.string());
  EXPECT_EQ(names_in(desktop), std::vector<std::string>{});
  EXPECT_EQ(names_in(other), std::vector<std::string>{in_other}) << "a folder not yet chosen was touched";
  r->set_output_path(other.string());
  EXPECT_EQ(names_in(other), std::vector<std::string>{});
}

// Temporary files of the earlier form, without the saving process in their
// name: the next save in that folder removes those a day old, and keeps a
// fresh one (a save still busy) and every file that is not a save's
// temporary file.
TEST(GifSave, TheNextSaveRemovesTemporaryFilesWithoutAProcessADayOld) {
  kelvora::testing::TempDir dir;
  struct Leftover {
    const char* name;
    std::chrono::hours age;
    bool kept;
  };
  const Leftover files[] = {
      {".gif-save-a1B2c3.tmp", std::chrono::hours(25), false},
      {".gif-save-ZZZZZZ.tmp", std::chrono::hours(24 * 30), false},
      {".gif-save-x9y8z7.tmp", std::chrono::hours(1), true},
      {".gif-save-toolong1.tmp", std::chrono::hours(48), true},
      {"holiday.gif", std::chrono::hours(48), true},
      {".gif-save-abcdef.png", std::chrono::hours(48), true},
  };
  const auto now = fs::file_time_type::clock::now();
  for (const auto& f : files) {
    std::ofstream(dir / f.name, std::ios::binary) << "GIF89a half written";
    fs::last_write_time(dir / f.name, now - f.age);
  }
  auto r = recorder_on(std::make_shared<FakeScreen>(64, 48));
  record(*r, 2);
  ASSERT_TRUE(r->save_gif((dir / "clip.gif").string()));
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir / f.name), f.kept) << f.name;
  EXPECT_TRUE(kelvora::testing::read_gif(dir / "clip.gif").ok);
}

// Child role of the tests below: records two frames and saves them to the
// file named in the environment, ending the process as a kill would once
// half the GIF is written (its temporary file stays behind).
TEST(GifSaveChild, DiesMidSave) {
  const char* target = std::getenv("KELVORA_TEST_GIF_TARGET");
  if (!target) GTEST_SKIP() << "child role of the killed save tests";
  RecorderDeps deps;
  deps.home = std::getenv("KELVORA_TEST_GIF_HOME");
  deps.writer = [](std::FILE* f, const std::vector<imaging::ImagePtr>&, const std::vector<int>&, int, int) {
    std::fputs("GIF89a half written", f);
    std::fflush(f);
    std::_Exit(9);
    return Status::success();
  };
  auto r = recorder_on(std::make_shared<FakeScreen>(64, 48), deps);
  record(*r, 2);
  r->save_gif(target);
  FAIL() << "the save ran to its end";
}

TEST(GifSave, ColoursThatFirstAppearAfterAPlainFirstFrameKeepTheirOwnColour) {
  // A blank first frame, then a window in colours the first frame lacks.
  std::vector<imaging::ImagePtr> frames;
  const cv::Scalar later[] = {{255, 0, 0}, {0, 192, 0}, {0, 0, 255}, {255, 192, 0}};
  frames.push_back(std::make_shared<const imaging::Image>(imaging::Image::create(imaging::Mode::RGB, 64, 48, cv::Scalar(240, 240, 240))));
  for (const auto& c : later) {
    imaging::Image f = imaging::Image::create(imaging::Mode::RGB, 64, 48, cv::Scalar(240, 240, 240));
    f.mat(cv::Rect(10, 10, 30, 20)).setTo(c);
    frames.push_back(std::make_shared<const imaging::Image>(std::move(f)));
  }
  kelvora::testing::TempDir dir;
  const fs::path file = dir / "plain_start.gif";
  std::FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  const auto written = imaging::write_shared_palette_gif(out, frames, std::vector<int>(frames.size(), 4), {32, 0});
  std::fclose(out);
  ASSERT_TRUE(written) << written.message;
  const auto gif = kelvora::testing::read_gif(file);
  ASSERT_TRUE(gif.ok) << gif.error;
  ASSERT_EQ(gif.frames.size(), 5u);
  EXPECT_LE(gif.global_palette.size(), 32u * 3);
  for (size_t i = 1; i < gif.frames.size(); ++i) {
    const uint8_t* p = &gif.frames[i].rgb[(size_t(20) * 64 + 20) * 3];
    const cv::Scalar& want = later[i - 1];
    EXPECT_EQ(cv::Scalar(p[0], p[1], p[2]), want) << i;
    const uint8_t* bg = &gif.frames[i].rgb[(size_t(2) * 64 + 2) * 3];
    EXPECT_EQ(cv::Scalar(bg[0], bg[1], bg[2]), cv::Scalar(240, 240, 240));
  }
}
