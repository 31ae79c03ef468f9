// The order histogram: bucket edges, the trials counted apart, failure marks
// and the drawn text, as a table of trial sets.
#include "tests/stream_hook_race/order_histogram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace race {
namespace {

// Checks the histogram in two steps, each driven by a table of trial sets: first the counts that
// bucket_trials gives, then the exact text that render_histogram makes of them. Trials are built
// by the small helpers here, whose argument is in tenths of a millisecond, so passed(49) is a pass
// 4.9 ms after the sighting. The two constants stand for trials without a sighting, which carry no
// figure at all.
TrialOrder passed(std::int64_t tenths) { return {true, tenths}; }
TrialOrder failed(std::int64_t tenths) { return {false, tenths}; }
const TrialOrder kHookOnly{true, std::nullopt};
const TrialOrder kFailedUnseen{false, std::nullopt};

struct Counts {
  std::size_t passed;
  std::size_t failed;
};

struct Row {
  const char* name;
  std::vector<TrialOrder> trials;
  Counts before;
  // Lists the empty buckets too, since the number of buckets is compared as well.
  std::vector<Counts> after;
  std::size_t hook_only;
  std::size_t failed_unseen;
};

TEST(OrderHistogram, BucketsByFiveMillisecondsAfterTheSighting) {
  // The latest trial decides how many buckets a row expects, whether it passed or failed:
  // failed(170) has index 170 / 50 = 3, so its row lists four although the last holds no pass.
  const std::vector<Row> rows = {
      {"nothing", {}, {0, 0}, {{0, 0}}, 0, 0},
      // -0.1 ms is before; 0.0 and 4.9 ms are the first bucket; 5.0 the second.
      {"edges",
       {passed(-1), passed(0), passed(49), passed(50), passed(99), passed(100)},
       {1, 0},
       {{2, 0}, {2, 0}, {1, 0}},
       0,
       0},
      {"far before stays one bucket", {passed(-100000), passed(-1)}, {2, 0}, {{0, 0}}, 0, 0},
      {"empty buckets in between",
       {passed(3), passed(260)},
       {0, 0},
       {{1, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 0}},
       0,
       0},
      {"failures mark their bucket, not its count",
       {passed(10), failed(12), failed(-30), failed(170)},
       {0, 1},
       {{1, 1}, {0, 0}, {0, 0}, {0, 1}},
       0,
       0},
      {"without a sighting apart",
       {kHookOnly, kHookOnly, kFailedUnseen, passed(-5)},
       {1, 0},
       {{0, 0}},
       2,
       1},
  };
  for (const Row& row : rows) {
    const OrderHistogram h = bucket_trials(row.trials);
    EXPECT_EQ(h.before.passed, row.before.passed) << row.name;
    EXPECT_EQ(h.before.failed, row.before.failed) << row.name;
    // Ends the test on a mismatch, because the loop below indexes h.after up to the expected size
    // and would run past the end of a shorter one.
    ASSERT_EQ(h.after.size(), row.after.size()) << row.name;
    for (std::size_t i = 0; i < row.after.size(); ++i) {
      EXPECT_EQ(h.after[i].passed, row.after[i].passed) << row.name << " bucket " << i;
      EXPECT_EQ(h.after[i].failed, row.after[i].failed) << row.name << " bucket " << i;
    }
    EXPECT_EQ(h.hook_check_only, row.hook_only) << row.name;
    EXPECT_EQ(h.failed_without_sighting, row.failed_unseen) << row.name;
  }
}

TEST(OrderHistogram, RendersScaledBarsCountsAndFailureMarks) {
  struct Case {
    const char* name;
    std::vector<TrialOrder> trials;
    std::string text;
  };
  // Spelled out again instead of shared with the renderer, so a change of its wording must be made
  // here too.
  const std::string heading =
      "hook check started against the listener's first sighting of the marker (passing "
      "trials):\n";
  // The 80 early passes set the scale, so a single pass draws (1 * 40 + 79) / 80 = 1 mark.
  // failed(60) falls in bucket 60 / 50 = 1, which no pass shares: a blank bar with a failure mark.
  std::vector<TrialOrder> many(80, passed(-20));
  many.push_back(passed(20));
  many.push_back(failed(60));
  many.push_back(kHookOnly);
  many.push_back(kFailedUnseen);
  // Spacing is part of the expected text. Without trials the bar column has no width, and only the
  // two separators of two spaces each stand between the padded label and the 0.
  const std::vector<Case> cases = {
      {"nothing",
       {},
       heading + "  before the sighting    0\n"
                 "  0-5 ms after           0\n"
                 "  hook check only        0\n"},
      {"small counts drawn one for one",
       {passed(-3), passed(-2), passed(10), kHookOnly, failed(55)},
       heading + "  before the sighting  ##  2\n"
                 "  0-5 ms after         #   1\n"
                 "  5-10 ms after            0  (1 failed)\n"
                 "  hook check only      #   1\n"},
      // 80 is the longest bar, 40; a count of 1 still shows one mark.
      {"scaled to forty", many,
       heading + "  before the sighting  " + std::string(40, '#') + "  80\n" +
           "  0-5 ms after         #" + std::string(39, ' ') + "   1\n" +
           "  5-10 ms after        " + std::string(40, ' ') + "   0  (1 failed)\n" +
           "  hook check only      #" + std::string(39, ' ') + "   1\n" +
           "  failed without a sighting: 1\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_histogram(bucket_trials(c.trials)), c.text) << c.name;
  }
}

}  // namespace
}  // namespace race
