// The stream listener's output, gathered line by line on a background thread.
//
// `stream_output` is one growable UTF-8 text behind a lock that remembers a
// holder's failure, shared by reference counting between the test case and
// the collector thread. The collector reads the listener's standard output
// through an 8 KiB buffered reader (LineReader, line_reader.h, which also
// states the line rule), splits it into lines and appends each line with its
// "\n" during a single hold of the lock, so a snapshot never ends in a
// partial line. It never interprets the text. A line that is not valid
// UTF-8, or a failed read, ends the collection quietly: what was stored
// stays, nothing later is read.
//
// The lock is held for one line at a time, never while reading, and a line
// is appended as soon as it is whole, never kept back while the collector
// waits for more input.
//
// The text is a product::KeptText: whole in a plain run, within a bound in a
// stress trial, with the marker counted over every line stored either way.
// Why the collection ended, and where in the input, is kept as a typed value
// (CollectorEnd) for the case's timeline; the collector itself says nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>

#include "platform/error.h"
#include "platform/process.h"
#include "runner/runtime.h"
#include "support/product/kept_text.h"
#include "support/stream_collector/arrivals.h"
#include "support/stream_collector/line_reader.h"

namespace stream_collector {

// The shared text: the lines read so far, each followed by one "\n", kept
// whole or within a bound.
using StreamText = runner::PoisonMutex<product::KeptText>;
// One holder's reference to `stream_output`.
using StreamOutput = std::shared_ptr<StreamText>;

// A new, empty `stream_output` that keeps what `bound` says (all without
// one) and counts `marker` (nothing when empty); copy the pointer for a
// second holder.
StreamOutput make_stream_output(std::optional<product::KeepBound> bound = std::nullopt,
                                std::string marker = {});

// Why and where the collector stopped reading.
struct CollectorEnd {
  enum class Why {
    end_of_input,  // no process holds the pipe's writing end any more
    read_failed,   // a read of the pipe failed
    not_utf8,      // a line is not valid UTF-8
  };
  Why why = Why::end_of_input;
  // end_of_input: how many bytes the input had; otherwise where the line
  // that was being read, or was refused, begins in the input.
  std::uint64_t offset = 0;
  // end_of_input: how many lines the input had; not_utf8: the number of the
  // refused line, from 1; read_failed: the lines read before.
  std::uint64_t line = 0;
  // read_failed: the error of the read.
  std::optional<platform::Error> error;
  // When it stopped.
  std::chrono::steady_clock::time_point at;
};

// Where the collector leaves its CollectorEnd, for a reader on another
// thread; shared by the collector and the case.
class CollectorEndNote {
 public:
  void set(CollectorEnd end);
  // The end, once the collector has stopped reading.
  [[nodiscard]] std::optional<CollectorEnd> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<CollectorEnd> end_;
};

// Rung by the collector after each line it has stored, so that a reader of
// `stream_output` can wait for new text instead of looking again at fixed
// intervals. Shared by the collector and its readers.
class LineSignal {
 public:
  using Clock = std::chrono::steady_clock;

  // How many lines have been stored so far; take it before a snapshot and
  // wait past it, so that a line stored in between is not missed.
  [[nodiscard]] std::uint64_t stored() const;
  // Counts one more stored line and wakes every waiter.
  void ring();
  // Blocks until more than `seen` lines have been stored or `deadline` has
  // passed, whichever is first; returns the count then.
  std::uint64_t wait_past(std::uint64_t seen, Clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t stored_ = 0;
};

// Adapts a pipe's read end; the pipe is closed when the last copy of the
// returned function is destroyed.
ReadFn read_from(platform::Pipe pipe);

// The collector thread's body: reads `source` line by line and appends each
// line and "\n" to `output` until the input ends or a read fails; the lines
// already buffered are appended together, in order, up to the first one that
// is not valid UTF-8. A lock poisoned by another holder ends the thread with
// a failure, without appending. Releases the source (closing the pipe) and
// then its reference to `output` before it returns or fails. With
// `arrivals`, notes there when the stored lines arrived (arrivals.h); with
// `signal`, rings it once each line is in the text and the lock is free;
// with `end`, leaves there why and where it stopped reading before it
// releases the source (not when the lock failed).
void collect_stream_output(StreamOutput output, ReadFn source,
                           std::shared_ptr<ArrivalLog> arrivals = nullptr,
                           std::shared_ptr<LineSignal> signal = nullptr,
                           std::shared_ptr<CollectorEndNote> end = nullptr);

// Starts collect_stream_output on a new unnamed thread with default
// settings and returns its join handle; join() tells whether the thread ended
// by a failure. A thread that cannot be started fails the calling case at
// `loc`.
runner::JoinHandle start_collector(StreamOutput output, platform::Pipe listener_stdout,
                                   std::source_location loc = std::source_location::current());
runner::JoinHandle start_collector(StreamOutput output, ReadFn source,
                                   std::source_location loc = std::source_location::current());

// A copy of everything stored so far (of what was kept: the head and the
// tail within a bound), made while holding the lock. A lock poisoned by an
// earlier holder fails the calling case at `loc`.
std::string snapshot(const StreamOutput& output,
                     std::source_location loc = std::source_location::current());

// As snapshot(), but the kept text itself, with its marker count and what
// was left out.
product::KeptText kept_snapshot(const StreamOutput& output,
                                std::source_location loc = std::source_location::current());

// How often the marker is in what was stored so far, under the lock; fails
// as snapshot() does.
std::uint64_t markers_stored(const StreamOutput& output,
                             std::source_location loc = std::source_location::current());

}  // namespace stream_collector
