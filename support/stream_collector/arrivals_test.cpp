// The arrival log: which entry covers an offset, the merge of close entries.
#include "support/stream_collector/arrivals.h"

#include <gtest/gtest.h>

namespace stream_collector {
namespace {

using namespace std::chrono_literals;
using Clock = ArrivalLog::Clock;

TEST(ArrivalLog, AnOffsetTakesTheTimeOfTheLastEntryAtOrBeforeIt) {
  const auto t0 = Clock::now();
  ArrivalLog log;
  EXPECT_FALSE(log.arrival_of(0).has_value());
  log.note(0, t0);
  log.note(10, t0 + 2ms);
  log.note(25, t0 + 5ms);
  struct Row {
    std::size_t offset;
    Clock::time_point when;
  };
  for (const Row& row : {Row{0, t0}, Row{9, t0}, Row{10, t0 + 2ms}, Row{24, t0 + 2ms},
                         Row{25, t0 + 5ms}, Row{1'000'000, t0 + 5ms}}) {
    ASSERT_TRUE(log.arrival_of(row.offset).has_value()) << row.offset;
    EXPECT_EQ(*log.arrival_of(row.offset), row.when) << row.offset;
  }
  EXPECT_EQ(log.size(), 3U);
}

TEST(ArrivalLog, NothingBeforeTheFirstEntry) {
  ArrivalLog log;
  log.note(8, Clock::now());
  EXPECT_FALSE(log.arrival_of(7).has_value());
  EXPECT_TRUE(log.arrival_of(8).has_value());
}

// Closer than 0.1 ms to the entry kept before: merged into it, so its lines
// take the earlier time; from 0.1 ms on a new entry.
TEST(ArrivalLog, EntriesWithinATenthOfAMillisecondMerge) {
  const auto t0 = Clock::now();
  ArrivalLog log;
  log.note(0, t0);
  log.note(5, t0 + 99us);
  log.note(9, t0 + 100us);
  log.note(12, t0 + 150us);
  log.note(20, t0 + 199us);
  log.note(30, t0 + 201us);
  EXPECT_EQ(log.size(), 3U);
  EXPECT_EQ(*log.arrival_of(5), t0);
  EXPECT_EQ(*log.arrival_of(9), t0 + 100us);
  EXPECT_EQ(*log.arrival_of(20), t0 + 100us);
  EXPECT_EQ(*log.arrival_of(30), t0 + 201us);
}

}  // namespace
}  // namespace stream_collector
