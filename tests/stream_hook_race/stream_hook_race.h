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
#include "tests/stream_hook_race/trial_record.h"

namespace race {

// Runs the whole scenario; ends the case with a failure on any broken step.
void stream_and_hook_check_deliver_exactly_once();

// The case's descriptor; its positions name the test function's name in
// stream_hook_race.cpp, where RUNNER_CASE defines it.
extern const runner::TestDescriptor kStreamHookRaceTest;

}  // namespace race
