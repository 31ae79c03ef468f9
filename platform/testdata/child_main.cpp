// A child for the process service's tests. The first argument picks what it
// does; every report goes to standard output in a form the test can compare
// byte for byte:
//   args A...          each following argument as "<byte length>:<bytes>\n"
//   env NAME...        "NAME=<value>\n" per name, or "NAME unset\n"
//   envall             every entry of its environment block, one per line
//   write OUT ERR      OUT bytes to stdout and ERR bytes to stderr, interleaved
//   exit CODE          exits with CODE (decimal, 0..4294967295)
//   kill-self          ends itself with SIGKILL (POSIX only)
//   sleep MS           sleeps MS milliseconds, then exits 0
//   cat                copies stdin to stdout until end of file
//   sigpipe            "default\n" or "ignored\n": its SIGPIPE disposition
//   probe HANDLE       "open\n" when the parent's pipe end HANDLE (fd or
//                      HANDLE value) is open here, else "closed\n"
//   tree MS            starts a grandchild (this program, "sleep 600000")
//                      that holds none of this child's handles (on POSIX its
//                      standard streams are on the null device); prints
//                      "<grandchild pid>\n", then sleeps MS milliseconds
//   hold-tree MS       the same, but the grandchild inherits this child's
//                      standard output and error and so holds them open
//   echo-tree MS       the same, but the grandchild is "cat" on this child's
//                      standard input and output, so the tree answers each
//                      line written to it only while the grandchild runs
//   spew               writes to stdout without pause until a write fails
// Arguments are read as the system delivers them (on Windows through
// CommandLineToArgvW) and reported as UTF-8.
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/testdata/child_io.h"

namespace {

using child_io::arguments;
using child_io::env_value;
using child_io::environment_entries;
using child_io::exit_with;
using child_io::read_stdin;
using child_io::write_stream;

#ifdef _WIN32
bool probe_open(std::uint64_t value) {
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
  DWORD flags = 0;
  if (!GetHandleInformation(h, &flags) || GetFileType(h) != FILE_TYPE_PIPE) {
    return false;
  }
  // The child's own standard handles may be pipes with the same value.
  for (DWORD id : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    if (GetStdHandle(id) == h) {
      return false;
    }
  }
  return true;
}

// Starts this program again with `mode` ("sleep 600000" or "cat") as a
// grandchild; it holds this child's standard streams only with
// `hold_streams`. Exits with 93 when the grandchild cannot be started, after
// a line that says why.
std::uint64_t start_grandchild(const std::vector<std::string>&, const std::wstring& mode,
                               bool hold_streams) {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) {
      ExitProcess(93);
    }
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  std::wstring line = L"\"" + self + L"\" " + mode;
  // Without inherited handles the grandchild holds none of this child's
  // pipes; holding them, it gets this child's standard handles, which are
  // inheritable since this child inherited them. It runs without a console:
  // one of its own (CREATE_NO_WINDOW) has Wine start a console server beside
  // it, which can outlive the grandchild and, holding the test's output, keep
  // ctest waiting on a test that has ended.
  STARTUPINFOW info{};
  info.cb = sizeof info;
  if (hold_streams) {
    info.dwFlags = STARTF_USESTDHANDLES;
    info.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    info.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    info.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION created{};
  if (!CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, hold_streams ? TRUE : FALSE,
                      DETACHED_PROCESS, nullptr, nullptr, &info, &created)) {
    // In place of the pid, so that the test's failure says why.
    write_stream(1, "no grandchild: error " + std::to_string(GetLastError()) + "\n");
    ExitProcess(93);
  }
  CloseHandle(created.hThread);
  CloseHandle(created.hProcess);
  return created.dwProcessId;
}
#else
bool probe_open(std::uint64_t value) { return ::fcntl(static_cast<int>(value), F_GETFD) != -1; }

// Starts this program again with `mode` ("sleep 600000" or "cat") as a
// grandchild; it holds this child's standard streams only with
// `hold_streams`. Exits with 93 when the grandchild cannot be started.
std::uint64_t start_grandchild(const std::vector<std::string>& args,
                               const std::vector<std::string>& mode, bool hold_streams) {
  // The grandchild's standard streams go to the null device unless it is to
  // hold them, so that it holds none of this child's pipes; nothing else
  // here lacks close-on-exec.
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    _exit(93);
  }
  for (int fd = 0; fd < 3 && !hold_streams; ++fd) {
    if (posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0) != 0) {
      _exit(93);
    }
  }
  std::vector<std::string> words = {args[0]};
  words.insert(words.end(), mode.begin(), mode.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, words[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    _exit(93);
  }
  posix_spawn_file_actions_destroy(&actions);
  return static_cast<std::uint64_t>(pid);
}
#endif

std::uint64_t number(const std::vector<std::string>& args, std::size_t i) {
  return i < args.size() ? std::strtoull(args[i].c_str(), nullptr, 10) : 0;
}

// A recognisable byte pattern so the test can tell truncation from reordering.
std::string pattern(std::size_t n, char first, int span) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<char>(first + static_cast<int>(i % static_cast<std::size_t>(span)));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = arguments(argc, argv);
  const std::string mode = args.size() > 1 ? args[1] : "";
  if (mode == "args") {
    std::string out;
    for (std::size_t i = 2; i < args.size(); ++i) {
      out += std::to_string(args[i].size()) + ":" + args[i] + "\n";
    }
    write_stream(1, out);
  } else if (mode == "env") {
    std::string out;
    for (std::size_t i = 2; i < args.size(); ++i) {
      const std::optional<std::string> value = env_value(args[i]);
      out += value ? args[i] + "=" + *value + "\n" : args[i] + " unset\n";
    }
    write_stream(1, out);
  } else if (mode == "envall") {
    std::string out;
    for (const std::string& entry : environment_entries()) {
      out += entry + "\n";
    }
    write_stream(1, out);
  } else if (mode == "write") {
    const std::string out = pattern(number(args, 2), 'a', 26);
    const std::string err = pattern(number(args, 3), '0', 10);
    constexpr std::size_t kChunk = 8192;
    for (std::size_t pos = 0; pos < out.size() || pos < err.size(); pos += kChunk) {
      if (pos < out.size()) {
        write_stream(1, std::string_view(out).substr(pos, kChunk));
      }
      if (pos < err.size()) {
        write_stream(2, std::string_view(err).substr(pos, kChunk));
      }
    }
  } else if (mode == "exit") {
    exit_with(static_cast<std::uint32_t>(number(args, 2)));
  } else if (mode == "kill-self") {
#ifndef _WIN32
    ::kill(::getpid(), SIGKILL);
#endif
    return 91;
  } else if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(number(args, 2)));
  } else if (mode == "cat") {
    char buf[4096];
    for (std::size_t n; (n = read_stdin(buf, sizeof buf)) > 0;) {
      write_stream(1, std::string_view(buf, n));
    }
  } else if (mode == "sigpipe") {
#ifdef _WIN32
    write_stream(1, "default\n");
#else
    struct sigaction current {};
    sigaction(SIGPIPE, nullptr, &current);
    write_stream(1, current.sa_handler == SIG_IGN ? "ignored\n" : "default\n");
#endif
  } else if (mode == "probe") {
    write_stream(1, probe_open(number(args, 2)) ? "open\n" : "closed\n");
  } else if (mode == "tree" || mode == "hold-tree" || mode == "echo-tree") {
    const bool echo = mode == "echo-tree";
#ifdef _WIN32
    const std::wstring grandchild = echo ? L"cat" : L"sleep 600000";
#else
    const std::vector<std::string> grandchild =
        echo ? std::vector<std::string>{"cat"} : std::vector<std::string>{"sleep", "600000"};
#endif
    write_stream(1, std::to_string(start_grandchild(args, grandchild, mode != "tree")) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(number(args, 2)));
  } else if (mode == "spew") {
    const std::string chunk(8192, 's');
    for (;;) {
      write_stream(1, chunk);  // ends the process once the reader is gone
    }
  } else {
    write_stream(2, "unknown mode\n");
    return 92;
  }
  return 0;
}
