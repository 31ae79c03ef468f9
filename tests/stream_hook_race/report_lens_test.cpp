#include "tests/stream_hook_race/report_lens.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "html_report/page.h"
#include "tests/stream_hook_race/steering.h"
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
    // Not held: not on the zoom, and drawn in the other shape.
    EXPECT_FALSE(m.zoom) << c.name;
    EXPECT_EQ(key.across[m.across].shape, html_report::Shape::circle);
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
  // The zoom keeps the offset as finely as it was measured.
  events.back().us = 79297;
  EXPECT_DOUBLE_EQ(*ReportLens().mark(trial, true, timeline_of(events, Verdict{1, 0})).zoom,
                   -1.203);
  EXPECT_EQ(key.across[m.across].shape, html_report::Shape::diamond);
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
  EXPECT_NE(page.find("<line class=\"sighting\""), std::string::npos);
  EXPECT_NE(page.find(".mark.violation,.mark.other-failure{stroke:#fff;stroke-width:1}"),
            std::string::npos);
}

TEST(ReportLens, CountsAreEachSidesDeliveries) {
  EXPECT_EQ(ReportLens().counts(timeline_of(kPassingRun, Verdict{1, 1})),
            "listener 1, hook check 1");
  EXPECT_EQ(ReportLens().counts(timeline_of(kPassingRun, Verdict{0, 0})),
            "listener 0, hook check 0");
  EXPECT_EQ(ReportLens().counts(timeline_of(kPassingRun)), "not counted");
}

// Held trials by their offset in µs, every 0.2 ms: the listener before
// +1.5 ms, the hook check after it, one failure at it.
ThawOutcomes sample_outcomes() {
  ThawOutcomes outcomes;
  for (std::int64_t t = -4000; t <= 6000; t += 200) {
    ThawOutcome& o = outcomes[t];
    (t < 1500 ? o.by_listener : o.by_hook_check) = 3;
  }
  outcomes[1500].failed = 1;
  return outcomes;
}

// The steering's view of them: a crossover (or none) from the hook check's
// start, with a zoom as wide as the table's rows, so that no finer view
// comes with it.
ThawView view_of(std::optional<Micros> crossover, std::size_t within_a_ms) {
  return ThawView{ThawFrom::hook_check_start, crossover, Micros(2000), within_a_ms};
}

// The zoom takes the steering's findings as they are: its span is the
// table's closed rows, its line the crossover, its rows the table's, and
// the reference and the statement of what the run rules out are the
// findings' where they give them.
TEST(ReportLens, TheZoomIsTheSteeringsFindings) {
  const ThawOutcomes outcomes = sample_outcomes();
  runner::Findings found = thaw_findings(outcomes, view_of(Micros(1500), 7));
  const std::optional<html_report::Zoom> zoom = ReportLens().zoom(found);
  ASSERT_TRUE(zoom);
  EXPECT_EQ(zoom->lo, -1.5);
  EXPECT_EQ(zoom->hi, 5.0);
  EXPECT_EQ(zoom->line, 1.5);
  EXPECT_EQ(zoom->decimals, 1);
  EXPECT_EQ(zoom->title, "thaw offset: the listener's thaw after the hook check's start (ms)");
  EXPECT_NE(zoom->described.find("crossover at +1.5 ms"), std::string::npos) << zoom->described;
  EXPECT_NE(zoom->described.find("7 held trials lie within 1 ms of it"), std::string::npos);
  const std::vector<ThawRow> rows = thaw_rows(outcomes, Micros(1500));
  ASSERT_EQ(zoom->rows.size(), rows.size());
  EXPECT_EQ(zoom->rows.front()[0], "before -1.5");
  EXPECT_EQ(zoom->rows.back()[0], "from +5.0");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(zoom->rows[i][1], std::to_string(rows[i].outcome.by_listener)) << i;
    EXPECT_EQ(zoom->rows[i][2], std::to_string(rows[i].outcome.by_hook_check)) << i;
    EXPECT_EQ(zoom->rows[i][3], std::to_string(rows[i].outcome.failed)) << i;
  }
  EXPECT_FALSE(zoom->assurance);

  found.values.emplace_back("thaw_reference", std::string("the hook check's input"));
  const std::optional<html_report::Zoom> named = ReportLens().zoom(found);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->reference, "the hook check's input");
  EXPECT_EQ(named->title, "thaw offset: the listener's thaw after the hook check's input (ms)");
  // What the run rules out comes from the run's totals, not the findings.
  EXPECT_FALSE(named->assurance);

  // On the map the crossover stands across the held trials' offsets.
  const std::vector<html_report::MapLine> lines = ReportLens().map_lines(found);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].at, 1.5);
  EXPECT_EQ(ReportLens().map_key().across[lines[0].across].name, "thaw offset");
}

// Around a sharp crossover the steering adds a finer table; the zoom takes
// it, at the µs, so that the panel shows the crossover as finely as the run
// resolved it.
TEST(ReportLens, ASharpCrossoverIsZoomedToTheMicrosecond) {
  ThawOutcomes outcomes = sample_outcomes();
  for (std::int64_t us = 1480; us <= 1520; ++us) {
    ThawOutcome& o = outcomes[us];
    (us < 1500 ? o.by_listener : o.by_hook_check) += 1;
  }
  const runner::Findings found =
      thaw_findings(outcomes, ThawView{ThawFrom::hook_input_written, Micros(1500), Micros(2), 41});
  const std::optional<html_report::Zoom> zoom = ReportLens().zoom(found);
  ASSERT_TRUE(zoom);
  EXPECT_EQ(zoom->decimals, 3);
  ASSERT_TRUE(zoom->lo && zoom->hi);
  EXPECT_GT(*zoom->lo, 1.45);
  EXPECT_LT(*zoom->hi, 1.55);
  EXPECT_EQ(zoom->line_title, "crossover at +1.500 ms");
  EXPECT_EQ(zoom->rows.size(), fine_thaw_rows(outcomes, ThawView{ThawFrom::hook_input_written,
                                                                 Micros(1500), Micros(2), 41})
                                   .size());
}

TEST(ReportLens, NoCrossoverNoLineAndNoTableNoZoom) {
  const std::optional<html_report::Zoom> one_sided =
      ReportLens().zoom(thaw_findings(sample_outcomes(), view_of(std::nullopt, 0)));
  ASSERT_TRUE(one_sided);
  EXPECT_FALSE(one_sided->line);
  EXPECT_FALSE(one_sided->lo);
  EXPECT_NE(one_sided->described.find("No crossover:"), std::string::npos);
  ASSERT_EQ(one_sided->rows.size(), 1U);
  EXPECT_EQ(one_sided->rows[0][0], "all");
  EXPECT_TRUE(
      ReportLens().map_lines(thaw_findings(sample_outcomes(), view_of(std::nullopt, 0))).empty());
  EXPECT_FALSE(ReportLens().zoom(runner::Findings{}));
  EXPECT_TRUE(ReportLens().map_lines(runner::Findings{}).empty());
}

}  // namespace
}  // namespace race
