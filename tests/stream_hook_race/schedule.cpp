// Drawing, naming and reading back trial schedules; the crossover estimate.
#include "tests/stream_hook_race/schedule.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "platform/splitmix64.h"
#include "runner/runtime.h"

namespace race {
namespace {

// SplitMix64's first output from `z`: every bit of the input moves about half
// of the result's bits, so seeds that count up still spread over the range.
// Each choice of a draw mixes the seed with a constant of its own, so that
// the choices do not move together.
constexpr std::uint64_t mix(std::uint64_t z) { return platform::splitmix64_at(z, 1); }

constexpr std::uint64_t kHoldChoice = 0x486f6c6400000001ULL;
constexpr std::uint64_t kPauseChoice = 0x5061757365000002ULL;
constexpr std::uint64_t kZoomChoice = 0x5a6f6f6d00000003ULL;
constexpr std::uint64_t kThawChoice = 0x5468617700000004ULL;
constexpr std::uint64_t kSideChoice = 0x5369646500000005ULL;
constexpr std::uint64_t kInputChoice = 0x496e707574000006ULL;

constexpr std::int64_t kEarliestTenths = -200;
constexpr std::int64_t kLatestTenths = 15000;
static_assert(kEarliestThaw.count() == kEarliestTenths * 100);
static_assert(kLatestThaw.count() == kLatestTenths * 100);
constexpr Micros kHookCheckBin{10'000};

// A uniform draw from [low, high]; the remainder's bias is below
// (high - low + 1) / 2^64, far below what any number of trials could show.
std::int64_t uniform(std::uint64_t bits, std::int64_t low, std::int64_t high) {
  return low + static_cast<std::int64_t>(bits % static_cast<std::uint64_t>(high - low + 1));
}

// Reads a whole unsigned number from the front of `text`.
std::optional<std::int64_t> take_number(std::string_view& text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data() || text.front() == '-' || text.front() == '+') {
    return std::nullopt;
  }
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

}  // namespace

std::int64_t to_tenths(Micros offset) { return runner::tenths_of_ms(offset); }

std::string signed_tenths(std::int64_t tenths) {
  return runner::tenths_text(tenths, runner::Sign::always);
}

std::string offset_text(Micros offset) {
  const std::int64_t us = offset.count();
  if (us % 100 == 0) {
    return signed_tenths(us / 100);
  }
  char text[40];
  const long long magnitude = std::llabs(us);
  std::snprintf(text, sizeof text, "%c%lld.%03lld", us < 0 ? '-' : '+', magnitude / 1000,
                magnitude % 1000);
  return text;
}

std::string describe(const Schedule& schedule) {
  std::string out = "pause " + std::to_string(schedule.pause.count()) + " ms";
  if (!schedule.thaw) {
    return out + ", no hold";
  }
  if (schedule.input_delay) {
    out += ", input after " + std::to_string(schedule.input_delay->count()) + " ms";
  }
  out += ", thaw " + offset_text(*schedule.thaw) + " ms";
  if (schedule.input_delay) {
    out +=
        schedule.thaw_from == ThawFrom::hook_input_written ? " from the input" : " from the start";
  }
  return out;
}

std::string replay_text(const Schedule& schedule) {
  std::string out = "pause=" + std::to_string(schedule.pause.count());
  if (schedule.thaw) {
    if (schedule.input_delay) {
      out += ",input=" + std::to_string(schedule.input_delay->count());
    }
    out += ",thaw=";
    if (schedule.input_delay && schedule.thaw_from == ThawFrom::hook_input_written) {
      out += "input";
    }
    out += offset_text(*schedule.thaw);
  }
  return out;
}

std::variant<Schedule, std::string> parse_replay(std::string_view text) {
  const std::string form =
      "it should read pause=<ms>, pause=<ms>,thaw=<+|-><ms>[.<fraction>] or "
      "pause=<ms>,input=<ms>,thaw=[input]<+|-><ms>[.<fraction>]";
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.append(1, '"').append(text).append(1, '"');
  Schedule schedule;
  constexpr std::string_view kPause = "pause=";
  if (!text.starts_with(kPause)) {
    return "the schedule " + quoted + " does not start with pause=; " + form;
  }
  text.remove_prefix(kPause.size());
  const std::optional<std::int64_t> pause = take_number(text);
  if (!pause || *pause > kLongestUnheldPause.count()) {
    return "the pause of the schedule " + quoted + " is not a whole number of ms from 0 to " +
           std::to_string(kLongestUnheldPause.count());
  }
  schedule.pause = std::chrono::milliseconds(*pause);
  if (text.empty()) {
    return schedule;
  }
  constexpr std::string_view kInput = ",input=";
  if (text.starts_with(kInput)) {
    text.remove_prefix(kInput.size());
    const std::optional<std::int64_t> delay = take_number(text);
    if (!delay || *delay > kLongestInputDelay.count()) {
      return "the input delay of the schedule " + quoted +
             " is not a whole number of ms from 0 to " + std::to_string(kLongestInputDelay.count());
    }
    schedule.input_delay = std::chrono::milliseconds(*delay);
  }
  constexpr std::string_view kThaw = ",thaw=";
  if (!text.starts_with(kThaw)) {
    return "the schedule " + quoted +
           (schedule.input_delay ? " has an input delay without a thaw, or more; "
                                 : " has more than a pause and a thaw; ") +
           form;
  }
  text.remove_prefix(kThaw.size());
  constexpr std::string_view kFromInput = "input";
  if (text.starts_with(kFromInput)) {
    if (!schedule.input_delay) {
      return "the thaw of the schedule " + quoted +
             " counts from the input, which it does not hold back (no input=<ms>)";
    }
    text.remove_prefix(kFromInput.size());
    schedule.thaw_from = ThawFrom::hook_input_written;
  }
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const std::optional<std::int64_t> whole = take_number(text);
  std::int64_t fraction = 0;
  bool valid = whole.has_value();
  if (valid && text.starts_with('.')) {
    text.remove_prefix(1);
    std::size_t digits = 0;
    for (std::int64_t scale = 100; digits < text.size() && digits < 3; scale /= 10, ++digits) {
      if (text[digits] < '0' || text[digits] > '9') {
        break;
      }
      fraction += (text[digits] - '0') * scale;
    }
    valid = digits >= 1;
    text.remove_prefix(digits);
  }
  valid = valid && text.empty() && *whole <= kLatestTenths / 10;
  const std::int64_t us = valid ? (*whole * 1000 + fraction) * (negative ? -1 : 1) : 0;
  if (!valid || us < kEarliestThaw.count() || us > kLatestThaw.count()) {
    return "the thaw of the schedule " + quoted + " is not an offset in ms, to a µs at most, " +
           "from " + signed_tenths(kEarliestTenths) + " to " + signed_tenths(kLatestTenths);
  }
  schedule.thaw = Micros(us);
  return schedule;
}

Schedule draw_schedule(std::uint64_t seed, const DrawBasis& basis) {
  Schedule schedule;
  if (mix(seed ^ kHoldChoice) % kUnheldOneIn == 0) {
    schedule.pause = std::chrono::milliseconds(
        uniform(mix(seed ^ kPauseChoice), 0, kLongestUnheldPause.count()));
    return schedule;
  }
  schedule.pause =
      std::chrono::milliseconds(uniform(mix(seed ^ kPauseChoice), 0, kLongestHeldPause.count()));
  schedule.input_delay = std::clamp(basis.input_delay.value_or(std::chrono::milliseconds(uniform(
                                        mix(seed ^ kInputChoice), 0, kUnlearntInputDelay.count()))),
                                    std::chrono::milliseconds(0), kLongestInputDelay);
  schedule.thaw_from = basis.thaw_from;
  std::uint64_t zoomed_percent = 0;
  if (basis.crossover) {
    zoomed_percent = kMostZoomedPercent *
                     std::min<std::uint64_t>(basis.held_trials, kZoomFullAfter) / kZoomFullAfter;
  }
  const std::uint64_t thaw_bits = mix(seed ^ kThawChoice);
  if (mix(seed ^ kZoomChoice) % 100 < zoomed_percent) {
    // To the µs: where the crossover is sharp, a tenth of a ms would step
    // over it.
    const std::int64_t centre = basis.crossover->count();
    const std::int64_t radius = std::max(basis.zoom_radius, kZoomRadius).count();
    schedule.thaw = Micros(std::clamp(uniform(thaw_bits, centre - radius, centre + radius),
                                      kEarliestThaw.count(), kLatestThaw.count()));
    return schedule;
  }
  const std::int64_t widest =
      std::clamp(to_tenths(basis.widest), to_tenths(kLeastWideThaw), kLatestTenths);
  std::int64_t low = kEarliestTenths;
  std::int64_t high = widest;
  // Where the crossover lies far from the middle of the range (a few ms on
  // Linux, most of the hook check's start-up under Wine), a uniform draw
  // would give nearly every wide trial to one side.
  if (basis.crossover) {
    const std::int64_t centre = to_tenths(*basis.crossover);
    if (centre > low && centre < high) {
      (mix(seed ^ kSideChoice) % 2 == 0 ? high : low) = centre;
    }
  }
  schedule.thaw = Micros(uniform(thaw_bits, low, high) * 100);
  return schedule;
}

void CrossoverEstimate::add(Micros measured_thaw, bool listener_delivered) {
  // Offsets beyond the wide range count at its ends, as no draw lies there.
  const std::int64_t at = std::clamp(measured_thaw, kEarliestThaw, kLatestThaw).count();
  std::vector<std::int64_t>& side = listener_delivered ? by_listener_ : by_hook_check_;
  side.insert(std::upper_bound(side.begin(), side.end(), at), at);
}

void CrossoverEstimate::add_hook_check(Micros duration) {
  if (hook_checks_.empty()) {
    hook_checks_.resize(static_cast<std::size_t>(kLatestThaw / kHookCheckBin) + 1);
  }
  const auto bin = static_cast<std::size_t>(std::max<std::int64_t>(duration / kHookCheckBin, 0));
  ++hook_checks_[std::min(bin, hook_checks_.size() - 1)];
  ++hook_check_count_;
}

DrawBasis CrossoverEstimate::basis() const {
  DrawBasis out{crossover(), by_listener_.size() + by_hook_check_.size()};
  out.zoom_radius = zoom_radius();
  if (hook_check_count_ != 0) {
    // The upper edge of the bin that holds the 90th percentile.
    std::size_t bin = 0;
    std::size_t seen = hook_checks_[0];
    while (seen * 10 < hook_check_count_ * 9 && bin + 1 < hook_checks_.size()) {
      seen += hook_checks_[++bin];
    }
    const Micros p90 = kHookCheckBin * static_cast<std::int64_t>(bin + 1);
    out.widest = std::clamp(p90 * static_cast<std::int64_t>(kWideBeyondHookCheckPercent) / 100,
                            kLeastWideThaw, kLatestThaw);
  }
  return out;
}

std::optional<CrossoverEstimate::Cut> CrossoverEstimate::best_cut() const {
  if (by_listener_.empty() || by_hook_check_.empty()) {
    return std::nullopt;
  }
  // A cut puts the offsets below it under the listener and the rest under
  // the hook check; its misses are the hook check's deliveries below it and
  // the listener's at or above it. Between two neighbouring offsets every
  // cut misses as many; crossing an offset changes that by its deliveries.
  // Of the spans with fewest misses the widest wins, and its middle is the
  // estimate; the outermost spans reach to the wide range's ends.
  const std::int64_t lowest = kEarliestThaw.count();
  const std::int64_t highest = kLatestThaw.count();
  std::size_t misses = by_listener_.size();
  std::size_t best = misses;
  Cut best_span{lowest, lowest};
  bool have_best = false;
  std::int64_t run_from = lowest;
  std::size_t run_misses = misses;
  const auto consider = [&](std::int64_t to) {
    if (!have_best || run_misses < best ||
        (run_misses == best && to - run_from > best_span.to - best_span.from)) {
      have_best = true;
      best = run_misses;
      best_span = {run_from, to};
    }
  };
  auto l = by_listener_.begin();
  auto h = by_hook_check_.begin();
  while (l != by_listener_.end() || h != by_hook_check_.end()) {
    const std::int64_t at = l == by_listener_.end()     ? *h
                            : h == by_hook_check_.end() ? *l
                                                        : std::min(*l, *h);
    for (; l != by_listener_.end() && *l == at; ++l) {
      --misses;
    }
    for (; h != by_hook_check_.end() && *h == at; ++h) {
      ++misses;
    }
    if (misses != run_misses) {
      consider(at);
      run_from = at;
      run_misses = misses;
    }
  }
  consider(highest);
  return best_span;
}

std::optional<Micros> CrossoverEstimate::crossover() const {
  const std::optional<Cut> cut = best_cut();
  if (!cut) {
    return std::nullopt;
  }
  // Halved towards minus infinity, so that a span of odd width has one
  // middle whatever its sign.
  const std::int64_t sum = cut->from + cut->to;
  return Micros(sum >= 0 ? sum / 2 : -((-sum + 1) / 2));
}

std::optional<Micros> CrossoverEstimate::overlap() const {
  if (by_listener_.empty() || by_hook_check_.empty()) {
    return std::nullopt;
  }
  const auto enough = [](std::size_t total) {
    return std::max<std::size_t>(1, total * kOverlapPercentile / 100);
  };
  const std::int64_t low = by_hook_check_[enough(by_hook_check_.size()) - 1];
  const std::int64_t high = by_listener_[by_listener_.size() - enough(by_listener_.size())];
  return Micros(std::max<std::int64_t>(high - low, 0));
}

Micros CrossoverEstimate::zoom_radius() const {
  const std::optional<Cut> cut = best_cut();
  if (!cut) {
    return kZoomRadius;
  }
  // A span that reaches an end of the range has no delivery beyond it to
  // say where the other side begins; it leaves the zoom to the overlap.
  const bool inner = cut->from != kEarliestThaw.count() && cut->to != kLatestThaw.count();
  return std::max({kZoomRadius, *overlap() / 2, Micros(inner ? (cut->to - cut->from) / 2 : 0)});
}

std::size_t CrossoverEstimate::within(Micros radius) const {
  const std::optional<Micros> centre = crossover();
  if (!centre) {
    return 0;
  }
  const std::int64_t low = (*centre - radius).count();
  const std::int64_t high = (*centre + radius).count();
  std::size_t count = 0;
  for (const std::vector<std::int64_t>* side : {&by_listener_, &by_hook_check_}) {
    count += static_cast<std::size_t>(std::upper_bound(side->begin(), side->end(), high) -
                                      std::lower_bound(side->begin(), side->end(), low));
  }
  return count;
}

}  // namespace race
