// Shards: reading them from the command line and from CI variables, and the
// disjointness of their trial seeds.
#include "runner/shard.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/splitmix64.h"
#include "runner/options.h"
#include "runner/rerun.h"
#include "runner/trial.h"

namespace runner {
namespace {

// Pins how a shard is read, refused and turned into trial seeds. The first test calls parse_shard
// and shard_text directly, the next two go through parse_options with a command line and variables
// of their own, and the last two follow a shard into the seeds its trials draw and the command
// that reruns one. env_of supplies the variables from a map that the returned lookup owns, so a
// table row states its whole input. The tests share no state and need no order.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // The map is keyed by std::string and has no transparent comparator, so the view must become a
    // string before the search.
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

TEST(Shard, ReadsIOfNAndRefusesWhatNamesNoShard) {
  struct Good {
    const char* text;
    std::uint64_t index;
    std::uint64_t total;
  };
  // The last row is 2^64 - 1 on both sides, the largest count that fits; the refused rows below
  // hold 2^64, one more, which must not wrap to 0.
  for (const Good& c :
       {Good{"1/4", 1, 4}, Good{"4/4", 4, 4}, Good{"+2/+4", 2, 4}, Good{"1/1", 1, 1},
        Good{"18446744073709551615/18446744073709551615", 18446744073709551615ULL,
             18446744073709551615ULL}}) {
    auto shard = parse_shard(c.text);
    // Stops here on a failure, since value() below needs a result. The message calls error() only
    // when the assertion fails.
    ASSERT_TRUE(shard.ok()) << c.text << ": " << shard.error();
    // Equality covers the source too, so this also checks that parse_shard leaves it empty.
    EXPECT_EQ(shard.value(), (Shard{c.index, c.total, {}})) << c.text;
    // Built from the numbers rather than the input, because the two can differ: "+2/+4" must print
    // as "2/4".
    EXPECT_EQ(shard_text(shard.value()), std::to_string(c.index) + "/" + std::to_string(c.total));
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  // Three kinds of refusal: no slash at all, a slash with a side that is no number, and numbers
  // out of range. "1/0" must be told that the total is 0, not that 1 lies outside the range "from
  // 1 to 0".
  for (const Bad& c :
       {Bad{"0/4", "the shard must be from 1 to 4"}, Bad{"5/4", "the shard must be from 1 to 4"},
        Bad{"1/0", "the number of shards must not be 0"}, Bad{"x", "should be I/N, shard I of N"},
        Bad{"", "should be I/N, shard I of N"}, Bad{"3", "should be I/N, shard I of N"},
        Bad{"/4", "should be I/N, shard I of N, each a number"},
        Bad{"1/", "should be I/N, shard I of N, each a number"},
        Bad{"-1/4", "should be I/N, shard I of N, each a number"},
        Bad{"1.5/4", "should be I/N, shard I of N, each a number"},
        Bad{"1/4/2", "should be I/N, shard I of N, each a number"},
        Bad{"1/18446744073709551616", "should be I/N, shard I of N, each a number"}}) {
    auto shard = parse_shard(c.text);
    ASSERT_FALSE(shard.ok()) << c.text;
    EXPECT_EQ(shard.error(), c.error) << c.text;
  }
}

// The option is refused as any bad value is, in the option table's words,
// and a shard needs the stress mode and the seed that all shards share.
TEST(Shard, TheOptionIsCheckedWithTheStressOptions) {
  // Meets every other demand of a shard (unstable options, a stress mode, a seed), so a row built
  // on it can fail only for the shard itself.
  const std::vector<std::string> seeded = {"-Zunstable-options", "--stress-count", "5",
                                           "--stress-seed", "9"};
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;  // empty: accepted
    // Compared only when error is empty; std::nullopt then means the command line is accepted and
    // runs unsharded.
    std::optional<Shard> shard;
  };
  auto with = [&seeded](std::vector<std::string> more) {
    std::vector<std::string> args = seeded;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // Rows that lack several things at once fix which is reported first: unstable options, then the
  // stress mode, then the seed. Buildkite's job counts from 0, so job 3 of 4 is shard 4/4 and job
  // 4 is refused, while GitLab's index 3 of 4 is shard 3/4.
  const std::vector<Case> cases = {
      {with({"--stress-shard", "2/4"}), {}, "", Shard{2, 4, {}}},
      {with({"--stress-shard=0/4"}),
       {},
       "argument for --stress-shard must be I/N (was 0/4): the shard must be from 1 to 4",
       {}},
      {with({"--stress-shard", "5/4"}),
       {},
       "argument for --stress-shard must be I/N (was 5/4): the shard must be from 1 to 4",
       {}},
      {with({"--stress-shard", "x"}),
       {},
       "argument for --stress-shard must be I/N (was x): should be I/N, shard I of N",
       {}},
      {with({"--stress-shard", "1/0"}),
       {},
       "argument for --stress-shard must be I/N (was 1/0): the number of shards must not be 0",
       {}},
      {{"--stress-count", "5", "--stress-shard", "1/2"},
       {},
       "the option --stress-count is only accepted with -Z unstable-options",
       {}},
      {{"--stress-shard", "1/2"},
       {},
       "the option --stress-shard is only accepted with -Z unstable-options",
       {}},
      {{"-Zunstable-options", "--stress-shard", "1/2"},
       {},
       "the option --stress-shard needs --stress-count, --stress-duration or --stress-until-window",
       {}},
      {{"-Zunstable-options", "--stress-count", "5", "--stress-shard", "1/2"},
       {},
       "the option --stress-shard needs --stress-seed, which every shard of the run is given",
       {}},
      // From the CI system's variables, which the option overrides.
      {seeded,
       {{"CI_NODE_INDEX", "3"}, {"CI_NODE_TOTAL", "4"}},
       "",
       Shard{3, 4, "CI_NODE_INDEX/CI_NODE_TOTAL"}},
      {with({"--stress-shard", "1/2"}),
       {{"CI_NODE_INDEX", "3"}, {"CI_NODE_TOTAL", "4"}},
       "",
       Shard{1, 2, {}}},
      {seeded,
       {{"BUILDKITE_PARALLEL_JOB", "0"}, {"BUILDKITE_PARALLEL_JOB_COUNT", "4"}},
       "",
       Shard{1, 4, "BUILDKITE_PARALLEL_JOB/BUILDKITE_PARALLEL_JOB_COUNT"}},
      {seeded,
       {{"BUILDKITE_PARALLEL_JOB", "3"}, {"BUILDKITE_PARALLEL_JOB_COUNT", "4"}},
       "",
       Shard{4, 4, "BUILDKITE_PARALLEL_JOB/BUILDKITE_PARALLEL_JOB_COUNT"}},
      {seeded,
       {{"BUILDKITE_PARALLEL_JOB", "4"}, {"BUILDKITE_PARALLEL_JOB_COUNT", "4"}},
       "BUILDKITE_PARALLEL_JOB/BUILDKITE_PARALLEL_JOB_COUNT are `4` and `4`, which name no shard "
       "(the job counts from 0, below the job count)",
       {}},
      {seeded,
       {{"CI_NODE_INDEX", "0"}, {"CI_NODE_TOTAL", "4"}},
       "CI_NODE_INDEX/CI_NODE_TOTAL are `0` and `4`, which name no shard (the job counts from 1, "
       "below the job count)",
       {}},
      {seeded,
       {{"CI_NODE_INDEX", "x"}, {"CI_NODE_TOTAL", "4"}},
       "CI_NODE_INDEX/CI_NODE_TOTAL are `x` and `4`, which name no shard (the job counts from 1, "
       "below the job count)",
       {}},
      // One job of one, or half a pair, is no shard.
      {seeded, {{"CI_NODE_INDEX", "1"}, {"CI_NODE_TOTAL", "1"}}, "", std::nullopt},
      {seeded, {{"CI_NODE_TOTAL", "4"}}, "", std::nullopt},
      // Outside stress mode the variables are not read.
      {{"-Zunstable-options"}, {{"CI_NODE_INDEX", "x"}, {"CI_NODE_TOTAL", "4"}}, "", std::nullopt},
      {{"-Zunstable-options", "--stress-count", "5"},
       {{"CI_NODE_INDEX", "2"}, {"CI_NODE_TOTAL", "4"}},
       "the shard 2/4 from CI_NODE_INDEX/CI_NODE_TOTAL needs --stress-seed, which every shard of "
       "the run is given",
       {}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_options(c.args, env_of(c.env));
    // Names both inputs, because many rows share the same arguments and differ only in their
    // variables.
    const std::string what = testing::PrintToString(c.args) + " " + testing::PrintToString(c.env);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.ok()) << what;
      EXPECT_EQ(parsed.error().message, c.error) << what;
      EXPECT_FALSE(parsed.error().main_thread_failure) << what;
      // A refused command line has no value for the check below to read.
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << what << ": " << parsed.error().message;
    EXPECT_EQ(parsed.value().stress_shard, c.shard) << what;
  }
}

// --stress-merge takes the reports as its free arguments and is no run.
TEST(Shard, TheMergeTakesFilesAndNoStressRun) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  for (const Case& c : std::vector<Case>{
           {{"-Zunstable-options", "--stress-merge", "a.json", "b.json"}, ""},
           {{"-Zunstable-options", "--stress-merge", "a.json", "--report-html", "p.html"}, ""},
           {{"-Zunstable-options", "--stress-merge", "--list", "a.json"}, ""},
           {{"--stress-merge", "a.json"},
            "the option --stress-merge is only accepted with -Z unstable-options"},
           {{"-Zunstable-options", "--stress-merge"},
            "the option --stress-merge needs the shards' json reports (FILE...)"},
           {{"-Zunstable-options", "--stress-merge", "a.json", "--stress-count", "3"},
            "the option --stress-merge cannot be given with --stress-count"},
           {{"-Zunstable-options", "--stress-merge", "a.json", "--stress-duration", "3"},
            "the option --stress-merge cannot be given with --stress-duration"},
       }) {
    // No variables are set, so the outcome rests on the arguments alone.
    auto parsed = parse_options(c.args, env_of({}));
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << testing::PrintToString(c.args) << parsed.error().message;
      EXPECT_TRUE(parsed.value().stress_merge);
      // Accepted rows must give a.json as their first free argument. In one row --list stands
      // before it, and in another p.html is the value of --report-html.
      EXPECT_EQ(parsed.value().filters.front(), "a.json");
    } else {
      ASSERT_FALSE(parsed.ok()) << testing::PrintToString(c.args);
      EXPECT_EQ(parsed.error().message, c.error);
    }
  }
}

// The property that makes shards safe to run at once: over many run seeds
// and shard counts, no two trials of a run's shards share a seed, and shard
// 1 of 1 draws exactly the seeds of an unsharded run.
TEST(Shard, TrialSeedsOfAShardedRunNeverRepeatAcrossShards) {
  // A fixed start makes each run of the test draw the same values, so a failure can be repeated.
  std::uint64_t state = 0x5eed;
  for (int round = 0; round < 200; ++round) {
    // Seeds near the ends of the range, where a sum would wrap, as well as
    // drawn ones.
    const std::uint64_t run_seed = round == 0   ? 0
                                   : round == 1 ? ~0ULL
                                                : platform::splitmix64_next(state);
    // From 2 to 16 shards, with 1 to 64 trials each below, so a round checks at most 1024 seeds.
    const std::uint64_t total = 2 + platform::splitmix64_next(state) % 15;
    const std::uint64_t per_shard = 1 + platform::splitmix64_next(state) % 64;
    std::set<std::uint64_t> seeds;
    std::set<std::uint64_t> numbers;
    for (std::uint64_t index = 1; index <= total; ++index) {
      const std::optional<Shard> shard = Shard{index, total, {}};
      for (std::uint64_t trial = 1; trial <= per_shard; ++trial) {
        const std::uint64_t number = shard_trial_number(trial, shard);
        numbers.insert(number);
        seeds.insert(trial_seed(run_seed, number));
      }
    }
    // A set drops duplicates, so the size reaches the full product only if no two trials drew the
    // same seed.
    ASSERT_EQ(seeds.size(), total * per_shard) << "run seed " << run_seed << ", " << total;
    // Together the shards number the first total * per_shard trials of the run.
    ASSERT_EQ(*numbers.begin(), 1U);
    // Distinct seeds imply distinct numbers, so with 1 as the least and the product as the
    // greatest there is no gap. With 3 shards of 2 trials, they number 1 and 4, 2 and 5, 3 and 6.
    ASSERT_EQ(*numbers.rbegin(), total * per_shard);
    for (std::uint64_t trial = 1; trial <= per_shard; ++trial) {
      // With a total of 1 the number is (trial - 1) * 1 + 1, the trial's own index.
      ASSERT_EQ(trial_seed(run_seed, shard_trial_number(trial, Shard{1, 1, {}})),
                trial_seed(run_seed, trial));
      ASSERT_EQ(shard_trial_number(trial, std::nullopt), trial);
    }
  }
  // The exact number, (2^64 - 2) * 3 + 2, does not fit; wrapped, it would be 2^64 - 4, a number
  // that an earlier trial could also have.
  EXPECT_EQ(shard_trial_number(~0ULL, Shard{2, 3, {}}), ~0ULL) << "saturates";
}

// A shard's trial is rerun in its shard: the seed form carries it, and the
// note names it.
TEST(Shard, TheSeedFormOfAShardsTrialNamesTheShard) {
  TestDescriptor test{};
  test.name = "racy";
  Trial trial;
  // The trial keeps only a pointer, so the descriptor has to outlive it.
  trial.test = &test;
  trial.index = 3;
  trial.seed = 77;
  // The rerun counts to 3, the trial's index within its shard, not to its number in the whole run,
  // (3 - 1) * 4 + 2 = 10. It passes the run's seed 42, from which trial seeds are derived; 77
  // appears only in the note.
  const TrialRerun rerun = trial_rerun("prog", {}, trial, 42, std::nullopt, false, Shard{2, 4, {}});
  ASSERT_TRUE(rerun.seed.has_value());
  EXPECT_EQ(rerun.seed->args,
            (std::vector<std::string>{"--exact", "racy", "-Z", "unstable-options", "--stress-count",
                                      "3", "--stress-keep-going", "--stress-seed", "42",
                                      "--stress-shard", "2/4"}));
  // The line feed in the searched text pins the shard as the last item on its line.
  EXPECT_NE(rerun_note(trial, rerun).find("trial seed 77, stress seed 42, shard 2/4\n"),
            std::string::npos)
      << rerun_note(trial, rerun);
}

}  // namespace
}  // namespace runner
