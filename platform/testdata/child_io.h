// The few services that the test children (the process tests' child and the
// launcher tests' fake product) need from the system, the same on both:
// their arguments and environment as UTF-8, whole writes to standard output
// or error, reads from standard input, closing the outputs, and an exit with
// a full 32-bit code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace child_io {

// The program's arguments as the system delivers them (on Windows through
// CommandLineToArgvW), the program first, as UTF-8.
std::vector<std::string> arguments(int argc, char** argv);

// The value of the variable `name`; nothing when it is unset.
std::optional<std::string> env_value(const std::string& name);

// Every entry of the environment block, "NAME=value", in its order.
std::vector<std::string> environment_entries();

// Writes all of `bytes` to standard output (which 1) or error (which 2); a
// failed write ends the process with 90.
void write_stream(int which, std::string_view bytes);

// Reads up to `len` bytes of standard input; 0 at its end or on an error.
std::size_t read_stdin(char* buf, std::size_t len);

// Closes standard output and error, so that a reader sees their end while
// the process goes on.
void close_outputs();

// Ends the process with `code` (POSIX keeps its low 8 bits).
[[noreturn]] void exit_with(std::uint32_t code);

}  // namespace child_io
