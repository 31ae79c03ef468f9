// The race case's record: every event's line from the one table of names,
// the label from the verdict, and the moments the steering reads.
#include "tests/stream_hook_race/trial_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace race {
namespace {

using namespace std::chrono_literals;

// Checks the record's derived values against events and verdicts written out by hand, so no clock
// or process is involved. The first tests cover the table of names and the lines made from it, the
// next the label for each sort of verdict, and the last two the differences between moments,
// including when they must be absent. This one guards against an empty or repeated name, which
// would make two kinds look alike in a timeline.
TEST(TrialRecord, EachKindHasItsOwnName) {
  std::set<std::string_view> seen;
  // Walking the table reaches every kind, because a static_assert in the header ties its size to
  // the last enumerator.
  for (std::size_t i = 0; i < std::size(kEventNames); ++i) {
    const std::string_view name = event_name(static_cast<EventKind>(i));
    EXPECT_FALSE(name.empty()) << i;
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
}

TEST(TrialRecord, AnEventsLineIsItsNameAndItsNote) {
  struct Case {
    EventKind kind;
    const char* note;
    const char* line;
  };
  // Each note brings its own leading space, since event_line joins name and note with nothing
  // between them.
  const std::vector<Case> cases = {
      {EventKind::listener_started, "", "listener started"},
      {EventKind::send_ended, " at its bound", "send ended at its bound"},
      {EventKind::hook_check_ended, " (exit 0, 3 bytes printed, marker in it)",
       "hook check ended (exit 0, 3 bytes printed, marker in it)"},
      {EventKind::marker_printed, "", "listener printed the marker"},
      {EventKind::stop_not_started, "", "stop could not be started"},
      {EventKind::listener_terminated, " after the grace period",
       "listener terminated after the grace period"},
      {EventKind::stall, " registration wait +801.2 ms", "stall: registration wait +801.2 ms"},
  };
  for (const Case& c : cases) {
    // The 5ms is arbitrary: the time is not part of this line.
    EXPECT_EQ(event_line(Event{c.kind, 5ms, c.note}), c.line);
  }
}

TEST(TrialRecord, TheLabelSaysWhoDeliveredOrWhichFailure) {
  struct Case {
    std::optional<Verdict> verdict;
    std::string_view label;
    bool by_stream;
  };
  // The label needs the two counts to add up to one. {1, 1} is a double delivery, {0, 0} a lost
  // message, and {2, 0} a repeat on one path; all three share the violation label.
  const std::vector<Case> cases = {
      {Verdict{1, 0}, kByStreamLabel, true},   {Verdict{0, 1}, kByHookCheckLabel, false},
      {Verdict{1, 1}, kViolationLabel, false}, {Verdict{0, 0}, kViolationLabel, false},
      {Verdict{2, 0}, kViolationLabel, false}, {std::nullopt, kOtherFailureLabel, false},
  };
  for (const Case& c : cases) {
    const TrialRecord record({}, {}, c.verdict);
    EXPECT_EQ(record.label(), c.label);
    // Without a verdict there is nothing to ask by_stream() of.
    if (c.verdict) {
      EXPECT_EQ(c.verdict->by_stream(), c.by_stream) << c.label;
    }
  }
}

TEST(TrialRecord, TheMomentsTheSteeringReads) {
  // The thaw before the hook check's start, the marker seen twice.
  const TrialRecord held({},
                         {{EventKind::listener_frozen, 1ms, ""},
                          {EventKind::listener_thawed, 9'600us, ""},
                          {EventKind::hook_check_started, 10ms, ""},
                          {EventKind::marker_printed, 11ms, ""},
                          {EventKind::hook_check_ended, 25ms, " (exit 0)"},
                          {EventKind::marker_printed, 26ms, ""}},
                         Verdict{1, 0});
  // 9.6 ms - 10 ms: the sign must survive, as a thaw may come before the hook check.
  EXPECT_EQ(held.thaw_after_hook_check_start(), std::optional<std::chrono::nanoseconds>(-400us));
  EXPECT_EQ(held.hook_check_duration(), std::optional<std::chrono::nanoseconds>(15ms));
  // Counts from the first sighting at 11 ms, not the one at 26 ms: 100 - 110 tenths.
  EXPECT_EQ(held.hook_check_after_marker_tenths(), std::optional<std::int64_t>(-10));
  EXPECT_EQ(held.sightings(), (std::vector<std::chrono::nanoseconds>{11ms, 26ms}));
  EXPECT_EQ(held.first(EventKind::listener_frozen), std::optional<std::chrono::nanoseconds>(1ms));

  // Without a hold or an end, those figures are absent.
  const TrialRecord unheld({}, {{EventKind::hook_check_started, 10ms, ""}}, std::nullopt);
  // Only the hook check's start is recorded, so each figure lacks its other moment and must be
  // absent rather than zero.
  EXPECT_FALSE(unheld.thaw_after_hook_check_start());
  EXPECT_FALSE(unheld.hook_check_duration());
  EXPECT_FALSE(unheld.hook_check_after_marker_tenths());
  EXPECT_TRUE(unheld.sightings().empty());
}

// A trial that held its input back measures its thaw, and the rest of its
// hook check, from either reference; one that wrote it at once has only the
// start, whatever its events say.
TEST(TrialRecord, TheThawAgainstEachReference) {
  using Ns = std::optional<std::chrono::nanoseconds>;
  // Both records below share these events, so any difference in their answers comes from the
  // schedule.
  const std::vector<Event> events = {{EventKind::listener_frozen, 1ms, ""},
                                     {EventKind::hook_check_started, 10ms, ""},
                                     {EventKind::hook_input_written, 40ms, ""},
                                     {EventKind::listener_thawed, 40'250us, ""},
                                     {EventKind::hook_check_ended, 45ms, ""}};
  const TrialRecord gated(Schedule{std::chrono::milliseconds(2), 250us,
                                   std::chrono::milliseconds(30), ThawFrom::hook_input_written},
                          events, Verdict{0, 1});
  // The thaw at 40.25 ms is 0.25 ms after the write at 40 ms and 30.25 ms after the start at 10
  // ms. The end at 45 ms is likewise 5 ms and 35 ms after them.
  EXPECT_EQ(gated.thaw_after(ThawFrom::hook_input_written), Ns(250us));
  EXPECT_EQ(gated.thaw_after(ThawFrom::hook_check_start), Ns(30'250us));
  EXPECT_EQ(gated.hook_check_end_after(ThawFrom::hook_input_written), Ns(5ms));
  EXPECT_EQ(gated.hook_check_end_after(ThawFrom::hook_check_start), Ns(35ms));
  // Two methods compute this same figure separately, so they are held together here.
  EXPECT_EQ(gated.thaw_after(ThawFrom::hook_check_start), gated.thaw_after_hook_check_start());

  // This schedule sets no input delay, so the write at 40 ms is ignored as a reference while the
  // start still serves.
  const TrialRecord prompt(Schedule{std::chrono::milliseconds(2), 250us}, events, Verdict{0, 1});
  EXPECT_FALSE(prompt.reference(ThawFrom::hook_input_written));
  EXPECT_FALSE(prompt.thaw_after(ThawFrom::hook_input_written));
  EXPECT_EQ(prompt.thaw_after(ThawFrom::hook_check_start), Ns(30'250us));
}

}  // namespace
}  // namespace race
