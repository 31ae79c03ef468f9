// The exactly-once race case: a message sent to a listening agent is printed
// exactly once, by the agent's stream listener or by the product's hook check.
// In stress mode each trial pauses between send and the hook check for a time
// drawn from its seed, and labels how it went for the summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "runner/test.h"

namespace race {

// The longest pause between send and the hook check that a stress trial
// draws; a plain run's fixed 50 ms is its midpoint.
inline constexpr std::chrono::milliseconds kLongestTrialPause{100};

// The pause of a stress trial with this seed: uniform over 0 to
// kLongestTrialPause inclusive, in whole milliseconds, the same for the same
// seed every time; neighbouring seeds give unrelated pauses. So over many
// trials the hook check looks before, while and after the listener sights
// the message, and a seed replays its pause.
std::chrono::milliseconds pause_for(std::uint64_t seed);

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
// stream_hook_race.cpp.
extern const runner::TestDescriptor kStreamHookRaceTest;

}  // namespace race
