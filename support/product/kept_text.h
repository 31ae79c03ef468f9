// What the case keeps of a product's output, and how often the marker is in
// it.
//
// A plain run keeps an output whole. A stress run keeps of each output only
// its first and last bytes (KeepBound), so that a product that prints
// hundreds of megabytes costs a trial, and the report that quotes it, no more
// than the bound; the bytes between are counted, not kept. The marker is
// counted as the bytes arrive, over the whole output, so its count is exact
// whatever was left out: an occurrence split across two appends is found,
// and occurrences are counted left to right without overlap, as a search of
// the whole text would count them.
//
// A cut never falls inside a UTF-8 sequence: the head ends, and the tail
// starts, at a character boundary (within the three bytes that a sequence
// may still have beyond it; bytes that are no UTF-8 there are cut where the
// bound falls).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace product {

// How much of an output is kept once it is longer than head + tail: its
// first `head` and its last `tail` bytes.
struct KeepBound {
  std::size_t head = 0;
  std::size_t tail = 0;
};

// The bound of a stress trial's outputs: 32 KiB of head and 32 KiB of tail.
inline constexpr KeepBound kStressKeepBound{32 * 1024, 32 * 1024};

// An output as it is appended, kept whole or within a bound, with the count
// of a marker in all of it.
class KeptText {
 public:
  // Of lines that hold the marker, only the starts of this many are noted.
  static constexpr std::size_t kMarkerLinesNoted = 256;

  // Keeps everything without `bound`, else the whole output up to
  // bound.head + bound.tail bytes and, beyond that, its first bound.head and
  // last bound.tail bytes (holding at most bound.head + 3 * bound.tail + 6
  // bytes meanwhile, and the marker's length). Counts `marker` when it is
  // not empty; a marker holds no line feed.
  explicit KeptText(std::optional<KeepBound> bound = std::nullopt, std::string marker = {});

  // Appends `bytes` to the output.
  void append(std::string_view bytes);

  // Appends the whole of what `line` stands for, then a line feed, keeping
  // and counting as append() would have had the line's bytes come here:
  // `line` holds one line (no line feed) kept within the same bound and
  // counted for the same marker, and this text is empty or ends in a line
  // feed, so that no marker runs across the join. What is kept of the two
  // stays within the bound, so that a line of any length can be gathered
  // apart (and dropped, were it refused) before it joins the text.
  void append_line(const KeptText& line);

  // The bound and the marker it was made with.
  [[nodiscard]] const std::optional<KeepBound>& bound() const { return bound_; }
  [[nodiscard]] const std::string& marker() const { return marker_; }

  // How many bytes were appended in all.
  [[nodiscard]] std::uint64_t size() const { return total_; }
  // How often the marker occurs in all that was appended (0 without one).
  [[nodiscard]] std::uint64_t marker_count() const { return marker_count_; }
  // Where each line that holds the marker begins, as an offset into all
  // that was appended (a line ends at each "\n"), once per line, for the
  // first kMarkerLinesNoted such lines.
  [[nodiscard]] const std::vector<std::uint64_t>& marker_lines() const { return marker_lines_; }

  // How many bytes it holds in all, kept or held for a cut or a marker not
  // yet complete (for the memory bound's tests).
  [[nodiscard]] std::size_t held() const { return head_.size() + tail_.size() + pending_.size(); }

  // How many bytes between the head and the tail were not kept; 0 when the
  // whole output is kept.
  [[nodiscard]] std::uint64_t left_out() const;
  // The kept start of the output: all of it when nothing was left out.
  [[nodiscard]] std::string_view head() const;
  // The kept end of the output; empty when nothing was left out.
  [[nodiscard]] std::string_view tail() const;
  // The head followed by the tail: the whole output when nothing was left
  // out.
  [[nodiscard]] std::string text() const;

 private:
  [[nodiscard]] bool cut() const;
  [[nodiscard]] std::size_t head_length() const;
  [[nodiscard]] std::size_t tail_start() const;
  void count_markers(std::string_view bytes);

  std::optional<KeepBound> bound_;
  std::string marker_;
  std::uint64_t total_ = 0;
  // Unbounded: the whole output. Bounded: its first bound.head + bound.tail
  // bytes (at least bound.head + 3), the whole of an output that is not cut.
  std::string head_;
  // Bounded: the last bytes of the whole output, at least bound.tail of
  // them (trimmed only once twice that has gathered).
  std::string tail_;
  std::uint64_t marker_count_ = 0;
  std::vector<std::uint64_t> marker_lines_;
  // The end of the output that a marker split across appends may begin in:
  // at most marker.size() - 1 bytes after the last occurrence's end.
  std::string pending_;
  // Where the line that the output ends in begins (counted with a marker).
  std::uint64_t line_start_ = 0;
  // Whether the output is empty or ends in a line feed.
  bool at_line_start_ = true;
};

// The quoted form of `kept` (text/quoted.h), as a report shows it: the whole
// output quoted, or, when bytes were left out, the quoted head, then
// "[... <n> bytes left out ...]", then the quoted tail, separated by one
// space each.
std::string quoted(const KeptText& kept);

}  // namespace product
