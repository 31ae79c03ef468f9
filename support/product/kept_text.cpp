// A product's output kept whole or within a bound, its marker counted.
#include "support/product/kept_text.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "text/quoted.h"

namespace product {
namespace {

// The most bytes a UTF-8 sequence has beyond its first.
constexpr std::size_t kSequenceRest = 3;

bool continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// How many bytes the sequence that `lead` starts has: 1 for ASCII and for a
// byte that starts none.
std::size_t sequence_length(char lead) {
  const auto byte = static_cast<unsigned char>(lead);
  if (byte >= 0xF0 && byte <= 0xF4) {
    return 4;
  }
  if (byte >= 0xE0 && byte < 0xF0) {
    return 3;
  }
  return byte >= 0xC2 && byte < 0xE0 ? 2 : 1;
}

// Where the sequence begins that runs across the boundary before
// `bytes[at]`: at itself when none does (also for continuation bytes that
// follow no lead that reaches them).
std::size_t sequence_start(std::string_view bytes, std::size_t at) {
  if (at >= bytes.size() || !continuation(bytes[at])) {
    return at;
  }
  for (std::size_t back = 1; back <= kSequenceRest && back <= at; ++back) {
    const char byte = bytes[at - back];
    if (!continuation(byte)) {
      return sequence_length(byte) > back ? at - back : at;
    }
  }
  return at;
}

}  // namespace

KeptText::KeptText(std::optional<KeepBound> bound, std::string marker)
    : bound_(bound), marker_(std::move(marker)) {}

void KeptText::append(std::string_view bytes) {
  count_markers(bytes);
  if (!bytes.empty()) {
    at_line_start_ = bytes.back() == '\n';
  }
  total_ += bytes.size();
  if (!bound_) {
    head_.append(bytes);
    return;
  }
  // Room for an output that is not cut at all, and past bound.head for the
  // bytes that tell where the head's last sequence ends.
  const std::size_t head_room = bound_->head + std::max(bound_->tail, kSequenceRest);
  if (head_.size() < head_room) {
    head_.append(bytes.substr(0, head_room - head_.size()));
  }
  // The tail sees every byte, also those the head keeps, so that the last
  // bound.tail bytes, and the three before them, are always in it; what
  // goes beyond twice that is cut at once, each byte moving a bounded number
  // of times.
  const std::size_t tail_room = bound_->tail + kSequenceRest;
  if (bytes.size() >= 2 * tail_room) {
    tail_.assign(bytes.substr(bytes.size() - tail_room));
    return;
  }
  tail_.append(bytes);
  if (tail_.size() > 2 * tail_room) {
    tail_.erase(0, tail_.size() - tail_room);
  }
}

void KeptText::append_line(const KeptText& line) {
  assert(at_line_start_ && line.bound_.has_value() == bound_.has_value() &&
         line.marker_ == marker_);
  if (line.left_out() == 0) {
    // Kept whole: its bytes are all there to append.
    append(line.head());
    append(line.tail());
    append("\n");
    return;
  }
  // Cut (so bounded): its head holds at least the bytes this head still has
  // room for, its tail at least the last bytes this tail must have, and its
  // markers were counted from its start, which follows a line feed here.
  marker_count_ += line.marker_count_;
  if (line.marker_count_ > 0 && marker_lines_.size() < kMarkerLinesNoted) {
    marker_lines_.push_back(total_);
  }
  const std::size_t head_room = bound_->head + std::max(bound_->tail, kSequenceRest);
  if (head_.size() < head_room) {
    head_.append(std::string_view(line.head_).substr(0, head_room - head_.size()));
  }
  const std::size_t tail_room = bound_->tail + kSequenceRest;
  tail_.append(line.tail_);
  if (tail_.size() > 2 * tail_room) {
    tail_.erase(0, tail_.size() - tail_room);
  }
  total_ += line.total_;
  pending_ = line.pending_;
  append("\n");
}

void KeptText::count_markers(std::string_view bytes) {
  if (marker_.empty()) {
    return;
  }
  // What an occurrence may start in: the pending end of the output so far,
  // and the new bytes.
  std::string scan = pending_;
  scan.append(bytes);
  const std::uint64_t base = total_ - pending_.size();
  std::size_t after = 0;
  for (std::size_t at = scan.find(marker_); at != std::string::npos;
       at = scan.find(marker_, at + marker_.size())) {
    ++marker_count_;
    after = at + marker_.size();
    // No line feed before it in `scan`: it is in the line that the output
    // so far ends in (an occurrence that begins in pending_ runs past it,
    // and the marker holds no line feed, so no feed of pending_ follows it).
    const std::size_t feed = scan.rfind('\n', at);
    const std::uint64_t start = feed == std::string::npos ? line_start_ : base + feed + 1;
    if ((marker_lines_.empty() || marker_lines_.back() != start) &&
        marker_lines_.size() < kMarkerLinesNoted) {
      marker_lines_.push_back(start);
    }
  }
  if (const std::size_t feed = bytes.rfind('\n'); feed != std::string_view::npos) {
    line_start_ = total_ + feed + 1;
  }
  const std::size_t keep_from =
      std::max(after, scan.size() - std::min(scan.size(), marker_.size() - 1));
  pending_ = scan.substr(keep_from);
}

bool KeptText::cut() const { return bound_ && total_ > bound_->head + bound_->tail; }

std::size_t KeptText::head_length() const {
  if (!cut()) {
    return head_.size();
  }
  // head_ holds more than bound.head bytes here, so the bytes after the cut
  // are known.
  return sequence_start(head_, bound_->head);
}

std::size_t KeptText::tail_start() const {
  // tail_ holds the bytes just before the last bound.tail too (or all of the
  // output), so a sequence that runs across the start is seen from its lead.
  const std::size_t start = tail_.size() - bound_->tail;
  const std::size_t lead = sequence_start(tail_, start);
  if (lead == start) {
    return start;
  }
  const std::size_t end = std::min(tail_.size(), lead + sequence_length(tail_[lead]));
  std::size_t at = start;
  while (at < end && continuation(tail_[at])) {
    ++at;
  }
  return at;
}

std::uint64_t KeptText::left_out() const {
  if (!cut()) {
    return 0;
  }
  return total_ - head_length() - (tail_.size() - tail_start());
}

std::string_view KeptText::head() const { return std::string_view(head_).substr(0, head_length()); }

std::string_view KeptText::tail() const {
  if (!cut()) {
    return {};
  }
  return std::string_view(tail_).substr(tail_start());
}

std::string KeptText::text() const {
  std::string joined(head());
  joined.append(tail());
  return joined;
}

std::string quoted(const KeptText& kept) {
  if (kept.left_out() == 0) {
    return text::quoted(kept.text());
  }
  return text::quoted(kept.head()) + " [... " + std::to_string(kept.left_out()) +
         " bytes left out ...] " + text::quoted(kept.tail());
}

}  // namespace product
