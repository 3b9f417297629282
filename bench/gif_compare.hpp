#pragma once
// Measuring our GIF writers beside other encoders (ffmpeg, gifsicle). These
// programs are measuring aids only: a bench asks whether they are installed,
// says so and leaves its comparison out when they are not.
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/image.hpp"

namespace kelvora::bench {

// True when `program` is an executable file in one of PATH's folders.
bool program_installed(const std::string& program);

// The frames one after another as raw 8-bit RGB (ffmpeg's rawvideo rgb24).
void write_raw_rgb(const std::filesystem::path& file, const std::vector<imaging::ImagePtr>& frames);

struct ProgramRun {
  bool ok = false;       // exit code 0
  double seconds = 0.0;  // start to exit
  std::string error;     // standard error (or why it did not start)
};

// Runs `arguments[0]` (looked up in PATH) with the arguments, no shell.
ProgramRun run_program(const std::vector<std::string>& arguments);

// ffmpeg, one thread: raw RGB frames of `width` x `height` at `rate` (frames
// per second, ffmpeg's form, e.g. "25/3") through the filter graph `filter`
// into the GIF `out`.
ProgramRun ffmpeg_gif(const std::filesystem::path& raw, int width, int height, const std::string& rate,
                      const std::string& filter, const std::filesystem::path& out);

// Mean PSNR (capped at 99 dB per frame) of a GIF's frames as a player shows
// them against the source frames; 0 when it cannot be read or the counts differ.
double mean_gif_psnr(const std::filesystem::path& gif, const std::vector<imaging::ImagePtr>& frames);

}  // namespace kelvora::bench
