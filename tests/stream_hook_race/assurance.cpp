#include "tests/stream_hook_race/assurance.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

namespace race {
namespace {

constexpr std::size_t kDecades = 7;  // 0.1 µs to 1 s
constexpr std::size_t kWindowCount = kDecades * kWindowsPerDecade + 1;

std::array<double, kWindowCount> make_windows() {
  std::array<double, kWindowCount> windows{};
  for (std::size_t i = 0; i < kWindowCount; ++i) {
    windows[i] = kNarrowestWindowMicros *
                 std::pow(10.0, static_cast<double>(i) / static_cast<double>(kWindowsPerDecade));
  }
  // The ends exactly, whatever pow's rounding.
  windows.front() = kNarrowestWindowMicros;
  windows.back() = kWidestWindowMicros;
  return windows;
}

const std::array<double, kWindowCount>& windows() {
  static const std::array<double, kWindowCount> grid = make_windows();
  return grid;
}

// A trial that catches the window for certain would make the logarithm
// infinite; this keeps the curves finite and additive, far beyond any
// confidence asked for.
constexpr double kLeastMissPerTrial = 1e-300;

// A window as the statement prints it: two significant digits in the unit
// that keeps it between 1 and 1000.
std::string window_text(double micros) {
  const char* unit = "µs";
  double value = micros;
  if (value >= 1000.0 * 1000.0) {
    value /= 1000.0 * 1000.0;
    unit = "s";
  } else if (value >= 1000.0) {
    value /= 1000.0;
    unit = "ms";
  }
  char buffer[32];
  if (value >= 10.0) {
    std::snprintf(buffer, sizeof buffer, "%.0f %s", value, unit);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, unit);
  }
  return buffer;
}

std::string percent_text(double confidence) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%.0f%%", confidence * 100.0);
  return buffer;
}

}  // namespace

std::span<const double> assurance_windows() { return windows(); }

MissCurve MissCurve::none() { return MissCurve{std::vector<double>(kWindowCount, 0.0), 0}; }

void MissCurve::add(const MissCurve& other) {
  if (log_miss.empty()) {
    log_miss.assign(kWindowCount, 0.0);
  }
  for (std::size_t i = 0; i < log_miss.size() && i < other.log_miss.size(); ++i) {
    log_miss[i] += other.log_miss[i];
  }
  trials += other.trials;
}

std::optional<FloatMicros> narrowest_ruled_out(const MissCurve& curve, double confidence) {
  const double bound = std::log(1.0 - confidence);
  const auto grid = assurance_windows();
  // miss falls as the window widens, so the first window at or below the
  // bound is the narrowest; a curve that is not monotone (rounding) is read
  // from the narrow end all the same, and only a window whose wider ones all
  // hold too counts.
  std::optional<std::size_t> first;
  for (std::size_t i = curve.log_miss.size(); i-- > 0;) {
    if (curve.log_miss[i] > bound) {
      break;
    }
    first = i;
  }
  if (!first || *first >= grid.size()) {
    return std::nullopt;
  }
  return FloatMicros(grid[*first]);
}

std::string assurance_line(std::optional<FloatMicros> window, double confidence) {
  if (window) {
    return "rules out: a claim window of " + window_text(window->count()) + " or more (" +
           percent_text(confidence) + ")";
  }
  return "rules out: no claim window up to " + window_text(kWidestWindowMicros) + " (" +
         percent_text(confidence) + "): not enough trials came near the crossover";
}

void AssuranceEvidence::add(FloatMicros offset, bool hook_check_delivered) {
  samples_.push_back({offset.count(), hook_check_delivered});
  by_hook_check_ += hook_check_delivered ? 1 : 0;
  fitted_ = false;
}

void AssuranceEvidence::fit() const {
  if (fitted_) {
    return;
  }
  fitted_ = true;
  knots_.clear();
  std::vector<Sample> sorted = samples_;
  std::sort(sorted.begin(), sorted.end(),
            [](const Sample& a, const Sample& b) { return a.offset_us < b.offset_us; });
  // Pool adjacent violators: blocks of trials in offset order whose shares
  // of hook check deliveries never fall from one block to the next.
  struct Block {
    double offset_sum;
    double hook_checks;
    double count;
  };
  std::vector<Block> blocks;
  for (const Sample& s : sorted) {
    blocks.push_back({s.offset_us, s.hook_check ? 1.0 : 0.0, 1.0});
    while (blocks.size() >= 2) {
      const Block& last = blocks[blocks.size() - 1];
      const Block& before = blocks[blocks.size() - 2];
      if (before.hook_checks * last.count <= last.hook_checks * before.count) {
        break;
      }
      const Block merged{before.offset_sum + last.offset_sum, before.hook_checks + last.hook_checks,
                         before.count + last.count};
      blocks.pop_back();
      blocks.back() = merged;
    }
  }
  knots_.reserve(blocks.size());
  for (const Block& b : blocks) {
    knots_.push_back({b.offset_sum / b.count, b.hook_checks / b.count});
  }
}

double AssuranceEvidence::fitted(double offset_us) const {
  if (knots_.empty()) {
    return 0.0;
  }
  if (offset_us <= knots_.front().offset_us) {
    return knots_.front().share;
  }
  if (offset_us >= knots_.back().offset_us) {
    return knots_.back().share;
  }
  const auto after =
      std::upper_bound(knots_.begin(), knots_.end(), offset_us,
                       [](double value, const Knot& knot) { return value < knot.offset_us; });
  const Knot& hi = *after;
  const Knot& lo = *(after - 1);
  const double span = hi.offset_us - lo.offset_us;
  if (span <= 0.0) {
    return hi.share;
  }
  return lo.share + (hi.share - lo.share) * (offset_us - lo.offset_us) / span;
}

double AssuranceEvidence::hook_check_share(FloatMicros offset) const {
  fit();
  return fitted(offset.count());
}

MissCurve AssuranceEvidence::miss_curve() const {
  fit();
  MissCurve curve = MissCurve::none();
  curve.trials = samples_.size();
  if (knots_.size() < 2 || by_hook_check_ < kLeastTrialsEachSide ||
      samples_.size() - by_hook_check_ < kLeastTrialsEachSide) {
    return curve;
  }
  const auto grid = assurance_windows();
  for (const Sample& s : samples_) {
    for (std::size_t i = 0; i < grid.size(); ++i) {
      const double caught = fitted(s.offset_us + grid[i]) - fitted(s.offset_us - grid[i]);
      if (caught <= 0.0) {
        continue;
      }
      curve.log_miss[i] += std::log(std::max(1.0 - caught, kLeastMissPerTrial));
    }
  }
  return curve;
}

}  // namespace race
