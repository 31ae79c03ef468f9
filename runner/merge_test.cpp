// Merging shards' json reports: the reports are written by the json reporter
// itself, so that the merge reads what a shard writes, then changed into
// each kind of report that must be refused.
#include "runner/merge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "runner/report.h"
#include "runner/trial.h"

namespace runner {
namespace {

// Default author of the generated reports and also the `self` given to the merge, so a report is
// accepted unless a test changes one of these three fields.
const ProgramIdentity kSelf{"prog", "1.2", "drovel"};

// The braces zero-initialise the descriptor, so fields not set here have defined values. The name
// matters to the tests: run_merge looks it up among the program's cases.
TestDescriptor racy_case() {
  TestDescriptor test{};
  test.name = "racy";
  test.source_path = "racy.cpp";
  return test;
}

// One trial of a shard's run: whether it passed, its label, and the counts
// its program's findings table gives it.
struct TrialSpec {
  // False also gives the trial rerun commands and an output, which a passing trial goes without.
  bool passed;
  // Used twice: as the key under which the trial is counted as passed or failed, and as the name
  // of its findings row.
  std::string label;
};

// The json report of shard `index` of `total` of a run with `seed`, whose
// trials go as `trials` say; its findings table counts each trial in a row
// by its label ("a" or "b").
std::string shard_report(const TestDescriptor& test, std::uint64_t seed, std::uint64_t index,
                         std::uint64_t total, const std::vector<TrialSpec>& trials,
                         const ProgramIdentity& program = kSelf) {
  ReportConfig config;
  config.format = Format::json;
  config.program = program.program;
  config.program_version = program.version;
  config.product = program.product;
  StressPlan plan;
  plan.count = trials.size();
  plan.seed = seed;
  // Shard indexes count from 1, so the last shard of four is 4/4.
  plan.shard = Shard{index, total, {}};
  plan.keep_going = true;
  config.stress = plan;
  std::string text;
  // The stream appends to `text` by reference, so `text` is declared first and outlives it.
  // Returning ok tells the reporter that every write succeeded.
  ReportStream stream([&text](std::string_view more) {
    text += more;
    return platform::ok_status();
  });
  auto reporter = make_reporter(config, stream);
  // The calls follow a run's order: started, one trial_finished per trial, then finished. Each
  // adds to the text in turn, so a report with one trial comes to three lines.
  reporter->run_started(1, std::nullopt);
  RunTotals totals;
  // A reference into `totals`: the counts added in the loop reach run_finished through it, so
  // `totals.stress` must not be emplaced again.
  StressTotals& stress = totals.stress.emplace();
  stress.seed = seed;
  std::map<std::string, std::int64_t> by_row;
  for (std::size_t i = 0; i < trials.size(); ++i) {
    Trial trial;
    trial.test = &test;
    trial.index = i + 1;
    trial.planned = trials.size();
    // The seed comes from the trial's number in the whole run, not from its index in the shard.
    // Trial 1 of shard 1 and trial 1 of shard 2 thus get different seeds.
    trial.seed = trial_seed(seed, shard_trial_number(trial.index, plan.shard));
    trial.label = trials[i].label;
    // The detail uses the zero-based `i` while the index is one-based, so trial 2 reads "pause 1
    // ms". The expected texts below depend on this offset.
    trial.detail = "pause " + std::to_string(i) + " ms";
    trial.timeline.events.push_back({std::chrono::milliseconds(3), "home ready"});
    trial.passed = trials[i].passed;
    CaseOutcome outcome;
    outcome.status = trial.passed ? CaseOutcome::Status::ok : CaseOutcome::Status::failed;
    if (!trial.passed) {
      // Built only after the trial's index, seed and detail are filled in, since it takes the
      // trial as input. It must also precede rerun_note, which dereferences it.
      outcome.rerun = trial_rerun("prog", {{"DROVEL_STANDIN_FAULTS", "claim-gap=5"}}, trial, seed,
                                  "pause=" + std::to_string(i), false, plan.shard);
      outcome.output = rerun_note(trial, *outcome.rerun);
    }
    reporter->trial_finished(trial, outcome);
    // Both branches are lvalues of one type, so the increment lands on the chosen counter itself.
    // These totals have to agree with the trials reported, because the merge compares the
    // summary's count with the trials it finds.
    ++(trial.passed ? totals.passed : totals.failed);
    ++(trial.passed ? stress.passed_by : stress.failed_by)[trial.label];
    // Counts passed and failed trials alike, which is why a failing label such as "bad" has a row
    // too.
    ++by_row[trials[i].label];
  }
  FindingTable table{"by_row", {"row", "to", "count"}, {}};
  for (const auto& [row, count] : by_row) {
    std::vector<FindingValue>& cells = table.rows.emplace_back();
    // Naming the alternative picks the cell's type outright instead of leaving it to conversion.
    // The cells are a text, a null and a whole number; the first two name the row and the last is
    // what the merge sums.
    cells.emplace_back(std::in_place_type<std::string>, row);
    cells.emplace_back(std::in_place_type<std::monostate>);
    cells.emplace_back(std::in_place_type<std::int64_t>, count);
  }
  // A fractional value outside the table, so each report also carries a finding that cannot be
  // added up.
  stress.program_findings.values.emplace_back("estimate", FindingValue(1.5));
  stress.program_findings.tables.push_back(std::move(table));
  reporter->run_finished(totals);
  return text;
}

class MergeShards : public testing::Test {
 protected:
  TestDescriptor test_ = racy_case();
  // The shared default seed makes reports from separate calls shards of one run; a test passes
  // another seed to break that.
  std::string shard(std::uint64_t index, std::uint64_t total, std::vector<TrialSpec> trials,
                    std::uint64_t seed = 23) {
    return shard_report(test_, seed, index, total, trials);
  }
};

TEST_F(MergeShards, CountsAddUpAndFailuresKeepTheirShardAndCommands) {
  // Given out of order and with shard 3 left out, so that sorting by shard and finding the gap are
  // both exercised.
  const std::vector<MergeInput> inputs = {
      {"two.json", shard(2, 4, {{true, "a"}, {false, "bad"}, {true, "b"}})},
      {"one.json", shard(1, 4, {{true, "a"}, {true, "a"}})},
      {"four.json", shard(4, 4, {{true, "b"}})},
  };
  auto merged = merge_shard_reports(inputs, kSelf);
  ASSERT_TRUE(merged.ok()) << merged.error().render();
  // Refers into `merged`, which has to stay alive for the rest of the test.
  const MergedRun& run = merged.value();
  EXPECT_EQ(run.stress_seed, 23U);
  EXPECT_EQ(run.shard_total, 4U);
  ASSERT_EQ(run.shards.size(), 3U);
  EXPECT_EQ(run.shards[0].file, "one.json") << "by shard";
  EXPECT_EQ(run.missing, (std::vector<std::uint64_t>{3}));
  // "a" is two from shard 1 and one from shard 2; "b" is one each from shards 2 and 4.
  EXPECT_EQ(run.passed_by, (std::map<std::string, std::uint64_t>{{"a", 3}, {"b", 2}}));
  EXPECT_EQ(run.failed_by, (std::map<std::string, std::uint64_t>{{"bad", 1}}));
  ASSERT_EQ(run.trials.size(), 6U);
  std::set<std::uint64_t> seeds;
  for (const MergedTrial& trial : run.trials) {
    seeds.insert(trial.seed);
  }
  EXPECT_EQ(seeds.size(), 6U) << "no trial seed repeats across shards";

  // Trials are ordered by shard: shard 1 fills positions 0 and 1, shard 2 fills 2 to 4, so its
  // second trial is at 3.
  const MergedTrial& failed = run.trials[3];
  EXPECT_FALSE(failed.passed);
  EXPECT_EQ(failed.shard, (Shard{2, 4, {}}));
  EXPECT_EQ(failed.index, 2U);
  EXPECT_EQ(failed.seed, trial_seed(23, shard_trial_number(2, Shard{2, 4, {}})));
  // Checks every level before the lines below dereference it.
  ASSERT_TRUE(failed.rerun && failed.rerun->exact && failed.rerun->seed);
  EXPECT_EQ(failed.rerun->seed->args.back(), "2/4");
  EXPECT_EQ(failed.rerun->exact->env,
            (std::vector<EnvAssignment>{{"DROVEL_STANDIN_FAULTS", "claim-gap=5"}}));
  ASSERT_EQ(failed.timeline.events.size(), 1U);
  EXPECT_EQ(failed.timeline.events[0].what, "home ready");

  // The findings table sums its counts row by row; a value that is no count
  // has no sum and stays in each shard's report.
  ASSERT_EQ(run.tables.size(), 1U);
  const FindingTable& table = run.tables[0];
  EXPECT_EQ(table.columns, (std::vector<std::string>{"row", "to", "count"}));
  std::map<std::string, std::int64_t> counts;
  // Keyed by row name, so row order does not matter. Rows left unsummed would overwrite one
  // another here and "a" would show 1 or 2 instead of 3.
  for (const auto& row : table.rows) {
    counts[std::get<std::string>(row[0])] = std::get<std::int64_t>(row[2]);
  }
  EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{"a", 3}, {"b", 2}, {"bad", 1}}));

  const RunTotals totals = merged_totals(run);
  EXPECT_EQ(totals.passed, 5U);
  EXPECT_EQ(totals.failed, 1U);
  EXPECT_FALSE(combined_assurance(run, nullptr).has_value());

  const std::string text = merged_summary_text(run);
  // Each part is searched for on its own, so their order in the text is not checked. The elements
  // are all std::string because a braced list in a range-for needs one element type.
  for (const std::string& part :
       {std::string("merged 3 of 4 shards of stress seed 23"),
        std::string("stress: 6 trials run: 5 passed, 1 failed"),
        std::string("    passed by: a 3, b 2\n"), std::string("    failed as: bad 1\n"),
        std::string("missing: shard 3/4 (no report given"),
        std::string("    failed: shard 2/4, trial 2 (pause 1 ms), trial seed " +
                    std::to_string(failed.seed) + ", in two.json\n"),
        std::string("--stress-replay pause=1"), std::string("--stress-seed 23 --stress-shard 2/4"),
        std::string("by_row, summed"), std::string("test result: FAILED. 5 passed; 1 failed;")}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

TEST_F(MergeShards, AllShardsPassingGiveAPassingVerdictWithNothingMissing) {
  const std::vector<MergeInput> inputs = {{"1", shard(1, 2, {{true, "a"}})},
                                          {"2", shard(2, 2, {{true, "b"}, {true, "b"}})}};
  auto merged = merge_shard_reports(inputs, kSelf);
  ASSERT_TRUE(merged.ok()) << merged.error().render();
  EXPECT_TRUE(merged.value().missing.empty());
  const std::string text = merged_summary_text(merged.value());
  // The word must be absent from the whole text, so the input names must not contain it either.
  EXPECT_EQ(text.find("missing"), std::string::npos) << text;
  EXPECT_NE(text.find("test result: ok. 3 passed; 0 failed;"), std::string::npos) << text;
}

// Each kind of report that does not belong in the merge is refused by the
// file's name, whichever place it has among the files.
TEST_F(MergeShards, RefusesReportsThatAreNotShardsOfThisRun) {
  const std::string good = shard(1, 3, {{true, "a"}, {true, "b"}});
  const std::string second = shard(2, 3, {{true, "a"}});
  // Splits the text and keeps each newline, so that joined lines form a valid report again. The
  // text must end in a newline: that is how `from` reaches the end and stops the loop.
  const auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
      const std::size_t end = text.find('\n', from);
      lines.push_back(text.substr(from, end - from + 1));
      from = end + 1;
    }
    return lines;
  };
  const std::vector<std::string> lines = lines_of(second);
  std::string without_last;
  // Written as `i + 1 < size` so that an empty list cannot wrap below zero.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    without_last += lines[i];
  }
  // Keeps the opening and closing lines, so the summary still counts 1 trial while none is left.
  std::string without_trial = lines[0] + lines.back();
  std::string plain_run = second;
  // The leading comma goes with the member, leaving valid json. If the reporter wrote this text
  // differently, find would return npos and replace would throw, so the case cannot pass unnoticed
  // on an unchanged report.
  plain_run.replace(plain_run.find(",\"stress_shard\":{\"index\":2,\"total\":3}"),
                    std::string(",\"stress_shard\":{\"index\":2,\"total\":3}").size(), "");
  struct Case {
    std::string what;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cut inside a line", second.substr(0, second.size() - 20),
       "truncated: its last line (3) is cut short"},
      {"cut after a line", without_last, "truncated: it ends before the run's closing summary"},
      {"a trial taken out", without_trial,
       "truncated or altered: it holds 0 trials, its summary "
       "counts 1"},
      {"not json", "<?xml version=\"1.0\"?>\n<testsuites/>\n",
       "malformed json on line 1 (not one json object)"},
      {"a json value that is no event", "[1,2]\n" + second,
       "malformed json on line 1 (not one json object)"},
      {"empty", "", "empty: no json report in it"},
      {"a plain run's report", "{\"type\":\"suite\",\"event\":\"started\",\"test_count\":1}\n",
       "not the json report of a stress run (--format json with --stress-count or "
       "--stress-duration)"},
      {"an unsharded stress run", plain_run, "not a shard's report: its run had no --stress-shard"},
      {"another seed", shard(2, 3, {{true, "a"}}, 24), "has stress seed 24, good.json has 23"},
      {"another number of shards", shard(2, 4, {{true, "a"}}),
       "is a shard of 4, good.json one of 3"},
      {"the same shard again", good, "is shard 1/3, which good.json is already"},
      {"another version", shard_report(test_, 23, 2, 3, {{true, "a"}}, {"prog", "1.3", "drovel"}),
       "written for another program_version (`1.3`, this one is `1.2`)"},
      {"another product",
       shard_report(test_, 23, 2, 3, {{true, "a"}}, {"prog", "1.2", "other-drovel"}),
       "written for another product (`other-drovel`, this one is `drovel`)"},
      {"another program", shard_report(test_, 23, 2, 3, {{true, "a"}}, {"demo", "1.2", "drovel"}),
       "written for another program (`demo`, this one is `prog`)"},
  };
  for (const Case& c : cases) {
    // The good report comes first, so its seed 23 and total of 3 are what the second is measured
    // against.
    const std::vector<MergeInput> inputs = {{"good.json", good}, {"bad.json", c.text}};
    auto merged = merge_shard_reports(inputs, kSelf);
    ASSERT_FALSE(merged.ok()) << c.what;
    EXPECT_EQ(merged.error().file, "bad.json") << c.what;
    EXPECT_EQ(merged.error().message, c.error) << c.what;
  }
  // No input at all is an error, not an empty run.
  EXPECT_FALSE(merge_shard_reports({}, kSelf).ok());
}

// The merge as the program runs it: a refused file gives status 101 and
// writes no page; an accepted set writes the page and gives the status of
// one run of all the trials.
TEST_F(MergeShards, RunMergeWritesThePageOnlyWhenEveryFileMerges) {
  // The suffix is derived from this fixture object's address rather than being a fixed name.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("merge_test_" + std::to_string(trial_seed(
                           static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this)), 1)));
  std::filesystem::create_directories(dir);
  // Returns the full path, which is also how run_merge names the file in its errors. It uses
  // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  const auto write = [&dir](const std::string& name, const std::string& text) {
    const std::string path = (dir / name).string();
    EXPECT_TRUE(platform::write_file(path, text).ok());
    return path;
  };
  const std::string one = write("1.json", shard(1, 2, {{true, "a"}}));
  const std::string two = write("2.json", shard(2, 2, {{false, "bad"}}));
  const std::string cut = write("cut.json", shard(2, 2, {{true, "a"}}).substr(0, 30));
  const std::string page = (dir / "page.html").string();
  const TestDescriptor* tests[] = {&test_};

  // Each capture must be fetched before the same stream is captured again, so every block below
  // collects what it started, even when it discards the text.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_merge(tests, {one, cut}, page, kSelf), 101);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(testing::internal::GetCapturedStderr().find(cut + ": truncated"), std::string::npos);
  // The refused merges all run before the accepted one, since that one creates the page and would
  // make this check meaningless.
  EXPECT_FALSE(std::filesystem::exists(page));

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_merge(tests, {one, (dir / "absent.json").string()}, page, kSelf), 101);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("absent.json: cannot read it"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(page));

  // The same case under another name. Both reports are sound and fit together, so the refusal can
  // only come from the check against the program's cases.
  const TestDescriptor other = [] {
    TestDescriptor t = racy_case();
    t.name = "other";
    return t;
  }();
  const TestDescriptor* other_tests[] = {&other};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_merge(other_tests, {one, two}, page, kSelf), 101);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("names the case `racy`, which this "
                                                        "program does not have"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(page));

  testing::internal::CaptureStdout();
  // Status 101 also stands for a refused merge, so the printed failure and the page checked next
  // are what show that this one went through.
  EXPECT_EQ(run_merge(tests, {one, two}, page, kSelf), 101) << "a failed trial fails the merge";
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("failed: shard 2/2, trial 1"), std::string::npos) << out;
  auto html = platform::read_file(page);
  ASSERT_TRUE(html.ok());
  EXPECT_NE(html.value().find("shard 2/2"), std::string::npos);

  testing::internal::CaptureStdout();
  // Shard 1 alone, with its one trial passing: the gap is reported in the output but leaves the
  // status at 0. With nullopt no page is asked for.
  EXPECT_EQ(run_merge(tests, {one}, std::nullopt, kSelf), 0) << "a missing shard fails nothing";
  EXPECT_NE(testing::internal::GetCapturedStdout().find("missing: shard 2/2"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace runner
