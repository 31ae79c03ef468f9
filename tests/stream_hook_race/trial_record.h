// What one run of the race case did, typed: its schedule, the moments of
// its events, and who delivered. The case fills it once; the steering, the
// order histogram and the report lens read its fields, and the texts the
// runner carries are rendered from it: the label and detail here, each
// event's line from the one table of names here, and the timeline with its
// closing line in timeline.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/runtime.h"
#include "tests/stream_hook_race/schedule.h"

namespace race {

// The kinds of event a run records, in the order of kEventNames.
enum class EventKind : std::uint8_t {
  home_ready,
  listener_started,
  session_id_read,
  listener_frozen,
  send_started,
  send_ended,
  hook_check_started,
  hook_input_written,
  hook_check_ended,
  listener_thawed,
  marker_printed,
  listener_output_ended,
  stop_started,
  stop_not_started,
  stop_ended,
  listener_seen_ended,
  listener_terminated,
  collector_ended,
  collector_given_up,
  stall,
};

// Each kind's name, as its timeline line starts.
inline constexpr std::string_view kEventNames[] = {
    "home ready",
    "listener started",
    "session id read",
    "listener frozen",
    "send started",
    "send ended",
    "hook check started",
    "hook input written",
    "hook check ended",
    "listener thawed",
    "listener printed the marker",
    "listener's output",
    "stop started",
    "stop could not be started",
    "stop ended",
    "listener seen ended",
    "listener terminated",
    "collector ended",
    "collector given up",
    "stall:",
};
static_assert(std::size(kEventNames) == static_cast<std::size_t>(EventKind::stall) + 1);

constexpr std::string_view event_name(EventKind kind) {
  return kEventNames[static_cast<std::size_t>(kind)];
}

// One event: its kind, when it happened (from the case's start), and what
// its line says after the name (" (exit 0)"; empty for nothing).
struct Event {
  EventKind kind = EventKind::home_ready;
  std::chrono::nanoseconds at{0};
  std::string note;

  friend bool operator==(const Event&, const Event&) = default;
};

// "send ended (exit 0)": the event's line in the timeline.
std::string event_line(const Event& event);

// What the count of the marker found once the case had seen both outputs.
struct Verdict {
  std::uint64_t stream_count = 0;
  std::uint64_t hook_count = 0;
  // Exactly one path delivered the message.
  [[nodiscard]] bool exactly_once() const { return stream_count + hook_count == 1; }
  // Passing, the listener's stream delivered it (else the hook check did).
  [[nodiscard]] bool by_stream() const { return exactly_once() && stream_count == 1; }
};

// A stress trial's label, as the summary counts it: by which path a passing
// trial's message came, or which kind of failure it was. A failure other
// than the verdict's (a late registration, a failed send, a spawn error) is
// the product's or the machine's and must not pass for the race.
inline constexpr std::string_view kByStreamLabel = "stream";
inline constexpr std::string_view kByHookCheckLabel = "hook check";
inline constexpr std::string_view kViolationLabel = "exactly-once violation";
inline constexpr std::string_view kOtherFailureLabel = "other failure";

class TrialRecord final : public runner::TrialFacts {
 public:
  TrialRecord() = default;
  TrialRecord(Schedule ran, std::vector<Event> happened, std::optional<Verdict> judged)
      : schedule(ran), events(std::move(happened)), verdict(judged) {}

  Schedule schedule;
  // In order of time; events of one time in the order they were recorded.
  std::vector<Event> events;
  // Absent when the case ended before it could count the marker.
  std::optional<Verdict> verdict;

  // When the first event of `kind` happened; absent when none did.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> first(EventKind kind) const;
  // Every moment the listener was seen printing the marker.
  [[nodiscard]] std::vector<std::chrono::nanoseconds> sightings() const;

  // How much later the listener was thawed than the hook check started
  // (negative: earlier), to the nanosecond; absent without either, as in a
  // trial without a hold.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> thaw_after_hook_check_start() const;
  // How long the hook check ran, from its start to its end.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> hook_check_duration() const;
  // The moment that a thaw offset counts from: the hook check's start, or
  // the write of its input (absent in a trial that did not hold its input
  // back, whose input went as the hook check started).
  [[nodiscard]] std::optional<std::chrono::nanoseconds> reference(ThawFrom from) const;
  // How much later the listener was thawed than `from` (negative: earlier);
  // absent without either.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> thaw_after(ThawFrom from) const;
  // How long the hook check ran on from `from` to its end.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> hook_check_end_after(ThawFrom from) const;
  // How much later the hook check started than the listener first printed
  // the marker (negative: earlier), in the timeline's tenths of a
  // millisecond, so that the figure agrees with the lines shown.
  [[nodiscard]] std::optional<std::int64_t> hook_check_after_marker_tenths() const;

  // The label above, from the verdict.
  [[nodiscard]] std::string label() const override;
  // The schedule as describe() gives it.
  [[nodiscard]] std::string detail() const override;
};

// The record behind `timeline`, if the race case made it.
const TrialRecord* record_of(const runner::CaseTimeline& timeline);

}  // namespace race
