// The runner's side of a trial: the record that a case's thread fills in
// through set_trial_label()/set_trial_detail() (test.h), and the derivation
// of each trial's seed from the run's stress seed.
#pragma once

#include <cstdint>
#include <string>

#include "runner/test.h"

namespace runner {

// What a trial's case said about itself; owned by the thread that runs it.
struct TrialRecord {
  TrialContext context{};
  std::string label;
  std::string detail;
};

// Makes `record` the calling thread's trial (null: none) and returns the
// previous one. The record must outlive its binding.
TrialRecord* bind_thread_trial(TrialRecord* record);

// The seed of trial `index` in a run with stress seed `run_seed`: the
// index-th output of splitmix64 started from `run_seed`, so that neighbouring
// indexes get unrelated seeds and the same pair always gives the same seed.
std::uint64_t trial_seed(std::uint64_t run_seed, std::uint64_t index);

}  // namespace runner
