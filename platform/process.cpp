// Child processes: the parts shared by both systems. Process creation, pipe
// I/O, waiting and termination live in Unix/process.inc and
// Windows/process.inc.
#include "platform/process.h"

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

}  // namespace

std::optional<Pipe> Child::take_stdin() { return take(stdin_); }
std::optional<Pipe> Child::take_stdout() { return take(stdout_); }
std::optional<Pipe> Child::take_stderr() { return take(stderr_); }

}  // namespace platform

#ifdef _WIN32
#include "platform/Windows/process.inc"
#else
#include "platform/Unix/process.inc"
#endif
