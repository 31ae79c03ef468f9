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

platform::Result<std::optional<LineReader::Piece>> LineReader::next_piece() {
  static constexpr std::string_view kReturn = "\r";
  // The line ends with this piece, or is refused there, as next_line_view
  // refuses a line only once it has read all of it.
  auto last = [this](std::string_view bytes) -> platform::Result<std::optional<Piece>> {
    in_line_ = false;
    ++lines_;
    if (!check_utf8(bytes) || !utf8_.finished()) {
      return platform::Error::custom(platform::ErrorKind::InvalidData,
                                     "stream did not contain valid UTF-8");
    }
    return std::optional<Piece>(Piece{bytes, true});
  };
  if (!in_line_) {
    in_line_ = true;
    line_start_ = consumed_;
    utf8_.reset();
    utf8_failed_ = false;
  }
  if (pos_ == len_) {
    auto got = read_(buffer_->data(), buffer_->size());
    if (!got) {
      return std::move(got).error();
    }
    if (got.value() == 0) {
      // End of input: the line in progress ends here without a line feed,
      // a held carriage return staying in it; with none in progress there
      // is nothing more.
      if (consumed_ == line_start_ && !held_return_) {
        in_line_ = false;
        return std::optional<Piece>();
      }
      const std::string_view rest = held_return_ ? kReturn : std::string_view();
      held_return_ = false;
      consumed_ += rest.size();
      return last(rest);
    }
    pos_ = 0;
    len_ = got.value();
  }
  if (held_return_) {
    held_return_ = false;
    if ((*buffer_)[pos_] != '\n') {
      // The held carriage return is line content after all.
      consumed_ += 1;
      (void)check_utf8(kReturn);
      return std::optional<Piece>(Piece{kReturn, false});
    }
    // It was the line end's: the line feed ends the line.
    ++pos_;
    consumed_ += 2;
    return last({});
  }
  const char* begin = buffer_->data() + pos_;
  const std::size_t avail = len_ - pos_;
  const void* found = std::memchr(begin, '\n', avail);
  if (found == nullptr) {
    std::string_view piece(begin, avail);
    pos_ = len_;
    if (piece.back() == '\r') {
      piece.remove_suffix(1);
      held_return_ = true;
    }
    consumed_ += piece.size();
    (void)check_utf8(piece);
    return std::optional<Piece>(Piece{piece, false});
  }
  const auto take = static_cast<std::size_t>(static_cast<const char*>(found) - begin) + 1;
  pos_ += take;
  consumed_ += take;
  return last(strip_line_end(std::string_view(begin, take), true));
}

bool LineReader::check_utf8(std::string_view piece) {
  // Once a sequence is ill-formed the line is refused whatever follows.
  utf8_failed_ = utf8_failed_ || !utf8_.feed(piece);
  return !utf8_failed_;
}

}  // namespace stream_collector
