#include "core/result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using kelvora::Result;

Result<std::vector<std::string>> three_words() { return Result<std::vector<std::string>>::ok({"a", "bb", "ccc"}); }

// A range-for over `make().value()` binds the loop to what value() returns;
// a reference into the temporary result would dangle before the first turn.
static_assert(!std::is_reference_v<decltype(std::declval<Result<std::vector<int>>>().value())>);

TEST(Result, ALoopOverATemporaryResultsValueSeesEveryElement) {
  std::string joined;
  for (const auto& word : three_words().value()) joined += word;
  EXPECT_EQ(joined, "abbccc");
}

}  // namespace
