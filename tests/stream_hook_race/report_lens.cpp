// The race case's record read as lanes, by the kinds of its events
// (trial_record.h); a lane whose end is missing had not ended when the case
// did, which the page shows as an open bar.
#include "tests/stream_hook_race/report_lens.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <variant>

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
  // With several kinds listed, whichever comes first in the record ends the lane.
  std::initializer_list<EventKind> ended;
};

// The map's categories, in the order of the key's list: the passing kinds
// first, then the failures, the violation first so that it colours a cell
// it shares with another failure.
enum Category : std::uint16_t { kByListener, kByHookCheck, kViolation, kOtherFailure };
// The ways a trial is placed across, the one that covers both last.
enum Across : std::uint8_t { kByPause, kByThawOffset };

// The listener must stay first: lanes() puts the marker's ticks on lane 0. The order here is also
// the order of the lanes handed to the page.
const LaneEvents kLanes[] = {
    {"listener",
     EventKind::listener_started,
     {EventKind::listener_seen_ended, EventKind::listener_terminated}},
    {"send", EventKind::send_started, {EventKind::send_ended}},
    {"hook check", EventKind::hook_check_started, {EventKind::hook_check_ended}},
    {"stop", EventKind::stop_started, {EventKind::stop_ended, EventKind::stop_not_started}},
};

// A value of the findings by name; none when absent.
const runner::FindingValue* finding(const runner::Findings& findings, std::string_view name) {
  // The first entry of that name wins. The pointer refers into the findings, so it is good only as
  // long as they are.
  for (const auto& [key, value] : findings.values) {
    if (key == name) {
      return &value;
    }
  }
  return nullptr;
}

// Findings may hold a number as a double or as an integer, and both are read as a double here.
// Text and an absent value give none, which lets callers pass the result of finding() straight in.
std::optional<double> number_of(const runner::FindingValue* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (const auto* d = std::get_if<double>(value)) {
    return *d;
  }
  if (const auto* i = std::get_if<std::int64_t>(value)) {
    return static_cast<double>(*i);
  }
  return std::nullopt;
}

std::optional<std::string> text_of(const runner::FindingValue* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (const auto* text = std::get_if<std::string>(value)) {
    return *text;
  }
  return std::nullopt;
}

constexpr std::string_view kThawTable = "held_trials_by_thaw_offset";
constexpr std::string_view kFineThawTable = "held_trials_near_crossover";

// The finer table around a sharp crossover where the steering gives one, so
// that the zoom reaches the resolution the run did; else the table by
// half-millisecond rows.
const runner::FindingTable* thaw_table(const runner::Findings& findings) {
  // The order of the names is the order of preference. A table must have exactly five columns,
  // because zoom() reads cells 0 to 4 of each row by index; one of another width is passed over
  // and the search goes on.
  for (const std::string_view name : {kFineThawTable, kThawTable}) {
    for (const runner::FindingTable& table : findings.tables) {
      if (table.name == name && table.columns.size() == 5) {
        return &table;
      }
    }
  }
  return nullptr;
}

std::string signed_ms(double ms, int decimals) {
  char text[48];
  // The plus flag writes the sign for positive values too, so an offset reads as before or after
  // its reference: 2.5 with one decimal gives "+2.5", and -0.25 with two gives "-0.25".
  std::snprintf(text, sizeof text, "%+.*f", decimals, ms);
  return text;
}

}  // namespace

std::string ReportLens::product() const { return program_settings().product.exe; }

html_report::Timeline ReportLens::lanes(const runner::CaseTimeline& timeline) const {
  html_report::Timeline out;
  out.summary = timeline.summary;
  const TrialRecord* record = record_of(timeline);
  // Without events the page still gets the summary, but no lanes.
  if (record == nullptr || record->events.empty()) {
    return out;
  }
  // The lanes are made up front, one for each entry of kLanes at the same index, so that the loop
  // below can pair them by index and a step that did not happen keeps its empty lane.
  for (const LaneEvents& spec : kLanes) {
    html_report::Lane lane;
    lane.name = std::string(spec.name);
    out.lanes.push_back(std::move(lane));
  }
  out.lanes[0].tick_name = "marker printed";
  for (const Event& event : record->events) {
    const html_report::Tenths at = runner::tenths_of_ms(event.at);
    // Taken over all events, also those that belong to no lane, so that the time axis reaches the
    // last thing recorded.
    out.last = std::max(out.last, at);
    if (event.kind == EventKind::marker_printed) {
      out.lanes[0].ticks.push_back(at);
      continue;
    }
    for (std::size_t i = 0; i < std::size(kLanes); ++i) {
      html_report::Lane& lane = out.lanes[i];
      // The first start counts; a repeated start event does not move the bar.
      if (event.kind == kLanes[i].started && !lane.start) {
        lane.start = at;
      }
      // An end counts only for a lane that has started and has no end yet. If the listener is seen
      // to have ended and is terminated afterwards, its bar stops at the first of the two; a
      // stop_not_started without a stop_started before it leaves the lane empty.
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
  // The sizes here and for key.across must match the enums Category and Across, whose values index
  // these lists and are what mark() stores in a trial's mark. A new enumerator needs a larger size
  // and an entry of its own.
  key.categories.resize(4);
  key.categories[kByListener] = {"delivered by the listener", "listener", "#0969da", false};
  key.categories[kByHookCheck] = {"delivered by the hook check", "hook-check", "#2da44e", false};
  key.categories[kViolation] = {"exactly-once violation", "violation", "#cf222e", true};
  key.categories[kOtherFailure] = {"other failure", "other-failure", "#fb8500", true};
  key.across.resize(2);
  key.across[kByPause] = {"pause",
                          0,
                          "pause after send (ms)",
                          "its pause after send",
                          html_report::Shape::circle,
                          "not held: at its pause after send"};
  key.across[kByThawOffset] = {"thaw offset",
                               1,
                               "thaw offset, or pause after send (ms)",
                               "its thaw offset (or its pause, where it was not held)",
                               html_report::Shape::diamond,
                               "held: at its thaw offset"};
  key.up.name = "hook check started";
  key.up.decimals = 1;
  key.up.title = "hook check's start after the first sighting (ms)";
  key.up.placed_by =
      "when the hook check's process started, relative to the listener's first sighting of the "
      "marker";
  key.up.below = "before the sighting";
  key.up.above = "after the sighting";
  key.up.none_band = "no sighting: only the hook check delivered, or nothing did";
  key.up.none_cell = "no sighting";
  key.up.none_mark = "the listener never printed the marker";
  key.zero.name = "sighting";
  key.zero.css_class = "sighting";
  key.zero.title = "the hook check's process started as the listener first printed the marker";
  key.zero.described =
      "The dashed line at zero is where the hook check's process started just as the listener "
      "first printed the marker. A process starts some time before it looks at the message, so "
      "the side of that line does not tell who looked first; the colour tells who delivered. "
      "The crossover, where the held trials' outcome turns, is a thaw offset: where the run "
      "found one, a vertical line marks it here and the zoom panel below shows it.";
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
  // An offset exists only where there is a record, so this branch may use the record without
  // testing it again.
  if (thaw) {
    out.across = kByThawOffset;
    // Goes through whole tenths of a millisecond, so the map's position has one decimal: 23 tenths
    // become 2.3.
    out.x = static_cast<double>(to_tenths(std::chrono::duration_cast<Micros>(*thaw))) / 10.0;
    // The zoom shows the offset as finely as it was measured, from the
    // reference the trial's thaw was placed from (the run's draws follow
    // the one its findings name).
    const auto steered = record->thaw_after(record->schedule.thaw_from);
    // May differ from x by more than rounding, since the schedule can name another reference than
    // the hook check's start. Where the record gives no offset from that reference, the one from
    // the start is used.
    out.zoom = std::chrono::duration<double, std::milli>(steered.value_or(*thaw)).count();
  } else {
    out.across = kByPause;
    // The pause comes from the trial's schedule and not from its record, so a trial that left no
    // record can still be placed.
    out.x = static_cast<double>(schedule_of(trial).pause.count());
  }
  // Without a sighting y stays unset, and the trial belongs to the band the key names for that.
  if (const auto after =
          record != nullptr ? record->hook_check_after_marker_tenths() : std::nullopt) {
    out.y = static_cast<double>(*after) / 10.0;
  }
  const std::optional<Verdict> verdict = record != nullptr ? record->verdict : std::nullopt;
  if (passed) {
    // A passing trial is credited to the hook check only when its verdict says the stream did not
    // deliver; one without a verdict falls to the listener.
    out.category = verdict && !verdict->by_stream() ? kByHookCheck : kByListener;
  } else {
    // A violation needs a verdict that counted something other than exactly one delivery. A case
    // that failed before it was judged, or failed for another reason although the delivery was
    // right, is an other failure.
    out.category = verdict && !verdict->exactly_once() ? kViolation : kOtherFailure;
  }
  return out;
}

std::string ReportLens::counts(const runner::CaseTimeline& timeline) const {
  const TrialRecord* record = record_of(timeline);
  // Without a verdict the text says so instead of showing zeros, which would read as a judged
  // trial in which nothing arrived.
  if (record == nullptr || !record->verdict) {
    return "not counted";
  }
  return "listener " + std::to_string(record->verdict->stream_count) + ", hook check " +
         std::to_string(record->verdict->hook_count);
}

std::optional<html_report::Zoom> ReportLens::zoom(const runner::Findings& findings) const {
  const runner::FindingTable* table = thaw_table(findings);
  if (table == nullptr) {
    return std::nullopt;
  }
  html_report::Zoom out;
  const std::optional<double> crossover = number_of(finding(findings, "crossover_ms"));
  // The fallback is the reference that mark() uses for the map's own thaw offsets. The name goes
  // into the title and both descriptions, so they agree.
  const std::string reference =
      text_of(finding(findings, "thaw_reference")).value_or("the hook check's start");
  out.heading = "Held trials around the crossover";
  out.reference = reference;
  out.title = "thaw offset: the listener's thaw after " + reference + " (ms)";
  // The span of the table's closed rows, and as many decimals as its
  // narrowest row needs.
  std::optional<double> narrowest;
  // The first two cells are the row's edges. A row open at one end has no number there: it lends
  // its other edge to the span but has no width to compare.
  for (const std::vector<runner::FindingValue>& row : table->rows) {
    const std::optional<double> from = number_of(&row[0]);
    const std::optional<double> to = number_of(&row[1]);
    if (from && (!out.lo || *from < *out.lo)) {
      out.lo = from;
    }
    if (to && (!out.hi || *to > *out.hi)) {
      out.hi = to;
    }
    // Rows of no width are left out, since the logarithm below needs a number above 0.
    if (from && to && *to > *from && (!narrowest || *to - *from < *narrowest)) {
      narrowest = *to - *from;
    }
  }
  out.decimals =
      narrowest ? std::clamp(static_cast<int>(-std::floor(std::log10(*narrowest))), 1, 3) : 1;
  // Stays empty when the run found no crossover, and the description below then says why there is
  // no line.
  out.line = crossover;
  out.line_name = "crossover";
  const std::optional<double> near = number_of(finding(findings, "within_1ms_of_crossover"));
  if (crossover) {
    out.line_title = "crossover at " + signed_ms(*crossover, out.decimals) + " ms";
    out.described =
        "Only the trials the steering held, each at its thaw offset: how much later the listener "
        "was thawed than " +
        reference + ". The dashed line is the crossover at " + signed_ms(*crossover, out.decimals) +
        " ms, where the console places it: held trials thawed before it went mostly to the "
        "listener, those thawed after it to the hook check";
    if (near) {
      // Made a whole number so that it prints without decimals and can choose between "1 held
      // trial lies" and "3 held trials lie".
      const auto n = static_cast<std::uint64_t>(*near);
      out.described += "; " + std::to_string(n) +
                       (n == 1 ? " held trial lies" : " held trials lie") + " within 1 ms of it";
    }
    out.described += ".";
  } else {
    out.described = "Only the trials the steering held, each at its thaw offset against " +
                    reference + ". No crossover: the held trials did not see both sides deliver.";
  }
  out.table_caption = "held trials by thaw offset";
  out.columns = {"thaw offset (ms)", "listener", "hook check", "failed"};
  for (const std::vector<runner::FindingValue>& row : table->rows) {
    const std::optional<double> from = number_of(&row[0]);
    const std::optional<double> to = number_of(&row[1]);
    const int d = out.decimals;
    // Both edges missing is tested first, so each later branch reads only edges that are there.
    // With one decimal the labels read "before -2.0", "-0.5 to +0.0" or "from +2.0".
    std::string range = !from && !to ? "all"
                        : !from      ? "before " + signed_ms(*to, d)
                        : !to        ? "from " + signed_ms(*from, d)
                                     : signed_ms(*from, d) + " to " + signed_ms(*to, d);
    std::vector<std::string>& cells = out.rows.emplace_back();
    cells.push_back(std::move(range));
    // The two edges became one label, so the table's five columns give four cells, matching the
    // headings above. A count that is absent or not a number shows as 0.
    for (std::size_t i = 2; i < 5; ++i) {
      cells.push_back(std::to_string(static_cast<std::int64_t>(number_of(&row[i]).value_or(0))));
    }
  }
  return out;
}

std::vector<html_report::MapLine> ReportLens::map_lines(const runner::Findings& findings) const {
  const std::optional<double> crossover = number_of(finding(findings, "crossover_ms"));
  if (!crossover) {
    return {};
  }
  // Drawn on the thaw offset's scale, since the crossover is such an offset and not a pause. The
  // line stands at the unrounded value, while its text has one decimal: a crossover of 1.234 reads
  // "+1.2" here and "+1.23" in a zoom with two decimals.
  return {{kByThawOffset, *crossover, "crossover",
           "crossover at " + signed_ms(*crossover, 1) +
               " ms thaw offset: held trials thawed before it went mostly to the listener, "
               "after it to the hook check"}};
}

}  // namespace race
