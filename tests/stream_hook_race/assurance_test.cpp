#include "tests/stream_hook_race/assurance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "platform/splitmix64.h"

namespace race {
namespace {

// A simulated product and the offsets a run draws: the hook check looks at
// h ~ Normal(crossover, spread) after the reference; a share of the trials
// is placed within `zoom` of the crossover, the rest across a wide range,
// as the steering does.
struct World {
  const char* name;
  double crossover_us;
  double spread_us;
  double zoom_us;
  std::size_t trials;
};

class Draws {
 public:
  explicit Draws(std::uint64_t seed) : state_(seed) {}
  double uniform() {
    return static_cast<double>(platform::splitmix64_next(state_) >> 11U) * 0x1.0p-53;
  }
  double normal() {
    const double u1 = std::max(uniform(), 1e-300);
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
  }

 private:
  std::uint64_t state_;
};

struct Trial {
  double offset_us;
  double hook_look_us;
};

std::vector<Trial> run_trials(const World& world, std::uint64_t seed) {
  Draws draws(seed);
  std::vector<Trial> trials;
  for (std::size_t i = 0; i < world.trials; ++i) {
    const bool zoomed = draws.uniform() < 0.7;
    const double offset = zoomed ? world.crossover_us + (draws.uniform() * 2 - 1) * world.zoom_us
                                 : -20'000.0 + draws.uniform() * 170'000.0;
    trials.push_back({offset, world.crossover_us + world.spread_us * draws.normal()});
  }
  return trials;
}

// What the correct product's run shows: who delivered at each offset.
AssuranceEvidence evidence_of(const std::vector<Trial>& trials) {
  AssuranceEvidence evidence;
  for (const Trial& t : trials) {
    evidence.add(FloatMicros(t.offset_us), t.hook_look_us < t.offset_us);
  }
  return evidence;
}

// Whether a product whose claim fails when the looks meet within `window`
// fails at least one of the trials.
bool found(const std::vector<Trial>& trials, double window_us) {
  for (const Trial& t : trials) {
    if (std::abs(t.offset_us - t.hook_look_us) < window_us) {
      return true;
    }
  }
  return false;
}

const World kWorlds[] = {
    // A sharp crossover whose offsets are placed to a µs (Linux, input steered).
    {"sharp", 180.0, 2.0, 10.0, 300},
    // One blurred by a start-up that varies by ms (Windows under Wine, steered
    // from the hook check's start).
    {"blurred", 110'000.0, 15'000.0, 40'000.0, 400},
    // Between the two.
    {"middle", 900.0, 60.0, 200.0, 1000},
};

// The statement's promise, checked in simulated worlds: a product with twice
// the stated window is caught by runs like the one that stated it at least
// 9 times in 10, and the stated window is not wider than need be by more
// than a small factor.
TEST(AssuranceStatement, TwiceTheStatedWindowIsFoundNineTimesInTenInEveryWorld) {
  for (const World& world : kWorlds) {
    SCOPED_TRACE(world.name);
    const std::optional<FloatMicros> stated =
        narrowest_ruled_out(evidence_of(run_trials(world, 1)).miss_curve(), 0.95);
    ASSERT_TRUE(stated.has_value());
    constexpr int kRuns = 200;
    int found_at_twice = 0;
    int found_at_quarter = 0;
    for (int run = 0; run < kRuns; ++run) {
      const std::vector<Trial> trials = run_trials(world, 1000 + static_cast<std::uint64_t>(run));
      found_at_twice += found(trials, 2 * stated->count()) ? 1 : 0;
      found_at_quarter += found(trials, stated->count() / 4) ? 1 : 0;
    }
    EXPECT_GE(found_at_twice, kRuns * 9 / 10) << "stated " << stated->count() << " µs";
    // A window a quarter as wide is often missed: the statement is not so
    // cautious that it says little.
    EXPECT_LT(found_at_quarter, kRuns * 9 / 10) << "stated " << stated->count() << " µs";
  }
}

TEST(AssuranceStatement, TrialsThatNeverCameNearTheCrossoverRuleOutNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, bool>> trials;
  };
  std::vector<std::pair<double, bool>> replay_far(200, {50'000.0, true});
  std::vector<std::pair<double, bool>> one_side;
  for (int i = 0; i < 300; ++i) {
    one_side.emplace_back(-20'000.0 + i * 10.0, false);
  }
  std::vector<std::pair<double, bool>> too_few;
  for (int i = 0; i < 9; ++i) {
    too_few.emplace_back(-1.0 - i, false);
    too_few.emplace_back(1.0 + i, true);
  }
  const Case cases[] = {
      {"no trials", {}},
      {"nine trials each side of a sharp crossover", too_few},
      {"a replay far beyond the crossover, every trial the hook check's", replay_far},
      {"many offsets, every trial the listener's", one_side},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssuranceEvidence evidence;
    for (const auto& [offset, hook] : c.trials) {
      evidence.add(FloatMicros(offset), hook);
    }
    const MissCurve curve = evidence.miss_curve();
    EXPECT_EQ(curve.trials, c.trials.size());
    EXPECT_FALSE(narrowest_ruled_out(curve, 0.95).has_value());
  }
}

TEST(AssuranceStatement, FewTrialsAcrossAWideGapClaimOnlyAWideWindow) {
  // Ten trials each side of a 100 ms gap: the crossover lies somewhere in it,
  // so no window much narrower than the gap is ruled out.
  AssuranceEvidence evidence;
  for (int i = 0; i < 10; ++i) {
    evidence.add(FloatMicros(-1000.0 - i), false);
    evidence.add(FloatMicros(99'000.0 + i), true);
  }
  const std::optional<FloatMicros> stated = narrowest_ruled_out(evidence.miss_curve(), 0.95);
  ASSERT_TRUE(stated.has_value());
  EXPECT_GT(stated->count(), 10'000.0);
}

TEST(AssuranceStatement, CurvesOfSeveralRunsAddUpToAStrongerStatement) {
  const World world = kWorlds[2];
  const MissCurve first = evidence_of(run_trials(world, 7)).miss_curve();
  const MissCurve second = evidence_of(run_trials(world, 8)).miss_curve();
  MissCurve both = MissCurve::none();
  both.add(first);
  both.add(second);
  EXPECT_EQ(both.trials, first.trials + second.trials);
  for (std::size_t i = 0; i < both.log_miss.size(); ++i) {
    EXPECT_DOUBLE_EQ(both.log_miss[i], first.log_miss[i] + second.log_miss[i]);
  }
  const auto w_first = narrowest_ruled_out(first, 0.95);
  const auto w_second = narrowest_ruled_out(second, 0.95);
  const auto w_both = narrowest_ruled_out(both, 0.95);
  ASSERT_TRUE(w_first && w_second && w_both);
  EXPECT_LT(w_both->count(), std::min(w_first->count(), w_second->count()));
}

TEST(AssuranceEvidence, TheFitIsTheMonotoneShareJoinedBetweenBlockMiddles) {
  AssuranceEvidence evidence;
  // Offsets 0..5: listener, listener, hook, listener, hook, hook. The pair at
  // 2 and 3 is pooled into one block of share 1/2 whose middle is 2.5.
  const bool hook[] = {false, false, true, false, true, true};
  for (int i = 0; i < 6; ++i) {
    evidence.add(FloatMicros(i), hook[i]);
  }
  struct Expect {
    double at;
    double share;
  };
  const Expect table[] = {{-10.0, 0.0}, {1.0, 0.0}, {1.75, 0.25}, {2.5, 0.5},
                          {3.25, 0.75}, {4.0, 1.0}, {50.0, 1.0}};
  for (const Expect& e : table) {
    EXPECT_DOUBLE_EQ(evidence.hook_check_share(FloatMicros(e.at)), e.share) << "at " << e.at;
  }
}

TEST(AssuranceStatement, ItsLineNamesTheWindowInItsUnit) {
  struct Case {
    std::optional<double> micros;
    const char* line;
  };
  const Case cases[] = {
      {3.16, "rules out: a claim window of 3.2 µs or more (95%)"},
      {56.2, "rules out: a claim window of 56 µs or more (95%)"},
      {1778.0, "rules out: a claim window of 1.8 ms or more (95%)"},
      {std::nullopt,
       "rules out: no claim window up to 1.0 s (95%): not enough trials came near the crossover"},
  };
  for (const Case& c : cases) {
    const auto window =
        c.micros ? std::optional<FloatMicros>(FloatMicros(*c.micros)) : std::nullopt;
    EXPECT_EQ(assurance_line(window, 0.95), c.line);
  }
}

}  // namespace
}  // namespace race
