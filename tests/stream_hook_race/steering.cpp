// Planning the race case's trials and the account of how the held ones went.
#include "tests/stream_hook_race/steering.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <variant>

#include "support/product/product.h"
#include "tests/stream_hook_race/bounded_wait.h"
#include "tests/stream_hook_race/stream_hook_race.h"
#include "tests/stream_hook_race/trial_record.h"

namespace race {
namespace {

// Plans the trials of a run and keeps the account that later plans draw on: plan fixes a trial's
// schedule, and add takes in what the ended trial recorded. add files a held trial once per
// reference moment, in estimates_, outcomes_ and evidence_, which share the index that index_of
// gives. reference picks the moment whose outcomes overlap less, and basis, findings, text and the
// assurance methods read that moment's entries. The free functions turn outcome maps into rows and
// those into report text or finding tables, and write miss curves as findings and read them back,
// so that runs can be combined.
constexpr Micros kRow{500};              // half a millisecond
constexpr Micros kSpan{3'000};           // 3 ms either side of the crossover
constexpr Micros kNearCrossover{1'000};  // what the summary counts as near
constexpr Micros kFinestCoarse{100};     // the timeline's tenth of a ms

// The largest multiple of `step` that is at most `value`.
std::int64_t floor_to(std::int64_t value, std::int64_t step) {
  const std::int64_t q = value / step;
  // Integer division rounds towards zero, so a negative value with a remainder needs one step
  // more: -563 by 500 gives q = -1, then -2, and so -1000.
  return (value % step != 0 && value < 0 ? q - 1 : q) * step;
}

std::string counts_text(const ThawOutcome& o) {
  // Three counts of 20 digits and the fixed text come to 91 characters, so the line is not cut
  // short; widen the buffer if the text grows.
  char line[96];
  std::snprintf(line, sizeof line, "listener %5zu, hook check %5zu, failed %3zu", o.by_listener,
                o.by_hook_check, o.failed);
  return line;
}

void add_to(ThawOutcome& into, const ThawOutcome& from) {
  into.by_listener += from.by_listener;
  into.by_hook_check += from.by_hook_check;
  into.failed += from.failed;
}

// The outcomes with offsets from `from` up to `to`, either end open when
// absent.
ThawOutcome sum_of(const ThawOutcomes& outcomes, std::optional<Micros> from,
                   std::optional<Micros> to) {
  ThawOutcome out;
  // The start is included and the end is not, so an offset on the border of two adjacent rows
  // counts once, in the upper one.
  auto it = from ? outcomes.lower_bound(from->count()) : outcomes.begin();
  for (; it != outcomes.end() && (!to || it->first < to->count()); ++it) {
    add_to(out, it->second);
  }
  return out;
}

// Rows of `width` from `low` up to `high`, with open rows before and after
// when `open_ends`.
std::vector<ThawRow> rows_of(const ThawOutcomes& outcomes, Micros low, Micros high, Micros width,
                             bool open_ends) {
  std::vector<ThawRow> rows;
  if (open_ends) {
    rows.push_back({std::nullopt, low, sum_of(outcomes, std::nullopt, low)});
  }
  // The closed rows meet the open last row without overlap only if high minus low is a whole
  // number of widths; otherwise the last closed row reaches past high and its outcomes count
  // twice. Both callers build high from low in whole widths.
  for (Micros from = low; from < high; from += width) {
    rows.push_back({from, from + width, sum_of(outcomes, from, from + width)});
  }
  if (open_ends) {
    rows.push_back({high, std::nullopt, sum_of(outcomes, high, std::nullopt)});
  }
  return rows;
}

// A row may be open at one end but not at both, since a row without a start reads its end
// unchecked. The single all-open row that thaw_rows gives without a crossover is therefore
// rendered by render_thaw_outcomes itself.
std::string rows_text(const std::vector<ThawRow>& rows) {
  std::string out;
  for (const ThawRow& row : rows) {
    const std::string range = !row.from ? "before " + offset_text(*row.to) + " ms"
                              : !row.to
                                  ? "from " + offset_text(*row.from) + " ms"
                                  : offset_text(*row.from) + " to " + offset_text(*row.to) + " ms";
    char head[48];
    // The padding lines up the counts of rows whose range texts differ in length.
    std::snprintf(head, sizeof head, "  %-22s", range.c_str());
    out += head + counts_text(row.outcome) + "\n";
  }
  return out;
}

std::string ms_text(Micros span) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(span.count()) / 1000.0);
  return text;
}

// The cells are pushed in the order of the column names, so the two must change together. An open
// end becomes an empty cell, which keeps it distinct from an offset of 0.
runner::FindingTable table_of(std::string name, const std::vector<ThawRow>& rows) {
  // Each value goes in as the alternative it is: copies of whole variants
  // from an initializer list draw a false warning from some compilers.
  const auto ms = [](std::vector<runner::FindingValue>& into, std::optional<Micros> at) {
    if (at) {
      into.emplace_back(std::in_place_type<double>, static_cast<double>(at->count()) / 1000.0);
    } else {
      into.emplace_back(std::in_place_type<std::monostate>);
    }
  };
  const auto count = [](std::vector<runner::FindingValue>& into, std::size_t n) {
    into.emplace_back(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(n));
  };
  runner::FindingTable table;
  table.name = std::move(name);
  table.columns = {"from_ms", "to_ms", "listener", "hook_check", "failed"};
  for (const ThawRow& row : rows) {
    std::vector<runner::FindingValue>& cells = table.rows.emplace_back();
    ms(cells, row.from);
    ms(cells, row.to);
    count(cells, row.outcome.by_listener);
    count(cells, row.outcome.by_hook_check);
    count(cells, row.outcome.failed);
  }
  return table;
}

// The position of a reference in estimates_, outcomes_ and evidence_. Some methods write
// estimates_[0] and estimates_[1] directly, for the hook check's start and the input's write, so
// this order cannot change alone.
std::size_t index_of(ThawFrom from) { return from == ThawFrom::hook_check_start ? 0 : 1; }

}  // namespace

Schedule schedule_of(const runner::Trial& trial) {
  // The cast gives null both for a trial without a plan and for a plan of another type; either
  // falls back to a draw from the seed and an empty basis, which no earlier trial influences.
  if (const auto* planned = dynamic_cast<const PlannedSchedule*>(trial.plan.get())) {
    return planned->schedule;
  }
  return draw_schedule(trial.seed, DrawBasis{});
}

std::vector<ThawRow> thaw_rows(const ThawOutcomes& outcomes, std::optional<Micros> crossover) {
  // No held outcomes give no rows at all, which the callers take as nothing to report; outcomes
  // without a crossover still give one row that sums them all.
  if (outcomes.empty()) {
    return {};
  }
  if (!crossover) {
    return {{std::nullopt, std::nullopt, sum_of(outcomes, std::nullopt, std::nullopt)}};
  }
  // The start is rounded down to a multiple of 500 µs so that row borders fall on half
  // milliseconds. A crossover at 2,437 µs less 3,000 is -563, which becomes -1,000.
  const Micros low(floor_to((*crossover - kSpan).count(), kFinestCoarse.count() * 5));
  // The rounding can move the start down by almost one row, so one more row keeps the full span
  // above the crossover covered: for 2,437 µs the closed rows run from -1,000 to 5,500, past the
  // 5,437 needed.
  return rows_of(outcomes, low, low + 2 * kSpan + kRow, kRow, true);
}

Micros fine_row_width(Micros zoom_radius) {
  // Rounded up, so that kFineRows rows together cover at least four radii, about two on each side
  // of the crossover.
  const std::int64_t least = (4 * zoom_radius.count() + kFineRows - 1) / kFineRows;
  std::int64_t width = 1;
  // Widths are tried in the order 1, 2, 5, 10, 20, 50 and so on, and the first that suffices is
  // taken: a least width of 3 gives 5, and one of 7 gives 10. The growing decade ends the loop,
  // and a radius of 0 gives 1 µs.
  for (std::int64_t decade = 1;; decade *= 10) {
    for (const std::int64_t step : {1, 2, 5}) {
      width = step * decade;
      if (width >= least) {
        return Micros(width);
      }
    }
  }
}

std::vector<ThawRow> fine_thaw_rows(const ThawOutcomes& outcomes, const ThawView& view) {
  const Micros width = fine_row_width(view.zoom_radius);
  // Rows of 100 µs or more would add little to the half-millisecond table, so a zoom that wide
  // gets no finer one.
  if (outcomes.empty() || !view.crossover || width >= kFinestCoarse) {
    return {};
  }
  // The crossover falls in the row at index kFineRows / 2, whose start is the crossover rounded
  // down to the width. There are no open rows here, so outcomes further out appear in the coarse
  // table alone.
  const Micros low(floor_to(view.crossover->count(), width.count()) -
                   width.count() * (kFineRows / 2));
  return rows_of(outcomes, low, low + width * kFineRows, width, false);
}

std::string render_thaw_outcomes(const ThawOutcomes& outcomes, const ThawView& view) {
  const std::vector<ThawRow> rows = thaw_rows(outcomes, view.crossover);
  if (rows.empty()) {
    return {};
  }
  // Without a crossover thaw_rows has returned exactly one row, open at both ends, so its counts
  // are the totals.
  if (!view.crossover) {
    return "held trials by thaw offset: no crossover yet (one side only delivered): " +
           counts_text(rows.front().outcome) + "\n";
  }
  std::string out = "held trials by thaw offset (the listener's thaw against the " +
                    std::string(view.from == ThawFrom::hook_check_start ? "hook check's start"
                                                                        : "hook input's write") +
                    "), around the crossover at " + offset_text(*view.crossover) + " ms; " +
                    std::to_string(view.within_a_ms) + " within 1 ms of it:\n";
  out += rows_text(rows);
  const std::vector<ThawRow> fine = fine_thaw_rows(outcomes, view);
  if (!fine.empty()) {
    out += "  finer, around the crossover (rows of " +
           std::to_string(fine_row_width(view.zoom_radius).count()) + " µs):\n";
    out += rows_text(fine);
  }
  return out;
}

// Built from the same rows as render_thaw_outcomes, so the findings and the printed tables agree.
// The result is empty when there are no held outcomes, and findings relies on that to add nothing
// more.
runner::Findings thaw_findings(const ThawOutcomes& outcomes, const ThawView& view) {
  const std::vector<ThawRow> rows = thaw_rows(outcomes, view.crossover);
  if (rows.empty()) {
    return {};
  }
  runner::Findings out;
  if (view.crossover) {
    out.values.emplace_back(
        "crossover_ms",
        runner::FindingValue(std::in_place_type<double>,
                             static_cast<double>(view.crossover->count()) / 1000.0));
  } else {
    // The name is kept with an empty value, so a reader can tell that no crossover was found from
    // one at 0 ms.
    out.values.emplace_back("crossover_ms", runner::FindingValue());
  }
  out.values.emplace_back("within_1ms_of_crossover",
                          runner::FindingValue(std::in_place_type<std::int64_t>,
                                               static_cast<std::int64_t>(view.within_a_ms)));
  out.tables.push_back(table_of("held_trials_by_thaw_offset", rows));
  const std::vector<ThawRow> fine = fine_thaw_rows(outcomes, view);
  if (!fine.empty()) {
    out.tables.push_back(table_of("held_trials_near_crossover", fine));
  }
  return out;
}

std::string_view reference_name(ThawFrom from) {
  return from == ThawFrom::hook_check_start ? "hook check started" : "hook input written";
}

ThawFrom sharper_reference(std::optional<Micros> overlap_from_start,
                           std::optional<Micros> overlap_from_input) {
  // The start must be strictly sharper to win: with overlaps of 40 ms each, or with none on either
  // side, the input's write is taken. A reference that has an overlap beats one that has none yet,
  // however wide it is.
  if (overlap_from_start && (!overlap_from_input || *overlap_from_start < *overlap_from_input)) {
    return ThawFrom::hook_check_start;
  }
  return ThawFrom::hook_input_written;
}

std::string reference_line(ThawFrom chosen, std::optional<Micros> overlap_from_start,
                           std::optional<Micros> overlap_from_input) {
  const bool from_input = chosen == ThawFrom::hook_input_written;
  // The chosen reference's overlap is printed first, so the two are swapped here to match the
  // closing words, which name the other reference.
  const std::optional<Micros> mine = from_input ? overlap_from_input : overlap_from_start;
  const std::optional<Micros> other = from_input ? overlap_from_start : overlap_from_input;
  const std::string head = "thaw placed from: " + std::string(reference_name(chosen)) + " (";
  if (!mine && !other) {
    return head + "neither reference has seen both sides deliver yet)\n";
  }
  const auto text = [](std::optional<Micros> overlap) {
    return overlap ? ms_text(*overlap) : std::string("none yet");
  };
  return head + "overlap " + text(mine) + " against " + text(other) +
         (from_input ? " from the hook check's start)" : " from the hook input's write)") + "\n";
}

void Steering::plan(runner::Trial& trial) {
  // The schedule is stored with the trial as a constant, because the estimates move on while it
  // runs and a later draw from the same seed could differ. A replayed schedule is given to each
  // trial planned, whatever its seed.
  trial.plan = std::make_shared<const PlannedSchedule>(
      replayed_ ? *replayed_ : draw_schedule(trial.seed, basis()));
}

ThawFrom Steering::reference() const {
  return sharper_reference(estimates_[0].overlap(), estimates_[1].overlap());
}

const CrossoverEstimate& Steering::estimate(ThawFrom from) const {
  return estimates_[index_of(from)];
}

DrawBasis Steering::basis() const {
  // The reference is chosen afresh on each call and can change as trials end. The crossover, the
  // wide reach and the zoom radius all come from that reference's own estimate, as offsets from
  // the two moments cannot be mixed.
  const ThawFrom from = reference();
  DrawBasis out = estimate(from).basis();
  out.thaw_from = from;
  out.input_delay = learnt_input_delay();
  return out;
}

std::optional<std::chrono::milliseconds> Steering::learnt_input_delay() const {
  if (prompt_hook_checks_.size() < kInputDelayBasis) {
    return std::nullopt;
  }
  // An index into durations that add keeps sorted, rounded down: with 5 of them it is 4 * 90 / 100
  // = 3, the fourth shortest.
  const std::size_t at = (prompt_hook_checks_.size() - 1) * kInputDelayPercentile / 100;
  // Rounded up to the ms, so that the delay is never shorter than the
  // durations it rests on.
  const std::int64_t ms = (prompt_hook_checks_[at] + 999) / 1000;
  return std::min(std::chrono::milliseconds(ms), kLongestInputDelay);
}

void Steering::add(const runner::Trial& trial) {
  orders_.add(trial);
  // Trials and failures are counted before the record is looked for, so a failed trial that left
  // no record still counts as failed and withholds the assurance.
  ++trials_;
  failed_ += trial.passed ? 0 : 1;
  const TrialRecord* record = record_of(trial.timeline);
  if (record == nullptr) {
    return;
  }
  // A hook check whose input was held back spends part of its run waiting for it. Counting such
  // durations would let the learnt delay feed on itself, so just those of passing trials with a
  // prompt input are taken.
  if (!record->schedule.input_delay) {
    if (const auto duration = record->hook_check_duration(); duration && trial.passed) {
      const std::int64_t us = std::chrono::duration_cast<Micros>(*duration).count();
      // Inserting at the upper bound keeps the list sorted, which learnt_input_delay needs to read
      // its percentile by index.
      prompt_hook_checks_.insert(
          std::upper_bound(prompt_hook_checks_.begin(), prompt_hook_checks_.end(), us), us);
    }
  }
  const bool by_listener = record->verdict && record->verdict->by_stream();
  // A trial is measured from both references, whichever its thaw was placed from, so that both
  // overlaps keep growing from the same trials and can be compared.
  for (const ThawFrom from : {ThawFrom::hook_check_start, ThawFrom::hook_input_written}) {
    const std::optional<std::chrono::nanoseconds> thaw = record->thaw_after(from);
    if (!thaw) {
      continue;
    }
    CrossoverEstimate& estimate = estimates_[index_of(from)];
    // This comes before the check for failure, so the hook check of a failed trial also helps to
    // set how wide the wide draws reach.
    if (const auto rest = record->hook_check_end_after(from)) {
      estimate.add_hook_check(std::chrono::duration_cast<Micros>(*rest));
    }
    const Micros measured = std::chrono::duration_cast<Micros>(*thaw);
    // The offset in whole µs is the key, so trials that measured the same offset share one entry,
    // which is created with its first trial.
    ThawOutcome& outcome = outcomes_[index_of(from)][measured.count()];
    // A failed trial shows in the outcome table but goes neither into the crossover estimate nor
    // into the evidence, both of which rest on passing trials.
    if (!trial.passed) {
      ++outcome.failed;
      continue;
    }
    ++(by_listener ? outcome.by_listener : outcome.by_hook_check);
    estimate.add(measured, by_listener);
    // The evidence takes the offset with its fraction of a µs, unlike the estimate, and its flag
    // is the reverse of the estimate's: true where the hook check delivered.
    evidence_[index_of(from)].add(std::chrono::duration_cast<FloatMicros>(*thaw), !by_listener);
  }
}

std::optional<std::string> Steering::replay(std::string_view text) {
  std::variant<Schedule, std::string> parsed = parse_replay(text);
  // A text that does not parse returns its error and leaves replayed_ as it was; an absent result
  // means that the schedule was taken.
  if (auto* error = std::get_if<std::string>(&parsed)) {
    return std::move(*error);
  }
  replayed_ = std::get<Schedule>(parsed);
  return std::nullopt;
}

std::optional<std::string> Steering::replay_argument(const runner::Trial& trial) const {
  // Written from the planned schedule and not from the seed, since a draw also depends on the
  // trials that had ended before it.
  return replay_text(schedule_of(trial));
}

std::vector<std::string> Steering::shaping_variables() const {
  return {std::string(product::kStandinFaultsVar)};
}

runner::Findings Steering::findings() const {
  const ThawFrom from = reference();
  const CrossoverEstimate& chosen = estimate(from);
  runner::Findings out = thaw_findings(
      outcomes_[index_of(from)],
      {from, chosen.crossover(), chosen.zoom_radius(), chosen.within(kNearCrossover)});
  if (out.empty()) {
    return out;
  }
  out.values.emplace_back("thaw_reference", runner::FindingValue(std::in_place_type<std::string>,
                                                                 reference_name(from)));
  // An absent overlap is written as an empty value, because 0 means that both sides delivered and
  // parted cleanly.
  const auto overlap = [&out](const char* name, std::optional<Micros> span) {
    if (span) {
      out.values.emplace_back(name,
                              runner::FindingValue(std::in_place_type<double>,
                                                   static_cast<double>(span->count()) / 1000.0));
    } else {
      out.values.emplace_back(name, runner::FindingValue());
    }
  };
  overlap("overlap_ms_from_hook_check_start", estimates_[0].overlap());
  overlap("overlap_ms_from_hook_input_written", estimates_[1].overlap());
  return out;
}

// The inverse of miss_curve_of, which finds these entries by name: a renamed value, table or
// column must change in both. The window and confidence are for readers; the trial count and the
// table are what a later combination uses.
runner::Findings assurance_fields(const MissCurve& curve, double confidence) {
  runner::Findings out;
  const std::optional<FloatMicros> window = narrowest_ruled_out(curve, confidence);
  out.values.emplace_back("window_ms", window ? runner::FindingValue(window->count() / 1000.0)
                                              : runner::FindingValue());
  out.values.emplace_back("confidence", confidence);
  out.values.emplace_back("held_trials", static_cast<std::int64_t>(curve.trials));
  runner::FindingTable table{"miss_by_window", {"window_ms", "log_miss"}, {}};
  const auto windows = assurance_windows();
  for (std::size_t i = 0; i < windows.size() && i < curve.log_miss.size(); ++i) {
    // Windows are held in µs and written in ms; miss_curve_of multiplies by 1000 again.
    table.rows.push_back({windows[i] / 1000.0, curve.log_miss[i]});
  }
  out.tables.push_back(std::move(table));
  return out;
}

std::optional<MissCurve> miss_curve_of(const runner::Findings& fields) {
  // Takes a whole number as well as a fraction, so that a value such as 0 is read in either form.
  const auto number = [](const runner::FindingValue& v) -> std::optional<double> {
    if (const auto* d = std::get_if<double>(&v)) {
      return *d;
    }
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
      return static_cast<double>(*i);
    }
    return std::nullopt;
  };
  MissCurve curve = MissCurve::none();
  for (const auto& [name, value] : fields.values) {
    if (name == "held_trials") {
      curve.trials = static_cast<std::size_t>(number(value).value_or(0));
    }
  }
  const auto windows = assurance_windows();
  for (const runner::FindingTable& table : fields.tables) {
    if (table.name != "miss_by_window") {
      continue;
    }
    const auto column = [&table](std::string_view name) {
      // A name that is not found gives the number of columns, which the range check below turns
      // into a refusal.
      return static_cast<std::size_t>(std::find(table.columns.begin(), table.columns.end(), name) -
                                      table.columns.begin());
    };
    const std::size_t at_window = column("window_ms");
    const std::size_t at_miss = column("log_miss");
    if (at_window >= table.columns.size() || at_miss >= table.columns.size() ||
        table.rows.size() != windows.size()) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const std::vector<runner::FindingValue>& row = table.rows[i];
      // A row too short to hold the column counts as a missing number, so the whole curve is
      // refused instead of being read past the row's end.
      const std::optional<double> window_ms =
          row.size() > at_window ? number(row[at_window]) : std::nullopt;
      const std::optional<double> log_miss =
          row.size() > at_miss ? number(row[at_miss]) : std::nullopt;
      // Another grid than this build's does not add up window by window.
      if (!window_ms || !log_miss ||
          std::abs(*window_ms * 1000.0 - windows[i]) > 1e-6 * windows[i]) {
        return std::nullopt;
      }
      // A value above 0 is taken as 0.
      curve.log_miss[i] = std::min(*log_miss, 0.0);
    }
    return curve;
  }
  // Fields without the table give no curve, which differs from a curve that rests on no trials.
  return std::nullopt;
}

std::optional<runner::Assurance> Steering::combined_assurance(
    std::span<const runner::Findings> runs) const {
  MissCurve all = MissCurve::none();
  for (const runner::Findings& run : runs) {
    const std::optional<MissCurve> curve = miss_curve_of(run);
    if (!curve) {
      // One run whose curve cannot be read voids the combination, as leaving it out silently would
      // give a result that does not cover all the runs passed in.
      return std::nullopt;
    }
    all.add(*curve);
  }
  // The narrowest window is worked out anew from the summed curve, not from the windows of the
  // single runs. The fields have the same form as one run's, so a combined result can itself be
  // combined again.
  return runner::Assurance{
      assurance_line(narrowest_ruled_out(all, kAssuranceConfidence), kAssuranceConfidence),
      assurance_fields(all, kAssuranceConfidence)};
}

std::optional<runner::Assurance> Steering::assurance() const {
  // One failed trial of any kind, held or not, withholds the assurance for the rest of the run.
  if (failed_ != 0) {
    return std::nullopt;
  }
  const MissCurve curve = evidence_[index_of(reference())].miss_curve();
  return runner::Assurance{
      assurance_line(narrowest_ruled_out(curve, kAssuranceConfidence), kAssuranceConfidence),
      assurance_fields(curve, kAssuranceConfidence)};
}

bool Steering::rules_out(std::chrono::nanoseconds window) const {
  if (failed_ != 0) {
    return false;
  }
  const AssuranceEvidence& evidence = evidence_[index_of(reference())];
  const std::size_t trials = evidence.trials();
  // Working out the curve is repeated just when enough trials have been added since the last time:
  // at least kAssuranceRefreshTrials, and at least an eighth of the earlier count. After 8,000
  // trials the next time is therefore at 9,000 or later, and calls in between use the stored
  // window. Although const, the method writes ruled_out_ and ruled_out_at_ without a lock.
  if (trials >= ruled_out_at_ + std::max(kAssuranceRefreshTrials, ruled_out_at_ / 8)) {
    ruled_out_ = narrowest_ruled_out(evidence.miss_curve(), kAssuranceConfidence);
    ruled_out_at_ = trials;
  }
  // A window is ruled out when it is at least as wide as the narrowest one that the evidence
  // excludes; with none excluded yet the answer is false.
  return ruled_out_ && *ruled_out_ <= std::chrono::duration_cast<FloatMicros>(window);
}

std::string Steering::text() const {
  std::string out = orders_.text();
  const ThawFrom from = reference();
  const CrossoverEstimate& chosen = estimate(from);
  const std::string table = render_thaw_outcomes(
      outcomes_[index_of(from)],
      {from, chosen.crossover(), chosen.zoom_radius(), chosen.within(kNearCrossover)});
  // The reference line introduces the table, so it is left out when no held trial has given the
  // table a row.
  if (!table.empty()) {
    out += reference_line(from, estimates_[0].overlap(), estimates_[1].overlap());
  }
  out += table;
  out += render_stall_tally(stall_tally());
  if (replayed_) {
    char rate[32];
    // The rate is set to 0 before the first trial has ended, which avoids dividing by zero.
    std::snprintf(
        rate, sizeof rate, "%.1f",
        trials_ == 0 ? 0.0 : 100.0 * static_cast<double>(failed_) / static_cast<double>(trials_));
    out += "replayed schedule " + replay_text(*replayed_) + ": " + std::to_string(failed_) +
           " of " + std::to_string(trials_) + " trials failed (" + rate + "%)\n";
  }
  return out;
}

}  // namespace race
