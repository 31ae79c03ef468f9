// The test children's system services, for POSIX and for Win32 in one file:
// each is a few lines, and the two children must behave alike on both.
#include "platform/testdata/child_io.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>

#include <cstdlib>
// POSIX leaves it to the program to declare this variable.
extern char** environ;
#endif

namespace child_io {

#ifdef _WIN32
namespace {

// Converts in two passes: the first call only measures, the second fills. Because `len` is passed
// explicitly, no terminator is counted: one U+00E9 gives n = 2 and a two-byte string.
std::string to_utf8(const wchar_t* w, std::size_t len) {
  // The conversion call rejects a length of 0, so empty text is answered here.
  if (len == 0) {
    return {};
  }
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring to_wide(std::string_view s) {
  if (s.empty()) {
    return {};
  }
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace

// Ignores main's argv, which Windows supplies in the ANSI code page, and splits the wide command
// line instead.
std::vector<std::string> arguments(int, char**) {
  int count = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(to_utf8(wargv[i], wcslen(wargv[i])));
  }
  LocalFree(wargv);
  return out;
}

std::optional<std::string> env_value(const std::string& name) {
  const std::wstring wname = to_wide(name);
  // A variable set to the empty string also makes the query return 0. Only the last error tells it
  // from an unset one, so a stale code must be cleared first.
  SetLastError(0);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
      return std::nullopt;
    }
    return std::string();
  }
  // The measuring call counts the terminator, the second one does not: for "abc", n is 4 and got
  // is 3, so the terminator stays out of the result.
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  return to_utf8(value.data(), got);
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  // The block is a run of zero-terminated strings closed by an empty one; the + 1 steps over each
  // terminator.
  for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
    out.push_back(to_utf8(e, wcslen(e)));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

void write_stream(int which, std::string_view bytes) {
  HANDLE h = GetStdHandle(which == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  while (!bytes.empty()) {
    DWORD done = 0;
    // A write that succeeds with no progress counts as failure, or the loop would never end.
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) ||
        done == 0) {
      ExitProcess(90);
    }
    bytes.remove_prefix(done);
  }
}

std::size_t read_stdin(char* buf, std::size_t len) {
  DWORD done = 0;
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, static_cast<DWORD>(len), &done, nullptr)) {
    return 0;
  }
  return done;
}

void close_outputs() {
  CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
  CloseHandle(GetStdHandle(STD_ERROR_HANDLE));
}

void exit_with(std::uint32_t code) { ExitProcess(code); }
#else
std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::optional<std::string> env_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    out.emplace_back(*e);
  }
  return out;
}

void write_stream(int which, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(which, bytes.data(), bytes.size());
    // _exit skips atexit handlers and stdio flushing.
    if (n <= 0) {
      _exit(90);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t read_stdin(char* buf, std::size_t len) {
  const ssize_t n = ::read(0, buf, len);
  // Maps -1 to 0 before the cast, which would otherwise yield a huge count and keep a caller's ">
  // 0" loop running.
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void close_outputs() {
  ::close(1);
  ::close(2);
}

// The mask makes 256 exit as 0 and 4294967295 as 255.
void exit_with(std::uint32_t code) { _exit(static_cast<int>(code & 0xFFU)); }
#endif

}  // namespace child_io
