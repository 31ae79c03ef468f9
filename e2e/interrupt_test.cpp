// The race program ended from outside in the middle of a run, by every signal
// that would end it. A signal that it handles stops the product processes it
// started, removes its isolated home and ends the run with 101. SIGKILL and
// crashes run no clean-up, yet no product process may outlive the program
// either: the process service's watchdog ends them. POSIX only (Linux for
// the process table); runs the built program against the stand-in.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/heartbeat.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;
using e2e::beats;
using e2e::hex;
using Clock = std::chrono::steady_clock;

// Bounds every wait for an event below; reached only when the event never
// comes, so that a fault fails the test instead of hanging it.
constexpr auto kEventLimit = 30s;

struct ProcessEntry {
  pid_t pid;
  std::string name;  // the kernel's command name
  char state = '?';  // the kernel's: 'T' for one stopped by a signal
};

// The living children of `parent`, from the process table.
std::vector<ProcessEntry> children_of(pid_t parent) {
  std::vector<ProcessEntry> out;
  const auto entries = platform::list_dir("/proc");
  if (!entries) {
    return out;
  }
  for (const std::string& entry : entries.value()) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // A process that ends meanwhile fails the read (ESRCH): skipped.
    const auto read = platform::read_file("/proc/" + entry + "/stat");
    if (!read) {
      continue;
    }
    const std::string& text = read.value();
    // "<pid> (<name>) <state> <ppid> ...": the name may hold anything but
    // ends with the last ')'.
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) {
      continue;
    }
    const char state = text[close + 2];
    const pid_t ppid = static_cast<pid_t>(std::strtol(text.c_str() + close + 4, nullptr, 10));
    if (ppid == parent && state != 'Z' && state != 'X') {
      out.push_back(
          {static_cast<pid_t>(std::stol(entry)), text.substr(open + 1, close - open - 1), state});
    }
  }
  return out;
}

// A process of the run, held by a pidfd so that its id cannot pass to
// another process while the test waits for its end.
class Tracked {
 public:
  explicit Tracked(ProcessEntry entry)
      : entry_(std::move(entry)), fd_(static_cast<int>(::syscall(SYS_pidfd_open, entry_.pid, 0))) {}
  Tracked(Tracked&& other) noexcept : entry_(other.entry_), fd_(std::exchange(other.fd_, -1)) {}
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() {
    if (fd_ >= 0) {
      // A survivor of a failed check must not outlive the test.
      if (!ended(0)) {
        ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
      }
      ::close(fd_);
    }
  }

  [[nodiscard]] bool held() const { return fd_ >= 0; }
  [[nodiscard]] const ProcessEntry& entry() const { return entry_; }
  // Waits up to `timeout_ms` for the process to end; true once it has.
  [[nodiscard]] bool ended(int timeout_ms) const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, timeout_ms) == 1;
  }

 private:
  ProcessEntry entry_;
  int fd_;
};

enum class Ending {
  handled,  // the program cleans up and ends with 101
  killed,   // the program dies at once and cleans up nothing
};

struct Case {
  const char* name;
  int signo;
  Ending ending;
};

// One run of the race program with a listener that owes a delivery for 30 s,
// ignores stop and has started a child of its own that lives for a minute.
class RaceRun : public testing::Test {
 protected:
  // Arguments of the race program and the stand-in's faults (the beat is
  // added); a derived fixture sets them before SetUp.
  std::vector<std::string> args_;
  std::string faults_ = "ignore-stop,late=30000,hold=60";

  void SetUp() override {
    // A crash case must not leave a core file wherever the test runs.
    const rlimit no_core{0, 0};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
    char pattern[] = "/tmp/race-interrupt-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    tmp_ = pattern;
    beat_ = tmp_ + ".beat";

    platform::Command command;
    command.program = RACE_PROGRAM;
    command.args = args_;
    command.env = {{"TMPDIR", tmp_},
                   {"DROVEL_STANDIN_FAULTS", faults_ + ",beat=" + hex(beat_)},
                   // The interrupted program ends on purpose while its case's
                   // threads still run; a ThreadSanitizer build would report
                   // them as leaked and change the status. Races still count.
                   {"TSAN_OPTIONS", "halt_on_error=1:report_thread_leaks=0"}};
    command.in = platform::Stdio::null;
    command.out = platform::Stdio::pipe;
    command.err = platform::Stdio::pipe;
    auto started = platform::spawn(command);
    ASSERT_TRUE(started.ok()) << started.error().render();
    race_.emplace(std::move(started).value());
  }

  void TearDown() override {
    if (race_) {
      (void)race_->terminate();
      (void)race_->wait();
    }
    tracked_.clear();
    (void)platform::remove_tree(tmp_);
    (void)::unlink(beat_.c_str());
  }

  // Waits until `listeners` listeners (one per case running at once), the
  // child each has started and the watchdog run, as many homes exist and the
  // stand-in marks its life, and takes hold of each process.
  void await_the_whole_tree(std::size_t listeners = 1) {
    const auto race_pid = static_cast<pid_t>(race_->pid());
    const std::uintmax_t first_beats = beats(beat_);
    const auto deadline = Clock::now() + kEventLimit;
    std::vector<ProcessEntry> found;
    std::size_t listeners_found = 0;
    std::size_t holders_found = 0;
    bool watchdog_found = false;
    std::optional<platform::ExitStatus> ended_early;
    while (Clock::now() < deadline) {
      // A program that has already ended will never show its tree: its
      // listener registered too late for it (a starved machine), or it
      // failed otherwise. Say so at once rather than after the limit.
      const auto polled = race_->try_wait();
      if (polled.ok() && polled.value()) {
        ended_early = *polled.value();
        break;
      }
      found.clear();
      listeners_found = 0;
      holders_found = 0;
      watchdog_found = false;
      for (const ProcessEntry& child : children_of(race_pid)) {
        if (child.name == "drovel") {
          found.push_back(child);
          ++listeners_found;
          for (const ProcessEntry& grandchild : children_of(child.pid)) {
            found.push_back(grandchild);
            ++holders_found;
          }
        } else if (child.name == "tree-watchdog") {
          found.push_back(child);
          watchdog_found = true;
        }
      }
      if (listeners_found == listeners && holders_found == listeners && watchdog_found &&
          homes_left().size() >= listeners && beats(beat_) > first_beats) {
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (ended_early) {
      std::optional<platform::Pipe> out = race_->take_stdout();
      std::optional<platform::Pipe> err = race_->take_stderr();
      const auto outputs = platform::read_both_to_end(&*out, &*err);
      FAIL() << "the program ended with status " << ended_early->code
             << " before its listeners' trees were up; it printed:\n"
             << (outputs.ok() ? outputs.value().first + outputs.value().second
                              : std::string("(unreadable)"));
    }
    ASSERT_EQ(listeners_found, listeners) << "not every listener started";
    ASSERT_EQ(holders_found, listeners) << "not every listener's child started";
    ASSERT_TRUE(watchdog_found) << "no watchdog process beside the listeners";
    ASSERT_GE(homes_left().size(), listeners) << "not every case has a home of its own";
    ASSERT_GT(beats(beat_), first_beats) << "the stand-in never marked its life in " << beat_;
    for (const ProcessEntry& entry : found) {
      tracked_.emplace_back(entry);
      ASSERT_TRUE(tracked_.back().held()) << "pidfd_open " << entry.pid << ": " << errno;
    }
  }

  // The directories left in the run's temporary directory (its homes). A
  // ThreadSanitizer runtime killed while it starts leaves a file of its own
  // here (tsan.rodata.<pid>); that is not ours.
  std::vector<std::string> homes_left() {
    const auto entries = platform::list_dir(tmp_);
    EXPECT_TRUE(entries.ok());
    std::vector<std::string> left;
    for (const std::string& name : entries.ok() ? entries.value() : std::vector<std::string>{}) {
      struct stat info {};
      if (::lstat((tmp_ + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        left.push_back(name);
      }
    }
    return left;
  }

  // Waits for every tracked process to end and returns how long after
  // `since` the last one did.
  std::chrono::milliseconds await_the_tree_gone(Clock::time_point since) {
    for (const Tracked& process : tracked_) {
      EXPECT_TRUE(process.ended(static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(kEventLimit).count())))
          << process.entry().name << " " << process.entry().pid << " outlived the program";
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  }

  // How the program ended and what it printed.
  struct Ended {
    std::string out;
    std::string err;
    platform::ExitStatus status;
  };

  // Reads the program's outputs to their end and waits for it; absent (and
  // the test failed) when either fails.
  std::optional<Ended> await_end() {
    std::optional<platform::Pipe> out = race_->take_stdout();
    std::optional<platform::Pipe> err = race_->take_stderr();
    const auto outputs = platform::read_both_to_end(&*out, &*err);
    EXPECT_TRUE(outputs.ok());
    const auto status = race_->wait();
    EXPECT_TRUE(status.ok());
    if (!outputs.ok() || !status.ok()) {
      return std::nullopt;
    }
    return Ended{outputs.value().first, outputs.value().second, status.value()};
  }

  // No stand-in process beats any more, including any the process table
  // did not show: an untracked survivor adds about ten bytes a second.
  void expect_no_heartbeat() {
    const std::uintmax_t settled = beats(beat_);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(beats(beat_), settled) << "a stand-in process outlived the run";
  }

  std::string tmp_;
  std::string beat_;
  std::optional<platform::Child> race_;
  std::vector<Tracked> tracked_;
};

class Signal : public RaceRun, public testing::WithParamInterface<Case> {};

TEST_P(Signal, NoProductProcessOutlivesTheProgram) {
  const Case& c = GetParam();
  await_the_whole_tree();
  if (HasFatalFailure()) {
    return;
  }

  const auto sent = Clock::now();
  ASSERT_EQ(::kill(static_cast<pid_t>(race_->pid()), c.signo), 0);
  const std::optional<Ended> ended = await_end();
  ASSERT_TRUE(ended);
  const std::string& stderr_text = ended->err;
  const std::chrono::milliseconds gone_after = await_the_tree_gone(sent);
  std::cout << c.name << ": the listener, its child and the watchdog gone " << gone_after.count()
            << " ms after the signal\n";
  expect_no_heartbeat();

  const std::vector<std::string> left = homes_left();
  if (c.ending == Ending::handled) {
    EXPECT_EQ(ended->status.code, 101) << stderr_text;
    EXPECT_NE(stderr_text.find("error: interrupted"), std::string::npos) << stderr_text;
    EXPECT_TRUE(left.empty()) << "a home was left behind: " << left[0];
  } else {
    // A sanitizer that reports the fault ends the program with a status of
    // its own; it still cleans up nothing.
    EXPECT_NE(ended->status.code, 0);
    EXPECT_NE(ended->status.code, 101);
    EXPECT_EQ(stderr_text.find("error: interrupted"), std::string::npos) << stderr_text;
  }
}

// SIGRTMIN is no constant, hence a function.
std::vector<Case> cases() {
  return {
      {"SIGINT", SIGINT, Ending::handled},     {"SIGTERM", SIGTERM, Ending::handled},
      {"SIGHUP", SIGHUP, Ending::handled},     {"SIGQUIT", SIGQUIT, Ending::handled},
      {"SIGUSR1", SIGUSR1, Ending::handled},   {"SIGUSR2", SIGUSR2, Ending::handled},
      {"SIGALRM", SIGALRM, Ending::handled},   {"SIGVTALRM", SIGVTALRM, Ending::handled},
      {"SIGPROF", SIGPROF, Ending::handled},   {"SIGXCPU", SIGXCPU, Ending::handled},
      {"SIGXFSZ", SIGXFSZ, Ending::handled},   {"SIGIO", SIGIO, Ending::handled},
      {"SIGPWR", SIGPWR, Ending::handled},     {"SIGRTMIN", SIGRTMIN, Ending::handled},
      {"SIGRTMAX", SIGRTMAX, Ending::handled}, {"SIGKILL", SIGKILL, Ending::killed},
      {"SIGSEGV", SIGSEGV, Ending::killed},    {"SIGABRT", SIGABRT, Ending::killed},
  };
}

INSTANTIATE_TEST_SUITE_P(EveryEnding, Signal, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

// A stress run: three trials at once, each with its own listener, child and
// home, interrupted while all of them wait.
class StressSignal : public RaceRun, public testing::WithParamInterface<int> {
 protected:
  // Keep-going: on a loaded machine a trial may fail early (a registration
  // later than the case waits for); another then takes its place, so that
  // three run at once again.
  StressSignal() {
    args_ = {"-Z",
             "unstable-options",
             "--stress-count=20",
             "--stress-seed=5",
             "--test-threads=3",
             "--stress-keep-going"};
  }
};

TEST_P(StressSignal, StopsEveryTrialRemovesEveryHomeAndPrintsTheSummarySoFar) {
  await_the_whole_tree(3);
  if (HasFatalFailure()) {
    return;
  }
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(static_cast<pid_t>(race_->pid()), GetParam()), 0);
  const std::optional<Ended> ended = await_end();
  ASSERT_TRUE(ended);
  const std::string& stdout_text = ended->out;
  const std::string& stderr_text = ended->err;
  const std::chrono::milliseconds gone_after = await_the_tree_gone(sent);
  std::cout << "three trials' listeners, their children and the watchdog gone "
            << gone_after.count() << " ms after the signal\n";
  expect_no_heartbeat();
  EXPECT_EQ(ended->status.code, 101) << stderr_text;
  EXPECT_NE(stderr_text.find("error: interrupted"), std::string::npos) << stderr_text;
  const std::vector<std::string> left = homes_left();
  EXPECT_TRUE(left.empty()) << "a home was left behind: " << left[0];
  // The summary so far follows the header (no trial passes while every
  // listener owes its delivery, so none has passed).
  EXPECT_NE(stdout_text.find("running 1 test (20 trials each, stress seed: 5)\n"),
            std::string::npos)
      << stdout_text;
  EXPECT_NE(stdout_text.find(" trials run: 0 passed, "), std::string::npos) << stdout_text;
  const std::size_t interrupted_at =
      stdout_text.find("    interrupted: the trials still running were stopped\n");
  EXPECT_NE(interrupted_at, std::string::npos) << stdout_text;
  // Closed as a finished run is, counting the trials that ended: none
  // passed, and the interrupted ones are not counted.
  const std::size_t result_at = stdout_text.find("\ntest result: FAILED. 0 passed; ");
  EXPECT_NE(result_at, std::string::npos) << stdout_text;
  EXPECT_GT(result_at, interrupted_at) << stdout_text;
  EXPECT_NE(
      stdout_text.find(" failed; 0 ignored; 0 measured; 0 filtered out; finished in ", result_at),
      std::string::npos)
      << stdout_text;
  EXPECT_TRUE(stdout_text.ends_with("s\n\n")) << stdout_text;
  // A pipe gets no status line.
  EXPECT_EQ(stdout_text.find('\r'), std::string::npos) << stdout_text;
}

INSTANTIATE_TEST_SUITE_P(InterruptedStress, StressSignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& param) {
                           return std::string(param.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

// A stress run whose every trial holds its listener frozen for as long as
// a hold may last, ended by a signal while one is frozen: a handled signal
// thaws and stops it as any other, and SIGKILL leaves it to the watchdog,
// whose SIGKILL ends a stopped process too. No product process, frozen or
// not, is left; no home either, but after SIGKILL.
//   The replayed schedule thaws the listener 150 ms after the hook check's
// start, and the hook check holds the message 2 s before it takes it
// (claim-gap), so the bound (250 ms after the freeze) thaws it first, and
// each trial fails: keep-going starts the next, which freezes its listener
// again. The signal goes once a listener is seen stopped, and is sent only
// if it still is once its processes are held; a trial whose bound came
// first meanwhile leaves the look to the next.
class FrozenSignal : public RaceRun, public testing::WithParamInterface<Case> {
 protected:
  FrozenSignal() {
    args_ = {"-Z",
             "unstable-options",
             "--stress-count=1000",
             "--test-threads=1",
             "--stress-keep-going",
             "--stress-replay=pause=0,thaw=+150.0"};
    faults_ = "claim-gap=2000,hold=60";
  }

  // The state of process `pid` ('?' once it is gone).
  static char state_of(pid_t pid) {
    const auto read = platform::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!read) {
      return '?';
    }
    const std::size_t close = read.value().rfind(')');
    return close != std::string::npos && close + 2 < read.value().size() ? read.value()[close + 2]
                                                                         : '?';
  }
};

TEST_P(FrozenSignal, LeavesNoProductProcessFrozenOrNot) {
  const Case& c = GetParam();
  const auto race_pid = static_cast<pid_t>(race_->pid());
  const auto deadline = Clock::now() + kEventLimit;
  bool sent = false;
  while (!sent && Clock::now() < deadline) {
    const auto polled = race_->try_wait();
    ASSERT_TRUE(polled.ok() && !polled.value()) << "the program ended before the signal";
    std::optional<ProcessEntry> frozen;
    std::optional<ProcessEntry> watchdog;
    for (const ProcessEntry& child : children_of(race_pid)) {
      if (child.name == "drovel" && child.state == 'T') {
        frozen = child;
      } else if (child.name == "tree-watchdog") {
        watchdog = child;
      }
    }
    if (!frozen || !watchdog) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    tracked_.clear();
    tracked_.emplace_back(*frozen);
    tracked_.emplace_back(*watchdog);
    for (const ProcessEntry& grandchild : children_of(frozen->pid)) {
      tracked_.emplace_back(grandchild);
    }
    if (tracked_.size() < 3 || state_of(frozen->pid) != 'T') {
      continue;  // its child not yet seen, or thawed meanwhile
    }
    ASSERT_EQ(::kill(race_pid, c.signo), 0);
    sent = true;
  }
  ASSERT_TRUE(sent) << "no listener was seen frozen";
  const auto signalled = Clock::now();
  const std::optional<Ended> ended = await_end();
  ASSERT_TRUE(ended);
  const std::chrono::milliseconds gone_after = await_the_tree_gone(signalled);
  std::cout << "the frozen listener, its child and the watchdog gone " << gone_after.count()
            << " ms after " << c.name << "\n";
  expect_no_heartbeat();
  const std::string& stderr_text = ended->err;
  if (c.ending == Ending::handled) {
    EXPECT_EQ(ended->status.code, 101) << stderr_text;
    EXPECT_NE(stderr_text.find("error: interrupted"), std::string::npos) << stderr_text;
    const std::vector<std::string> left = homes_left();
    EXPECT_TRUE(left.empty()) << "a home was left behind: " << left[0];
  } else {
    EXPECT_NE(ended->status.code, 0);
    EXPECT_NE(ended->status.code, 101);
  }
}

INSTANTIATE_TEST_SUITE_P(WhileTheListenerIsFrozen, FrozenSignal,
                         testing::Values(Case{"SIGINT", SIGINT, Ending::handled},
                                         Case{"SIGTERM", SIGTERM, Ending::handled},
                                         Case{"SIGKILL", SIGKILL, Ending::killed}),
                         [](const testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
