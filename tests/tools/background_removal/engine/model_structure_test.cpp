// Malformed cut-out models: the load refuses them with a clear error before
// OpenCV's importer reads them, and thousands of seeded mutations of small
// models (truncations, bit flips, huge and zero dims, wrong types, attributes
// out of range) never take the process down.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core/utils/logger.hpp>

#include "core/random.hpp"
#include "tools/background_removal/engine/matting_engine.hpp"
#include "tools/background_removal/engine/model_structure_fixtures.hpp"
#include "support/matting_model.hpp"
#include "support/u2net_layout.hpp"

using namespace kelvora;
using kelvora::testing::SmallModelSpec;
using kelvora::testing::small_model;

namespace {

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The load as the engine runs it on a model file's bytes.
Result<std::shared_ptr<background_removal::MattingSession>> load(const std::string& model) {
  return background_removal::MattingSession::load(bytes_of(model));
}

SmallModelSpec with(const std::function<void(SmallModelSpec&)>& change) {
  SmallModelSpec s;
  change(s);
  return s;
}

// ---------------------------------------------------------------- mutations

constexpr int64_t kBadInts[] = {0, -1, -2, 1, 2, 3, 4, 7, 64, 319, 320, 321, 4096, 65536, int64_t(1) << 31,
                                int64_t(1) << 40, std::numeric_limits<int64_t>::max(),
                                std::numeric_limits<int64_t>::min()};

int64_t bad_int(Random& rng) {
  return kBadInts[rng.next_u32() % (sizeof(kBadInts) / sizeof(kBadInts[0]))];
}

// One element changed, one dropped or one added.
void bend(std::vector<int64_t>& v, Random& rng) {
  switch (rng.next_u32() % 4) {
    case 0:
    case 1:
      if (!v.empty()) {
        v[rng.next_u32() % v.size()] = bad_int(rng);
        return;
      }
      [[fallthrough]];
    case 2: v.push_back(bad_int(rng)); return;
    default:
      if (!v.empty()) v.erase(v.begin() + long(rng.next_u32() % v.size()));
  }
}

int bad_type(Random& rng) {
  constexpr int types[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 99, -1};
  return types[rng.next_u32() % (sizeof(types) / sizeof(types[0]))];
}

std::string bad_text(Random& rng) {
  const char* texts[] = {"", "linear", "nearest", "cubic", "bilinear", "tf_crop_and_resize", "asymmetric",
                         "half_pixel", "align_corners", "ceil", "round_prefer_ceil", "\xff\xfe", "x"};
  return texts[rng.next_u32() % (sizeof(texts) / sizeof(texts[0]))];
}

// The small model with one part of its structure changed (sometimes two).
std::string structural_mutation(Random& rng) {
  SmallModelSpec s;
  const int changes = 1 + int(rng.next_u32() % 4 == 0);
  for (int c = 0; c < changes; ++c) {
    switch (rng.next_u32() % 30) {
      case 0: bend(s.input_dims, rng); break;
      case 1: s.input_type = bad_type(rng); break;
      case 2: bend(s.w1_dims, rng); break;
      case 3: s.w1_type = bad_type(rng); break;
      case 4: s.w1_bytes = int64_t(rng.next_u32() % 600); break;
      case 5: bend(s.b1_dims, rng); break;
      case 6: bend(s.kernel, rng); break;
      case 7: bend(s.strides, rng); break;
      case 8: bend(s.pads, rng); break;
      case 9: bend(s.dilations, rng); break;
      case 10: s.group = bad_int(rng); break;
      case 11: bend(s.pool_kernel, rng); break;
      case 12: bend(s.pool_strides, rng); break;
      case 13: bend(s.pool_pads, rng); break;
      case 14: s.ceil_mode = bad_int(rng); break;
      case 15: s.gather_axis = bad_int(rng); break;
      case 16: s.gather_index = bad_int(rng); break;
      case 17: bend(s.index_dims, rng); break;
      case 18: s.index_type = bad_type(rng); break;
      case 19: bend(s.unsqueeze_axes, rng); break;
      case 20: bend(s.slice_ends, rng); break;
      case 21: bend(s.slice_dims, rng); break;
      case 22: s.cast_to = bad_type(rng); break;
      case 23: s.size_axis = bad_int(rng); break;
      case 24: bend(s.empty_dims, rng); break;
      case 25:
        s.resize_mode = bad_text(rng);
        s.coordinate_mode = bad_text(rng);
        break;
      case 26: s.concat_axis = bad_int(rng); break;
      case 27: bend(s.w2_dims, rng); break;
      case 28: s.w2_type = bad_type(rng); break;
      default: bend(s.output_dims, rng); break;
    }
  }
  return small_model(s);
}

// The bytes of a sound model truncated, with bits flipped, bytes overwritten,
// inserted or removed.
std::string byte_mutation(const std::string& sound, Random& rng) {
  std::string m = sound;
  switch (rng.next_u32() % 5) {
    case 0: m.resize(rng.next_u32() % m.size()); break;
    case 1: {
      const int flips = 1 + int(rng.next_u32() % 8);
      for (int i = 0; i < flips; ++i) m[rng.next_u32() % m.size()] ^= char(1u << (rng.next_u32() % 8));
      break;
    }
    case 2: {
      const char values[] = {'\0', '\x7f', '\x80', '\xff', '\x01'};
      m[rng.next_u32() % m.size()] = values[rng.next_u32() % 5];
      break;
    }
    case 3: m.insert(m.begin() + long(rng.next_u32() % m.size()), char(rng.next_u32())); break;
    default: m.erase(m.begin() + long(rng.next_u32() % m.size())); break;
  }
  return m;
}

}  // namespace

// Files that took the process down inside OpenCV's importer (a division by
// zero, a read far beyond the file) are refused, each with a reason.
TEST(ModelStructureTest, ModelsThatCrashedTheImporterAreRefusedWithAReason) {
  struct Case {
    const char* what;
    SmallModelSpec spec;
  };
  const Case cases[] = {
      {"a convolution of zero groups (division by zero)", with([](SmallModelSpec& s) { s.group = 0; })},
      {"weights with a zero dim (division by zero)", with([](SmallModelSpec& s) { s.w2_dims = {1, 0, 1, 1}; })},
      {"weights with a negative dim (division by zero)", with([](SmallModelSpec& s) { s.w2_dims = {1, 8, 1, -1}; })},
      {"weights whose dims ask for far more bytes than the file holds (read past the end)",
       with([](SmallModelSpec& s) {
         s.w1_dims = {4, 3, 3, 65536};
         s.w1_bytes = 4 * 3 * 3 * 3 * 4;
       })},
      {"an index constant of 65536 values holding one (read past the end)",
       with([](SmallModelSpec& s) { s.index_dims = {65536}; })},
      {"a gather along an axis the shape does not have", with([](SmallModelSpec& s) { s.gather_axis = 320; })},
      {"a concatenation along axis 65536", with([](SmallModelSpec& s) { s.size_axis = 65536; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string model = small_model(c.spec);
    EXPECT_LT(model.size(), 2000u);
    auto loaded = load(model);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find("模型结构无效"), std::string::npos) << loaded.error();
  }
}

// The sound models load: the check refuses nothing the real layout holds.
TEST(ModelStructureTest, SoundModelsLoad) {
  kelvora::testing::U2netLayoutOptions options;
  options.width_divisor = 32;
  const std::string models[] = {small_model({}), kelvora::testing::red_minus_blue_model(),
                                kelvora::testing::make_u2net_model(options).bytes};
  for (const auto& model : models) {
    auto loaded = load(model);
    EXPECT_TRUE(loaded) << loaded.error();
  }
}

// Seeded mutations of the small model's structure and of the bytes of two
// sound models, each loaded as the engine loads a model file: every one is
// refused with a reason or loads, and none takes the process down (on the
// importer alone, 45 of these 3000 did).
TEST(ModelStructureTest, MutatedModelsNeverTakeTheProcessDown) {
  const auto log_level = cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  Random rng(20240615);
  const std::string sound[] = {small_model({}), kelvora::testing::red_minus_blue_model()};
  int refused = 0, loaded = 0;
  auto run = [&](const std::string& model) {
    auto r = load(model);
    if (r) {
      ++loaded;
    } else {
      ++refused;
      EXPECT_FALSE(r.error().empty());
    }
  };
  for (int i = 0; i < 1500; ++i) run(structural_mutation(rng));
  for (int i = 0; i < 1500; ++i) run(byte_mutation(sound[size_t(i % 2)], rng));
  cv::utils::logging::setLogLevel(log_level);
  EXPECT_GT(refused, 1000);
  EXPECT_GT(loaded, 0);  // some changes leave a sound model (a flipped bit in a name)
}
