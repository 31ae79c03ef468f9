// The controller of jobs at once, fed with made-up periods: a machine whose
// rate follows a curve of the limit, and the CPU and start times it reports.
#include "runner/rate_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace runner {
namespace {

// A machine as the controller sees it: for a limit, the jobs it ends per
// second, its CPU share busy and the mean start time.
struct Machine {
  std::function<double(std::size_t)> rate;
  std::function<std::optional<double>(std::size_t)> cpu = [](std::size_t) {
    return std::optional<double>(0.3);
  };
  std::function<std::optional<double>(std::size_t)> start_ms = [](std::size_t) {
    return std::optional<double>(1.0);
  };
};

// Feeds `periods` one-second periods of `machine` and returns the limits
// the controller had after each.
std::vector<std::size_t> drive(RateController& controller, const Machine& machine, int periods) {
  std::vector<std::size_t> limits;
  for (int i = 0; i < periods; ++i) {
    const std::size_t limit = controller.limit();
    RateSample sample;
    sample.seconds = 1.0;
    sample.passed = static_cast<std::uint64_t>(std::llround(machine.rate(limit)));
    sample.cpu_busy = machine.cpu(limit);
    sample.start_ms = machine.start_ms(limit);
    controller.observe(sample);
    limits.push_back(controller.limit());
  }
  return limits;
}

// A rate that grows with the limit up to a knee and stays flat above it.
std::function<double(std::size_t)> knee_at(std::size_t knee) {
  return [knee](std::size_t limit) { return 1000.0 * static_cast<double>(std::min(limit, knee)); };
}

TEST(RateController, ClimbsWhileTheRateGrowsAndStopsWhereItLevelsOff) {
  struct Row {
    const char* what;
    std::size_t initial, most, knee;
    // The limit it settles on (the last step that still paid) and the
    // highest it tried.
    std::size_t settled, reached;
  };
  const Row rows[] = {
      // 16 -> 20 -> 25 -> 31 -> 38 -> 47, which gains less than kGain: back to 38.
      {"knee above the start", 16, 128, 36, 38, 47},
      {"knee at the start", 16, 128, 16, 16, 20},
      {"no knee below the top", 4, 12, 1000, 12, 12},
      {"one at the start", 1, 64, 6, 6, 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RateController controller(row.initial, row.most);
    Machine machine{knee_at(row.knee)};
    // A ramp and a measured period per step; no probe is due yet.
    drive(controller, machine, 14);
    EXPECT_EQ(controller.limit(), row.settled);
    EXPECT_EQ(controller.most_reached(), row.reached);
    EXPECT_EQ(controller.least(), row.initial);
  }
}

TEST(RateController, TheFirstPeriodAfterEachChangeIsNotJudged) {
  RateController controller(8, 64);
  // A ramp period that looks awful must not undo anything: only the
  // measured periods count.
  int period = 0;
  Machine machine{[&period](std::size_t limit) {
    return period % 2 == 0 ? 1.0 : 100.0 * static_cast<double>(limit);
  }};
  std::vector<std::size_t> limits;
  for (; period < 6; ++period) {
    const auto step = drive(controller, machine, 1);
    limits.push_back(step.front());
  }
  // ramp, measure at 8 -> 10, ramp, measure at 10 -> 12, ramp, measure -> 15.
  EXPECT_EQ(limits, (std::vector<std::size_t>{8, 10, 10, 12, 12, 15}));
}

TEST(RateController, DoesNotGrowOnASaturatedCpu) {
  struct Row {
    const char* what;
    double busy_from;  // the limit at and above which the CPU is saturated
    std::size_t most_reached;
  };
  const Row rows[] = {
      {"saturated from the start", 0, 16},
      // 16 -> 20 -> 25, where it is saturated: the step paid, so it stays.
      {"saturated from 25", 25, 25},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RateController controller(16, 256);
    Machine machine{knee_at(1000)};
    machine.cpu = [&row](std::size_t limit) {
      return std::optional<double>(static_cast<double>(limit) >= row.busy_from ? 0.95 : 0.5);
    };
    drive(controller, machine, 30);
    EXPECT_EQ(controller.most_reached(), row.most_reached);
    EXPECT_EQ(controller.limit(), row.most_reached);
  }
}

TEST(RateController, BacksOffWhenStartsSlowDown) {
  // Starts take 2 ms up to 20 at once, then queue: 40 ms at 25 and more.
  RateController controller(16, 256);
  Machine machine{knee_at(1000)};
  machine.start_ms = [](std::size_t limit) {
    return std::optional<double>(limit < 25 ? 2.0 : 40.0);
  };
  drive(controller, machine, 8);
  EXPECT_EQ(controller.most_reached(), 25);
  EXPECT_EQ(controller.limit(), 20);
  // And it stays there: each probe finds the same slowdown and comes back.
  const auto limits = drive(controller, machine, 60);
  EXPECT_EQ(controller.most_reached(), 25);
  EXPECT_GE(std::count(limits.begin(), limits.end(), std::size_t{20}), 50);
}

TEST(RateController, StartsThatSlowDownOnlyByNoiseDoNotCount) {
  // 1 ms to 4 ms is within the allowance of kSlowerMs.
  RateController controller(4, 32);
  Machine machine{knee_at(1000)};
  machine.start_ms = [](std::size_t limit) {
    return std::optional<double>(limit <= 4 ? 1.0 : 4.0);
  };
  drive(controller, machine, 40);
  EXPECT_EQ(controller.limit(), 32);
}

TEST(RateController, ProbesAgainOnceSettledAndFollowsAMachineThatFreesUp) {
  RateController controller(8, 256);
  std::size_t knee = 8;
  Machine machine{
      [&knee](std::size_t limit) { return 1000.0 * static_cast<double>(std::min(limit, knee)); }};
  drive(controller, machine, 5);
  EXPECT_EQ(controller.limit(), 8);
  knee = 30;
  // Each probe waits kProbeEvery measured periods and then climbs again.
  drive(controller, machine, RateController::kProbeEvery + 20);
  EXPECT_GE(controller.limit(), 30);
  EXPECT_LT(controller.limit(), 41);
}

TEST(RateController, NothingPassingIsNoRateToClimbBy) {
  RateController controller(4, 64);
  Machine machine{[](std::size_t) { return 0.0; }};
  drive(controller, machine, 40);
  // The first measured period steps up once; a step that gains nothing is
  // undone, and so is each probe's.
  EXPECT_EQ(controller.limit(), 4);
  EXPECT_EQ(controller.most_reached(), 5);
}

TEST(RateController, AMachineThatTellsNothingStillClimbsByRate) {
  RateController controller(2, 16);
  Machine machine{knee_at(1000)};
  machine.cpu = [](std::size_t) { return std::optional<double>(); };
  machine.start_ms = [](std::size_t) { return std::optional<double>(); };
  drive(controller, machine, 40);
  EXPECT_EQ(controller.limit(), 16);
}

TEST(RateController, ASampleIsDueAfterASecondAndEnoughJobs) {
  struct Row {
    std::uint64_t ended;
    double seconds;
    bool due;
  };
  RateController controller(16, 64);
  // Enough is twice the limit (32), at least 20; ten seconds is always enough.
  const Row rows[] = {
      {32, 1.0, true}, {31, 1.0, false}, {1000, 0.99, false}, {0, 10.0, true}, {31, 9.9, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.ended) + " in " + std::to_string(row.seconds));
    EXPECT_EQ(controller.sample_due(row.ended, row.seconds), row.due);
  }
  RateController small(2, 8);
  EXPECT_FALSE(small.sample_due(19, 5.0));
  EXPECT_TRUE(small.sample_due(20, 5.0));
}

TEST(RateController, LimitsStayInsideTheirBounds) {
  RateController zero(0, 0);
  EXPECT_EQ(zero.limit(), 1);
  RateController inverted(8, 2);
  Machine machine{knee_at(1000)};
  drive(inverted, machine, 10);
  EXPECT_EQ(inverted.limit(), 8);
  EXPECT_EQ(inverted.most_reached(), 8);
  // A period of no length is ignored.
  RateController controller(4, 8);
  controller.observe(RateSample{100, 0.0, std::nullopt, std::nullopt});
  controller.observe(RateSample{100, 1.0, 0.1, 1.0});
  controller.observe(RateSample{100, 1.0, 0.1, 1.0});
  EXPECT_EQ(controller.limit(), 5);
}

}  // namespace
}  // namespace runner
