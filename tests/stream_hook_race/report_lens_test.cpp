#include "tests/stream_hook_race/report_lens.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "html_report/page.h"
#include "tests/stream_hook_race/stream_hook_race.h"
#include "tests/stream_hook_race/timeline.h"

namespace race {
namespace {

using std::chrono::microseconds;

struct At {
  int us;
  EventKind kind;
  const char* note = "";
};

runner::CaseTimeline timeline_of(const std::vector<At>& events,
                                 std::optional<Verdict> verdict = std::nullopt) {
  std::vector<Event> typed;
  for (const At& e : events) {
    typed.push_back({e.kind, microseconds(e.us), e.note});
  }
  return render_timeline(TrialRecord({}, std::move(typed), verdict));
}

// A passing run as the case records it, in microseconds.
const std::vector<At> kPassingRun = {
    {1200, EventKind::home_ready},
    {2500, EventKind::listener_started},
    {21000, EventKind::session_id_read},
    {21100, EventKind::send_started},
    {30400, EventKind::send_ended, " (exit 0)"},
    {31000, EventKind::marker_printed},
    {80500, EventKind::hook_check_started},
    {92300, EventKind::hook_check_ended, " (exit 0, 0 bytes printed, marker not in it)"},
    {93000, EventKind::stop_started},
    {101000, EventKind::stop_ended, " (exit 0)"},
    {104000, EventKind::listener_seen_ended, " (exit 0)"},
    {104500, EventKind::collector_ended},
};

TEST(ReportLens, EveryProcessIsALaneFromStartToEnd) {
  const runner::CaseTimeline timeline = timeline_of(kPassingRun);
  const html_report::Timeline t = ReportLens().lanes(timeline);
  ASSERT_EQ(t.lanes.size(), 4U);
  struct Want {
    const char* name;
    html_report::Tenths start;
    html_report::Tenths end;
  };
  const Want want[] = {
      {"listener", 25, 1040}, {"send", 211, 304}, {"hook check", 805, 923}, {"stop", 930, 1010}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(t.lanes[i].name, want[i].name);
    EXPECT_EQ(t.lanes[i].start, want[i].start) << want[i].name;
    EXPECT_EQ(t.lanes[i].end, want[i].end) << want[i].name;
  }
  EXPECT_EQ(t.lanes[0].ticks, std::vector<html_report::Tenths>{310});
  EXPECT_TRUE(t.lanes[2].ticks.empty());
  EXPECT_EQ(t.last, 1045);
  EXPECT_EQ(t.summary, timeline.summary);
}

TEST(ReportLens, ACaseThatEndedEarlyLeavesLanesOpenOrNotRun) {
  // The hook check exited 2: the case failed before stop, with the listener
  // still running; it printed the marker twice.
  const html_report::Timeline t = ReportLens().lanes(timeline_of({
      {2500, EventKind::listener_started},
      {21100, EventKind::send_started},
      {30400, EventKind::send_ended, " (exit 0)"},
      {31000, EventKind::marker_printed},
      {80500, EventKind::hook_check_started},
      {82000, EventKind::marker_printed},
      {92300, EventKind::hook_check_ended, " (exit 2, 0 bytes printed, marker not in it)"},
  }));
  ASSERT_EQ(t.lanes.size(), 4U);
  EXPECT_EQ(t.lanes[0].start, 25);
  EXPECT_FALSE(t.lanes[0].end);
  EXPECT_EQ(t.lanes[0].ticks.size(), 2U);
  EXPECT_EQ(t.lanes[2].end, 923);
  EXPECT_FALSE(t.lanes[3].start);
  EXPECT_FALSE(t.lanes[3].end);
}

TEST(ReportLens, AListenerEndedByForceAndAStopThatNeverStartedEndTheirLanes) {
  const html_report::Timeline t = ReportLens().lanes(timeline_of({
      {2500, EventKind::listener_started},
      {93000, EventKind::stop_started},
      {93100, EventKind::stop_not_started},
      {12000000, EventKind::listener_terminated, " after the grace period"},
  }));
  EXPECT_EQ(t.lanes[0].end, 120000);
  EXPECT_EQ(t.lanes[3].end, 931);
}

// Without the case's record, or with an empty one, there is nothing to draw
// lanes from, even where the texts would read as the case's.
TEST(ReportLens, NoRecordNoLanes) {
  EXPECT_TRUE(ReportLens().lanes(runner::CaseTimeline{}).lanes.empty());
  EXPECT_TRUE(ReportLens().lanes(timeline_of({})).lanes.empty());
  runner::CaseTimeline texts_only = timeline_of(kPassingRun);
  texts_only.facts = nullptr;
  EXPECT_TRUE(ReportLens().lanes(texts_only).lanes.empty());
}

TEST(ReportLens, ATrialIsPlacedByItsPauseAndColouredByItsVerdict) {
  struct VerdictCase {
    const char* name;
    std::optional<Verdict> verdict;
    bool passed;
    std::string_view css_class;
  };
  const std::vector<VerdictCase> cases = {
      {"by stream", Verdict{1, 0}, true, "listener"},
      {"by hook check", Verdict{0, 1}, true, "hook-check"},
      {"twice", Verdict{1, 1}, false, "violation"},
      {"never", Verdict{0, 0}, false, "violation"},
      {"before the verdict", std::nullopt, false, "other-failure"},
  };
  const html_report::MapKey key = ReportLens().map_key();
  for (const VerdictCase& c : cases) {
    runner::Trial trial;
    trial.index = 3;
    trial.seed = 0x1234567;
    const html_report::TrialMark m =
        ReportLens().mark(trial, c.passed, timeline_of(kPassingRun, c.verdict));
    ASSERT_LT(m.category, key.categories.size()) << c.name;
    EXPECT_EQ(key.categories[m.category].css_class, c.css_class) << c.name;
    EXPECT_EQ(key.categories[m.category].failure, !c.passed) << c.name;
    ASSERT_LT(m.across, key.across.size());
    EXPECT_EQ(key.across[m.across].name, "pause");
    EXPECT_EQ(m.x, static_cast<double>(draw_schedule(0x1234567, {}).pause.count()));
    EXPECT_EQ(m.y, 49.5);
  }
}

TEST(ReportLens, AHeldTrialLiesAtItsThawOffsetAndNamesTheAxisForBoth) {
  auto events = kPassingRun;
  // Thawed 1.2 ms before the hook check started.
  events.push_back({79300, EventKind::listener_thawed});
  runner::Trial trial;
  const html_report::TrialMark m =
      ReportLens().mark(trial, true, timeline_of(events, Verdict{1, 0}));
  const html_report::MapKey key = ReportLens().map_key();
  ASSERT_LT(m.across, key.across.size());
  EXPECT_EQ(key.across[m.across].name, "thaw offset");
  EXPECT_EQ(m.x, -1.2);
  // The thaw offset's wording covers the trials placed by their pause too.
  const html_report::TrialMark by_pause =
      ReportLens().mark(trial, true, timeline_of(kPassingRun, Verdict{1, 0}));
  EXPECT_GT(m.across, by_pause.across);
  EXPECT_EQ(key.across[m.across].title, "thaw offset, or pause after send (ms)");
}

// The page draws every category and the crossover in the classes the lens
// gives, which the end-to-end checks and a reader of the document look for:
// none collides with the page's own, and every colour is one the page takes.
TEST(ReportLens, ThePageKeepsTheKeysClassesAndColours) {
  html_report::RunReport report;
  report.stress = true;
  report.key = ReportLens().map_key();
  for (std::uint16_t i = 0; i < report.key.categories.size(); ++i) {
    html_report::TrialMark m;
    m.index = i + 1U;
    m.category = i;
    m.x = 10.0 * i;
    m.y = 1.0;
    report.trials.push_back(m);
  }
  const std::string page = html_report::render_page(report);
  for (const html_report::Category& category : report.key.categories) {
    EXPECT_NE(page.find("<circle class=\"mark " + category.css_class + "\""), std::string::npos)
        << category.css_class;
    EXPECT_NE(page.find("." + category.css_class + "{fill:" + category.colour + "}"),
              std::string::npos)
        << category.css_class;
  }
  EXPECT_NE(page.find("<line class=\"crossover\""), std::string::npos);
  EXPECT_NE(page.find(".mark.violation,.mark.other-failure{stroke:#fff;stroke-width:1}"),
            std::string::npos);
}

}  // namespace
}  // namespace race
