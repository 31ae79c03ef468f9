/*
 * Feeds hand-written event lists to ReportLens and checks the lanes and trial marks that come
 * back. Events are given in microseconds and expected in tenths of a millisecond, so 2500 becomes
 * 25. One passing run serves both the full lane test and the trial mark test; the other cases
 * build short lists of their own for runs that ended early, were cut off or recorded nothing.
 */
#include "tests/stream_hook_race/report_lens.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/stream_hook_race/stream_hook_race.h"
#include "tests/stream_hook_race/timeline.h"

namespace race {
namespace {

using std::chrono::microseconds;

// Every timeline built here has the same summary, which lets a test check that the lens passes it
// through.
runner::CaseTimeline timeline_of(const std::vector<std::pair<int, std::string>>& events) {
  runner::CaseTimeline out;
  for (const auto& [at_us, what] : events) {
    out.events.push_back(runner::TimedEvent{microseconds(at_us), what});
  }
  out.summary = "closing line";
  return out;
}

// A passing run as the case records it, in microseconds.
const std::vector<std::pair<int, std::string>> kPassingRun = {
    {1200, "home ready"},
    {2500, "listener started"},
    {21000, "session id read"},
    {21100, "send started"},
    {30400, "send ended (exit 0)"},
    {31000, "listener printed the marker"},
    {80500, "hook check started"},
    {92300, "hook check ended (exit 0, 0 bytes printed, marker not in it)"},
    {93000, "stop started"},
    {101000, "stop ended (exit 0)"},
    {104000, "listener seen ended (exit 0)"},
    {104500, "collector ended"},
};

TEST(ReportLens, EveryProcessIsALaneFromStartToEnd) {
  const html_report::Timeline t = ReportLens().lanes(timeline_of(kPassingRun));
  ASSERT_EQ(t.lanes.size(), 4U);
  struct Want {
    const char* name;
    html_report::Tenths start;
    html_report::Tenths end;
  };
  // In the table's lane order, which the loop below relies on. The listener starts first but ends
  // after stop: 104000 us gives 1040.
  const Want want[] = {
      {"listener", 25, 1040}, {"send", 211, 304}, {"hook check", 805, 923}, {"stop", 930, 1010}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(t.lanes[i].name, want[i].name);
    EXPECT_EQ(t.lanes[i].start, want[i].start) << want[i].name;
    EXPECT_EQ(t.lanes[i].end, want[i].end) << want[i].name;
  }
  EXPECT_EQ(t.lanes[0].ticks, std::vector<html_report::Tenths>{310});
  EXPECT_TRUE(t.lanes[2].ticks.empty());
  // The last event, "collector ended" at 104500 us, belongs to no lane but still sets the end of
  // the axis.
  EXPECT_EQ(t.last, 1045);
  EXPECT_EQ(t.summary, "closing line");
}

TEST(ReportLens, ACaseThatEndedEarlyLeavesLanesOpenOrNotRun) {
  // The hook check exited 2: the case failed before stop, with the listener
  // still running; it printed the marker twice.
  const html_report::Timeline t = ReportLens().lanes(timeline_of({
      {2500, "listener started"},
      {21100, "send started"},
      {30400, "send ended (exit 0)"},
      {31000, "listener printed the marker"},
      {80500, "hook check started"},
      {82000, "listener printed the marker"},
      {92300, "hook check ended (exit 2, 0 bytes printed, marker not in it)"},
  }));
  ASSERT_EQ(t.lanes.size(), 4U);
  EXPECT_EQ(t.lanes[0].start, 25);
  // An open lane has a start without an end, while stop below has neither because it never ran.
  EXPECT_FALSE(t.lanes[0].end);
  EXPECT_EQ(t.lanes[0].ticks.size(), 2U);
  EXPECT_EQ(t.lanes[2].end, 923);
  EXPECT_FALSE(t.lanes[3].start);
  EXPECT_FALSE(t.lanes[3].end);
}

// Covers the second end prefix of the listener and of stop, which the passing run does not reach.
TEST(ReportLens, AListenerEndedByForceAndAStopThatNeverStartedEndTheirLanes) {
  const html_report::Timeline t = ReportLens().lanes(timeline_of({
      {2500, "listener started"},
      {93000, "stop started"},
      {93100, "stop could not be started"},
      {12000000, "listener terminated after the grace period"},
  }));
  // 12000000 us is 12 s, or 120000 tenths. The event's text goes on after "listener terminated",
  // so this also needs the prefix match.
  EXPECT_EQ(t.lanes[0].end, 120000);
  EXPECT_EQ(t.lanes[3].end, 931);
}

// An empty timeline gives no lanes at all, rather than four that never started.
TEST(ReportLens, NoEventsNoLanes) {
  EXPECT_TRUE(ReportLens().lanes(runner::CaseTimeline{}).lanes.empty());
}

TEST(ReportLens, ATrialIsPlacedByItsPauseAndColouredByItsLabel) {
  struct LabelCase {
    std::string_view label;
    bool passed;
    html_report::Outcome want;
  };
  // The last row has no label, as a failure that matches no known label must still get an outcome.
  const LabelCase cases[] = {
      {kByStreamLabel, true, html_report::Outcome::listener},
      {kByHookCheckLabel, true, html_report::Outcome::hook_check},
      {kViolationLabel, false, html_report::Outcome::violation},
      {kOtherFailureLabel, false, html_report::Outcome::other_failure},
      {"", false, html_report::Outcome::other_failure},
  };
  const runner::CaseTimeline timeline = timeline_of(kPassingRun);
  for (const LabelCase& c : cases) {
    runner::Trial trial;
    trial.index = 3;
    trial.seed = 0x1234567;
    trial.label = std::string(c.label);
    const html_report::TrialMark m = ReportLens().mark(trial, c.passed, timeline);
    EXPECT_EQ(m.outcome, c.want) << c.label;
    // The expected pause is drawn from the same seed with a default basis, so the test holds no
    // fixed number that would break when the draw's constants change.
    EXPECT_EQ(m.pause_ms, draw_schedule(0x1234567, {}).pause.count());
    // The hook check starts at 80500 us and the marker is printed at 31000 us: 49500 us apart, or
    // 495 tenths.
    EXPECT_EQ(m.hook_after_sighting, 495);
    // The passing run records no thaw, so the offset must stay absent rather than become zero,
    // which would be a real position.
    EXPECT_FALSE(m.thaw_offset);
  }
}

}  // namespace
}  // namespace race
