// The race case's event log, its derived figure and its failure section.
#include "tests/stream_hook_race/timeline.h"

#include <algorithm>
#include <cstdlib>

namespace race {

std::string milliseconds_text(std::chrono::nanoseconds duration) {
  return runner::tenths_text(runner::tenths_of_ms(duration)) + " ms";
}

std::string stall_extension_event(std::string_view wait, std::chrono::nanoseconds extension) {
  return std::string(kStallExtended) + std::string(wait) + " +" + milliseconds_text(extension);
}

void EventLog::record_at(Clock::time_point when, std::string what) {
  const std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back({when - start_, std::move(what)});
}

std::vector<runner::TimedEvent> EventLog::events() const {
  std::vector<runner::TimedEvent> out;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    out = events_;
  }
  std::stable_sort(
      out.begin(), out.end(),
      [](const runner::TimedEvent& a, const runner::TimedEvent& b) { return a.at < b.at; });
  return out;
}

namespace {

// The first event named `what`, if any.
const runner::TimedEvent* first(const std::vector<runner::TimedEvent>& events,
                                std::string_view what) {
  const auto found = std::find_if(events.begin(), events.end(),
                                  [what](const runner::TimedEvent& e) { return e.what == what; });
  return found == events.end() ? nullptr : &*found;
}

}  // namespace

std::optional<std::int64_t> hook_check_after_marker_tenths(
    const std::vector<runner::TimedEvent>& events) {
  const runner::TimedEvent* hook = first(events, kHookCheckStarted);
  const runner::TimedEvent* marker = first(events, kMarkerPrinted);
  if (hook == nullptr || marker == nullptr) {
    return std::nullopt;
  }
  // From the shown times, so that the figure agrees with the lines above it.
  return runner::tenths_of_ms(hook->at) - runner::tenths_of_ms(marker->at);
}

std::optional<std::chrono::nanoseconds> thaw_after_hook_check_start(
    const std::vector<runner::TimedEvent>& events) {
  const runner::TimedEvent* hook = first(events, kHookCheckStarted);
  const runner::TimedEvent* thaw = first(events, kListenerThawed);
  if (hook == nullptr || thaw == nullptr) {
    return std::nullopt;
  }
  return thaw->at - hook->at;
}

std::optional<std::chrono::nanoseconds> hook_check_duration(
    const std::vector<runner::TimedEvent>& events) {
  const runner::TimedEvent* started = first(events, kHookCheckStarted);
  const auto ended = std::find_if(events.begin(), events.end(), [](const runner::TimedEvent& e) {
    return e.what.starts_with(kHookCheckEnded);
  });
  if (started == nullptr || ended == events.end()) {
    return std::nullopt;
  }
  return ended->at - started->at;
}

std::string collector_end_event(const stream_collector::CollectorEnd& end) {
  using Why = stream_collector::CollectorEnd::Why;
  const auto counted = [](std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  const std::string what(kListenerOutputEnded);
  switch (end.why) {
    case Why::end_of_input:
      return what + " read to its end (" + counted(end.offset, "byte", "bytes") + ", " +
             counted(end.line, "line", "lines") + ")";
    case Why::not_utf8:
      return what + " no longer read: line " + std::to_string(end.line) + ", from byte " +
             std::to_string(end.offset) + ", is not UTF-8";
    case Why::read_failed:
      break;
  }
  return what + " no longer read: reading it failed after " + counted(end.offset, "byte", "bytes") +
         " (" + (end.error ? end.error->render() : std::string("no error given")) + ")";
}

std::string timeline_summary(const std::vector<runner::TimedEvent>& events) {
  const bool hook = first(events, kHookCheckStarted) != nullptr;
  const bool marker = first(events, kMarkerPrinted) != nullptr;
  if (!hook && !marker) {
    return "the hook check never started and the marker never showed in the listener's output";
  }
  if (!hook) {
    return "the hook check never started";
  }
  if (!marker) {
    return "hook check started; the marker never showed in the listener's output";
  }
  const std::int64_t after = *hook_check_after_marker_tenths(events);
  return "hook check started " + runner::tenths_text(std::llabs(after)) + " ms" +
         (after >= 0 ? " after" : " before") + " the listener printed the marker";
}

std::string timeline_section(const runner::CaseTimeline& timeline) {
  return "\n---- timeline ----\n" + runner::timeline_text(timeline);
}

TimelineKeeper::TimelineKeeper(const EventLog& log) : log_(log) {}

TimelineKeeper::~TimelineKeeper() {
  runner::CaseTimeline timeline;
  timeline.events = log_.events();
  timeline.summary = timeline_summary(timeline.events);
  if (watch_.unwinding()) {
    runner::print_err(timeline_section(timeline));
  }
  runner::publish_timeline(std::move(timeline));
}

}  // namespace race
