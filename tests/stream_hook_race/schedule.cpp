// Drawing, naming and reading back trial schedules; the crossover estimate.
#include "tests/stream_hook_race/schedule.h"

#include <algorithm>
#include <charconv>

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

std::size_t bin_of(std::int64_t tenths) {
  return static_cast<std::size_t>(std::clamp(tenths, kEarliestTenths, kLatestTenths) -
                                  kEarliestTenths);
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

std::string describe(const Schedule& schedule) {
  std::string out = "pause " + std::to_string(schedule.pause.count()) + " ms";
  if (!schedule.thaw) {
    return out + ", no hold";
  }
  return out + ", thaw " + signed_tenths(to_tenths(*schedule.thaw)) + " ms";
}

std::string replay_text(const Schedule& schedule) {
  std::string out = "pause=" + std::to_string(schedule.pause.count());
  if (schedule.thaw) {
    out += ",thaw=" + signed_tenths(to_tenths(*schedule.thaw));
  }
  return out;
}

std::variant<Schedule, std::string> parse_replay(std::string_view text) {
  const std::string form = "it should read pause=<ms> or pause=<ms>,thaw=<+|-><ms>[.<tenth>]";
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
  constexpr std::string_view kThaw = ",thaw=";
  if (!text.starts_with(kThaw)) {
    return "the schedule " + quoted + " has more than a pause and a thaw; " + form;
  }
  text.remove_prefix(kThaw.size());
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const std::optional<std::int64_t> whole = take_number(text);
  std::int64_t tenth = 0;
  bool valid = whole.has_value();
  if (valid && text.starts_with('.')) {
    text.remove_prefix(1);
    valid = text.size() >= 1 && text.front() >= '0' && text.front() <= '9';
    if (valid) {
      tenth = text.front() - '0';
      text.remove_prefix(1);
    }
  }
  valid = valid && text.empty() && *whole <= kLatestTenths;
  const std::int64_t tenths = valid ? (*whole * 10 + tenth) * (negative ? -1 : 1) : 0;
  if (!valid || tenths < kEarliestTenths || tenths > kLatestTenths) {
    return "the thaw of the schedule " + quoted + " is not an offset in ms, to a tenth at most, " +
           "from " + signed_tenths(kEarliestTenths) + " to " + signed_tenths(kLatestTenths);
  }
  schedule.thaw = Micros(tenths * 100);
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
  std::uint64_t zoomed_percent = 0;
  if (basis.crossover) {
    zoomed_percent = kMostZoomedPercent *
                     std::min<std::uint64_t>(basis.held_trials, kZoomFullAfter) / kZoomFullAfter;
  }
  const std::uint64_t thaw_bits = mix(seed ^ kThawChoice);
  std::int64_t tenths = 0;
  if (mix(seed ^ kZoomChoice) % 100 < zoomed_percent) {
    const std::int64_t centre = to_tenths(*basis.crossover);
    const std::int64_t radius = to_tenths(std::max(basis.zoom_radius, kZoomRadius));
    tenths = std::clamp(uniform(thaw_bits, centre - radius, centre + radius), kEarliestTenths,
                        kLatestTenths);
  } else {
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
    tenths = uniform(thaw_bits, low, high);
  }
  schedule.thaw = Micros(tenths * 100);
  return schedule;
}

void CrossoverEstimate::add(Micros measured_thaw, bool listener_delivered) {
  if (bins_.empty()) {
    bins_.resize(static_cast<std::size_t>(kLatestTenths - kEarliestTenths + 1));
  }
  Bin& bin = bins_[bin_of(to_tenths(measured_thaw))];
  ++(listener_delivered ? bin.by_listener : bin.by_hook_check);
  ++(listener_delivered ? by_listener_ : by_hook_check_);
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
  DrawBasis out{crossover(), by_listener_ + by_hook_check_};
  out.zoom_radius = zoom_radius();
  if (hook_check_count_ != 0) {
    // The upper edge of the bin that holds the 90th percentile.
    std::size_t bin = 0;
    std::size_t seen = hook_checks_[0];
    while (seen * 10 < hook_check_count_ * 9 && bin + 1 < hook_checks_.size()) {
      ++bin;
      seen += hook_checks_[bin];
    }
    const Micros p90 = kHookCheckBin * static_cast<std::int64_t>(bin + 1);
    out.widest = std::clamp(p90 * static_cast<std::int64_t>(kWideBeyondHookCheckPercent) / 100,
                            kLeastWideThaw, kLatestThaw);
  }
  return out;
}

std::optional<Micros> CrossoverEstimate::crossover() const {
  if (by_listener_ == 0 || by_hook_check_ == 0) {
    return std::nullopt;
  }
  // A cut k puts bins below k under the listener and the rest under the hook
  // check; its misses are the hook check's deliveries below it and the
  // listener's at or above it. Of the cuts with fewest misses, the longest
  // run of neighbours wins, and its middle is the estimate.
  std::size_t misses = by_listener_;
  std::size_t best = misses;
  std::size_t run_start = 0;
  std::size_t best_start = 0;
  std::size_t best_end = 0;
  bool in_run = true;
  for (std::size_t k = 1; k <= bins_.size(); ++k) {
    misses = misses + bins_[k - 1].by_hook_check - bins_[k - 1].by_listener;
    if (misses < best) {
      best = misses;
      run_start = k;
      best_start = k;
      best_end = k;
      in_run = true;
    } else if (misses == best) {
      if (!in_run) {
        run_start = k;
        in_run = true;
      }
      if (k - run_start > best_end - best_start) {
        best_start = run_start;
        best_end = k;
      }
    } else {
      in_run = false;
    }
  }
  // Cut k lies half a tenth below bin k's offset.
  const std::int64_t doubled = 2 * kEarliestTenths + static_cast<std::int64_t>(best_start) +
                               static_cast<std::int64_t>(best_end) - 1;
  return Micros(doubled * 50);
}

Micros CrossoverEstimate::zoom_radius() const {
  if (by_listener_ == 0 || by_hook_check_ == 0) {
    return kZoomRadius;
  }
  // The bin below which kOverlapPercentile of the hook check's deliveries
  // lie, and the one above which as many of the listener's do.
  const auto enough = [](std::size_t total) {
    return std::max<std::size_t>(1, total * kOverlapPercentile / 100);
  };
  std::size_t low = 0;
  for (std::size_t seen = 0; low < bins_.size(); ++low) {
    seen += bins_[low].by_hook_check;
    if (seen >= enough(by_hook_check_)) {
      break;
    }
  }
  std::size_t high = bins_.size() - 1;
  for (std::size_t seen = 0; high > 0; --high) {
    seen += bins_[high].by_listener;
    if (seen >= enough(by_listener_)) {
      break;
    }
  }
  if (high <= low) {
    return kZoomRadius;
  }
  return std::max(kZoomRadius, Micros(static_cast<std::int64_t>(high - low) * 50));
}

std::size_t CrossoverEstimate::within(Micros radius) const {
  const std::optional<Micros> centre = crossover();
  if (!centre) {
    return 0;
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < bins_.size(); ++i) {
    const Micros offset((kEarliestTenths + static_cast<std::int64_t>(i)) * 100);
    if (offset >= *centre - radius && offset <= *centre + radius) {
      count += bins_[i].by_listener + bins_[i].by_hook_check;
    }
  }
  return count;
}

}  // namespace race
