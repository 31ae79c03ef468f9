// The buffered line splitter.
#include "support/stream_collector/line_reader.h"

#include <cstring>
#include <utility>

#include "text/utf8.h"

namespace stream_collector {
namespace {

// `line` without its line end: the line feed, if `ended` says there is one,
// and then one carriage return directly before it.
std::string_view strip_line_end(std::string_view line, bool ended) {
  if (ended) {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
  }
  return line;
}

platform::Result<std::optional<std::string_view>> checked(std::string_view line) {
  if (!text::is_valid_utf8(line)) {
    return platform::Error::custom(platform::ErrorKind::InvalidData,
                                   "stream did not contain valid UTF-8");
  }
  return std::optional<std::string_view>(line);
}

}  // namespace

LineReader::LineReader(ReadFn read)
    : read_(std::move(read)), buffer_(std::make_unique<std::array<char, kBufferSize>>()) {}

bool LineReader::has_buffered_line() const {
  return pos_ != len_ && std::memchr(buffer_->data() + pos_, '\n', len_ - pos_) != nullptr;
}

platform::Result<std::optional<std::string>> LineReader::next_line() {
  auto view = next_line_view();
  if (!view) {
    return std::move(view).error();
  }
  if (!view.value()) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::string(*view.value()));
}

platform::Result<std::optional<std::string_view>> LineReader::next_line_view() {
  // The common case, a whole line in the buffer, is handed out in place:
  // copying every line (and allocating for it) was most of the reader's cost.
  carry_.clear();
  line_start_ = consumed_;
  while (true) {
    if (pos_ == len_) {
      auto got = read_(buffer_->data(), buffer_->size());
      if (!got) {
        return std::move(got).error();
      }
      if (got.value() == 0) {
        break;  // end of input
      }
      pos_ = 0;
      len_ = got.value();
    }
    const char* begin = buffer_->data() + pos_;
    const std::size_t avail = len_ - pos_;
    const void* found = std::memchr(begin, '\n', avail);
    if (found == nullptr) {
      // The line goes on past what is buffered: keep its start and refill.
      carry_.append(begin, avail);
      pos_ = len_;
      continue;
    }
    const auto take = static_cast<std::size_t>(static_cast<const char*>(found) - begin) + 1;
    pos_ += take;
    consumed_ += carry_.size() + take;
    ++lines_;
    if (carry_.empty()) {
      return checked(strip_line_end(std::string_view(begin, take), true));
    }
    carry_.append(begin, take);
    return checked(strip_line_end(carry_, true));
  }
  if (carry_.empty()) {
    return std::optional<std::string_view>();
  }
  consumed_ += carry_.size();
  ++lines_;
  return checked(strip_line_end(carry_, false));
}

}  // namespace stream_collector
