// Command-line parsing, help and the environment's settings.
#include "runner/options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/quoted.h"

namespace runner {
namespace {

// An environment made of a fixed table.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The map is moved into the closure, so the lookup owns its variables and stays usable after
  // env_of has returned and the caller's table is gone.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // The map is keyed by std::string with the default ordering, which does not look up a
    // string_view directly, so the name is copied into a key first.
    auto it = vars.find(std::string(name));
    if (it == vars.end()) {
      // Not set and set to nothing are different answers: a missing name gives an empty optional,
      // while a name mapped to "" gives an empty string. The RACE_TEST_NOCAPTURE cases rely on
      // this, since an empty value there turns capture off and an unset one does not.
      return std::nullopt;
    }
    return it->second;
  };
}

// Runs parse_options on a braced list of arguments and a table of variables. Without a table the
// parser still gets a working lookup, one that finds nothing, so the variables of the machine that
// runs the tests do not reach it through `env`.
platform::Result<Options, UsageError> parse(std::vector<std::string> args,
                                            std::map<std::string, std::string> env = {}) {
  // The parser sees the arguments through a span, which does not own them; `args` is a by-value
  // parameter and therefore lives until the call is over.
  return parse_options(args, env_of(std::move(env)));
}

// A command line and the whole message it must be refused with. Messages are compared for
// equality, not searched, so a change of wording in the parser has to be made in these tables as
// well.
struct RefusedCase {
  std::vector<std::string> args;
  std::string message;
};

// Parses each case without variables and expects an ordinary usage error, not a main-thread
// failure. It has to return void because ASSERT_FALSE leaves the function with a plain return.
// That return ends only this helper: the remaining cases of the list are skipped, but the calling
// test goes on with its next statement.
void expect_refused(const std::vector<RefusedCase>& cases) {
  for (const auto& c : cases) {
    auto result = parse(c.args);
    // This has to be an ASSERT, because the next lines read the error, which is there only when
    // the parse was refused.
    ASSERT_FALSE(result.ok()) << testing::PrintToString(c.args);
    EXPECT_EQ(result.error().message, c.message) << testing::PrintToString(c.args);
    EXPECT_FALSE(result.error().main_thread_failure) << testing::PrintToString(c.args);
  }
}

// A command line that does not parse is refused in the harness's words,
// before help is looked at and whatever its values hold.
TEST(ParseOptions, RefusesACommandLineThatDoesNotParseEvenWithHelp) {
  // An unknown long name is told without its two leading dashes, so "---list" becomes '-list'. In
  // a group the scan goes letter by letter: "-qx" passes q and stops at x, and "-xh" never reaches
  // h. The two bytes C3 A9 are one UTF-8 character and must be told together, not cut after the
  // first byte. A shortened name such as "--test-thread" is not completed to the option it begins.
  expect_refused({
      {{"--frobnicate"}, "Unrecognized option: 'frobnicate'"},
      {{"--frobnicate=3"}, "Unrecognized option: 'frobnicate'"},
      {{"---list"}, "Unrecognized option: '-list'"},
      {{"-x"}, "Unrecognized option: 'x'"},
      {{"-qx"}, "Unrecognized option: 'x'"},
      {{"-xh"}, "Unrecognized option: 'x'"},
      {{"-q\xC3\xA9"}, "Unrecognized option: '\xC3\xA9'"},
      {{"--unstable", "unstable-options"}, "Unrecognized option: 'unstable'"},
      {{"-h", "--test-thread"}, "Unrecognized option: 'test-thread'"},
      {{"--test-threads"}, "Argument to option 'test-threads' missing"},
      {{"--help", "--format"}, "Argument to option 'format' missing"},
      {{"-qZ"}, "Argument to option 'Z' missing"},
      {{"-Z"}, "Argument to option 'Z' missing"},
      {{"--list=yes"}, "Option 'list' does not take an argument"},
      {{"--list=yes", "--help"}, "Option 'list' does not take an argument"},
      {{"--help="}, "Option 'help' does not take an argument"},
      {{"--list", "--list"}, "Option 'list' given more than once"},
      {{"-q", "--quiet"}, "Option 'quiet' given more than once"},
      {{"--quiet", "x", "-q"}, "Option 'quiet' given more than once"},
      {{"-qq"}, "Option 'quiet' given more than once"},
      {{"-h", "-h"}, "Option 'help' given more than once"},
      {{"-h", "--help"}, "Option 'help' given more than once"},
      {{"-hh"}, "Option 'help' given more than once"},
      {{"--color", "never", "--color=always"}, "Option 'color' given more than once"},
      {{"--test-threads", "1", "--test-threads", "2"},
       "Option 'test-threads' given more than once"},
      {{"--format", "terse", "--format=terse"}, "Option 'format' given more than once"},
      {{"-Z", "unstable-options", "-Zunstable-options"}, "Option 'Z' given more than once"},
      {{"--list", "--list", "-h"}, "Option 'list' given more than once"},
      // The scan stops at the first fault of form, wherever it stands; an
      // option given twice is only found after the scan.
      {{"--frobnicate", "--list", "--list"}, "Unrecognized option: 'frobnicate'"},
      {{"--list", "--list", "--frobnicate"}, "Unrecognized option: 'frobnicate'"},
      {{"-qq", "--list=yes"}, "Option 'list' does not take an argument"},
      {{"--list=yes", "--bogus"}, "Option 'list' does not take an argument"},
      {{"--test-threads", "0", "--list", "--list"}, "Option 'list' given more than once"},
      // Of several options given twice, the first row of the table is told.
      {{"-q", "-q", "--list", "--list"}, "Option 'list' given more than once"},
      {{"--list", "--list", "-q", "-q"}, "Option 'list' given more than once"},
  });
}

// These command lines all have a sound form, so the scan lets them through and the later checks of
// values refuse them. Each has a single fault; which fault is told when there are several is
// tested separately below.
TEST(ParseOptions, RefusesBadValuesWithTheirMessage) {
  // The number cases cover each way a count can fail: empty text, a character that is not a digit,
  // a value too large for the type, and zero, which has a message of its own. One leading plus
  // sign is part of a number, so "+0" is read as 0 and refused as zero, while "+" alone and "++1"
  // are refused for an invalid digit.
  expect_refused({
      {{"--ignored", "--include-ignored"},
       "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--include-ignored", "x", "--ignored"},
       "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--test-threads", "0"}, "argument for --test-threads must not be 0"},
      {{"--test-threads=0"}, "argument for --test-threads must not be 0"},
      {{"--test-threads", "abc"},
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads", "-1"},
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads="},
       "argument for --test-threads must be a number > 0 (error: cannot parse integer from "
       "empty string)"},
      {{"--test-threads", "99999999999999999999999"},
       "argument for --test-threads must be a number > 0 (error: number too large to fit in "
       "target type)"},
      {{"--test-threads", "+"},
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads", "++1"},
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads", "+0"}, "argument for --test-threads must not be 0"},
      {{"--format", "xml"}, "argument for --format must be pretty, terse, json or junit (was xml)"},
      {{"--color", "sometimes"},
       "argument for --color must be auto, always, or never (was sometimes)"},
      {{"--format", "json"}, "the option --format json is only accepted with -Z unstable-options"},
      {{"--format=junit"}, "the option --format junit is only accepted with -Z unstable-options"},
      {{"-Z", "other"}, "unknown unstable feature 'other' (the only one is unstable-options)"},
      {{"-Z", "unstable-options", "--shuffle-seed", "x"},
       "argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
  });
}

// Every row that needs -Z unstable-options is refused without it, by name.
TEST(ParseOptions, EveryUnstableRowIsGatedWithoutTheFeature) {
  // Counts the rows that were really tried. Without it the test would pass with nothing checked if
  // the table had no unstable row left.
  std::size_t gated = 0;
  for (const auto& spec : option_table()) {
    if (!spec.unstable) {
      continue;
    }
    ++gated;
    const std::string name = spec.long_name;
    // An unstable row needs a long name for this to work: an empty one would make the argument a
    // bare "--", which ends the options instead of naming one.
    std::vector<std::string> args = {"--" + name};
    // The value only has to be present, or the scan would refuse the line for a missing argument.
    // It need not be a good one, because the gate is checked before the value: "3" has no unit and
    // is no valid window for --stress-until-window, yet the message expected is that of the gate.
    if (spec.value_name != nullptr) {
      args.emplace_back("3");
    }
    auto result = parse(args);
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error().message,
              "the option --" + name + " is only accepted with -Z unstable-options");
  }
  EXPECT_GT(gated, 0U);
}

// One fault of each check, in the order the checks run. Of any two, the
// earlier one is told, whichever stands first on the command line.
TEST(ParseOptions, ChecksRunInAFixedOrderWhateverTheOrderOnTheLine) {
  // The order of the rows is itself the expectation: a row must be told in preference to every row
  // below it, so a new check has to be entered at its rank. No two rows of a table may use the
  // same option, because the pairs are joined into one command line and a repeated option would be
  // refused before any check runs. Rows such as "--shuffle-seed x" and "--stress-count 0" also
  // hold a bad value, which shows that the gate comes before the value.
  const std::vector<RefusedCase> without_feature = {
      {{"--force-run-in-process"},
       "the option --force-run-in-process is only accepted with -Z unstable-options"},
      {{"--exclude-should-panic"},
       "the option --exclude-should-panic is only accepted with -Z unstable-options"},
      {{"--fail-fast"}, "the option --fail-fast is only accepted with -Z unstable-options"},
      {{"--report-time"}, "the option --report-time is only accepted with -Z unstable-options"},
      {{"--ensure-time"}, "the option --ensure-time is only accepted with -Z unstable-options"},
      {{"--shuffle"}, "the option --shuffle is only accepted with -Z unstable-options"},
      {{"--shuffle-seed", "x"},
       "the option --shuffle-seed is only accepted with -Z unstable-options"},
      {{"--ignored", "--include-ignored"},
       "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--test-threads", "abc"},
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--color", "ALWAYS"}, "argument for --color must be auto, always, or never (was ALWAYS)"},
      {{"--format", "json"}, "the option --format json is only accepted with -Z unstable-options"},
      {{"--stress-count", "0"},
       "the option --stress-count is only accepted with -Z unstable-options"},
      {{"--report-html", "run.html"},
       "the option --report-html is only accepted with -Z unstable-options"},
  };
  // The same past the gates, with the feature on.
  const std::vector<RefusedCase> with_feature = {
      {{"--shuffle-seed", "x"},
       "argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
      {{"--include-ignored", "--ignored"},
       "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--test-threads", "0"}, "argument for --test-threads must not be 0"},
      {{"--color", "bad"}, "argument for --color must be auto, always, or never (was bad)"},
      {{"--format", "xml"}, "argument for --format must be pretty, terse, json or junit (was xml)"},
      {{"--stress-duration", "1.5"},
       "argument for --stress-duration must be a number > 0 (error: invalid digit found in "
       "string)"},
      {{"--stress-keep-going"},
       "the option --stress-keep-going needs --stress-count, --stress-duration or "
       "--stress-until-window"},
      {{"--report-html="}, "argument for --report-html must not be empty"},
  };
  // The loop goes over the addresses of the two tables, so that comparing the pointer tells which
  // one is in use and whether the feature has to be switched on in front of the pair.
  for (const auto* faults : {&without_feature, &with_feature}) {
    const std::vector<std::string> prefix = faults == &with_feature
                                                ? std::vector<std::string>{"-Zunstable-options"}
                                                : std::vector<std::string>{};
    for (std::size_t first = 0; first < faults->size(); ++first) {
      // Starting after `first` takes each pair once, with the higher-ranking fault always in
      // `first`. The 13 rows without the feature give 78 pairs and the 8 rows with it give 28;
      // tried in both orders, that makes 156 and 56 command lines.
      for (std::size_t later = first + 1; later < faults->size(); ++later) {
        const auto& a = (*faults)[first].args;
        const auto& b = (*faults)[later].args;
        // Swapping changes only the places on the command line. With "--color bad" as `a` and
        // "--format xml" as `b`, the arguments are "--color bad --format xml" and then "--format
        // xml --color bad", and both must be refused for the colour.
        for (const bool swapped : {false, true}) {
          std::vector<std::string> args = prefix;
          args.insert(args.end(), (swapped ? b : a).begin(), (swapped ? b : a).end());
          args.insert(args.end(), (swapped ? a : b).begin(), (swapped ? a : b).end());
          auto result = parse(args);
          ASSERT_FALSE(result.ok()) << testing::PrintToString(args);
          // The expected message comes from `first` in both orders, never from whichever fault
          // stands first in `args`.
          EXPECT_EQ(result.error().message, (*faults)[first].message)
              << testing::PrintToString(args);
        }
      }
    }
  }
  // The value of -Z decides whether the gates open, so it comes before them.
  expect_refused({
      {{"--report-time", "--test-threads", "0", "-Z", "unstable"},
       "unknown unstable feature 'unstable' (the only one is unstable-options)"},
  });
  // Pairs of faults as they come together on real command lines.
  expect_refused({
      {{"--format", "json", "--report-time"},
       "the option --report-time is only accepted with -Z unstable-options"},
      {{"--format", "xml", "--color", "bad"},
       "argument for --color must be auto, always, or never (was bad)"},
      {{"--color", "ALWAYS", "--test-threads", "abc"},
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
  });
}

// Covers the refusals of the stress options from all stages: the gate, the form of the numbers,
// options that exclude each other, options given twice, and options that only tune a stress run
// and are given without one.
TEST(ParseOptions, StressOptionsRefuseMalformedValuesAndMisuse) {
  const std::string kZ = "-Zunstable-options";
  // The first four rows leave out kZ, so the gate refuses them, and --stress-count is the one told
  // even when --stress-seed or --stress-keep-going is there too. With kZ the values are judged:
  // 18446744073709551616 is 2^64, one more than a 64-bit count can hold, and " 5" fails because a
  // leading blank is not skipped. The last rows show that a seed, --stress-keep-going and a replay
  // each need a count, a duration or a window beside them.
  const std::vector<RefusedCase> cases = {
      {{"--stress-count", "5"},
       "the option --stress-count is only accepted with -Z unstable-options"},
      {{"--stress-duration=5"},
       "the option --stress-duration is only accepted with -Z unstable-options"},
      {{"--stress-count", "5", "--stress-seed", "1"},
       "the option --stress-count is only accepted with -Z unstable-options"},
      {{"--stress-count", "5", "--stress-keep-going"},
       "the option --stress-count is only accepted with -Z unstable-options"},
      {{kZ, "--stress-count", "0"}, "argument for --stress-count must not be 0"},
      {{kZ, "--stress-count", "+0"}, "argument for --stress-count must not be 0"},
      {{kZ, "--stress-count", "-1"},
       "argument for --stress-count must be a number > 0 (error: invalid digit found in string)"},
      {{kZ, "--stress-count", "1e3"},
       "argument for --stress-count must be a number > 0 (error: invalid digit found in string)"},
      {{kZ, "--stress-count", " 5"},
       "argument for --stress-count must be a number > 0 (error: invalid digit found in string)"},
      {{kZ, "--stress-count="},
       "argument for --stress-count must be a number > 0 (error: cannot parse integer from "
       "empty string)"},
      {{kZ, "--stress-count", "18446744073709551616"},
       "argument for --stress-count must be a number > 0 (error: number too large to fit in "
       "target type)"},
      {{kZ, "--stress-count"}, "Argument to option 'stress-count' missing"},
      {{kZ, "--stress-duration", "0"}, "argument for --stress-duration must not be 0"},
      {{kZ, "--stress-duration", "1.5"},
       "argument for --stress-duration must be a number > 0 (error: invalid digit found in "
       "string)"},
      {{kZ, "--stress-duration", "60s"},
       "argument for --stress-duration must be a number > 0 (error: invalid digit found in "
       "string)"},
      {{kZ, "--stress-duration", "-1"},
       "argument for --stress-duration must be a number > 0 (error: invalid digit found in "
       "string)"},
      {{kZ, "--stress-duration="},
       "argument for --stress-duration must be a number > 0 (error: cannot parse integer from "
       "empty string)"},
      {{kZ, "--stress-duration", "99999999999999999999"},
       "argument for --stress-duration must be a number > 0 (error: number too large to fit in "
       "target type)"},
      {{kZ, "--stress-count", "3", "--stress-duration", "3"},
       "the options --stress-count and --stress-duration are mutually exclusive"},
      {{kZ, "--stress-duration", "3", "--stress-count", "3"},
       "the options --stress-count and --stress-duration are mutually exclusive"},
      {{kZ, "--stress-count", "3", "--stress-count", "3"},
       "Option 'stress-count' given more than once"},
      {{kZ, "--stress-count", "3", "--stress-seed", "1", "--stress-seed=1"},
       "Option 'stress-seed' given more than once"},
      {{kZ, "--stress-count", "3", "--stress-keep-going", "--stress-keep-going"},
       "Option 'stress-keep-going' given more than once"},
      {{kZ, "--stress-count", "3", "--stress-seed", "-1"},
       "argument for --stress-seed must be a number (error: invalid digit found in string)"},
      {{kZ, "--stress-count", "3", "--stress-seed", ""},
       "argument for --stress-seed must be a number (error: cannot parse integer from empty "
       "string)"},
      {{kZ, "--stress-count", "3", "--stress-seed", "18446744073709551616"},
       "argument for --stress-seed must be a number (error: number too large to fit in target "
       "type)"},
      {{kZ, "--stress-count", "3", "--stress-keep-going=yes"},
       "Option 'stress-keep-going' does not take an argument"},
      {{kZ, "--stress-seed", "1"},
       "the option --stress-seed needs --stress-count, --stress-duration or "
       "--stress-until-window"},
      {{kZ, "--stress-keep-going"},
       "the option --stress-keep-going needs --stress-count, --stress-duration or "
       "--stress-until-window"},
      {{kZ, "--stress-replay", "pause=1"},
       "the option --stress-replay needs --stress-count, --stress-duration or "
       "--stress-until-window"},
      {{kZ, "--stress-replay"}, "Argument to option 'stress-replay' missing"},
  };
  // An ASSERT in this loop ends the whole test at the first command line that is accepted, so the
  // cases after it are not tried in that run.
  for (const auto& c : cases) {
    auto result = parse(c.args);
    ASSERT_FALSE(result.ok()) << testing::PrintToString(c.args);
    EXPECT_EQ(result.error().message, c.message) << testing::PrintToString(c.args);
  }
}

TEST(ParseOptions, StressOptionsAcceptWellFormedValues) {
  // What one accepted command line must leave in Options. An empty optional here means that the
  // option must stay unset, which is not the same as zero: a seed of 0 is a seed like any other
  // and must arrive as 0.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::uint64_t> count;
    std::optional<std::uint64_t> duration;
    std::optional<std::uint64_t> seed;
    bool keep_going;
  };
  // The rows take the limits from the accepted side: 18446744073709551615 is 2^64 - 1, the largest
  // value that fits, for the count as well as for the seed. "+7" is read as 7, and -Z may stand
  // after the option that needs it.
  const std::vector<Case> cases = {
      {{"-Zunstable-options", "--stress-count", "200"}, 200, std::nullopt, std::nullopt, false},
      {{"--stress-count=+7", "-Z", "unstable-options"}, 7, std::nullopt, std::nullopt, false},
      {{"-Zunstable-options", "--stress-count", "18446744073709551615"},
       UINT64_MAX,
       std::nullopt,
       std::nullopt,
       false},
      {{"-Zunstable-options", "--stress-duration", "60", "--stress-keep-going"},
       std::nullopt,
       60,
       std::nullopt,
       true},
      {{"-Zunstable-options", "--stress-count", "1", "--stress-seed", "0"},
       1,
       std::nullopt,
       0,
       false},
      {{"-Zunstable-options", "--stress-count=1", "--stress-seed=18446744073709551615"},
       1,
       std::nullopt,
       UINT64_MAX,
       false},
  };
  for (const auto& c : cases) {
    auto result = parse(c.args);
    // The error is streamed only when the assertion fails, so it is not read from a result that
    // holds a value.
    ASSERT_TRUE(result.ok()) << testing::PrintToString(c.args) << ": " << result.error().message;
    const Options& o = result.value();
    EXPECT_TRUE(o.stress()) << testing::PrintToString(c.args);
    // Both sides are optionals, so this compares presence as well as value: an unset count equals
    // only an unset one, and a row that gives a duration also proves that no count was made up.
    EXPECT_EQ(o.stress_count, c.count) << testing::PrintToString(c.args);
    EXPECT_EQ(o.stress_duration_seconds, c.duration) << testing::PrintToString(c.args);
    EXPECT_EQ(o.stress_seed, c.seed) << testing::PrintToString(c.args);
    EXPECT_EQ(o.stress_keep_going, c.keep_going) << testing::PrintToString(c.args);
  }
  // With neither a count, a duration nor a window, stress() must be false; otherwise an ordinary
  // run would be taken for a stress run.
  auto plain = parse({});
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain.value().stress());
  // Help wins over a malformed stress option too.
  auto help = parse({"--stress-count", "0", "--stress-duration", "x", "-h"});
  ASSERT_TRUE(help.ok());
  EXPECT_TRUE(help.value().help);
}

// Filters may stand anywhere between the options and keep their order, so "abc" and "def" come out
// together although switches separate them. The arguments "s1", "3" and "never" are taken as
// values and must not turn up among the filters.
TEST(ParseOptions, ReadsFiltersAndSwitches) {
  auto result =
      parse({"abc", "--exact", "--skip", "s1", "--skip=s2", "def", "--list", "--include-ignored",
             "--test-threads", "3", "--nocapture", "--show-output", "--color", "never"});
  ASSERT_TRUE(result.ok()) << result.error().message;
  const Options& o = result.value();
  EXPECT_EQ(o.filters, (std::vector<std::string>{"abc", "def"}));
  EXPECT_TRUE(o.exact);
  EXPECT_EQ(o.skip, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_TRUE(o.list);
  // --include-ignored and --ignored share this one field, which is why giving both is refused
  // elsewhere instead of letting the later one win.
  EXPECT_EQ(o.ignored, IgnoredMode::include);
  EXPECT_EQ(o.test_threads, std::optional<std::size_t>(3));
  EXPECT_TRUE(o.no_capture);
  EXPECT_TRUE(o.show_output);
  EXPECT_EQ(o.color, ColorChoice::never);
  EXPECT_EQ(o.format, Format::pretty);
  EXPECT_FALSE(o.help);
}

TEST(ParseOptions, DefaultsWithoutArguments) {
  auto result = parse({});
  ASSERT_TRUE(result.ok());
  const Options& o = result.value();
  EXPECT_TRUE(o.filters.empty());
  EXPECT_FALSE(o.exact);
  EXPECT_FALSE(o.list);
  EXPECT_EQ(o.ignored, IgnoredMode::skip);
  // The count has to stay unset rather than get a default here, because resolve_settings turns to
  // the variable and then to the processors only when the option gave no number.
  EXPECT_FALSE(o.test_threads.has_value());
  EXPECT_FALSE(o.no_capture);
  EXPECT_EQ(o.format, Format::pretty);
  EXPECT_EQ(o.color, ColorChoice::automatic);
  EXPECT_FALSE(o.unstable);
}

// -q stands in for --format terse only when no --format is given.
TEST(ParseOptions, AnExplicitFormatWinsOverQuiet) {
  struct Case {
    std::vector<std::string> args;
    Format format;
  };
  // Each mix of -q and --format comes in both orders where order could matter, since "the last one
  // wins" would pass with only one of them. For "-q --format=pretty" and "--format pretty -q" the
  // answer is pretty both times. The json and junit rows carry the feature, without which those
  // formats are refused.
  const std::vector<Case> cases = {
      {{"-q"}, Format::terse},
      {{"--quiet"}, Format::terse},
      {{"--format", "terse"}, Format::terse},
      {{"-q", "--format=pretty"}, Format::pretty},
      {{"--format", "pretty", "-q"}, Format::pretty},
      {{"--format=pretty", "--quiet"}, Format::pretty},
      {{"--format", "terse", "-q"}, Format::terse},
      {{"--format", "json", "-Z", "unstable-options"}, Format::json},
      {{"-qZunstable-options", "--format", "json"}, Format::json},
      {{"-Zunstable-options", "--format", "junit", "--quiet"}, Format::junit},
  };
  for (const auto& c : cases) {
    auto result = parse(c.args);
    ASSERT_TRUE(result.ok()) << testing::PrintToString(c.args) << ": " << result.error().message;
    EXPECT_EQ(result.value().format, c.format) << testing::PrintToString(c.args);
  }
}

// The feature is named in the middle of the line and opens the switches before it as well as the
// one after it, which works because the gates are checked only once the whole line has been
// scanned.
TEST(ParseOptions, UnstableSwitchesWithTheFeatureEnabled) {
  auto result =
      parse({"--report-time", "--shuffle-seed", "42", "--fail-fast", "--exclude-should-panic",
             "--force-run-in-process", "-Z", "unstable-options", "--ensure-time"});
  ASSERT_TRUE(result.ok()) << result.error().message;
  const Options& o = result.value();
  EXPECT_TRUE(o.unstable);
  EXPECT_TRUE(o.report_time);
  EXPECT_TRUE(o.ensure_time);
  // The command line has no --shuffle: giving a seed is enough to turn shuffling on.
  EXPECT_TRUE(o.shuffle);
  EXPECT_EQ(o.shuffle_seed, std::optional<std::uint64_t>(42));
  EXPECT_TRUE(o.fail_fast);
  EXPECT_TRUE(o.exclude_should_panic);
  EXPECT_TRUE(o.force_run_in_process);
}

// A single "-" is a filter, not an empty group of short options. The "--" itself is dropped, and
// what follows is taken literally, so "--list" and "-q" land in the filters and must leave the
// list switch and the format at their defaults.
TEST(ParseOptions, DoubleDashAndLoneDashAreFilters) {
  auto result = parse({"-", "--", "--list", "-q"});
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value().filters, (std::vector<std::string>{"-", "--list", "-q"}));
  EXPECT_FALSE(result.value().list);
  EXPECT_EQ(result.value().format, Format::pretty);
}

// Help comes after the parse and before every check of a value or a gate.
TEST(ParseOptions, HelpWinsOverFaultsOfValuesAndGates) {
  // Each line is sound in form and, apart from the help option, may hold a fault that a later
  // check would refuse: a bad value, a closed gate, two options that exclude each other, or a seed
  // without a stress run. Help has to be given exactly once in each, since a second -h would be
  // refused as a repeated option before help is looked at.
  const std::vector<std::vector<std::string>> cases = {
      {"filter", "-h"},
      {"--help"},
      {"-h", "--format", "xml"},
      {"--format", "xml", "-h"},
      {"--report-time", "-h"},
      {"--format", "json", "--help"},
      {"--ignored", "--include-ignored", "-h"},
      {"--test-threads", "0", "-qh"},
      {"--color", "ALWAYS", "--test-threads", "abc", "-h"},
      {"-Z", "other", "-h"},
      {"--stress-count", "0", "--stress-duration", "x", "-h"},
      {"-Zunstable-options", "--stress-seed", "1", "--help"},
      {"-hq"},
      {"-qh"},
  };
  for (const auto& args : cases) {
    auto result = parse(args);
    ASSERT_TRUE(result.ok()) << testing::PrintToString(args) << ": " << result.error().message;
    EXPECT_TRUE(result.value().help) << testing::PrintToString(args);
  }
  // The shuffle variables are read with the checks, so help is not kept
  // from a bad one either.
  auto with_bad_seed =
      parse({"-Zunstable-options", "--list", "-h"}, {{"RACE_TEST_SHUFFLE_SEED", "abc"}});
  ASSERT_TRUE(with_bad_seed.ok()) << with_bad_seed.error().message;
  EXPECT_TRUE(with_bad_seed.value().help);
}

// An option that takes a value takes the next argument whatever it looks like, even with a leading
// dash. So "--skip -h" skips the cases that match "-h" and shows no help, and after "--" the same
// text is a filter.
TEST(ParseOptions, HelpAsAValueOrAfterDoubleDashIsNoHelp) {
  auto as_value = parse({"--skip", "-h"});
  ASSERT_TRUE(as_value.ok()) << as_value.error().message;
  EXPECT_FALSE(as_value.value().help);
  EXPECT_EQ(as_value.value().skip, (std::vector<std::string>{"-h"}));

  auto as_filter = parse({"--", "-h"});
  ASSERT_TRUE(as_filter.ok()) << as_filter.error().message;
  EXPECT_FALSE(as_filter.value().help);

  // Here "-h" becomes the value of --test-threads. No help was asked for, so the checks run, and
  // the value fails as a number at the character '-'.
  auto refused = parse({"--test-threads", "-h"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "argument for --test-threads must be a number > 0 (error: invalid digit found in "
            "string)");
}

TEST(ParseOptions, ShortOptionsCombineAndAValueTakesTheRestOfTheGroup) {
  struct Case {
    std::vector<std::string> args;
    Format format;
    bool unstable;
  };
  // In "-qZunstable-options" the scan takes q as a switch, then Z, which needs a value and gets
  // the rest of the group, "unstable-options". In "-qZ" nothing is left after Z, so the next
  // argument is taken instead. Both must end with the terse format and the feature on.
  const std::vector<Case> cases = {
      {{"-Zunstable-options"}, Format::pretty, true},
      {{"-qZunstable-options"}, Format::terse, true},
      {{"-qZ", "unstable-options"}, Format::terse, true},
      {{"-Z", "unstable-options", "-q"}, Format::terse, true},
  };
  for (const auto& c : cases) {
    auto result = parse(c.args);
    ASSERT_TRUE(result.ok()) << testing::PrintToString(c.args) << ": " << result.error().message;
    EXPECT_FALSE(result.value().help) << testing::PrintToString(c.args);
    EXPECT_EQ(result.value().format, c.format) << testing::PrintToString(c.args);
    EXPECT_EQ(result.value().unstable, c.unstable) << testing::PrintToString(c.args);
    // Proves that the separate "unstable-options" was used up as the value of Z; had it been left
    // over, it would have become a filter and quietly narrowed the run.
    EXPECT_TRUE(result.value().filters.empty()) << testing::PrintToString(c.args);
  }
}

// The accepted side of the plus sign: one in front of the digits changes nothing, so "+12" gives
// 12, in the separate form and after '=' alike. "++1" and a lone "+" are among the refused values
// above.
TEST(ParseOptions, ThreadCountMayCarryAPlusSign) {
  const std::vector<std::pair<std::vector<std::string>, std::size_t>> cases = {
      {{"--test-threads", "+1"}, 1},
      {{"--test-threads=+12"}, 12},
      {{"--test-threads", "7"}, 7},
  };
  for (const auto& [args, threads] : cases) {
    auto result = parse(args);
    ASSERT_TRUE(result.ok()) << testing::PrintToString(args) << ": " << result.error().message;
    EXPECT_EQ(result.value().test_threads, std::optional<std::size_t>(threads));
  }
}

// How a row is written on a command line: its long name, else its letter.
std::string spelling(const OptionSpec& spec) {
  // Reads the first character to tell whether there is a long name, so a row without one must hold
  // an empty string and not a null pointer. The row of Z comes out as "-Z", the row of format as
  // "--format".
  std::string out = *spec.long_name != '\0' ? "--" : "-";
  out += *spec.long_name != '\0' ? std::string(spec.long_name) : std::string(1, spec.short_name);
  return out;
}

// A value that each row with a value accepts.
std::string good_value(const OptionSpec& spec) {
  // Rows are picked by long name, except that of Z, which has none and is known by its letter.
  // Everything else gets "7", which serves as a number as well as plain text. A new row whose
  // value cannot be "7" needs a branch here, or the test that every row is accepted will fail for
  // it.
  const std::string_view name = spec.long_name;
  return name == "format"                ? "terse"
         : name == "color"               ? "never"
         : name == "stress-until-window" ? "20us"
         : name == "stress-shard"        ? "2/7"
         : spec.short_name == 'Z'        ? "unstable-options"
                                         : "7";
}

TEST(ParseOptions, OnlyTheRepeatableRowsMayBeGivenTwice) {
  // The refusal comes from the table: each row given twice, in its long
  // spelling and then, where it has one, in its short one.
  bool some_repeatable = false;
  // A row that may not be repeated is refused straight after the scan, so it needs no companion
  // options here: --stress-seed without a stress run is told as given twice, not as lacking a
  // count. A repeatable row has to get through all the later checks as well.
  for (const auto& spec : option_table()) {
    std::vector<std::string> args;
    // The row of Z is left without the prefix, so that it is given exactly twice by the loop below
    // and not a third time here.
    if (spec.short_name != 'Z') {
      args = {"-Z", "unstable-options"};
    }
    for (int time = 0; time < 2; ++time) {
      // The first round uses the long name and the second the letter, so the quiet row is tried as
      // "--quiet" and then "-q" and must still count as one option. A row with only one of the two
      // spellings is given twice in the same one.
      args.push_back(time == 1 && spec.short_name != '\0' ? std::string("-") + spec.short_name
                                                          : spelling(spec));
      if (spec.value_name != nullptr) {
        args.push_back(good_value(spec));
      }
    }
    auto result = parse(args);
    // The name as the messages tell it: the long one, or the letter when there is none. For
    // "--quiet" followed by "-q" the message must say 'quiet', although the letter was the
    // repetition.
    const std::string name =
        *spec.long_name != '\0' ? spec.long_name : std::string(1, spec.short_name);
    if (spec.repeatable) {
      some_repeatable = true;
      EXPECT_TRUE(result.ok()) << name << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result.ok()) << name;
      EXPECT_EQ(result.error().message, "Option '" + name + "' given more than once");
    }
  }
  // Makes sure that the branch for repeatable rows was taken at least once; otherwise a table that
  // allowed no repetition at all would pass.
  EXPECT_TRUE(some_repeatable);
  // Being accepted twice is not enough: all the values must be kept, in the order of the command
  // line, whether they came as a separate argument or after '='.
  auto skips = parse({"--skip", "a", "--skip=b", "--skip", "c"});
  ASSERT_TRUE(skips.ok()) << skips.error().message;
  EXPECT_EQ(skips.value().skip, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(HelpText, StartsWithUsageAndListsEveryOptionAndVariable) {
  const std::string help = help_text("prog");
  // rfind with position 0 can match only at the very start, so this tests for a prefix without
  // searching the rest of the text.
  EXPECT_EQ(help.rfind("Usage: prog [OPTIONS] [FILTERS...]\n", 0), 0U) << help;
  for (const auto& spec : option_table()) {
    std::string head = spelling(spec);
    if (spec.value_name != nullptr) {
      head += ' ';
      head += spec.value_name;
    }
    // The two blanks after the head mark the end of the option column. Without them "--shuffle"
    // would also be found inside "--shuffle-seed", and a row missing from the help could go
    // unnoticed.
    EXPECT_NE(help.find(head + "  "), std::string::npos) << head;
    EXPECT_NE(help.find(spec.help), std::string::npos) << spelling(spec);
    // Only a row with both spellings must be shown as a pair, letter first, as in "-q, --quiet".
    // For a row with just one of them the check of the head above is enough.
    if (spec.short_name != '\0' && *spec.long_name != '\0') {
      EXPECT_NE(help.find(std::string("-") + spec.short_name + ", --" + spec.long_name),
                std::string::npos)
          << spec.long_name;
    }
  }
  for (const auto& var : env_var_table()) {
    EXPECT_NE(help.find(var.name), std::string::npos) << var.name;
  }
  // options.h declares no constant for this variable, so its mention in the help is asked for by
  // its literal name, whatever the loop over the table has covered.
  EXPECT_NE(help.find("RACE_TEST_BACKTRACE"), std::string::npos);
}

// The build lists the runner's variables once (cmake/RunnerVariables.cmake)
// for everything that must run a program without them: the golden harness,
// the end-to-end rows, the status-line check. That list must be the
// runner's own, and every name must carry the prefix by which the shell
// scripts clear them.
TEST(EnvVarTable, IsTheListTheBuildClears) {
  std::set<std::string> listed;
  // The list must be names parted by single commas and without blanks, because the pieces are
  // compared with the table exactly as they are cut.
  std::string_view list = RACE_RUNNER_VARIABLES;
  while (!list.empty()) {
    // Cuts one name from the front in each round. For "A,B" the comma is at 1, "A" is stored and
    // two characters are removed; then no comma is found, substr takes all of "B", and the whole
    // rest is removed, which ends the loop. That last case needs its own branch: npos + 1 wraps
    // round to 0, nothing would be removed and the loop would never end.
    const std::size_t comma = list.find(',');
    listed.emplace(list.substr(0, comma));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
  }
  std::set<std::string> read;
  for (const auto& var : env_var_table()) {
    const std::string_view name = var.name;
    EXPECT_EQ(name.rfind("RACE_TEST_", 0), 0U) << name;
    read.emplace(name);
  }
  // A set keeps a repeated name only once, so a duplicate in the table shows as a set smaller than
  // the table. The comparison of the two sets below could not reveal it.
  EXPECT_EQ(read.size(), env_var_table().size()) << "a variable is in the table twice";
  // Equality works in both directions: it fails for a variable that the table has and the build
  // does not clear, and for one that the build clears but the table does not know.
  EXPECT_EQ(listed, read);
}

TEST(HelpText, EveryTableOptionIsAcceptedByTheParser) {
  // Parsing and help come from the same table: every row must parse.
  for (const auto& spec : option_table()) {
    std::vector<std::string> args;
    // The row of Z brings the feature with it. With the prefix as well, Z would be given twice and
    // the line refused.
    if (spec.short_name != 'Z') {
      args = {"-Z", "unstable-options"};
    }
    args.push_back(spelling(spec));
    if (spec.value_name != nullptr) {
      args.push_back(good_value(spec));
    }
    const std::string_view name = spec.long_name;
    // Each branch from here on adds what a row needs before the checks accept it. A new option
    // that depends on another one has to be added here, or it is refused for the missing companion
    // and not for anything in its own row.
    if (name == "stress-seed" || name == "stress-keep-going" || name == "stress-replay") {
      // These only tune stress mode, so they come with one of its options.
      args.insert(args.end(), {"--stress-count", "7"});
    }
    if (name == "stress-shard") {
      // A shard is a part of a seeded stress run.
      args.insert(args.end(), {"--stress-count", "7", "--stress-seed", "3"});
    }
    // With --stress-merge the free arguments name the reports to merge, so one is supplied.
    if (name == "stress-merge") {
      args.emplace_back("shard.json");
    }
    auto result = parse(args);
    EXPECT_TRUE(result.ok()) << spelling(spec) << ": "
                             << (result.ok() ? "" : result.error().message);
  }
}

TEST(ParseOptions, StressUntilWindowTakesADurationWithItsUnit) {
  using std::chrono::nanoseconds;
  // A text and the duration it must be read as, in nanoseconds, the unit in which Options holds
  // the window.
  struct Good {
    const char* value;
    nanoseconds window;
  };
  // Fractions must come out exact: 1.5 ms is 1,500,000 ns and 0.25 us is 250 ns. The bytes C2 B5
  // are the UTF-8 form of the micro sign, which is accepted as well as the letter u.
  const Good good[] = {{"20us", nanoseconds(20'000)},      {"1.5ms", nanoseconds(1'500'000)},
                       {"1s", nanoseconds(1'000'000'000)}, {"3\xC2\xB5s", nanoseconds(3'000)},
                       {"0.25us", nanoseconds(250)},       {"7ns", nanoseconds(7)}};
  for (const Good& g : good) {
    auto result = parse({"-Z", "unstable-options", "--stress-until-window", g.value});
    ASSERT_TRUE(result.ok()) << g.value << ": " << result.error().message;
    EXPECT_EQ(result.value().stress_until_window, g.window) << g.value;
    // The text is kept beside the duration exactly as it was typed, so "1.5ms" stays "1.5ms" and
    // is not rebuilt from 1,500,000 ns.
    EXPECT_EQ(result.value().stress_until_window_text, g.value);
    // The window alone is a stress run, bounded by nothing else.
    EXPECT_TRUE(result.value().stress());
    EXPECT_FALSE(result.value().stress_count || result.value().stress_duration_seconds);
  }
  // Refused are a number without a unit, zero in any form, a sign, a point without digits on both
  // sides, a blank, units that are not known, text after the unit, a unit without a number and the
  // empty string. Two are sound in form and refused for their size: "3601s", and
  // "9999999999999999us", which would be about 10^19 ns, more than a signed 64-bit count of
  // nanoseconds can hold.
  for (const char* bad : {"20", "0us", "0.0ms", "-1ms", "1.ms", ".5ms", "1 ms", "1min", "2h",
                          "5us5", "9999999999999999us", "3601s", "\xC2\xB5s", ""}) {
    auto result = parse({"-Z", "unstable-options", "--stress-until-window", bad});
    ASSERT_FALSE(result.ok()) << bad;
    // All these faults share one message, which shows the value through text::quoted. The test
    // calls the same function, so it does not fix how odd characters are quoted.
    EXPECT_EQ(result.error().message,
              "argument for --stress-until-window must be a duration > 0 with its unit, such as "
              "20us, 1.5ms or 1s (got " +
                  text::quoted(bad) + ")");
  }
  // A bound as well: the window and the count or duration together.
  auto bounded =
      parse({"-Z", "unstable-options", "--stress-until-window", "5us", "--stress-duration", "60"});
  // A window and a duration go together, unlike a count and a duration, which exclude each other:
  // the window says when the result is good enough, the duration when to stop trying.
  ASSERT_TRUE(bounded.ok());
  EXPECT_EQ(bounded.value().stress_duration_seconds, 60U);
  // Without -Z unstable-options it is refused as the other stress options are.
  EXPECT_FALSE(parse({"--stress-until-window", "5us"}).ok());
}

// Gives the tests of resolve_settings their Options through the real parser, with no variables
// set. It returns a value, so it cannot use ASSERT_TRUE, whose plain return would not compile
// here; after a refusal it records the failure and hands back default Options so that the caller
// can go on.
Options options_of(std::vector<std::string> args) {
  auto result = parse(std::move(args));
  EXPECT_TRUE(result.ok());
  return result.ok() ? result.value() : Options{};
}

TEST(ResolveSettings, ThreadCountFromOptionThenVariableThenProcessors) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::size_t processors;
    std::size_t threads;
    // Only the processors' count leaves the number to the run.
    bool given;
  };
  // The option wins over the variable, and the variable over the processors. In the fifth row the
  // variable holds "abc", yet that is no error, because the option has already settled the count.
  // A processor count of 0 becomes 1, so there is always a worker.
  const std::vector<Case> cases = {
      {{}, {}, 8, 8, false},
      {{}, {}, 0, 1, false},
      {{}, {{"RACE_TEST_THREADS", "3"}}, 8, 3, true},
      {{}, {{"RACE_TEST_THREADS", "+1"}}, 8, 1, true},
      {{"--test-threads", "2"}, {{"RACE_TEST_THREADS", "abc"}}, 8, 2, true},
      {{"--test-threads", "8"}, {}, 8, 8, true},
  };
  for (const auto& c : cases) {
    auto result = resolve_settings(options_of(c.args), env_of(c.env), c.processors, 0);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result.value().threads, c.threads) << testing::PrintToString(c.env);
    // The first and the last row both end with 8 threads; only this flag tells a number that was
    // asked for from one that the machine supplied.
    EXPECT_EQ(result.value().threads_given, c.given) << testing::PrintToString(c.env);
  }
}

TEST(ResolveSettings, BadThreadVariableIsAMainThreadFailureNamingIt) {
  // A variable that is set but empty is an error and does not fall back to the 4 processors, as an
  // unset one would. "1+" fails because the plus sign may only stand in front, and
  // 18446744073709551616 is 2^64, one more than a 64-bit size holds.
  for (const char* value : {"abc", "0", "", "-2", "+", "+0", "1+", "18446744073709551616"}) {
    auto result = resolve_settings(Options{}, env_of({{"RACE_TEST_THREADS", value}}), 4, 0);
    ASSERT_FALSE(result.ok()) << value;
    EXPECT_TRUE(result.error().main_thread_failure);
    // Unlike --test-threads, which tells zero, bad digits and overflow apart, the variable has one
    // message for all of them, with the raw value between backquotes.
    EXPECT_EQ(result.error().message,
              std::string("RACE_TEST_THREADS is `") + value + "`, should be a positive integer.");
  }
}

TEST(ResolveSettings, CaptureIsOffByOptionOrByAnyVariableValueButZero) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool capture;
  };
  // Only the exact value "0" leaves capture on; an empty value counts as set and turns it off. The
  // option cannot be undone by the variable: with --nocapture, "0" changes nothing. The rows also
  // show that --no-capture and --nocapture do the same.
  const std::vector<Case> cases = {
      {{}, {}, true},
      {{"--no-capture"}, {}, false},
      {{}, {{"RACE_TEST_NOCAPTURE", "0"}}, true},
      {{}, {{"RACE_TEST_NOCAPTURE", "1"}}, false},
      {{}, {{"RACE_TEST_NOCAPTURE", ""}}, false},
      {{"--nocapture"}, {{"RACE_TEST_NOCAPTURE", "0"}}, false},
  };
  for (const auto& c : cases) {
    auto result = resolve_settings(options_of(c.args), env_of(c.env), 1, 0);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().capture, c.capture) << testing::PrintToString(c.args);
  }
}

TEST(ResolveSettings, StackSizeDefaultsToTwoMebibytesIgnoresBadValuesAndRaisesSmallOnes) {
  struct Case {
    std::map<std::string, std::string> env;
    std::size_t stack;
  };
  // Text that is not a number is ignored and leaves the default of 2 * 1024 * 1024 = 2097152
  // bytes. A number is obeyed down to kStackFloor, 1048576: 1048577 stays as it is although it is
  // below the default, and 1048575 is raised by one. "0" is a number, so it ends at the floor and
  // not at the default.
  const std::vector<Case> cases = {
      {{}, 2097152},
      {{{"RACE_TEST_MIN_STACK", "8388608"}}, 8388608},
      {{{"RACE_TEST_MIN_STACK", "lots"}}, 2097152},
      {{{"RACE_TEST_MIN_STACK", "1048577"}}, 1048577},
      {{{"RACE_TEST_MIN_STACK", "1048576"}}, 1048576},
      {{{"RACE_TEST_MIN_STACK", "1048575"}}, 1048576},
      {{{"RACE_TEST_MIN_STACK", "16384"}}, 1048576},
      {{{"RACE_TEST_MIN_STACK", "0"}}, 1048576},
  };
  for (const auto& c : cases) {
    auto result = resolve_settings(Options{}, env_of(c.env), 1, 0);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().stack_size, c.stack);
  }
}

// The shuffle variables count only with -Z unstable-options, and are read
// with the options, where --shuffle-seed is checked.
TEST(ParseOptions, ShuffleFromOptionOrVariableWithTheFeature) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool shuffle;
    std::uint64_t seed;  // once resolved, with 77 for a shuffle without a seed
  };
  // A seed on the command line hides the variable completely, so "soon" beside "--shuffle-seed 9"
  // is no error. A seed variable alone turns shuffling on, as the option does, while
  // RACE_TEST_SHUFFLE does so for any value but "0". Without the feature both are ignored, even a
  // seed that is not a number.
  const std::vector<Case> cases = {
      {{"-Zunstable-options", "--shuffle-seed", "9"}, {{"RACE_TEST_SHUFFLE_SEED", "5"}}, true, 9},
      {{"-Zunstable-options", "--shuffle-seed", "9"},
       {{"RACE_TEST_SHUFFLE_SEED", "soon"}},
       true,
       9},
      {{"-Zunstable-options"}, {{"RACE_TEST_SHUFFLE_SEED", "5"}}, true, 5},
      {{"-Zunstable-options"}, {{"RACE_TEST_SHUFFLE_SEED", "+5"}}, true, 5},
      {{"-Zunstable-options"}, {{"RACE_TEST_SHUFFLE", "1"}}, true, 77},
      {{"-Zunstable-options"}, {{"RACE_TEST_SHUFFLE", ""}}, true, 77},
      {{"-Zunstable-options"}, {{"RACE_TEST_SHUFFLE", "0"}}, false, 77},
      {{"-Zunstable-options", "--shuffle"}, {}, true, 77},
      {{}, {{"RACE_TEST_SHUFFLE", "1"}, {"RACE_TEST_SHUFFLE_SEED", "5"}}, false, 77},
      {{"--list"}, {{"RACE_TEST_SHUFFLE_SEED", "soon"}}, false, 77},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args, c.env);
    ASSERT_TRUE(parsed.ok()) << testing::PrintToString(c.args) << ": " << parsed.error().message;
    // The parser has already put the shuffle variables into the Options; this step adds the
    // fallback seed of 77 where none was given. The seed is filled in even when shuffling is off,
    // which is why the rows without a shuffle expect 77 too.
    auto settings = resolve_settings(parsed.value(), env_of(c.env), 1, 77);
    ASSERT_TRUE(settings.ok()) << settings.error().message;
    EXPECT_EQ(settings.value().shuffle, c.shuffle) << testing::PrintToString(c.args);
    EXPECT_EQ(settings.value().shuffle_seed, c.seed) << testing::PrintToString(c.args);
  }
}

TEST(ParseOptions, BadShuffleSeedVariableIsAMainThreadFailureAtItsPlaceInTheChecks) {
  const std::map<std::string, std::string> bad = {{"RACE_TEST_SHUFFLE_SEED", "soon"}};
  // Apart from the first, each line also holds a fault of a later check: --ignored with
  // --include-ignored, a thread count of 0 with an unknown format, or a stress count of 0. The
  // variable must be told before any of them, since it is read straight after the gates and
  // --shuffle-seed.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-Zunstable-options", "--list"},
           {"-Zunstable-options", "--ignored", "--include-ignored"},
           {"--test-threads", "0", "--format", "xml", "-Zunstable-options"},
           {"-Zunstable-options", "--stress-count", "0"},
       }) {
    auto result = parse(args, bad);
    ASSERT_FALSE(result.ok()) << testing::PrintToString(args);
    EXPECT_TRUE(result.error().main_thread_failure) << testing::PrintToString(args);
    EXPECT_EQ(result.error().message, "RACE_TEST_SHUFFLE_SEED is `soon`, should be a number.");
  }
  // The checks before it still come first.
  expect_refused(
      {{{"--shuffle"}, "the option --shuffle is only accepted with -Z unstable-options"}});
  // Both seeds are bad here. The one on the command line is checked first and gives an ordinary
  // usage error, so the variable's main-thread failure must not show.
  auto option_first = parse({"-Zunstable-options", "--shuffle-seed", "x"}, bad);
  ASSERT_FALSE(option_first.ok());
  EXPECT_FALSE(option_first.error().main_thread_failure);
  EXPECT_EQ(option_first.error().message,
            "argument for --shuffle-seed must be a number (error: invalid digit found in string)");
}

// The table of limits is indexed by the kind of test: 0 takes the unit variable, 1 the integration
// one and 2 the doctest one. Each variable holds the warning limit and then the critical one, in
// milliseconds, parted by a comma.
TEST(ResolveSettings, TimeLimitsByKindWithOtherFollowingIntegration) {
  auto result = resolve_settings(options_of({"-Z", "unstable-options", "--report-time"}),
                                 env_of({{"RACE_TEST_TIME_UNIT", "1,2"},
                                         {"RACE_TEST_TIME_INTEGRATION", "30,40"},
                                         {"RACE_TEST_TIME_DOCTEST", "5,6"}}),
                                 1, 0);
  ASSERT_TRUE(result.ok()) << result.error().message;
  const RunSettings& s = result.value();
  EXPECT_EQ(s.time_limits[0].warn_ms, 1U);
  EXPECT_EQ(s.time_limits[0].critical_ms, 2U);
  EXPECT_EQ(s.time_limits[1].warn_ms, 30U);
  EXPECT_EQ(s.time_limits[1].critical_ms, 40U);
  EXPECT_EQ(s.time_limits[2].warn_ms, 5U);
  EXPECT_EQ(s.time_limits[2].critical_ms, 6U);
  // The last kind has no variable of its own and takes the integration limits, 30 and 40, not its
  // default of 500 and 1000.
  EXPECT_EQ(s.time_limits[3].warn_ms, 30U);
  EXPECT_EQ(s.time_limits[3].critical_ms, 40U);

  // Both numbers are required: "1" has no second one, "1," has an empty one, "a,2" does not start
  // with a number, and an empty variable counts as set and not as absent. Each is refused instead
  // of falling back to the defaults.
  for (const char* bad : {"1", "a,2", "1,", ""}) {
    auto refused = resolve_settings(options_of({"-Z", "unstable-options", "--ensure-time"}),
                                    env_of({{"RACE_TEST_TIME_UNIT", bad}}), 1, 0);
    ASSERT_FALSE(refused.ok()) << bad;
    // Only the name of the variable is looked for, so the rest of the message may be worded
    // freely.
    EXPECT_NE(refused.error().message.find("RACE_TEST_TIME_UNIT"), std::string::npos);
  }
}

}  // namespace
}  // namespace runner

namespace runner {
namespace {

TEST(ParseOptions, ReportHtmlTakesItsPathInEitherSpelling) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-Z", "unstable-options", "--report-html", "out/run.html"},
        std::vector<std::string>{"--report-html=out/run.html", "-Zunstable-options"}}) {
    // Calls the parser without a lookup, which leaves `env` an empty function. The feature is on,
    // so this also covers the point where the shuffle variables would be read: the parser must
    // treat them as not set and not call the empty function.
    auto result = parse_options(args);
    ASSERT_TRUE(result.ok()) << testing::PrintToString(args);
    EXPECT_EQ(result.value().report_html, "out/run.html");
  }
  // The vector is a temporary that is gone after this statement. The result stays valid because
  // Options holds strings of its own and not views into the arguments.
  auto plain = parse_options(std::vector<std::string>{"-Z", "unstable-options"});
  ASSERT_TRUE(plain.ok());
  // This tests whether a path is present, not whether it is empty: without the option the field
  // must stay unset, so that no page is asked for.
  EXPECT_FALSE(plain.value().report_html);
}

}  // namespace
}  // namespace runner
