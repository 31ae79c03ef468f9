// Round axes, cell grids and the map's plan.
#include "html_report/layout.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace html_report {

// Turns a run's trials into axes and, once there are more marks than kMarksLimit, into counts per
// cell, so drawing works from a plan rather than from raw data. Both planners go over the trials
// first to find the span, fix an axis with nice_axis, then go over them again to count into cells
// through CellGrid. The passes must skip the same trials, or the cell totals stop matching the
// plan's counters. Nothing is kept between calls.
std::vector<double> Axis::ticks() const {
  std::vector<double> out;
  const auto steps = static_cast<long long>(std::llround((hi - lo) / step));
  for (long long i = 0; i <= steps; ++i) {
    // From the index, not by adding up, so that no error accumulates.
    out.push_back(lo + static_cast<double>(i) * step);
  }
  return out;
}

Axis nice_axis(double lo, double hi, int target_ticks) {
  if (lo > hi) {
    std::swap(lo, hi);
  }
  // A zero span would send log10 to minus infinity below. The value 5 with target 8 becomes 4.5 to
  // 5.5, rough 0.125, step 0.2 and axis 4.4 to 5.6.
  if (lo == hi) {
    lo -= 0.5;
    hi += 0.5;
  }
  const double rough = (hi - lo) / std::max(target_ticks, 1);
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  // Stands when even 5 * power is too small: 0 to 7003 with target 8 gives rough 875.4 and power
  // 100, so the step is 1000.
  double step = power * 10;
  for (const double factor : {1.0, 2.0, 5.0}) {
    // The tolerance keeps a rough step that rounding left just above a round factor from jumping
    // to the next one.
    if (power * factor >= rough * (1 - 1e-9)) {
      step = power * factor;
      break;
    }
  }
  Axis axis;
  axis.step = step;
  // The small allowance keeps a bound that is already a multiple of the step
  // (up to rounding) from growing by a whole step.
  axis.lo = std::floor(lo / step + 1e-9) * step;
  axis.hi = std::ceil(hi / step - 1e-9) * step;
  // Keeps lo < hi, since bin divides by the difference, should rounding bring both bounds to the
  // same multiple.
  if (axis.hi <= axis.lo) {
    axis.hi = axis.lo + step;
  }
  return axis;
}

namespace {

// Needs count >= 1, as count - 1 would wrap at zero. On an axis of 0 to 100 with 10 cells, 100
// gives 10 and is held to cell 9.
std::size_t bin(double v, const Axis& axis, std::size_t count) {
  const double at = (v - axis.lo) / (axis.hi - axis.lo) * static_cast<double>(count);
  // Written as a negation so that NaN also lands in cell 0; neither it nor a negative may reach
  // the unsigned cast.
  if (!(at > 0)) {
    return 0;
  }
  return std::min(static_cast<std::size_t>(at), count - 1);
}

}  // namespace

std::size_t CellGrid::col(double v) const { return bin(v, x, cols); }
std::size_t CellGrid::row(double v) const { return bin(v, y, rows); }

std::size_t Cell::total() const {
  std::size_t sum = 0;
  for (const std::size_t n : count) {
    sum += n;
  }
  return sum;
}

std::size_t Cell::shown(const std::vector<Category>& categories) const {
  const std::size_t known = std::min(count.size(), categories.size());
  for (std::size_t i = 0; i < known; ++i) {
    if (categories[i].failure && count[i] > 0) {
      return i;
    }
  }
  std::optional<std::size_t> most;
  for (std::size_t i = 0; i < known; ++i) {
    // The strict comparison leaves a tie with the earlier category, and !most accepts a count of
    // zero, so an empty cell takes the first passing category.
    if (!categories[i].failure && (!most || count[i] > count[*most])) {
      most = i;
    }
  }
  return most.value_or(0);
}

MapPlan plan_map(const std::vector<TrialMark>& trials, std::size_t categories, std::size_t cols,
                 std::size_t rows) {
  MapPlan plan;
  std::optional<std::pair<double, double>> xs;
  // The line at zero is always in view.
  std::pair<double, double> ys{0.0, 0.0};
  for (const TrialMark& trial : trials) {
    // Tested before the place, so such a trial widens no axis and is counted once, even when it
    // also lacks x.
    if (trial.category >= categories) {
      ++plan.uncategorised;
      continue;
    }
    if (!trial.x) {
      ++plan.unplaced;
      continue;
    }
    const double x = *trial.x;
    xs = xs ? std::pair{std::min(xs->first, x), std::max(xs->second, x)} : std::pair{x, x};
    if (trial.y) {
      ++plan.with_y;
      ys = {std::min(ys.first, *trial.y), std::max(ys.second, *trial.y)};
    } else {
      ++plan.without_y;
    }
  }
  plan.x = xs ? nice_axis(xs->first, xs->second, 10) : nice_axis(0, 100, 10);
  plan.y = nice_axis(ys.first, ys.second, 8);
  // Goes by all trials, including those not drawn.
  plan.gathered = trials.size() > kMarksLimit;
  if (!plan.gathered) {
    return plan;
  }
  plan.grid =
      CellGrid{plan.x, plan.y, std::max<std::size_t>(cols, 1), std::max<std::size_t>(rows, 1)};
  plan.cells.assign(plan.grid.cols * plan.grid.rows, Cell{std::vector<std::size_t>(categories)});
  plan.band.assign(plan.grid.cols, Cell{std::vector<std::size_t>(categories)});
  for (const TrialMark& trial : trials) {
    if (trial.category >= categories || !trial.x) {
      continue;
    }
    const std::size_t col = plan.grid.col(*trial.x);
    Cell& cell =
        trial.y ? plan.cells[plan.grid.row(*trial.y) * plan.grid.cols + col] : plan.band[col];
    ++cell.count[trial.category];
  }
  return plan;
}

ZoomPlan plan_zoom(const std::vector<TrialMark>& trials, std::size_t categories,
                   std::optional<double> lo, std::optional<double> hi, std::optional<double> line,
                   std::size_t cols) {
  ZoomPlan plan;
  std::optional<std::pair<double, double>> span;
  // The filler's span, unless no zoomed trial falls in it (a crossover
  // placed roughly, far from where the trials lie): then the trials'.
  const bool given =
      lo && hi && *lo < *hi && std::any_of(trials.begin(), trials.end(), [&](const TrialMark& t) {
        return t.zoom && t.category < categories && *t.zoom >= *lo && *t.zoom <= *hi;
      });
  if (given) {
    span = {*lo, *hi};
  } else {
    for (const TrialMark& trial : trials) {
      if (trial.zoom && trial.category < categories) {
        const double z = *trial.zoom;
        span =
            span ? std::pair{std::min(span->first, z), std::max(span->second, z)} : std::pair{z, z};
      }
    }
    // Widens only a span taken from the trials; a given span is left as it is, even if the line
    // lies outside.
    if (line) {
      span = span ? std::pair{std::min(span->first, *line), std::max(span->second, *line)}
                  : std::pair{*line, *line};
    }
  }
  plan.x = span ? nice_axis(span->first, span->second, 10) : nice_axis(-1, 1, 10);
  for (const TrialMark& trial : trials) {
    if (!trial.zoom || trial.category >= categories) {
      continue;
    }
    // Measured against the rounded axis, not the raw span: -4.7 to 12.3 becomes -6 to 14, so a
    // trial at 13 counts as shown.
    const bool within = *trial.zoom >= plan.x.lo && *trial.zoom <= plan.x.hi;
    ++(within ? plan.shown : plan.outside);
  }
  // Unlike the map, only trials within the axis count towards the limit.
  plan.gathered = plan.shown > kMarksLimit;
  if (!plan.gathered) {
    return plan;
  }
  plan.cols = std::max<std::size_t>(cols, 1);
  plan.cells.assign(plan.cols * categories, 0);
  // A single-row grid, built just to reuse col's binning; its y axis is a filler that is not read
  // here.
  const CellGrid grid{plan.x, plan.x, plan.cols, 1};
  for (const TrialMark& trial : trials) {
    if (trial.zoom && trial.category < categories && *trial.zoom >= plan.x.lo &&
        *trial.zoom <= plan.x.hi) {
      // With 40 columns, category 2 in the last column is cell 2 * 40 + 39 = 119.
      ++plan.cells[trial.category * plan.cols + grid.col(*trial.zoom)];
    }
  }
  return plan;
}

}  // namespace html_report
