/*
 * Checks the channel in its two modes: with a capacity, values wait in a buffer; with capacity 0,
 * a send succeeds once a receiver takes the value.
 */
#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

TEST(Channel, CapacityOneCoalesces) {
  core::Channel<int> ch(1);
  EXPECT_TRUE(ch.try_send(1));
  // The buffer is full, so the new value is dropped and the older 1 is kept.
  EXPECT_FALSE(ch.try_send(2));
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_FALSE(ch.try_recv().has_value());
}

TEST(Channel, HandOverNeedsAWaitingReceiver) {
  core::Channel<int> ch(0);
  EXPECT_FALSE(ch.try_send(1));  // nobody waits: dropped
  std::optional<int> got;
  std::jthread r([&] { got = ch.recv(); });
  // send blocks until taken
  EXPECT_TRUE(ch.send(7));
  // got is written by the other thread, so it may be read only after the join.
  r.join();
  EXPECT_EQ(got, 7);
}

TEST(Channel, TrySendReachesAWaitingReceiver) {
  core::Channel<int> ch(0);
  std::optional<int> got;
  std::jthread r([&] { got = ch.recv(); });
  while (!ch.try_send(3)) std::this_thread::yield();
  r.join();
  EXPECT_EQ(got, 3);
}

TEST(Channel, CloseWakesReceiversAndDrainsFirst) {
  core::Channel<int> ch(2);
  ch.send(1);
  ch.close();
  EXPECT_FALSE(ch.send(2));
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), std::nullopt);

  core::Channel<int> hand(0);
  std::jthread r([&] { EXPECT_EQ(hand.recv(), std::nullopt); });
  // Whether this runs before or after recv starts waiting, the receiver gets nullopt.
  hand.close();
}

TEST(Channel, CloseReleasesBlockedHandOverSender) {
  core::Channel<int> ch(0);
  std::jthread s([&] { EXPECT_FALSE(ch.send(1)); });
  while (ch.size() == 0) std::this_thread::yield();
  ch.close();
}

TEST(Channel, RecvUntilTimesOut) {
  core::Channel<int> ch(1);
  EXPECT_EQ(ch.recv_for(5ms), std::nullopt);
  EXPECT_FALSE(ch.closed());
  EXPECT_FALSE(ch.send_for(1, 5ms) == false);
  // The 1 sent above still fills the single slot, so this send times out.
  EXPECT_FALSE(ch.send_for(2, 5ms));
}
