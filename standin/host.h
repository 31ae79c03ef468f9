// The few operating-system services that the stand-in needs beyond the
// standard library: its UTF-8 command line and environment, binary standard
// streams, its process id, dying without an exit code, and starting a child
// that inherits its standard output, and a clock that every process of the
// machine reads alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace standin::host {

// The program's arguments as UTF-8, the program name first. On Windows they
// come from the wide command line, so `argc`/`argv` serve only elsewhere.
std::vector<std::string> arguments(int argc, char** argv);

// The value of the environment variable `name` as UTF-8; nothing when unset.
// An empty value is returned as the empty text.
std::optional<std::string> env(const std::string& name);

// Puts standard input, output and error into binary mode (no line-end
// translation) on Windows; `crlf_stdout` leaves standard output in text mode,
// so that every line feed written goes out as CR LF. No effect elsewhere.
void set_binary_stdio(bool crlf_stdout);

// True when standard output turns "\n" into "\r\n" by itself (Windows text
// mode after set_binary_stdio(true)).
bool stdout_translates_newlines();

// The calling process's id.
std::uint32_t pid();

// Nanoseconds of a monotonic clock that every process of the machine shares,
// so that two processes' readings can be compared with each other.
std::uint64_t shared_clock_ns();

// Ends the process at once without an exit code where the system allows
// that (SIGKILL on POSIX); on Windows it is terminated with 0xFFFFFFFF.
[[noreturn]] void die_without_exit_code();

// Starts this program again as "<self> __hold <seconds>" with the caller's
// standard streams inherited, and does not wait for it. With `detach` the
// child leaves the caller's process tree: a session of its own on POSIX, and
// on Windows it is created outside the caller's job (which the job must
// allow). Returns an error text on failure.
std::optional<std::string> spawn_holder(int seconds, bool detach);

}  // namespace standin::host
