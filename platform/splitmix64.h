// SplitMix64 (Steele, Lea and Flood, 2014): a small generator whose sequence
// is fixed by its seed on every platform and compiler, unlike the standard
// library's engines' distributions. It serves wherever the program needs
// reproducible, well-spread numbers (trial seeds, the shuffled order, drawn
// schedules, temporary names, test reports); none of them need more.
#pragma once

#include <cstdint>

namespace platform {

// The increment of the generator's state per output (2^64 over the golden
// ratio, made odd).
inline constexpr std::uint64_t kSplitMix64Gamma = 0x9E3779B97F4A7C15ULL;

// The finaliser alone: every input bit moves about half of the result's
// bits, so inputs that differ in a bit or count up give unrelated results.
constexpr std::uint64_t splitmix64_mix(std::uint64_t z) {
  z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31U);
}

// Advances `state` by one step and returns that step's output.
constexpr std::uint64_t splitmix64_next(std::uint64_t& state) {
  state += kSplitMix64Gamma;
  return splitmix64_mix(state);
}

// The `index`-th output (from 1) of the generator started at `seed`, without
// stepping through the ones before it.
constexpr std::uint64_t splitmix64_at(std::uint64_t seed, std::uint64_t index) {
  return splitmix64_mix(seed + index * kSplitMix64Gamma);
}

}  // namespace platform
