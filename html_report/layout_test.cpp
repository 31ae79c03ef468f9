/*
 * Checks the map's arithmetic from its parts up to the whole: axes and ticks, the scale, cell
 * lookup, a cell's outcome, a trial's position, and last plan_map(), which combines them. The
 * expected numbers are worked out by hand, and in the table-driven tests each row carries a text
 * that is printed when its check fails. Each test builds its own trials and plans, so the order in
 * which they run doesn't matter.
 */
#include "html_report/layout.h"

#include <gtest/gtest.h>

#include <cstddef>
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
    {"pauses 0 to 100 ms", 0, 100, 10, {0, 100, 10}},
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

// The counts stand in the order listener, hook check, violation, other failure, and must match the
// numeric values of Outcome that index them.
TEST(Cell, AFailureColoursItsCell) {
  struct CellCase {
    const char* what;
    Cell cell;
    Outcome want;
  };
  const CellCase cases[] = {
      {"listener only", Cell{{5, 0, 0, 0}}, Outcome::listener},
      {"more hook check", Cell{{2, 3, 0, 0}}, Outcome::hook_check},
      {"a tie goes to the listener", Cell{{3, 3, 0, 0}}, Outcome::listener},
      {"one violation among many passes", Cell{{900, 90, 1, 0}}, Outcome::violation},
      {"one other failure", Cell{{900, 90, 0, 1}}, Outcome::other_failure},
      {"the violation before another failure", Cell{{0, 0, 1, 5}}, Outcome::violation},
  };
  for (const CellCase& c : cases) {
    EXPECT_EQ(c.cell.shown(), c.want) << c.what;
  }
}

// `pause` is in milliseconds but `after` in tenths. The thaw offset stays unset, so map_x() uses
// the pause.
TrialMark mark(std::optional<std::int64_t> pause, std::optional<Tenths> after,
               Outcome outcome = Outcome::listener) {
  TrialMark m;
  m.pause_ms = pause;
  m.hook_after_sighting = after;
  m.outcome = outcome;
  return m;
}

TEST(MapPlacement, ThawOffsetBeforePause) {
  TrialMark m = mark(23, 31);
  EXPECT_DOUBLE_EQ(*map_x(m), 23.0);
  EXPECT_DOUBLE_EQ(*map_y(m), 3.1);
  // The pause of 23 is still set, so the result shows that the offset wins.
  m.thaw_offset = -125;
  EXPECT_DOUBLE_EQ(*map_x(m), -12.5);
  EXPECT_FALSE(map_x(mark(std::nullopt, 31)));
  EXPECT_FALSE(map_y(mark(23, std::nullopt)));
}

TEST(PlanMap, AxesHoldEveryTrialAndTheCrossover) {
  // Every hook check looked well after the sighting: y = 0 is still shown.
  const std::vector<TrialMark> trials = {mark(10, 300), mark(90, 420), mark(50, std::nullopt),
                                         mark(std::nullopt, 10)};
  const MapPlan plan = plan_map(trials);
  EXPECT_FALSE(plan.gathered);
  EXPECT_LE(plan.x.lo, 10);
  EXPECT_GE(plan.x.hi, 90);
  EXPECT_LE(plan.y.lo, 0);
  EXPECT_GE(plan.y.hi, 42);
  // The fourth trial has a sighting but no horizontal place, so it counts as unplaced only.
  EXPECT_EQ(plan.with_sighting, 2U);
  EXPECT_EQ(plan.without_sighting, 1U);
  EXPECT_EQ(plan.unplaced, 1U);
}

TEST(PlanMap, GathersBeyondTheLimitAndLosesNoTrial) {
  std::vector<TrialMark> trials;
  for (std::size_t i = 0; i < kMarksLimit; ++i) {
    trials.push_back(
        mark(static_cast<std::int64_t>(i % 101),
             i % 3 == 0 ? std::nullopt : std::optional<Tenths>(static_cast<Tenths>(i % 97) - 40),
             i % 500 == 0 ? Outcome::violation : Outcome::listener));
  }
  // Exactly kMarksLimit trials are still drawn as single marks; the next one tips the plan over to
  // cells.
  EXPECT_FALSE(plan_map(trials).gathered);
  trials.push_back(mark(100, -40, Outcome::other_failure));
  const MapPlan plan = plan_map(trials, 20, 10);
  ASSERT_TRUE(plan.gathered);
  ASSERT_EQ(plan.cells.size(), 200U);
  ASSERT_EQ(plan.no_sighting.size(), 20U);
  std::size_t with = 0;
  std::size_t without = 0;
  std::size_t violations = 0;
  for (const Cell& cell : plan.cells) {
    with += cell.total();
    violations += cell.count[static_cast<std::size_t>(Outcome::violation)];
  }
  for (const Cell& cell : plan.no_sighting) {
    without += cell.total();
    violations += cell.count[static_cast<std::size_t>(Outcome::violation)];
  }
  EXPECT_EQ(with, plan.with_sighting);
  EXPECT_EQ(without, plan.without_sighting);
  // Every trial here has a pause, so none is unplaced and the two sums must cover them all.
  EXPECT_EQ(with + without, trials.size());
  // Trials 0, 500, 1000 and 1500. Numbers 0 and 1500 are divisible by 3 and so have no sighting,
  // which is why both loops count violations.
  EXPECT_EQ(violations, 4U);
  // The last trial, at the far right and the bottom of the axes.
  const Cell& corner = plan.cells[plan.grid.row(-4.0) * 20 + 19];
  // The y axis starts at -4, so this is row 0, column 19. No violation falls in that cell; one
  // would take precedence over the other failure.
  EXPECT_EQ(corner.shown(), Outcome::other_failure);
}

}  // namespace
}  // namespace html_report
