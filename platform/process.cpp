// Child processes: the parts shared by both systems. Process creation, pipe
// I/O, waiting and termination live in Unix/process.inc and
// Windows/process.inc.
#include "platform/process.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace platform {

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    close();
    native_ = std::exchange(other.native_, kInvalid);
  }
  return *this;
}

Child::Child(std::unique_ptr<Process> process, std::optional<Pipe> in, std::optional<Pipe> out,
             std::optional<Pipe> err)
    : process_(std::move(process)),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)) {}

Child::Child(Child&& other) noexcept = default;
Child& Child::operator=(Child&& other) noexcept = default;
Child::~Child() = default;

namespace {

std::optional<Pipe> take(std::optional<Pipe>& slot) {
  std::optional<Pipe> out = std::move(slot);
  slot.reset();
  return out;
}

// Rejects what no process-creation call can carry, before any OS resource is
// made: an embedded NUL would silently cut an argument or variable short, and
// a name with '=' would be split differently by the child.
Status check_command(const Command& command) {
  const auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (command.program.empty() || has_nul(command.program)) {
    return Error::custom(ErrorKind::InvalidInput, "program path is empty or holds NUL");
  }
  for (const std::string& arg : command.args) {
    if (has_nul(arg)) {
      return Error::custom(ErrorKind::InvalidInput, "argument holds NUL");
    }
  }
  for (const auto& [name, value] : command.env) {
    // Windows keeps per-drive directories in names that begin with '=', so a
    // leading '=' is part of the name; any later '=' would end it early.
    if (name.empty() || name.find('=', 1) != std::string::npos || has_nul(name) ||
        has_nul(value)) {
      return Error::custom(ErrorKind::InvalidInput,
                           "environment variable name is empty or holds '=' or NUL");
    }
  }
  return ok_status();
}

// Appends `len` bytes to `text`, of which only the last `tail` bytes count.
// The excess is cut only once it is as large as what is kept, so that each
// byte is moved a bounded number of times; finish_tail() cuts the rest.
void append_tail(std::string& text, const char* bytes, std::size_t len, std::size_t tail) {
  text.append(bytes, len);
  if (text.size() > tail && text.size() - tail >= tail) {
    text.erase(0, text.size() - tail);
  }
}

void finish_tail(std::string& text, std::size_t tail) {
  if (text.size() > tail) {
    text.erase(0, text.size() - tail);
  }
}

// The time from now to `deadline` in whole milliseconds, rounded up so that a
// wait never ends before its deadline, and at most `cap`.
std::int64_t millis_until(std::chrono::steady_clock::time_point deadline, std::int64_t cap) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    return 0;
  }
  return std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), cap);
}

// Reads both streams to their end, or until `deadline` when there is one;
// each system's process.inc defines it.
Result<Drained> drain_both(Pipe* out, Pipe* err,
                           std::optional<std::chrono::steady_clock::time_point> deadline,
                           Keep keep);

}  // namespace

std::optional<Pipe> Child::take_stdin() { return take(stdin_); }
std::optional<Pipe> Child::take_stdout() { return take(stdout_); }
std::optional<Pipe> Child::take_stderr() { return take(stderr_); }

Result<std::pair<std::string, std::string>> read_both_to_end(Pipe* out, Pipe* err, Keep keep) {
  Result<Drained> drained = drain_both(out, err, std::nullopt, keep);
  if (!drained) {
    return std::move(drained).error();
  }
  return std::make_pair(std::move(drained.value().out), std::move(drained.value().err));
}

Result<Drained> read_both_until(Pipe* out, Pipe* err,
                                std::chrono::steady_clock::time_point deadline, Keep keep) {
  return drain_both(out, err, deadline, keep);
}

}  // namespace platform

#ifdef _WIN32
#include "platform/Windows/process.inc"
#else
#include "platform/Unix/process.inc"
#endif
