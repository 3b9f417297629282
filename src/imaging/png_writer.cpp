#include "imaging/png_writer.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <string_view>

#include "core/parallel.hpp"
#include "core/race_checks.hpp"
#include "platform/files/atomic_file.hpp"

namespace kelvora::imaging {
namespace {

using Buffer = std::vector<uint8_t>;

// IDAT chunks are cut at this size (any size reads back the same; larger
// chunks only save their 12-byte frames).
constexpr size_t kIdatChunk = 65536;

KELVORA_UNCHECKED_PIXEL_LOOP inline unsigned cost(uint8_t v) { return v < 128 ? v : 256u - v; }

// One row filtered as libpng's default heuristic does: None, Sub, Up,
// Average and Paeth are tried in that order and the first with the smallest
// sum of the bytes taken as signed magnitudes wins (a later filter must be
// strictly smaller). `prev` is the row above, all zeros for the first row.
// `out` receives the filter byte and the filtered row; `trial` is scratch of
// the same size.
KELVORA_UNCHECKED_PIXEL_LOOP void filter_row_adaptive(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp,
                                                      uint8_t* out, uint8_t* trial) {
  size_t best = 0;
  for (size_t i = 0; i < n; ++i) best += cost(row[i]);
  out[0] = 0;
  std::memcpy(out + 1, row, n);
  auto consider = [&](uint8_t type, size_t sum) {
    if (sum >= best) return;
    best = sum;
    trial[0] = type;
    std::memcpy(out, trial, n + 1);
  };
  uint8_t* d = trial + 1;
  size_t sum = 0;
  // Sub
  for (size_t i = 0; i < bpp; ++i) sum += cost(d[i] = row[i]);
  for (size_t i = bpp; i < n; ++i) sum += cost(d[i] = uint8_t(row[i] - row[i - bpp]));
  consider(1, sum);
  // Up
  sum = 0;
  for (size_t i = 0; i < n; ++i) sum += cost(d[i] = uint8_t(row[i] - prev[i]));
  consider(2, sum);
  // Average
  sum = 0;
  for (size_t i = 0; i < bpp; ++i) sum += cost(d[i] = uint8_t(row[i] - (prev[i] >> 1)));
  for (size_t i = bpp; i < n; ++i) sum += cost(d[i] = uint8_t(row[i] - ((unsigned(prev[i]) + row[i - bpp]) >> 1)));
  consider(3, sum);
  // Paeth
  sum = 0;
  for (size_t i = 0; i < bpp; ++i) sum += cost(d[i] = uint8_t(row[i] - prev[i]));
  for (size_t i = bpp; i < n; ++i) {
    const int a = row[i - bpp], b = prev[i], c = prev[i - bpp];
    const int p = b - c, q = a - c;
    const int pa = std::abs(p), pb = std::abs(q), pc = std::abs(p + q);
    const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    sum += cost(d[i] = uint8_t(row[i] - pred));
  }
  consider(4, sum);
}

// The rows as the zlib stream carries them: each prefixed by its filter byte.
// libpng leaves palette images unfiltered; every other mode gets the adaptive
// filter.
bool filter_rows(const cv::Mat& pixels, bool adaptive, int threads, Buffer& out) {
  const size_t n = size_t(pixels.cols) * pixels.elemSize();
  const size_t bpp = pixels.elemSize();
  const int rows = pixels.rows;
  out.resize(size_t(rows) * (n + 1));
  const int block_rows = std::max(1, int((256 * 1024) / (n + 1)));
  const int blocks = (rows + block_rows - 1) / block_rows;
  std::atomic<bool> failed{false};
  const std::vector<uint8_t> zeros(adaptive ? n : 0, 0);
  parallel_for(blocks, [&](int b) {
    try {
      Buffer trial(n + 1);
      const int end = std::min(rows, (b + 1) * block_rows);
      for (int y = b * block_rows; y < end; ++y) {
        uint8_t* dst = out.data() + size_t(y) * (n + 1);
        const uint8_t* row = pixels.ptr<uint8_t>(y);
        if (!adaptive) {
          dst[0] = 0;
          std::memcpy(dst + 1, row, n);
          continue;
        }
        const uint8_t* prev = y > 0 ? pixels.ptr<uint8_t>(y - 1) : zeros.data();
        race_checks::declare_read(row, n);
        race_checks::declare_read(prev, n);
        race_checks::declare_write(dst, n + 1);
        filter_row_adaptive(row, prev, n, bpp, dst, trial.data());
      }
    } catch (...) {
      failed = true;
    }
  }, threads);
  return !failed;
}

// libpng narrows the window for small images (it never needs to reach back
// further than the data is long); the stream's header says so. zlib's
// smallest raw window is 2^9.
int window_bits_for(size_t data_size) {
  int bits = 15;
  if (data_size <= 16384) {
    size_t half = size_t(1) << (bits - 1);
    while (data_size + 262 <= half) {
      half >>= 1;
      --bits;
    }
  }
  return std::max(bits, 9);
}

// The zlib header as zlib writes it for the level, with the window it
// announces narrowed as libpng narrows it: to the smallest that holds all the
// data (a reader then needs no more memory than the image).
uint16_t zlib_header(int level, size_t data_size) {
  unsigned cinfo = 7;  // a 32 KB window
  if (data_size <= 16384) {
    unsigned half = 1u << (cinfo + 7);
    if (data_size <= half) {
      do {
        half >>= 1;
        --cinfo;
      } while (cinfo > 0 && data_size <= half);
    }
  }
  const unsigned level_flags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  unsigned header = ((cinfo << 4) | unsigned(Z_DEFLATED)) << 8 | level_flags << 6;
  header += 31 - header % 31;
  return uint16_t(header);
}

struct Strip {
  size_t begin = 0, end = 0;
  Buffer deflated;
  uLong adler = 1;
  bool ok = false;
};

void deflate_strip(const Buffer& data, Strip& s, bool last, int level, int window_bits, int strategy,
                   int mem_level = 8) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -window_bits, mem_level, strategy) != Z_OK) return;
  bool ok = true;
  if (s.begin > 0) {
    // Primed with what the one-thread stream would still see of the strip before.
    const size_t reach = std::min(s.begin, size_t(1) << window_bits);
    ok = deflateSetDictionary(&z, data.data() + s.begin - reach, uInt(reach)) == Z_OK;
  }
  const size_t len = s.end - s.begin;
  try {
    s.deflated.resize(deflateBound(&z, uLong(len)) + 64);
  } catch (...) {
    ok = false;
  }
  if (ok) {
    z.next_in = const_cast<Bytef*>(data.data() + s.begin);
    z.avail_in = uInt(len);
    z.next_out = s.deflated.data();
    z.avail_out = uInt(s.deflated.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    const int r = deflate(&z, flush);
    ok = last ? r == Z_STREAM_END : (r == Z_OK && z.avail_in == 0 && z.avail_out > 0);
    s.deflated.resize(z.total_out);
  }
  deflateEnd(&z);
  if (!ok) return;
  s.adler = adler32(1, data.data() + s.begin, uInt(len));
  s.ok = true;
}

// zlib's slow levels spend their time following long match chains. What
// that search buys depends on the picture, so each of the writer's own strips
// is sorted by small trial deflates of a sample (four pieces spread over the
// strip, 256 KB in all: a few per cent of the strip's cost):
//   - dense data where matches buy nothing (photos, grain, pictures enlarged
//     a little, as a collage's layers are): filtered rows of such pictures
//     are noise around small values, and Huffman coding alone (no match
//     search at all) makes them smaller than zlib level 9 does, dozens of
//     times faster. Taken when it beats the match-finding trials on the
//     sample: zlib level 4, and libdeflate by a clear margin where its better
//     parse finds matches that pay;
//   - dense data where a deeper search pays (pictures enlarged many times,
//     text): libdeflate's near-optimal level 10, smaller than zlib level 9 and
//     faster, its final flag cleared so the next strip follows;
//   - other dense data: zlib level 4's short chains, within a few hundredths of
//     a per cent of level 9's stream in a sixth of the time;
//   - repetitive data (flat areas, stripes, drawn patterns), found when level
//     4 keeps less than an eighth of the strip: zlib at the caller's own
//     level, whose long chains pay there and run fast.
constexpr int kQuickLevel = 4;
constexpr size_t kDenseFraction = 8;  // a strip keeping more than 1/8 of its size is dense
constexpr size_t kTrialBytes = 256 * 1024;
constexpr size_t kTrialPieces = 4;
constexpr int kTrialLibdeflateLevel = 6;
constexpr int kDeepLibdeflateLevel = 10;
// Huffman coding alone is taken over libdeflate's parse only when at least
// this many per cent smaller on the sample (its parse gains more on the
// whole strip than on a sample).
constexpr size_t kLiteralMarginPct = 5;
// zlib's largest blocks: Huffman codes over more symbols cost less to send.
constexpr int kLiteralMemLevel = 9;

size_t zlib_trial_size(const uint8_t* p, size_t n, int level, int strategy, int mem_level = 8) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, mem_level, strategy) != Z_OK) return SIZE_MAX;
  Buffer out(deflateBound(&z, uLong(n)) + 64);
  z.next_in = const_cast<Bytef*>(p);
  z.avail_in = uInt(n);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int r = deflate(&z, Z_FINISH);
  const size_t size = r == Z_STREAM_END ? size_t(z.total_out) : SIZE_MAX;
  deflateEnd(&z);
  return size;
}

size_t libdeflate_trial_size(libdeflate_compressor* c, const uint8_t* p, size_t n) {
  Buffer out(libdeflate_deflate_compress_bound(c, n));
  const size_t size = libdeflate_deflate_compress(c, p, n, out.data(), out.size());
  return size ? size : SIZE_MAX;
}

// A whole raw deflate stream from libdeflate made into the middle of a
// longer one: its last block's final flag cleared (found by inflating it
// block by block, as zlib's own gzjoin example does) and empty blocks added
// up to the next byte boundary. False when the stream does not inflate.
bool continue_after(Buffer& d) {
  if (d.empty()) return false;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  Buffer junk(size_t(1) << 16);
  z.next_in = d.data();
  z.avail_in = uInt(d.size());
  bool last = d[0] & 1;
  d[0] &= uint8_t(~1u);
  bool ok = false;
  for (;;) {
    z.next_out = junk.data();
    z.avail_out = uInt(junk.size());
    const int r = inflate(&z, Z_BLOCK);
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) break;
    // The end of a block (inflate stops there before it looks at the final
    // flag it may already hold; a stream end would be the same place).
    if ((z.data_type & 128) || r == Z_STREAM_END) {
      if (last) {
        ok = true;
        break;
      }
      if (r == Z_STREAM_END) break;
      // The next block's header starts right here: clear its final flag if set.
      const int unused = z.data_type & 7;
      if (unused) {
        const uint8_t mask = uint8_t(0x100 >> unused);
        uint8_t& byte = d[size_t(z.next_in - d.data()) - 1];
        last = byte & mask;
        byte &= uint8_t(~mask);
      } else {
        if (z.avail_in == 0) break;
        uint8_t& byte = d[size_t(z.next_in - d.data())];
        last = byte & 1;
        byte &= uint8_t(~1u);
      }
    } else if (r == Z_BUF_ERROR && z.avail_in == 0) {
      break;
    }
  }
  const int unused = z.data_type & 7;
  const size_t used = size_t(z.next_in - d.data());
  inflateEnd(&z);
  if (!ok || used != d.size()) return false;
  uint8_t tail = d.back();
  d.pop_back();
  if (unused == 0) {
    d.push_back(tail);
    return true;
  }
  tail &= uint8_t((0x100 >> unused) - 1);
  if (unused & 1) {
    // An empty stored block: its header in the bits left, then LEN 0 and NLEN.
    d.push_back(tail);
    if (unused == 1) d.push_back(0);
    d.insert(d.end(), {0, 0, 0xff, 0xff});
  } else {
    // One to three empty fixed blocks (ten bits each) reach the boundary.
    switch (unused) {
      case 6: d.push_back(tail | 0x08); tail = 0; [[fallthrough]];
      case 4: d.push_back(tail | 0x20); tail = 0; [[fallthrough]];
      default: d.push_back(tail | 0x80); d.push_back(0);
    }
  }
  return true;
}

bool deflate_strip_deep(const Buffer& data, Strip& s, bool last, libdeflate_compressor* c) {
  const size_t len = s.end - s.begin;
  s.deflated.resize(libdeflate_deflate_compress_bound(c, len));
  const size_t n = libdeflate_deflate_compress(c, data.data() + s.begin, len, s.deflated.data(), s.deflated.size());
  if (n == 0) return false;
  s.deflated.resize(n);
  if (!last && !continue_after(s.deflated)) return false;
  s.adler = adler32_z(1, data.data() + s.begin, len);
  s.ok = true;
  return true;
}

// The sample a strip is sorted by: the whole strip when it is small, else
// kTrialPieces pieces spread from its start to its end, so that a strip whose
// content changes part way is judged by all of it. `size` deflates one piece;
// the result is the sum (SIZE_MAX when one fails).
struct Sample {
  const uint8_t* data;
  size_t len;
  size_t pieces, piece;
  Sample(const uint8_t* p, size_t n)
      : data(p), len(n), pieces(n > kTrialBytes ? kTrialPieces : 1), piece(std::min(n, kTrialBytes) / pieces) {}
  size_t bytes() const { return piece * pieces; }
  template <class F>
  size_t size(F&& deflate_piece) const {
    size_t sum = 0;
    for (size_t k = 0; k < pieces; ++k) {
      const size_t at = pieces == 1 ? 0 : (len - piece) * k / (pieces - 1);
      const size_t n = deflate_piece(data + at, piece);
      if (n == SIZE_MAX) return SIZE_MAX;
      sum += n;
    }
    return sum;
  }
};

void deflate_strip_sorted(const Buffer& data, Strip& s, bool last, int level, int window_bits, int strategy) {
  const Sample sample(data.data() + s.begin, s.end - s.begin);
  const size_t zlib_sample =
      sample.size([&](const uint8_t* p, size_t n) { return zlib_trial_size(p, n, kQuickLevel, strategy); });
  if (zlib_sample != SIZE_MAX && zlib_sample * kDenseFraction > sample.bytes()) {
    const size_t literal_sample = sample.size(
        [&](const uint8_t* p, size_t n) { return zlib_trial_size(p, n, kQuickLevel, Z_HUFFMAN_ONLY, kLiteralMemLevel); });
    size_t libdeflate_sample = SIZE_MAX;
    if (libdeflate_compressor* trial = libdeflate_alloc_compressor(kTrialLibdeflateLevel)) {
      libdeflate_sample = sample.size([&](const uint8_t* p, size_t n) { return libdeflate_trial_size(trial, p, n); });
      libdeflate_free_compressor(trial);
    }
    // One per cent ahead of zlib on the sample: the strip rewards the deeper search.
    const bool deeper = libdeflate_sample != SIZE_MAX && libdeflate_sample * 100 < zlib_sample * 99;
    const bool literal = literal_sample != SIZE_MAX &&
                         (deeper ? literal_sample * 100 <= libdeflate_sample * (100 - kLiteralMarginPct)
                                 : literal_sample <= zlib_sample);
    if (literal) {
      deflate_strip(data, s, last, level, window_bits, Z_HUFFMAN_ONLY, kLiteralMemLevel);
      if (s.ok) return;
      s.deflated.clear();
    } else if (deeper) {
      if (libdeflate_compressor* deep = libdeflate_alloc_compressor(kDeepLibdeflateLevel)) {
        const bool done = deflate_strip_deep(data, s, last, deep);
        libdeflate_free_compressor(deep);
        if (done) return;
      }
      s.ok = false;
    }
  }
  deflate_strip(data, s, last, kQuickLevel, window_bits, strategy);
  if (s.ok && s.deflated.size() * kDenseFraction > s.end - s.begin) return;
  s.ok = false;
  s.deflated.clear();
  deflate_strip(data, s, last, level, window_bits, strategy);
}

void put_be32(Buffer& out, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  out.insert(out.end(), b, b + 4);
}

void put_chunk(Buffer& out, const char* type, const uint8_t* data, size_t len) {
  put_be32(out, uint32_t(len));
  const size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  if (len) out.insert(out.end(), data, data + len);
  put_be32(out, uint32_t(crc32(0, out.data() + at, uInt(len + 4))));
}

// IDAT chunks straight from the strips, without gathering the stream first.
class IdatSink {
 public:
  explicit IdatSink(Buffer& out) : out_(out) {}
  void add(const uint8_t* p, size_t n) {
    while (n) {
      if (pending_ == 0) open();
      const size_t take = std::min(n, kIdatChunk - pending_);
      out_.insert(out_.end(), p, p + take);
      pending_ += take;
      p += take;
      n -= take;
      if (pending_ == kIdatChunk) close();
    }
  }
  void finish() {
    if (pending_) close();
  }

 private:
  void open() {
    start_ = out_.size();
    put_be32(out_, 0);
    out_.insert(out_.end(), {'I', 'D', 'A', 'T'});
  }
  void close() {
    const uint32_t len = uint32_t(pending_);
    for (int i = 0; i < 4; ++i) out_[start_ + size_t(i)] = uint8_t(len >> (24 - 8 * i));
    put_be32(out_, uint32_t(crc32(0, out_.data() + start_ + 4, uInt(pending_ + 4))));
    pending_ = 0;
  }
  Buffer& out_;
  size_t start_ = 0;
  size_t pending_ = 0;
};

// What one join between strips costs at most, as measured on photos, flat
// pictures and stripes (a block ended early, its code tables sent again, an
// empty stored block): 15 to 45 bytes.
constexpr size_t kJoinCost = 64;

// Strips of a size that depends only on the data, so that the file does not
// depend on the number of threads. Each strip boundary costs a block header
// and a few bytes of flush marker; strips of at least 256 KB keep that well
// under the half per cent the writer allows itself over one-thread deflate,
// and 64 strips keep eight cores busy on a large picture.
size_t default_strip_bytes(size_t total) { return std::max<size_t>(256 * 1024, (total + 63) / 64); }

int color_type_of(Mode m) {
  switch (m) {
    case Mode::L: return 0;
    case Mode::LA: return 4;
    case Mode::RGB: return 2;
    case Mode::RGBA: return 6;
    case Mode::P: return 3;
  }
  return 2;
}

// The file around the deflated strips: signature, header, the chunks the
// mode needs, the zlib stream in IDAT chunks, the end.
Buffer png_file(const Image& image, const PngWriteOptions& options, int level, size_t total,
                const std::vector<Strip>& strips) {
  const bool palette = image.mode == Mode::P;
  Buffer out;
  size_t deflated = 0;
  for (const Strip& s : strips) deflated += s.deflated.size();
  out.reserve(deflated + deflated / kIdatChunk * 12 + 2048);
  static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  out.insert(out.end(), kSignature, kSignature + 8);

  uint8_t ihdr[13];
  const uint32_t w = uint32_t(image.width()), h = uint32_t(image.height());
  for (int i = 0; i < 4; ++i) ihdr[i] = uint8_t(w >> (24 - 8 * i)), ihdr[4 + i] = uint8_t(h >> (24 - 8 * i));
  ihdr[8] = 8;
  ihdr[9] = uint8_t(color_type_of(image.mode));
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  put_chunk(out, "IHDR", ihdr, sizeof ihdr);
  if (options.srgb) {
    const uint8_t intent = 0;  // perceptual
    put_chunk(out, "sRGB", &intent, 1);
  }
  if (palette) {
    Buffer plte(image.palette.begin(), image.palette.begin() + std::min<size_t>(image.palette.size() / 3, 256) * 3);
    // Indices past a short palette would make the file invalid: pad with black.
    double highest = 0;
    cv::minMaxLoc(image.mat, nullptr, &highest);
    if (plte.size() < (size_t(highest) + 1) * 3) plte.resize((size_t(highest) + 1) * 3, 0);
    put_chunk(out, "PLTE", plte.data(), plte.size());
    if (image.transparency >= 0 && size_t(image.transparency) < plte.size() / 3) {
      Buffer trns(size_t(image.transparency) + 1, 255);
      trns.back() = 0;
      put_chunk(out, "tRNS", trns.data(), trns.size());
    }
  }

  IdatSink idat(out);
  const uint16_t header = zlib_header(level, total);
  const uint8_t zhead[2] = {uint8_t(header >> 8), uint8_t(header)};
  idat.add(zhead, 2);
  uLong adler = 1;
  for (const Strip& s : strips) {
    idat.add(s.deflated.data(), s.deflated.size());
    adler = adler32_combine(adler, s.adler, z_off_t(s.end - s.begin));
  }
  const uint8_t ztail[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)};
  idat.add(ztail, 4);
  idat.finish();
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

// The whole stream as one raw deflate by libdeflate.
bool whole_with_libdeflate(const Buffer& data, int level, Strip& s) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  if (!c) return false;
  s.deflated.resize(libdeflate_deflate_compress_bound(c, data.size()));
  const size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), s.deflated.data(), s.deflated.size());
  libdeflate_free_compressor(c);
  if (n == 0) return false;
  s.deflated.resize(n);
  s.adler = adler32_z(1, data.data(), data.size());
  s.ok = true;
  return true;
}

}  // namespace

Result<std::vector<uint8_t>> encode_png(const Image& image, const PngWriteOptions& options) {
  using R = Result<std::vector<uint8_t>>;
  if (image.empty()) return R::fail("PNG: the image is empty");
  if (image.mat.depth() != CV_8U || image.mat.channels() != image.channels())
    return R::fail("PNG: unexpected sample layout");
  const int threads = options.threads > 0 ? options.threads : thread_limit();
  const int level = std::clamp(options.level, 0, 9);
  const bool palette = image.mode == Mode::P;
  try {
    Buffer filtered;
    if (!filter_rows(image.mat, !palette, threads, filtered)) return R::fail("PNG: out of memory");

    const size_t total = filtered.size();
    const int window_bits = window_bits_for(total);
    // libpng's choice: filtered rows favour Z_FILTERED, unfiltered the default.
    const int strategy = palette ? Z_DEFAULT_STRATEGY : Z_FILTERED;
    // Strips sorted by their content only where the choice of strips is the
    // writer's own: a caller that names the strips (one strip: what libpng
    // writes) gets zlib at its own level throughout.
    const bool quick_first = options.strip_bytes == 0 && level > kQuickLevel && strategy == Z_FILTERED;
    auto deflate_in_strips = [&](size_t strip_bytes) {
      std::vector<Strip> strips((total + strip_bytes - 1) / strip_bytes);
      for (size_t i = 0; i < strips.size(); ++i) {
        strips[i].begin = i * strip_bytes;
        strips[i].end = std::min(total, (i + 1) * strip_bytes);
      }
      parallel_for(int(strips.size()), [&](int i) {
        try {
          const bool last = size_t(i) + 1 == strips.size();
          if (quick_first)
            deflate_strip_sorted(filtered, strips[size_t(i)], last, level, window_bits, strategy);
          else
            deflate_strip(filtered, strips[size_t(i)], last, level, window_bits, strategy);
        } catch (...) {
          strips[size_t(i)].ok = false;
        }
      }, threads);
      return strips;
    };
    if (threads == 1 && options.strip_bytes == 0 && level >= 1 && level <= 3) {
      // On one thread at the fast levels libdeflate is both faster and
      // smaller than zlib (a 2000x1500 photo: level 1 0.8 s against 1.1 s and
      // 6 % smaller, level 3 1.3 s against 1.9 s and 9 % smaller).
      std::vector<Strip> whole(1);
      whole[0].end = total;
      if (whole_with_libdeflate(filtered, level, whole[0])) return R::ok(png_file(image, options, level, total, whole));
    }
    std::vector<Strip> strips =
        deflate_in_strips(std::max<size_t>(1, options.strip_bytes ? options.strip_bytes : default_strip_bytes(total)));
    if (options.strip_bytes == 0) {
      // A picture that compresses very well (flat areas, repeating patterns)
      // makes so little data that the strips' joins would show: deflated
      // again in as many strips as its size affords. Such data deflates fast.
      size_t deflated = 0;
      for (const Strip& s : strips) deflated += s.deflated.size();
      const size_t affordable = 1 + deflated * 4 / 1000 / kJoinCost;
      if (strips.size() > affordable) strips = deflate_in_strips((total + affordable - 1) / affordable);
    }
    for (const Strip& s : strips)
      if (!s.ok) return R::fail("PNG: compression failed (out of memory)");

    return R::ok(png_file(image, options, level, total, strips));
  } catch (const std::bad_alloc&) {
    return R::fail("PNG: out of memory");
  }
}

Status write_png_file(const Image& image, const std::filesystem::path& path, const PngWriteOptions& options) {
  auto data = encode_png(image, options);
  if (!data) return Status::failure(data.error());
  return platform::write_file_atomically(path, std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

}  // namespace kelvora::imaging
