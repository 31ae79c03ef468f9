// The stress pause: a pure function of the seed, within 0 to 100 ms, and
// spread evenly. The seed sets are fixed, so every expectation is exact.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

#include "tests/stream_hook_race/stream_hook_race.h"

namespace {

using std::chrono::milliseconds;

TEST(TrialPause, SameSeedSamePause) {
  for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{42},
                                   std::numeric_limits<std::uint64_t>::max()}) {
    const milliseconds first = race::pause_for(seed);
    for (int again = 0; again < 3; ++again) {
      EXPECT_EQ(race::pause_for(seed), first) << seed;
    }
  }
}

// 101 000 consecutive seeds: each of the 101 pauses should come about 1000
// times. Every one within 800 to 1200, and the extremes are reached: the
// range is covered and no pause is favoured (a remainder taken of the seed
// itself would pass the coverage but not the spread of the seeds below).
TEST(TrialPause, CoversTheRangeEvenly) {
  constexpr std::size_t kChoices = 101;
  constexpr std::uint64_t kSeeds = 101000;
  std::array<std::uint64_t, kChoices> counts{};
  for (std::uint64_t seed = 0; seed < kSeeds; ++seed) {
    const milliseconds pause = race::pause_for(seed);
    ASSERT_GE(pause.count(), 0) << seed;
    ASSERT_LE(pause, race::kLongestTrialPause) << seed;
    ++counts[static_cast<std::size_t>(pause.count())];
  }
  for (std::size_t ms = 0; ms < kChoices; ++ms) {
    EXPECT_GE(counts[ms], 800U) << ms << " ms";
    EXPECT_LE(counts[ms], 1200U) << ms << " ms";
  }
  EXPECT_EQ(race::kLongestTrialPause, milliseconds(100));
}

// Seeds that differ in one bit, or count up by one, land all over the
// range rather than near each other.
TEST(TrialPause, NeighbouringSeedsSpread) {
  std::array<bool, 101> seen{};
  std::size_t distinct = 0;
  for (int bit = 0; bit < 64; ++bit) {
    const auto pause = race::pause_for(std::uint64_t{1} << bit).count();
    if (!seen[static_cast<std::size_t>(pause)]) {
      seen[static_cast<std::size_t>(pause)] = true;
      ++distinct;
    }
  }
  // 64 draws from 101 values give about 46 distinct ones; a pause that
  // followed the seed's bits closely would give a handful.
  EXPECT_GE(distinct, 30U);
  std::size_t far_apart = 0;
  for (std::uint64_t seed = 0; seed < 1000; ++seed) {
    const auto a = race::pause_for(seed).count();
    const auto b = race::pause_for(seed + 1).count();
    if (a - b > 10 || b - a > 10) ++far_apart;
  }
  // For independent draws about 80 % of neighbours are more than 10 ms apart.
  EXPECT_GE(far_apart, 600U);
}

}  // namespace
