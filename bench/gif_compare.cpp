/*
 * Runs outside encoders as timed child processes and scores the GIFs they write against the source
 * frames. Frames go through write_raw_rgb into a headerless file, ffmpeg_gif builds the command
 * line that reads it and hands it to run_program, and mean_gif_psnr decodes the result. The raw
 * file records no dimensions, so the width and height given to ffmpeg_gif must match the frames
 * written.
 */
#include "gif_compare.hpp"

#include <opencv2/core.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "imaging/convert.hpp"
#include "platform/subprocess_utils.hpp"
#include "support/gif_reader.hpp"

namespace kelvora::bench {

namespace fs = std::filesystem;

bool program_installed(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry, as in "/bin::/usr/bin", is passed over, so the working folder is not
    // searched for it.
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / program;
    // Folders can pass X_OK too, hence the second test.
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return true;
  }
  return false;
}

void write_raw_rgb(const fs::path& file, const std::vector<imaging::ImagePtr>& frames) {
  std::ofstream out(file, std::ios::binary);
  for (const auto& f : frames) {
    const imaging::Image rgb = f->mode == imaging::Mode::RGB ? *f : imaging::convert(*f, imaging::Mode::RGB);
    // One write covers the whole frame, so padded rows are first packed by clone(): 720x405 gives
    // 874800 bytes.
    const cv::Mat m = rgb.mat.isContinuous() ? rgb.mat : rgb.mat.clone();
    out.write(reinterpret_cast<const char*>(m.data), static_cast<std::streamsize>(m.total() * m.elemSize()));
  }
}

ProgramRun run_program(const std::vector<std::string>& arguments) {
  ProgramRun run;
  platform::ChildProcess::Options options;
  options.search_path = true;
  const auto t = std::chrono::steady_clock::now();
  auto started = platform::ChildProcess::start(arguments, options);
  if (!started) {
    run.error = started.error();
    return run;
  }
  auto child = std::move(started).value();
  const auto out = child->communicate();
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  // A child without an exit code counts as -1, a failure.
  run.ok = child->returncode().value_or(-1) == 0;
  run.error = out.stderr_data;
  return run;
}

ProgramRun ffmpeg_gif(const fs::path& raw, int width, int height, const std::string& rate, const std::string& filter,
                      const fs::path& out) {
  return run_program({"ffmpeg", "-loglevel", "error", "-y", "-threads", "1", "-f", "rawvideo", "-pix_fmt", "rgb24",
                      "-s", std::to_string(width) + "x" + std::to_string(height), "-r", rate, "-i", raw.string(),
                      "-filter_threads", "1", "-filter_complex_threads", "1", "-filter_complex", filter,
                      out.string()});
}

double mean_gif_psnr(const fs::path& gif_file, const std::vector<imaging::ImagePtr>& frames) {
  const auto gif = testing::read_gif(gif_file);
  if (!gif.ok || gif.frames.size() != frames.size()) return 0;
  double sum = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const imaging::Image rgb =
        frames[i]->mode == imaging::Mode::RGB ? *frames[i] : imaging::convert(*frames[i], imaging::Mode::RGB);
    // Wraps the decoded pixels without copying; they are only read.
    cv::Mat shown(gif.height, gif.width, CV_8UC3, const_cast<uint8_t*>(gif.frames[i].rgb.data()));
    // The cap keeps an exact frame from swamping the mean: 99 and 41 give 70.
    sum += std::min(99.0, cv::PSNR(shown, rgb.mat));
  }
  return sum / static_cast<double>(frames.size());
}

}  // namespace kelvora::bench
