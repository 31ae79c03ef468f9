// The one generator that every reproducible draw of the program rests on.
#include "platform/splitmix64.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>

namespace {

// The generator's published outputs from seed 0 and from seed 1234567: a
// changed constant or shift, which would break every replay of a recorded
// seed, shows here.
struct KnownRun {
  std::uint64_t seed;
  std::array<std::uint64_t, 3> outputs;
};
constexpr std::array kKnownRuns{
    KnownRun{0, {0xE220A8397B1DCDAFULL, 0x6E789E6AA1B965F4ULL, 0x06C45D188009454FULL}},
    KnownRun{1234567, {0x599ED017FB08FC85ULL, 0x2C73F08458540FA5ULL, 0x883EBCE5A3F27C77ULL}},
};

TEST(SplitMix64, StepsThroughTheKnownSequence) {
  for (const KnownRun& run : kKnownRuns) {
    std::uint64_t state = run.seed;
    for (std::size_t i = 0; i < run.outputs.size(); ++i) {
      EXPECT_EQ(platform::splitmix64_next(state), run.outputs[i]) << run.seed << " #" << i + 1;
      EXPECT_EQ(state, run.seed + (i + 1) * platform::kSplitMix64Gamma);
    }
  }
}

TEST(SplitMix64, ReachesAnyOutputDirectlyAsStepping) {
  for (const std::uint64_t seed : std::array<std::uint64_t, 4>{0, 1, 1234567, UINT64_MAX}) {
    std::uint64_t state = seed;
    for (std::uint64_t index = 1; index <= 1000; ++index) {
      ASSERT_EQ(platform::splitmix64_at(seed, index), platform::splitmix64_next(state))
          << seed << " #" << index;
    }
  }
  for (const KnownRun& run : kKnownRuns) {
    EXPECT_EQ(platform::splitmix64_at(run.seed, 3), run.outputs[2]) << run.seed;
  }
}

TEST(SplitMix64, MixesNeighbouringInputsApart) {
  // Inputs one bit apart differ in about half of the result's 64 bits.
  for (std::uint64_t z = 0; z < 64; ++z) {
    for (unsigned bit = 0; bit < 64; ++bit) {
      const std::uint64_t a = platform::splitmix64_mix(z);
      const std::uint64_t b = platform::splitmix64_mix(z ^ (1ULL << bit));
      const int differing = std::popcount(a ^ b);
      EXPECT_GE(differing, 12) << z << " bit " << bit;
      EXPECT_LE(differing, 52) << z << " bit " << bit;
    }
  }
  static_assert(platform::splitmix64_mix(0) == 0, "the finaliser keeps zero");
}

}  // namespace
