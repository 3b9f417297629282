// The PNG writer's threads: a picture filtered and deflated in many strips on
// several threads reads back bit-exact and gives the same file as one thread,
// also while several callers encode at once. Also built under ThreadSanitizer,
// which watches the strips' hand-offs between the writer's threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "imaging/codec.hpp"
#include "imaging/png_writer.hpp"

namespace kelvora::imaging {
namespace {

using Bytes = std::vector<uint8_t>;

// Smooth fields with a seeded grain, so that every row filter is chosen
// somewhere and the strips neither collapse nor stay incompressible.
Image picture(Mode mode, int w, int h, uint32_t seed) {
  Image img = Image::create(mode, w, h);
  const int ch = channels_of(mode);
  uint32_t s = seed * 2654435761u + 1;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = img.mat.ptr<uint8_t>(y);
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < ch; ++c) {
        s = s * 1664525u + 1013904223u;
        row[x * ch + c] = uint8_t((x * (c + 1) + y * (3 - c)) / 4 + (s >> 29));
      }
  }
  return img;
}

bool same_pixels(const Image& a, const Image& b) {
  if (a.mode != b.mode || a.width() != b.width() || a.height() != b.height()) return false;
  const size_t row_bytes = size_t(a.width()) * size_t(channels_of(a.mode));
  for (int y = 0; y < a.height(); ++y)
    if (std::memcmp(a.mat.ptr<uint8_t>(y), b.mat.ptr<uint8_t>(y), row_bytes) != 0) return false;
  return true;
}

struct Case {
  const char* name;
  Mode mode;
  int level;
  size_t strip_bytes;
};

const Case kCases[] = {
    {"rgba_level6_small_strips", Mode::RGBA, 6, 16 * 1024},
    {"rgb_level1_small_strips", Mode::RGB, 1, 8 * 1024},
    {"grey_level9_small_strips", Mode::L, 9, 4 * 1024},
};

TEST(PngWriterThreadsTest, ManyStripsOnSeveralThreadsReadBackExactlyAndMatchOneThread) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Image img = picture(c.mode, 480, 360, 7);
    const auto one = encode_png(img, {c.level, 1, c.strip_bytes});
    const auto four = encode_png(img, {c.level, 4, c.strip_bytes});
    ASSERT_TRUE(one);
    ASSERT_TRUE(four);
    EXPECT_TRUE(one.value() == four.value()) << "the thread count changed the file";
    const auto back = decode_image(four.value());
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(same_pixels(back.value(), img));
  }
}

TEST(PngWriterThreadsTest, SeveralCallersEncodeAtOnce) {
  constexpr int kCallers = 3;
  std::vector<Image> pictures;
  for (int i = 0; i < kCallers; ++i) pictures.push_back(picture(i == 1 ? Mode::RGB : Mode::RGBA, 400, 300, 11 + i));
  std::vector<Bytes> files(kCallers);
  std::vector<std::string> errors(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      auto r = encode_png(pictures[size_t(i)], {6, 3, 8 * 1024});
      if (r) files[size_t(i)] = std::move(r).value();
      else errors[size_t(i)] = r.error();
    });
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(errors[size_t(i)].empty()) << errors[size_t(i)];
    const auto back = decode_image(files[size_t(i)]);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(same_pixels(back.value(), pictures[size_t(i)]));
  }
}

}  // namespace
}  // namespace kelvora::imaging
