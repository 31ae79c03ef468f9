// Interrupt cleanups (POSIX): a termination request runs the registered
// cleanups, writes the note and ends the process with the installed status;
// a process that never registers a cleanup runs no watcher thread and ends
// the same way at once.
#include "platform/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "interrupt_test_child_path.h"
#include "platform/process.h"

namespace platform {
namespace {

// Threads of the process `pid`, from /proc.
std::size_t thread_count(std::uint32_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++count;
  }
  return count;
}

TEST(InterruptCleanup, TerminationRunsTheCleanupsThenTheNoteAndEndsWithTheStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{}, "ready\n"},
      {{"register"}, "ready\ncleaned\n"},
  };
  // Threads of each child once it is ready: the watcher is the difference
  // (a sanitizer's runtime may add threads of its own to both).
  std::vector<std::size_t> threads;
  for (const auto& c : cases) {
    const std::string what = testing::PrintToString(c.args);
    Command command;
    command.program = INTERRUPT_TEST_CHILD;
    command.args = c.args;
    command.in = Stdio::pipe;
    command.out = Stdio::pipe;
    command.err = Stdio::pipe;
    Result<Child> spawned = spawn(command);
    ASSERT_TRUE(spawned.ok()) << spawned.error().render();
    Child& child = spawned.value();
    std::optional<Pipe> in = child.take_stdin();
    std::optional<Pipe> out = child.take_stdout();
    std::optional<Pipe> err = child.take_stderr();
    ASSERT_TRUE(in && out && err);

    // "ready\n" comes once everything is installed and registered.
    std::string ready;
    while (ready.size() < 6) {
      char buf[6];
      Result<std::size_t> n = out->read(buf, 6 - ready.size());
      ASSERT_TRUE(n.ok() && n.value() > 0) << what;
      ready.append(buf, n.value());
    }
    ASSERT_EQ(ready, "ready\n") << what;
    threads.push_back(thread_count(child.pid()));

    ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), SIGTERM), 0);
    auto rest = read_both_to_end(&*out, &*err);
    ASSERT_TRUE(rest.ok()) << rest.error().render();
    EXPECT_EQ(ready + rest.value().first, c.out) << what;
    EXPECT_EQ(rest.value().second, "noted\n") << what;
    Result<ExitStatus> status = child.wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.value().code, 7) << what;
  }
  ASSERT_EQ(threads.size(), 2U);
  EXPECT_EQ(threads[1], threads[0] + 1) << "without a cleanup no watcher thread may start";
}

}  // namespace
}  // namespace platform
