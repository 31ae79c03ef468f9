// Planning the race case's trials and the account of how the held ones went.
#include "tests/stream_hook_race/steering.h"

#include <algorithm>
#include <chrono>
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

constexpr std::int64_t kRowTenths = 5;    // half a millisecond
constexpr std::int64_t kSpanTenths = 30;  // 3 ms either side of the crossover
constexpr Micros kNearCrossover{1'000};   // what the summary counts as near

// The largest multiple of `step` that is at most `value`.
std::int64_t floor_to(std::int64_t value, std::int64_t step) {
  const std::int64_t q = value / step;
  return (value % step != 0 && value < 0 ? q - 1 : q) * step;
}

std::string counts_text(const ThawOutcome& o) {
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

}  // namespace

Schedule schedule_of(const runner::Trial& trial) {
  if (const auto* planned = dynamic_cast<const PlannedSchedule*>(trial.plan.get())) {
    return planned->schedule;
  }
  return draw_schedule(trial.seed, DrawBasis{});
}

std::vector<ThawRow> thaw_rows(const ThawOutcomes& outcomes, std::optional<Micros> crossover) {
  if (outcomes.empty()) {
    return {};
  }
  if (!crossover) {
    ThawRow all;
    for (const auto& [tenths, outcome] : outcomes) {
      add_to(all.outcome, outcome);
    }
    return {all};
  }
  const std::int64_t low = floor_to(to_tenths(*crossover) - kSpanTenths, kRowTenths);
  const std::int64_t high = low + 2 * kSpanTenths + kRowTenths;
  std::vector<ThawRow> rows;
  ThawRow& before = rows.emplace_back(ThawRow{std::nullopt, low, {}});
  for (auto it = outcomes.begin(); it != outcomes.end() && it->first < low; ++it) {
    add_to(before.outcome, it->second);
  }
  for (std::int64_t from = low; from < high; from += kRowTenths) {
    ThawRow& in = rows.emplace_back(ThawRow{from, from + kRowTenths, {}});
    for (auto it = outcomes.lower_bound(from);
         it != outcomes.end() && it->first < from + kRowTenths; ++it) {
      add_to(in.outcome, it->second);
    }
  }
  ThawRow& after = rows.emplace_back(ThawRow{high, std::nullopt, {}});
  for (auto it = outcomes.lower_bound(high); it != outcomes.end(); ++it) {
    add_to(after.outcome, it->second);
  }
  return rows;
}

std::string render_thaw_outcomes(const ThawOutcomes& outcomes, std::optional<Micros> crossover,
                                 std::size_t within_a_ms) {
  const std::vector<ThawRow> rows = thaw_rows(outcomes, crossover);
  if (rows.empty()) {
    return {};
  }
  if (!crossover) {
    return "held trials by thaw offset: no crossover yet (one side only delivered): " +
           counts_text(rows.front().outcome) + "\n";
  }
  std::string out =
      "held trials by thaw offset (the listener's thaw against the hook check's "
      "start), around the crossover at " +
      signed_tenths(to_tenths(*crossover)) + " ms; " + std::to_string(within_a_ms) +
      " within 1 ms of it:\n";
  for (const ThawRow& row : rows) {
    const std::string range = !row.from_tenths ? "before " + signed_tenths(*row.to_tenths) + " ms"
                              : !row.to_tenths ? "from " + signed_tenths(*row.from_tenths) + " ms"
                                               : signed_tenths(*row.from_tenths) + " to " +
                                                     signed_tenths(*row.to_tenths) + " ms";
    char head[40];
    std::snprintf(head, sizeof head, "  %-22s", range.c_str());
    out += head + counts_text(row.outcome) + "\n";
  }
  return out;
}

runner::Findings thaw_findings(const ThawOutcomes& outcomes, std::optional<Micros> crossover,
                               std::size_t within_a_ms) {
  const std::vector<ThawRow> rows = thaw_rows(outcomes, crossover);
  if (rows.empty()) {
    return {};
  }
  // Each value goes in as the alternative it is: copies of whole variants
  // from an initializer list draw a false warning from some compilers.
  const auto ms = [](std::vector<runner::FindingValue>& into, std::optional<std::int64_t> tenths) {
    if (tenths) {
      into.emplace_back(std::in_place_type<double>, static_cast<double>(*tenths) / 10.0);
    } else {
      into.emplace_back(std::in_place_type<std::monostate>);
    }
  };
  const auto count = [](std::vector<runner::FindingValue>& into, std::size_t n) {
    into.emplace_back(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(n));
  };
  runner::Findings out;
  std::vector<runner::FindingValue> values;
  ms(values, crossover ? std::optional<std::int64_t>(to_tenths(*crossover)) : std::nullopt);
  count(values, within_a_ms);
  out.values.emplace_back("crossover_ms", std::move(values[0]));
  out.values.emplace_back("within_1ms_of_crossover", std::move(values[1]));
  runner::FindingTable table;
  table.name = "held_trials_by_thaw_offset";
  table.columns = {"from_ms", "to_ms", "listener", "hook_check", "failed"};
  for (const ThawRow& row : rows) {
    std::vector<runner::FindingValue>& cells = table.rows.emplace_back();
    ms(cells, row.from_tenths);
    ms(cells, row.to_tenths);
    count(cells, row.outcome.by_listener);
    count(cells, row.outcome.by_hook_check);
    count(cells, row.outcome.failed);
  }
  out.tables.push_back(std::move(table));
  return out;
}

void Steering::plan(runner::Trial& trial) {
  trial.plan = std::make_shared<const PlannedSchedule>(
      replayed_ ? *replayed_ : draw_schedule(trial.seed, estimate_.basis()));
}

void Steering::add(const runner::Trial& trial) {
  orders_.add(trial);
  ++trials_;
  failed_ += trial.passed ? 0 : 1;
  const TrialRecord* record = record_of(trial.timeline);
  if (record == nullptr) {
    return;
  }
  const std::optional<std::chrono::nanoseconds> thaw = record->thaw_after_hook_check_start();
  if (!thaw) {
    return;
  }
  if (const auto hook_check = record->hook_check_duration()) {
    estimate_.add_hook_check(std::chrono::duration_cast<Micros>(*hook_check));
  }
  const Micros measured = std::chrono::duration_cast<Micros>(*thaw);
  ThawOutcome& outcome = outcomes_[to_tenths(measured)];
  if (!trial.passed) {
    ++outcome.failed;
    return;
  }
  const bool by_listener = record->verdict && record->verdict->by_stream();
  ++(by_listener ? outcome.by_listener : outcome.by_hook_check);
  estimate_.add(measured, by_listener);
  evidence_.add(std::chrono::duration_cast<FloatMicros>(*thaw), !by_listener);
}

std::optional<std::string> Steering::replay(std::string_view text) {
  std::variant<Schedule, std::string> parsed = parse_replay(text);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    return std::move(*error);
  }
  replayed_ = std::get<Schedule>(parsed);
  return std::nullopt;
}

std::optional<std::string> Steering::replay_argument(const runner::Trial& trial) const {
  return replay_text(schedule_of(trial));
}

std::vector<std::string> Steering::shaping_variables() const {
  return {std::string(product::kStandinFaultsVar)};
}

runner::Findings Steering::findings() const {
  return thaw_findings(outcomes_, estimate_.crossover(), estimate_.within(kNearCrossover));
}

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
    table.rows.push_back({windows[i] / 1000.0, curve.log_miss[i]});
  }
  out.tables.push_back(std::move(table));
  return out;
}

std::optional<runner::Assurance> Steering::assurance() const {
  if (failed_ != 0) {
    return std::nullopt;
  }
  const MissCurve curve = evidence_.miss_curve();
  return runner::Assurance{
      assurance_line(narrowest_ruled_out(curve, kAssuranceConfidence), kAssuranceConfidence),
      assurance_fields(curve, kAssuranceConfidence)};
}

bool Steering::rules_out(std::chrono::nanoseconds window) const {
  if (failed_ != 0) {
    return false;
  }
  const std::size_t trials = evidence_.trials();
  if (trials >= ruled_out_at_ + std::max(kAssuranceRefreshTrials, ruled_out_at_ / 8)) {
    ruled_out_ = narrowest_ruled_out(evidence_.miss_curve(), kAssuranceConfidence);
    ruled_out_at_ = trials;
  }
  return ruled_out_ && *ruled_out_ <= std::chrono::duration_cast<FloatMicros>(window);
}

std::string Steering::text() const {
  std::string out = orders_.text();
  out += render_thaw_outcomes(outcomes_, estimate_.crossover(), estimate_.within(kNearCrossover));
  out += render_stall_tally(stall_tally());
  if (replayed_) {
    char rate[32];
    std::snprintf(
        rate, sizeof rate, "%.1f",
        trials_ == 0 ? 0.0 : 100.0 * static_cast<double>(failed_) / static_cast<double>(trials_));
    out += "replayed schedule " + replay_text(*replayed_) + ": " + std::to_string(failed_) +
           " of " + std::to_string(trials_) + " trials failed (" + rate + "%)\n";
  }
  return out;
}

}  // namespace race
