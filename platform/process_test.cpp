// Tests of the process service against a child program of our own
// (testdata/child_main.cpp) that reports what it received.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process_hold_child_path.h"
#include "process_test_child_path.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#endif

namespace platform {

// Names what thawed a hold in a failed check.
void PrintTo(TreeHold::Thaw thaw, std::ostream* os) {
  static constexpr const char* kNames[] = {"not_yet", "released", "bound", "child"};
  *os << kNames[static_cast<int>(thaw)];
}

namespace {

using namespace std::string_view_literals;

#ifndef _WIN32
// The shared test main ignores SIGPIPE as the program does; a child must
// still start with the default disposition.
bool sigpipe_ignored_here() {
  struct sigaction current {};
  return sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}
#endif

void set_parent_env(const std::string& name, const std::string& value) {
#ifdef _WIN32
  const std::wstring wname(name.begin(), name.end());
  const std::wstring wvalue(value.begin(), value.end());
  ASSERT_TRUE(SetEnvironmentVariableW(wname.c_str(), wvalue.c_str()));
#else
  ASSERT_EQ(::setenv(name.c_str(), value.c_str(), 1), 0);
#endif
}

Command child_command(std::vector<std::string> args) {
  Command command;
  command.program = PROCESS_TEST_CHILD;
  command.args = std::move(args);
  return command;
}

struct Outcome {
  std::string out;
  std::string err;
  ExitStatus status;
};

// Starts `command` with both outputs on pipes, drains them and waits.
Outcome run(Command command) {
  command.out = Stdio::pipe;
  command.err = Stdio::pipe;
  Result<Child> child = spawn(command);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().render());
  if (!child.ok()) {
    return {};
  }
  std::optional<Pipe> out = child.value().take_stdout();
  std::optional<Pipe> err = child.value().take_stderr();
  EXPECT_TRUE(out && err);
  Outcome outcome;
  if (out && err) {
    Result<std::pair<std::string, std::string>> texts = read_both_to_end(&*out, &*err);
    EXPECT_TRUE(texts.ok()) << (texts.ok() ? "" : texts.error().render());
    if (texts.ok()) {
      outcome.out = texts.value().first;
      outcome.err = texts.value().second;
    }
  }
  Result<ExitStatus> status = child.value().wait();
  EXPECT_TRUE(status.ok());
  if (status.ok()) {
    outcome.status = status.value();
  }
  return outcome;
}

std::string expected_args(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    out += std::to_string(arg.size()) + ":" + arg + "\n";
  }
  return out;
}

std::string pattern(std::size_t n, char first, int span) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<char>(first + static_cast<int>(i % static_cast<std::size_t>(span)));
  }
  return out;
}

TEST(ProcessArgs, EveryArgumentArrivesIntact) {
  // The Windows command line is one string; these are the arguments whose
  // quoting goes wrong most easily.
  const std::vector<std::vector<std::string>> cases = {
      {"plain", "two words", "tab\there"},
      {"", "", "middle", ""},
      {"a\"b", "\"quoted\"", "\"", "\"\""},
      {"a\\b", "a\\\\b", "\\\\server\\share"},
      {"trailing\\", "trailing\\\\", "with space\\", "with space\\\\"},
      {"a\\\"b", "a\\\\\"b", "\\\"", "x \\\" y"},
      {"h\xc3\xa9llo w\xc3\xb6rld", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80"},
      {"  ", " lead", "trail ", "-flag=value with space"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::vector<std::string> full = {"args"};
    full.insert(full.end(), args.begin(), args.end());
    const Outcome outcome = run(child_command(full));
    EXPECT_EQ(outcome.out, expected_args(args)) << "first argument: " << args.front();
    EXPECT_EQ(outcome.status.code, 0);
  }
}

TEST(ProcessArgs, NoArgumentsAtAll) {
  const Outcome outcome = run(child_command({"args"}));
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.status.code, 0);
}

TEST(ProcessEnv, AddedAndOverriddenVariables) {
  set_parent_env("PT_BASE", "parent");
  set_parent_env("PT_KEEP", "kept");
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "PT_BASE=parent\nPT_KEEP=kept\nPT_NEW unset\n"},
      {{{"PT_NEW", "v1"}}, "PT_BASE=parent\nPT_KEEP=kept\nPT_NEW=v1\n"},
      {{{"PT_BASE", "child"}}, "PT_BASE=child\nPT_KEEP=kept\nPT_NEW unset\n"},
      {{{"PT_NEW", "first"}, {"PT_NEW", "second"}},
       "PT_BASE=parent\nPT_KEEP=kept\nPT_NEW=second\n"},
      {{{"PT_NEW", ""}}, "PT_BASE=parent\nPT_KEEP=kept\nPT_NEW=\n"},
      {{{"PT_NEW", "x=y \"z\" \xc3\xa9"}},
       "PT_BASE=parent\nPT_KEEP=kept\nPT_NEW=x=y \"z\" \xc3\xa9\n"},
  };
  for (const Case& c : cases) {
    Command command = child_command({"env", "PT_BASE", "PT_KEEP", "PT_NEW"});
    command.env = c.env;
    EXPECT_EQ(run(command).out, c.expected);
  }
}

// All entries of the child's environment whose name is `name` in the
// platform's comparison.
std::vector<std::string> entries_named(const std::string& envall, const std::string& name) {
  std::vector<std::string> found;
  std::size_t pos = 0;
  while (pos < envall.size()) {
    std::size_t end = envall.find('\n', pos);
    if (end == std::string::npos) {
      end = envall.size();
    }
    const std::string entry = envall.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t eq = entry.find('=', 1);
    if (eq == std::string::npos) {
      continue;
    }
    std::string entry_name = entry.substr(0, eq);
#ifdef _WIN32
    for (char& ch : entry_name) {
      if (ch >= 'a' && ch <= 'z') {
        ch = static_cast<char>(ch - 'a' + 'A');
      }
    }
#endif
    if (entry_name == name) {
      found.push_back(entry);
    }
  }
  return found;
}

TEST(ProcessEnv, NamesCompareAsThePlatformDoes) {
  set_parent_env("PT_CASE", "upper");
  Command command = child_command({"envall"});
  command.env = {{"pt_case", "lower"}};
  const std::string envall = run(command).out;
#ifdef _WIN32
  // One entry only: the later setting replaces the inherited one entirely.
  EXPECT_EQ(entries_named(envall, "PT_CASE"), std::vector<std::string>{"pt_case=lower"});
#else
  EXPECT_EQ(entries_named(envall, "PT_CASE"), std::vector<std::string>{"PT_CASE=upper"});
  EXPECT_EQ(entries_named(envall, "pt_case"), std::vector<std::string>{"pt_case=lower"});
#endif
}

#ifdef _WIN32
TEST(ProcessEnv, BlockIsSortedByUpperCaseName) {
  // Windows expects the block sorted by name without regard to case; names
  // in lower case and ones holding '_' (after the letters in upper case)
  // show a sort that compares case-sensitively.
  set_parent_env("zz_pt_sort", "1");
  Command command = child_command({"envall"});
  command.env = {{"b_pt_sort", "y"}, {"AAA_PT_SORT", "x"}, {"B_PT_SORT2", "z"}};
  const std::string envall = run(command).out;
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos < envall.size()) {
    const std::size_t end = envall.find('\n', pos);
    std::string name = envall.substr(pos, envall.find('=', pos + 1) - pos);
    for (char& ch : name) {
      if (ch >= 'a' && ch <= 'z') {
        ch = static_cast<char>(ch - 'a' + 'A');
      }
    }
    // Wine appends variables of its own after the block it was given, so
    // only the names of this test are compared.
    if (name.find("PT_SORT") != std::string::npos) {
      names.push_back(name);
    }
    pos = end == std::string::npos ? envall.size() : end + 1;
  }
  const std::vector<std::string> expected = {"AAA_PT_SORT", "B_PT_SORT", "B_PT_SORT2",
                                             "ZZ_PT_SORT"};
  EXPECT_EQ(names, expected);
}
#endif

TEST(ProcessEnv, UncarriableTextIsRefused) {
  const std::vector<Command> cases = [] {
    std::vector<Command> out;
    Command nul_arg = child_command({"args", std::string("a\0b", 3)});
    out.push_back(nul_arg);
    Command eq_name = child_command({"args"});
    eq_name.env = {{"A=B", "v"}};
    out.push_back(eq_name);
    Command empty_name = child_command({"args"});
    empty_name.env = {{"", "v"}};
    out.push_back(empty_name);
    Command nul_value = child_command({"args"});
    nul_value.env = {{"A", std::string("x\0y", 3)}};
    out.push_back(nul_value);
    return out;
  }();
  for (const Command& command : cases) {
    Result<Child> child = spawn(command);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().kind(), ErrorKind::InvalidInput) << child.error().render();
  }
}

TEST(ProcessStdio, NullDeviceAndPipes) {
  // stdin on the null device: the child reads end of file at once.
  Command null_in = child_command({"cat"});
  null_in.in = Stdio::null;
  Outcome outcome = run(null_in);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.status.code, 0);

  // stdout on the null device: writes succeed and vanish (the child exits
  // with 90 when a write fails).
  Command null_out = child_command({"write", "100000", "0"});
  null_out.out = Stdio::null;
  Result<Child> child = spawn(null_out);
  ASSERT_TRUE(child.ok()) << child.error().render();
  EXPECT_FALSE(child.value().take_stdout());
  EXPECT_EQ(child.value().wait().value().code, 0);

  // stdin on a pipe: what was written and closed comes back.
  Command piped = child_command({"cat"});
  piped.in = Stdio::pipe;
  piped.out = Stdio::pipe;
  Result<Child> cat = spawn(piped);
  ASSERT_TRUE(cat.ok());
  {
    std::optional<Pipe> in = cat.value().take_stdin();
    ASSERT_TRUE(in);
    EXPECT_FALSE(cat.value().take_stdin()) << "a pipe is handed out once";
    ASSERT_TRUE(in->write_all("line one\r\nline two\0end"sv).ok());
  }
  std::optional<Pipe> out = cat.value().take_stdout();
  ASSERT_TRUE(out);
  auto texts = read_both_to_end(&*out, nullptr);
  ASSERT_TRUE(texts.ok());
  EXPECT_EQ(texts.value().first, "line one\r\nline two\0end"sv);
  EXPECT_EQ(texts.value().second, "");
  EXPECT_EQ(cat.value().wait().value().code, 0);
}

TEST(ProcessStdio, LargeOutputsOnBothPipesDrainWithoutDeadlock) {
  struct Case {
    std::size_t out;
    std::size_t err;
  };
  const std::vector<Case> cases = {{1 << 20, 1 << 20}, {0, 1 << 20}, {1 << 20, 0}, {1, 3}};
  for (const Case& c : cases) {
    const Outcome outcome =
        run(child_command({"write", std::to_string(c.out), std::to_string(c.err)}));
    EXPECT_EQ(outcome.out.size(), c.out);
    EXPECT_EQ(outcome.err.size(), c.err);
    EXPECT_TRUE(outcome.out == pattern(c.out, 'a', 26));
    EXPECT_TRUE(outcome.err == pattern(c.err, '0', 10));
    EXPECT_EQ(outcome.status.code, 0);
  }
}

// Both streams are drained to the end whatever is kept: a stream left unread
// would stall the child once its pipe is full.
TEST(ProcessStdio, AStreamNotKeptIsStillDrained) {
  struct Case {
    Keep keep;
    bool out_kept;
    bool err_kept;
  };
  const std::vector<Case> cases = {{{.out = true, .err = false}, true, false},
                                   {{.out = false, .err = true}, false, true},
                                   {{.out = false, .err = false}, false, false}};
  constexpr std::size_t kBytes = 1 << 20;
  for (const Case& c : cases) {
    Command command = child_command({"write", std::to_string(kBytes), std::to_string(kBytes)});
    command.out = Stdio::pipe;
    command.err = Stdio::pipe;
    Result<Child> child = spawn(command);
    ASSERT_TRUE(child.ok()) << child.error().render();
    std::optional<Pipe> out = child.value().take_stdout();
    std::optional<Pipe> err = child.value().take_stderr();
    auto texts = read_both_to_end(&*out, &*err, c.keep);
    ASSERT_TRUE(texts.ok());
    EXPECT_TRUE(texts.value().first == (c.out_kept ? pattern(kBytes, 'a', 26) : ""));
    EXPECT_TRUE(texts.value().second == (c.err_kept ? pattern(kBytes, '0', 10) : ""));
    EXPECT_EQ(child.value().wait().value().code, 0);
  }
}

TEST(ProcessStdio, LargeInputWhileOutputIsRead) {
  Command command = child_command({"cat"});
  command.in = Stdio::pipe;
  command.out = Stdio::pipe;
  Result<Child> child = spawn(command);
  ASSERT_TRUE(child.ok()) << child.error().render();
  const std::string input = pattern(1 << 20, 'A', 26);
  Pipe in = *child.value().take_stdin();
  Status written = ok_status();
  std::thread writer([&] {
    written = in.write_all(input);
    in.close();
  });
  Pipe out = *child.value().take_stdout();
  auto texts = read_both_to_end(&out, nullptr);
  writer.join();
  ASSERT_TRUE(written.ok()) << written.error().render();
  ASSERT_TRUE(texts.ok());
  EXPECT_TRUE(texts.value().first == input);
  EXPECT_EQ(child.value().wait().value().code, 0);
}

TEST(ProcessExit, ExitCodes) {
  struct Case {
    std::vector<std::string> args;
    std::int32_t code;
  };
  std::vector<Case> cases = {
      {{"exit", "0"}, 0},
      {{"exit", "3"}, 3},
      {{"exit", "255"}, 255},
  };
#ifdef _WIN32
  // 259 is also the "still active" code; it must not look like a running child.
  cases.push_back({{"exit", "259"}, 259});
  cases.push_back({{"exit", "2147483647"}, 2147483647});
  cases.push_back({{"exit", "2147483648"}, INT32_MIN});
  cases.push_back({{"exit", "4294967295"}, -1});
#else
  cases.push_back({{"kill-self"}, -1});
#endif
  // The root of an owned tree is waited for without being reaped; its
  // status must read the same.
  for (const bool tree : {false, true}) {
    for (const Case& c : cases) {
      Command command = child_command(c.args);
      command.own_process_tree = tree;
      Result<Child> child = spawn(command);
      ASSERT_TRUE(child.ok()) << child.error().render();
      Result<ExitStatus> status = child.value().wait();
      ASSERT_TRUE(status.ok());
      EXPECT_EQ(status.value().code, c.code) << c.args.back() << (tree ? " (tree)" : "");
      // A reaped child keeps reporting the same status.
      EXPECT_EQ(child.value().wait().value(), status.value());
      EXPECT_EQ(child.value().try_wait().value(), std::optional<ExitStatus>(status.value()));
    }
  }
}

TEST(ProcessExit, TryWaitBeforeAndAfterExit) {
  for (const bool tree : {false, true}) {
    // The child blocks on its input until we close it, so it is surely still
    // running at the first poll.
    Command command = child_command({"cat"});
    command.in = Stdio::pipe;
    command.own_process_tree = tree;
    Result<Child> child = spawn(command);
    ASSERT_TRUE(child.ok()) << child.error().render();
    Result<std::optional<ExitStatus>> running = child.value().try_wait();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running.value().has_value()) << (tree ? "tree" : "plain");
    child.value().take_stdin()->close();
    EXPECT_EQ(child.value().wait().value().code, 0);
    Result<std::optional<ExitStatus>> done = child.value().try_wait();
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(done.value(), std::optional<ExitStatus>(ExitStatus{0})) << (tree ? "tree" : "plain");
  }
}

TEST(ProcessExit, TerminateRunningAndEndedChildren) {
  Result<Child> sleeper = spawn(child_command({"sleep", "600000"}));
  ASSERT_TRUE(sleeper.ok());
  ASSERT_TRUE(sleeper.value().terminate().ok());
  Result<ExitStatus> status = sleeper.value().wait();
  ASSERT_TRUE(status.ok());
#ifdef _WIN32
  EXPECT_EQ(status.value().code, 1);
#else
  EXPECT_EQ(status.value().code, -1);
#endif
  // Already reaped: nothing is signalled, and the status stays.
  EXPECT_TRUE(sleeper.value().terminate().ok());
  EXPECT_EQ(sleeper.value().wait().value(), status.value());

  // Ended but not reaped yet: the request is no error.
  Command quick = child_command({"exit", "0"});
  quick.out = Stdio::pipe;
  Result<Child> ended = spawn(quick);
  ASSERT_TRUE(ended.ok());
  Pipe out = *ended.value().take_stdout();
  ASSERT_TRUE(read_both_to_end(&out, nullptr).ok());
  EXPECT_TRUE(ended.value().terminate().ok());
  EXPECT_TRUE(ended.value().wait().ok());
}

TEST(ProcessSpawn, MissingExecutableIsNotFound) {
  Command command = child_command({"args"});
  command.program = std::string(PROCESS_TEST_CHILD) + "-missing";
  command.out = Stdio::pipe;
  Result<Child> child = spawn(command);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().kind(), ErrorKind::NotFound) << child.error().render();
  EXPECT_TRUE(child.error().os_code().has_value());
  EXPECT_EQ(child.error().context(), command.program);
}

TEST(ProcessSpawn, ParentPipeEndsStayOutOfOtherChildren) {
  Command first = child_command({"cat"});
  first.in = Stdio::pipe;
  first.out = Stdio::pipe;
  Result<Child> holder = spawn(first);
  ASSERT_TRUE(holder.ok());
  Pipe in = *holder.value().take_stdin();
  Pipe out = *holder.value().take_stdout();
  for (std::intptr_t handle : {in.native(), out.native()}) {
    const Outcome probe = run(child_command({"probe", std::to_string(handle)}));
    EXPECT_EQ(probe.out, "closed\n") << "handle " << handle;
  }
  in.close();
  ASSERT_TRUE(read_both_to_end(&out, nullptr).ok());
  EXPECT_EQ(holder.value().wait().value().code, 0);
}

TEST(ProcessSpawn, StartsAreCountedWithTheirTime) {
  const StartTotals before = start_totals();
  Command missing = child_command({"exit", "0"});
  missing.program = std::string(PROCESS_TEST_CHILD) + "-missing";
  ASSERT_FALSE(spawn(missing).ok());
  const StartTotals refused = start_totals();
  EXPECT_EQ(refused.starts, before.starts);
  EXPECT_EQ(refused.took, before.took);
  EXPECT_EQ(run(child_command({"exit", "0"})).status.code, 0);
  EXPECT_EQ(run(child_command({"exit", "0"})).status.code, 0);
  const StartTotals after = start_totals();
  EXPECT_EQ(after.starts, before.starts + 2);
  EXPECT_GT(after.took, before.took);
}

// Children started at the same moment from two threads: each child's pipes
// reach only that child, so a pipe whose child has ended reads to its end
// while the other child still runs and holds its own.
TEST(ProcessSpawn, ConcurrentStartsKeepTheirPipesApart) {
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::optional<Result<Child>> started[2];
    std::mutex mutex;
    std::condition_variable ready;
    int waiting = 0;
    auto start = [&](int which) {
      Command command = child_command({"cat"});
      command.in = Stdio::pipe;
      command.out = Stdio::pipe;
      {
        // Both threads reach the spawn together.
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        ready.notify_all();
        ready.wait(lock, [&] { return waiting == 2; });
      }
      Result<Child> child = spawn(command);
      const std::lock_guard<std::mutex> lock(mutex);
      started[which].emplace(std::move(child));
    };
    std::thread other(start, 1);
    start(0);
    other.join();
    for (const auto& child : started) {
      ASSERT_TRUE(child->ok()) << child->error().render();
    }
    Child& first = started[0]->value();
    Child& second = started[1]->value();
    Pipe first_in = *first.take_stdin();
    Pipe first_out = *first.take_stdout();
    Pipe second_in = *second.take_stdin();
    Pipe second_out = *second.take_stdout();
    // The first child's input ends, so it ends; its output then ends
    // unless the second child holds a copy of a writing end. The bound is
    // only for a broken spawn: an ended child's pipe ends at once.
    ASSERT_TRUE(first_in.write_all("first\n").ok());
    first_in.close();
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    Result<Drained> drained = read_both_until(&first_out, nullptr, bound);
    ASSERT_TRUE(drained.ok()) << drained.error().render();
    EXPECT_TRUE(drained.value().at_end) << "the first child's output did not end while the "
                                           "second child ran";
    EXPECT_EQ(drained.value().out, "first\n");
    EXPECT_EQ(first.wait().value().code, 0);
    // The second one still runs and answers.
    EXPECT_FALSE(second.try_wait().value().has_value());
    ASSERT_TRUE(second_in.write_all("second\n").ok());
    second_in.close();
    drained = read_both_until(&second_out, nullptr, bound);
    ASSERT_TRUE(drained.ok()) << drained.error().render();
    EXPECT_TRUE(drained.value().at_end);
    EXPECT_EQ(drained.value().out, "second\n");
    EXPECT_EQ(second.wait().value().code, 0);
  }
}

#ifndef _WIN32
TEST(ProcessSpawn, ChildGetsDefaultSigpipe) {
  ASSERT_TRUE(sigpipe_ignored_here());
  EXPECT_EQ(run(child_command({"sigpipe"})).out, "default\n");
}
#endif

TEST(ProcessPipe, WriteToAChildThatHasGoneFails) {
  Command command = child_command({"exit", "0"});
  command.in = Stdio::pipe;
  Result<Child> child = spawn(command);
  ASSERT_TRUE(child.ok()) << child.error().render();
  ASSERT_TRUE(child.value().wait().ok());
  Pipe in = *child.value().take_stdin();
  const Status written = in.write_all(std::string(1 << 20, 'x'));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind(), ErrorKind::BrokenPipe) << written.error().render();
}

TEST(ProcessPipe, ReadSeesDataThenEndOfFile) {
  Result<PipePair> pair = create_pipe();
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(pair.value().write_end.write_all("abc").ok());
  pair.value().write_end.close();
  EXPECT_FALSE(pair.value().write_end.is_open());
  pair.value().write_end.close();  // repeating is harmless
  char buf[16];
  Result<std::size_t> n = pair.value().read_end.read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, n.value()), "abc");
  n = pair.value().read_end.read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 0U);

  // Moving hands the end over; the source owns nothing afterwards.
  Pipe moved = std::move(pair.value().read_end);
  EXPECT_TRUE(moved.is_open());
  EXPECT_FALSE(pair.value().read_end.is_open());

  Result<std::pair<std::string, std::string>> none = read_both_to_end(nullptr, nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), std::make_pair(std::string(), std::string()));
}

// A process watched by pid that the test may have to end itself: whatever is
// still running when this goes out of scope is killed (and, for a child of
// the test, reaped), so that no sleeper outlives a failed check. On Windows a
// handle is taken at once, so the pid cannot pass to another process while
// the test looks at it.
class Watched {
 public:
  Watched(std::uint32_t pid, bool own_child) : pid_(pid), own_child_(own_child) {
#ifdef _WIN32
    handle_ = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION,
                          FALSE, pid);
#endif
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  ~Watched() {
#ifdef _WIN32
    if (handle_ != nullptr) {
      if (running()) {
        TerminateProcess(handle_, 1);
        WaitForSingleObject(handle_, INFINITE);
      }
      CloseHandle(handle_);
    }
#else
    if (running()) {
      ::kill(static_cast<pid_t>(pid_), SIGKILL);
      if (own_child_) {
        while (::waitpid(static_cast<pid_t>(pid_), nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    }
#endif
  }

  // True while the process exists and has not ended. On POSIX an ended
  // process that no one has reaped yet (a zombie) counts as ended: whoever
  // adopted it may take a moment to reap it.
  [[nodiscard]] bool running() const {
#ifdef _WIN32
    return handle_ != nullptr && WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT;
#else
    if (::kill(static_cast<pid_t>(pid_), 0) != 0 && errno == ESRCH) {
      return false;
    }
    // Linux: the state follows the command name, which ends with the last ')'.
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size()) {
      const char state = text[close + 2];
      return state != 'Z' && state != 'X';
    }
    return true;
#endif
  }

  // Polls until the process has ended, for at most a generous bound on a
  // loaded machine; true when it has. Only absence is judged: Wine leaves
  // exit code 0 on the processes that a job kills.
  [[nodiscard]] bool ends() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (running()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

#ifndef _WIN32
  // True when this test process can no longer reap the pid: it has been
  // reaped already, so no zombie is left.
  [[nodiscard]] bool reaped() const {
    return ::waitpid(static_cast<pid_t>(pid_), nullptr, WNOHANG) < 0 && errno == ECHILD;
  }
#endif

 private:
  std::uint32_t pid_;
  bool own_child_;
#ifdef _WIN32
  HANDLE handle_ = nullptr;
#endif
};

// Reads up to and without the first newline, or to end of file.
std::string read_line(Pipe& pipe) {
  std::string line;
  char c = 0;
  for (;;) {
    Result<std::size_t> n = pipe.read(&c, 1);
    if (!n.ok() || n.value() == 0 || c == '\n') {
      return line;
    }
    line += c;
  }
}

TEST(ProcessTree, OwnedTreeEndsWithTheChildAndPlainChildrenLeaveTheirsAlone) {
  enum class Action {
    release,                 // destroy the Child at once
    wait_then_release,       // the root ends by itself and is waited for first
    terminate_then_release,  // terminate() and wait(), checked before release
    wait_then_terminate,     // the root ended and was waited for; then terminate()
    end_by_name,             // end_process_tree() on another thread, as a clean-up does
    wait_then_end_by_name,   // the root ended and was waited for; then end_process_tree()
  };
  struct Case {
    const char* name;
    bool own_tree;
    bool root_stays;  // the root sleeps long instead of exiting after its report
    Action action;
    bool tree_ends;
  };
  const std::vector<Case> cases = {
      {"owned, released while the root runs", true, true, Action::release, true},
      {"owned, released after the root ended unwaited", true, false, Action::release, true},
      {"owned, released after the root was waited for", true, false, Action::wait_then_release,
       true},
      {"owned, terminated while the root runs", true, true, Action::terminate_then_release, true},
      {"owned, terminated after the root was waited for", true, false, Action::wait_then_terminate,
       true},
      {"owned, ended by its name while the root runs", true, true, Action::end_by_name, true},
      {"owned, ended by its name after the root was waited for", true, false,
       Action::wait_then_end_by_name, true},
      {"plain, released while the root runs", false, true, Action::release, false},
      {"plain, released after the root was waited for", false, false, Action::wait_then_release,
       false},
      {"plain, terminated", false, true, Action::terminate_then_release, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command command = child_command({"tree", c.root_stays ? "600000" : "0"});
    command.out = Stdio::pipe;
    command.own_process_tree = c.own_tree;
    Result<Child> spawned = spawn(command);
    ASSERT_TRUE(spawned.ok()) << spawned.error().render();
    std::optional<Child> child(std::move(spawned).value());
    Watched root(child->pid(), true);
    Pipe out = *child->take_stdout();
    const std::string line = read_line(out);
    ASSERT_FALSE(line.empty()) << "the child reported no grandchild";
    ASSERT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << line;
    Watched grandchild(static_cast<std::uint32_t>(std::stoul(line)), false);
    // Without this, a grandchild that never ran would pass as ended.
    ASSERT_TRUE(grandchild.running());
    const auto expect_tree_state = [&](const char* when) {
      if (c.tree_ends) {
        EXPECT_TRUE(grandchild.ends()) << "the grandchild still runs " << when;
      } else {
        // A kill sent by mistake takes effect in far less than this; the
        // pause can only hide such a fault, never report one that is not.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(grandchild.running()) << "the grandchild has gone " << when;
      }
    };

    switch (c.action) {
      case Action::release:
        child.reset();
        break;
      case Action::wait_then_release: {
        Result<ExitStatus> status = child->wait();
        ASSERT_TRUE(status.ok()) << status.error().render();
        EXPECT_EQ(status.value().code, 0);
        child.reset();
        break;
      }
      case Action::terminate_then_release: {
        ASSERT_TRUE(child->terminate().ok());
        Result<ExitStatus> status = child->wait();
        ASSERT_TRUE(status.ok()) << status.error().render();
#ifdef _WIN32
        EXPECT_EQ(status.value().code, 1);
#else
        EXPECT_EQ(status.value().code, -1);
#endif
        // Judged before the release, which would end an owned tree anyway.
        expect_tree_state("after terminate()");
        child.reset();
        break;
      }
      case Action::wait_then_terminate: {
        Result<ExitStatus> status = child->wait();
        ASSERT_TRUE(status.ok()) << status.error().render();
        EXPECT_EQ(status.value().code, 0);
        ASSERT_TRUE(grandchild.running());
        ASSERT_TRUE(child->terminate().ok());
        expect_tree_state("after terminate()");
        child.reset();
        break;
      }
      case Action::end_by_name:
      case Action::wait_then_end_by_name: {
        const bool waited_first = c.action == Action::wait_then_end_by_name;
        if (waited_first) {
          Result<ExitStatus> status = child->wait();
          ASSERT_TRUE(status.ok()) << status.error().render();
          ASSERT_TRUE(grandchild.running());
        }
        const std::optional<ProcessTree> name = child->tree();
        ASSERT_TRUE(name.has_value());
        std::string ended = "not called";
        std::thread([&ended, tree = *name] {
          const Status status = end_process_tree(tree);
          ended = status.ok() ? "" : status.error().render();
        }).join();
        EXPECT_EQ(ended, "");
        if (!waited_first) {
          // The root has ended by the time end_process_tree() returns: a
          // look, which does not wait, already finds its exit.
          Result<std::optional<ExitStatus>> looked = child->try_wait();
          ASSERT_TRUE(looked.ok()) << looked.error().render();
          EXPECT_TRUE(looked.value().has_value()) << "the root still ran after end_process_tree()";
          Result<ExitStatus> status = child->wait();
          ASSERT_TRUE(status.ok()) << status.error().render();
#ifdef _WIN32
          EXPECT_EQ(status.value().code, 1);
#else
          EXPECT_EQ(status.value().code, -1);
#endif
        }
        expect_tree_state("after end_process_tree()");
        child.reset();
        break;
      }
    }

    expect_tree_state("after the release");
    if (c.own_tree) {
      EXPECT_TRUE(root.ends());
#ifndef _WIN32
      // The release reaps the root, so no zombie is left behind.
      EXPECT_TRUE(root.reaped());
#endif
    } else if (c.root_stays && c.action == Action::release) {
      EXPECT_TRUE(root.running()) << "releasing a plain child must not stop it";
    }
  }
}

TEST(ProcessTree, OnlyAnOwnedTreeHasAName) {
  Command command = child_command({"exit", "0"});
  Result<Child> plain = spawn(command);
  ASSERT_TRUE(plain.ok()) << plain.error().render();
  EXPECT_FALSE(plain.value().tree().has_value());
  ASSERT_TRUE(plain.value().wait().ok());
  command.own_process_tree = true;
  Result<Child> owned = spawn(command);
  ASSERT_TRUE(owned.ok()) << owned.error().render();
  EXPECT_TRUE(owned.value().tree().has_value());
  // A name that names nothing is refused rather than sent to some process.
  const Status nothing = end_process_tree(ProcessTree{});
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().kind(), ErrorKind::InvalidInput);
}

// The bounded forms: a child that does not end, or whose outputs stay open,
// must give the caller its answer at the deadline, and one that ends in time
// must give the same answer as the unbounded forms.
using Clock = std::chrono::steady_clock;

// Far beyond anything these children need on a loaded machine; only a
// broken wait or drain runs into it.
constexpr auto kGenerous = std::chrono::seconds(60);
// A child that sleeps for ten minutes is certainly still running at a
// deadline this close.
constexpr auto kShort = std::chrono::milliseconds(200);

#ifdef _WIN32
constexpr std::int32_t kTerminatedCode = 1;
#else
constexpr std::int32_t kTerminatedCode = -1;
#endif

TEST(ProcessBounded, WaitUntilAnswersAtTheDeadlineOrAtTheExit) {
  for (const bool tree : {false, true}) {
    SCOPED_TRACE(tree ? "tree" : "plain");
    Command command = child_command({"sleep", "600000"});
    command.own_process_tree = tree;
    Result<Child> sleeper = spawn(command);
    ASSERT_TRUE(sleeper.ok());
    // A deadline already past asks once; a near one runs out.
    Result<std::optional<ExitStatus>> past = sleeper.value().wait_until(Clock::now());
    ASSERT_TRUE(past.ok()) << past.error().render();
    EXPECT_FALSE(past.value().has_value());
    Result<std::optional<ExitStatus>> soon = sleeper.value().wait_until(Clock::now() + kShort);
    ASSERT_TRUE(soon.ok()) << soon.error().render();
    EXPECT_FALSE(soon.value().has_value());
    ASSERT_TRUE(sleeper.value().terminate().ok());
    Result<std::optional<ExitStatus>> ended = sleeper.value().wait_until(Clock::now() + kGenerous);
    ASSERT_TRUE(ended.ok()) << ended.error().render();
    EXPECT_EQ(ended.value(), std::optional<ExitStatus>(ExitStatus{kTerminatedCode}));

    // A child that exits by itself: its code, and the same once more after
    // it has been waited for, also with a deadline already past.
    command = child_command({"exit", "3"});
    command.own_process_tree = tree;
    Result<Child> quick = spawn(command);
    ASSERT_TRUE(quick.ok());
    Result<std::optional<ExitStatus>> code = quick.value().wait_until(Clock::now() + kGenerous);
    ASSERT_TRUE(code.ok()) << code.error().render();
    EXPECT_EQ(code.value(), std::optional<ExitStatus>(ExitStatus{3}));
    EXPECT_EQ(quick.value().wait_until(Clock::now()).value(),
              std::optional<ExitStatus>(ExitStatus{3}));
    EXPECT_EQ(quick.value().wait().value(), ExitStatus{3});
  }
}

// Starts `args` with both outputs on pipes, as the root of a tree.
struct Piped {
  Child child;
  Pipe out;
  Pipe err;
};
std::optional<Piped> start_piped(std::vector<std::string> args) {
  Command command = child_command(std::move(args));
  command.out = Stdio::pipe;
  command.err = Stdio::pipe;
  command.own_process_tree = true;
  Result<Child> child = spawn(command);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().render());
  if (!child.ok()) {
    return std::nullopt;
  }
  Pipe out = *child.value().take_stdout();
  Pipe err = *child.value().take_stderr();
  return Piped{std::move(child).value(), std::move(out), std::move(err)};
}

TEST(ProcessBounded, DrainInTimeReadsAllAndKeepsTheAskedTail) {
  struct Case {
    const char* name;
    Keep keep;
    std::size_t out_kept;  // the last bytes of each pattern expected back
    std::size_t err_kept;
  };
  constexpr std::size_t kBytes = 1 << 20;
  const std::vector<Case> cases = {
      {"everything", {}, kBytes, kBytes},
      {"tails", {.out = true, .err = true, .out_tail = 1000, .err_tail = 1}, 1000, 1},
      {"tail larger than the stream",
       {.out = true, .err = true, .out_tail = 2 * kBytes},
       kBytes,
       kBytes},
      {"an empty tail", {.out = true, .err = false, .out_tail = 0}, 0, 0},
      {"err only", {.out = false, .err = true, .err_tail = 70000}, 0, 70000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Piped> p = start_piped({"write", std::to_string(kBytes), std::to_string(kBytes)});
    ASSERT_TRUE(p);
    Result<Drained> drained = read_both_until(&p->out, &p->err, Clock::now() + kGenerous, c.keep);
    ASSERT_TRUE(drained.ok()) << drained.error().render();
    EXPECT_TRUE(drained.value().at_end);
    EXPECT_EQ(drained.value().out_bytes, kBytes);
    EXPECT_EQ(drained.value().err_bytes, kBytes);
    EXPECT_TRUE(drained.value().out == pattern(kBytes, 'a', 26).substr(kBytes - c.out_kept));
    EXPECT_TRUE(drained.value().err == pattern(kBytes, '0', 10).substr(kBytes - c.err_kept));
    EXPECT_EQ(p->child.wait_until(Clock::now() + kGenerous).value(),
              std::optional<ExitStatus>(ExitStatus{0}));
  }

  // The unbounded drain honours the tail too.
  std::optional<Piped> p = start_piped({"write", "5000", "3"});
  ASSERT_TRUE(p);
  auto texts = read_both_to_end(&p->out, &p->err, {.out = true, .err = true, .out_tail = 10});
  ASSERT_TRUE(texts.ok());
  EXPECT_EQ(texts.value().first, pattern(5000, 'a', 26).substr(4990));
  EXPECT_EQ(texts.value().second, "012");
}

TEST(ProcessBounded, DrainGivesUpAtTheDeadline) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool reports_pid;  // its first line is a grandchild's pid
  };
  const std::vector<Case> cases = {
      {"silent and running", {"sleep", "600000"}, false},
      {"writing without pause", {"spew"}, false},
      // The child itself has ended: only a grandchild holds its outputs.
      {"outputs held by a grandchild", {"hold-tree", "0"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Piped> p = start_piped(c.args);
    ASSERT_TRUE(p);
    std::optional<Watched> grandchild;
    std::string first_line;
    if (c.reports_pid) {
      first_line = read_line(p->out);
      ASSERT_EQ(first_line.find_first_not_of("0123456789"), std::string::npos) << first_line;
      ASSERT_FALSE(first_line.empty());
      grandchild.emplace(static_cast<std::uint32_t>(std::stoul(first_line)), false);
      ASSERT_TRUE(grandchild->running());
      // The child is gone before the drain starts, and still the outputs
      // do not end.
      EXPECT_EQ(p->child.wait_until(Clock::now() + kGenerous).value(),
                std::optional<ExitStatus>(ExitStatus{0}));
    }
    if (c.args[0] == "spew") {
      // One byte taken: the child has started writing, and what it wrote
      // beyond that byte waits in the pipe for the drain below.
      char first = 0;
      ASSERT_EQ(p->out.read(&first, 1).value(), 1U);
    }
    // A drain that gives up still counts what it read. Whether its reader
    // got to a read before the deadline is the scheduler's to say (under
    // Wine on a busy machine a thread may take longer than the deadline to
    // start), so the spewing child's drain is tried again until one has
    // read something; every try must have given up all the same.
    std::uint64_t counted = 0;
    for (int attempt = 0; attempt < (c.args[0] == "spew" ? 50 : 1) && counted == 0; ++attempt) {
      Result<Drained> drained =
          read_both_until(&p->out, &p->err, Clock::now() + kShort, {.out = false, .err = true});
      ASSERT_TRUE(drained.ok()) << drained.error().render();
      EXPECT_FALSE(drained.value().at_end);
      EXPECT_EQ(drained.value().out, "");
      counted = drained.value().out_bytes;
    }
    if (c.args[0] == "spew") {
      EXPECT_GT(counted, 0U);
    }

    // Ending the tree ends whatever held the outputs, and a drain without a
    // near deadline then sees their end.
    ASSERT_TRUE(p->child.terminate().ok());
    if (grandchild) {
      EXPECT_TRUE(grandchild->ends());
    }
    Result<Drained> rest =
        read_both_until(&p->out, &p->err, Clock::now() + kGenerous, {.out = false, .err = false});
    ASSERT_TRUE(rest.ok()) << rest.error().render();
    EXPECT_TRUE(rest.value().at_end);
  }
}

// A drain whose deadline has come asks the extender: one that moves it on
// keeps the drain reading (here it writes the pipe's last bytes and closes
// it from inside the extension, so the drain can only see them by going
// on), one that does not ends it with what was read by then.
TEST(ProcessPipe, DrainGoesOnWhileTheExtenderMovesItsDeadline) {
  for (const bool moves : {true, false}) {
    SCOPED_TRACE(moves ? "moved" : "not moved");
    Result<PipePair> pair = create_pipe();
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(pair.value().write_end.write_all("early ").ok());
    int asked = 0;
    const ExtendDeadline extend = [&](Clock::time_point& deadline) {
      ++asked;
      if (!moves || asked > 1) {
        return false;
      }
      EXPECT_TRUE(pair.value().write_end.write_all("late").ok());
      pair.value().write_end.close();
      deadline = Clock::now() + kGenerous;
      return true;
    };
    Result<Drained> drained =
        read_both_until(&pair.value().read_end, nullptr, Clock::now(), {}, extend);
    ASSERT_TRUE(drained.ok()) << drained.error().render();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(drained.value().at_end, moves);
    if (moves) {
      EXPECT_EQ(drained.value().out, "early late");
    }
  }
}

// Holds: a frozen tree does nothing until it is thawed. The children that
// show it answer each line written to them, so "stopped" is seen as a line
// that goes unanswered while the hold still says the tree is frozen (it says
// so only until the thaw reaches the system), and "restored" as the answer
// that comes after the thaw. No check depends on how fast anything runs.

// True when `pipe` has bytes to read now; never blocks.
bool bytes_waiting(Pipe& pipe) {
#ifdef _WIN32
  DWORD available = 0;
  return PeekNamedPipe(reinterpret_cast<HANDLE>(pipe.native()), nullptr, 0, nullptr, &available,
                       nullptr) &&
         available > 0;
#else
  pollfd ready{static_cast<int>(pipe.native()), POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1;
#endif
}

// A tree that echoes each line written to it: its root ("cat"), or its
// grandchild ("echo-tree", whose root only sleeps).
struct EchoTree {
  Child child;
  Pipe in;
  Pipe out;
  std::unique_ptr<Watched> grandchild;  // when it is the grandchild that echoes

  // Writes `line` and returns the answer.
  std::string round_trip(const std::string& line) {
    EXPECT_TRUE(in.write_all(line + "\n").ok());
    return read_line(out);
  }
};

std::optional<EchoTree> start_echo_tree(bool grandchild_echoes) {
  Command command =
      child_command(grandchild_echoes ? std::vector<std::string>{"echo-tree", "600000"}
                                      : std::vector<std::string>{"cat"});
  command.in = Stdio::pipe;
  command.out = Stdio::pipe;
  command.own_process_tree = true;
  Result<Child> child = spawn(command);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().render());
  if (!child.ok()) {
    return std::nullopt;
  }
  Pipe in = *child.value().take_stdin();
  Pipe out = *child.value().take_stdout();
  std::optional<EchoTree> tree(
      EchoTree{std::move(child).value(), std::move(in), std::move(out), nullptr});
  if (grandchild_echoes) {
    const std::string line = read_line(tree->out);
    EXPECT_FALSE(line.empty() || line.find_first_not_of("0123456789") != std::string::npos) << line;
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    tree->grandchild =
        std::make_unique<Watched>(static_cast<std::uint32_t>(std::stoul(line)), false);
  }
  return tree;
}

using Thaw = TreeHold::Thaw;

TEST(ProcessFreeze, AFrozenTreeAnswersOnlyOnceThawed) {
  enum class By { release, bound, scheduled };
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    bool grandchild_echoes;
    By by;
    milliseconds bound;
    // By::scheduled: release_at() each of these after the freeze, in order.
    std::vector<milliseconds> release_at = {};
  };
  const std::vector<Case> cases = {
      {"root, released", false, By::release, TreeHold::kMaxHold},
      {"grandchild, released", true, By::release, TreeHold::kMaxHold},
      {"root, at a bound of its own", false, By::bound, milliseconds(100)},
      {"grandchild, at a bound of its own", true, By::bound, milliseconds(100)},
      // An hour is cut to kMaxHold; were it not, the answer would not come.
      {"root, at the longest bound", false, By::bound, std::chrono::hours(1)},
      {"grandchild, at a time set", true, By::scheduled, TreeHold::kMaxHold, {milliseconds(60)}},
      // The earliest time wins, whichever order they come in.
      {"root, at the earlier of two times",
       false,
       By::scheduled,
       TreeHold::kMaxHold,
       {milliseconds(200), milliseconds(40), milliseconds(120)}},
      // A time that has passed thaws at once.
      {"root, at a time gone by", false, By::scheduled, TreeHold::kMaxHold, {milliseconds(-1)}},
      // A time beyond the bound leaves the thaw to the bound.
      {"root, at a time after its bound", false, By::bound, milliseconds(80), {milliseconds(5000)}},
  };
  // A plain child that is never frozen: a round trip through it is the
  // "something else" that a frozen tree is watched across.
  Command clock_command = child_command({"cat"});
  clock_command.in = Stdio::pipe;
  clock_command.out = Stdio::pipe;
  Result<Child> clock = spawn(clock_command);
  ASSERT_TRUE(clock.ok()) << clock.error().render();
  Pipe clock_in = *clock.value().take_stdin();
  Pipe clock_out = *clock.value().take_stdout();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<EchoTree> tree = start_echo_tree(c.grandchild_echoes);
    ASSERT_TRUE(tree);
    ASSERT_EQ(tree->round_trip("before"), "before");
    Result<TreeHold> hold = TreeHold::freeze(tree->child, c.bound);
    ASSERT_TRUE(hold.ok()) << hold.error().render();
    ASSERT_TRUE(tree->in.write_all("held\n").ok());
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (const milliseconds after : c.release_at) {
      const auto at = hold.value().frozen_at() + after;
      earliest = earliest ? std::min(*earliest, at) : at;
      ASSERT_TRUE(hold.value().release_at(at).ok());
    }
    if (c.by == By::release) {
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(clock_in.write_all("tick\n").ok());
        ASSERT_EQ(read_line(clock_out), "tick");
      }
      const bool answered = bytes_waiting(tree->out);
      // Judged only while the hold still says frozen: on a machine slow
      // enough, the bound may have thawed the tree during the ticks.
      if (hold.value().thawed_by() == Thaw::not_yet) {
        EXPECT_FALSE(answered) << "a frozen tree answered";
      }
      ASSERT_TRUE(hold.value().release().ok());
      EXPECT_NE(hold.value().thawed_by(), Thaw::not_yet);
    }
    EXPECT_EQ(read_line(tree->out), "held");
    if (c.by == By::bound) {
      // Nothing else thawed it, so the answer came only after the bound.
      EXPECT_EQ(hold.value().thawed_by(), Thaw::bound);
      ASSERT_TRUE(hold.value().thawed_at());
      EXPECT_GE(*hold.value().thawed_at() - hold.value().frozen_at(),
                std::min<std::chrono::steady_clock::duration>(c.bound, TreeHold::kMaxHold));
      EXPECT_TRUE(hold.value().release().ok());
    }
    if (c.by == By::scheduled) {
      EXPECT_EQ(hold.value().thawed_by(), Thaw::scheduled);
      ASSERT_TRUE(hold.value().thawed_at());
      EXPECT_GE(*hold.value().thawed_at(), *earliest);
      EXPECT_TRUE(hold.value().release().ok());
    }
    // The thaw gives the tree back its work for good.
    EXPECT_EQ(tree->round_trip("after"), "after");
    if (tree->grandchild) {
      EXPECT_TRUE(tree->grandchild->running());
    }
  }
  clock_in.close();
  EXPECT_EQ(clock.value().wait().value(), ExitStatus{0});
}

// wait(), wait_until(), terminate() and the release thaw a frozen tree
// before they wait on or end it, and so never hang on it. A wait that did
// not would still end, once the bound thaws the tree, so the test tells the
// two apart by what thawed it. A try in which the bound ran out before the
// step was reached (a machine stalled for the whole bound) proves nothing
// and is made again.
TEST(ProcessFreeze, WaitingOnOrEndingAFrozenTreeThawsItFirst) {
  enum class Step { wait, wait_until, terminate, release };
  struct Case {
    const char* name;
    Step step;
    bool grandchild_echoes;
  };
  // A root that echoes exits once its input ends, which a frozen one cannot
  // see; a grandchild that echoes must end with the tree.
  const std::vector<Case> cases = {
      {"wait() on a root whose input has ended", Step::wait, false},
      {"wait_until() on a root whose input has ended", Step::wait_until, false},
      {"terminate(), then wait()", Step::terminate, true},
      {"the release, with the hold outliving the Child", Step::release, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Thaw thawed = Thaw::not_yet;
    for (int attempt = 0; attempt < 3 && thawed != Thaw::child; ++attempt) {
      std::optional<EchoTree> tree = start_echo_tree(c.grandchild_echoes);
      ASSERT_TRUE(tree);
      ASSERT_EQ(tree->round_trip("before"), "before");
      Result<TreeHold> hold = TreeHold::freeze(tree->child);
      ASSERT_TRUE(hold.ok()) << hold.error().render();
      switch (c.step) {
        case Step::wait: {
          tree->in.close();
          Result<ExitStatus> status = tree->child.wait();
          ASSERT_TRUE(status.ok()) << status.error().render();
          EXPECT_EQ(status.value(), ExitStatus{0});
          break;
        }
        case Step::wait_until: {
          tree->in.close();
          Result<std::optional<ExitStatus>> status =
              tree->child.wait_until(Clock::now() + kGenerous);
          ASSERT_TRUE(status.ok()) << status.error().render();
          EXPECT_EQ(status.value(), std::optional<ExitStatus>(ExitStatus{0}));
          break;
        }
        case Step::terminate: {
          ASSERT_TRUE(tree->child.terminate().ok());
          Result<std::optional<ExitStatus>> status =
              tree->child.wait_until(Clock::now() + kGenerous);
          ASSERT_TRUE(status.ok()) << status.error().render();
          EXPECT_EQ(status.value(), std::optional<ExitStatus>(ExitStatus{kTerminatedCode}));
          EXPECT_TRUE(tree->grandchild->ends());
          break;
        }
        case Step::release: {
          Watched root(tree->child.pid(), false);
          std::unique_ptr<Watched> grandchild = std::move(tree->grandchild);
          tree.reset();
          EXPECT_TRUE(root.ends());
          EXPECT_TRUE(grandchild->ends());
          break;
        }
      }
      thawed = hold.value().thawed_by();
      EXPECT_NE(thawed, Thaw::not_yet);
      EXPECT_TRUE(hold.value().release().ok());
    }
    EXPECT_EQ(thawed, Thaw::child);
  }
}

// One hold at a time per tree, and only on an owned tree; a hold's end, by
// any path, lets the next one freeze the tree at once; an earlier hold's
// release leaves a later hold alone. A later freeze that is refused is
// judged only while the hold that refuses it still says frozen.
TEST(ProcessFreeze, HoldsComeOneAtATimeAndEndOnEveryPath) {
  Command plain = child_command({"sleep", "600000"});
  Result<Child> loose = spawn(plain);
  ASSERT_TRUE(loose.ok());
  Result<TreeHold> refused = TreeHold::freeze(loose.value());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
  ASSERT_TRUE(loose.value().terminate().ok());
  ASSERT_TRUE(loose.value().wait().ok());

  std::optional<EchoTree> tree = start_echo_tree(false);
  ASSERT_TRUE(tree);
  const auto expect_held_by = [&](const TreeHold& hold, const char* what) {
    Result<TreeHold> second = TreeHold::freeze(tree->child);
    if (hold.thawed_by() == Thaw::not_yet) {
      ASSERT_FALSE(second.ok()) << what << ": a second hold froze the tree";
      EXPECT_EQ(second.error().kind(), ErrorKind::AlreadyExists) << what;
    }
  };
  const auto expect_free = [&](const char* what) {
    Result<TreeHold> next = TreeHold::freeze(tree->child);
    ASSERT_TRUE(next.ok()) << what << ": " << next.error().render();
    EXPECT_TRUE(next.value().release().ok());
  };

  {
    Result<TreeHold> first = TreeHold::freeze(tree->child);
    ASSERT_TRUE(first.ok()) << first.error().render();
    expect_held_by(first.value(), "held");
    ASSERT_TRUE(first.value().release().ok());
    EXPECT_EQ(first.value().thawed_by(), Thaw::released);
    EXPECT_TRUE(first.value().release().ok()) << "a second release";
  }
  expect_free("after a release");

  try {
    Result<TreeHold> unwound = TreeHold::freeze(tree->child);
    ASSERT_TRUE(unwound.ok());
    throw std::runtime_error("a step failed");
  } catch (const std::runtime_error&) {
  }
  expect_free("after the hold was unwound");

  {
    Result<TreeHold> held = TreeHold::freeze(tree->child);
    ASSERT_TRUE(held.ok());
    TreeHold moved(std::move(held).value());
    TreeHold empty;
    EXPECT_TRUE(empty.release().ok());
    EXPECT_EQ(empty.thawed_by(), Thaw::not_yet);
    expect_held_by(moved, "after a move");
    // Assigning over a hold releases it first.
    moved = std::move(empty);
  }
  expect_free("after a hold was assigned over");

  // A hold that the Child thawed (here by a wait that finds the root still
  // running) no longer touches the tree; the next hold's freeze stands.
  Result<TreeHold> earlier = TreeHold::freeze(tree->child);
  ASSERT_TRUE(earlier.ok());
  Result<std::optional<ExitStatus>> running = tree->child.wait_until(Clock::now());
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running.value().has_value());
  EXPECT_NE(earlier.value().thawed_by(), Thaw::not_yet);
  Result<TreeHold> later = TreeHold::freeze(tree->child);
  ASSERT_TRUE(later.ok()) << later.error().render();
  EXPECT_TRUE(earlier.value().release().ok());
  EXPECT_NE(later.value().thawed_by(), Thaw::released);
  expect_held_by(later.value(), "after an earlier hold's release");
  ASSERT_TRUE(tree->in.write_all("held\n").ok());
  ASSERT_TRUE(later.value().release().ok());
  EXPECT_EQ(read_line(tree->out), "held");
}

// A program that dies with a tree frozen leaves no process of it behind,
// stopped or not: on POSIX the tree watchdog's SIGKILL ends stopped
// processes too, on Windows the job that kills its processes when its last
// handle closes ends suspended ones too. The dying program is
// testdata/hold_child.cpp. A try in which its bound thawed the tree before
// it died proves nothing about frozen trees and is made again.
TEST(ProcessFreeze, AProgramThatDiesHoldingATreeLeavesNoProcessOfIt) {
  for (const char* how : {"kill", "exit"}) {
    SCOPED_TRACE(how);
    bool died_frozen = false;
    for (int attempt = 0; attempt < 3 && !died_frozen; ++attempt) {
      Command command;
      command.program = PROCESS_HOLD_CHILD;
      command.args = {PROCESS_TEST_CHILD, "die-frozen", how};
      command.out = Stdio::pipe;
      Result<Child> holder = spawn(command);
      ASSERT_TRUE(holder.ok()) << holder.error().render();
      Pipe out = *holder.value().take_stdout();
      const std::string line = read_line(out);
      std::uint32_t root_pid = 0;
      std::uint32_t grandchild_pid = 0;
      std::string state;
      std::istringstream words(line);
      ASSERT_TRUE(words >> root_pid >> grandchild_pid >> state) << "reported: " << line;
      // Neither is a child of this process; both must end by themselves.
      Watched root(root_pid, false);
      Watched grandchild(grandchild_pid, false);
      Result<ExitStatus> status = holder.value().wait();
      ASSERT_TRUE(status.ok());
      EXPECT_NE(status.value().code, 93) << "the holder could not freeze its tree";
      EXPECT_TRUE(root.ends());
      EXPECT_TRUE(grandchild.ends());
      died_frozen = state == "frozen";
    }
    EXPECT_TRUE(died_frozen) << "the holder never died with its tree frozen";
  }
}

// Once process creation has ended, a spawn fails at once, with a kind that
// says why, where the same spawn just before succeeded. Ending it is for
// good, so it happens in testdata/hold_child.cpp, not in this program.
TEST(Spawn, NothingStartsOnceProcessCreationHasEnded) {
  Command command;
  command.program = PROCESS_HOLD_CHILD;
  command.args = {PROCESS_TEST_CHILD, "stop-creation"};
  command.out = Stdio::pipe;
  Result<Child> holder = spawn(command);
  ASSERT_TRUE(holder.ok()) << holder.error().render();
  Pipe out = *holder.value().take_stdout();
  auto read = read_both_to_end(&out, nullptr);
  ASSERT_TRUE(read.ok()) << read.error().render();
  EXPECT_EQ(read.value().first, "started\nrefused Interrupted\n");
  Result<ExitStatus> status = holder.value().wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().code, 0);
}

#ifndef _WIN32
// The body of a death test below: starts "tree" as an owned child, writes
// "<child pid> <grandchild pid>" to `pids_file` and kills itself.
[[noreturn]] void start_tree_and_die(const std::string& pids_file) {
  // The death test's own pipes are not close-on-exec; a tree that survived
  // by a fault would hold them and hang the test instead of failing it.
  for (int fd = 3; fd < 1024; ++fd) {
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  Command command = child_command({"tree", "600000"});
  // The death test reads its child's standard error to the end.
  command.in = Stdio::null;
  command.out = Stdio::pipe;
  command.err = Stdio::null;
  command.own_process_tree = true;
  Result<Child> child = spawn(command);
  if (child.ok()) {
    Pipe out = *child.value().take_stdout();
    std::ofstream(pids_file) << child.value().pid() << ' ' << read_line(out) << '\n';
  }
  std::raise(SIGKILL);
  ::_exit(1);
}

// The body of a death test below: exits 0 when a pipe whose write end it
// closes reaches end of file while its first owned tree's watchdog runs.
[[noreturn]] void close_pipe_beside_the_watchdog() {
  Result<PipePair> pair = create_pipe();
  Command command = child_command({"exit", "0"});
  command.own_process_tree = true;
  Result<Child> child = spawn(command);
  int code = 2;
  if (pair.ok() && child.ok() && child.value().wait().ok()) {
    pair.value().write_end.close();
    pollfd ready{static_cast<int>(pair.value().read_end.native()), POLLIN, 0};
    // Only bounds a failure: end of file comes at once or never.
    const bool ready_in_time = ::poll(&ready, 1, 30000) == 1;
    char byte = 0;
    const Result<std::size_t> got = pair.value().read_end.read(&byte, 1);
    code = ready_in_time && got.ok() && got.value() == 0 ? 0 : 3;
  }
  ::_exit(code);
}

// The program dies without releasing its children: an owned tree must end
// all the same. The dying program is a death test's child. "threadsafe" runs the test program
// afresh, so the dying program starts its own watchdog; "fast" forks this process, whose watchdog
// (started by the first owned tree below) the fork inherits and must not rely
// on: that watchdog would not notice the fork's death.
TEST(ProcessTree, OwnedTreeEndsWhenTheProgramIsKilled) {
  const std::vector<const char*> styles = {"threadsafe", "fast"};
  {
    Command warm_up = child_command({"exit", "0"});
    warm_up.own_process_tree = true;
    Result<Child> first = spawn(warm_up);
    ASSERT_TRUE(first.ok()) << first.error().render();
    ASSERT_TRUE(first.value().wait().ok());
  }
  // A "threadsafe" death test runs this test again up to its statement; the
  // variable hands it this run's file.
  static constexpr const char* kPidsVar = "PROCESS_TEST_TREE_PIDS";
  std::string dir;
  if (const char* given = std::getenv(kPidsVar)) {
    dir = given;
  } else {
    char dir_pattern[] = "/tmp/process-test-kill-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_pattern), nullptr);
    dir = dir_pattern;
    ASSERT_EQ(::setenv(kPidsVar, dir.c_str(), 1), 0);
  }
  const std::string pids_file = dir + "/pids";
  for (const char* style : styles) {
    SCOPED_TRACE(style);
    std::remove(pids_file.c_str());
    GTEST_FLAG_SET(death_test_style, style);
    EXPECT_EXIT(start_tree_and_die(pids_file), testing::KilledBySignal(SIGKILL), "");
    std::ifstream in(pids_file);
    std::uint32_t root_pid = 0;
    std::uint32_t grandchild_pid = 0;
    ASSERT_TRUE(in >> root_pid >> grandchild_pid) << "the dying program reported no tree";
    // Neither is a child of this process: the root's parent died.
    Watched root(root_pid, false);
    Watched grandchild(grandchild_pid, false);
    EXPECT_TRUE(root.ends());
    EXPECT_TRUE(grandchild.ends());
  }
  GTEST_FLAG_SET(death_test_style, "fast");
  std::remove(pids_file.c_str());
  ::rmdir(dir.c_str());
  ::unsetenv(kPidsVar);
}

// The watchdog holds no descriptor of the program. Checked in a fresh
// program, whose first owned tree starts the watchdog while a pipe is open.
TEST(ProcessTree, WatchdogHoldsNoDescriptorOfTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(close_pipe_beside_the_watchdog(), testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, "fast");
}
#endif

}  // namespace
}  // namespace platform
