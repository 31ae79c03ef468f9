// The race case's event log, the timeline rendered from its record, and its
// failure section.
#include "tests/stream_hook_race/timeline.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace race {

// Turns what a run recorded into the text and data that the runner carries. EventLog gathers
// events from several threads under one mutex and hands them back sorted. On destruction
// RecordKeeper joins that list with the schedule and any verdict into a TrialRecord, and
// render_timeline makes the lines, the closing line and the facts from it. The keeper refers to
// the log without owning it, so the log must outlive the keeper.
std::string milliseconds_text(std::chrono::nanoseconds duration) {
  return runner::tenths_text(runner::tenths_of_ms(duration)) + " ms";
}

std::string stall_extension_note(std::string_view wait, std::chrono::nanoseconds extension) {
  std::string out(" ");
  out += wait;
  out += " +";
  out += milliseconds_text(extension);
  return out;
}

// Stores the offset signed, so a `when` before the start gives a negative time. The list stays in
// recording order; only events() sorts.
void EventLog::record_at(Clock::time_point when, EventKind kind, std::string note) {
  const std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back({kind, when - start_, std::move(note)});
}

std::vector<Event> EventLog::events() const {
  std::vector<Event> out;
  {
    // The lock covers just the copy, so a recording thread does not wait for the sort.
    const std::lock_guard<std::mutex> lock(mutex_);
    out = events_;
  }
  // Stability keeps events of equal time in recording order, and TrialRecord::first needs the time
  // order to find the earliest.
  std::stable_sort(out.begin(), out.end(),
                   [](const Event& a, const Event& b) { return a.at < b.at; });
  return out;
}

std::string collector_end_note(const stream_collector::CollectorEnd& end) {
  using Why = stream_collector::CollectorEnd::Why;
  const auto counted = [](std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  switch (end.why) {
    case Why::end_of_input:
      return " read to its end (" + counted(end.offset, "byte", "bytes") + ", " +
             counted(end.line, "line", "lines") + ")";
    case Why::not_utf8:
      return " no longer read: line " + std::to_string(end.line) + ", from byte " +
             std::to_string(end.offset) + ", is not UTF-8";
    // Leaves the switch for the return below, which is the one text that needs the error.
    case Why::read_failed:
      break;
  }
  return " no longer read: reading it failed after " + counted(end.offset, "byte", "bytes") + " (" +
         (end.error ? end.error->render() : std::string("no error given")) + ")";
}

std::string timeline_summary(const TrialRecord& record) {
  const bool hook = record.first(EventKind::hook_check_started).has_value();
  const bool marker = record.first(EventKind::marker_printed).has_value();
  if (!hook && !marker) {
    return "the hook check never started and the marker never showed in the listener's output";
  }
  if (!hook) {
    return "the hook check never started";
  }
  if (!marker) {
    return "hook check started; the marker never showed in the listener's output";
  }
  // Both events are present by now, so the optional holds a value. A difference of -2613 tenths
  // reads "261.3 ms before"; zero counts as "after".
  const std::int64_t after = *record.hook_check_after_marker_tenths();
  return "hook check started " + runner::tenths_text(std::llabs(after)) + " ms" +
         (after >= 0 ? " after" : " before") + " the listener printed the marker";
}

runner::CaseTimeline render_timeline(const TrialRecord& record) {
  runner::CaseTimeline out;
  out.events.reserve(record.events.size());
  for (const Event& event : record.events) {
    out.events.push_back({event.at, event_line(event)});
  }
  out.summary = timeline_summary(record);
  // The facts are a copy because the keeper passes a temporary record.
  out.facts = std::make_shared<const TrialRecord>(record);
  return out;
}

std::string timeline_section(const runner::CaseTimeline& timeline) {
  return "\n---- timeline ----\n" + runner::timeline_text(timeline);
}

RecordKeeper::RecordKeeper(const EventLog& log, const Schedule& schedule)
    : log_(log), schedule_(schedule) {}

RecordKeeper::~RecordKeeper() {
  runner::CaseTimeline timeline = render_timeline(TrialRecord(schedule_, log_.events(), verdict_));
  // Printing comes before publishing, which moves the timeline away.
  if (watch_.unwinding()) {
    runner::print_err(timeline_section(timeline));
  }
  runner::publish_timeline(std::move(timeline));
}

}  // namespace race
