// The race program's part in a stress run: it gives each trial its
// schedule (drawn from the trial's seed and what the run has learnt of the
// crossover so far, or the one schedule a replay names), learns the
// crossover from the held trials as they end, and gives the summary's
// account of the run: the order histogram (order_histogram.h) and the
// outcome of the held trials by thaw offset around the crossover.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/test.h"
#include "tests/stream_hook_race/assurance.h"
#include "tests/stream_hook_race/order_histogram.h"
#include "tests/stream_hook_race/schedule.h"

namespace race {

// A trial's plan: the schedule its case is to run.
struct PlannedSchedule final : runner::TrialPlan {
  explicit PlannedSchedule(Schedule s) : schedule(s) {}
  Schedule schedule;
};

// The schedule that `trial`'s case is to run: the one planned for it, or,
// when nothing was planned (a runner that was given no TrialSummary), one
// drawn from its seed alone.
Schedule schedule_of(const runner::Trial& trial);

// How the held trials went, by their measured thaw offset in tenths of a
// millisecond.
struct ThawOutcome {
  std::size_t by_listener = 0;
  std::size_t by_hook_check = 0;
  std::size_t failed = 0;
};
using ThawOutcomes = std::map<std::int64_t, ThawOutcome>;

// One row of the table of outcomes by thaw offset: the held trials whose
// offset lies from `from_tenths` up to `to_tenths` (an absent end is open).
struct ThawRow {
  std::optional<std::int64_t> from_tenths;
  std::optional<std::int64_t> to_tenths;
  ThawOutcome outcome;
};

// The table of outcomes by thaw offset: rows of half a millisecond from
// 3 ms below `crossover` to 3 ms above it, with a row each for the trials
// before and after that span; without a crossover, one row of totals, open
// at both ends. Empty when no held trial was counted.
std::vector<ThawRow> thaw_rows(const ThawOutcomes& outcomes, std::optional<Micros> crossover);

// The table as the summary's text: a heading that names the crossover and
// `within_a_ms`, the trials within 1 ms of it, then a line per row; without
// a crossover, one line of totals. Every line ends with a line feed; empty
// when no held trial was counted.
std::string render_thaw_outcomes(const ThawOutcomes& outcomes, std::optional<Micros> crossover,
                                 std::size_t within_a_ms);

// The same as findings: "crossover_ms" (none without a crossover),
// "within_1ms_of_crossover", and the table "held_trials_by_thaw_offset"
// with columns from_ms, to_ms, listener, hook_check and failed. None when
// no held trial was counted.
runner::Findings thaw_findings(const ThawOutcomes& outcomes, std::optional<Micros> crossover,
                               std::size_t within_a_ms);

// The confidence at which a passing run states what it rules out.
inline constexpr double kAssuranceConfidence = 0.95;
inline constexpr std::size_t kAssuranceRefreshTrials = 64;

// The statement as fields: "window_ms" (none without one), "confidence",
// "held_trials", and the table "miss_by_window" (columns window_ms and
// log_miss) from which runs on several machines combine.
runner::Findings assurance_fields(const MissCurve& curve, double confidence);

class Steering final : public runner::TrialSummary {
 public:
  void plan(runner::Trial& trial) override;
  void add(const runner::Trial& trial) override;
  std::optional<std::string> replay(std::string_view text) override;
  // The schedule planned for `trial` in replay_text's form.
  [[nodiscard]] std::optional<std::string> replay_argument(
      const runner::Trial& trial) const override;
  // The stand-in's fault switches, inherited by every product process.
  [[nodiscard]] std::vector<std::string> shaping_variables() const override;
  [[nodiscard]] std::string text() const override;
  // The table by thaw offset as thaw_findings() gives it.
  [[nodiscard]] runner::Findings findings() const override;
  // The narrowest claim window that the held trials rule out at
  // kAssuranceConfidence (assurance.h), with the miss curve that lets runs
  // on several machines be combined; none once a trial has failed.
  [[nodiscard]] std::optional<runner::Assurance> assurance() const override;
  [[nodiscard]] bool states_window() const override { return true; }
  // Refreshes the miss curve only when the held trials have grown by an
  // eighth since it was last drawn (at least kAssuranceRefreshTrials), so
  // that asking after every trial stays cheap.
  [[nodiscard]] bool rules_out(std::chrono::nanoseconds window) const override;

  // What the draws rest on now.
  [[nodiscard]] const CrossoverEstimate& estimate() const { return estimate_; }

 private:
  OrderSummary orders_;
  CrossoverEstimate estimate_;
  ThawOutcomes outcomes_;
  AssuranceEvidence evidence_;
  mutable std::optional<FloatMicros> ruled_out_;
  mutable std::size_t ruled_out_at_ = 0;
  std::optional<Schedule> replayed_;
  std::uint64_t trials_ = 0;
  std::uint64_t failed_ = 0;
};

}  // namespace race
