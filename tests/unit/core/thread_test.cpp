#include "core/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

using namespace std::chrono_literals;

namespace {

// A body that blocks until stop is requested, for at most a bound so a broken stop fails the
// test instead of hanging it. Records whether the stop woke it.
struct Waiter {
  std::atomic<bool> woken{false};
  std::atomic<bool> finished{false};
  void operator()(const core::Context& stop) {
    woken = stop.WaitUntilDone(core::Context::Clock::now() + 10s);
    finished = true;
  }
};

}  // namespace

TEST(StoppableThread, StopWakesTheBodyAndJoinEndsIt) {
  Waiter w;
  core::StoppableThread t([&w](const core::Context& stop) { w(stop); });
  EXPECT_TRUE(t.joinable());
  EXPECT_FALSE(t.stop_requested());
  t.request_stop();
  EXPECT_TRUE(t.stop_requested());
  t.join();
  EXPECT_TRUE(w.woken);
  EXPECT_FALSE(t.joinable());
}

TEST(StoppableThread, DestructorAndReassignmentStopAndJoin) {
  Waiter first, second;
  {
    core::StoppableThread t([&first](const core::Context& stop) { first(stop); });
    // Taking over another thread stops and joins the one held before.
    t = core::StoppableThread([&second](const core::Context& stop) { second(stop); });
    EXPECT_TRUE(first.finished);
    EXPECT_TRUE(first.woken);
    EXPECT_FALSE(second.finished);
  }
  EXPECT_TRUE(second.finished);
  EXPECT_TRUE(second.woken);
}

TEST(StoppableThread, BodyWithoutContextGetsItsArgumentsAndMovesKeepOneOwner) {
  std::optional<int> got;
  core::StoppableThread t([&got](int a, int b) { got = a + b; }, 2, 5);
  core::StoppableThread moved(std::move(t));
  EXPECT_FALSE(t.joinable());
  EXPECT_FALSE(t.stop_context().Done());  // nothing to stop: a context that never ends
  ASSERT_TRUE(moved.joinable());
  moved.join();
  EXPECT_EQ(got, 7);
}
