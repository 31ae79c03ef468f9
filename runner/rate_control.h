// How many jobs run at once when the run leaves it to the machine: a small
// controller fed with measurements of the run so far (jobs ended, the
// machine's CPU use, how long process starts took) that raises the limit
// while the rate of passing jobs rises and the CPU has room, and lowers it
// when process starts slow down. It reads no clock of its own; the caller
// measures and the controller decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace runner {

// One period of the run as the caller measured it.
struct RateSample {
  // Jobs that ended in the period and passed. The rate counts these alone,
  // so that jobs that fail fast on an overloaded machine do not pass for
  // speed.
  std::uint64_t passed = 0;
  // The period's length, in seconds (more than 0).
  double seconds = 0;
  // The share of the machine's CPU time that was busy in the period, 0 to
  // 1; absent where the system does not tell.
  std::optional<double> cpu_busy;
  // The mean time a process start took in the period, in milliseconds;
  // absent when no process was started.
  std::optional<double> start_ms;
};

class RateController {
 public:
  // The CPU share at and above which the machine counts as saturated.
  static constexpr double kSaturated = 0.9;
  // A step up is kept only when its rate beats the one before by this
  // factor; a smaller gain is taken for the noise of the measurement.
  static constexpr double kGain = 1.05;
  // Starts slow down when their mean is this many times the quickest
  // period's and at least kSlowerMs longer.
  static constexpr double kSlowerFactor = 2.0;
  static constexpr double kSlowerMs = 5.0;
  // Measured periods between two probes once the limit has settled.
  static constexpr int kProbeEvery = 10;

  // Starts at `initial` jobs at once (at least 1) and never leaves
  // [initial, most] (`most` below `initial` counts as `initial`).
  RateController(std::size_t initial, std::size_t most);

  // Whether a period of `seconds` in which `ended` jobs ended is long
  // enough to judge the current limit by: a second and twice as many
  // jobs as run at once (at least 20), or ten seconds whatever ended.
  [[nodiscard]] bool sample_due(std::uint64_t ended, double seconds) const;

  // Takes in one period, measured at the current limit since the last
  // change or the last sample, and perhaps changes the limit. The first
  // period after a change is taken as the ramp to the new limit and only
  // counts for the quickest start.
  void observe(const RateSample& sample);

  [[nodiscard]] std::size_t limit() const { return limit_; }
  // The smallest and largest limit the run has had so far.
  [[nodiscard]] std::size_t least() const { return least_; }
  [[nodiscard]] std::size_t most_reached() const { return most_reached_; }

 private:
  enum class State { ramping, first, stepped, settled };

  void set_limit(std::size_t limit);
  // Tries one step up from the current limit, whose rate is `rate`; settles
  // when already at the top.
  void step_up(double rate);

  const std::size_t initial_;
  const std::size_t most_;
  std::size_t limit_;
  std::size_t least_;
  std::size_t most_reached_;
  State state_ = State::ramping;
  // The state that follows the ramp period.
  State after_ramp_ = State::first;
  // The limit before the last step up and the rate measured there.
  std::size_t previous_limit_ = 0;
  double previous_rate_ = 0;
  // The rate of the settled limit, for the probes.
  double settled_rate_ = 0;
  int settled_periods_ = 0;
  std::optional<double> quickest_start_ms_;
};

}  // namespace runner
