#pragma once
// The one PNG writer of the system. Every PNG any part writes (codec saves,
// exports, batch passes, render stills, test screenshots) goes through here,
// at the zlib level its caller names.
//
// How it uses every core while the file stays what a one-thread writer makes:
//   - rows are filtered as libpng filters them (adaptive per row, the smallest
//     sum of absolute differences; palette images unfiltered), in parallel;
//   - the filtered bytes are cut into strips of a size that depends only on
//     the image, never on the thread count, so one core and eight cores write
//     the same bytes (apart from libdeflate's one-thread case below);
//   - each strip is deflated on its own thread into raw deflate primed with
//     the last 32 KB of the strip before it, ended on a byte boundary by a
//     sync flush (the last one finished), and the strips are joined into one
//     zlib stream whose Adler-32 is combined from the strips' own;
//   - at the slow levels (5 to 9) each of the writer's own strips is sorted
//     by trial deflates of a sample spread over it: dense data where matches
//     buy nothing (photos, grain, a collage's slightly enlarged layers) is
//     Huffman-coded alone, smaller there than zlib level 9 and dozens of
//     times faster; data that rewards a deeper search (pictures enlarged many
//     times, text) goes to libdeflate's near-optimal level 10, smaller than
//     zlib level 9 and faster, its final flag cleared so the next strip
//     follows; other dense data to zlib level 4, as small there as the slow
//     levels; repetitive data to zlib at the caller's own level, fast there;
//   - with a single strip the stream is byte for byte what libpng writes;
//   - on one thread at levels 1 to 3 the whole stream comes from libdeflate,
//     which is faster and smaller than zlib there (at 6 and 9 it is faster
//     but about 3 % larger, so zlib's strips stay).
// The rows and strips run through the one parallel_for (core/parallel.hpp):
// every thread has left a call before it returns, and nothing here is shared
// between calls.
#include "core/result.hpp"
#include "imaging/image.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace kelvora::imaging {

struct PngWriteOptions {
  int level = 6;        // zlib level 0 (stored) .. 9 (smallest)
  int threads = 0;      // at most this many threads (never more than thread_limit()); 0: thread_limit()
  size_t strip_bytes = 0;  // filtered bytes per strip; 0: the writer's own choice
  bool srgb = false;    // an sRGB chunk (perceptual intent), as libpng's simplified writer adds
};

// The PNG file for the image: 8 bits a sample, colour type from the mode (P
// with its palette, padded to cover every index, and a tRNS entry for the
// transparent index). Fails only on an empty image or exhausted memory.
Result<std::vector<uint8_t>> encode_png(const Image& image, const PngWriteOptions& options = {});

// Encodes and replaces the file in one step (a failed write leaves an
// existing file whole).
Status write_png_file(const Image& image, const std::filesystem::path& path, const PngWriteOptions& options = {});

}  // namespace kelvora::imaging
