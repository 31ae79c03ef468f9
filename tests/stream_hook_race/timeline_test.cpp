// The event log (order, relative times, two threads recording at once), the
// timeline rendered from a record with its closing line in each of its
// cases, and the keeper's publish and print.
#include "tests/stream_hook_race/timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "runner/check.h"
#include "runner/execute.h"

namespace race {
namespace {

using namespace std::chrono_literals;
using Clock = EventLog::Clock;

// Checks the path from recorded events to published timeline, one stage at a time: the log's
// ordering and locking, the closing line, the collector's end note, the printed section, the
// rendering from a record, and finally the keeper inside real runner cases. Most stages get fixed
// times, so their texts can be compared exactly; where the real clock is used, the tests check
// bounds or order instead. This helper reduces events to their notes so that an order can be
// compared in one expectation.
std::vector<std::string> notes(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    out.push_back(event.note);
  }
  return out;
}

TEST(EventLog, TimesCountFromTheStartAndEventsComeInOrderOfTime) {
  const auto start = Clock::now();
  EventLog log(start);
  // Recorded out of order on purpose, with two events at 30 ms, so that both the sort by time and
  // the recording order among equal times show in the result.
  log.record_at(start + 30ms, EventKind::stop_started, "third");
  log.record_at(start + 10ms, EventKind::home_ready, "first");
  log.record_at(start + 30ms, EventKind::stop_ended, "fourth, same time, recorded later");
  log.record_at(start + 20ms, EventKind::send_started, "second");
  const auto events = log.events();
  EXPECT_EQ(notes(events), (std::vector<std::string>{"first", "second", "third",
                                                     "fourth, same time, recorded later"}));
  EXPECT_EQ(events[0].at, 10ms);
  EXPECT_EQ(events[0].kind, EventKind::home_ready);
  EXPECT_EQ(events[3].at, 30ms);
  EXPECT_EQ(events[3].kind, EventKind::stop_ended);
  // Now is counted from the start too, and sorted in among the others.
  const auto before = Clock::now() - start;
  // The readings taken before and after bracket this call, so its time can be checked without
  // assuming how fast the machine runs.
  log.record(EventKind::collector_ended);
  const auto after = Clock::now() - start;
  const auto all = log.events();
  // Looked up by kind because its position depends on how much real time has passed: under 30 ms
  // it sorts in before the stop events.
  const auto now = std::find_if(all.begin(), all.end(),
                                [](const auto& e) { return e.kind == EventKind::collector_ended; });
  ASSERT_NE(now, all.end());
  EXPECT_EQ(now->note, "");
  EXPECT_GE(now->at, before);
  EXPECT_LE(now->at, after);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const auto& a, const auto& b) { return a.at < b.at; }));
}

// Two threads recording at once lose nothing and keep each one's own order
// (the clock is steady); ThreadSanitizer checks the sharing.
TEST(EventLog, TwoThreadsRecordAtOnce) {
  EventLog log;
  constexpr int kEach = 2000;
  // Captures the log by reference, so both threads share one log. The letter names the thread and
  // the number gives its place in that thread's sequence.
  auto record = [&log](const std::string& who) {
    for (int i = 0; i < kEach; ++i) {
      log.record(EventKind::marker_printed, who + std::to_string(i));
    }
  };
  std::thread other(record, "b");
  record("a");
  // The join must come before the events are read, or the other thread could still be adding to
  // them.
  other.join();
  const auto events = log.events();
  ASSERT_EQ(events.size(), 2U * kEach);
  int next_a = 0;
  int next_b = 0;
  for (const auto& event : events) {
    // A reference, so the increment below advances the counter of the thread that wrote this note.
    // After "a0" and "b0" either "a1" or "b1" may follow, but "a2" before "a1" fails.
    int& next = event.note[0] == 'a' ? next_a : next_b;
    EXPECT_EQ(event.note.substr(1), std::to_string(next)) << event.note;
    ++next;
  }
  EXPECT_EQ(next_a, kEach);
  EXPECT_EQ(next_b, kEach);
}

// Covers both signs, zero, repeated sightings and each missing event. The tenths and the sentence
// are checked together, since the sentence is made from that figure.
TEST(TimelineSummary, TheHookChecksStartAgainstTheFirstSighting) {
  struct Row {
    const char* name;
    std::vector<Event> events;
    std::optional<std::int64_t> tenths;
    std::string summary;
  };
  constexpr EventKind hook = EventKind::hook_check_started;
  constexpr EventKind marker = EventKind::marker_printed;
  // Each time is rounded to tenths before subtracting. In the first row 51.24 ms becomes 512 and
  // 48.1 ms becomes 481, which gives 31. In "same tenth" both round to 512, so the hook check
  // reads 0.0 ms after although it came 0.03 ms earlier. In "from the shown times" a gap of 0.002
  // ms gives 1, because 10.049 rounds to 100 and 10.051 to 101.
  const std::vector<Row> rows = {
      {"after",
       {{marker, 48'100us, ""}, {hook, 51'240us, ""}},
       31,
       "hook check started 3.1 ms after the listener printed the marker"},
      {"before",
       {{hook, 51'200us, ""}, {marker, 312'460us, ""}, {marker, 312'470us, ""}},
       -2613,
       "hook check started 261.3 ms before the listener printed the marker"},
      {"only the first sighting counts",
       {{marker, 10ms, ""}, {hook, 51'200us, ""}, {marker, 60ms, ""}},
       412,
       "hook check started 41.2 ms after the listener printed the marker"},
      {"same tenth",
       {{marker, 51'240us, ""}, {hook, 51'210us, ""}},
       0,
       "hook check started 0.0 ms after the listener printed the marker"},
      {"from the shown times",
       {{marker, 10'049us, ""}, {hook, 10'051us, ""}},
       1,
       "hook check started 0.1 ms after the listener printed the marker"},
      {"never printed",
       {{hook, 51'200us, ""}, {EventKind::stop_started, 2'100ms, ""}},
       std::nullopt,
       "hook check started; the marker never showed in the listener's output"},
      {"no hook check", {{marker, 10ms, ""}}, std::nullopt, "the hook check never started"},
      {"neither",
       {{EventKind::home_ready, 1ms, ""}},
       std::nullopt,
       "the hook check never started and the marker never showed in the listener's output"},
  };
  for (const Row& row : rows) {
    // An empty schedule and no verdict are enough, as the closing line depends on the events
    // alone.
    const TrialRecord record({}, row.events, std::nullopt);
    EXPECT_EQ(record.hook_check_after_marker_tenths(), row.tenths) << row.name;
    EXPECT_EQ(timeline_summary(record), row.summary) << row.name;
  }
}

TEST(CollectorEndEvent, SaysWhyAndWhereTheListenersOutputStoppedBeingRead) {
  using stream_collector::CollectorEnd;
  struct Case {
    CollectorEnd end;
    std::string text;
  };
  // The counts 0, 1 and many cover the singular and plural words. The failure row builds its
  // expected text with the error's own render(), so it does not pin down how an error is worded.
  const std::vector<Case> cases = {
      {{CollectorEnd::Why::end_of_input, 0, 0, std::nullopt, {}},
       "listener's output read to its end (0 bytes, 0 lines)"},
      {{CollectorEnd::Why::end_of_input, 1, 1, std::nullopt, {}},
       "listener's output read to its end (1 byte, 1 line)"},
      {{CollectorEnd::Why::end_of_input, 5242880, 20, std::nullopt, {}},
       "listener's output read to its end (5242880 bytes, 20 lines)"},
      {{CollectorEnd::Why::not_utf8, 150, 11, std::nullopt, {}},
       "listener's output no longer read: line 11, from byte 150, is not UTF-8"},
      {{CollectorEnd::Why::read_failed,
        2,
        1,
        platform::Error::custom(platform::ErrorKind::BrokenPipe, "gone"),
        {}},
       "listener's output no longer read: reading it failed after 2 bytes (" +
           platform::Error::custom(platform::ErrorKind::BrokenPipe, "gone").render() + ")"},
  };
  for (const Case& c : cases) {
    // Goes through event_line because the note is only the rest of a sentence: it starts with a
    // space and follows the name "listener's output".
    EXPECT_EQ(event_line({EventKind::listener_output_ended, {}, collector_end_note(c.end)}),
              c.text);
  }
}

TEST(TimelineSection, HeadingEventsAndSummary) {
  // Built by hand, without a record, to test the section's layout alone. 400us shows as 0.4 ms and
  // 51'240us as 51.2 ms, padded so that the decimal points line up.
  runner::CaseTimeline timeline{
      {{400us, "home ready"}, {51'240us, "hook check started"}},
      "hook check started; the marker never showed in the listener's output"};
  EXPECT_EQ(timeline_section(timeline),
            "\n---- timeline ----\n"
            "     0.4 ms  home ready\n"
            "    51.2 ms  hook check started\n"
            "hook check started; the marker never showed in the listener's output\n");
}

// The timeline is rendered from the record: each event's line, in order,
// the closing line from the same moments, and the record itself as facts.
TEST(RenderTimeline, LinesAndClosingLineFromTheRecord) {
  // The pause of 7 ms and the absent hold come back in detail() below, and the verdict of one
  // stream delivery gives the label.
  const TrialRecord record(Schedule{std::chrono::milliseconds(7), std::nullopt},
                           {{EventKind::home_ready, 400us, ""},
                            {EventKind::send_ended, 30'400us, " (exit 0)"},
                            {EventKind::marker_printed, 48'100us, ""},
                            {EventKind::hook_check_started, 51'240us, ""}},
                           Verdict{1, 0});
  const runner::CaseTimeline timeline = render_timeline(record);
  EXPECT_EQ(runner::timeline_text(timeline),
            "     0.4 ms  home ready\n"
            "    30.4 ms  send ended (exit 0)\n"
            "    48.1 ms  listener printed the marker\n"
            "    51.2 ms  hook check started\n"
            "hook check started 3.1 ms after the listener printed the marker\n");
  // The facts are stored as the runner's base type; record_of brings back the race's own type, or
  // null when the timeline has none.
  const TrialRecord* facts = record_of(timeline);
  ASSERT_NE(facts, nullptr);
  EXPECT_EQ(facts->events, record.events);
  EXPECT_EQ(facts->label(), kByStreamLabel);
  EXPECT_EQ(facts->detail(), "pause 7 ms, no hold");
  EXPECT_EQ(record_of(runner::CaseTimeline{}), nullptr);
}

// A case that passes publishes its record's timeline quietly, its verdict
// in it; one that fails before its verdict prints the section after its
// failure report, publishes the same, and its record says so.
TEST(RecordKeeper, PublishesAlwaysAndPrintsOnFailure) {
  // Static members are plain functions, which the descriptors below can hold as their test
  // function.
  struct Bodies {
    static runner::TestResult passing() {
      EventLog log;
      // Declared after the log, so it is destroyed first and can still read the events.
      RecordKeeper keeper(log, Schedule{});
      log.record(EventKind::home_ready);
      // The event above was logged after the keeper was made and still appears, since the keeper
      // reads the log only when it is destroyed.
      keeper.judge(Verdict{0, 1});
      return runner::TestResult::success();
    }
    static runner::TestResult failing() {
      EventLog log;
      // Never judged, so its record has no verdict.
      const RecordKeeper keeper(log, Schedule{});
      log.record(EventKind::hook_check_started);
      // Leaves the body by unwinding, which is what makes the keeper's destructor print as well as
      // publish.
      runner::fail("broke");
    }
  };
  const runner::TestDescriptor passing{
      "passing",      false, nullptr, "t.cpp", 1, 1, 1, 2, {}, false, false, runner::TestKind::unit,
      Bodies::passing};
  const runner::TestDescriptor failing{
      "failing",      false, nullptr, "t.cpp", 1, 1, 1, 2, {}, false, false, runner::TestKind::unit,
      Bodies::failing};
  const runner::CaseRun passed = runner::run_case(passing, true);
  EXPECT_FALSE(passed.failed);
  // A passing case must add nothing to the output; its timeline travels only in the result.
  EXPECT_EQ(passed.output, "");
  ASSERT_EQ(passed.timeline.events.size(), 1U);
  EXPECT_EQ(passed.timeline.events[0].what, "home ready");
  const TrialRecord* passed_record = record_of(passed.timeline);
  ASSERT_NE(passed_record, nullptr);
  EXPECT_EQ(passed_record->label(), kByHookCheckLabel);

  const runner::CaseRun failed = runner::run_case(failing, true);
  EXPECT_TRUE(failed.failed);
  ASSERT_EQ(failed.timeline.events.size(), 1U);
  EXPECT_EQ(failed.timeline.summary,
            "hook check started; the marker never showed in the listener's output");
  const TrialRecord* failed_record = record_of(failed.timeline);
  ASSERT_NE(failed_record, nullptr);
  EXPECT_FALSE(failed_record->verdict.has_value());
  // Without a verdict the label must not be the violation one, or a run that broke early would
  // count as a lost race.
  EXPECT_EQ(failed_record->label(), kOtherFailureLabel);
  const std::size_t report = failed.output.find("panicked at");
  const std::size_t section = failed.output.find("\n---- timeline ----\n");
  ASSERT_NE(report, std::string::npos) << failed.output;
  ASSERT_NE(section, std::string::npos) << failed.output;
  // The report must come first, so that the timeline reads as an addition to the failure it
  // explains.
  EXPECT_LT(report, section);
  // Comparing from the heading to the very end also shows that nothing is printed after the
  // section, and that the printed and published timelines agree.
  EXPECT_EQ(failed.output.substr(section), timeline_section(failed.timeline));
}

}  // namespace
}  // namespace race
