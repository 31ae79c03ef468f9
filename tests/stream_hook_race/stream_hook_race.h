// The exactly-once race case: a message sent to a listening agent is printed
// exactly once, by the agent's stream listener or by the product's hook check.
// In stress mode each trial runs a schedule (schedule.h): a pause between send
// and the hook check, and mostly a hold of the listener that is thawed around
// the hook check's start; it labels how it went for the summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "runner/test.h"
#include "tests/stream_hook_race/schedule.h"

namespace race {

// A stress trial's label, as the summary counts it: by which path a passing
// trial's message came, or which kind of failure it was. A failure other
// than the verdict's (a late registration, a failed send, a spawn error) is
// the product's or the machine's and must not pass for the race.
inline constexpr std::string_view kByStreamLabel = "stream";
inline constexpr std::string_view kByHookCheckLabel = "hook check";
inline constexpr std::string_view kViolationLabel = "exactly-once violation";
inline constexpr std::string_view kOtherFailureLabel = "other failure";

// Runs the whole scenario; ends the case with a failure on any broken step.
void stream_and_hook_check_deliver_exactly_once();

// The case's descriptor; its positions name the test function's name in
// stream_hook_race.cpp, where RUNNER_CASE defines it.
extern const runner::TestDescriptor kStreamHookRaceTest;

}  // namespace race
