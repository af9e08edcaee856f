/*
 * Exercises cancellation and deadlines over a tree of contexts: a cancel or an expired deadline on
 * a parent reaches its children, runs their callbacks and wakes blocked waits. The error left
 * behind tells the two causes apart.
 */
#include "core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto parent = core::Context::WithCancel(core::Context::Background());
  auto child = core::Context::WithTimeout(parent, 1h);
  std::atomic<int> fired{0};
  core::ContextCallback cb(child, [&] { fired++; });
  EXPECT_FALSE(child.Done());
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(core::is(child.Err(), core::ErrCanceled));
  EXPECT_EQ(fired.load(), 1);
  // A second cancel must not run the callback again, so the count stays at 1.
  parent.Cancel();
  EXPECT_EQ(fired.load(), 1);
}

TEST(Context, DeadlineAndWaits) {
  auto ctx = core::Context::WithTimeout(core::Context::Background(), 20ms);
  EXPECT_TRUE(ctx.Remaining().has_value());
  EXPECT_TRUE(ctx.WaitUntilDone());
  EXPECT_TRUE(core::is(ctx.Err(), core::ErrDeadlineExceeded));
  // A child cannot outlive its parent's deadline.
  auto child = core::Context::WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(core::Context::Background().Done());
  auto c2 = core::Context::WithCancel(core::Context::Background());
  // The cancel races with the sleep below, which must give false whether it comes before or during
  // the hour.
  std::jthread t([&] { c2.Cancel(); });
  EXPECT_FALSE(c2.SleepFor(1h));
}
