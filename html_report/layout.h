// The arithmetic of the report's drawings: axes with round tick steps,
// linear scales from data to pixels, and the grid of cells into which a map
// of many trials is gathered, so that the page's size stops growing with
// the number of trials.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "html_report/model.h"

namespace html_report {

// An axis from `lo` to `hi` (lo < hi), both multiples of `step`.
struct Axis {
  double lo = 0;
  double hi = 1;
  double step = 1;
  // lo, lo + step, ..., hi.
  [[nodiscard]] std::vector<double> ticks() const;
};

// The smallest axis that holds [lo, hi] with about `target_ticks` steps of
// 1, 2 or 5 times a power of ten. lo == hi (one value) gets an axis of one
// step around it; lo > hi is taken the other way round. Requires finite
// values and target_ticks >= 1.
Axis nice_axis(double lo, double hi, int target_ticks);

// Maps [d0, d1] onto [r0, r1] linearly (r1 < r0 for an upward y axis);
// values outside map outside. Requires d0 != d1.
struct LinearScale {
  double d0 = 0;
  double d1 = 1;
  double r0 = 0;
  double r1 = 1;
  [[nodiscard]] double operator()(double v) const { return r0 + (v - d0) * (r1 - r0) / (d1 - d0); }
};

// Where a trial lies on the map's horizontal axis, in milliseconds: its
// thaw offset when it was held, else its pause; absent when it has neither.
std::optional<double> map_x(const TrialMark& trial);
// Where it lies on the vertical axis (ms the hook check looked after the
// sighting); absent when the listener never printed the marker.
std::optional<double> map_y(const TrialMark& trial);

// Up to this many trials the map draws one mark each; beyond, cells.
inline constexpr std::size_t kMarksLimit = 2000;

// A grid of `cols` x `rows` equal cells over the rectangle of two axes.
struct CellGrid {
  Axis x;
  Axis y;
  std::size_t cols = 1;
  std::size_t rows = 1;
  // The column and row of a point; a point on the far edge falls in the
  // last cell, one outside the axes in the nearest.
  [[nodiscard]] std::size_t col(double v) const;
  [[nodiscard]] std::size_t row(double v) const;
};

// Trials of each outcome in one cell.
struct Cell {
  std::size_t count[4] = {0, 0, 0, 0};
  [[nodiscard]] std::size_t total() const { return count[0] + count[1] + count[2] + count[3]; }
  // The outcome a cell is coloured by: a failure wherever one fell, the
  // violation before any other, else the more frequent delivery.
  [[nodiscard]] Outcome shown() const;
};

// The map as drawn: its axes, and for a gathered map the cells of trials
// with a sighting (row-major, row 0 at y.lo) and of those without (one row).
struct MapPlan {
  Axis x;
  Axis y;
  bool gathered = false;
  CellGrid grid;
  std::vector<Cell> cells;
  std::vector<Cell> no_sighting;
  // Trials without a place on the horizontal axis: not drawn, counted.
  std::size_t unplaced = 0;
  std::size_t with_sighting = 0;
  std::size_t without_sighting = 0;
};

// Plans the map of `trials`: axes that hold every placed trial and the
// crossover (y = 0); cells of `cols` x `rows` when there are more than
// kMarksLimit trials.
MapPlan plan_map(const std::vector<TrialMark>& trials, std::size_t cols = 80,
                 std::size_t rows = 40);

}  // namespace html_report
