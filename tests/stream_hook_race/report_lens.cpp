// The race case's record read as lanes, by the kinds of its events
// (trial_record.h); a lane whose end is missing had not ended when the case
// did, which the page shows as an open bar.
#include "tests/stream_hook_race/report_lens.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "tests/stream_hook_race/settings.h"
#include "tests/stream_hook_race/steering.h"
#include "tests/stream_hook_race/stream_hook_race.h"
#include "tests/stream_hook_race/trial_record.h"

namespace race {
namespace {

// A lane: the event kind that starts it and those that end it.
struct LaneEvents {
  std::string_view name;
  EventKind started;
  std::initializer_list<EventKind> ended;
};

// The map's categories, in the order of the key's list: the passing kinds
// first, then the failures, the violation first so that it colours a cell
// it shares with another failure.
enum Category : std::uint16_t { kByListener, kByHookCheck, kViolation, kOtherFailure };
// The ways a trial is placed across, the one that covers both last.
enum Across : std::uint8_t { kByPause, kByThawOffset };

const LaneEvents kLanes[] = {
    {"listener",
     EventKind::listener_started,
     {EventKind::listener_seen_ended, EventKind::listener_terminated}},
    {"send", EventKind::send_started, {EventKind::send_ended}},
    {"hook check", EventKind::hook_check_started, {EventKind::hook_check_ended}},
    {"stop", EventKind::stop_started, {EventKind::stop_ended, EventKind::stop_not_started}},
};

}  // namespace

std::string ReportLens::product() const { return program_settings().product.exe; }

html_report::Timeline ReportLens::lanes(const runner::CaseTimeline& timeline) const {
  html_report::Timeline out;
  out.summary = timeline.summary;
  const TrialRecord* record = record_of(timeline);
  if (record == nullptr || record->events.empty()) {
    return out;
  }
  for (const LaneEvents& spec : kLanes) {
    html_report::Lane lane;
    lane.name = std::string(spec.name);
    out.lanes.push_back(std::move(lane));
  }
  out.lanes[0].tick_name = "marker printed";
  for (const Event& event : record->events) {
    const html_report::Tenths at = runner::tenths_of_ms(event.at);
    out.last = std::max(out.last, at);
    if (event.kind == EventKind::marker_printed) {
      out.lanes[0].ticks.push_back(at);
      continue;
    }
    for (std::size_t i = 0; i < std::size(kLanes); ++i) {
      html_report::Lane& lane = out.lanes[i];
      if (event.kind == kLanes[i].started && !lane.start) {
        lane.start = at;
      }
      if (std::find(kLanes[i].ended.begin(), kLanes[i].ended.end(), event.kind) !=
              kLanes[i].ended.end() &&
          lane.start && !lane.end) {
        lane.end = at;
      }
    }
  }
  return out;
}

html_report::MapKey ReportLens::map_key() const {
  html_report::MapKey key;
  key.categories.resize(4);
  key.categories[kByListener] = {"delivered by the listener", "listener", "#0969da", false};
  key.categories[kByHookCheck] = {"delivered by the hook check", "hook-check", "#2da44e", false};
  key.categories[kViolation] = {"exactly-once violation", "violation", "#cf222e", true};
  key.categories[kOtherFailure] = {"other failure", "other-failure", "#fb8500", true};
  key.across.resize(2);
  key.across[kByPause] = {"pause", 0, "pause after send (ms)", "its pause after send"};
  key.across[kByThawOffset] = {"thaw offset", 1, "thaw offset, or pause after send (ms)",
                               "its thaw offset (or its pause, where it was not held)"};
  key.up.name = "hook check";
  key.up.decimals = 1;
  key.up.title = "hook check after the sighting (ms)";
  key.up.placed_by =
      "when the hook check looked, relative to the listener's first sighting of the marker";
  key.up.below = "before the sighting";
  key.up.above = "after the sighting";
  key.up.none_band = "no sighting: only the hook check delivered, or nothing did";
  key.up.none_cell = "no sighting";
  key.up.none_mark = "the listener never printed the marker";
  key.zero.name = "crossover";
  key.zero.css_class = "crossover";
  key.zero.title = "crossover: the hook check looked as the listener printed the marker";
  key.zero.described =
      "The dashed line is the crossover: above it the listener printed first, below it the hook "
      "check looked first.";
  key.passing = "delivery";
  key.unplaced = "had neither a schedule nor a pause";
  return key;
}

html_report::TrialMark ReportLens::mark(const runner::Trial& trial, bool passed,
                                        const runner::CaseTimeline& timeline) const {
  html_report::TrialMark out;
  const TrialRecord* record = record_of(timeline);
  // A held trial lies at its thaw offset, which steers it; else at its pause.
  const auto thaw = record != nullptr ? record->thaw_after_hook_check_start() : std::nullopt;
  if (thaw) {
    out.across = kByThawOffset;
    out.x = static_cast<double>(to_tenths(std::chrono::duration_cast<Micros>(*thaw))) / 10.0;
  } else {
    out.across = kByPause;
    out.x = static_cast<double>(schedule_of(trial).pause.count());
  }
  if (const auto after =
          record != nullptr ? record->hook_check_after_marker_tenths() : std::nullopt) {
    out.y = static_cast<double>(*after) / 10.0;
  }
  const std::optional<Verdict> verdict = record != nullptr ? record->verdict : std::nullopt;
  if (passed) {
    out.category = verdict && !verdict->by_stream() ? kByHookCheck : kByListener;
  } else {
    out.category = verdict && !verdict->exactly_once() ? kViolation : kOtherFailure;
  }
  return out;
}

}  // namespace race
