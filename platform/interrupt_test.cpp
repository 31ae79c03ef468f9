// Tests of the interrupt cleanup: which signals run it and which are left to
// whoever held them first. Each case runs in a fresh program (a death test),
// since the handlers are installed once per process and the cleanup ends it.
#include "platform/interrupt.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace platform
#endif
