// The stress run's steering: trials planned from the crossover that earlier
// trials showed, a replay that pins every trial, and the summary's table.
#include "tests/stream_hook_race/steering.h"

#include <gtest/gtest.h>

#include <algorithm>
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
using namespace std::chrono_literals;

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
    ASSERT_EQ(schedule, draw_schedule(seed, steering.basis())) << seed;
    if (schedule.thaw) {
      ++held;
      const Micros reach = steering.estimate().zoom_radius() + microseconds(100);
      near += (*schedule.thaw - *crossover < reach && *crossover - *schedule.thaw < reach) ? 1 : 0;
    }
  }
  EXPECT_GT(held, 1500U);
  EXPECT_GT(near, held * 6 / 10);
  EXPECT_LT(near, held * 8 / 10);
}

// A held trial whose input was written `delay` after the hook check's start
// (at 10 ms), the listener thawed `thaw` after the write.
runner::Trial gated_trial(milliseconds delay, microseconds thaw, Verdict verdict) {
  runner::Trial trial;
  trial.passed = true;
  const std::chrono::nanoseconds start = milliseconds(10);
  const std::chrono::nanoseconds written = start + delay;
  std::vector<Event> events = {{EventKind::listener_frozen, milliseconds(1), ""},
                               {EventKind::hook_check_started, start, ""},
                               {EventKind::hook_input_written, written, ""},
                               {EventKind::listener_thawed, written + thaw, ""},
                               {EventKind::hook_check_ended, written + milliseconds(5), ""}};
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.at < b.at; });
  Schedule schedule{milliseconds(2), thaw, delay, ThawFrom::hook_input_written};
  trial.timeline = render_timeline(TrialRecord(schedule, std::move(events), verdict));
  return trial;
}

// The draws place the thaw from whichever reference shows the narrower
// overlap, and the summary and the findings say which and why.
TEST(Steering, PlacesTheThawFromTheSharperReference) {
  struct Row {
    const char* name;
    // Where the hook check looks: a fixed time after its input's write, or
    // a fixed time after its start whatever the delay (it never reads).
    bool looks_after_input;
    ThawFrom want;
    const char* line_start;
  };
  const Row rows[] = {
      {"reads its input first", true, ThawFrom::hook_input_written,
       "thaw placed from: hook input written (overlap 0.000 ms against "},
      {"looks before reading", false, ThawFrom::hook_check_start,
       "thaw placed from: hook check started (overlap 0.000 ms against "},
  };
  for (const Row& row : rows) {
    Steering steering;
    EXPECT_EQ(steering.reference(), ThawFrom::hook_input_written) << row.name;
    for (int i = 0; i < 200; ++i) {
      // Delays vary from 20 to 59 ms; the look comes 1 ms after the write,
      // or 30 ms after the start.
      const milliseconds delay(20 + i % 40);
      const microseconds thaw(-3'000 + 31 * i % 6'000);
      const microseconds look = row.looks_after_input ? microseconds(1'000) : 30ms - delay;
      steering.add(gated_trial(delay, thaw, thaw < look ? kByStream : kByHookCheck));
    }
    EXPECT_EQ(steering.reference(), row.want) << row.name;
    EXPECT_EQ(steering.basis().thaw_from, row.want) << row.name;
    const std::optional<Micros> sharp = steering.estimate(row.want).overlap();
    const ThawFrom other = row.want == ThawFrom::hook_check_start ? ThawFrom::hook_input_written
                                                                  : ThawFrom::hook_check_start;
    const std::optional<Micros> blurred = steering.estimate(other).overlap();
    ASSERT_TRUE(sharp && blurred) << row.name;
    EXPECT_EQ(*sharp, Micros(0)) << row.name;
    EXPECT_GT(*blurred, Micros(2'000)) << row.name;
    const std::string text = steering.text();
    EXPECT_NE(text.find(row.line_start), std::string::npos) << row.name << "\n" << text;
    const runner::Findings found = steering.findings();
    const auto value = [&found](const std::string& name) {
      for (const auto& [key, v] : found.values) {
        if (key == name) {
          return v;
        }
      }
      return runner::FindingValue(std::in_place_type<std::string>, "absent");
    };
    EXPECT_EQ(value("thaw_reference"), runner::FindingValue(std::string(reference_name(row.want))));
    EXPECT_EQ(
        value("overlap_ms_from_hook_check_start"),
        runner::FindingValue(
            static_cast<double>(steering.estimate(ThawFrom::hook_check_start).overlap()->count()) /
            1000.0));
  }
}

// The held input waits the 90th percentile of how long the hook checks
// whose input went at once ran, rounded up to the ms, once five have.
TEST(Steering, LearnsTheInputDelayFromHookChecksFedAtOnce) {
  Steering steering;
  const auto prompt = [](microseconds duration) {
    runner::Trial trial;
    trial.passed = true;
    trial.timeline = render_timeline(
        TrialRecord({},
                    {{EventKind::hook_check_started, milliseconds(10), ""},
                     {EventKind::hook_check_ended, milliseconds(10) + duration, ""}},
                    kByHookCheck));
    return trial;
  };
  for (int i = 1; i <= 4; ++i) {
    steering.add(prompt(microseconds(i * 10'000)));
  }
  EXPECT_FALSE(steering.learnt_input_delay());
  EXPECT_FALSE(steering.basis().input_delay);
  // A held trial's hook check waited on its input: its duration says
  // nothing of the start-up.
  steering.add(gated_trial(milliseconds(900), microseconds(0), kByStream));
  EXPECT_FALSE(steering.learnt_input_delay());
  for (int i = 5; i <= 10; ++i) {
    steering.add(prompt(microseconds(i * 10'000 + 1)));
  }
  // Ten of them, 10 ms to 100 ms: the 90th percentile is the ninth.
  EXPECT_EQ(steering.learnt_input_delay(), milliseconds(91));
  EXPECT_EQ(steering.basis().input_delay, milliseconds(91));
  // However slow they are, the wait stays within its bound.
  for (int i = 0; i < 100; ++i) {
    steering.add(prompt(std::chrono::seconds(5)));
  }
  EXPECT_EQ(steering.learnt_input_delay(), kLongestInputDelay);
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
  outcomes[-20'000] = {4, 0, 0};  // before the span
  outcomes[-1'100] = {2, 0, 0};
  outcomes[400] = {1, 1, 0};
  outcomes[500] = {0, 2, 1};    // the next row
  outcomes[2'800] = {0, 3, 0};  // the last row but one
  outcomes[3'500] = {0, 1, 0};  // after the span
  // A zoom of a ms has no finer view.
  const std::string text = render_thaw_outcomes(
      outcomes, {ThawFrom::hook_check_start, microseconds(420), microseconds(1'000), 4});
  const std::string want =
      "held trials by thaw offset (the listener's thaw against the hook check's start), around "
      "the crossover at +0.420 ms; 4 within 1 ms of it:\n"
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

  EXPECT_EQ(render_thaw_outcomes(outcomes, {}),
            "held trials by thaw offset: no crossover yet (one side only delivered): listener    "
            " 7, hook check     7, failed   1\n");
  EXPECT_EQ(render_thaw_outcomes({}, {}), "");
}

// A narrow zoom adds a finer view of rows a few µs wide around the
// crossover, in the text and in the findings.
TEST(ThawOutcomes, ASharpCrossoverGetsRowsOfMicroseconds) {
  ThawOutcomes outcomes;
  outcomes[2'436] = {3, 0, 0};
  outcomes[2'438] = {1, 1, 0};
  outcomes[2'441] = {0, 4, 0};
  const ThawView view{ThawFrom::hook_input_written, microseconds(2'439), microseconds(3), 9};
  EXPECT_EQ(fine_row_width(microseconds(3)), microseconds(1));
  EXPECT_EQ(fine_row_width(microseconds(40)), microseconds(20));
  const std::vector<ThawRow> fine = fine_thaw_rows(outcomes, view);
  ASSERT_EQ(fine.size(), static_cast<std::size_t>(kFineRows));
  EXPECT_EQ(fine.front().from, microseconds(2'433));
  EXPECT_EQ(fine.back().to, microseconds(2'445));
  const std::string text = render_thaw_outcomes(outcomes, view);
  const std::string want =
      "  finer, around the crossover (rows of 1 µs):\n"
      "  +2.433 to +2.434 ms   listener     0, hook check     0, failed   0\n"
      "  +2.434 to +2.435 ms   listener     0, hook check     0, failed   0\n"
      "  +2.435 to +2.436 ms   listener     0, hook check     0, failed   0\n"
      "  +2.436 to +2.437 ms   listener     3, hook check     0, failed   0\n"
      "  +2.437 to +2.438 ms   listener     0, hook check     0, failed   0\n"
      "  +2.438 to +2.439 ms   listener     1, hook check     1, failed   0\n";
  EXPECT_NE(text.find("against the hook input's write), around the crossover at +2.439 ms; 9 "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(want), std::string::npos) << text;
  const runner::Findings found = thaw_findings(outcomes, view);
  ASSERT_EQ(found.tables.size(), 2U);
  EXPECT_EQ(found.tables[1].name, "held_trials_near_crossover");
  EXPECT_EQ(found.tables[1].rows.size(), static_cast<std::size_t>(kFineRows));
  // A wide zoom has none.
  EXPECT_TRUE(fine_thaw_rows(outcomes, {ThawFrom::hook_input_written, microseconds(2'439),
                                        microseconds(400), 9})
                  .empty());
}

// The findings are the same table as the text: the crossover and the count
// near it, and a row per line, its ends in milliseconds (none where open).
TEST(ThawOutcomes, FindingsCarryTheTableAsFields) {
  using runner::FindingValue;
  const auto n = [](std::int64_t v) { return FindingValue(v); };
  ThawOutcomes outcomes;
  outcomes[-20'000] = {4, 0, 0};
  outcomes[400] = {1, 1, 0};
  outcomes[3'500] = {0, 1, 2};
  const runner::Findings found = thaw_findings(
      outcomes, {ThawFrom::hook_check_start, microseconds(420), microseconds(1'000), 4});
  ASSERT_EQ(found.values.size(), 2U);
  EXPECT_EQ(found.values[0], (std::pair<std::string, FindingValue>{"crossover_ms", 0.42}));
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
  const runner::Findings totals = thaw_findings(outcomes, {});
  ASSERT_EQ(totals.values.size(), 2U);
  EXPECT_EQ(totals.values[0].second, FindingValue());
  ASSERT_EQ(totals.tables.size(), 1U);
  EXPECT_EQ(totals.tables[0].rows, (std::vector<std::vector<FindingValue>>{
                                       {std::monostate{}, std::monostate{}, n(5), n(2), n(2)}}));
  EXPECT_TRUE(thaw_findings({}, {}).empty());
}

}  // namespace
}  // namespace race

namespace race {
namespace {

// Held trials either side of a crossover at 0, `n` each, `spacing` µs apart.
runner::Findings fields_of_run(int n, double spacing) {
  AssuranceEvidence evidence;
  for (int i = 1; i <= n; ++i) {
    evidence.add(FloatMicros(-spacing * i), false);
    evidence.add(FloatMicros(spacing * i), true);
  }
  return assurance_fields(evidence.miss_curve(), kAssuranceConfidence);
}

// Shards' statements combine by their miss curves, read back from the
// fields as a report carries them (its columns in another order), into one
// at least as strong as any shard's; a curve on another grid does not.
TEST(SteeringAssurance, ShardsCurvesCombineIntoOneStatement) {
  runner::Findings first = fields_of_run(30, 3.0);
  const runner::Findings second = fields_of_run(40, 2.0);
  // A json object's members come back sorted by name.
  for (runner::FindingTable& table : first.tables) {
    std::swap(table.columns[0], table.columns[1]);
    for (auto& row : table.rows) {
      std::swap(row[0], row[1]);
    }
  }
  const std::optional<MissCurve> a = miss_curve_of(first);
  const std::optional<MissCurve> b = miss_curve_of(second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->trials, 60U);
  MissCurve both = *a;
  both.add(*b);
  const runner::Findings parts[] = {first, second};
  const std::optional<runner::Assurance> combined = Steering().combined_assurance(parts);
  ASSERT_TRUE(combined);
  EXPECT_EQ(combined->statement,
            assurance_line(narrowest_ruled_out(both, kAssuranceConfidence), kAssuranceConfidence));
  const auto w_both = narrowest_ruled_out(both, kAssuranceConfidence);
  const auto w_second = narrowest_ruled_out(*b, kAssuranceConfidence);
  ASSERT_TRUE(w_both && w_second);
  EXPECT_LE(w_both->count(), w_second->count());

  runner::Findings other_grid = second;
  other_grid.tables[0].rows.pop_back();
  const runner::Findings with_other[] = {first, other_grid};
  EXPECT_FALSE(Steering().combined_assurance(with_other));
  EXPECT_FALSE(miss_curve_of(runner::Findings{}));
}

}  // namespace
}  // namespace race
