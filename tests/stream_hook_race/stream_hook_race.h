// The exactly-once race case: a message sent to a listening agent is printed
// exactly once, by the agent's stream listener or by the product's hook check.
#pragma once

#include "runner/test.h"

namespace race {

// Runs the whole scenario; ends the case with a failure on any broken step.
void stream_and_hook_check_deliver_exactly_once();

// The case's descriptor; its positions name the test function's name in
// stream_hook_race.cpp.
extern const runner::TestDescriptor kStreamHookRaceTest;

}  // namespace race
