// A test program for the runner's stress mode: cases that pass or fail by
// their trial's seed, label their trials and describe them, so that every
// path of the trials' reports runs for real. Its reports are compared with
// golden files (runner/golden/), and the pseudo-terminal and interrupt tests
// run it.
#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "platform/interrupt.h"
#include "runner/check.h"
#include "runner/runtime.h"
#include "runner/test.h"

namespace {

using runner::TestDescriptor;
using runner::TestKind;

// The trial's seed; outside stress mode a case has no trial and fails.
std::uint64_t seed() {
  return runner::expect_present(runner::current_trial(), "this case runs only as a trial").seed;
}

// Fails one trial in five, as a race detector's case might: the detail
// names the "pause" that the seed chose, the label the path or the fault.
void by_seed() {
  const std::uint64_t s = seed();
  runner::set_trial_detail("pause " + std::to_string(s % 101) + " ms");
  if (s % 5 == 0) {
    runner::set_trial_label("exactly-once violation");
    runner::print_out("delivered by both paths\n");
    runner::fail("the message was delivered twice");
  }
  runner::set_trial_label(s % 2 == 0 ? "stream" : "hook check");
}

// Passes but for its third trial, which fails without a label.
void fails_on_trial_three() {
  const auto& trial = runner::expect_present(runner::current_trial(), "runs only as a trial");
  if (trial.index == 3) {
    runner::fail("trial three fails");
  }
  runner::set_trial_label("stream");
}

// Always passes, saying nothing about itself.
void passes_unlabelled() { (void)seed(); }

// Sleeps for up to a fifth of a second by its seed, so that trials overlap
// and the live status line has something to show.
void sleeps_by_seed() {
  const std::uint64_t s = seed();
  runner::set_trial_detail("sleep " + std::to_string(s % 200) + " ms");
  std::this_thread::sleep_for(std::chrono::milliseconds(s % 200));
  runner::set_trial_label(s % 2 == 0 ? "stream" : "hook check");
}

// Shows what a case sees outside stress mode: no trial.
void outside_stress() {
  runner::assert_eq(runner::current_trial() != nullptr, false, "a plain run has no trial");
}

constexpr TestDescriptor make(const char* name, runner::TestFunction fn) {
  return TestDescriptor{
      name,  false,          nullptr, "runner/demo/stress_cases.cpp", 1, 1, 1, 1, {}, false,
      false, TestKind::unit, fn};
}

constexpr TestDescriptor kBySeed = make("by_seed", runner::run_body<by_seed>);
constexpr TestDescriptor kFailsOnThree =
    make("fails_on_trial_three", runner::run_body<fails_on_trial_three>);
constexpr TestDescriptor kUnlabelled =
    make("passes_unlabelled", runner::run_body<passes_unlabelled>);
constexpr TestDescriptor kSleeps = make("sleeps_by_seed", runner::run_body<sleeps_by_seed>);
constexpr TestDescriptor kOutside = make("outside_stress", runner::run_body<outside_stress>);

constexpr std::array<const TestDescriptor*, 5> kTests = {&kBySeed, &kFailsOnThree, &kUnlabelled,
                                                         &kSleeps, &kOutside};

}  // namespace

int main(int argc, char** argv) {
  // As the race program does: an interrupted run prints the stress summary
  // so far and ends as a failed run.
  platform::install_interrupt_cleanup(101, "error: interrupted\n");
  return runner::runtime_start(argc, argv, [] { runner::run_tests(kTests); });
}
