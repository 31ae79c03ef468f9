// The listener's keepers: the stderr tail and the bounded join.
#include "tests/stream_hook_race/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(StreamTail, KeepsTheLastBytesAcrossTrims) {
  race::StreamTail tail(8);
  tail.append("abc", 3);
  EXPECT_EQ(tail.text(), "abc");
  EXPECT_FALSE(tail.truncated());

  // More than the capacity, not yet enough to trim the stored bytes.
  tail.append("defghij", 7);
  EXPECT_EQ(tail.text(), "cdefghij");
  EXPECT_TRUE(tail.truncated());

  // Past twice the capacity the store is trimmed; the tail is unchanged.
  tail.append("0123456789", 10);
  EXPECT_EQ(tail.text(), "23456789");
  tail.append("X", 1);
  EXPECT_EQ(tail.text(), "3456789X");
  EXPECT_TRUE(tail.truncated());
}

TEST(BoundedThread, JoinsAFinishedBodyAndLeavesABlockedOneRunning) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  {
    race::BoundedThread blocked([&] {
      while (!release.load()) {
        std::this_thread::sleep_for(1ms);
      }
      finished = true;
    });
    EXPECT_FALSE(blocked.join_within(20ms));
    EXPECT_FALSE(finished.load());
    release = true;
    EXPECT_TRUE(blocked.join_within(10s));
    EXPECT_TRUE(finished.load());
  }

  race::BoundedThread quick([] {});
  EXPECT_TRUE(quick.join_within(10s));
}

TEST(BoundedThread, ABodyThatFailsStillCountsAsEnded) {
  race::BoundedThread failing([] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(failing.join_within(10s));
}

}  // namespace
