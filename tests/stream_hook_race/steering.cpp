// Planning the race case's trials and the account of how the held ones went.
#include "tests/stream_hook_race/steering.h"

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <variant>

#include "support/product/product.h"
#include "tests/stream_hook_race/bounded_wait.h"
#include "tests/stream_hook_race/stream_hook_race.h"
#include "tests/stream_hook_race/timeline.h"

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
  if (const auto* planned = std::any_cast<Schedule>(&trial.schedule)) {
    return *planned;
  }
  return draw_schedule(trial.seed, DrawBasis{});
}

std::string render_thaw_outcomes(const ThawOutcomes& outcomes, std::optional<Micros> crossover,
                                 std::size_t within_a_ms) {
  if (outcomes.empty()) {
    return {};
  }
  if (!crossover) {
    ThawOutcome all;
    for (const auto& [tenths, outcome] : outcomes) {
      add_to(all, outcome);
    }
    return "held trials by thaw offset: no crossover yet (one side only delivered): " +
           counts_text(all) + "\n";
  }
  const std::int64_t low = floor_to(to_tenths(*crossover) - kSpanTenths, kRowTenths);
  const std::int64_t high = low + 2 * kSpanTenths + kRowTenths;
  std::string out =
      "held trials by thaw offset (the listener's thaw against the hook check's "
      "start), around the crossover at " +
      signed_tenths(to_tenths(*crossover)) + " ms; " + std::to_string(within_a_ms) +
      " within 1 ms of it:\n";
  const auto row = [&out](const std::string& range, const ThawOutcome& o) {
    char head[40];
    std::snprintf(head, sizeof head, "  %-22s", range.c_str());
    out += head + counts_text(o) + "\n";
  };
  ThawOutcome before;
  ThawOutcome after;
  for (auto it = outcomes.begin(); it != outcomes.end() && it->first < low; ++it) {
    add_to(before, it->second);
  }
  for (auto it = outcomes.lower_bound(high); it != outcomes.end(); ++it) {
    add_to(after, it->second);
  }
  row("before " + signed_tenths(low) + " ms", before);
  for (std::int64_t from = low; from < high; from += kRowTenths) {
    ThawOutcome in;
    for (auto it = outcomes.lower_bound(from);
         it != outcomes.end() && it->first < from + kRowTenths; ++it) {
      add_to(in, it->second);
    }
    row(signed_tenths(from) + " to " + signed_tenths(from + kRowTenths) + " ms", in);
  }
  row("from " + signed_tenths(high) + " ms", after);
  return out;
}

void Steering::plan(runner::Trial& trial) {
  trial.schedule = replayed_ ? *replayed_ : draw_schedule(trial.seed, estimate_.basis());
}

void Steering::add(const runner::Trial& trial) {
  orders_.add(trial);
  ++trials_;
  failed_ += trial.passed ? 0 : 1;
  const std::optional<std::chrono::nanoseconds> thaw =
      thaw_after_hook_check_start(trial.timeline.events);
  if (!thaw) {
    return;
  }
  if (const auto hook_check = hook_check_duration(trial.timeline.events)) {
    estimate_.add_hook_check(std::chrono::duration_cast<Micros>(*hook_check));
  }
  const Micros measured = std::chrono::duration_cast<Micros>(*thaw);
  ThawOutcome& outcome = outcomes_[to_tenths(measured)];
  if (!trial.passed) {
    ++outcome.failed;
    return;
  }
  const bool by_listener = trial.label == kByStreamLabel;
  ++(by_listener ? outcome.by_listener : outcome.by_hook_check);
  estimate_.add(measured, by_listener);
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
