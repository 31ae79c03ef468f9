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

// Trials of each category in one cell.
struct Cell {
  std::vector<std::size_t> count;
  [[nodiscard]] std::size_t total() const;
  // The category a cell is coloured by: a failure wherever one fell, the
  // first such in `categories` before the others, else the most frequent
  // passing category (the first of those tied).
  [[nodiscard]] std::size_t shown(const std::vector<Category>& categories) const;
};

// The map as drawn: its axes, and for a gathered map the cells of trials
// with a place up (row-major, row 0 at y.lo) and of those without (one row).
struct MapPlan {
  Axis x;
  Axis y;
  bool gathered = false;
  CellGrid grid;
  std::vector<Cell> cells;
  std::vector<Cell> band;
  // Trials without a place on the horizontal axis: not drawn, counted.
  std::size_t unplaced = 0;
  // Trials of a category the key does not have: neither drawn nor counted
  // by category.
  std::size_t uncategorised = 0;
  std::size_t with_y = 0;
  std::size_t without_y = 0;
};

// Plans the map of `trials` of `categories` categories: axes that hold
// every placed trial and y = 0; cells of `cols` x `rows` when there are more
// than kMarksLimit trials.
MapPlan plan_map(const std::vector<TrialMark>& trials, std::size_t categories,
                 std::size_t cols = 80, std::size_t rows = 40);

// The zoom panel as drawn: its axis, and for more than kMarksLimit trials
// the count of each category's trials in each of `cols` columns
// (row-major, a row per category).
struct ZoomPlan {
  Axis x;
  bool gathered = false;
  std::size_t cols = 1;
  std::vector<std::size_t> cells;
  // Trials with a place on the panel's axis: within its span, and beyond.
  std::size_t shown = 0;
  std::size_t outside = 0;
};

// Plans the zoom panel of the `trials` that have a zoom place: an axis over
// [lo, hi] when both are given and some of those places lie within, else
// over those places and `line`.
ZoomPlan plan_zoom(const std::vector<TrialMark>& trials, std::size_t categories,
                   std::optional<double> lo, std::optional<double> hi, std::optional<double> line,
                   std::size_t cols = 200);

}  // namespace html_report
