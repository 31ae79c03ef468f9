// Tests of the interrupt cleanup (POSIX): which signals run it and which are
// left to whoever held them first; and that a termination request runs the
// registered cleanups, writes the note and ends the process with the
// installed status, while a process that never registers a cleanup runs no
// watcher thread and ends the same way at once. Each case runs in a fresh
// program (a death test or a child), since the handlers are installed once
// per process and the cleanup ends it.
#include "platform/interrupt.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interrupt_early_child_path.h"
#include "interrupt_test_child_path.h"
#include "platform/process.h"

namespace platform {
namespace {

void say(const char* text) { (void)!::write(2, text, std::char_traits<char>::length(text)); }

extern "C" void someone_elses_handler(int /*signo*/) { say("someone else's handler\n"); }

enum class Before {
  nothing,        // the default disposition
  ignored,        // SIG_IGN, as nohup leaves SIGHUP
  other_handler,  // a handler of someone else's, as a profiler's SIGPROF
};

// Sets `signo` up as `before` says, installs the cleanup (status 77) with
// one registered cleanup and raises `signo`. A signal that the cleanup takes
// ends the process with 77. One that it leaves alone keeps its disposition
// (else exit 3) and does whatever that says; the process then exits with 0.
[[noreturn]] void raise_after_install(int signo, Before before) {
  if (before == Before::ignored) {
    ::signal(signo, SIG_IGN);
  } else if (before == Before::other_handler) {
    ::signal(signo, someone_elses_handler);
  }
  install_interrupt_cleanup(77);
  const InterruptCleanup cleanup([] { say("cleaned up\n"); });
  if (before != Before::nothing) {
    struct sigaction now {};
    ::sigaction(signo, nullptr, &now);
    const auto expected = before == Before::ignored ? SIG_IGN : someone_elses_handler;
    if (now.sa_handler != expected) {
      ::_exit(3);
    }
  }
  ::raise(signo);
  if (before != Before::nothing) {
    ::_exit(0);
  }
  for (;;) {
    ::pause();
  }
}

TEST(InterruptCleanup, TerminatingSignalsRunItAndOthersHandlersAreLeftAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    int signo;
    Before before;
    int status;
    const char* stderr_pattern;
  };
  const std::vector<Case> cases = {
      {"SIGHUP", SIGHUP, Before::nothing, 77, "^cleaned up\n$"},
      {"SIGQUIT", SIGQUIT, Before::nothing, 77, "^cleaned up\n$"},
      {"SIGTERM", SIGTERM, Before::nothing, 77, "^cleaned up\n$"},
      {"SIGUSR2", SIGUSR2, Before::nothing, 77, "^cleaned up\n$"},
      {"SIGXFSZ", SIGXFSZ, Before::nothing, 77, "^cleaned up\n$"},
      {"SIGRTMIN", SIGRTMIN, Before::nothing, 77, "^cleaned up\n$"},
      {"SIGHUP ignored", SIGHUP, Before::ignored, 0, "^$"},
      {"SIGPROF handled elsewhere", SIGPROF, Before::other_handler, 0,
       "^someone else's handler\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(raise_after_install(c.signo, c.before), testing::ExitedWithCode(c.status),
                c.stderr_pattern);
  }
  GTEST_FLAG_SET(death_test_style, "fast");
}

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
      // Process creation ends before the cleanups run: a process started
      // by the program meanwhile could undo what they clean up.
      {{"register-spawn"}, "ready\nrefused Interrupted\n"},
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

    // ThreadSanitizer's runtime takes the signal first and hands it to the
    // program later, and it can drop one: the child then polls on for ever,
    // with no signal pending, none blocked and the watcher still waiting. So
    // the signal is sent again until the child's outputs end.
    // A second one changes nothing: the handler runs the cleanups once.
    const auto pid = static_cast<pid_t>(child.pid());
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    std::atomic<bool> drained{false};
    std::thread resender([&drained, pid] {
      for (int round = 0; !drained.load(); ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The child stays a zombie until it is waited for: its id cannot
        // have gone to another process.
        if (round % 50 == 49 && !drained.load()) {
          (void)::kill(pid, SIGTERM);
        }
      }
    });
    auto rest = read_both_to_end(&*out, &*err);
    drained.store(true);
    resender.join();
    ASSERT_TRUE(rest.ok()) << rest.error().render();
    EXPECT_EQ(ready + rest.value().first, c.out) << what;
    EXPECT_EQ(rest.value().second, "noted\n") << what;
    Result<ExitStatus> status = child.wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.value().code, 7) << what;
  }
  ASSERT_EQ(threads.size(), 3U);
  // More threads with the cleanup than without: the watcher starts only with
  // a cleanup. (Not exactly one more: ThreadSanitizer starts a thread of its
  // own with the program's first.)
  EXPECT_GT(threads[1], threads[0]) << "without a cleanup no watcher thread may start";
}

// A program that declares its cleanup at its start has it in place before
// its static initialisers run: a signal raised by one of them ends the
// program with the installed status and note, whatever the signal. Without
// the signal the same program reaches main, which ends with 3.
TEST(InterruptCleanup, DeclaredAtStartItHoldsBeforeAnyStaticInitialiser) {
  struct Case {
    const char* name;
    std::optional<int> signo;
    int status;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"SIGINT", SIGINT, 7, "noted\n"},   {"SIGTERM", SIGTERM, 7, "noted\n"},
      {"SIGHUP", SIGHUP, 7, "noted\n"},   {"SIGQUIT", SIGQUIT, 7, "noted\n"},
      {"no signal", std::nullopt, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command command;
    command.program = INTERRUPT_EARLY_CHILD;
    if (c.signo) {
      command.env.emplace_back("INTERRUPT_EARLY_SIGNAL", std::to_string(*c.signo));
    }
    command.in = Stdio::null;
    command.out = Stdio::pipe;
    command.err = Stdio::pipe;
    Result<Child> spawned = spawn(command);
    ASSERT_TRUE(spawned.ok()) << spawned.error().render();
    Child& child = spawned.value();
    std::optional<Pipe> out = child.take_stdout();
    std::optional<Pipe> err = child.take_stderr();
    ASSERT_TRUE(out && err);
    auto both = read_both_to_end(&*out, &*err);
    ASSERT_TRUE(both.ok()) << both.error().render();
    EXPECT_EQ(both.value().second, c.err);
    Result<ExitStatus> status = child.wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.value().code, c.status);
  }
}

}  // namespace
}  // namespace platform
#endif
