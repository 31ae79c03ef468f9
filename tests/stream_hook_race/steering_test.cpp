// The stress run's steering: trials planned from the crossover that earlier
// trials showed, a replay that pins every trial, and the summary's table.
#include "tests/stream_hook_race/steering.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/stream_hook_race/stream_hook_race.h"
#include "tests/stream_hook_race/timeline.h"

namespace race {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Who delivered, as the case's verdict counts it.
constexpr Verdict kByStream{1, 0};
constexpr Verdict kByHookCheck{0, 1};
constexpr Verdict kTwice{1, 1};

// A held trial as the case leaves it: the hook check started at 10 ms and
// ended 20 ms later, the listener thawed `thaw` from its start, and
// `verdict` counted.
runner::Trial ended_trial(microseconds thaw, Verdict verdict, bool passed = true) {
  runner::Trial trial;
  trial.passed = passed;
  const std::chrono::nanoseconds start = milliseconds(10);
  std::vector<Event> events = {{EventKind::listener_frozen, milliseconds(1), ""},
                               {EventKind::hook_check_started, start, ""},
                               {EventKind::listener_thawed, start + thaw, ""},
                               {EventKind::hook_check_ended, start + milliseconds(20), ""}};
  if (thaw < microseconds(0)) {
    std::swap(events[1], events[2]);
  }
  trial.timeline = render_timeline(TrialRecord({}, std::move(events), verdict));
  return trial;
}

TEST(Steering, LearnsTheCrossoverFromTheHeldTrialsAndZoomsInOnIt) {
  Steering steering;
  // Thawed up to 4 ms after the hook check's start the listener still wins;
  // from 6 ms the hook check does. Unheld and failed trials teach nothing.
  for (int i = 0; i < 30; ++i) {
    steering.add(ended_trial(microseconds(-5'000 + 300 * i), kByStream));
    steering.add(ended_trial(microseconds(6'000 + 300 * i), kByHookCheck));
  }
  runner::Trial unheld;
  unheld.passed = true;
  unheld.timeline = render_timeline(
      TrialRecord({}, {{EventKind::hook_check_started, milliseconds(10), ""}}, kByHookCheck));
  steering.add(unheld);
  steering.add(ended_trial(microseconds(-10'000), kByHookCheck, false));

  const std::optional<Micros> crossover = steering.estimate().crossover();
  ASSERT_TRUE(crossover);
  EXPECT_GT(*crossover, microseconds(3'700));
  EXPECT_LT(*crossover, microseconds(6'000));
  EXPECT_EQ(steering.estimate().basis().held_trials, 60U);

  // With the estimate resting on 60 trials, most held draws lie within the
  // zoom of it; some stay wide.
  std::size_t held = 0;
  std::size_t near = 0;
  for (std::uint64_t seed = 0; seed < 2000; ++seed) {
    runner::Trial trial;
    trial.seed = seed;
    steering.plan(trial);
    const Schedule schedule = schedule_of(trial);
    ASSERT_EQ(schedule, draw_schedule(seed, steering.estimate().basis())) << seed;
    if (schedule.thaw) {
      ++held;
      near += (*schedule.thaw - *crossover < kZoomRadius + microseconds(100) &&
               *crossover - *schedule.thaw < kZoomRadius + microseconds(100))
                  ? 1
                  : 0;
    }
  }
  EXPECT_GT(held, 1500U);
  EXPECT_GT(near, held * 6 / 10);
  EXPECT_LT(near, held * 8 / 10);
}

TEST(Steering, AReplayPinsEveryTrialAndCountsItsFailures) {
  Steering steering;
  const std::optional<std::string> refused = steering.replay("pause=3,thaw=+2");
  ASSERT_FALSE(refused) << *refused;
  for (std::uint64_t seed : {1U, 99U, 12345U}) {
    runner::Trial trial;
    trial.seed = seed;
    steering.plan(trial);
    EXPECT_EQ(schedule_of(trial), (Schedule{milliseconds(3), microseconds(2'000)})) << seed;
  }
  steering.add(ended_trial(microseconds(2'000), kByStream));
  steering.add(ended_trial(microseconds(2'100), kTwice, false));
  steering.add(ended_trial(microseconds(1'900), kByHookCheck));
  const std::string text = steering.text();
  EXPECT_NE(text.find("replayed schedule pause=3,thaw=+2.0: 1 of 3 trials failed (33.3%)\n"),
            std::string::npos)
      << text;

  // A text that does not read as a schedule is refused with the reason, and
  // leaves the draws as they were.
  Steering drawing;
  const std::optional<std::string> bad = drawing.replay("pause=3,thaw=soon");
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->find("thaw"), std::string::npos) << *bad;
  runner::Trial trial;
  trial.seed = 7;
  drawing.plan(trial);
  EXPECT_EQ(schedule_of(trial), draw_schedule(7, DrawBasis{}));
}

TEST(Steering, TrialsWithoutAPlanDrawFromTheirSeedAlone) {
  runner::Trial trial;
  trial.seed = 0xfeed;
  EXPECT_EQ(schedule_of(trial), draw_schedule(0xfeed, DrawBasis{}));
  // A plan of another type is not a schedule.
  struct OtherPlan final : runner::TrialPlan {};
  trial.plan = std::make_shared<OtherPlan>();
  EXPECT_EQ(schedule_of(trial), draw_schedule(0xfeed, DrawBasis{}));
  trial.plan = std::make_shared<PlannedSchedule>(Schedule{milliseconds(9), microseconds(-500)});
  EXPECT_EQ(schedule_of(trial), (Schedule{milliseconds(9), microseconds(-500)}));
}

TEST(ThawOutcomes, RowsOfHalfAMillisecondAroundTheCrossover) {
  ThawOutcomes outcomes;
  outcomes[-200] = {4, 0, 0};  // -20.0 ms: before the span
  outcomes[-11] = {2, 0, 0};   // -1.1 ms
  outcomes[4] = {1, 1, 0};     // +0.4 ms
  outcomes[5] = {0, 2, 1};     // +0.5 ms: the next row
  outcomes[28] = {0, 3, 0};    // +2.8 ms: the last row but one
  outcomes[35] = {0, 1, 0};    // +3.5 ms: after the span
  const std::string text = render_thaw_outcomes(outcomes, microseconds(420), 4);
  const std::string want =
      "held trials by thaw offset (the listener's thaw against the hook check's start), around "
      "the crossover at +0.4 ms; 4 within 1 ms of it:\n"
      "  before -3.0 ms        listener     4, hook check     0, failed   0\n"
      "  -3.0 to -2.5 ms       listener     0, hook check     0, failed   0\n"
      "  -2.5 to -2.0 ms       listener     0, hook check     0, failed   0\n"
      "  -2.0 to -1.5 ms       listener     0, hook check     0, failed   0\n"
      "  -1.5 to -1.0 ms       listener     2, hook check     0, failed   0\n"
      "  -1.0 to -0.5 ms       listener     0, hook check     0, failed   0\n"
      "  -0.5 to +0.0 ms       listener     0, hook check     0, failed   0\n"
      "  +0.0 to +0.5 ms       listener     1, hook check     1, failed   0\n"
      "  +0.5 to +1.0 ms       listener     0, hook check     2, failed   1\n"
      "  +1.0 to +1.5 ms       listener     0, hook check     0, failed   0\n"
      "  +1.5 to +2.0 ms       listener     0, hook check     0, failed   0\n"
      "  +2.0 to +2.5 ms       listener     0, hook check     0, failed   0\n"
      "  +2.5 to +3.0 ms       listener     0, hook check     3, failed   0\n"
      "  +3.0 to +3.5 ms       listener     0, hook check     0, failed   0\n"
      "  from +3.5 ms          listener     0, hook check     1, failed   0\n";
  EXPECT_EQ(text, want);

  EXPECT_EQ(render_thaw_outcomes(outcomes, std::nullopt, 0),
            "held trials by thaw offset: no crossover yet (one side only delivered): listener    "
            " 7, hook check     7, failed   1\n");
  EXPECT_EQ(render_thaw_outcomes({}, std::nullopt, 0), "");
}

// The findings are the same table as the text: the crossover and the count
// near it, and a row per line, its ends in milliseconds (none where open).
TEST(ThawOutcomes, FindingsCarryTheTableAsFields) {
  using runner::FindingValue;
  const auto n = [](std::int64_t v) { return FindingValue(v); };
  ThawOutcomes outcomes;
  outcomes[-200] = {4, 0, 0};
  outcomes[4] = {1, 1, 0};
  outcomes[35] = {0, 1, 2};
  const runner::Findings found = thaw_findings(outcomes, microseconds(420), 4);
  ASSERT_EQ(found.values.size(), 2U);
  EXPECT_EQ(found.values[0], (std::pair<std::string, FindingValue>{"crossover_ms", 0.4}));
  EXPECT_EQ(found.values[1],
            (std::pair<std::string, FindingValue>{"within_1ms_of_crossover", n(4)}));
  ASSERT_EQ(found.tables.size(), 1U);
  const runner::FindingTable& table = found.tables[0];
  EXPECT_EQ(table.name, "held_trials_by_thaw_offset");
  EXPECT_EQ(table.columns,
            (std::vector<std::string>{"from_ms", "to_ms", "listener", "hook_check", "failed"}));
  // As many rows as the text has lines under its heading.
  ASSERT_EQ(table.rows.size(), 15U);
  EXPECT_EQ(table.rows.front(),
            (std::vector<FindingValue>{std::monostate{}, -3.0, n(4), n(0), n(0)}));
  EXPECT_EQ(table.rows[7], (std::vector<FindingValue>{0.0, 0.5, n(1), n(1), n(0)}));
  EXPECT_EQ(table.rows.back(),
            (std::vector<FindingValue>{3.5, std::monostate{}, n(0), n(1), n(2)}));

  // Without a crossover, one row of totals open at both ends.
  const runner::Findings totals = thaw_findings(outcomes, std::nullopt, 0);
  ASSERT_EQ(totals.values.size(), 2U);
  EXPECT_EQ(totals.values[0].second, FindingValue());
  ASSERT_EQ(totals.tables.size(), 1U);
  EXPECT_EQ(totals.tables[0].rows, (std::vector<std::vector<FindingValue>>{
                                       {std::monostate{}, std::monostate{}, n(5), n(2), n(2)}}));
  EXPECT_TRUE(thaw_findings({}, std::nullopt, 0).empty());
}

}  // namespace
}  // namespace race
