// The collector's line rule, its chunk-boundary handling, what it releases
// and when, snapshots under concurrent appends, and both sides of poisoning.
#include "support/stream_collector/stream_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/console.h"
#include "runner/check.h"

namespace {

using stream_collector::ReadFn;
using stream_collector::StreamOutput;

// An in-memory listener output, handed out at most `chunk` bytes per read,
// optionally failing once the data is used up instead of reporting its end.
struct Script {
  std::string data;
  std::size_t chunk = 1U << 20;
  bool fail_at_end = false;
};

struct ScriptState {
  Script script;
  std::size_t pos = 0;
  int reads_after_end = 0;
};

ReadFn scripted(Script script, std::shared_ptr<ScriptState>* watch = nullptr) {
  auto state = std::make_shared<ScriptState>();
  state->script = std::move(script);
  if (watch != nullptr) {
    *watch = state;
  }
  return [state](char* buf, std::size_t len) -> platform::Result<std::size_t> {
    const std::size_t left = state->script.data.size() - state->pos;
    if (left == 0) {
      ++state->reads_after_end;
      if (state->script.fail_at_end) {
        return platform::Error::custom(platform::ErrorKind::BrokenPipe, "scripted failure");
      }
      return std::size_t{0};
    }
    const std::size_t n = std::min({len, left, state->script.chunk});
    std::copy_n(state->script.data.data() + state->pos, n, buf);
    state->pos += n;
    return n;
  };
}

std::string collect(Script script) {
  StreamOutput output = stream_collector::make_stream_output();
  stream_collector::collect_stream_output(output, scripted(std::move(script)));
  return stream_collector::snapshot(output);
}

TEST(LineRule, StoredTextForEachKindOfInput) {
  const std::string long_line(20000, 'x');
  const std::string at_boundary(stream_collector::LineReader::kBufferSize - 1, 'b');
  struct Case {
    const char* label;
    std::string input;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"CRLF line ends", "A\r\nB\n", "A\nB\n"},
      {"last line without LF", "A", "A\n"},
      {"empty lines", "\n", "\n"},
      {"empty line between", "A\n\nB\n", "A\n\nB\n"},
      {"CR inside a line stays", "x\ry\n", "x\ry\n"},
      {"CR at the very end stays", "abc\r", "abc\r\n"},
      {"only one CR goes", "A\r\r\n", "A\r\n"},
      {"lone CRLF", "\r\n", "\n"},
      {"invalid UTF-8 on line 3 stops", "one\ntwo\n\xFFthree\nfour\n", "one\ntwo\n"},
      {"truncated character in the last line", "ok\n\xE6\x97", "ok\n"},
      {"encoded surrogate", "a\n\xED\xA0\x80\nb\n", "a\n"},
      {"multi-byte characters", "\xC3\xA9\r\n\xE6\x97\xA5\xF0\x9F\x98\x80\n",
       "\xC3\xA9\n\xE6\x97\xA5\xF0\x9F\x98\x80\n"},
      {"nothing", "", ""},
      {"line longer than the buffer", long_line + "\ny", long_line + "\ny\n"},
      {"buffered lines after a long one, then an invalid one",
       long_line + "\r\na\nb\n\xFF\nc\n", long_line + "\na\nb\n"},
      {"LF as the first byte of a refill", at_boundary + "\r\nnext\n", at_boundary + "\nnext\n"},
  };
  // One byte per read splits every CRLF and every multi-byte character; 7
  // splits them at varying places; the default hands out whole buffers.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    for (const Case& c : cases) {
      Script script;
      script.data = c.input;
      script.chunk = chunk;
      EXPECT_EQ(collect(script), c.stored) << c.label << ", chunk " << chunk;
    }
  }
}

TEST(LineRule, ReadErrorEndsQuietlyAndIsNotRetried) {
  std::shared_ptr<ScriptState> state;
  Script script;
  script.data = "A\nB";  // "B" is unfinished when the read fails
  script.fail_at_end = true;
  script.chunk = 2;
  StreamOutput output = stream_collector::make_stream_output();
  stream_collector::collect_stream_output(output, scripted(script, &state));
  EXPECT_EQ(stream_collector::snapshot(output), "A\n");
  EXPECT_EQ(state->reads_after_end, 1);
}

// Why the collector stopped, and where: the end of the input with its size
// and lines, a line that is not UTF-8 with its number and the offset where
// it begins (CRs and line feeds of the lines before count), or a failed read
// with what was read into lines before it; the same however the reads split
// the input.
TEST(CollectorEnd, SaysWhyAndWhereTheReadingStopped) {
  using Why = stream_collector::CollectorEnd::Why;
  const std::string long_line(20000, 'x');
  struct Case {
    const char* label;
    std::string input;
    bool fail_at_end;
    Why why;
    std::uint64_t offset;
    std::uint64_t line;
  };
  const std::vector<Case> cases = {
      {"nothing", "", false, Why::end_of_input, 0, 0},
      {"CRLF lines", "A\r\nB\n", false, Why::end_of_input, 5, 2},
      {"a last line without LF", "abc", false, Why::end_of_input, 3, 1},
      {"invalid UTF-8 on line 3", "one\r\ntwo\n\xFFthree\nfour\n", false, Why::not_utf8, 9,
       3},
      {"invalid first line", "\xFF" "racesender: x\n", false, Why::not_utf8, 0, 1},
      {"truncated character in the last line", "ok\n\xE6\x97", false, Why::not_utf8, 3, 2},
      {"after a line longer than the buffer", long_line + "\r\na\nb\n\xFF\nc\n", false,
       Why::not_utf8, 20006, 4},
      {"a read fails in a line", "A\nB", true, Why::read_failed, 2, 1},
      {"a read fails between lines", "A\nB\n", true, Why::read_failed, 4, 2},
  };
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + ", chunk " + std::to_string(chunk));
      Script script;
      script.data = c.input;
      script.chunk = chunk;
      script.fail_at_end = c.fail_at_end;
      const auto note = std::make_shared<stream_collector::CollectorEndNote>();
      const auto before = std::chrono::steady_clock::now();
      stream_collector::collect_stream_output(stream_collector::make_stream_output(),
                                              scripted(script), nullptr, nullptr, note);
      const std::optional<stream_collector::CollectorEnd> end = note->get();
      ASSERT_TRUE(end.has_value());
      EXPECT_EQ(end->why, c.why);
      EXPECT_EQ(end->offset, c.offset);
      EXPECT_EQ(end->line, c.line);
      EXPECT_EQ(end->error.has_value(), c.why == Why::read_failed);
      EXPECT_GE(end->at, before);
      EXPECT_LE(end->at, std::chrono::steady_clock::now());
    }
  }
}

// Within a bound the collector keeps the head and the tail of the lines and
// counts every marker, also in the lines left out; the lines that hold one
// are noted where they begin in the stored text.
TEST(Collector, WithinABoundCountsEveryMarkerInTheLinesItStores) {
  std::string input;
  std::vector<std::uint64_t> marker_lines;
  std::uint64_t stored = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string line =
        i % 50 == 7 ? "line " + std::to_string(i) + " MARK and MARK" : "line " + std::to_string(i);
    if (i % 50 == 7) {
      marker_lines.push_back(stored);
    }
    input += line + (i % 2 == 0 ? "\r\n" : "\n");
    stored += line.size() + 1;
  }
  for (const std::size_t chunk : {std::size_t{3}, std::size_t{1} << 20}) {
    Script script;
    script.data = input;
    script.chunk = chunk;
    StreamOutput output = stream_collector::make_stream_output(product::KeepBound{256, 256}, "MARK");
    stream_collector::collect_stream_output(output, scripted(script));
    const product::KeptText kept = stream_collector::kept_snapshot(output);
    EXPECT_EQ(kept.size(), stored) << chunk;
    EXPECT_EQ(kept.marker_count(), 200U) << chunk;
    EXPECT_EQ(stream_collector::markers_stored(output), 200U) << chunk;
    EXPECT_EQ(kept.marker_lines(), marker_lines) << chunk;
    EXPECT_EQ(kept.head().substr(0, 14), "line 0\nline 1\n") << chunk;
    EXPECT_TRUE(kept.tail().ends_with("line 4998\nline 4999\n")) << chunk;
    EXPECT_EQ(kept.head().size() + kept.tail().size(), 512U) << chunk;
  }
}

// One line far longer than any bound, made as it is read and never held
// whole: "before\n", then `length` bytes of the repeated `filler` with the
// marker written over it at each of `marks`, then `end` and "after\n".
struct LongLine {
  std::uint64_t length = 0;
  std::string filler;
  std::vector<std::uint64_t> marks;
  std::string end = "\n";
};

ReadFn long_line_source(const LongLine& line, const std::string& marker, std::size_t chunk) {
  struct State {
    LongLine line;
    std::string marker;
    std::string prefix = "before\n";
    std::string suffix;
    std::uint64_t pos = 0;
    std::size_t chunk = 0;
  };
  auto state = std::make_shared<State>();
  state->line = line;
  state->marker = marker;
  state->suffix = line.end + "after\n";
  state->chunk = chunk;
  return [state](char* buf, std::size_t len) -> platform::Result<std::size_t> {
    const std::uint64_t total = state->prefix.size() + state->line.length + state->suffix.size();
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>({len, state->chunk, total - state->pos}));
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t at = state->pos + i;
      const std::uint64_t in_line = at - state->prefix.size();
      char byte = 0;
      if (at < state->prefix.size()) {
        byte = state->prefix[at];
      } else if (in_line < state->line.length) {
        byte = state->line.filler[in_line % state->line.filler.size()];
        for (const std::uint64_t mark : state->line.marks) {
          if (in_line >= mark && in_line < mark + state->marker.size()) {
            byte = state->marker[in_line - mark];
          }
        }
      } else {
        byte = state->suffix[in_line - state->line.length];
      }
      buf[i] = byte;
    }
    state->pos += n;
    return n;
  };
}

// In a stress trial a line of any length costs no more than the bound:
// what the text keeps stays within it, the marker is counted wherever it
// falls (in the middle, across a read's edge, across the cuts of the head
// and the tail), the line is noted where it begins, the lines around it are
// stored, and a character split by a read or a cut is no UTF-8 error.
TEST(Collector, AnEndlessLineIsKeptWithinTheBoundAndItsMarkersCounted) {
  // Its length, the marker's and every mark's place are multiples of three,
  // so that the marker replaces whole characters of the filler.
  const std::string marker = "RACE_TOKEN_1";
  const product::KeepBound bound = product::kStressKeepBound;
  const std::uint64_t length = 3 * (5ULL << 20);
  auto whole = [](std::uint64_t at) { return at - at % 3; };
  LongLine line;
  line.length = length;
  // Three bytes, so that reads of 8 KiB split characters everywhere.
  line.filler = "\xe2\x82\xac";
  line.marks = {
      // Straddling the head's cut, the first reads' edge, the middle, the
      // line's and the text's tail cut, and right at the line's end.
      whole(bound.head - 5),
      whole(8192 - 7 - 5),
      whole(length / 2),
      whole(length - bound.tail - 5),
      whole(length - bound.tail + 5),
      length - marker.size(),
  };
  line.end = "\r\n";
  for (const std::size_t chunk : {std::size_t{8192}, std::size_t{5000}}) {
    SCOPED_TRACE("reads of " + std::to_string(chunk));
    const auto end = std::make_shared<stream_collector::CollectorEndNote>();
    StreamOutput output = stream_collector::make_stream_output(bound, marker);
    stream_collector::collect_stream_output(output, long_line_source(line, marker, chunk), nullptr,
                                            nullptr, end);
    const product::KeptText kept = stream_collector::kept_snapshot(output);
    ASSERT_TRUE(end->get().has_value());
    EXPECT_EQ(end->get()->why, stream_collector::CollectorEnd::Why::end_of_input);
    EXPECT_EQ(end->get()->line, 3U);
    EXPECT_EQ(kept.size(), 7 + length + 1 + 6);
    EXPECT_EQ(kept.marker_count(), line.marks.size());
    EXPECT_EQ(kept.marker_lines(), std::vector<std::uint64_t>{7});
    EXPECT_LE(kept.held(), bound.head + 3 * bound.tail + 6 + marker.size());
    EXPECT_TRUE(kept.head().starts_with("before\n\xe2\x82\xac"));
    EXPECT_TRUE(kept.tail().ends_with(marker + "\nafter\n"));
    EXPECT_LE(kept.head().size(), bound.head);
    EXPECT_LE(kept.tail().size(), bound.tail);
    EXPECT_EQ(kept.left_out(), kept.size() - kept.head().size() - kept.tail().size());
  }
}

// A long line that is not UTF-8 anywhere in it is refused as a short one
// is: nothing of it is stored, the note says where it began, and nothing
// after it is read; a long line whose only fault is an unfinished last
// character is refused too.
TEST(Collector, AnEndlessLineThatIsNotUtf8IsRefusedWhole) {
  const std::string marker = "MARK";
  LongLine bad;
  bad.length = 3ULL << 20;
  bad.filler = "abc\xc3\xa9";
  bad.marks = {1ULL << 20};
  LongLine unfinished = bad;
  unfinished.marks = {};
  unfinished.end = "\xc3\n";
  for (const auto& [label, line, fault] :
       {std::tuple{"an invalid byte in the middle", bad, std::string("\xff")},
        std::tuple{"an unfinished last character", unfinished, std::string()}}) {
    SCOPED_TRACE(label);
    const auto end = std::make_shared<stream_collector::CollectorEndNote>();
    StreamOutput output = stream_collector::make_stream_output(product::kStressKeepBound,
                                                               fault.empty() ? marker : fault);
    stream_collector::collect_stream_output(
        output, long_line_source(line, fault.empty() ? marker : fault, 8192), nullptr, nullptr,
        end);
    ASSERT_TRUE(end->get().has_value());
    EXPECT_EQ(end->get()->why, stream_collector::CollectorEnd::Why::not_utf8);
    EXPECT_EQ(end->get()->offset, 7U);
    EXPECT_EQ(end->get()->line, 2U);
    EXPECT_EQ(stream_collector::snapshot(output), "before\n");
    EXPECT_EQ(stream_collector::markers_stored(output), 0U);
  }
}

TEST(LineRule, NothingIsReadAfterAnInvalidLine) {
  std::shared_ptr<ScriptState> state;
  Script script;
  script.data = "good\n\xC0\x80\nlater\n";
  script.chunk = 1;
  StreamOutput output = stream_collector::make_stream_output();
  stream_collector::collect_stream_output(output, scripted(script, &state));
  EXPECT_EQ(stream_collector::snapshot(output), "good\n");
  EXPECT_EQ(state->pos, std::string("good\n\xC0\x80\n").size());
}

TEST(LineRule, EveryWholeLineIsStoredBeforeTheNextRead) {
  // Lines that one read brings in are stored together, but none may wait
  // for the next read: the listener may print nothing more for a long time.
  // The source looks at the stored text each time it is asked for more,
  // which also needs the lock to be free while the collector reads.
  struct Case {
    std::vector<std::string> reads;
    // What must be stored when read i+1 is asked for; the last entry is
    // what is stored at the end.
    std::vector<std::string> stored;
  };
  const std::vector<Case> cases = {
      {{"a\nb\nc\n", "d\n"}, {"", "a\nb\nc\n", "a\nb\nc\nd\n"}},
      {{"a\nb", "\nc"}, {"", "a\n", "a\nb\n", "a\nb\nc\n"}},
      {{"a\r", "\nb\r\n\n"}, {"", "", "a\nb\n\n", "a\nb\n\n"}},
      {{"ok\nfine\n\xFF\nnever\n", "lost\n"}, {"", "ok\nfine\n"}},
  };
  for (const Case& c : cases) {
    StreamOutput output = stream_collector::make_stream_output();
    auto seen = std::make_shared<std::vector<std::string>>();
    auto reads = std::make_shared<std::vector<std::string>>(c.reads);
    std::weak_ptr<stream_collector::StreamText> weak = output;
    ReadFn source = [seen, reads, weak](char* buf, std::size_t len) -> platform::Result<std::size_t> {
      seen->push_back(stream_collector::snapshot(weak.lock()));
      if (seen->size() > reads->size()) {
        return std::size_t{0};
      }
      const std::string& piece = (*reads)[seen->size() - 1];
      EXPECT_LE(piece.size(), len);
      std::copy_n(piece.data(), piece.size(), buf);
      return piece.size();
    };
    stream_collector::collect_stream_output(output, std::move(source));
    seen->push_back(stream_collector::snapshot(output));
    const std::string label = testing::PrintToString(c.reads);
    // After an invalid line nothing more is read: the source saw only the
    // reads before it, then the stored text is as it was.
    ASSERT_GE(seen->size(), c.stored.size()) << label;
    for (std::size_t i = 0; i + 1 < c.stored.size(); ++i) {
      EXPECT_EQ((*seen)[i], c.stored[i]) << label << ", before read " << i + 1;
    }
    EXPECT_EQ(seen->back(), c.stored.back()) << label << ", at the end";
    if (c.stored.size() == 2) {
      EXPECT_EQ(seen->size(), 2U) << label << ": read again after an invalid line";
    }
  }
}

// Records, when the source is destroyed, how many holders `stream_output`
// still had.
struct ReleaseProbe {
  std::weak_ptr<stream_collector::StreamText> output;
  std::shared_ptr<long> holders_at_release = std::make_shared<long>(-1);
};

ReadFn probed_source(std::string data, const ReleaseProbe& probe) {
  struct Guard {
    ReleaseProbe probe;
    ~Guard() { *probe.holders_at_release = probe.output.use_count(); }
  };
  auto guard = std::make_shared<Guard>();
  guard->probe = probe;
  Script script;
  script.data = std::move(data);
  return [guard, read = scripted(script)](char* buf, std::size_t len) { return read(buf, len); };
}

TEST(Collector, ReleasesTheSourceThenItsReferenceBeforeTheThreadEnds) {
  StreamOutput output = stream_collector::make_stream_output();
  ReleaseProbe probe{output};
  runner::JoinHandle handle =
      stream_collector::start_collector(output, probed_source("line\n", probe));
  EXPECT_FALSE(handle.join());
  // The source went while the collector still held its reference ...
  EXPECT_EQ(*probe.holders_at_release, 2);
  // ... and the reference went before join returned.
  EXPECT_EQ(output.use_count(), 1);
  EXPECT_EQ(stream_collector::snapshot(output), "line\n");
}

TEST(Collector, ReadsAPipeToItsEndAndClosesItAfterAnInvalidLine) {
  // As at process start: a write to a closed pipe must fail, not kill.
  platform::console::init();
  {
    auto pipe = platform::create_pipe();
    ASSERT_TRUE(pipe.ok()) << pipe.error().render();
    StreamOutput output = stream_collector::make_stream_output();
    runner::JoinHandle handle =
        stream_collector::start_collector(output, std::move(pipe.value().read_end));
    ASSERT_TRUE(pipe.value().write_end.write_all("hello\r\nwor").ok());
    ASSERT_TRUE(pipe.value().write_end.write_all("ld").ok());
    pipe.value().write_end.close();
    EXPECT_FALSE(handle.join());
    EXPECT_EQ(stream_collector::snapshot(output), "hello\nworld\n");
  }
  {
    auto pipe = platform::create_pipe();
    ASSERT_TRUE(pipe.ok()) << pipe.error().render();
    StreamOutput output = stream_collector::make_stream_output();
    runner::JoinHandle handle =
        stream_collector::start_collector(output, std::move(pipe.value().read_end));
    ASSERT_TRUE(pipe.value().write_end.write_all("kept\n\xFF\n").ok());
    EXPECT_FALSE(handle.join());
    EXPECT_EQ(stream_collector::snapshot(output), "kept\n");
    // The collector closed its end: a listener writing more is told so.
    auto late = pipe.value().write_end.write_all("more\n");
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().kind(), platform::ErrorKind::BrokenPipe) << late.error().render();
  }
}

TEST(Collector, SnapshotsNeverEndInAPartialLine) {
  constexpr int kLines = 2000;
  std::string data;
  for (int i = 0; i < kLines; ++i) {
    data += "line " + std::to_string(i) + (i % 2 == 0 ? "\r\n" : "\n");
  }
  std::string expected;
  for (int i = 0; i < kLines; ++i) {
    expected += "line " + std::to_string(i) + "\n";
  }
  Script script;
  script.data = data;
  script.chunk = 3;  // many appends, with lines split across reads
  StreamOutput output = stream_collector::make_stream_output();
  runner::JoinHandle handle = stream_collector::start_collector(output, scripted(script));
  std::string last;
  int bad = 0;
  while (last.size() < expected.size()) {
    std::string now = stream_collector::snapshot(output);
    if ((!now.empty() && now.back() != '\n') || expected.compare(0, now.size(), now) != 0 ||
        now.size() < last.size()) {
      ++bad;
      break;
    }
    last = std::move(now);
  }
  EXPECT_EQ(bad, 0) << "snapshot: " << last.substr(last.size() > 40 ? last.size() - 40 : 0);
  EXPECT_FALSE(handle.join());
  EXPECT_EQ(stream_collector::snapshot(output), expected);
}

// Poisons `output`'s lock: a holder fails while holding it.
void poison(const StreamOutput& output) {
  runner::JoinHandle holder = runner::spawn([output] {
    auto guard = runner::unwrap_ok(output->lock());
    runner::fail("holder failed");
  });
  ASSERT_TRUE(holder.join());
  ASSERT_TRUE(output->is_poisoned());
}

class PoisonTest : public testing::Test {
 protected:
  void SetUp() override { runner::set_thread_capture(capture_); }
  void TearDown() override { runner::set_thread_capture(nullptr); }
  std::shared_ptr<runner::Capture> capture_ = std::make_shared<runner::Capture>();
};

const std::string kPoisonedUnwrap =
    std::string(runner::kUnwrapText) + ": poisoned lock: another thread failed while holding it\n";

TEST_F(PoisonTest, CollectorSideEndsTheThreadWithAFailure) {
  StreamOutput output = stream_collector::make_stream_output();
  poison(output);
  ReleaseProbe probe{output};
  runner::JoinHandle handle =
      stream_collector::start_collector(output, probed_source("A\nB\n", probe));
  EXPECT_TRUE(handle.join());
  const std::string report = capture_->contents();
  EXPECT_NE(report.find("\nthread '<unnamed>' ("), std::string::npos) << report;
  EXPECT_NE(report.find(":\n" + kPoisonedUnwrap), std::string::npos) << report;
  // Released in the same order as on a normal end.
  EXPECT_EQ(*probe.holders_at_release, 2);
  EXPECT_EQ(output.use_count(), 1);
}

TEST_F(PoisonTest, SnapshotSideFailsTheCaller) {
  StreamOutput output = stream_collector::make_stream_output();
  poison(output);
  bool returned = false;
  runner::JoinHandle scenario = runner::spawn_named("scenario", [output, &returned] {
    (void)stream_collector::snapshot(output);
    returned = true;
  });
  EXPECT_TRUE(scenario.join());
  EXPECT_FALSE(returned);
  const std::string report = capture_->contents();
  EXPECT_NE(report.find("\nthread 'scenario' ("), std::string::npos) << report;
  EXPECT_NE(report.find(":\n" + kPoisonedUnwrap), std::string::npos) << report;
}

}  // namespace

namespace {

using Clock = stream_collector::ArrivalLog::Clock;

// Hands out `chunks` one per read, a millisecond apart (more than the log's
// merge distance), and notes when it returned each.
ReadFn timed_chunks(std::vector<std::string> chunks, std::vector<Clock::time_point>* returned) {
  auto next = std::make_shared<std::size_t>(0);
  return [chunks = std::move(chunks), next, returned](
             char* buf, std::size_t len) -> platform::Result<std::size_t> {
    if (*next == chunks.size()) {
      return std::size_t{0};
    }
    if (*next > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string& chunk = chunks[(*next)++];
    EXPECT_LE(chunk.size(), len);
    std::copy(chunk.begin(), chunk.end(), buf);
    returned->push_back(Clock::now());
    return chunk.size();
  };
}

// Each stored line takes the time of the read that completed it: the lines
// one read brought in whole share it, a line split over two reads takes the
// second's, and the time is taken after the read returned.
TEST(Arrivals, EachLineTakesTheTimeOfTheReadThatCompletedIt) {
  std::vector<Clock::time_point> returned;
  StreamOutput output = stream_collector::make_stream_output();
  auto arrivals = std::make_shared<stream_collector::ArrivalLog>();
  stream_collector::collect_stream_output(
      output, timed_chunks({"a\nb\npar", "tial\n", "\n\nlast"}, &returned), arrivals);
  const std::string text = stream_collector::snapshot(output);
  ASSERT_EQ(text, "a\nb\npartial\n\n\nlast\n");
  ASSERT_EQ(returned.size(), 3U);
  struct Row {
    const char* line;
    std::size_t offset;
    std::size_t read;  // the read that completed it
  };
  // "last" is completed by the read that reports the end, after the third.
  for (const Row& row :
       {Row{"a", 0, 0}, Row{"b", 2, 0}, Row{"partial", 4, 1}, Row{"", 12, 2}, Row{"", 13, 2}}) {
    const auto at = arrivals->arrival_of(row.offset);
    ASSERT_TRUE(at.has_value()) << row.line;
    EXPECT_GE(*at, returned[row.read]) << row.offset;
    if (row.read + 1 < returned.size()) {
      EXPECT_LT(*at, returned[row.read + 1]) << row.offset;
    }
  }
  // The end's read comes at once after the third: merged into its entry or,
  // on a slow pass, an entry of its own.
  const auto last = arrivals->arrival_of(14);
  ASSERT_TRUE(last.has_value());
  EXPECT_GE(*last, returned[2]);
  EXPECT_GE(arrivals->size(), 3U);
  EXPECT_LE(arrivals->size(), 4U);
}

// A listener printing nothing but line feeds: at most one entry per read,
// however many lines each read completes.
TEST(Arrivals, AtMostOneEntryPerRead) {
  std::shared_ptr<ScriptState> state;
  StreamOutput output = stream_collector::make_stream_output();
  auto arrivals = std::make_shared<stream_collector::ArrivalLog>();
  const std::size_t lines = 4U << 20;
  stream_collector::collect_stream_output(
      output, scripted({std::string(lines, '\n'), 8192}, &state), arrivals);
  EXPECT_EQ(stream_collector::snapshot(output).size(), lines);
  EXPECT_GE(arrivals->size(), 1U);
  EXPECT_LE(arrivals->size(), lines / 8192);
  EXPECT_TRUE(arrivals->arrival_of(lines - 1).has_value());
}

TEST(Arrivals, WithoutALogTheCollectorStoresAsBefore) {
  std::vector<Clock::time_point> returned;
  StreamOutput output = stream_collector::make_stream_output();
  stream_collector::collect_stream_output(output, timed_chunks({"a\n", "b\n"}, &returned));
  EXPECT_EQ(stream_collector::snapshot(output), "a\nb\n");
}

}  // namespace

namespace {

// A reader waiting on the signal wakes once a line is stored, and the line
// is in the text by then; a line stored between the count and the wait is
// not missed; with nothing stored the wait ends at its deadline.
TEST(LineSignal, WakesAWaiterOnlyOnceTheLineIsInTheText) {
  platform::console::init();
  auto pipe = platform::create_pipe();
  ASSERT_TRUE(pipe.ok()) << pipe.error().render();
  StreamOutput output = stream_collector::make_stream_output();
  auto signal = std::make_shared<stream_collector::LineSignal>();
  runner::JoinHandle handle = runner::spawn(
      [output, signal, source = stream_collector::read_from(std::move(pipe.value().read_end))] {
        stream_collector::collect_stream_output(output, source, nullptr, signal);
      });
  const auto far = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  // A partial line rings nothing; its end does.
  std::uint64_t seen = signal->stored();
  EXPECT_EQ(seen, 0U);
  ASSERT_TRUE(pipe.value().write_end.write_all("fir").ok());
  ASSERT_TRUE(pipe.value().write_end.write_all("st\n").ok());
  seen = signal->wait_past(seen, far);
  EXPECT_EQ(seen, 1U);
  EXPECT_EQ(stream_collector::snapshot(output), "first\n");

  // Two lines in one write: one ring for each of them.
  ASSERT_TRUE(pipe.value().write_end.write_all("second\nthird\n").ok());
  while (seen < 3) {
    seen = signal->wait_past(seen, far);
  }
  EXPECT_EQ(seen, 3U);
  EXPECT_EQ(stream_collector::snapshot(output), "first\nsecond\nthird\n");

  // Stored before the wait began: the wait returns at once.
  const std::uint64_t before = signal->stored();
  ASSERT_TRUE(pipe.value().write_end.write_all("fourth\n").ok());
  pipe.value().write_end.close();
  EXPECT_FALSE(handle.join());
  EXPECT_EQ(signal->wait_past(before, far), before + 1);

  // Nothing more comes: the wait ends at its deadline with the same count.
  const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  EXPECT_EQ(signal->wait_past(before + 1, soon), before + 1);
  EXPECT_GE(std::chrono::steady_clock::now(), soon);
}

}  // namespace
