// Shards of a stress run: job I of N runs its own part of one run's trials,
// so that N jobs given the same command line and stress seed (a CI matrix)
// never draw the same trial seed, and their reports merge into one verdict.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace runner {

// Shard `index` (1-based) of `total`.
struct Shard {
  std::uint64_t index = 1;
  std::uint64_t total = 1;
  // Where it came from: empty for --stress-shard, else the CI variables that
  // gave it ("CI_NODE_INDEX/CI_NODE_TOTAL").
  std::string source;
  friend bool operator==(const Shard&, const Shard&) = default;
};

// "I/N" with 1 <= I <= N (decimal counts, as the other counts take them);
// the error says what is wrong with the text.
platform::Result<Shard, std::string> parse_shard(std::string_view text);

// "2/4".
std::string shard_text(const Shard& shard);

// The shard that a CI system's standard variables give: GitLab's
// CI_NODE_INDEX (1-based) and CI_NODE_TOTAL, or Buildkite's
// BUILDKITE_PARALLEL_JOB (0-based) and BUILDKITE_PARALLEL_JOB_COUNT. Absent
// when neither pair is set in full or the pair names one job only (a job
// outside a parallel step); an error naming the variables when they are set
// to something that is not a shard.
platform::Result<std::optional<Shard>, std::string> shard_from_ci(
    const std::function<std::optional<std::string>(std::string_view)>& env);

// The number of the stream of trial seeds that trial `index` (1-based) of
// `shard` draws: (index - 1) * total + shard index. For a fixed total the
// map from (shard, index) to this number is one to one, so no two trials of
// one run's shards share a number, and shard 1 of 1 numbers its trials as an
// unsharded run does. Saturates at 2^64 - 1, far beyond any run's trials.
std::uint64_t shard_trial_number(std::uint64_t index, const std::optional<Shard>& shard);

}  // namespace runner
