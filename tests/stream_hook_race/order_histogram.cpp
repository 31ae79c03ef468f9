// Bucketing and drawing of the hook check's start against the sighting.
#include "tests/stream_hook_race/order_histogram.h"

#include <algorithm>

#include "runner/runtime.h"
#include "tests/stream_hook_race/trial_record.h"

namespace race {
namespace {

// With fewer trials than this in the largest bucket, the bars shrink to one '#' per trial instead
// of being stretched to full width.
constexpr std::size_t kLongestBar = 40;

}  // namespace

void add_trial(OrderHistogram& histogram, const TrialOrder& trial) {
  // A default-constructed histogram has no bucket after the sighting yet. It gets its first one
  // here even when this trial is counted elsewhere, so the promise of at least one bucket holds.
  if (histogram.after.empty()) {
    histogram.after.resize(1);
  }
  if (!trial.hook_after_marker_tenths) {
    ++(trial.passed ? histogram.hook_check_only : histogram.failed_without_sighting);
    return;
  }
  const std::int64_t tenths = *trial.hook_after_marker_tenths;
  OrderBucket* bucket = &histogram.before;
  // The sign is tested before dividing because integer division rounds toward zero: -3 / 50 is 0
  // and would land in the first bucket after the sighting. From 0 up, 49 tenths give index 0, 50
  // give 1 and 123 give 2 (10-15 ms).
  if (tenths >= 0) {
    const auto index = static_cast<std::size_t>(tenths / kOrderBucketTenths);
    if (index >= histogram.after.size()) {
      histogram.after.resize(index + 1);
    }
    // Taken after the resize, which may move the buckets and leave an earlier pointer dangling.
    bucket = &histogram.after[index];
  }
  ++(trial.passed ? bucket->passed : bucket->failed);
}

OrderHistogram bucket_trials(std::span<const TrialOrder> trials) {
  OrderHistogram out;
  // Done before the loop so that an empty span also yields one bucket; OrderSummary starts from
  // such a histogram.
  out.after.resize(1);
  for (const TrialOrder& trial : trials) {
    add_trial(out, trial);
  }
  return out;
}

std::string render_histogram(const OrderHistogram& histogram) {
  struct Row {
    std::string label;
    std::size_t count;
    std::size_t failed;
  };
  std::vector<Row> rows;
  rows.push_back({"before the sighting", histogram.before.passed, histogram.before.failed});
  const auto step_ms = static_cast<std::size_t>(kOrderBucketTenths / 10);
  for (std::size_t i = 0; i < histogram.after.size(); ++i) {
    rows.push_back(
        {std::to_string(i * step_ms) + "-" + std::to_string((i + 1) * step_ms) + " ms after",
         histogram.after[i].passed, histogram.after[i].failed});
  }
  rows.push_back({"hook check only", histogram.hook_check_only, 0});

  std::size_t label_width = 0;
  std::size_t largest = 0;
  for (const Row& row : rows) {
    label_width = std::max(label_width, row.label.size());
    // Only passing trials set the scale; failed ones appear as a number behind the bar.
    largest = std::max(largest, row.count);
  }
  const std::size_t count_width = std::to_string(largest).size();
  const std::size_t bar_width = std::min(largest, kLongestBar);

  std::string out =
      "hook check started against the listener's first sighting of the marker (passing "
      "trials):\n";
  for (const Row& row : rows) {
    std::size_t bar = 0;
    // The test also keeps a histogram without passing trials from dividing by zero. With a largest
    // count of 100 and a width of 40, a count of 1 gives (40 + 99) / 100 = 1 and a count of 50
    // gives 20.
    if (row.count > 0) {
      // Rounded up, so that a count above 0 is never drawn as nothing.
      bar = (row.count * bar_width + largest - 1) / largest;
    }
    const std::string count = std::to_string(row.count);
    std::string line = "  " + row.label + std::string(label_width - row.label.size(), ' ') + "  " +
                       std::string(bar, '#') + std::string(bar_width - bar, ' ') + "  " +
                       std::string(count_width - count.size(), ' ') + count;
    if (row.failed > 0) {
      line += "  (" + std::to_string(row.failed) + " failed)";
    }
    out += line + "\n";
  }
  if (histogram.failed_without_sighting > 0) {
    out +=
        "  failed without a sighting: " + std::to_string(histogram.failed_without_sighting) + "\n";
  }
  return out;
}

void OrderSummary::add(const runner::Trial& trial) {
  const TrialRecord* record = record_of(trial.timeline);
  // A trial without a record is counted like one without a sighting.
  add_trial(histogram_,
            TrialOrder{trial.passed, record != nullptr ? record->hook_check_after_marker_tenths()
                                                       : std::nullopt});
}

std::string OrderSummary::text() const { return render_histogram(histogram_); }

}  // namespace race
