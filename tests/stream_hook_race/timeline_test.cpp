// The event log (order, relative times, two threads recording at once), the
// derived figure in each of its cases, and the keeper's publish and print.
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

std::vector<std::string> names(const std::vector<runner::TimedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    out.push_back(event.what);
  }
  return out;
}

TEST(EventLog, TimesCountFromTheStartAndEventsComeInOrderOfTime) {
  const auto start = Clock::now();
  EventLog log(start);
  log.record_at(start + 30ms, "third");
  log.record_at(start + 10ms, "first");
  log.record_at(start + 30ms, "fourth, same time, recorded later");
  log.record_at(start + 20ms, "second");
  const auto events = log.events();
  EXPECT_EQ(names(events), (std::vector<std::string>{"first", "second", "third",
                                                     "fourth, same time, recorded later"}));
  EXPECT_EQ(events[0].at, 10ms);
  EXPECT_EQ(events[3].at, 30ms);
  // Now is counted from the start too, and sorted in among the others.
  const auto before = Clock::now() - start;
  log.record("now");
  const auto after = Clock::now() - start;
  const auto all = log.events();
  const auto now =
      std::find_if(all.begin(), all.end(), [](const auto& e) { return e.what == "now"; });
  ASSERT_NE(now, all.end());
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
  auto record = [&log](const std::string& who) {
    for (int i = 0; i < kEach; ++i) {
      log.record(who + std::to_string(i));
    }
  };
  std::thread other(record, "b");
  record("a");
  other.join();
  const auto events = log.events();
  ASSERT_EQ(events.size(), 2U * kEach);
  int next_a = 0;
  int next_b = 0;
  for (const auto& event : events) {
    int& next = event.what[0] == 'a' ? next_a : next_b;
    EXPECT_EQ(event.what.substr(1), std::to_string(next)) << event.what;
    ++next;
  }
  EXPECT_EQ(next_a, kEach);
  EXPECT_EQ(next_b, kEach);
}

TEST(TimelineSummary, TheHookChecksStartAgainstTheFirstSighting) {
  struct Row {
    const char* name;
    std::vector<runner::TimedEvent> events;
    std::optional<std::int64_t> tenths;
    std::string summary;
  };
  const std::string hook(kHookCheckStarted);
  const std::string marker(kMarkerPrinted);
  const std::vector<Row> rows = {
      {"after",
       {{48'100us, marker}, {51'240us, hook}},
       31,
       "hook check started 3.1 ms after the listener printed the marker"},
      {"before",
       {{51'200us, hook}, {312'460us, marker}, {312'470us, marker}},
       -2613,
       "hook check started 261.3 ms before the listener printed the marker"},
      {"only the first sighting counts",
       {{10ms, marker}, {51'200us, hook}, {60ms, marker}},
       412,
       "hook check started 41.2 ms after the listener printed the marker"},
      {"same tenth",
       {{51'240us, marker}, {51'210us, hook}},
       0,
       "hook check started 0.0 ms after the listener printed the marker"},
      {"from the shown times",
       {{10'049us, marker}, {10'051us, hook}},
       1,
       "hook check started 0.1 ms after the listener printed the marker"},
      {"never printed",
       {{51'200us, hook}, {2'100ms, "stop started"}},
       std::nullopt,
       "hook check started; the marker never showed in the listener's output"},
      {"no hook check", {{10ms, marker}}, std::nullopt, "the hook check never started"},
      {"neither",
       {{1ms, "home ready"}},
       std::nullopt,
       "the hook check never started and the marker never showed in the listener's output"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(hook_check_after_marker_tenths(row.events), row.tenths) << row.name;
    EXPECT_EQ(timeline_summary(row.events), row.summary) << row.name;
  }
}

TEST(CollectorEndEvent, SaysWhyAndWhereTheListenersOutputStoppedBeingRead) {
  using stream_collector::CollectorEnd;
  struct Case {
    CollectorEnd end;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{CollectorEnd::Why::end_of_input, 0, 0, std::nullopt, {}},
       "listener's output read to its end (0 bytes, 0 lines)"},
      {{CollectorEnd::Why::end_of_input, 1, 1, std::nullopt, {}},
       "listener's output read to its end (1 byte, 1 line)"},
      {{CollectorEnd::Why::end_of_input, 5242880, 20, std::nullopt, {}},
       "listener's output read to its end (5242880 bytes, 20 lines)"},
      {{CollectorEnd::Why::not_utf8, 150, 11, std::nullopt, {}},
       "listener's output no longer read: line 11, from byte 150, is not UTF-8"},
      {{CollectorEnd::Why::read_failed, 2, 1,
        platform::Error::custom(platform::ErrorKind::BrokenPipe, "gone"), {}},
       "listener's output no longer read: reading it failed after 2 bytes (" +
           platform::Error::custom(platform::ErrorKind::BrokenPipe, "gone").render() + ")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collector_end_event(c.end), c.text);
    EXPECT_TRUE(collector_end_event(c.end).starts_with(kListenerOutputEnded));
  }
}

TEST(TimelineSection, HeadingEventsAndSummary) {
  runner::CaseTimeline timeline{
      {{400us, "home ready"}, {51'240us, "hook check started"}},
      "hook check started; the marker never showed in the listener's output"};
  EXPECT_EQ(timeline_section(timeline),
            "\n---- timeline ----\n"
            "     0.4 ms  home ready\n"
            "    51.2 ms  hook check started\n"
            "hook check started; the marker never showed in the listener's output\n");
}

// A case that passes publishes its timeline quietly; one that fails prints
// the section after its failure report and publishes the same.
TEST(TimelineKeeper, PublishesAlwaysAndPrintsOnFailure) {
  struct Bodies {
    static runner::TestResult passing() {
      EventLog log;
      const TimelineKeeper keeper(log);
      log.record("home ready");
      return runner::TestResult::success();
    }
    static runner::TestResult failing() {
      EventLog log;
      const TimelineKeeper keeper(log);
      log.record(std::string(kHookCheckStarted));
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
  EXPECT_EQ(passed.output, "");
  ASSERT_EQ(passed.timeline.events.size(), 1U);
  EXPECT_EQ(passed.timeline.events[0].what, "home ready");

  const runner::CaseRun failed = runner::run_case(failing, true);
  EXPECT_TRUE(failed.failed);
  ASSERT_EQ(failed.timeline.events.size(), 1U);
  EXPECT_EQ(failed.timeline.summary,
            "hook check started; the marker never showed in the listener's output");
  const std::size_t report = failed.output.find("panicked at");
  const std::size_t section = failed.output.find("\n---- timeline ----\n");
  ASSERT_NE(report, std::string::npos) << failed.output;
  ASSERT_NE(section, std::string::npos) << failed.output;
  EXPECT_LT(report, section);
  EXPECT_EQ(failed.output.substr(section), timeline_section(failed.timeline));
}

}  // namespace
}  // namespace race
