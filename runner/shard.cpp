// Reading a shard from the command line or a CI system, and its trial numbers.
#include "runner/shard.h"

#include <limits>

namespace runner {
namespace {

// A decimal count with an optional '+', as the option table's counts are read.
std::optional<std::uint64_t> count_of(std::string_view text) {
  // One plus sign is accepted, so "+3" reads as 3. "++3", "-1" and "+" alone give no value.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which could otherwise wrap round. The largest value,
    // 18446744073709551615, still passes; with a last digit of 6 the limit becomes one lower and
    // the number is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

struct CiPair {
  const char* index_var;
  const char* total_var;
  // 0 when the index variable counts from 0, 1 when from 1.
  std::uint64_t first;
};

constexpr CiPair kCiPairs[] = {
    {"CI_NODE_INDEX", "CI_NODE_TOTAL", 1},
    {"BUILDKITE_PARALLEL_JOB", "BUILDKITE_PARALLEL_JOB_COUNT", 0},
};

}  // namespace

platform::Result<Shard, std::string> parse_shard(std::string_view text) {
  // Splits at the first slash. In "1/2/3" the total would be "2/3", which is not a number, so the
  // text is refused.
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::string("should be I/N, shard I of N");
  }
  const std::optional<std::uint64_t> index = count_of(text.substr(0, slash));
  const std::optional<std::uint64_t> total = count_of(text.substr(slash + 1));
  if (!index || !total) {
    return std::string("should be I/N, shard I of N, each a number");
  }
  if (*total == 0) {
    return std::string("the number of shards must not be 0");
  }
  // The index counts from 1 and may equal the total: "3/3" is accepted, "0/3" and "4/3" are not.
  if (*index == 0 || *index > *total) {
    return "the shard must be from 1 to " + std::to_string(*total);
  }
  return Shard{*index, *total, {}};
}

std::string shard_text(const Shard& shard) {
  return std::to_string(shard.index) + "/" + std::to_string(shard.total);
}

platform::Result<std::optional<Shard>, std::string> shard_from_ci(
    const std::function<std::optional<std::string>(std::string_view)>& env) {
  if (!env) {
    return std::optional<Shard>();
  }
  // The order of the table matters: the first pair with both variables set decides, and later
  // pairs are not looked at.
  for (const CiPair& pair : kCiPairs) {
    const std::optional<std::string> index = env(pair.index_var);
    const std::optional<std::string> total = env(pair.total_var);
    if (!index || !total) {
      continue;
    }
    const std::string source = std::string(pair.index_var) + "/" + pair.total_var;
    const std::optional<std::uint64_t> i = count_of(*index);
    const std::optional<std::uint64_t> n = count_of(*total);
    // The lower bound is tested before the subtraction, which would wrap round for an index below
    // `first`. Set but unusable values are an error and do not fall through to the next pair.
    if (!i || !n || *n == 0 || *i < pair.first || *i - pair.first >= *n) {
      return source + " are `" + *index + "` and `" + *total + "`, which name no shard (the job " +
             "counts from " + std::to_string(pair.first) + ", below the job count)";
    }
    // A single job runs everything, so it counts as no shard and trial numbers stay as they are.
    if (*n == 1) {
      return std::optional<Shard>();
    }
    // Turns both ways of counting into one that starts at 1: job 0 of 4 with `first` 0 becomes
    // shard 1/4, and so does job 1 of 4 with `first` 1.
    return std::optional<Shard>(Shard{*i - pair.first + 1, *n, source});
  }
  return std::optional<Shard>();
}

std::uint64_t shard_trial_number(std::uint64_t index, const std::optional<Shard>& shard) {
  if (!shard) {
    return index;
  }
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Index 0 is treated like 1, so the subtraction cannot wrap round.
  const std::uint64_t before = index == 0 ? 0 : index - 1;
  // Tests whether the result below would overflow, and gives the largest number in that case. The
  // division relies on a total that is not 0, which the two readers above ensure.
  if (before > (max - shard->index) / shard->total) {
    return max;
  }
  // Deals the numbers out in turn, so shards never share one: shard 2 of 3 turns trials 1, 2 and 3
  // into 2, 5 and 8.
  return before * shard->total + shard->index;
}

}  // namespace runner
