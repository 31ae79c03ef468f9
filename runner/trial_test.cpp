// The per-trial seed and the trial record a case's thread sees.
#include "runner/trial.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>

namespace runner {
namespace {

TEST(TrialSeed, IsAFunctionOfTheRunSeedAndTheIndexOnly) {
  // Known outputs of splitmix64 started from 0 (its first three outputs),
  // so that a changed derivation, which would break every replay, shows.
  EXPECT_EQ(trial_seed(0, 1), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(trial_seed(0, 2), 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(trial_seed(0, 3), 0x06C45D188009454FULL);
  for (std::uint64_t index = 1; index <= 100; ++index) {
    EXPECT_EQ(trial_seed(12345, index), trial_seed(12345, index)) << index;
  }
}

TEST(TrialSeed, DiffersAcrossIndexesAndRunSeeds) {
  std::set<std::uint64_t> seen;
  for (std::uint64_t run = 0; run < 50; ++run) {
    for (std::uint64_t index = 1; index <= 200; ++index) {
      seen.insert(trial_seed(run, index));
    }
  }
  EXPECT_EQ(seen.size(), 50U * 200U);
  // The extremes of the run seed wrap rather than overflow.
  EXPECT_NE(trial_seed(UINT64_MAX, 1), trial_seed(UINT64_MAX, 2));
}

TEST(TrialRecord, IsSeenOnlyByTheThreadItIsBoundTo) {
  EXPECT_EQ(current_trial(), nullptr);
  set_trial_label("ignored without a trial");
  set_trial_detail("ignored too");

  Trial record;
  record.index = 17;
  record.planned = 200;
  record.seed = 99;
  EXPECT_EQ(bind_thread_trial(&record), nullptr);
  const Trial* seen = current_trial();
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->index, 17U);
  EXPECT_EQ(seen->planned, 200U);
  EXPECT_EQ(seen->seed, 99U);
  set_trial_detail("pause 23 ms");
  set_trial_label("stream");
  set_trial_label("hook check");  // the last call wins

  bool other_sees_trial = true;
  std::thread other([&] {
    other_sees_trial = current_trial() != nullptr;
    set_trial_label("from another thread");
  });
  other.join();
  EXPECT_FALSE(other_sees_trial);

  EXPECT_EQ(bind_thread_trial(nullptr), &record);
  EXPECT_EQ(current_trial(), nullptr);
  EXPECT_EQ(record.label, "hook check");
  EXPECT_EQ(record.detail, "pause 23 ms");
}

}  // namespace
}  // namespace runner
