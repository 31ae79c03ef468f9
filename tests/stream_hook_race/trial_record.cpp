// The race case's record of a run and the texts rendered from it.
#include "tests/stream_hook_race/trial_record.h"

namespace race {

// Answers questions about a finished run by searching its list of events. Most figures are the
// difference of two moments found by first(), and are absent when either moment is. The label
// comes from the verdict alone and the detail from the schedule alone. Nothing here sorts, so the
// events must already be in order of time, as EventLog::events() returns them.
std::string event_line(const Event& event) {
  return std::string(event_name(event.kind)) + event.note;
}

// Returns the first match in list order, which is the earliest only while the list is sorted.
std::optional<std::chrono::nanoseconds> TrialRecord::first(EventKind kind) const {
  for (const Event& event : events) {
    if (event.kind == kind) {
      return event.at;
    }
  }
  return std::nullopt;
}

std::vector<std::chrono::nanoseconds> TrialRecord::sightings() const {
  std::vector<std::chrono::nanoseconds> out;
  for (const Event& event : events) {
    if (event.kind == EventKind::marker_printed) {
      out.push_back(event.at);
    }
  }
  return out;
}

std::optional<std::chrono::nanoseconds> TrialRecord::thaw_after_hook_check_start() const {
  const auto hook = first(EventKind::hook_check_started);
  const auto thaw = first(EventKind::listener_thawed);
  if (!hook || !thaw) {
    return std::nullopt;
  }
  return *thaw - *hook;
}

std::optional<std::chrono::nanoseconds> TrialRecord::hook_check_duration() const {
  const auto started = first(EventKind::hook_check_started);
  const auto ended = first(EventKind::hook_check_ended);
  if (!started || !ended) {
    return std::nullopt;
  }
  return *ended - *started;
}

std::optional<std::chrono::nanoseconds> TrialRecord::reference(ThawFrom from) const {
  if (from == ThawFrom::hook_check_start) {
    return first(EventKind::hook_check_started);
  }
  // The schedule decides, not the events: without an input delay there is no such reference, even
  // if a write was recorded.
  if (!schedule.input_delay) {
    return std::nullopt;
  }
  return first(EventKind::hook_input_written);
}

std::optional<std::chrono::nanoseconds> TrialRecord::thaw_after(ThawFrom from) const {
  const auto at = reference(from);
  const auto thaw = first(EventKind::listener_thawed);
  if (!at || !thaw) {
    return std::nullopt;
  }
  return *thaw - *at;
}

std::optional<std::chrono::nanoseconds> TrialRecord::hook_check_end_after(ThawFrom from) const {
  const auto at = reference(from);
  const auto ended = first(EventKind::hook_check_ended);
  if (!at || !ended) {
    return std::nullopt;
  }
  return *ended - *at;
}

std::optional<std::int64_t> TrialRecord::hook_check_after_marker_tenths() const {
  const auto hook = first(EventKind::hook_check_started);
  const auto marker = first(EventKind::marker_printed);
  if (!hook || !marker) {
    return std::nullopt;
  }
  // Rounds before subtracting: 51.24 ms and 48.1 ms give 512 - 481 = 31.
  return runner::tenths_of_ms(*hook) - runner::tenths_of_ms(*marker);
}

std::string TrialRecord::label() const {
  if (!verdict) {
    return std::string(kOtherFailureLabel);
  }
  // Must come before the by_stream() test, which is false for a violation too and would label it
  // as a hook check delivery.
  if (!verdict->exactly_once()) {
    return std::string(kViolationLabel);
  }
  return std::string(verdict->by_stream() ? kByStreamLabel : kByHookCheckLabel);
}

std::string TrialRecord::detail() const { return describe(schedule); }

const TrialRecord* record_of(const runner::CaseTimeline& timeline) {
  // Yields null both for absent facts and for facts of another type. The pointer is borrowed and
  // lasts only as long as something owns the facts.
  return dynamic_cast<const TrialRecord*>(timeline.facts.get());
}

}  // namespace race
