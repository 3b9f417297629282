/*
 * Checks that a timer host moved forward by hand runs its callbacks in due order and skips a
 * cancelled one.
 */
#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace kelvora;

TEST(ManualTimerHost, FiresInDueOrderAndCancels) {
  auto clock = std::make_shared<FakeClock>();
  ManualTimerHost host(clock);
  std::vector<int> order;
  host.after(30, [&] { order.push_back(30); });
  auto id = host.after(10, [&] { order.push_back(10); });
  host.after(20, [&] {
    order.push_back(20);
    host.after(5, [&] { order.push_back(25); });  // scheduled from a callback
  });
  host.after(20, [&] { order.push_back(21); });
  EXPECT_TRUE(host.after_cancel(id));
  EXPECT_FALSE(host.after_cancel(id));
  const double t0 = clock->now();
  // The callback at 20 adds one due 5 later, at 25, still inside this step of 29; the one at 30
  // has to wait.
  host.advance(29);
  EXPECT_EQ(order, (std::vector<int>{20, 21, 25}));
  EXPECT_NEAR(clock->now() - t0, 0.029, 1e-9);
  host.advance(1);
  EXPECT_EQ(order.back(), 30);
  EXPECT_EQ(host.pending(), 0u);
}
