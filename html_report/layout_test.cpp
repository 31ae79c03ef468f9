#include "html_report/layout.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace html_report {
namespace {

// `want` is filled in the order lo, hi, step, so {0, 100, 20} means an axis from 0 to 100 in steps
// of 20.
struct AxisCase {
  const char* what;
  double lo;
  double hi;
  int target;
  Axis want;
};

// Round steps of 1, 2 and 5 times a power of ten, bounds that hold the data
// and grow past it by less than a step.
const AxisCase kAxes[] = {
    {"0 to 100 ms", 0, 100, 10, {0, 100, 10}},
    {"a bound already on a step stays", 0, 100, 5, {0, 100, 20}},
    {"uneven data widens to the steps", 3, 97, 10, {0, 100, 10}},
    {"negative and positive offsets", -4.7, 12.3, 8, {-5, 15, 5}},
    {"all negative", -48, -2, 8, {-50, 0, 10}},
    {"fractions of a millisecond", 0.31, 0.74, 4, {0.2, 0.8, 0.2}},
    {"one value gets a step around it", 5, 5, 8, {4.4, 5.6, 0.2}},
    {"reversed bounds", 100, 0, 10, {0, 100, 10}},
    {"a long run's span in tenths", 0, 7003, 8, {0, 8000, 1000}},
};

// The offsets -4.7 to 12.3 show the path: 17 / 8 is 2.125, which 2 doesn't reach, so the step is 5
// and the bounds move out to -5 and 15.
TEST(NiceAxis, RoundStepsThatHoldTheData) {
  for (const AxisCase& c : kAxes) {
    const Axis got = nice_axis(c.lo, c.hi, c.target);
    EXPECT_NEAR(got.step, c.want.step, 1e-9) << c.what;
    EXPECT_NEAR(got.lo, c.want.lo, 1e-9) << c.what;
    EXPECT_NEAR(got.hi, c.want.hi, 1e-9) << c.what;
    // The case with reversed bounds needs min and max here, as nice_axis() swaps only its own
    // copies.
    EXPECT_LE(got.lo, std::min(c.lo, c.hi)) << c.what;
    EXPECT_GE(got.hi, std::max(c.lo, c.hi)) << c.what;
  }
}

TEST(NiceAxis, TicksRunFromBoundToBoundWithoutDrift) {
  const Axis axis = nice_axis(0, 0.9, 9);
  const std::vector<double> ticks = axis.ticks();
  // Nine steps have ten ticks. The test stops here on a wrong size, since front() and back() need
  // a tick to return.
  ASSERT_EQ(ticks.size(), 10U);
  EXPECT_DOUBLE_EQ(ticks.front(), 0.0);
  // Nine additions of 0.1 would give 0.8999999999999999.
  EXPECT_DOUBLE_EQ(ticks.back(), 0.9);
}

TEST(LinearScale, MapsBothWaysRound) {
  const LinearScale x{0, 100, 70, 880};
  EXPECT_DOUBLE_EQ(x(0), 70);
  EXPECT_DOUBLE_EQ(x(100), 880);
  // 70 + 50 * 810 / 100 = 475.
  EXPECT_DOUBLE_EQ(x(50), 475);
  // An upward axis: larger values higher on the page, so smaller y.
  const LinearScale y{-10, 10, 344, 24};
  EXPECT_DOUBLE_EQ(y(-10), 344);
  EXPECT_DOUBLE_EQ(y(0), 184);
  EXPECT_DOUBLE_EQ(y(10), 24);
  // Nothing is clamped: 30 units above the lower bound at 16 pixels each give 344 - 480.
  EXPECT_DOUBLE_EQ(y(20), -136);
}

TEST(CellGrid, EdgesFallIntoTheOuterCells) {
  const CellGrid grid{Axis{0, 100, 10}, Axis{-10, 10, 5}, 10, 4};
  EXPECT_EQ(grid.col(0), 0U);
  EXPECT_EQ(grid.col(9.99), 0U);
  // An inner edge belongs to the cell that starts there, so 10 is already in column 1.
  EXPECT_EQ(grid.col(10), 1U);
  EXPECT_EQ(grid.col(100), 9U);
  EXPECT_EQ(grid.col(-3), 0U);
  EXPECT_EQ(grid.col(250), 9U);
  EXPECT_EQ(grid.row(-10), 0U);
  // 9.9 of the 20 units, times 4 rows, is 1.98, which is cut to 1.
  EXPECT_EQ(grid.row(-0.1), 1U);
  EXPECT_EQ(grid.row(0), 2U);
  EXPECT_EQ(grid.row(10), 3U);
}

// Two passing kinds and two failures, listed as a key would list them.
const std::vector<Category> kCategories = {{"first passing", "first", "#000", false},
                                           {"second passing", "second", "#111", false},
                                           {"first failure", "bad", "#222", true},
                                           {"second failure", "worse", "#333", true}};

TEST(Cell, AFailureColoursItsCell) {
  struct CellCase {
    const char* what;
    std::vector<std::size_t> count;
    std::size_t want;
  };
  const CellCase cases[] = {
      {"one passing kind only", {5, 0, 0, 0}, 0},
      {"more of the second passing kind", {2, 3, 0, 0}, 1},
      {"a tie goes to the first listed", {3, 3, 0, 0}, 0},
      {"one failure among many passes", {900, 90, 1, 0}, 2},
      {"the other failure", {900, 90, 0, 1}, 3},
      {"the first listed failure before another", {0, 0, 1, 5}, 2},
      {"an empty cell", {0, 0, 0, 0}, 0},
  };
  for (const CellCase& c : cases) {
    EXPECT_EQ(Cell{c.count}.shown(kCategories), c.want) << c.what;
    EXPECT_EQ(Cell{c.count}.total(), c.count[0] + c.count[1] + c.count[2] + c.count[3]) << c.what;
  }
}

// The rule follows the key's flags and order, not the positions: a failure
// listed first, a passing kind listed last.
TEST(Cell, TheKeysFlagsDecideNotThePositions) {
  const std::vector<Category> reordered = {{"failure", "bad", "#222", true},
                                           {"passing", "first", "#000", false},
                                           {"other passing", "second", "#111", false}};
  EXPECT_EQ((Cell{{0, 4, 9}}.shown(reordered)), 2U);
  EXPECT_EQ((Cell{{1, 400, 9}}.shown(reordered)), 0U);
  EXPECT_EQ((Cell{{0, 9, 9}}.shown(reordered)), 1U);
}

TrialMark mark(std::optional<double> x, std::optional<double> y, std::uint16_t category = 0) {
  TrialMark m;
  m.x = x;
  m.y = y;
  m.category = category;
  return m;
}

TEST(PlanMap, AxesHoldEveryTrialAndZero) {
  // Every trial lies well above zero: y = 0 is still shown. A trial of a
  // category the key lacks is counted apart and widens no axis.
  const std::vector<TrialMark> trials = {mark(10, 30.0), mark(90, 42.0), mark(50, std::nullopt),
                                         mark(std::nullopt, 1.0), mark(500, -80.0, 4)};
  const MapPlan plan = plan_map(trials, kCategories.size());
  EXPECT_FALSE(plan.gathered);
  EXPECT_LE(plan.x.lo, 10);
  EXPECT_GE(plan.x.hi, 90);
  EXPECT_LE(plan.y.lo, 0);
  EXPECT_GE(plan.y.hi, 42);
  EXPECT_LT(plan.x.hi, 500);
  EXPECT_GT(plan.y.lo, -80);
  EXPECT_EQ(plan.with_y, 2U);
  EXPECT_EQ(plan.without_y, 1U);
  EXPECT_EQ(plan.unplaced, 1U);
  EXPECT_EQ(plan.uncategorised, 1U);
}

TEST(PlanMap, GathersBeyondTheLimitAndLosesNoTrial) {
  std::vector<TrialMark> trials;
  for (std::size_t i = 0; i < kMarksLimit; ++i) {
    trials.push_back(mark(
        static_cast<double>(i % 101),
        i % 3 == 0 ? std::nullopt : std::optional<double>(static_cast<double>(i % 97) / 10 - 4),
        i % 500 == 0 ? 2 : 0));
  }
  EXPECT_FALSE(plan_map(trials, kCategories.size()).gathered);
  trials.push_back(mark(100, -4.0, 3));
  const MapPlan plan = plan_map(trials, kCategories.size(), 20, 10);
  ASSERT_TRUE(plan.gathered);
  ASSERT_EQ(plan.cells.size(), 200U);
  ASSERT_EQ(plan.band.size(), 20U);
  std::size_t with = 0;
  std::size_t without = 0;
  std::size_t failures = 0;
  for (const Cell& cell : plan.cells) {
    ASSERT_EQ(cell.count.size(), kCategories.size());
    with += cell.total();
    failures += cell.count[2];
  }
  for (const Cell& cell : plan.band) {
    without += cell.total();
    failures += cell.count[2];
  }
  EXPECT_EQ(with, plan.with_y);
  EXPECT_EQ(without, plan.without_y);
  EXPECT_EQ(with + without, trials.size());
  EXPECT_EQ(failures, 4U);
  // The last trial, at the far right and the bottom of the axes.
  const Cell& corner = plan.cells[plan.grid.row(-4.0) * 20 + 19];
  EXPECT_EQ(corner.shown(kCategories), 3U);
}

TrialMark zoomed(std::optional<double> zoom, std::uint16_t category = 0) {
  TrialMark m = mark(0, 0.0, category);
  m.zoom = zoom;
  return m;
}

// The span comes from the filler when it gives both ends, else from the
// zoomed trials and the line; trials without a zoom place are not on it.
TEST(PlanZoom, TheSpanIsTheFillersOrTheTrialsAndTheLines) {
  const std::vector<TrialMark> trials = {zoomed(-0.004), zoomed(0.0031, 1), zoomed(std::nullopt),
                                         zoomed(0.012, 2), zoomed(9.0, 7)};
  const ZoomPlan given = plan_zoom(trials, kCategories.size(), -0.005, 0.005, 0.001);
  EXPECT_DOUBLE_EQ(given.x.lo, -0.005);
  EXPECT_DOUBLE_EQ(given.x.hi, 0.005);
  EXPECT_EQ(given.shown, 2U);
  EXPECT_EQ(given.outside, 1U);
  const ZoomPlan own = plan_zoom(trials, kCategories.size(), std::nullopt, std::nullopt, 0.02);
  EXPECT_LE(own.x.lo, -0.004);
  EXPECT_GE(own.x.hi, 0.02);
  // A µs-wide span gets ticks of µs, not of a whole ms.
  EXPECT_LT(own.x.step, 0.01);
  EXPECT_EQ(own.shown, 3U);
  EXPECT_EQ(own.outside, 0U);
  // Ends the wrong way round are no span, nor one that holds no trial: the
  // trials' is taken.
  EXPECT_LE(plan_zoom(trials, kCategories.size(), 1.0, -1.0, std::nullopt).x.lo, -0.004);
  const ZoomPlan away = plan_zoom(trials, kCategories.size(), 100.0, 106.0, 103.0);
  EXPECT_LE(away.x.lo, -0.004);
  EXPECT_GE(away.x.hi, 103.0);
  EXPECT_EQ(away.shown, 3U);
}

TEST(PlanZoom, GathersBeyondTheLimitAndLosesNoTrial) {
  std::vector<TrialMark> trials;
  for (std::size_t i = 0; i <= kMarksLimit; ++i) {
    trials.push_back(zoomed(static_cast<double>(i % 41) / 10.0 - 2.0, i % 100 == 0 ? 2 : 0));
  }
  EXPECT_FALSE(plan_zoom(std::vector<TrialMark>(trials.begin(), trials.end() - 1),
                         kCategories.size(), -2.0, 2.0, std::nullopt)
                   .gathered);
  const ZoomPlan plan = plan_zoom(trials, kCategories.size(), -2.0, 2.0, std::nullopt, 40);
  ASSERT_TRUE(plan.gathered);
  ASSERT_EQ(plan.cells.size(), 40U * kCategories.size());
  std::size_t total = 0;
  std::size_t failures = 0;
  for (std::size_t i = 0; i < plan.cells.size(); ++i) {
    total += plan.cells[i];
    failures += i / 40 == 2 ? plan.cells[i] : 0;
  }
  EXPECT_EQ(total, trials.size());
  EXPECT_EQ(total, plan.shown);
  EXPECT_EQ(failures, 21U);
  // The far edge falls in the last column.
  EXPECT_GT(plan.cells[39], 0U);
}

}  // namespace
}  // namespace html_report
