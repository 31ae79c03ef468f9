// What a stress trial of the race case does between `send` and the hook
// check, and how the run steers it towards the race.
//
// A pause alone can delay the hook check but never make it look before the
// listener: where starting a process takes long (about 100 ms under Wine),
// the listener, which looks every 10 ms, has long taken the message. So most
// trials hold the listener: its process tree is frozen just before `send`
// and thawed at a drawn offset from a reference moment of the hook check.
// The listener's first look after the thaw then falls before, at or after
// the hook check's look, however long the platform takes to start a
// process.
//
// A held trial also holds back the hook check's input: the hook check starts
// with its input open, and the hook input record is written a delay later,
// once its start-up is likely over. A hook check that reads its input before
// it looks then looks its own processing time after the write, without the
// start-up and how much that varies. The thaw is placed from either
// reference, the hook check's start or the input's write, whichever the
// trials so far show the sharper crossover from (a product whose hook check
// looks before it reads its input gains nothing from the write).
//
// The race lives where the two looks coincide: the thaw offset below which
// the listener delivers and above which the hook check does, the crossover.
// CrossoverEstimate finds it from the passing trials as they end, to the
// microsecond, and draw_schedule draws a growing share of later offsets close
// to it, keeping a share of wide draws so that the estimate stays honest.
//
// A drawn schedule depends on the trials that ended before its trial
// started, so a trial's seed alone does not replay it; its replay text does
// (replay_text, parse_replay).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace race {

using Micros = std::chrono::microseconds;

// The moment of the hook check that a thaw offset counts from.
enum class ThawFrom : std::uint8_t {
  hook_check_start,
  hook_input_written,
};

// One trial's schedule.
struct Schedule {
  // How long after `send` ends the hook check starts.
  std::chrono::milliseconds pause{0};
  // With a hold: when the listener's tree is thawed, from `thaw_from`
  // (negative: before it). Without one (absent), the listener runs
  // throughout, as in a plain run.
  std::optional<Micros> thaw;
  // With a held input: how long after the hook check's start its input is
  // written. Absent: written as soon as it has started, as in a plain run.
  std::optional<std::chrono::milliseconds> input_delay{};
  // What the thaw counts from; the input's write only with a held input.
  ThawFrom thaw_from = ThawFrom::hook_check_start;

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

// The longest pause of a trial without a hold, and of one with a hold (where
// the thaw offset does the steering and the pause only varies the start).
inline constexpr std::chrono::milliseconds kLongestUnheldPause{100};
inline constexpr std::chrono::milliseconds kLongestHeldPause{10};

// The range of thaw offsets: from a thaw well before the hook check starts
// to one after it has long looked where starting a process is slowest
// (under Wine, with many trials at once, a process takes up to several
// hundred ms to start).
inline constexpr Micros kEarliestThaw{-20'000};
inline constexpr Micros kLatestThaw{1'500'000};
// Wide draws reach from kEarliestThaw to a little past the hook check's
// usual end (kWideBeyondHookCheckPercent of its 90th percentile), at least
// to this and at most to kLatestThaw: a thaw after the hook check's end
// comes at its end, so draws beyond that would all be the same trial. Once
// there is a crossover inside that range, half of the wide draws fall on
// each side of it, so that both sides keep delivering however far from the
// middle it lies.
inline constexpr Micros kLeastWideThaw{150'000};
inline constexpr std::uint64_t kWideBeyondHookCheckPercent = 125;

// The longest a held input waits: well inside any step's bound, and short
// enough that a trial never waits long on it. Until kInputDelayBasis hook
// checks whose input went at once have ended, a held trial draws its delay
// from 0 to kUnlearntInputDelay; from then on it waits the
// kInputDelayPercentile of their durations (start-up, run and exit, so that
// nearly every hook check waits on its input by then).
inline constexpr std::chrono::milliseconds kLongestInputDelay{1'000};
inline constexpr std::chrono::milliseconds kUnlearntInputDelay{100};
inline constexpr std::size_t kInputDelayBasis = 5;
inline constexpr std::uint64_t kInputDelayPercentile = 90;

// A zoomed draw lies within this of the crossover, or within half the span
// where the two outcomes overlap, or half the gap between the nearest
// deliveries on either side of it, when either is wider: where the hook
// check's look varies from trial to trial by much more than the listener's
// pulse (under Wine its start-up, by a hundred ms and more), the offset at
// which the looks meet moves with it, and the zoom covers where it moves;
// where it varies by a few µs, the zoom closes in to that.
inline constexpr Micros kZoomRadius{2};
// The overlap's span runs from this percentile of the hook check's
// deliveries to the matching one from the top of the listener's, so that a
// few outliers do not widen it.
inline constexpr std::uint64_t kOverlapPercentile = 5;

// One trial in this many runs without a hold.
inline constexpr std::uint64_t kUnheldOneIn = 10;

// The largest share of zoomed draws, in percent, reached once the estimate
// rests on kZoomFullAfter passing held trials; the rest stay wide.
inline constexpr std::uint64_t kMostZoomedPercent = 70;
inline constexpr std::size_t kZoomFullAfter = 50;

// The schedule as a trial's detail and a failure note name it:
// "pause 7 ms, no hold", "pause 3 ms, thaw +2.4 ms" (input at once),
// "pause 3 ms, input after 35 ms, thaw +2.437 ms from the input" or
// "pause 3 ms, input after 35 ms, thaw +41.3 ms from the start".
std::string describe(const Schedule& schedule);

// The schedule as a replay takes it: "pause=7", "pause=3,thaw=+2.4",
// "pause=3,input=35,thaw=input+2.437" or "pause=3,input=35,thaw=+41.3"
// (milliseconds; the thaw to a µs, written to a tenth where that is exact).
std::string replay_text(const Schedule& schedule);

// Reads replay_text's form back: "pause=<ms>" with an optional
// ",input=<ms>" and an optional ",thaw=[input]<+|-><ms>[.<1 to 3 digits>]"
// (the input only with a thaw, "input" only with an input), the pause
// within kLongestUnheldPause, the input within kLongestInputDelay and the
// thaw within the wide range. Returns the schedule, or what is wrong with
// the text.
std::variant<Schedule, std::string> parse_replay(std::string_view text);

// Offsets in tenths of a millisecond, as times are printed.
std::int64_t to_tenths(Micros offset);

// An offset in tenths of a millisecond as the schedule's texts print it,
// always signed: "+2.4", "-0.5".
std::string signed_tenths(std::int64_t tenths);

// An offset in ms as the schedule's texts print it, always signed: to a
// tenth where that is exact ("+2.4"), else to the µs ("+2.437", "-0.005").
std::string offset_text(Micros offset);

// What a trial's draw knows of the run so far: the crossover, once there is
// one, and how many passing held trials it rests on.
struct DrawBasis {
  std::optional<Micros> crossover;
  std::size_t held_trials = 0;
  // The upper end of wide draws.
  Micros widest = kLeastWideThaw;
  // How far from the crossover zoomed draws reach.
  Micros zoom_radius = kZoomRadius;
  // What the thaw counts from.
  ThawFrom thaw_from = ThawFrom::hook_input_written;
  // The learnt delay of a held input; absent: each trial draws one.
  std::optional<std::chrono::milliseconds> input_delay{};
};

// Draws a trial's schedule from its seed and the basis taken when the trial
// started. The same seed and basis always give the same schedule.
Schedule draw_schedule(std::uint64_t seed, const DrawBasis& basis);

// The crossover as the passing held trials show it, against one reference.
// The runner's thread alone tells it of each trial and draws from it, so it
// takes no lock.
class CrossoverEstimate {
 public:
  // Counts a passing held trial: the thaw offset that it measured (the thaw's
  // time minus the reference's) and whether the listener delivered (else
  // the hook check did).
  void add(Micros measured_thaw, bool listener_delivered);

  // Counts how long a trial's hook check ran, from the reference to its end,
  // which sets how wide the wide draws reach.
  void add_hook_check(Micros duration);

  // The basis for the next draw (its thaw_from and input_delay are left for
  // the caller to set).
  [[nodiscard]] DrawBasis basis() const;

  // The offset that best separates the two outcomes: fewest listener
  // deliveries above it and hook check deliveries below it, the middle of
  // the widest span where several do as well. Absent until each side has
  // delivered at least once.
  [[nodiscard]] std::optional<Micros> crossover() const;

  // The span where the outcomes overlap: from the kOverlapPercentile of the
  // hook check's deliveries to the matching one from the top of the
  // listener's, 0 where these do not cross. Absent until each side has
  // delivered.
  [[nodiscard]] std::optional<Micros> overlap() const;

  // The zoom's reach: kZoomRadius, or half the overlap, or half the span of
  // the best cut between two deliveries, whichever is widest.
  [[nodiscard]] Micros zoom_radius() const;

  // How many counted trials lie within `radius` of the crossover (0 without
  // one).
  [[nodiscard]] std::size_t within(Micros radius) const;

 private:
  struct Cut {
    std::int64_t from = 0;
    std::int64_t to = 0;
  };
  [[nodiscard]] std::optional<Cut> best_cut() const;

  // The measured offsets in µs, each side's sorted.
  std::vector<std::int64_t> by_listener_;
  std::vector<std::int64_t> by_hook_check_;
  // Hook check durations in bins of kHookCheckBin, the last for all longer.
  std::vector<std::size_t> hook_checks_;
  std::size_t hook_check_count_ = 0;
};

}  // namespace race
