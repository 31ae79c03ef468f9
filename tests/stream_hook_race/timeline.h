// The race case's timeline: what happened when, in milliseconds since the
// case started, so that a failed exactly-once check can be read as an
// order of events (did the hook check look before or after the listener
// printed the marker?).
//
// EventLog is the recorder: the case's thread and the collector thread both
// record into it. The derived figure and its wording, and the section that a
// failing case prints, are here too; the runner only carries the events.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/runtime.h"
#include "support/stream_collector/stream_collector.h"

namespace race {

// Names of the events the derived figure is made of.
inline constexpr std::string_view kHookCheckStarted = "hook check started";
inline constexpr std::string_view kMarkerPrinted = "listener printed the marker";
// The start of the event that ends the hook check ("hook check ended (...)").
inline constexpr std::string_view kHookCheckEnded = "hook check ended";
// The start of the event that says why the listener's output stopped being
// read (collector_end_event()).
inline constexpr std::string_view kListenerOutputEnded = "listener's output";
// A held stress trial's: the listener's tree was frozen, and thawed again.
inline constexpr std::string_view kListenerFrozen = "listener frozen";
inline constexpr std::string_view kListenerThawed = "listener thawed";
// The start of the event of a bounded wait that stalls of the program's
// platform extended ("stall: registration wait +801.2 ms").
inline constexpr std::string_view kStallExtended = "stall: ";

// A duration as the timeline shows times: "801.2 ms", rounded to the tenth.
std::string milliseconds_text(std::chrono::nanoseconds duration);

// The event of a bounded wait named `wait` that stalls extended by
// `extension`: "stall: registration wait +801.2 ms".
std::string stall_extension_event(std::string_view wait, std::chrono::nanoseconds extension);

// A thread-safe list of timed events, counted from its start.
class EventLog {
 public:
  using Clock = std::chrono::steady_clock;

  // Times count from `start`.
  explicit EventLog(Clock::time_point start = Clock::now()) : start_(start) {}

  // Records `what` as having happened now.
  void record(std::string what) { record_at(Clock::now(), std::move(what)); }
  // Records `what` as having happened at `when`, which may lie before events
  // recorded earlier (a line's arrival, looked up afterwards).
  void record_at(Clock::time_point when, std::string what);

  // The events so far in order of time; events of one time in the order they
  // were recorded.
  [[nodiscard]] std::vector<runner::TimedEvent> events() const;

 private:
  Clock::time_point start_;
  mutable std::mutex mutex_;
  std::vector<runner::TimedEvent> events_;
};

// How much later the hook check started than the listener first printed the
// marker (negative: earlier), in the events' precision of tenths of a
// millisecond; absent when either event is missing.
std::optional<std::int64_t> hook_check_after_marker_tenths(
    const std::vector<runner::TimedEvent>& events);

// How much later the listener was thawed than the hook check started
// (negative: earlier), to the events' nanosecond; absent when either event
// is missing, as in a trial without a hold.
std::optional<std::chrono::nanoseconds> thaw_after_hook_check_start(
    const std::vector<runner::TimedEvent>& events);

// How long the hook check ran, from its start to its end; absent when either
// event is missing.
std::optional<std::chrono::nanoseconds> hook_check_duration(
    const std::vector<runner::TimedEvent>& events);

// The event of the collector's end, recorded at the time it stopped:
// "listener's output read to its end (53 bytes, 1 line)", "listener's
// output no longer read: line 1, from byte 0, is not UTF-8", or "listener's
// output no longer read: reading it failed after 53 bytes (<error>)".
std::string collector_end_event(const stream_collector::CollectorEnd& end);

// The closing line of the timeline: "hook check started 3.1 ms after the
// listener printed the marker" (or "before"); when the listener never
// printed it, or the hook check never started, that is said instead.
std::string timeline_summary(const std::vector<runner::TimedEvent>& events);

// On any end of the case, hands the log's timeline to the runner; when the
// case fails, also prints it (standard error, so that with capture off it
// goes out as the report goes). Make it before the case's other keepers, so
// that it goes last, after the failure report and what they print.
class TimelineKeeper {
 public:
  explicit TimelineKeeper(const EventLog& log);
  TimelineKeeper(const TimelineKeeper&) = delete;
  TimelineKeeper& operator=(const TimelineKeeper&) = delete;
  ~TimelineKeeper();

 private:
  const EventLog& log_;
  runner::UnwindWatch watch_;
};

// The section a failing case adds to its output: "\n---- timeline ----\n"
// and the timeline's text.
std::string timeline_section(const runner::CaseTimeline& timeline);

}  // namespace race
