#include "tests/stream_hook_race/report_lens.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "html_report/page.h"
#include "tests/stream_hook_race/stream_hook_race.h"
#include "tests/stream_hook_race/timeline.h"

namespace race {
namespace {

using std::chrono::microseconds;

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
  EXPECT_FALSE(t.lanes[0].end);
  EXPECT_EQ(t.lanes[0].ticks.size(), 2U);
  EXPECT_EQ(t.lanes[2].end, 923);
  EXPECT_FALSE(t.lanes[3].start);
  EXPECT_FALSE(t.lanes[3].end);
}

TEST(ReportLens, AListenerEndedByForceAndAStopThatNeverStartedEndTheirLanes) {
  const html_report::Timeline t = ReportLens().lanes(timeline_of({
      {2500, "listener started"},
      {93000, "stop started"},
      {93100, "stop could not be started"},
      {12000000, "listener terminated after the grace period"},
  }));
  EXPECT_EQ(t.lanes[0].end, 120000);
  EXPECT_EQ(t.lanes[3].end, 931);
}

TEST(ReportLens, NoEventsNoLanes) {
  EXPECT_TRUE(ReportLens().lanes(runner::CaseTimeline{}).lanes.empty());
}

TEST(ReportLens, ATrialIsPlacedByItsPauseAndColouredByItsLabel) {
  struct LabelCase {
    std::string_view label;
    bool passed;
    std::string_view css_class;
  };
  const LabelCase cases[] = {
      {kByStreamLabel, true, "listener"},    {kByHookCheckLabel, true, "hook-check"},
      {kViolationLabel, false, "violation"}, {kOtherFailureLabel, false, "other-failure"},
      {"", false, "other-failure"},
  };
  const html_report::MapKey key = ReportLens().map_key();
  const runner::CaseTimeline timeline = timeline_of(kPassingRun);
  for (const LabelCase& c : cases) {
    runner::Trial trial;
    trial.index = 3;
    trial.seed = 0x1234567;
    trial.label = std::string(c.label);
    const html_report::TrialMark m = ReportLens().mark(trial, c.passed, timeline);
    ASSERT_LT(m.category, key.categories.size()) << c.label;
    EXPECT_EQ(key.categories[m.category].css_class, c.css_class) << c.label;
    EXPECT_EQ(key.categories[m.category].failure, !c.passed) << c.label;
    ASSERT_LT(m.across, key.across.size());
    EXPECT_EQ(key.across[m.across].name, "pause");
    EXPECT_EQ(m.x, static_cast<double>(draw_schedule(0x1234567, {}).pause.count()));
    EXPECT_EQ(m.y, 49.5);
  }
}

TEST(ReportLens, AHeldTrialLiesAtItsThawOffsetAndNamesTheAxisForBoth) {
  auto events = kPassingRun;
  // Thawed 1.2 ms before the hook check started.
  events.emplace_back(79300, std::string(kListenerThawed));
  runner::Trial trial;
  trial.label = std::string(kByStreamLabel);
  const html_report::TrialMark m = ReportLens().mark(trial, true, timeline_of(events));
  const html_report::MapKey key = ReportLens().map_key();
  ASSERT_LT(m.across, key.across.size());
  EXPECT_EQ(key.across[m.across].name, "thaw offset");
  EXPECT_EQ(m.x, -1.2);
  // The thaw offset's wording covers the trials placed by their pause too.
  const html_report::TrialMark by_pause = ReportLens().mark(trial, true, timeline_of(kPassingRun));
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
