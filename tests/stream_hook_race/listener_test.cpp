// The listener's keeper of its standard error's tail.
#include "tests/stream_hook_race/listener.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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

}  // namespace
