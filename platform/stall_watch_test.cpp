// The stall watcher: which ticks are stalls and how much of them a wait
// overlapped (times given, not measured), how a deadline moves within its
// cap, and, on POSIX, the watcher's thread seeing the whole process stopped
// from outside.
#include "platform/stall_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#ifndef _WIN32
#include "platform/process.h"
#endif

namespace {

using namespace std::chrono_literals;
using platform::StallClock;
using platform::StallDeadline;
using platform::StallLog;

const StallClock::time_point t0 = StallClock::time_point{} + 1000s;

StallClock::time_point at(std::chrono::milliseconds ms) { return t0 + ms; }

struct Tick {
  std::chrono::milliseconds asleep;
  std::chrono::milliseconds woke;
};

struct OverlapCase {
  const char* name;
  std::vector<Tick> ticks;  // each of 10 ms, threshold 50 ms
  std::chrono::milliseconds begin;
  std::chrono::milliseconds end;
  std::chrono::milliseconds overlap;
};

class StallOverlap : public testing::TestWithParam<OverlapCase> {};

TEST_P(StallOverlap, CountsOnlyTheOverrunBeyondTheThresholdThatLiesInTheSpan) {
  const OverlapCase& c = GetParam();
  StallLog log(50ms);
  for (const Tick& tick : c.ticks) {
    log.tick(at(tick.asleep), 10ms, at(tick.woke));
  }
  EXPECT_EQ(log.overlap(at(c.begin), at(c.end)), c.overlap);
  if (!c.ticks.empty()) {
    EXPECT_EQ(log.last_wake(), at(c.ticks.back().woke));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ticks, StallOverlap,
    testing::Values(
        OverlapCase{"NoTicks", {}, 0ms, 1000ms, 0ms},
        // 10 ms late on top of the 10 ms tick, and exactly at the threshold:
        // a busy machine's delay, no stall.
        OverlapCase{"LateTicksBelowTheThreshold", {{0ms, 20ms}, {20ms, 80ms}}, 0ms, 100ms, 0ms},
        // Woke 800 ms past its time: the stall [10, 810].
        OverlapCase{"OneStallWhollyInside", {{0ms, 810ms}}, 0ms, 2000ms, 800ms},
        OverlapCase{"SpanEndsInTheStall", {{0ms, 810ms}}, 0ms, 510ms, 500ms},
        OverlapCase{"SpanBeginsInTheStall", {{0ms, 810ms}}, 610ms, 2000ms, 200ms},
        OverlapCase{"SpanAfterTheStall", {{0ms, 810ms}}, 810ms, 2000ms, 0ms},
        OverlapCase{"SpanBeforeTheStall", {{0ms, 810ms}}, 0ms, 10ms, 0ms},
        OverlapCase{"EmptySpan", {{0ms, 810ms}}, 400ms, 400ms, 0ms},
        OverlapCase{"ReversedSpan", {{0ms, 810ms}}, 500ms, 400ms, 0ms},
        // Two stalls with ordinary ticks between: [10, 110] and [130, 430].
        OverlapCase{
            "TwoStallsAdd", {{0ms, 110ms}, {110ms, 120ms}, {120ms, 430ms}}, 0ms, 1000ms, 400ms},
        OverlapCase{"OnlyThePartOfEachInTheSpan",
                    {{0ms, 110ms}, {110ms, 120ms}, {120ms, 430ms}},
                    60ms,
                    330ms,
                    250ms}),
    [](const testing::TestParamInfo<OverlapCase>& param) { return std::string(param.param.name); });

TEST(StallLog, KeepsTheLatestStallsWhenTheRingIsFull) {
  StallLog log(50ms);
  // Stalls of 100 ms each, one every 200 ms: [10+200i, 110+200i].
  const std::size_t count = StallLog::kCapacity + 3;
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = std::chrono::milliseconds(200 * static_cast<int>(i));
    log.tick(at(start), 10ms, at(start + 110ms));
  }
  const auto end = std::chrono::milliseconds(200 * static_cast<int>(count));
  EXPECT_EQ(log.overlap(at(0ms), at(end)), 100ms * static_cast<int>(StallLog::kCapacity));
  // The three oldest are gone, the latest are all there.
  EXPECT_EQ(log.overlap(at(0ms), at(600ms)), 0ms);
  EXPECT_EQ(log.overlap(at(end - 200ms), at(end)), 100ms);
}

TEST(StallDeadline, MovesOnByTheStallWithinTheCapAndNeverBack) {
  StallDeadline deadline(at(0ms), 500ms, 2000ms);
  EXPECT_EQ(deadline.deadline(), at(500ms));
  EXPECT_FALSE(deadline.extend_to(0ms));
  EXPECT_EQ(deadline.deadline(), at(500ms));
  // A stall of 801 ms: the wait goes on that much.
  EXPECT_TRUE(deadline.extend_to(801ms));
  EXPECT_EQ(deadline.extension(), 801ms);
  EXPECT_EQ(deadline.deadline(), at(1301ms));
  // Asked again with no new stall: it stays.
  EXPECT_FALSE(deadline.extend_to(801ms));
  EXPECT_FALSE(deadline.extend_to(300ms));
  EXPECT_EQ(deadline.deadline(), at(1301ms));
  // A second stall in the extension adds to it.
  EXPECT_TRUE(deadline.extend_to(1500ms));
  EXPECT_EQ(deadline.deadline(), at(2000ms));
  // Beyond the cap it stops moving.
  EXPECT_TRUE(deadline.extend_to(5000ms));
  EXPECT_EQ(deadline.extension(), 2000ms);
  EXPECT_FALSE(deadline.extend_to(6000ms));
  EXPECT_EQ(deadline.deadline(), at(2500ms));
}

#ifndef _WIN32
// A shell stops this process, all its threads, for 300 ms and lets it go on:
// the watcher sees one stall of about that length within the wait.
TEST(StallWatch, SeesTheWholeProcessStoppedFromOutside) {
  platform::StallWatch watch(platform::StallWatch::Tuning{});
  ASSERT_TRUE(watch.running());
  const auto begin = StallClock::now();
  // Returns once the watcher has ticked, so it is ticking when the stop
  // comes.
  (void)watch.stalled_since(begin);
  platform::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "kill -STOP $PPID; sleep 0.3; kill -CONT $PPID"};
  command.in = platform::Stdio::null;
  auto started = platform::spawn(command);
  ASSERT_TRUE(started.ok()) << started.error().render();
  const auto status = started.value().wait();
  ASSERT_TRUE(status.ok()) << status.error().render();
  ASSERT_EQ(status.value().code, 0);
  const auto stalled = watch.stalled_since(begin);
  // Stopped for at least 300 ms, most of which the watcher's overrun shows;
  // a loaded machine stops the threads of a process and lets them go on not
  // quite at one moment, so some ms of the stop may fall outside it.
  EXPECT_GE(stalled, 250ms)
      << std::chrono::duration_cast<std::chrono::microseconds>(stalled).count() << " us of stall";
  EXPECT_LE(stalled, StallClock::now() - begin);
}
#endif

}  // namespace
