// The race case's timeline: what happened when, in milliseconds since the
// case started, so that a failed exactly-once check can be read as an
// order of events (did the hook check look before or after the listener
// printed the marker?).
//
// EventLog is the recorder: the case's thread and the collector thread both
// record typed events (trial_record.h) into it. The timeline's rendering
// from the run's record, its closing line, and the section that a failing
// case prints are here too; the runner only carries the rendered events.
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
#include "tests/stream_hook_race/trial_record.h"

namespace race {

// A duration as the timeline shows times: "801.2 ms", rounded to the tenth.
std::string milliseconds_text(std::chrono::nanoseconds duration);

// The note of the stall event of a bounded wait named `wait` that stalls
// extended by `extension`, which reads "stall: registration wait +801.2 ms".
std::string stall_extension_note(std::string_view wait, std::chrono::nanoseconds extension);

// A thread-safe list of timed events, counted from its start.
class EventLog {
 public:
  using Clock = std::chrono::steady_clock;

  // Times count from `start`.
  explicit EventLog(Clock::time_point start = Clock::now()) : start_(start) {}

  // Records an event of `kind` as having happened now.
  void record(EventKind kind, std::string note = {}) {
    record_at(Clock::now(), kind, std::move(note));
  }
  // Records an event of `kind` as having happened at `when`, which may lie
  // before events recorded earlier (a line's arrival, looked up afterwards).
  void record_at(Clock::time_point when, EventKind kind, std::string note = {});

  // The events so far in order of time; events of one time in the order they
  // were recorded.
  [[nodiscard]] std::vector<Event> events() const;

 private:
  Clock::time_point start_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// The note of the collector's end event, recorded at the time it stopped:
// the line reads "listener's output read to its end (53 bytes, 1 line)",
// "listener's output no longer read: line 1, from byte 0, is not UTF-8", or
// "listener's output no longer read: reading it failed after 53 bytes
// (<error>)".
std::string collector_end_note(const stream_collector::CollectorEnd& end);

// The closing line of the timeline: "hook check started 3.1 ms after the
// listener printed the marker" (or "before"); when the listener never
// printed it, or the hook check never started, that is said instead.
std::string timeline_summary(const TrialRecord& record);

// The timeline the runner carries: a line per event, the closing line, and a
// copy of `record` as its facts.
runner::CaseTimeline render_timeline(const TrialRecord& record);

// On any end of the case, makes the run's record from the log, the
// schedule and the verdict if one was given, and hands its timeline to the
// runner; when the case fails, also prints the timeline (standard error, so
// that with capture off it goes out as the report goes). Make it before the
// case's other keepers, so that it goes last, after the failure report and
// what they print.
class RecordKeeper {
 public:
  RecordKeeper(const EventLog& log, const Schedule& schedule);
  RecordKeeper(const RecordKeeper&) = delete;
  RecordKeeper& operator=(const RecordKeeper&) = delete;
  ~RecordKeeper();

  // Once the marker has been counted.
  void judge(Verdict verdict) { verdict_ = verdict; }

 private:
  const EventLog& log_;
  Schedule schedule_;
  std::optional<Verdict> verdict_;
  runner::UnwindWatch watch_;
};

// The section a failing case adds to its output: "\n---- timeline ----\n"
// and the timeline's text.
std::string timeline_section(const runner::CaseTimeline& timeline);

}  // namespace race
