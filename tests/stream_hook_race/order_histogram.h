// Which interleavings a run of many trials of the race case tried: the hook
// check's start against the listener's first sighting of the marker, over
// the passing trials, as a text histogram in 5 ms buckets. Trials in which
// only the hook check delivered (the listener never printed the marker) are
// counted apart, and the buckets in which failed trials fell are marked, so
// that a reader sees whether both orders were tried, how densely, and where
// the product broke.
//
// A trial's figure comes from its record (hook_check_after_marker_tenths in
// trial_record.h); OrderSummary takes it from each trial as the runner hands
// it over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runner/test.h"

namespace race {

// One trial as the histogram needs it.
struct TrialOrder {
  bool passed = true;
  // The hook check's start minus the listener's first sighting of the
  // marker, in tenths of a millisecond (negative: it started before);
  // absent when the listener never printed the marker.
  std::optional<std::int64_t> hook_after_marker_tenths;
};

// One bar: the passing trials in its range and the failed ones that fell in it.
struct OrderBucket {
  std::size_t passed = 0;
  std::size_t failed = 0;
};

struct OrderHistogram {
  // Trials whose hook check started before the sighting.
  OrderBucket before;
  // after[i]: started i*5 ms to (i+1)*5 ms after it (a start in the same
  // tenth of a millisecond counts as 0 ms after). Runs up to the last
  // bucket that holds a trial, and has at least one bucket.
  std::vector<OrderBucket> after;
  // Passing trials without a sighting: only the hook check delivered.
  std::size_t hook_check_only = 0;
  // Failed trials without a sighting (nothing delivered, or the case ended
  // before it could be judged).
  std::size_t failed_without_sighting = 0;
};

inline constexpr std::int64_t kOrderBucketTenths = 50;

// Counts `trial` into its bucket of `histogram`.
void add_trial(OrderHistogram& histogram, const TrialOrder& trial);

// Sorts `trials` into buckets.
OrderHistogram bucket_trials(std::span<const TrialOrder> trials);

// The histogram as text: a heading line, then one line per bucket ("before
// the sighting", "0-5 ms after", "5-10 ms after", ..., "hook check only"),
// each with a bar of '#' scaled to the largest count (40 at most; any count
// above 0 shows at least one), the count, and "(<n> failed)" where failed
// trials fell; last, if any, the failed trials without a sighting.
std::string render_histogram(const OrderHistogram& histogram);

// The histogram as a stress run's trial summary: each trial's figure taken
// from its record as it ends. Keeps counts only, so a run of any length
// holds it in a few bytes.
class OrderSummary final : public runner::TrialSummary {
 public:
  void add(const runner::Trial& trial) override;
  [[nodiscard]] std::string text() const override;

 private:
  OrderHistogram histogram_ = bucket_trials({});
};

}  // namespace race
