/*
 * Checks the scope object that holds back scrollbar redraw flushes while a bulk UI build is
 * running. Depth, patch count and suppressed count are shared state read through free functions,
 * so each test resets them first, then opens scopes in nested blocks and reads the figures inside
 * and after them.
 */
#include <gtest/gtest.h>

#include "services/startup/bulk_ui_build.hpp"

using namespace kelvora::services;

namespace {
auto env_of(std::optional<std::string> v) {
  return [v] { return v; };
}
}  // namespace

TEST(BulkUiBuild, SwitchOffChangesNothing) {
  // Unset, "0" and "off" all leave the switch off, even though the first argument is true.
  for (const auto& v : {std::optional<std::string>(), std::optional<std::string>("0"),
                        std::optional<std::string>("off")}) {
    reset_bulk_build_state_for_tests();
    {
      BulkUiBuild scope(true, env_of(v));
      const auto s = bulk_build_stats();
      EXPECT_EQ(s.bulk_depth, 0);
      EXPECT_EQ(s.patched, 0);
      EXPECT_TRUE(scrollbar_redraw_may_flush());
    }
    EXPECT_EQ(bulk_build_stats().suppressed_idle_flushes, 0);
  }
}

TEST(BulkUiBuild, ActiveScopeSuppressesScrollbarFlushes) {
  reset_bulk_build_state_for_tests();
  {
    BulkUiBuild outer(true, env_of(" Yes "));
    {
      BulkUiBuild inner(true, env_of("1"));
      EXPECT_EQ(bulk_build_stats().bulk_depth, 2);
      EXPECT_FALSE(scrollbar_redraw_may_flush());
    }
    EXPECT_FALSE(scrollbar_redraw_may_flush());
    const auto s = bulk_build_stats();
    EXPECT_EQ(s.bulk_depth, 1);
    EXPECT_EQ(s.patched, 1);
    // Two queries have been refused so far, one at depth 2 and one at depth 1, and each refusal
    // adds one.
    EXPECT_EQ(s.suppressed_idle_flushes, 2);
  }
  EXPECT_EQ(bulk_build_stats().bulk_depth, 0);
  EXPECT_TRUE(scrollbar_redraw_may_flush()) << "at depth zero the redraw is unchanged";
  EXPECT_EQ(bulk_build_stats().suppressed_idle_flushes, 2);
  { BulkUiBuild without_patch(false, env_of("1")); }
  EXPECT_EQ(bulk_build_stats().bulk_depth, 0) << "never below zero";
}

TEST(BulkUiBuild, UnreachableScrollbarIsNotPatchedButDepthCounts) {
  reset_bulk_build_state_for_tests();
  set_scrollbar_redraw_reachable(false);
  {
    BulkUiBuild scope(true, env_of("true"));
    EXPECT_EQ(bulk_build_stats().bulk_depth, 1);
    EXPECT_EQ(bulk_build_stats().patched, 0);
    // Depth alone does not hold back a flush: without the patch the answer stays true at depth 1.
    EXPECT_TRUE(scrollbar_redraw_may_flush());
  }
  reset_bulk_build_state_for_tests();
}
