#pragma once
// The collage's per-layer effects: the edge fade with rounded corners (an
// alpha mask over the layer's opaque box, cached) and the multiply mix. The
// canvas and the full-size picture use the same two functions; they differ
// only in what lies beneath a multiply layer (the background alone on the
// canvas, everything composed so far in the picture).
//
// The mask cache belongs to one module and is used on the UI thread only.
#include <array>
#include <deque>
#include <map>
#include <tuple>

#include <opencv2/core.hpp>

#include "imaging/image.hpp"

namespace kelvora::collage {

// Edge-fade and corner masks by (width, height, opaque box, corner radius,
// fade); at most `limit` entries, the first inserted dropped first.
class MaskCache {
 public:
  using Key = std::tuple<int, int, int, int, int, int, int, int>;
  explicit MaskCache(size_t limit = 96) : limit_(limit) {}
  const cv::Mat* find(const Key& key) const;
  void insert(const Key& key, cv::Mat mask);
  void clear();
  size_t size() const { return masks_.size(); }
  size_t limit() const { return limit_; }
  bool contains(const Key& key) const { return masks_.count(key) != 0; }

 private:
  size_t limit_;
  std::map<Key, cv::Mat> masks_;
  std::deque<Key> order_;
};

// The layer's alpha faded over `edge_fade_radius` and its corners rounded by
// `corner_radius` (an RGBA copy); the picture unchanged when r <= 1 and
// f <= 0 or on any failure.
imaging::Image apply_edge_and_round_mask(const imaging::Image& picture, int corner_radius, int edge_fade_radius,
                                         MaskCache& cache);

// The multiply mix over equal-sized areas: with the layer's colours L and the
// colours B beneath (alpha of both ignored), mixed = L·(1 − s) + (L·B/255)·s,
// s limited to 0..1; then every channel c of `target`, alpha included,
// becomes mixed_c·a + c·(1 − a), a the layer's alpha (mixed alpha 255).
// `layer` and `target` RGBA, `beneath` RGB or RGBA; target may be beneath.
void multiply_mix(const cv::Mat& layer, const cv::Mat& beneath, cv::Mat& target, double strength);

}  // namespace kelvora::collage
