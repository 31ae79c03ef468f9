// The race case's events read as lanes. The event texts are the case's own
// (stream_hook_race.cpp); a lane whose end is missing had not ended when the
// case did, which the page shows as an open bar.
#include "tests/stream_hook_race/report_lens.h"

#include <algorithm>
#include <string_view>

#include "tests/stream_hook_race/settings.h"
#include "tests/stream_hook_race/steering.h"
#include "tests/stream_hook_race/stream_hook_race.h"
#include "tests/stream_hook_race/timeline.h"

namespace race {
namespace {

// Ties a lane to the event texts that open and close it. The start is compared whole, the ends as
// prefixes because their texts go on with details such as "(exit 0)". Unused end slots stay empty.
struct LaneEvents {
  std::string_view name;
  std::string_view started;
  // Prefixes of the events that end it.
  std::string_view ended[3];
};

// The order here is the order of the lanes on the page. The listener must stay first, since
// lanes() puts the marker's ticks on lane 0.
constexpr LaneEvents kLanes[] = {
    {"listener", "listener started", {"listener seen ended", "listener terminated", {}}},
    {"send", "send started", {"send ended", {}, {}}},
    {"hook check", kHookCheckStarted, {"hook check ended", {}, {}}},
    {"stop", "stop started", {"stop ended", "stop could not be started", {}}},
};

}  // namespace

std::string ReportLens::product() const { return program_settings().product.exe; }

html_report::Timeline ReportLens::lanes(const runner::CaseTimeline& timeline) const {
  html_report::Timeline out;
  out.summary = timeline.summary;
  if (timeline.events.empty()) {
    return out;
  }
  // Lanes are made before any event is read, so a process that never ran still has one, with
  // neither start nor end.
  for (const LaneEvents& spec : kLanes) {
    html_report::Lane lane;
    lane.name = std::string(spec.name);
    out.lanes.push_back(std::move(lane));
  }
  out.lanes[0].tick_name = "marker printed";
  for (const runner::TimedEvent& event : timeline.events) {
    const html_report::Tenths at = runner::tenths_of_ms(event.at);
    // Taken before the event is matched, so events that belong to no lane still extend the time
    // axis.
    out.last = std::max(out.last, at);
    const std::string_view what = event.what;
    if (what == kMarkerPrinted) {
      out.lanes[0].ticks.push_back(at);
      continue;
    }
    for (std::size_t i = 0; i < std::size(kLanes); ++i) {
      html_report::Lane& lane = out.lanes[i];
      if (what == kLanes[i].started && !lane.start) {
        lane.start = at;
      }
      for (const std::string_view ended : kLanes[i].ended) {
        // Every text starts with an empty prefix, so without the first check an unused slot would
        // close a started lane at once. The first end after a start wins; later ones change
        // nothing.
        if (!ended.empty() && what.starts_with(ended) && lane.start && !lane.end) {
          lane.end = at;
        }
      }
    }
  }
  return out;
}

html_report::TrialMark ReportLens::mark(const runner::Trial& trial, bool passed,
                                        const runner::CaseTimeline& timeline) const {
  html_report::TrialMark out;
  out.pause_ms = schedule_of(trial).pause.count();
  if (const auto thaw = thaw_after_hook_check_start(timeline.events)) {
    out.thaw_offset = to_tenths(std::chrono::duration_cast<Micros>(*thaw));
  }
  out.hook_after_sighting = hook_check_after_marker_tenths(timeline.events);
  // A pass under any label but the hook check's counts as the listener's.
  if (passed) {
    out.outcome = trial.label == kByHookCheckLabel ? html_report::Outcome::hook_check
                                                   : html_report::Outcome::listener;
  } else {
    out.outcome = trial.label == kViolationLabel ? html_report::Outcome::violation
                                                 : html_report::Outcome::other_failure;
  }
  return out;
}

}  // namespace race
