// The race program's part in a stress run: it gives each trial its
// schedule (drawn from the trial's seed and what the run has learnt of the
// crossover so far, or the one schedule a replay names), learns the
// crossover from the held trials as they end, and gives the summary's
// account of the run: the order histogram (order_histogram.h) and the
// outcome of the held trials by thaw offset around the crossover.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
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

// How the held trials went, by their measured thaw offset in µs.
struct ThawOutcome {
  std::size_t by_listener = 0;
  std::size_t by_hook_check = 0;
  std::size_t failed = 0;
};
using ThawOutcomes = std::map<std::int64_t, ThawOutcome>;

// One row of the table of outcomes by thaw offset: the held trials whose
// offset lies from `from` up to `to` (an absent end is open).
struct ThawRow {
  std::optional<Micros> from;
  std::optional<Micros> to;
  ThawOutcome outcome;
};

// What the table is drawn against: the reference the offsets count from,
// the crossover (absent until both sides have delivered), how far the zoom
// reaches around it, and the trials within 1 ms of it.
struct ThawView {
  ThawFrom from = ThawFrom::hook_check_start;
  std::optional<Micros> crossover;
  Micros zoom_radius = kZoomRadius;
  std::size_t within_a_ms = 0;
};

// The table of outcomes by thaw offset: rows of half a millisecond from
// 3 ms below the crossover to 3 ms above it, with a row each for the trials
// before and after that span; without a crossover, one row of totals, open
// at both ends. Empty when no held trial was counted.
std::vector<ThawRow> thaw_rows(const ThawOutcomes& outcomes, std::optional<Micros> crossover);

// The finer view around a sharp crossover: kFineRows rows as wide as
// fine_row_width() gives, centred on the crossover; empty when that width
// is not below a tenth of a millisecond, or without a crossover.
inline constexpr std::int64_t kFineRows = 12;
std::vector<ThawRow> fine_thaw_rows(const ThawOutcomes& outcomes, const ThawView& view);

// The width of the finer view's rows for a zoom of `zoom_radius`: the
// smallest of 1, 2, 5, 10, 20, 50, ... µs whose kFineRows rows span twice
// the zoom's reach either side of the crossover.
Micros fine_row_width(Micros zoom_radius);

// The table as the summary's text: a heading that names the reference, the
// crossover and the trials within 1 ms of it, then a line per row, then the
// finer view under a heading of its own when there is one; without a
// crossover, one line of totals. Every line ends with a line feed; empty
// when no held trial was counted.
std::string render_thaw_outcomes(const ThawOutcomes& outcomes, const ThawView& view);

// The same as findings: "crossover_ms" (none without a crossover),
// "within_1ms_of_crossover", the table "held_trials_by_thaw_offset" with
// columns from_ms, to_ms, listener, hook_check and failed, and, with a
// finer view, "held_trials_near_crossover" with the same columns. None when
// no held trial was counted.
runner::Findings thaw_findings(const ThawOutcomes& outcomes, const ThawView& view);

// The reference a thaw is placed from, as the summary names it.
std::string_view reference_name(ThawFrom from);

// Which reference the draws use: the input's write, unless the trials show
// a narrower overlap from the hook check's start (or only that one has
// both sides' deliveries).
ThawFrom sharper_reference(std::optional<Micros> overlap_from_start,
                           std::optional<Micros> overlap_from_input);

// The summary's line on the reference: "thaw placed from: hook input
// written (overlap 0.020 ms against 41.300 ms from the hook check's
// start)"; an overlap not known yet reads "none yet", and with neither
// known the line says so.
std::string reference_line(ThawFrom chosen, std::optional<Micros> overlap_from_start,
                           std::optional<Micros> overlap_from_input);

// The confidence at which a passing run states what it rules out.
inline constexpr double kAssuranceConfidence = 0.95;
inline constexpr std::size_t kAssuranceRefreshTrials = 64;

// The statement as fields: "window_ms" (none without one), "confidence",
// "held_trials", and the table "miss_by_window" (columns window_ms and
// log_miss) from which runs on several machines combine.
runner::Findings assurance_fields(const MissCurve& curve, double confidence);

// The miss curve that assurance_fields() wrote, read back from the fields
// as a report carried them (columns in any order); none when they hold no
// such curve on this build's grid.
std::optional<MissCurve> miss_curve_of(const runner::Findings& fields);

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
  // Adds the shards' miss curves (assurance_fields' "miss_by_window") into
  // one statement; none when a shard's curve is not on this build's grid.
  [[nodiscard]] std::optional<runner::Assurance> combined_assurance(
      std::span<const runner::Findings> runs) const override;

  // The reference the next draw places its thaw from.
  [[nodiscard]] ThawFrom reference() const;
  // What the draws from `from` rest on now, and what the next draw rests on.
  [[nodiscard]] const CrossoverEstimate& estimate(ThawFrom from) const;
  [[nodiscard]] const CrossoverEstimate& estimate() const { return estimate(reference()); }
  [[nodiscard]] DrawBasis basis() const;
  // The delay a held input waits, once enough hook checks whose input went
  // at once have shown how long they take.
  [[nodiscard]] std::optional<std::chrono::milliseconds> learnt_input_delay() const;

 private:
  OrderSummary orders_;
  // By reference: [0] from the hook check's start, [1] from the input's
  // write.
  CrossoverEstimate estimates_[2];
  ThawOutcomes outcomes_[2];
  // The durations of the hook checks whose input went at once, sorted.
  std::vector<std::int64_t> prompt_hook_checks_;
  // The held trials as the statement of what a pass rules out needs them,
  // by reference as above; the statement rests on the reference in use.
  AssuranceEvidence evidence_[2];
  mutable std::optional<FloatMicros> ruled_out_;
  mutable std::size_t ruled_out_at_ = 0;
  std::optional<Schedule> replayed_;
  std::uint64_t trials_ = 0;
  std::uint64_t failed_ = 0;
};

}  // namespace race
