// Fuzz target for the collector's line splitter. The input is a short header
// and the stream: the header picks the sizes of the reads the source hands
// out (so that line ends, carriage returns and characters fall across buffer
// refills), whether the stream ends in a read error instead of its end, and
// whether lines are taken as views or as owned strings. What the reader
// yields is held against a plain split of the whole stream written here,
// and against the stream itself byte by byte.
//
// Header: byte 0 = flags (bits 0-2: number of read sizes, bit 3: fail at the
// end, bit 4: owned lines), then two bytes per read size (little endian,
// taken modulo 3 * 8192, plus 1); the read sizes are used in turn.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/reference_utf8.h"
#include "support/stream_collector/line_reader.h"

namespace {

using stream_collector::LineReader;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_line_reader: %s\n", what);
  std::abort();
}

// The line rule applied to the whole stream at once: every line, whether it
// ended in a line feed, and whether it is valid UTF-8.
struct RefLine {
  std::string text;
  bool ended;
  bool valid;
};

std::vector<RefLine> reference_split(std::string_view stream) {
  std::vector<RefLine> lines;
  std::size_t start = 0;
  while (start < stream.size()) {
    const std::size_t lf = stream.find('\n', start);
    RefLine line;
    if (lf == std::string_view::npos) {
      line.text = std::string(stream.substr(start));
      line.ended = false;
      start = stream.size();
    } else {
      line.text = std::string(stream.substr(start, lf - start));
      if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
      line.ended = true;
      start = lf + 1;
    }
    line.valid = fuzz::reference_valid_utf8(line.text);
    lines.push_back(std::move(line));
  }
  return lines;
}

struct Source {
  std::string_view stream;
  std::vector<std::size_t> sizes;
  bool fail_at_end = false;
  std::size_t pos = 0;
  std::size_t turn = 0;
  std::size_t reads = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t count = flags & 7U;
  if (size < 1 + 2 * count) return 0;
  Source source;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t raw = data[1 + 2 * i] | (static_cast<std::size_t>(data[2 + 2 * i]) << 8);
    source.sizes.push_back(raw % (3 * LineReader::kBufferSize) + 1);
  }
  if (source.sizes.empty()) source.sizes.push_back(LineReader::kBufferSize);
  source.fail_at_end = (flags & 8U) != 0;
  const bool owned = (flags & 16U) != 0;
  source.stream = std::string_view(reinterpret_cast<const char*>(data) + 1 + 2 * count,
                                   size - 1 - 2 * count);

  LineReader reader([&source](char* buf, std::size_t len) -> platform::Result<std::size_t> {
    if (len == 0 || len > LineReader::kBufferSize) fail("a read asked for a length outside the buffer");
    ++source.reads;
    const std::size_t left = source.stream.size() - source.pos;
    if (left == 0) {
      if (source.fail_at_end) {
        return platform::Error::custom(platform::ErrorKind::BrokenPipe, "fuzzed failure");
      }
      return std::size_t{0};
    }
    std::size_t n = source.sizes[source.turn++ % source.sizes.size()];
    if (n > len) n = len;
    if (n > left) n = left;
    // Writing the whole of `len` shows (under ASan) a buffer shorter than
    // it claims; only `n` bytes count.
    std::memset(buf, 0x5A, len);
    std::memcpy(buf, source.stream.data() + source.pos, n);
    source.pos += n;
    return n;
  });

  const std::vector<RefLine> expected = reference_split(source.stream);
  std::size_t at = 0;  // where the next line starts in the stream
  for (std::size_t index = 0;; ++index) {
    const bool buffered = reader.has_buffered_line();
    const std::size_t reads_before = source.reads;
    std::optional<std::string> line;
    std::optional<platform::Error> error;
    if (owned) {
      auto got = reader.next_line();
      if (got) {
        line = std::move(got).value();
      } else {
        error = std::move(got).error();
      }
    } else {
      auto got = reader.next_line_view();
      if (got) {
        if (got.value()) line = std::string(*got.value());
      } else {
        error = std::move(got).error();
      }
    }
    if (buffered && source.reads != reads_before) fail("read although a whole line was buffered");
    if (buffered && !error && !line) fail("end of input although a whole line was buffered");

    // The expected outcome of this call.
    const bool have_ref = index < expected.size();
    const bool fails_first = source.fail_at_end && (!have_ref || !expected[index].ended);
    if (fails_first) {
      // The source fails before this line could be finished.
      if (!error || error->kind() != platform::ErrorKind::BrokenPipe) {
        fail("a failing read was not passed on");
      }
      break;
    }
    if (!have_ref) {
      if (error) fail("an error after the last line");
      if (line) fail("a line after the last one");
      if (at != source.stream.size()) fail("the end came before the whole stream was split");
      break;
    }
    const RefLine& ref = expected[index];
    if (!ref.valid) {
      if (!error || error->kind() != platform::ErrorKind::InvalidData) {
        fail("an invalid line was not reported as InvalidData");
      }
      break;
    }
    if (error) fail("an error for a valid line");
    if (!line) fail("the end came before the last line");
    if (*line != ref.text) fail("a line differs from the reference split");

    // The same line, judged against the stream itself.
    if (line->find('\n') != std::string::npos) fail("a line holds a line feed");
    if (!fuzz::reference_valid_utf8(*line)) fail("a line is not valid UTF-8");
    if (source.stream.compare(at, line->size(), *line) != 0) fail("a line is not the stream's bytes");
    std::size_t next = at + line->size();
    if (next < source.stream.size()) {
      // What follows a line in the stream is its end: "\n" or "\r\n".
      if (source.stream[next] == '\r' && next + 1 < source.stream.size() &&
          source.stream[next + 1] == '\n') {
        next += 2;
      } else if (source.stream[next] == '\n') {
        if (!line->empty() && line->back() == '\r') fail("a carriage return before a line feed was kept");
        next += 1;
      } else {
        fail("a line stops before its line end");
      }
    }
    at = next;
  }
  return 0;
}
