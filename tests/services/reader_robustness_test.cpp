// The readers of outside files under damaged input: the JSON reader, the
// settings and rules files, every image decoder and the icon reader each get
// a few thousand mutations of real files (bits flipped, bytes changed,
// inserted, removed, repeated, cut off, large numbers and JSON tokens put
// in), and the JSON readers also get generated very deep and very wide
// documents. No input may crash a reader or keep it busy for long. The
// mutations come from a fixed seed, so a failure names an input that can be
// made again.
#include <gtest/gtest.h>
#include <time.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/json_file.hpp"
#include "core/random.hpp"
#include "imaging/codec.hpp"
#include "services/text/content_filter.hpp"
#include "imaging/ico_reader.hpp"
#include "services/logging/service_console.hpp"
#include "services/settings/user_config.hpp"
#include "support/temp_dir.hpp"

namespace kelvora::services {
namespace {

using Bytes = std::vector<uint8_t>;
// The processor time of the calling thread: what a reader costs, whatever
// else the machine runs meanwhile (wall time stretches many times over under
// a parallel test run on a shared machine).
struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static constexpr bool is_steady = true;
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};
using Clock = ThreadCpuClock;
using json = nlohmann::ordered_json;

#if defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 10;  // ThreadSanitizer runs code many times slower: fewer inputs, a later ceiling
#else
constexpr int kSlowdown = 1;
#endif
// Far above what one input costs (microseconds to milliseconds of processor
// time): only a stall or a quadratic path reaches it.
constexpr auto kCeiling = std::chrono::seconds(2) * kSlowdown;
// The same for a generated document of up to the size cap (a few hundred ms).
constexpr auto kDocumentCeiling = std::chrono::seconds(10) * kSlowdown;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Damages a copy of a seed file in one to four places.
class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}

  Bytes mutate(const Bytes& seed, bool json_tokens) {
    Bytes b = seed;
    const int edits = int(rng_.randint(1, 5));
    for (int e = 0; e < edits; ++e) edit(b, json_tokens);
    return b;
  }

 private:
  size_t pos(const Bytes& b) { return size_t(rng_.randint(0, int64_t(b.size()) + 1)); }

  void edit(Bytes& b, bool json_tokens) {
    static const uint32_t kInteresting[] = {0, 1, 0x7F, 0x80, 0xFF, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    static const char* const kTokens[] = {"[", "]", "{", "}", "\"", ":", ",", "-", "1e309", "-1e999", "null",
                                          "99999999999999999999999", "0.0000001e-400", "\\u0000", "\\ud800", "[[[[[[[[",
                                          "{\"a\":", "true", "\xff\xfe", "\xe4\xb8"};
    const int op = int(rng_.randint(0, json_tokens ? 8 : 7));
    if (b.empty() && op != 2 && op != 7) {
      b.push_back(uint8_t(rng_.next_u32()));
      return;
    }
    switch (op) {
      case 0: {  // flip a bit
        b[pos(b) % b.size()] ^= uint8_t(1u << rng_.randint(0, 8));
        break;
      }
      case 1: {  // set a byte
        b[pos(b) % b.size()] = uint8_t(rng_.next_u32());
        break;
      }
      case 2: {  // insert random bytes
        const size_t at = pos(b);
        Bytes ins(size_t(rng_.randint(1, 9)));
        for (auto& c : ins) c = uint8_t(rng_.next_u32());
        b.insert(b.begin() + long(at), ins.begin(), ins.end());
        break;
      }
      case 3: {  // remove a run
        const size_t at = pos(b) % b.size();
        const size_t n = std::min(b.size() - at, size_t(rng_.randint(1, 65)));
        b.erase(b.begin() + long(at), b.begin() + long(at + n));
        break;
      }
      case 4: {  // repeat a run elsewhere
        const size_t at = pos(b) % b.size();
        const size_t n = std::min(b.size() - at, size_t(rng_.randint(1, 129)));
        const Bytes run(b.begin() + long(at), b.begin() + long(at + n));
        const size_t to = pos(b);
        b.insert(b.begin() + long(to), run.begin(), run.end());
        break;
      }
      case 5: {  // cut off the end
        b.resize(pos(b) % b.size());
        break;
      }
      case 6: {  // a boundary value, big- or little-endian
        if (b.size() < 4) break;
        const uint32_t v = kInteresting[rng_.randint(0, std::size(kInteresting))];
        const size_t at = pos(b) % (b.size() - 3);
        const bool big = rng_.randint(0, 2) == 0;
        for (int k = 0; k < 4; ++k) b[at + size_t(k)] = uint8_t(v >> (big ? 24 - 8 * k : 8 * k));
        break;
      }
      case 7: {  // a JSON token
        const std::string t = kTokens[rng_.randint(0, std::size(kTokens))];
        b.insert(b.begin() + long(pos(b)), t.begin(), t.end());
        break;
      }
    }
  }

  Random rng_;
};

// One reader over its seed files.
struct ReaderCase {
  std::string name;
  std::function<std::vector<Bytes>()> seeds;
  bool json_tokens;
  int inputs;
  // Reads one input: true when the reader took it. The test asks that it
  // returns, and that the inputs are neither all taken nor all refused (so the
  // damage reaches past the first checks).
  std::function<bool(const Bytes&, const std::filesystem::path& scratch)> read;
  // Applied to every other damaged input: mends what would refuse it at once
  // (PNG chunk checksums), so that the damage reaches the decoder proper.
  std::function<void(Bytes&)> mend = nullptr;
};

// Recomputes the checksum of every PNG chunk that lies inside the bytes.
void mend_png_checksums(Bytes& b) {
  size_t pos = 8;
  while (b.size() >= pos + 12) {
    const uint32_t length = uint32_t(b[pos]) << 24 | uint32_t(b[pos + 1]) << 16 | uint32_t(b[pos + 2]) << 8 | b[pos + 3];
    if (length > b.size() - pos - 12) return;
    const uint32_t crc = uint32_t(crc32(0, b.data() + pos + 4, uInt(length + 4)));
    for (int k = 0; k < 4; ++k) b[pos + 8 + length + size_t(k)] = uint8_t(crc >> (24 - 8 * k));
    pos += 12 + length;
  }
}

imaging::Image pattern_image(imaging::Mode mode, int w, int h) {
  imaging::Image img = imaging::Image::create(mode, w, h);
  const int ch = imaging::channels_of(mode);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < ch; ++c) img.mat.ptr<uint8_t>(y)[x * ch + c] = uint8_t(x * 7 + y * 13 + c * 50);
  if (mode == imaging::Mode::P) {
    for (int i = 0; i < 256; ++i) img.palette.insert(img.palette.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)});
    img.transparency = 5;
  }
  return img;
}

std::function<std::vector<Bytes>()> encoded(imaging::ImageFormat format, std::vector<imaging::Mode> modes,
                                            imaging::EncodeOptions options = {}) {
  return [=] {
    std::vector<Bytes> out;
    for (auto mode : modes) {
      auto r = imaging::encode_image(pattern_image(mode, 23, 17), format, options);
      EXPECT_TRUE(r) << r.error();
      if (r) out.push_back(*r);
    }
    return out;
  };
}

bool decode(const Bytes& b, const std::filesystem::path&) {
  // Limits as a caller sets them, small enough that a damaged header cannot
  // ask for a large picture.
  imaging::DecodeOptions limits;
  limits.max_pixels = 1u << 22;
  limits.max_side = 4096;
  (void)imaging::read_image_header(b);
  return bool(imaging::decode_image(b, limits));
}

// An icon whose one entry is a 32-bit bitmap (DIB), made from our BMP encoder:
// the info header and pixels without the file header, the height doubled for
// the mask that follows.
Bytes dib_icon() {
  auto bmp = imaging::encode_image(pattern_image(imaging::Mode::RGBA, 16, 16), imaging::ImageFormat::BMP);
  EXPECT_TRUE(bmp) << bmp.error();
  if (!bmp) return {};
  Bytes dib(bmp->begin() + 14, bmp->end());
  dib[8] = 32;  // height 16 -> 32 (image and mask)
  dib.insert(dib.end(), 16 * 4, 0);
  Bytes ico = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0};
  for (uint32_t v : {uint32_t(dib.size()), 22u})
    for (int k = 0; k < 4; ++k) ico.push_back(uint8_t(v >> (8 * k)));
  ico.insert(ico.end(), dib.begin(), dib.end());
  return ico;
}

std::vector<Bytes> settings_seeds() {
  return {bytes_of(user_config_text(default_user_config())),
          read_bytes(kelvora::testing::source_dir() / "config" / "user_config.json"),
          bytes_of(R"({"font_family": "黑体", "async_max_workers": 2, "raster_pattern_memory": {"version": 1,
              "patterns": {"网格": {"pattern_size": 33, "pattern_density": 50.5, "pattern_color": "#102030"},
              "锯齿条纹": {"zigzag_width": 8.9, "zigzag_height": 60.0}}}})")};
}

std::vector<Bytes> rules_seeds() { return {read_bytes(default_content_rules_path())}; }

std::vector<ReaderCase> reader_cases() {
  using imaging::ImageFormat;
  using imaging::Mode;
  const int n = 500 / kSlowdown;
  return {
      {"JsonReader", [] {
         auto s = settings_seeds();
         for (auto& r : rules_seeds()) s.push_back(r);
         return s;
       }, true, 6 * n, [](const Bytes& b, const std::filesystem::path&) {
         JsonRead r = parse_json_text(text_of(b));
         if (r) {
           EXPECT_LE(json_depth(r.value), JsonLimits{}.max_depth);
         }
         return bool(r);
       }},
      {"SettingsFile", settings_seeds, true, n, [](const Bytes& b, const std::filesystem::path& scratch) {
         const auto file = scratch / "user_config.json";
         write_bytes(file, b);
         EmbeddedConfigManager m(file);
         const json doc = m.load_user_config();
         // A damaged file is set aside, and the next save writes a good one in its place.
         const auto aside = std::filesystem::path(file.string() + ".damaged");
         const bool set_aside = std::filesystem::exists(aside);
         if (set_aside) {
           EXPECT_TRUE(m.set_value("checked", true));
           EXPECT_TRUE(read_json_file(file));
           std::filesystem::remove(aside);
         } else if (doc.is_object() && !doc.empty()) {
           (void)m.set_value("checked", true);
         }
         return !set_aside;
       }},
      {"RulesFile", rules_seeds, true, n, [](const Bytes& b, const std::filesystem::path& scratch) {
         const auto file = scratch / "rules.json";
         write_bytes(file, b);
         try {
           ContentFilter f(file);
           (void)f.check_content("赌 博网站 abc.bet 日赚1000元 版权保护水印 ＱＱ");
           return f.config() != ContentFilter::builtin_defaults();
         } catch (const std::exception&) {
           // Rules without their required switches fail the check by design;
           // the callers carry on without it.
           return false;
         }
       }},
      {"Png", encoded(ImageFormat::PNG, {Mode::RGB, Mode::RGBA, Mode::P, Mode::L, Mode::LA}), false, 4 * n, decode,
       mend_png_checksums},
      {"Jpeg", encoded(ImageFormat::JPEG, {Mode::RGB, Mode::L}), false, 4 * n, decode},
      {"Bmp", encoded(ImageFormat::BMP, {Mode::RGB, Mode::RGBA, Mode::P}), false, 4 * n, decode},
      {"Gif", encoded(ImageFormat::GIF, {Mode::P, Mode::RGB}), false, 4 * n, decode},
      {"Tiff", encoded(ImageFormat::TIFF, {Mode::RGB, Mode::RGBA, Mode::L}), false, 4 * n, decode},
      {"WebP", encoded(ImageFormat::WebP, {Mode::RGB, Mode::RGBA}, {.lossless = true}), false, 4 * n, decode},
      {"Ico", [] {
         return std::vector<Bytes>{read_bytes(kelvora::testing::source_dir() / "ziyuan_wenjian" / "favicon.ico"),
                                   dib_icon()};
       }, false, 4 * n, [](const Bytes& b, const std::filesystem::path&) {
         if (auto dir = imaging::read_ico_directory(b))
           for (const auto& e : *dir) (void)imaging::decode_ico_entry(b, e);
         return bool(imaging::decode_ico(b));
       }},
  };
}

class MutatedInput : public ::testing::TestWithParam<ReaderCase> {
 protected:
  void SetUp() override {
    // The readers' console lines (one per refused file) are not wanted here.
    old_printer_ = set_console_printer([](const std::string&) {});
  }
  void TearDown() override { set_console_printer(old_printer_); }
  ConsolePrinter old_printer_;
};

TEST_P(MutatedInput, NeitherCrashesNorStalls) {
  const ReaderCase& c = GetParam();
  const std::vector<Bytes> seeds = c.seeds();
  ASSERT_FALSE(seeds.empty());
  for (const auto& s : seeds) ASSERT_FALSE(s.empty()) << c.name << ": a seed file is missing";
  kelvora::testing::TempDir scratch;
  Mutator mutator(0x5EED2300u + uint32_t(std::hash<std::string>{}(c.name) & 0xFFFF));
  Clock::duration slowest{};
  int slowest_input = -1;
  int taken = 0;
  for (int i = 0; i < c.inputs; ++i) {
    Bytes input = i < int(seeds.size()) ? seeds[size_t(i)] : mutator.mutate(seeds[size_t(i) % seeds.size()], c.json_tokens);
    if (c.mend && i % 2 == 1) c.mend(input);
    const auto start = Clock::now();
    taken += c.read(input, scratch.path()) ? 1 : 0;
    const auto took = Clock::now() - start;
    if (took > slowest) {
      slowest = took;
      slowest_input = i;
    }
  }
  EXPECT_LT(slowest, kCeiling) << c.name << ": input " << slowest_input << " took "
                               << std::chrono::duration<double>(slowest).count() << " s";
  EXPECT_GT(taken, 0) << c.name;
  EXPECT_LT(taken, c.inputs) << c.name;
  std::printf("%s: %d inputs, %d taken, slowest %.1f ms\n", c.name.c_str(), c.inputs, taken,
              std::chrono::duration<double, std::milli>(slowest).count());
}

INSTANTIATE_TEST_SUITE_P(Readers, MutatedInput, ::testing::ValuesIn(reader_cases()),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

// ---- generated documents at and past the caps

std::string repeated(const std::string& open, const std::string& middle, const std::string& close, int n) {
  std::string s;
  s.reserve((open.size() + close.size()) * size_t(n) + middle.size());
  for (int i = 0; i < n; ++i) s += open;
  s += middle;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

// An object with `members` keys, about 14 bytes each.
std::string wide_object(int members) {
  std::string s = "{";
  for (int i = 0; i < members; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return s + "}";
}

// Lists nested 62 deep, side by side, under one key: as deep as the reader
// takes; saved with indentation, each level is a line of its own, so the
// indented text is about sixty times the file.
std::string deep_lists_side_by_side(size_t bytes) {
  const std::string one = repeated("[", "", "]", 62);
  std::string s = "{\"k\": [";
  while (s.size() + 2 * one.size() + 4 < bytes) s += one + ",";
  return s + one + "]}";
}

struct Generated {
  const char* name;
  std::string text;
  bool accepted;  // within the caps
};

std::vector<Generated> generated_documents() {
  const size_t cap = JsonLimits{}.max_bytes;
  // As large as the cap allows (smaller under ThreadSanitizer, where each
  // allocation costs many times more).
  const size_t big = cap / kSlowdown;
  return {
      {"lists nested 100,000 deep", repeated("[", "", "]", 100'000), false},
      {"objects nested 100,000 deep", repeated("{\"a\":", "0", "}", 100'000), false},
      {"members after a nested member, 20,000 deep", repeated("{\"a\":", "0", ",\"b\":0}", 20'000), false},
      {"an object as wide as the size cap", wide_object(int(big / 16)), true},
      {"a list as long as the size cap", "[" + repeated("", "", "1,", int(big / 2 - 2)) + "1]", true},
      {"deep lists side by side, a quarter of the size cap", deep_lists_side_by_side(big / 4), true},
      {"past the size cap", wide_object(int(cap / 10)), false},
  };
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(GeneratedJson, DeepAndWideDocumentsAreReadOrRefusedQuickly) {
  auto old = set_console_printer([](const std::string&) {});
  kelvora::testing::TempDir scratch;
  const double ceiling = std::chrono::duration<double>(kDocumentCeiling).count();
  for (const auto& g : generated_documents()) {
    SCOPED_TRACE(g.name);
    const auto begin = Clock::now();
    auto start = begin;
    const JsonRead read = parse_json_text(g.text);
    EXPECT_EQ(bool(read), g.accepted) << read.error;
    EXPECT_LT(seconds_since(start), ceiling) << "parse";

    // The settings file: loaded, then saved after a real change.
    const auto file = scratch / "user_config.json";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << g.text;
    EmbeddedConfigManager settings(file);
    start = Clock::now();
    const json doc = settings.load_user_config();
    EXPECT_TRUE(doc == (g.accepted ? read.value : json::object()));
    // A save the reader could not take back is refused and leaves the file.
    if (doc.is_object() && !doc.empty() && !settings.set_value("changed", true)) {
      EXPECT_TRUE(text_of(read_bytes(file)) == g.text);
    }
    EXPECT_LT(seconds_since(start), ceiling) << "settings load and save";

    // The rules file: the document under a key the filter reads, then a check.
    const auto rules = scratch / "rules.json";
    std::ofstream(rules, std::ios::binary | std::ios::trunc)
        << R"({"detection_rules": {"case_insensitive": true, "domain_check_enabled": true}, "whitelist_keywords": )"
        << g.text << "}";
    start = Clock::now();
    ContentFilter filter(rules);
    (void)filter.check_content("赌 博网站 abc.bet");
    EXPECT_LT(seconds_since(start), ceiling) << "rules load and check";
    std::printf("%s: %.0f ms of processor time in all\n", g.name, 1000 * seconds_since(begin));
  }
  set_console_printer(old);
}

}  // namespace
}  // namespace kelvora::services
