// The reporters, fed with events directly: line forms with one and with
// several worker threads, the sections, the terse byte forms, the machine formats,
// the listing and the stream's write errors.
#include "runner/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/path.h"

namespace runner {
namespace {

using namespace std::chrono_literals;

// Fills the body slot of the descriptors built below. The tests hand finished outcomes to the
// reporters themselves, so no expected text depends on calling it.
TestResult pass() { return TestResult::success(); }

// The position numbers 3, 4, 3, 9 and the path come back in the json listing test at the end, so
// they change together. Callers keep the text behind `name` alive for as long as they use the
// descriptor.
TestDescriptor make(const char* name) {
  return TestDescriptor{name, false, nullptr, "runner/report_test.cpp", 3,   4, 3, 9,
                        {},   false, false,   TestKind::unit,           pass};
}

// Builds what a worker would hand to case_finished(). Fields not set here keep their defaults, so
// there is no message, timeline or exceeded time limit unless a test adds one.
CaseOutcome outcome(CaseOutcome::Status status, std::string output = "") {
  CaseOutcome out;
  out.status = status;
  out.output = std::move(output);
  // Several expectations rest on this value: with three decimals it rounds up to "0.002", while
  // the limit check in the console reporter cuts it to whole milliseconds, which gives 1.
  out.duration = 1600us;
  return out;
}

// The sink captures `this`, so the object has to stay where it was built: a sink carried elsewhere
// would still append to the first object's text. Tests declare it before the reporter, which
// writes through a reference to `stream` and must not outlive it.
struct Collected {
  std::string text;
  ReportStream stream{[this](std::string_view piece) {
    text += piece;
    return platform::ok_status();
  }};
};

TEST(PrettyReport, OneThreadWritesThePrefixWhenTheCaseStarts) {
  Collected out;
  ReportConfig config;
  auto reporter = make_reporter(config, out.stream);
  const TestDescriptor a = make("alpha");
  reporter->run_started(1, std::nullopt);
  reporter->case_started(a);
  // Checked between start and finish, because the open line is the point: with one thread the name
  // of a case that hangs is already on the console. The finish then adds just the result word.
  EXPECT_EQ(out.text, "\nrunning 1 test\ntest alpha ... ");
  reporter->case_finished(a, outcome(CaseOutcome::Status::ok));
  EXPECT_EQ(out.text, "\nrunning 1 test\ntest alpha ... ok\n");
}

// What the run was told beyond a plain run is in one pair of brackets
// after the count, in both console forms.
TEST(ConsoleReport, RunningLineNamesTheShuffleAndStressSeeds) {
  struct Case {
    std::size_t count;
    std::optional<std::uint64_t> shuffle_seed;
    std::optional<StressPlan> stress;
    std::string line;
  };
  // Sets either a count or a number of seconds. The reporter looks at the count first and falls
  // back to the seconds. `planned_results` does not show in the running line; it becomes the total
  // of the terse progress.
  const auto plan = [](std::optional<std::uint64_t> count, std::optional<std::uint64_t> seconds,
                       std::uint64_t seed, std::uint64_t planned_results) {
    StressPlan out;
    out.count = count;
    out.duration_seconds = seconds;
    out.seed = seed;
    out.planned_results = planned_results;
    return out;
  };
  const StressPlan counted = plan(200, std::nullopt, 7, 200);
  // The seed is the largest 64-bit unsigned value, so a signed or narrower conversion on the way
  // to the text would show. The planned results are 0 because a run bounded by time has no total
  // known beforehand.
  const StressPlan timed = plan(std::nullopt, 60, 18446744073709551615ULL, 0);
  // The rows cover singular and plural for tests and trials (0 tests, 1 test, 1 trial), and the
  // comma that joins a shuffle note to a stress note. A shuffle seed of 0 must still be printed,
  // since the reporter asks whether a seed is present and not whether it is nonzero.
  const std::vector<Case> cases = {
      {1, std::nullopt, std::nullopt, "\nrunning 1 test\n"},
      {0, std::nullopt, std::nullopt, "\nrunning 0 tests\n"},
      {1, 3, std::nullopt, "\nrunning 1 test (shuffle seed: 3)\n"},
      {2, 0, std::nullopt, "\nrunning 2 tests (shuffle seed: 0)\n"},
      {1, std::nullopt, counted, "\nrunning 1 test (200 trials each, stress seed: 7)\n"},
      {3, std::nullopt, plan(1, std::nullopt, 0, 3),
       "\nrunning 3 tests (1 trial each, stress seed: 0)\n"},
      {1, std::nullopt, timed,
       "\nrunning 1 test (trials for 60s, stress seed: 18446744073709551615)\n"},
      {2, 5, counted, "\nrunning 2 tests (shuffle seed: 5, 200 trials each, stress seed: 7)\n"},
  };
  // Both forms go through the same run_started(), so one expected line serves for the two of them.
  for (const Format format : {Format::pretty, Format::terse}) {
    for (const auto& c : cases) {
      Collected out;
      ReportConfig config;
      config.format = format;
      config.stress = c.stress;
      make_reporter(config, out.stream)->run_started(c.count, c.shuffle_seed);
      EXPECT_EQ(out.text, c.line);
    }
  }
}

TEST(PrettyReport, SeveralThreadsWriteTheWholeLineAtTheEnd) {
  Collected out;
  ReportConfig config;
  // With several workers a prefix written at the start would be followed by some other case's
  // output, so the reporter holds the name back and writes the full line when the case finishes.
  config.single_thread = false;
  auto reporter = make_reporter(config, out.stream);
  const TestDescriptor a = make("alpha");
  const TestDescriptor b = make("beta");
  reporter->run_started(2, std::nullopt);
  reporter->case_started(a);
  reporter->case_started(b);
  EXPECT_EQ(out.text, "\nrunning 2 tests\n");
  // The note comes while both cases are running. In this mode no line is open, so it can be
  // written as a complete line without splitting another.
  reporter->case_slow(a, 60);
  // beta finishes before alpha although it started later, so the expected result lines show the
  // order of finishing.
  reporter->case_finished(b, outcome(CaseOutcome::Status::failed, "oops\n"));
  reporter->case_finished(a, outcome(CaseOutcome::Status::ok));
  // The reporter does not add up the summary itself: the counts, including the 3 filtered out, are
  // taken from the totals passed to run_finished(). They have to be filled in to match the events
  // above.
  RunTotals totals;
  totals.passed = 1;
  totals.failed = 1;
  totals.filtered_out = 3;
  totals.duration = 1234ms;
  reporter->run_finished(totals);
  // The failures heading comes twice, first over the output blocks and then over the names. The
  // empty line after "oops" is the output's own line break plus the one write_section() adds. The
  // duration of 1234 ms is shown with two decimals as 1.23.
  EXPECT_EQ(out.text,
            "\nrunning 2 tests\n"
            "test alpha has been running for over 60 seconds\n"
            "test beta ... FAILED\n"
            "test alpha ... ok\n"
            "\nfailures:\n"
            "\n---- beta stdout ----\noops\n\n"
            "\nfailures:\n    beta\n"
            "\ntest result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 3 filtered out; "
            "finished in 1.23s\n\n");
}

TEST(PrettyReport, SectionsListNamesSortedAndSkipEmptyOutput) {
  Collected out;
  ReportConfig config;
  // Without this the reporter drops passing cases in keep(), and there is no successes section at
  // all.
  config.show_output = true;
  auto reporter = make_reporter(config, out.stream);
  const TestDescriptor z = make("zed");
  const TestDescriptor m = make("mid");
  const TestDescriptor q = make("quiet");
  reporter->run_started(3, 99);
  // The cases finish as zed, mid, quiet. The output blocks keep that order, while the closing list
  // is sorted by name: mid, quiet, zed.
  for (const TestDescriptor* t : {&z, &m, &q}) {
    reporter->case_started(*t);
    // quiet prints nothing, so it gets no block but still appears in the list of names. The byte
    // FF cannot occur in UTF-8, and the lenient decoding turns it into U+FFFD, the bytes EF BF BD
    // in the expected text.
    reporter->case_finished(*t, outcome(CaseOutcome::Status::ok, t == &q ? "" : "said \xFF\n"));
  }
  RunTotals totals;
  totals.passed = 3;
  reporter->run_finished(totals);
  EXPECT_EQ(out.text,
            "\nrunning 3 tests (shuffle seed: 99)\n"
            "test zed ... ok\ntest mid ... ok\ntest quiet ... ok\n"
            "\nsuccesses:\n"
            "\n---- zed stdout ----\nsaid \xEF\xBF\xBD\n\n"
            "---- mid stdout ----\nsaid \xEF\xBF\xBD\n\n"
            "\nsuccesses:\n    mid\n    quiet\n    zed\n"
            "\ntest result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in 0.00s\n\n");
}

TEST(PrettyReport, ModeWordsIgnoredMessageColoursAndTimes) {
  Collected out;
  ReportConfig config;
  config.colour = true;
  config.report_time = true;
  // Warn from 1 ms, critical from 2 ms. The 1600 us of outcome() count as 1 ms here, which reaches
  // the first limit but not the second, so the time is yellow even though it is printed as 0.002.
  config.time_limits[0] = {1, 2};
  auto reporter = make_reporter(config, out.stream);
  TestDescriptor compile_fail = make("cf");
  compile_fail.expect_build_failure = true;
  TestDescriptor compile = make("co");
  compile.build_only = true;
  TestDescriptor skipped = make("sk");
  skipped.ignore = true;
  skipped.ignore_message = "later";
  // The events begin without run_started(), which leaves the running line out of the text. The
  // result lines do not need it: they depend on the configuration, the descriptor and the outcome.
  reporter->case_started(compile_fail);
  reporter->case_finished(compile_fail, outcome(CaseOutcome::Status::ok));
  reporter->case_started(compile);
  // A failed case has a red word and a yellow time, as the colour of the time comes from the
  // limits alone and not from the result.
  reporter->case_finished(compile, outcome(CaseOutcome::Status::failed));
  reporter->case_started(skipped);
  // An ignored case gets no time even with `report_time` set. The message of the descriptor goes
  // inside the coloured part, after "ignored, ".
  reporter->case_finished(skipped, outcome(CaseOutcome::Status::ignored));
  EXPECT_EQ(out.text,
            "test cf - compile fail ... \x1b[32mok\x1b[0m \x1b[33m<0.002s>\x1b[0m\n"
            "test co - compile ... \x1b[31mFAILED\x1b[0m \x1b[33m<0.002s>\x1b[0m\n"
            "test sk ... \x1b[33mignored, later\x1b[0m\n");
}

// Runs a terse report over `results`: '.' passes, 'i' is ignored, 'F'
// fails; the failing cases are named "f<position>" and print "boom\n", the
// others are named "p<position>".
std::string terse_report(std::string_view results, ReportConfig config = {}) {
  Collected out;
  // The configuration is a copy, so a caller can set colours or other options while the format is
  // forced to terse here.
  config.format = Format::terse;
  auto reporter = make_reporter(config, out.stream);
  std::vector<std::string> names;
  std::vector<TestDescriptor> tests;
  // The descriptors are made from c_str() pointers into these strings. Growing the vector would
  // move the strings, and a short one can hold its characters inside itself, so its pointer would
  // then dangle. Reserving room for every name up front rules that out.
  names.reserve(results.size());
  tests.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Built by appending: GCC 12 at -O3 sees a false overlap in
    // "literal" + std::string (-Wrestrict).
    std::string name(1, results[i] == 'F' ? 'f' : 'p');
    name += std::to_string(i);
    names.push_back(std::move(name));
    tests.push_back(make(names.back().c_str()));
  }
  RunTotals totals;
  // The number of results becomes the total after the slash in the progress, as in " 87/88".
  reporter->run_started(results.size(), std::nullopt);
  for (std::size_t i = 0; i < results.size(); ++i) {
    reporter->case_started(tests[i]);
    switch (results[i]) {
      case 'F':
        reporter->case_finished(tests[i], outcome(CaseOutcome::Status::failed, "boom\n"));
        ++totals.failed;
        break;
      case 'i':
        reporter->case_finished(tests[i], outcome(CaseOutcome::Status::ignored));
        ++totals.ignored;
        break;
      // Any character other than 'F' and 'i' counts as a pass, so a mistyped result string shows
      // up as a wrong expected text and not as an error.
      default:
        reporter->case_finished(tests[i], outcome(CaseOutcome::Status::ok));
        ++totals.passed;
        break;
    }
  }
  reporter->run_finished(totals);
  return out.text;
}

// The summary line of terse_report() for these counts, with the empty line
// after it.
std::string summary(bool ok, std::size_t passed, std::size_t failed, std::size_t ignored) {
  // The text has no line break in front. The one that precedes it in the output either ends an
  // open line of results or, when the last line is already closed, makes an empty line; the
  // expected texts below spell it out. Time is 0.00s because terse_report() leaves the duration at
  // its default.
  return std::string("test result: ") + (ok ? "ok" : "FAILED") + ". " + std::to_string(passed) +
         " passed; " + std::to_string(failed) + " failed; " + std::to_string(ignored) +
         " ignored; 0 measured; 0 filtered out; finished in 0.00s\n\n";
}

std::string dots(std::size_t count) { return std::string(count, '.'); }

// The failures section of terse_report() for the failing `names`.
std::string failures(std::vector<std::string> names) {
  // The extra line break after the first heading is written just when there is an output block, so
  // this form fits a list with at least one failure that printed something.
  std::string out = "\nfailures:\n\n";
  for (const auto& name : names) {
    out += "---- " + name + " stdout ----\nboom\n\n";
  }
  out += "\nfailures:\n";
  // The names are repeated in the order given. The reporter sorts them as text here, so the order
  // passed in must be both the order of finishing and the sorted one: f1, f2 works, but f9, f10
  // would not.
  for (const auto& name : names) {
    out += "    " + name + "\n";
  }
  return out;
}

TEST(TerseReport, ByteForms) {
  struct Case {
    const char* what;
    std::string results;
    std::string expected;
  };
  // Progress counts results done, failures included. For ten passes, a failure and 88 passes, the
  // failure closes the open line at 10/99 and becomes result 11. The next 87 dots fill a line at
  // 11 + 87 = 98, hence 98/99, and the last dot stays on an open line. After 87 dots the line is
  // already closed, so a failure there, or straight after another failure, adds no progress of its
  // own.
  const std::vector<Case> cases = {
      {"one passing case: the summary ends its line", ".",
       "\nrunning 1 test\n.\n" + summary(true, 1, 0, 0)},
      {"one failing case: a line of its own, no progress", "F",
       "\nrunning 1 test\nf0 --- FAILED\n" + failures({"f0"}) + "\n" + summary(false, 0, 1, 0)},
      {"no cases", "", "\nrunning 0 tests\n\n" + summary(true, 0, 0, 0)},
      {"ignored cases", ".i.", "\nrunning 3 tests\n.i.\n" + summary(true, 2, 0, 1)},
      {"87 results fill a line exactly", dots(87),
       "\nrunning 87 tests\n" + dots(87) + " 87/87\n\n" + summary(true, 87, 0, 0)},
      {"88 results: the 88th starts the next line", dots(88),
       "\nrunning 88 tests\n" + dots(87) + " 87/88\n.\n" + summary(true, 88, 0, 0)},
      {"181 cases, the last failing", dots(180) + "F",
       "\nrunning 181 tests\n" + dots(87) + " 87/181\n" + dots(87) + " 174/181\n" + dots(6) +
           " 180/181\nf180 --- FAILED\n" + failures({"f180"}) + "\n" + summary(false, 180, 1, 0)},
      {"a failure just after a full line gets no empty progress", dots(87) + "F..",
       "\nrunning 90 tests\n" + dots(87) + " 87/90\nf87 --- FAILED\n.." + failures({"f87"}) + "\n" +
           summary(false, 89, 1, 0)},
      {"a failure starts the count of a line afresh", dots(10) + "F" + dots(88),
       "\nrunning 99 tests\n" + dots(10) + " 10/99\nf10 --- FAILED\n" + dots(87) + " 98/99\n." +
           failures({"f10"}) + "\n" + summary(false, 98, 1, 0)},
      {"two failures in a row", ".FF.",
       "\nrunning 4 tests\n. 1/4\nf1 --- FAILED\nf2 --- FAILED\n." + failures({"f1", "f2"}) + "\n" +
           summary(false, 2, 2, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terse_report(c.results), c.expected) << c.what;
  }
}

TEST(TerseReport, ColoursTheCharactersAndTheFailedWord) {
  ReportConfig config;
  config.colour = true;
  // The dot and the 'i' carry their own colour codes and resets. The line width counts results and
  // not bytes, so the codes do not make a line end sooner. The progress is 2/3 as it is written
  // before the failure is counted.
  const std::string text = terse_report(".iF", config);
  const std::string expected_start =
      "\nrunning 3 tests\n\x1b[32m.\x1b[0m\x1b[33mi\x1b[0m 2/3\nf2 --- \x1b[31mFAILED\x1b[0m\n";
  // Just the start is compared. The failures section and the summary follow it, and the whole text
  // is printed if the check fails.
  EXPECT_EQ(text.substr(0, expected_start.size()), expected_start) << text;
}

TEST(TerseReport, SlowCaseNoteEndsALineThatHoldsResults) {
  Collected out;
  ReportConfig config;
  config.format = Format::terse;
  config.single_thread = false;
  auto reporter = make_reporter(config, out.stream);
  const TestDescriptor a = make("a");
  const TestDescriptor slow = make("slow");
  reporter->run_started(3, std::nullopt);
  reporter->case_started(slow);
  // No result has been written yet, so the note comes without a progress line before it.
  reporter->case_slow(slow, 60);
  reporter->case_started(a);
  reporter->case_finished(a, outcome(CaseOutcome::Status::ok));
  // Now the dot of the other case stands on an open line. The reporter closes it with " 1/3"
  // first, or the note would run on directly after the dot.
  reporter->case_slow(slow, 60);
  reporter->case_finished(slow, outcome(CaseOutcome::Status::ok));
  // The text ends in a bare dot because run_finished() is not called: the line of the last results
  // stays open until the next section begins.
  EXPECT_EQ(out.text,
            "\nrunning 3 tests\n"
            "test slow has been running for over 60 seconds\n"
            ". 1/3\n"
            "test slow has been running for over 60 seconds\n"
            ".");
}

TEST(JsonReport, OneObjectPerEventWrittenAtTheEnd) {
  Collected out;
  ReportConfig config;
  config.format = Format::json;
  auto reporter = make_reporter(config, out.stream);
  const TestDescriptor a = make("alpha");
  TestDescriptor b = make("beta");
  b.ignore = true;
  b.ignore_message = "not now";
  reporter->run_started(2, std::nullopt);
  reporter->case_started(a);
  // C3 opens a two-byte UTF-8 sequence, but a space follows, so the byte is invalid by itself. It
  // has to be replaced by U+FFFD, since json text must be valid UTF-8 and the parser below rejects
  // it otherwise.
  reporter->case_finished(a, outcome(CaseOutcome::Status::failed, "bad \xC3 byte\n"));
  reporter->case_started(b);
  reporter->case_finished(b, outcome(CaseOutcome::Status::ignored));
  // Four events are in and nothing is out: the json reporter holds its lines back until
  // run_finished().
  EXPECT_EQ(out.text, "");
  RunTotals totals;
  totals.failed = 1;
  totals.ignored = 1;
  reporter->run_finished(totals);

  std::vector<nlohmann::json> events;
  std::istringstream lines(out.text);
  // A line has to be a complete json value by itself. parse() throws on anything else, which fails
  // the test.
  for (std::string line; std::getline(lines, line);) {
    events.push_back(nlohmann::json::parse(line));
  }
  // One suite start, two events for each of the two cases, and one suite end make 1 + 2 * 2 + 1 =
  // 6. The assertion stops the test before the fixed indexes below could run past the end.
  ASSERT_EQ(events.size(), 6U) << out.text;
  EXPECT_EQ(events[0]["event"], "started");
  EXPECT_EQ(events[0]["test_count"], 2);
  EXPECT_EQ(events[2]["name"], "alpha");
  EXPECT_EQ(events[2]["event"], "failed");
  EXPECT_EQ(events[2]["stdout"], "bad \xEF\xBF\xBD byte\n");
  EXPECT_EQ(events[4]["event"], "ignored");
  EXPECT_EQ(events[4]["message"], "not now");
  EXPECT_EQ(events[5]["type"], "suite");
  EXPECT_EQ(events[5]["event"], "failed");
  EXPECT_EQ(events[5]["failed"], 1);
  EXPECT_EQ(events[5]["ignored"], 1);
}

TEST(JsonReport, TheEventsOfAPublishedTimelineInTheFinishedEvent) {
  Collected out;
  ReportConfig config;
  config.format = Format::json;
  auto reporter = make_reporter(config, out.stream);
  const TestDescriptor a = make("alpha");
  const TestDescriptor b = make("beta");
  CaseOutcome timed = outcome(CaseOutcome::Status::ok);
  // 400 us become 0.4 ms and 51249 us become 51.2, as times are given with one decimal. The string
  // after the list of events is the text form of the timeline, which the json leaves out.
  timed.timeline = {{{400us, "home ready"}, {51'249us, "hook \xFF check"}}, "not in json"};
  reporter->case_finished(a, timed);
  reporter->case_finished(b, outcome(CaseOutcome::Status::ok));
  reporter->run_finished(RunTotals{});
  std::vector<nlohmann::json> events;
  std::istringstream lines(out.text);
  for (std::string line; std::getline(lines, line);) {
    events.push_back(nlohmann::json::parse(line));
  }
  // Three lines and no started events: the reporter accepts finished cases without case_started()
  // or run_started() before them.
  ASSERT_EQ(events.size(), 3U) << out.text;
  const nlohmann::json expected = nlohmann::json::parse(
      R"([{"at_ms":0.4,"what":"home ready"},{"at_ms":51.2,"what":"hook \uFFFD check"}])");
  EXPECT_EQ(events[0]["events"], expected) << out.text;
  // Comparing parsed values cannot see the order of the keys or how a number is spelled, so the
  // raw text is searched as well.
  EXPECT_NE(out.text.find(R"("events":[{"at_ms":0.4,"what":"home ready"},{"at_ms":51.2,)"),
            std::string::npos)
      << out.text;
  // A case without a timeline has no such key at all, not an empty list.
  EXPECT_FALSE(events[1].contains("events")) << out.text;
  EXPECT_EQ(out.text.find("not in json"), std::string::npos) << out.text;
}

// The program's account of its trials sits under the counts, each line
// indented as they are, before the seed; json carries it as it is.
TEST(StressSummary, TheProgramsAccountOfItsTrialsUnderTheCounts) {
  RunTotals totals;
  totals.passed = 3;
  totals.stress = StressTotals{};
  totals.stress->passed_by = {{"stream", 3}};
  totals.stress->seed = 8;
  // Three trials in three seconds give the 60.0 trials per minute expected below.
  totals.stress->elapsed = 3s;
  // Four spaces go before each line and the account's own indentation is kept, so its two-space
  // lines end up six spaces in.
  totals.stress->program_summary = "orders tried:\n  before  ##  2\n  after   #   1\n";
  EXPECT_EQ(stress_summary_text(totals),
            "\nstress: 3 trials run: 3 passed, 0 failed; in 3.00s, 60.0 trials per minute\n"
            "    passed by: stream 3\n"
            "    orders tried:\n"
            "      before  ##  2\n"
            "      after   #   1\n"
            "    stress seed: 8 (-Z unstable-options --stress-seed 8 gives every trial the same "
            "seed again)\n");
  totals.stress->program_summary.clear();
  EXPECT_EQ(stress_summary_text(totals).find("orders"), std::string::npos);

  for (const bool with_account : {false, true}) {
    Collected out;
    ReportConfig config;
    config.format = Format::json;
    config.stress = StressPlan{};
    auto reporter = make_reporter(config, out.stream);
    // A copy for each round, so that setting or clearing the account does not carry over to the
    // next.
    RunTotals run = totals;
    run.stress->program_summary = with_account ? "bad \xFF byte\n" : "";
    reporter->run_finished(run);
    ASSERT_FALSE(out.text.empty());
    // The output ends in a line break. Searching back from the character before it finds the break
    // in front of the last line; if there is none, the last line starts at 0.
    const std::size_t last_start = out.text.rfind('\n', out.text.size() - 2);
    const auto last = nlohmann::json::parse(
        out.text.substr(last_start == std::string::npos ? 0 : last_start + 1));
    ASSERT_EQ(last["type"], "suite") << out.text;
    EXPECT_EQ(last["stress"].contains("program_summary"), with_account) << out.text;
    if (with_account) {
      EXPECT_EQ(last["stress"]["program_summary"], "bad \xEF\xBF\xBD byte\n") << out.text;
    }
  }
}

// How many trials ran at once: a line under the counts and a json field,
// a range only where the limit moved, and neither before any is known.
TEST(StressSummary, SaysHowManyTrialsRanAtOnce) {
  struct Row {
    std::size_t least, most;
    bool by_rate;
    const char* line;  // null: no line
    const char* json;  // null: no field
  };
  // Equal ends print as one number, and different ends as a range. The json keeps both ends in
  // either case. A pair of zeros stands for a limit not known yet and leaves out both the line and
  // the field.
  const Row rows[] = {
      {16, 48, true, "    trials at once: 16 to 48 (chosen by the machine's rate)\n",
       R"({"least":16,"most":48,"chosen_by":"rate"})"},
      {15, 15, true, "    trials at once: 15 (chosen by the machine's rate)\n",
       R"({"least":15,"most":15,"chosen_by":"rate"})"},
      {1, 1, false, "    trials at once: 1 (fixed)\n",
       R"({"least":1,"most":1,"chosen_by":"fixed"})"},
      {0, 0, false, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.least) + " to " + std::to_string(row.most));
    RunTotals totals;
    totals.passed = 2;
    totals.failed = 1;
    totals.stress = StressTotals{};
    totals.stress->passed_by = {{"stream", 2}};
    totals.stress->failed_by = {{"violation", 1}};
    totals.stress->elapsed = 3s;
    totals.stress->at_once_least = row.least;
    totals.stress->at_once_most = row.most;
    totals.stress->at_once_by_rate = row.by_rate;
    const std::string text = stress_summary_text(totals);
    if (row.line == nullptr) {
      EXPECT_EQ(text.find("trials at once"), std::string::npos) << text;
    } else {
      // Under the counts, before the seed.
      EXPECT_NE(
          text.find(std::string("    failed as: violation 1\n") + row.line + "    stress seed: "),
          std::string::npos)
          << text;
    }
    Collected out;
    ReportConfig config;
    config.format = Format::json;
    config.stress = StressPlan{};
    auto reporter = make_reporter(config, out.stream);
    reporter->run_finished(totals);
    const std::size_t last_start = out.text.rfind('\n', out.text.size() - 2);
    const auto last = nlohmann::json::parse(
        out.text.substr(last_start == std::string::npos ? 0 : last_start + 1));
    ASSERT_EQ(last["type"], "suite") << out.text;
    // An assertion, because `last` is const and nlohmann's operator[] must not be used there with
    // a key that is missing.
    ASSERT_EQ(last["stress"].contains("trials_at_once"), row.json != nullptr) << out.text;
    if (row.json != nullptr) {
      EXPECT_EQ(last["stress"]["trials_at_once"], nlohmann::json::parse(row.json)) << out.text;
    }
  }
}

// The program's findings go into the json suite event as fields: each value
// by its kind (none as null), each table as rows keyed by column.
TEST(StressSummary, JsonCarriesTheProgramsFindingsAsFields) {
  for (const bool with_findings : {false, true}) {
    RunTotals run;
    run.passed = 2;
    run.stress = StressTotals{};
    if (with_findings) {
      // One value of each kind. The explicit std::int64_t and std::string fix the kind meant
      // instead of leaving it to a conversion from a plain literal.
      run.stress->program_findings.values = {{"crossover_ms", 1.5},
                                             {"near", std::int64_t{4}},
                                             {"unknown", std::monostate{}},
                                             {"steered", true},
                                             {"word", std::string("bad \xFF")}};
      // A table is its name, its columns and its rows, with the cells matched to the columns by
      // position. The first row becomes {"from": null, "count": 2}.
      run.stress->program_findings.tables = {
          {"rows",
           {"from", "count"},
           {{std::monostate{}, std::int64_t{2}}, {-0.5, std::int64_t{0}}}}};
    }
    Collected out;
    ReportConfig config;
    config.format = Format::json;
    config.stress = StressPlan{};
    auto reporter = make_reporter(config, out.stream);
    reporter->run_finished(run);
    // No case or trial was reported, so the suite event is the whole output. parse() accepts the
    // line break at the end but would throw on a second object.
    const auto last = nlohmann::json::parse(out.text);
    ASSERT_EQ(last["type"], "suite") << out.text;
    ASSERT_EQ(last["stress"].contains("program_findings"), with_findings) << out.text;
    if (!with_findings) {
      continue;
    }
    const nlohmann::json expected = nlohmann::json::parse(R"({
      "crossover_ms": 1.5, "near": 4, "unknown": null, "steered": true,
      "word": "bad \ufffd",
      "rows": [{"from": null, "count": 2}, {"from": -0.5, "count": 0}]})");
    EXPECT_EQ(last["stress"]["program_findings"], expected) << out.text;
  }
}

// A long stress run that fails often keeps the whole report of its first
// failed trials only: their blocks and names, in pretty and terse alike.
// The rest are counted by label in the summary, and every trial still has
// its own result line; json keeps every trial's event.
TEST(StressReport, KeepsTheFirstFailedTrialsReportsAndCountsTheRest) {
  const TestDescriptor race = make("race");
  struct Ending {
    bool failed;
    const char* label;
  };
  // Trials 1, 3, 4, 5 and 6 fail, as violation, other, violation, other, violation: other 2 and
  // violation 3 in all. With two reports kept, 4, 5 and 6 are left out, which is other 1 and
  // violation 2.
  const std::vector<Ending> trials = {{true, "violation"}, {false, "stream"}, {true, "other"},
                                      {true, "violation"}, {true, "other"},   {true, "violation"},
                                      {false, "stream"}};
  for (const Format format : {Format::pretty, Format::terse, Format::json}) {
    SCOPED_TRACE(static_cast<int>(format));
    Collected out;
    ReportConfig config;
    config.format = format;
    config.single_thread = false;
    config.stress = StressPlan{};
    config.stress->count = trials.size();
    config.failure_reports_kept = 2;
    auto reporter = make_reporter(config, out.stream);
    reporter->run_started(1, std::nullopt);
    RunTotals run;
    run.stress = StressTotals{};
    for (std::size_t i = 0; i < trials.size(); ++i) {
      Trial info;
      info.test = &race;
      // Trials are numbered from 1. The console reporter uses 0 in its kept entries for a case
      // that is not a trial.
      info.index = i + 1;
      info.planned = trials.size();
      info.label = trials[i].label;
      info.passed = !trials[i].failed;
      const auto status = trials[i].failed ? CaseOutcome::Status::failed : CaseOutcome::Status::ok;
      reporter->trial_finished(info,
                               outcome(status, "output of trial " + std::to_string(i + 1) + "\n"));
      // The conditional picks the counter itself, so the increment changes the totals. They must
      // agree with the events, as the summary takes its counts and labels from here.
      ++(trials[i].failed ? run.failed : run.passed);
      ++(trials[i].failed ? run.stress->failed_by : run.stress->passed_by)[trials[i].label];
    }
    reporter->run_finished(run);
    if (format == Format::json) {
      for (std::size_t i = 1; i <= trials.size(); ++i) {
        EXPECT_NE(out.text.find("\"trial\":" + std::to_string(i) + ","), std::string::npos)
            << i << "\n"
            << out.text;
      }
      // Trial 6 is past the limit of two and loses its output on the console, so finding it here
      // shows that the limit does not apply to json.
      EXPECT_NE(out.text.find("output of trial 6"), std::string::npos) << out.text;
      continue;
    }
    // Trials 1 and 3 are kept; 4, 5 and 6 are left out.
    for (const int kept : {1, 3}) {
      const std::string title = "race [trial " + std::to_string(kept) + "/7]";
      EXPECT_NE(out.text.find("---- " + title + " stdout ----\noutput of trial"), std::string::npos)
          << out.text;
      EXPECT_NE(out.text.find("\n    " + title + "\n"), std::string::npos) << out.text;
    }
    for (const int left : {4, 5, 6}) {
      const std::string title = "race [trial " + std::to_string(left) + "/7]";
      // The output text of a left-out trial must be gone, not merely its heading. The check after
      // it makes sure that the name is missing from the closing list too.
      EXPECT_EQ(out.text.find("output of trial " + std::to_string(left)), std::string::npos)
          << out.text;
      EXPECT_EQ(out.text.find("\n    " + title + "\n"), std::string::npos) << out.text;
      // Its own result line stays.
      EXPECT_NE(out.text.find(title + (format == Format::terse ? " --- FAILED" : " ... FAILED")),
                std::string::npos)
          << out.text;
    }
    EXPECT_NE(out.text.find("    failed as: other 2, violation 3\n"
                            "    reports left out: 3 failed trials after the first 2 "
                            "(other 1, violation 2)\n"),
              std::string::npos)
        << out.text;
    EXPECT_NE(out.text.find("\ntest result: FAILED. 2 passed; 5 failed; "), std::string::npos)
        << out.text;
  }
}

TEST(JunitReport, AFailedCasesTimelineInSystemOut) {
  Collected out;
  ReportConfig config;
  config.format = Format::junit;
  auto reporter = make_reporter(config, out.stream);
  const TestDescriptor failed = make("failed");
  const TestDescriptor passed = make("passed");
  CaseOutcome failure = outcome(CaseOutcome::Status::failed, "report\n");
  failure.message = "broke";
  failure.timeline = {{{51'200us, "hook <check>"}}, "2.0 ms after & before"};
  CaseOutcome pass_outcome = outcome(CaseOutcome::Status::ok);
  // The passing case has the same timeline as the failed one, so its missing system-out can be put
  // down to the result alone.
  pass_outcome.timeline = failure.timeline;
  reporter->case_finished(failed, failure);
  reporter->case_finished(passed, pass_outcome);
  reporter->run_finished(RunTotals{});
  EXPECT_NE(out.text.find("</failure>\n      <system-out>    51.2 ms  hook &lt;check&gt;\n2.0 ms "
                          "after &amp; before\n</system-out>\n    </testcase>\n"),
            std::string::npos)
      << out.text;
  // The first and the last match are the same place, so the element occurs once. The check above
  // has already shown that it is there.
  EXPECT_EQ(out.text.find("<system-out>"), out.text.rfind("<system-out>")) << out.text;
  EXPECT_NE(out.text.find("name=\"passed\" time=\"0.002\"/>\n"), std::string::npos) << out.text;
}

TEST(JunitReport, CountsAndEscapedFailure) {
  Collected out;
  ReportConfig config;
  config.format = Format::junit;
  config.program = "prog";
  auto reporter = make_reporter(config, out.stream);
  const TestDescriptor a = make("a<b");
  const TestDescriptor c = make("c");
  // The control character 01 is not allowed in XML 1.0 even as an escape, so it is replaced by
  // U+FFFD. The ampersand and the quotes can be escaped and are.
  CaseOutcome failed = outcome(CaseOutcome::Status::failed, "x & \"y\"\x01\n");
  failed.message = "broke <here>";
  reporter->case_finished(a, failed);
  reporter->case_finished(c, outcome(CaseOutcome::Status::ignored));
  // The totals stay at zero, yet two tests, one failure and one skipped are expected: the junit
  // reporter counts those from the events it was given. The suite's time of 0.000 fits the empty
  // totals, not the two durations of 1600 us.
  RunTotals totals;
  reporter->run_finished(totals);
  const std::string& xml = out.text;
  // Searching backwards from position 0 can match just at the start, so this tests that the text
  // begins with the header.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n", 0), 0U);
  EXPECT_NE(xml.find("<testsuite name=\"prog\" tests=\"2\" failures=\"1\" errors=\"0\" "
                     "skipped=\"1\" time=\"0.000\">"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<testcase classname=\"prog\" name=\"a&lt;b\" time=\"0.002\">"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<failure type=\"failure\" message=\"broke &lt;here&gt;\">x &amp; "
                     "&quot;y&quot;\xEF\xBF\xBD\n</failure>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<skipped/>"), std::string::npos) << xml;
  const std::string tail = "  </testsuite>\n</testsuites>\n";
  // Guards the subtraction below, which would wrap around for a text shorter than the tail.
  ASSERT_GE(xml.size(), tail.size());
  EXPECT_EQ(xml.substr(xml.size() - tail.size()), tail);
}

TEST(ListText, PrettyTerseAndJson) {
  const TestDescriptor a = make("alpha");
  const TestDescriptor b = make("beta");
  const std::vector<const TestDescriptor*> both = {&a, &b};
  const std::vector<const TestDescriptor*> one = {&a};
  // An empty line parts the names from the counts, but an empty list gives the counts alone. The
  // terse form has the names and no counts.
  EXPECT_EQ(list_text(both, Format::pretty), "alpha: test\nbeta: test\n\n2 tests, 0 benchmarks\n");
  EXPECT_EQ(list_text(one, Format::pretty), "alpha: test\n\n1 test, 0 benchmarks\n");
  EXPECT_EQ(list_text({}, Format::pretty), "0 tests, 0 benchmarks\n");
  EXPECT_EQ(list_text(both, Format::terse), "alpha: test\nbeta: test\n");

  std::istringstream lines(list_text(one, Format::json));
  std::vector<nlohmann::json> events;
  for (std::string line; std::getline(lines, line);) {
    events.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(events.size(), 3U);
  const auto& test = events[1];
  EXPECT_EQ(test["name"], "alpha");
  // The descriptor's path is written with a slash, while the listing gives it with the separator
  // of the platform.
  EXPECT_EQ(test["source_path"],
            "runner" + std::string(1, platform::kPathSeparator) + "report_test.cpp");
  EXPECT_EQ(test["start_line"], 3);
  EXPECT_EQ(test["start_col"], 4);
  EXPECT_EQ(test["end_line"], 3);
  EXPECT_EQ(test["end_col"], 9);
  EXPECT_EQ(events[2]["tests"], 1);
}

TEST(ReportStream, KeepsTheFirstErrorAndWritesNothingAfterIt) {
  std::string written;
  int calls = 0;
  // The sink fails on its second call and would accept a third, so a stream that went on after an
  // error would show in both `calls` and `written`.
  ReportStream stream([&](std::string_view piece) -> platform::Status {
    ++calls;
    if (calls == 2) {
      return platform::Error::custom(platform::ErrorKind::BrokenPipe, "reader went away");
    }
    written += piece;
    return platform::ok_status();
  });
  stream.write("one ");
  stream.write("two ");
  stream.write("three");
  // The assertion comes first because the next line dereferences the error.
  ASSERT_TRUE(stream.error().has_value());
  EXPECT_EQ(stream.error()->kind(), platform::ErrorKind::BrokenPipe);
  EXPECT_EQ(written, "one ");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace runner
