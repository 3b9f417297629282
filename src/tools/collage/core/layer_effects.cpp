/*
 * Shapes a layer's alpha with a soft, rounded mask and mixes a layer's colours into a picture by
 * multiplication. Masking finds the opaque box, draws a slightly smaller rectangle in it, blurs
 * that and multiplies it into the alpha of a copy. A mask depends on sizes and radii alone, so
 * layers of equal geometry share one through the cache. The mix works straight on its target and
 * uses no cache.
 */
#include "tools/collage/core/layer_effects.hpp"

#include <algorithm>
#include <exception>

#include "imaging/convert.hpp"
#include "imaging/filter.hpp"
#include "raster/compositor/edge_fade.hpp"

namespace kelvora::collage {

using imaging::Image;
using imaging::Mode;

const cv::Mat* MaskCache::find(const Key& key) const {
  auto it = masks_.find(key);
  return it == masks_.end() ? nullptr : &it->second;
}

// The map and the queue hold the same keys, each once, so replacing a mask leaves its place in the
// queue alone. A limit of 0 stores nothing.
void MaskCache::insert(const Key& key, cv::Mat mask) {
  if (limit_ == 0) return;
  if (auto it = masks_.find(key); it != masks_.end()) {
    it->second = std::move(mask);
    return;
  }
  while (masks_.size() >= limit_ && !order_.empty()) {
    masks_.erase(order_.front());
    order_.pop_front();
  }
  masks_.emplace(key, std::move(mask));
  order_.push_back(key);
}

void MaskCache::clear() {
  masks_.clear();
  order_.clear();
}

Image apply_edge_and_round_mask(const Image& picture, int r, int f, MaskCache& cache) {
  if (r <= 1 && f <= 0) return picture;
  try {
    Image out = picture.mode == Mode::RGBA ? picture.clone() : imaging::convert(picture, Mode::RGBA);
    const auto box = raster::get_effect_content_bbox(out);
    if (!box) return out;
    const int W = out.width(), H = out.height();
    const int wp = std::max(1, box->x2 - box->x1), hp = std::max(1, box->y2 - box->y1);
    const int side = std::min(wp, hp);
    // The inset gives the blur room to fade inside the box, up to a quarter of the shorter side: f
    // = 30 on a side of 60 gives an inset of 15 and, further down, a blur of 20.
    const int inset = std::clamp(f, 0, side / 4);
    const int ix1 = std::clamp(box->x1 + inset, 0, W), iy1 = std::clamp(box->y1 + inset, 0, H);
    const int ix2 = std::clamp(box->x2 - inset, 0, W), iy2 = std::clamp(box->y2 - inset, 0, H);
    if (ix2 <= ix1 || iy2 <= iy1) {
      cv::Mat alpha(H, W, CV_8UC1, cv::Scalar(0));
      cv::insertChannel(alpha, out.mat, 3);
      return out;
    }
    const MaskCache::Key key{W, H, box->x1, box->y1, box->x2, box->y2, r, f};
    cv::Mat mask;
    if (const cv::Mat* hit = cache.find(key)) {
      // Copying a cv::Mat shares its pixels with the cached mask, so the code below may read them
      // but must not write to them.
      mask = *hit;
    } else {
      mask = cv::Mat(H, W, CV_8UC1, cv::Scalar(0));
      const int bw = ix2 - ix1, bh = iy2 - iy1;
      const int rr = std::clamp(r, 0, std::min(bw, bh) / 2);
      if (rr > 0) {
        raster::fill_rounded_rectangle(mask, ix1, iy1, ix2 - 1, iy2 - 1, rr);
      } else {
        // Both corners inclusive: one pixel more to the right and below.
        raster::fill_rounded_rectangle(mask, ix1, iy1, ix2, iy2, 0);
      }
      if (f > 0) mask = imaging::gaussian_blur(mask, double(std::max(1, std::min(f, std::max(1, side / 3)))));
      cache.insert(key, mask);
    }
    for (int y = 0; y < H; ++y) {
      uint8_t* p = out.mat.ptr<uint8_t>(y);
      const uint8_t* m = mask.ptr<uint8_t>(y);
      // Clear pixels stay clear, and the division rounds down: alpha 200 under mask 128 gives 100.
      for (int x = 0; x < W; ++x) p[4 * x + 3] = uint8_t(p[4 * x + 3] * m[x] / 255);
    }
    return out;
  } catch (const std::exception&) {
    return picture;
  }
}

void multiply_mix(const cv::Mat& layer, const cv::Mat& beneath, cv::Mat& target, double strength) {
  const double s = std::clamp(strength, 0.0, 1.0);
  const int bc = beneath.channels();
  for (int y = 0; y < layer.rows; ++y) {
    const uint8_t* l = layer.ptr<uint8_t>(y);
    const uint8_t* b = beneath.ptr<uint8_t>(y);
    uint8_t* t = target.ptr<uint8_t>(y);
    for (int x = 0; x < layer.cols; ++x) {
      const double a = l[4 * x + 3] / 255.0;
      if (a <= 0.0) continue;
      for (int c = 0; c < 3; ++c) {
        const double L = l[4 * x + c];
        // L = 200 over 100 with s = 0.5 gives 100 + 39.2 = 139.2, stored as 139 where a is 1. The
        // colour beneath is read before the target is written, so both may be one matrix.
        const double mixed = L * (1.0 - s) + (L * b[bc * x + c] / 255.0) * s;
        t[4 * x + c] = uint8_t(std::clamp(mixed * a + t[4 * x + c] * (1.0 - a), 0.0, 255.0));
      }
      t[4 * x + 3] = uint8_t(std::clamp(255.0 * a + t[4 * x + 3] * (1.0 - a), 0.0, 255.0));
    }
  }
}

}  // namespace kelvora::collage
