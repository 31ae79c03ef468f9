// The controller of jobs at once: a climb by steps of a quarter, each kept
// only when it paid, and a periodic probe once settled.
#include "runner/rate_control.h"

#include <algorithm>

namespace runner {

// Members initialise in the order the class declares them, so initial_ must stay declared ahead of
// most_ and limit_, which read its raised value.
RateController::RateController(std::size_t initial, std::size_t most)
    : initial_(std::max<std::size_t>(initial, 1)),
      most_(std::max(most, initial_)),
      limit_(initial_),
      least_(initial_),
      most_reached_(initial_) {}

bool RateController::sample_due(std::uint64_t ended, double seconds) const {
  if (seconds >= 10.0) {
    return true;
  }
  // The floor of 20 rules up to a limit of 10; a limit of 16 needs 32 ended jobs.
  const std::uint64_t enough = std::max<std::uint64_t>(20, 2 * static_cast<std::uint64_t>(limit_));
  return seconds >= 1.0 && ended >= enough;
}

void RateController::set_limit(std::size_t limit) {
  limit_ = std::clamp(limit, initial_, most_);
  least_ = std::min(least_, limit_);
  most_reached_ = std::max(most_reached_, limit_);
}

void RateController::step_up(double rate) {
  if (limit_ >= most_) {
    state_ = State::settled;
    settled_periods_ = 0;
    settled_rate_ = rate;
    return;
  }
  previous_limit_ = limit_;
  previous_rate_ = rate;
  // At 8 the step is 2, at 3 the quarter rounds to 0 and the step is 1; set_limit cuts off
  // whatever passes most_.
  set_limit(limit_ + std::max<std::size_t>(1, limit_ / 4));
  state_ = State::ramping;
  after_ramp_ = State::stepped;
}

void RateController::observe(const RateSample& sample) {
  if (sample.seconds <= 0) {
    return;
  }
  const double rate = static_cast<double>(sample.passed) / sample.seconds;
  const bool saturated = sample.cpu_busy && *sample.cpu_busy >= kSaturated;
  // With a quickest start of 3 ms the bar is 8 ms, with 20 ms it is 40 ms. The first measured
  // start has nothing to compare with and never counts as slow.
  const bool slowed = sample.start_ms && quickest_start_ms_ &&
                      *sample.start_ms >= std::max(*quickest_start_ms_ * kSlowerFactor,
                                                   *quickest_start_ms_ + kSlowerMs);
  if (sample.start_ms) {
    quickest_start_ms_ = std::min(quickest_start_ms_.value_or(*sample.start_ms), *sample.start_ms);
  }
  switch (state_) {
    case State::ramping:
      state_ = after_ramp_;
      return;
    case State::first:
      if (saturated || slowed) {
        state_ = State::settled;
        settled_periods_ = 0;
        settled_rate_ = rate;
      } else {
        step_up(rate);
      }
      return;
    case State::stepped:
      // From 100 jobs a second the step must bring more than 105; a rate of 0 after a rate of 0
      // also goes back.
      if (slowed || rate <= previous_rate_ * kGain) {
        // The step did not pay: back to where it started, which is measured
        // afresh once the jobs above it have ended.
        set_limit(previous_limit_);
        state_ = State::ramping;
        after_ramp_ = State::settled;
        settled_periods_ = 0;
        settled_rate_ = previous_rate_;
      } else if (saturated) {
        state_ = State::settled;
        settled_periods_ = 0;
        settled_rate_ = rate;
      } else {
        step_up(rate);
      }
      return;
    case State::settled:
      settled_rate_ = rate;
      // At the initial limit there is nothing to give back, so a slow period there just counts
      // towards the next probe.
      if (slowed && limit_ > initial_) {
        set_limit(limit_ - std::max<std::size_t>(1, limit_ / 5));
        state_ = State::ramping;
        after_ramp_ = State::settled;
        settled_periods_ = 0;
        return;
      }
      if (++settled_periods_ >= kProbeEvery) {
        settled_periods_ = 0;
        // A probe is an ordinary step up, judged in State::stepped; a busy or slow machine skips
        // it and waits another full round.
        if (!saturated && !slowed) {
          step_up(rate);
        }
      }
      return;
  }
}

}  // namespace runner
