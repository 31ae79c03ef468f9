#include "tests/stream_hook_race/schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace race {
namespace {

using std::chrono::milliseconds;

TEST(Schedule, NamesAndReplayTextsReadBackAsTheSameSchedule) {
  struct Row {
    Schedule schedule;
    const char* described;
    const char* replay;
  };
  const Row rows[] = {
      {{milliseconds(7), std::nullopt}, "pause 7 ms, no hold", "pause=7"},
      {{milliseconds(0), Micros(2'400)}, "pause 0 ms, thaw +2.4 ms", "pause=0,thaw=+2.4"},
      {{milliseconds(3), Micros(-12'300)}, "pause 3 ms, thaw -12.3 ms", "pause=3,thaw=-12.3"},
      {{milliseconds(10), Micros(-100)}, "pause 10 ms, thaw -0.1 ms", "pause=10,thaw=-0.1"},
      {{milliseconds(100), Micros(150'000)},
       "pause 100 ms, thaw +150.0 ms",
       "pause=100,thaw=+150.0"},
      // A held input, the thaw to the µs from its write or from the start.
      {{milliseconds(3), Micros(2'437), milliseconds(35), ThawFrom::hook_input_written},
       "pause 3 ms, input after 35 ms, thaw +2.437 ms from the input",
       "pause=3,input=35,thaw=input+2.437"},
      {{milliseconds(3), Micros(-5), milliseconds(0), ThawFrom::hook_input_written},
       "pause 3 ms, input after 0 ms, thaw -0.005 ms from the input",
       "pause=3,input=0,thaw=input-0.005"},
      {{milliseconds(4), Micros(41'300), milliseconds(1'000), ThawFrom::hook_check_start},
       "pause 4 ms, input after 1000 ms, thaw +41.3 ms from the start",
       "pause=4,input=1000,thaw=+41.3"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(describe(row.schedule), row.described);
    EXPECT_EQ(replay_text(row.schedule), row.replay);
    const auto parsed = parse_replay(row.replay);
    ASSERT_TRUE(std::holds_alternative<Schedule>(parsed)) << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<Schedule>(parsed), row.schedule) << row.replay;
  }
  // A thaw given without its sign or its tenth is read as a user would mean it.
  const auto bare = parse_replay("pause=4,thaw=5");
  ASSERT_TRUE(std::holds_alternative<Schedule>(bare));
  EXPECT_EQ(std::get<Schedule>(bare), (Schedule{milliseconds(4), Micros(5'000)}));
  // Two digits after the point are read as hundredths.
  const auto hundredths = parse_replay("pause=4,input=7,thaw=input+0.25");
  ASSERT_TRUE(std::holds_alternative<Schedule>(hundredths));
  EXPECT_EQ(std::get<Schedule>(hundredths), (Schedule{milliseconds(4), Micros(250), milliseconds(7),
                                                      ThawFrom::hook_input_written}));
}

TEST(Schedule, AReplayTextOutsideTheFormIsRefusedWithWhatIsWrong) {
  struct Row {
    const char* text;
    const char* names;
  };
  const Row rows[] = {
      {"", "does not start with pause="},
      {"thaw=+1.0", "does not start with pause="},
      {"pause=", "the pause of the schedule \"pause=\""},
      {"pause=-1", "is not a whole number of ms from 0 to 100"},
      {"pause=+5", "is not a whole number of ms from 0 to 100"},
      {"pause=101", "is not a whole number of ms from 0 to 100"},
      {"pause=99999999999999999999", "is not a whole number of ms"},
      {"pause=5,hold", "has more than a pause and a thaw"},
      {"pause=5;thaw=+1", "has more than a pause and a thaw"},
      {"pause=5,thaw=", "the thaw of the schedule"},
      {"pause=5,thaw=+", "the thaw of the schedule"},
      {"pause=5,thaw=1.2345", "to a µs at most"},
      {"pause=5,thaw=1.", "to a µs at most"},
      {"pause=5,thaw=+1x", "to a µs at most"},
      {"pause=5,input=1001,thaw=+1", "input delay of the schedule"},
      {"pause=5,input=-1,thaw=+1", "is not a whole number of ms from 0 to 1000"},
      {"pause=5,input=20", "has an input delay without a thaw"},
      {"pause=5,input=20,hold", "has an input delay without a thaw"},
      {"pause=5,thaw=input+1", "counts from the input, which it does not hold back"},
      {"pause=5,input=20,thaw=start+1", "to a µs at most"},
      {"pause=5,thaw=+1500.1", "from -20.0 to +1500.0"},
      {"pause=5,thaw=-20.1", "from -20.0 to +1500.0"},
      {"pause=5,thaw=--1", "the thaw of the schedule"},
  };
  for (const Row& row : rows) {
    const auto parsed = parse_replay(row.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << row.text;
    EXPECT_NE(std::get<std::string>(parsed).find(row.names), std::string::npos)
        << row.text << ": " << std::get<std::string>(parsed);
  }
}

// What many draws from consecutive seeds show, for one basis.
struct DrawShares {
  int unheld = 0;
  int held = 0;
  int held_near = 0;  // held, thaw within the zoom radius of `near`
  bool in_range = true;
};

// `near` and its radius: kZoomRadiusOfTheRows.
constexpr Micros kZoomRadiusOfTheRows{2'000};

DrawShares draw_many(DrawBasis basis, Micros near) {
  basis.zoom_radius = kZoomRadiusOfTheRows;
  DrawShares shares;
  for (std::uint64_t seed = 1; seed <= 20'000; ++seed) {
    const Schedule schedule = draw_schedule(seed, basis);
    EXPECT_EQ(schedule, draw_schedule(seed, basis)) << "seed " << seed;
    if (!schedule.thaw) {
      ++shares.unheld;
      shares.in_range = shares.in_range && schedule.pause <= kLongestUnheldPause;
      continue;
    }
    ++shares.held;
    // A held trial holds its input too, for a delay drawn up to the
    // unlearnt bound, its thaw placed as the basis says.
    shares.in_range = shares.in_range && schedule.pause <= kLongestHeldPause &&
                      *schedule.thaw >= kEarliestThaw && *schedule.thaw <= kLatestThaw &&
                      schedule.input_delay && *schedule.input_delay <= kUnlearntInputDelay &&
                      schedule.thaw_from == basis.thaw_from;
    if (std::llabs((*schedule.thaw - near).count()) <= kZoomRadiusOfTheRows.count()) {
      ++shares.held_near;
    }
  }
  return shares;
}

// The seeds are fixed, so these shares are the same in every run; the
// bounds say what the draw is for, with room for the spread of a uniform
// draw.
TEST(Schedule, DrawsHoldMostTrialsAndZoomInOnceTheCrossoverRestsOnEnoughTrials) {
  const Micros crossover(5'000);
  struct Row {
    DrawBasis basis;
    double least_near_share;  // of the held draws
    double most_near_share;
  };
  const Row rows[] = {
      // No estimate yet: wide draws only, about 4.1 ms of 170 ms near it.
      {{std::nullopt, 0}, 0.0, 0.04},
      {{std::nullopt, 1000}, 0.0, 0.04},
      // Half-way to the full zoom, then past it: about 35% and 70% zoomed,
      // plus the wide draws that fall near by chance.
      {{crossover, kZoomFullAfter / 2}, 0.32, 0.40},
      {{crossover, kZoomFullAfter}, 0.67, 0.74},
      {{crossover, 100'000}, 0.67, 0.74},
  };
  for (const Row& row : rows) {
    const DrawShares shares = draw_many(row.basis, crossover);
    EXPECT_TRUE(shares.in_range);
    const double unheld = shares.unheld / 20'000.0;
    EXPECT_GT(unheld, 0.08);
    EXPECT_LT(unheld, 0.12);
    const double near = static_cast<double>(shares.held_near) / shares.held;
    EXPECT_GE(near, row.least_near_share) << row.basis.held_trials;
    EXPECT_LE(near, row.most_near_share) << row.basis.held_trials;
  }
  // A trial's draw takes the basis it is given, so an earlier estimate
  // moves it.
  int moved = 0;
  for (std::uint64_t seed = 1; seed <= 100; ++seed) {
    moved += draw_schedule(seed, {crossover, 100}) != draw_schedule(seed, {std::nullopt, 100});
  }
  EXPECT_GT(moved, 40);
}

// Wide draws (no trials yet, so no zoom) below `split`, as a share of the
// held draws, with the earliest and latest thaw drawn.
struct WideSpread {
  double below = 0;
  Micros earliest = kLatestThaw;
  Micros latest = kEarliestThaw;
};

WideSpread spread_of(const DrawBasis& basis, Micros split) {
  WideSpread spread;
  int held = 0;
  int below = 0;
  for (std::uint64_t seed = 1; seed <= 20'000; ++seed) {
    if (const auto thaw = draw_schedule(seed, basis).thaw) {
      ++held;
      below += *thaw < split;
      spread.earliest = std::min(spread.earliest, *thaw);
      spread.latest = std::max(spread.latest, *thaw);
    }
  }
  spread.below = static_cast<double>(below) / held;
  return spread;
}

// A crossover far from the middle of the wide range, as on Linux (a few ms
// into 150 ms) and under Wine (most of the hook check's start-up), still has
// half of the wide draws on each side, and they still cover the whole range.
TEST(Schedule, WideDrawsFallHalfOnEachSideOfACrossoverInsideTheirRange) {
  struct Row {
    const char* name;
    std::optional<Micros> crossover;
    Micros widest;
    Micros split;
    double least_below;
    double most_below;
  };
  const Row rows[] = {
      {"near the start", Micros(3'000), kLeastWideThaw, Micros(3'000), 0.48, 0.52},
      {"near the end", Micros(700'000), Micros(875'000), Micros(700'000), 0.48, 0.52},
      // Without an estimate, or with one outside the range, the draw is
      // uniform: 23 ms of 170 ms, and 150 ms of 170 ms.
      {"none yet", std::nullopt, kLeastWideThaw, Micros(3'000), 0.12, 0.15},
      {"beyond the range", Micros(200'000), kLeastWideThaw, Micros(130'000), 0.86, 0.90},
  };
  for (const Row& row : rows) {
    const WideSpread spread = spread_of({row.crossover, 0, row.widest}, row.split);
    EXPECT_GE(spread.below, row.least_below) << row.name;
    EXPECT_LE(spread.below, row.most_below) << row.name;
    EXPECT_LT(spread.earliest, kEarliestThaw + Micros(1'000)) << row.name;
    EXPECT_GT(spread.latest, row.widest - Micros(2'000)) << row.name;
    EXPECT_LE(spread.latest, row.widest) << row.name;
  }
}

TEST(Schedule, ZoomedDrawsStayInsideTheWideRangeNearItsEnds) {
  for (const Micros crossover : {kEarliestThaw, kLatestThaw + Micros(1'000)}) {
    const DrawShares shares = draw_many({crossover, 1000}, crossover);
    EXPECT_TRUE(shares.in_range) << crossover.count();
    EXPECT_GT(shares.held_near, shares.held / 2) << crossover.count();
  }
}

TEST(CrossoverEstimate, SplitsTheOutcomesWhereTheyChangeSides) {
  CrossoverEstimate estimate;
  EXPECT_FALSE(estimate.crossover());
  estimate.add(Micros(0), true);
  estimate.add(Micros(1'000), true);
  // One side alone says nothing of where the other begins.
  EXPECT_FALSE(estimate.crossover());
  EXPECT_EQ(estimate.within(Micros(100'000)), 0U);
  estimate.add(Micros(3'000), false);
  estimate.add(Micros(4'000), false);
  // Any cut from 1.0 to 3.0 ms separates them; the middle is taken.
  EXPECT_EQ(estimate.crossover(), Micros(2'000));
  EXPECT_EQ(estimate.within(Micros(1'000)), 2U);
  EXPECT_EQ(estimate.within(Micros(2'000)), 4U);
  const DrawBasis basis = estimate.basis();
  EXPECT_EQ(basis.crossover, Micros(2'000));
  EXPECT_EQ(basis.held_trials, 4U);
}

TEST(CrossoverEstimate, WhereTheOutcomesOverlapTheCutWithFewestMissesWins) {
  struct Row {
    std::vector<std::pair<int, bool>> trials;  // tenths of a ms, listener delivered
    std::int64_t crossover_us;
  };
  const Row rows[] = {
      // One hook check delivery among the listener's (at 1.0) costs less
      // than cutting below it: the cut stays between 2.0 and 5.0.
      {{{0, true}, {10, false}, {20, true}, {50, false}, {60, false}}, 3'500},
      // Equal misses at two separate places: the longer run of cuts wins.
      {{{0, true}, {10, false}, {11, true}, {100, false}}, 5'550},
      // The listener late, the hook check early: the fewest misses lie at
      // both ends, and the longer run of cuts, above the listener's, wins.
      {{{-100, false}, {100, true}}, 755'000},
      // Offsets outside the range count at its ends.
      {{{-900, true}, {3000, false}}, 140'000},
  };
  for (const Row& row : rows) {
    CrossoverEstimate estimate;
    for (const auto& [tenths, by_listener] : row.trials) {
      estimate.add(Micros(tenths * 100), by_listener);
    }
    EXPECT_EQ(estimate.crossover(), Micros(row.crossover_us)) << row.crossover_us;
  }
}

// Every trial counts, on either side, and the count near the crossover
// takes in both.
TEST(CrossoverEstimate, EveryTrialIsCounted) {
  CrossoverEstimate estimate;
  for (int i = 0; i < 4000; ++i) {
    const bool by_listener = i % 2 == 0;
    estimate.add(Micros(by_listener ? -1'000 : 1'000), by_listener);
  }
  const DrawBasis basis = estimate.basis();
  EXPECT_EQ(basis.held_trials, 4000U);
  EXPECT_EQ(basis.crossover, Micros(0));
  EXPECT_EQ(estimate.within(Micros(1'000)), 4000U);
  EXPECT_EQ(estimate.within(Micros(999)), 0U);
}

// The wide draws reach a little past where most hook checks have ended, so
// that a platform whose hook check looks late still has trials on both
// sides of the crossover; the few slowest hook checks do not stretch it.
TEST(CrossoverEstimate, WideDrawsReachPastTheUsualEndOfTheHookCheck) {
  struct Row {
    std::vector<std::pair<int, int>> durations_ms;  // duration, how many
    std::int64_t widest_ms;
  };
  const Row rows[] = {
      {{}, 150},
      // Fast hook checks keep the least reach.
      {{{5, 100}}, 150},
      // 300 ms: the 90th percentile's bin ends at 310 ms, and 125% of it.
      {{{300, 95}, {2000, 5}}, 387},
      // One in five slower still moves the percentile.
      {{{300, 80}, {500, 20}}, 637},
      {{{5000, 10}}, 1500},
  };
  for (const Row& row : rows) {
    CrossoverEstimate estimate;
    for (const auto& [ms, count] : row.durations_ms) {
      for (int i = 0; i < count; ++i) {
        estimate.add_hook_check(Micros(ms * 1000));
      }
    }
    const DrawBasis basis = estimate.basis();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(basis.widest).count(),
              row.widest_ms);
    Micros latest{kEarliestThaw};
    for (std::uint64_t seed = 1; seed <= 5000; ++seed) {
      if (const auto thaw = draw_schedule(seed, basis).thaw) {
        latest = std::max(latest, *thaw);
      }
    }
    EXPECT_LE(latest, basis.widest);
    EXPECT_GT(latest, basis.widest - Micros(5'000));
  }
}

// Where the outcomes part cleanly the zoom stays narrow; where they overlap
// (the hook check's start-up varying from trial to trial), it covers the
// overlap, and the few trials beyond the percentiles do not widen it.
TEST(CrossoverEstimate, TheZoomCoversWhereTheOutcomesOverlap) {
  struct Row {
    const char* name;
    std::vector<std::pair<int, bool>> trials;  // ms, listener delivered
    std::int64_t radius_us;
  };
  std::vector<std::pair<int, bool>> overlapping;
  for (int ms = 400; ms <= 600; ms += 2) {
    overlapping.emplace_back(ms, (ms / 2) % 2 == 0);  // both sides all over 400-600 ms
  }
  for (int ms = -20; ms < 400; ms += 5) {
    overlapping.emplace_back(ms, true);
  }
  overlapping.emplace_back(-15, false);  // an outlier on each side
  overlapping.emplace_back(1000, true);
  const Row rows[] = {
      // The zoom covers the gap between the sides, where the crossover may
      // lie, and no more.
      {"apart", {{1, true}, {2, true}, {4, false}, {6, false}}, 1'000},
      {"nothing from one side", {{1, true}, {2, true}}, kZoomRadius.count()},
      {"overlapping", overlapping, 0},
  };
  for (const Row& row : rows) {
    CrossoverEstimate estimate;
    for (const auto& [ms, by_listener] : row.trials) {
      estimate.add(Micros(ms * 1000), by_listener);
    }
    const Micros radius = estimate.zoom_radius();
    if (row.radius_us != 0) {
      EXPECT_EQ(radius, Micros(row.radius_us)) << row.name;
      continue;
    }
    // About half of the 200 ms where both sides deliver.
    EXPECT_GT(radius, Micros(85'000)) << row.name;
    EXPECT_LT(radius, Micros(110'000)) << row.name;
    const DrawBasis basis = estimate.basis();
    EXPECT_EQ(basis.zoom_radius, radius);
    ASSERT_TRUE(basis.crossover);
    std::size_t zoomed_far = 0;
    for (std::uint64_t seed = 1; seed <= 2000; ++seed) {
      const auto thaw = draw_schedule(seed, {basis.crossover, 1000, basis.widest, radius}).thaw;
      if (thaw && *thaw - *basis.crossover > Micros(50'000)) {
        ++zoomed_far;
      }
    }
    // A narrow zoom would put almost no draw this far from the crossover.
    EXPECT_GT(zoomed_far, 200U) << row.name;
  }
}

// Where the outcomes part within a few µs, the zoom closes in on that: the
// zoomed draws land within a few µs of the crossover, and their replay text
// keeps the µs.
TEST(CrossoverEstimate, ASharpCrossoverIsZoomedToTheMicrosecond) {
  CrossoverEstimate estimate;
  for (int i = 0; i < 200; ++i) {
    estimate.add(Micros(2'437 - i * 7), true);
    estimate.add(Micros(2'441 + i * 7), false);
  }
  ASSERT_EQ(estimate.crossover(), Micros(2'439));
  EXPECT_EQ(estimate.overlap(), Micros(0));
  EXPECT_EQ(estimate.zoom_radius(), Micros(2));
  DrawBasis basis = estimate.basis();
  basis.input_delay = milliseconds(40);
  std::size_t held = 0;
  std::size_t within_a_few = 0;
  bool off_the_tenth = false;
  for (std::uint64_t seed = 1; seed <= 2'000; ++seed) {
    const Schedule schedule = draw_schedule(seed, basis);
    if (!schedule.thaw) {
      continue;
    }
    ++held;
    if (std::llabs((*schedule.thaw - Micros(2'439)).count()) <= 2) {
      ++within_a_few;
      if (schedule.thaw->count() % 100 != 0) {
        off_the_tenth = true;
        const auto parsed = parse_replay(replay_text(schedule));
        ASSERT_TRUE(std::holds_alternative<Schedule>(parsed)) << replay_text(schedule);
        EXPECT_EQ(std::get<Schedule>(parsed), schedule) << replay_text(schedule);
      }
    }
  }
  // 70% of the held draws are zoomed; a wide one that falls this near is rare.
  EXPECT_GT(within_a_few, held * 65 / 100);
  EXPECT_LT(within_a_few, held * 75 / 100);
  EXPECT_TRUE(off_the_tenth);
}

}  // namespace
}  // namespace race
