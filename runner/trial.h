// The runner's side of a trial: the binding of a trial record (test.h) to
// the thread that runs it, through which the case reads it and fills it in
// (current_trial(), set_trial_label(), set_trial_detail()), and the
// derivation of each trial's seed from the run's stress seed.
#pragma once

#include <cstdint>

#include "runner/test.h"

namespace runner {

// Makes `trial` the calling thread's trial (null: none) and returns the
// previous one. The record must outlive its binding; only the bound thread
// touches it meanwhile.
Trial* bind_thread_trial(Trial* trial);

// The seed of trial `index` in a run with stress seed `run_seed`: the
// index-th output of splitmix64 started from `run_seed`, so that neighbouring
// indexes get unrelated seeds and the same pair always gives the same seed.
std::uint64_t trial_seed(std::uint64_t run_seed, std::uint64_t index);

}  // namespace runner
