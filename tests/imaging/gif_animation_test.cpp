// The shared-palette animated GIF, read back with giflib: a film of few
// enough colours comes back exactly, a film of more within a PSNR bound, and
// every frame after the first is written as no more than the rectangle that
// changed, with a transparent index for the pixels in it that stay.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "imaging/gif_animation.hpp"
#include "support/gif_reader.hpp"
#include "support/temp_dir.hpp"

using namespace kelvora;
using imaging::Image;
using imaging::ImagePtr;
using imaging::Mode;
namespace fs = std::filesystem;

namespace {

ImagePtr frame_of(Image image) { return std::make_shared<const Image>(std::move(image)); }

// A screen: a light background, a title bar, grey text lines and a bar that
// moves and takes a new colour in every frame (`frames` + 3 colours).
std::vector<ImagePtr> screen_film(int frames, int w = 160, int h = 90) {
  std::vector<ImagePtr> film;
  for (int i = 0; i < frames; ++i) {
    Image f = Image::create(Mode::RGB, w, h, cv::Scalar(236, 240, 244));
    cv::rectangle(f.mat, cv::Rect(0, 0, w, h / 12), cv::Scalar(40, 60, 120), cv::FILLED);
    for (int y = h / 6; y < h - 10; y += 6) cv::rectangle(f.mat, cv::Rect(w / 10, y, w / 2, 2), cv::Scalar(90, 90, 90), cv::FILLED);
    cv::rectangle(f.mat, cv::Rect((i * 7) % (w - w / 8), h / 2, w / 8, h / 10),
                  cv::Scalar((i * 40) % 256, 180, 255 - (i * 25) % 256), cv::FILLED);
    film.push_back(frame_of(std::move(f)));
  }
  return film;
}

// Colour number k of a set of distinct colours.
cv::Scalar colour(int k) { return cv::Scalar(k, 255 - k, (k * 7) % 256); }

// The background and three new blocks a frame (1 + 3 * `frames` colours),
// the last frame's third block left out unless `last_block`.
std::vector<ImagePtr> block_film(int frames, bool last_block = true) {
  std::vector<ImagePtr> film;
  for (int i = 0; i < frames; ++i) {
    Image f = Image::create(Mode::RGB, 64, 40, colour(0));
    const int blocks = i + 1 == frames && !last_block ? 2 : 3;
    for (int b = 0; b < blocks; ++b) f.mat(cv::Rect(8 + 16 * b, 10 + i % 5, 12, 12)).setTo(colour(1 + 3 * i + b));
    film.push_back(frame_of(std::move(f)));
  }
  return film;
}

// Smooth gradients that shift: thousands of colours.
std::vector<ImagePtr> gradient_film(int frames) {
  std::vector<ImagePtr> film;
  for (int i = 0; i < frames; ++i) {
    Image f = Image::create(Mode::RGB, 80, 48);
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 80; ++x)
        f.mat.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t((x * 2 + i * 3) % 256), uint8_t(y * 5), uint8_t(128 + (x + y) / 3));
    film.push_back(frame_of(std::move(f)));
  }
  return film;
}

// Noise in 60 colours, a band of it renewed in every frame: the coder's
// table fills and is cleared many times within a frame.
std::vector<ImagePtr> noise_film(int frames) {
  cv::RNG rng(7);
  cv::Mat index(150, 200, CV_8UC1);
  rng.fill(index, cv::RNG::UNIFORM, 0, 60);
  std::vector<ImagePtr> film;
  for (int i = 0; i < frames; ++i) {
    if (i > 0) rng.fill(index(cv::Rect(0, 40, 200, 60)), cv::RNG::UNIFORM, 0, 60);
    Image f = Image::create(Mode::RGB, 200, 150);
    for (int y = 0; y < 150; ++y)
      for (int x = 0; x < 200; ++x) {
        const cv::Scalar c = colour(1 + 4 * index.at<uint8_t>(y, x));
        f.mat.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2]));
      }
    film.push_back(frame_of(std::move(f)));
  }
  return film;
}

// RGBA frames (the recorder's watermarked ones): alpha is dropped. A still
// first frame, the same frame twice more, then a small change.
std::vector<ImagePtr> repeated_film() {
  Image a = Image::create(Mode::RGBA, 50, 30, cv::Scalar(10, 20, 30, 255));
  a.mat(cv::Rect(5, 5, 10, 10)).setTo(cv::Scalar(200, 100, 50, 40));
  Image b = a.clone();
  b.mat(cv::Rect(30, 12, 4, 3)).setTo(cv::Scalar(255, 255, 0, 255));
  return {frame_of(a.clone()), frame_of(a.clone()), frame_of(a.clone()), frame_of(b.clone()), frame_of(b.clone())};
}

size_t film_colours(const std::vector<ImagePtr>& film) {
  std::set<uint32_t> seen;
  for (const auto& f : film)
    for (int y = 0; y < f->height(); ++y)
      for (int x = 0; x < f->width(); ++x) {
        const uint8_t* p = f->mat.ptr<uint8_t>(y) + size_t(x) * f->channels();
        seen.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
      }
  return seen.size();
}

cv::Mat rgb_of(const Image& f) {
  cv::Mat rgb;
  if (f.channels() == 4) cv::cvtColor(f.mat, rgb, cv::COLOR_RGBA2RGB);
  else rgb = f.mat;
  return rgb;
}

// The bounding rectangle of the pixels whose colour differs.
cv::Rect changed_between(const Image& a, const Image& b) {
  cv::Mat diff;
  cv::absdiff(rgb_of(a), rgb_of(b), diff);
  cv::Mat any;
  cv::transform(diff, any, cv::Matx13f(1, 1, 1));
  std::vector<cv::Point> points;
  cv::findNonZero(any > 0, points);
  return points.empty() ? cv::Rect() : cv::boundingRect(points);
}

// The LZW code size of every image in a GIF file, in file order.
std::vector<int> lzw_code_sizes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int> sizes;
  size_t p = 13;
  if (d.size() < p) return sizes;
  if (d[10] & 0x80) p += 3 * (size_t(2) << (d[10] & 7));
  const auto skip_sub_blocks = [&] {
    while (p < d.size() && d[p]) p += d[p] + 1;
    ++p;
  };
  while (p < d.size()) {
    if (d[p] == 0x21) {
      p += 2;
      skip_sub_blocks();
    } else if (d[p] == 0x2C && p + 10 < d.size()) {
      const uint8_t flags = d[p + 9];
      p += 10;
      if (flags & 0x80) p += 3 * (size_t(2) << (flags & 7));
      sizes.push_back(d[p++]);
      skip_sub_blocks();
    } else {
      break;
    }
  }
  return sizes;
}

struct Case {
  std::string name;
  std::function<std::vector<ImagePtr>()> film;
  int colors;
  bool exact;       // every shown frame equals its source
  double min_psnr;  // else the mean PSNR over the frames is at least this
};

}  // namespace

TEST(SharedPaletteGif, ShowsEachSourceFrameExactlyOrWithinTheBound) {
  const Case cases[] = {
      {"screen film of 123 colours", [] { return screen_film(120); }, 256, true, 0},
      {"255 colours leave the transparent index", [] { return block_film(85, false); }, 256, true, 0},
      {"256 colours fill the palette", [] { return block_film(85); }, 256, true, 0},
      {"31 colours in a palette of 32", [] { return screen_film(28); }, 32, true, 0},
      {"one frame", [] { return screen_film(1); }, 256, true, 0},
      {"a whole screen", [] { return screen_film(3, 720, 405); }, 256, true, 0},
      {"noise in 60 colours", [] { return noise_film(3); }, 64, true, 0},
      {"repeated RGBA frames", repeated_film, 256, true, 0},
      {"thousands of colours", [] { return gradient_film(8); }, 256, false, 37.5},
      {"thousands of colours in 64", [] { return gradient_film(8); }, 64, false, 32.0},
  };
  kelvora::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto film = c.film();
    if (c.exact) {
      ASSERT_LE(film_colours(film), size_t(c.colors));
    }
    const fs::path file = dir / "film.gif";
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::vector<int> delays(film.size());
    for (size_t i = 0; i < delays.size(); ++i) delays[i] = 3 + int(i % 4);
    const auto written = imaging::write_shared_palette_gif(out, film, delays, {c.colors, 2});
    std::fclose(out);
    ASSERT_TRUE(written) << written.message;

    const auto gif = kelvora::testing::read_gif(file);
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(gif.frames.size(), film.size());
    EXPECT_EQ(gif.loop_count, 2);
    EXPECT_LE(gif.global_palette.size(), size_t(c.colors) * 3);
    double psnr_sum = 0;
    for (size_t i = 0; i < film.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& shown = gif.frames[i];
      EXPECT_EQ(shown.delay_cs, delays[i]);
      EXPECT_EQ(shown.disposal, 1);  // left in place
      EXPECT_FALSE(shown.local_palette);
      const cv::Mat want = rgb_of(*film[i]);
      const cv::Mat got(gif.height, gif.width, CV_8UC3, const_cast<uint8_t*>(shown.rgb.data()));
      if (c.exact) {
        EXPECT_EQ(cv::norm(want, got, cv::NORM_INF), 0.0);
      }
      psnr_sum += std::min(99.0, cv::PSNR(want, got));
      if (i == 0) {
        EXPECT_EQ(cv::Rect(shown.left, shown.top, shown.width, shown.height), cv::Rect(0, 0, gif.width, gif.height));
        continue;
      }
      // Unchanged pixels inside the rectangle may be left clear.
      EXPECT_GE(shown.transparent, 0);
      EXPECT_LT(shown.transparent, int(gif.global_palette.size() / 3));
      const cv::Rect written_rect(shown.left, shown.top, shown.width, shown.height);
      const cv::Rect changed = changed_between(*film[i - 1], *film[i]);
      if (changed.empty()) {
        EXPECT_EQ(written_rect.area(), 1);
      } else if (c.exact) {
        EXPECT_EQ(written_rect, changed);  // exactly what changed, nothing more
      } else {
        EXPECT_EQ(written_rect & changed, written_rect);
      }
    }
    if (!c.exact) {
      EXPECT_GE(psnr_sum / double(film.size()), c.min_psnr);
    }
  }
}

TEST(SharedPaletteGif, AFrameOfFewLowIndicesCodesInShortCodes) {
  // 161 colours in the first frame; the second only paints part of it in
  // the background colour (index 0), so it needs the codes of a 4-colour image.
  Image first = Image::create(Mode::RGB, 64, 40, colour(0));
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 16; ++x) first.mat(cv::Rect(8 + x, 10 + y, 1, 1)).setTo(colour(1 + y * 16 + x));
  Image second = first.clone();
  second.mat(cv::Rect(8, 10, 8, 5)).setTo(colour(0));
  const std::vector<ImagePtr> two = {frame_of(std::move(first)), frame_of(std::move(second))};
  kelvora::testing::TempDir dir;
  const fs::path file = dir / "short.gif";
  std::FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(imaging::write_shared_palette_gif(out, two, {5, 5}, {256, 0}));
  std::fclose(out);
  const auto gif = kelvora::testing::read_gif(file);
  ASSERT_TRUE(gif.ok) << gif.error;
  ASSERT_EQ(gif.frames.size(), 2u);
  const cv::Mat got(gif.height, gif.width, CV_8UC3, const_cast<uint8_t*>(gif.frames[1].rgb.data()));
  EXPECT_EQ(cv::norm(two[1]->mat, got, cv::NORM_INF), 0.0);
  const auto sizes = lzw_code_sizes(file);
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_GE(sizes[0], 3);  // the first frame's many colours
  EXPECT_EQ(sizes[1], 2);  // the smallest size GIF allows
}
