// What a passing stress run rules out: the narrowest claim window that its
// trials would have caught with a given confidence.
//
// A claim with a window W is one in which both sides deliver when their looks
// at the message fall within W of each other. A held trial places the
// listener's look at a measured offset x from a reference (the hook check's
// start or the moment its input was written); the hook check looks at some
// later time h after the same reference, which varies from trial to trial.
// The hook check delivers when its look comes first (h < x), so
//
//   F(x) = P(the hook check delivers | thaw at offset x) = P(h < x),
//
// the distribution of h, is what the passing trials' outcomes measure. A
// window-W product fails a trial at offset x exactly when h falls within W
// of x, with probability p(x, W) = F(x + W) - F(x - W). A run whose trials
// all passed would have passed against that product with probability
//
//   miss(W) = product over the held trials of (1 - p(x_i, W)),
//
// since, given where each trial placed its look, the outcomes are
// independent, however the steering chose the offsets. The statement rules
// out the narrowest W whose miss(W) is at most 1 - confidence.
//
// F is estimated from the outcomes by a monotone (isotonic) fit: trials are
// pooled into blocks of equal share, and F is joined linearly between the
// blocks' middles and flat beyond the first and the last, so that a run
// whose trials never came near the crossover sees a flat F and rules out
// nothing narrow. docs/stress.md gives the model's
// assumptions and the benchmark that checks it.
//
// The fit's own sampling error is not counted, so a run whose fit rests on
// a handful of trials would claim too much: until kLeastTrialsEachSide held
// trials of each side have been counted, the statement claims nothing.
//
// miss(W) is kept as its logarithm on a fixed grid of windows, so that runs
// on several machines (each with its own F) compose by adding their curves.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace race {

using FloatMicros = std::chrono::duration<double, std::micro>;

// The windows at which a miss curve is kept: from kNarrowestWindow to
// kWidestWindow, kWindowsPerDecade to each factor of ten.
inline constexpr double kNarrowestWindowMicros = 0.1;
inline constexpr double kWidestWindowMicros = 1'000'000.0;
inline constexpr std::size_t kWindowsPerDecade = 20;
inline constexpr std::size_t kLeastTrialsEachSide = 10;

// The grid's windows in µs, narrowest first.
std::span<const double> assurance_windows();

// For each window of the grid, the logarithm of the probability that a
// product with that window would have passed every trial counted. Curves of
// independent runs add.
struct MissCurve {
  // One per window of assurance_windows(); 0 (a sure miss) without trials.
  std::vector<double> log_miss;
  // The held trials it rests on.
  std::size_t trials = 0;

  // The curve of no trials.
  static MissCurve none();
  // Adds another run's curve; both must be on the same grid.
  void add(const MissCurve& other);
};

// The narrowest window of the grid that `curve` rules out at `confidence`
// (0.95: a product with that window or a wider one would have been caught
// with probability at least 0.95). Absent when no window of the grid is.
std::optional<FloatMicros> narrowest_ruled_out(const MissCurve& curve, double confidence);

// The statement as the summary prints it, e.g. "rules out: a claim window
// of 3.2 µs or more (95%)", or, without a window, "rules out: no claim
// window up to 1.0 s (95%): not enough trials came near the crossover".
std::string assurance_line(std::optional<FloatMicros> window, double confidence);

// The held passing trials of a run, as the statement needs them.
class AssuranceEvidence {
 public:
  // Counts a held trial that passed: the listener's thaw at `offset` from
  // the reference, and who delivered.
  void add(FloatMicros offset, bool hook_check_delivered);

  [[nodiscard]] std::size_t trials() const { return samples_.size(); }

  // The fitted F at `offset`: the share of trials thawed there in which the
  // hook check delivered.
  [[nodiscard]] double hook_check_share(FloatMicros offset) const;

  // The curve for the trials counted so far; a sure miss everywhere until
  // each side has kLeastTrialsEachSide trials.
  [[nodiscard]] MissCurve miss_curve() const;

 private:
  struct Sample {
    double offset_us;
    bool hook_check;
  };
  // A block's middle and its share: F is joined linearly between knots and
  // flat beyond the first and the last.
  struct Knot {
    double offset_us;
    double share;
  };
  void fit() const;
  [[nodiscard]] double fitted(double offset_us) const;

  std::vector<Sample> samples_;
  std::size_t by_hook_check_ = 0;
  mutable std::vector<Knot> knots_;
  mutable bool fitted_ = true;
};

}  // namespace race
