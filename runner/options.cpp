// Command-line parsing and --help, both driven by the one option table, and
// the environment's contribution to a run.
#include "runner/options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "text/quoted.h"
#include "text/utf8.h"

namespace runner {
namespace {

// Each row gives an option's long name, its letter, the name of its value (null for a switch), its
// help text, and whether it is unstable and whether it may be repeated. A row's position is also
// its index in Scanned::values, and it sets the order of the help text and of the duplicate check.
// scan() fills those slots, parse_options() answers help from them, and check() turns the rest
// into Options, which resolve_settings() later combines with the environment. check() looks rows
// up by literal names, so renaming a row means changing the matching name there too.
constexpr std::array kOptions{
    OptionSpec{"include-ignored", '\0', nullptr, "Run ignored and not ignored tests", false, false},
    OptionSpec{"ignored", '\0', nullptr, "Run only ignored tests", false, false},
    OptionSpec{"exact", '\0', nullptr, "Select tests whose names equal a filter, not contain it",
               false, false},
    OptionSpec{"skip", '\0', "FILTER", "Leave out tests whose names contain FILTER", false, true},
    OptionSpec{"list", '\0', nullptr, "List the selected tests instead of running them", false,
               false},
    OptionSpec{"test-threads", '\0', "N", "Number of tests run at the same time (N > 0)", false,
               false},
    OptionSpec{"no-capture", '\0', nullptr,
               "Let tests print straight to the console instead of capturing their output", false,
               false},
    OptionSpec{"nocapture", '\0', nullptr, "Same as --no-capture", false, false},
    OptionSpec{"show-output", '\0', nullptr, "Show the captured output of passing tests too", false,
               false},
    OptionSpec{"format", '\0', "pretty|terse|json|junit",
               "Report form: one line per test (default), one character per passing or ignored "
               "test and a line per failed one, JSON lines or JUnit XML (json and junit need "
               "-Z unstable-options)",
               false, false},
    OptionSpec{"quiet", 'q', nullptr, "Same as --format terse", false, false},
    OptionSpec{"color", '\0', "auto|always|never",
               "Colour the result words: auto (on a terminal, the default), always or never", false,
               false},
    OptionSpec{"report-time", '\0', nullptr,
               "Show each test's run time; slow ones are coloured by the time limits", true, false},
    OptionSpec{"ensure-time", '\0', nullptr,
               "Fail tests that run longer than their critical time limit (implies --report-time)",
               true, false},
    OptionSpec{"shuffle", '\0', nullptr, "Run the tests in random order", true, false},
    OptionSpec{"shuffle-seed", '\0', "SEED",
               "Run the tests in the random order given by SEED (implies --shuffle)", true, false},
    OptionSpec{"fail-fast", '\0', nullptr, "Start no further test after the first failure", true,
               false},
    OptionSpec{"exclude-should-panic", '\0', nullptr, "Leave out the tests that pass by failing",
               true, false},
    OptionSpec{"force-run-in-process", '\0', nullptr,
               "Accepted for compatibility; tests always run in this process", true, false},
    OptionSpec{"stress-count", '\0', "N",
               "Stress mode: run each test N times (N > 0), as trials run at the same time", true,
               false},
    OptionSpec{"stress-duration", '\0', "SECONDS",
               "Stress mode: start new trials of each test until SECONDS (> 0) have passed", true,
               false},
    OptionSpec{"stress-seed", '\0', "SEED",
               "Seed from which each trial's own seed is derived (default: random); the same "
               "seed gives every trial number the same seed again",
               true, false},
    OptionSpec{"stress-keep-going", '\0', nullptr,
               "Run every trial even after one failed (default: start no more trials then)", true,
               false},
    OptionSpec{"stress-replay", '\0', "SCHEDULE",
               "Run every trial with SCHEDULE, as a failed trial's report names it, instead of "
               "drawing one; the summary counts how many failed",
               true, false},
    OptionSpec{"stress-until-window", '\0', "WINDOW",
               "Stress mode: run trials until the program rules out every window of WINDOW or "
               "more (20us, 1.5ms, 1s), within --stress-count or --stress-duration if given",
               true, false},
    OptionSpec{"stress-shard", '\0', "I/N",
               "Run shard I of N of the run's trials: N jobs with the same command line and "
               "--stress-seed draw disjoint trial seeds (default: from CI_NODE_INDEX/CI_NODE_TOTAL "
               "or BUILDKITE_PARALLEL_JOB/BUILDKITE_PARALLEL_JOB_COUNT when set)",
               true, false},
    OptionSpec{"stress-merge", '\0', nullptr,
               "Merge the shards' json reports given as the free arguments into one summary and "
               "verdict (and with --report-html one page) instead of running tests",
               true, false},
    OptionSpec{"report-html", '\0', "PATH",
               "Also write the run as one self-contained HTML page to PATH: created before the "
               "first test runs, written when the run ends, also when it is interrupted",
               true, false},
    OptionSpec{"", 'Z', "FEATURE", "Enable an unstable feature; the only one is unstable-options",
               false, false},
    OptionSpec{"help", 'h', nullptr, "Show this text", false, false},
};

// These rows only describe the variables for the help text and env_var_table(). Adding one makes
// nothing read it, since check() and resolve_settings() ask for variables by their own constants.
// The defaults quoted here are plain text, so a change to kStackFloor or to the default limits
// needs a matching edit.
constexpr std::array kEnvVars{
    EnvVarSpec{kThreadsVar,
               "Number of tests run at the same time when --test-threads is not "
               "given (a positive integer; default: the number of logical "
               "processors)"},
    EnvVarSpec{kNoCaptureVar, "Any value other than 0 has the effect of --no-capture"},
    EnvVarSpec{kMinStackVar,
               "Stack size in bytes of the thread that runs a test (default "
               "2097152; smaller than 1048576 counts as 1048576); values that "
               "are not a byte count are ignored"},
    EnvVarSpec{"RACE_TEST_BACKTRACE",
               "Set: a failure report is followed by a stack trace instead of the note"},
    EnvVarSpec{kShuffleVar,
               "With -Z unstable-options, any value other than 0 has the effect "
               "of --shuffle"},
    EnvVarSpec{kShuffleSeedVar, "With -Z unstable-options, the seed of --shuffle-seed"},
    EnvVarSpec{kTimeUnitVar,
               "<warn_ms>,<critical_ms>: time limits of unit tests for "
               "--report-time and --ensure-time (default 50,100)"},
    EnvVarSpec{kTimeIntegrationVar,
               "The same for integration tests and tests of other kinds "
               "(default 500,1000)"},
    EnvVarSpec{kTimeDoctestVar, "The same for documentation examples (default 500,1000)"},
};

// Matches the whole name, so an abbreviation such as --ign finds nothing. Null means no such row,
// and scan() turns that into a usage error.
const OptionSpec* find_long(std::string_view name) {
  for (const auto& spec : kOptions) {
    // A row without a long name has none to match, not an empty one.
    if (*spec.long_name != '\0' && name == spec.long_name) {
      // The loop binds by reference, so this is the address of the row inside kOptions. record()
      // and Scanned::of() subtract kOptions.data() from it to get the row's index, which a pointer
      // to a copy would break.
      return &spec;
    }
  }
  return nullptr;
}

const OptionSpec* find_short(char name) {
  for (const auto& spec : kOptions) {
    // The first test keeps a NUL character in the argument from matching the rows that have no
    // letter.
    if (spec.short_name != '\0' && spec.short_name == name) {
      return &spec;
    }
  }
  return nullptr;
}

// The name that messages give an option: its long name, else its letter.
std::string name_of(const OptionSpec& spec) {
  // The row of -Z has no long name, so giving it twice is reported as option 'Z'.
  return *spec.long_name != '\0' ? std::string(spec.long_name) : std::string(1, spec.short_name);
}

// Parses a plain decimal count, which may carry a '+' ("+1"); the error
// texts say what was wrong with it.
platform::Result<std::uint64_t, std::string> parse_count(std::string_view text) {
  // Reported apart from a bad digit, because the loop below would accept an empty text as 0.
  if (text.empty()) {
    return std::string("cannot parse integer from empty string");
  }
  // One sign at most is dropped. A lone "+" keeps its sign and "++1" keeps its second one, so both
  // fail as an invalid digit, as does any '-'.
  if (text.front() == '+' && text.size() > 1) {
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::string("invalid digit found in string");
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so that value * 10 + digit cannot wrap. The maximum is
    // 18446744073709551615: with value at 1844674407370955161, digit 5 gives a bound equal to
    // value and passes, while digit 6 gives a bound one lower and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::string("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

// Sets only the message. The error for a malformed kShuffleSeedVar in check() also sets the second
// member, so it is built there directly.
UsageError usage(std::string message) { return UsageError{std::move(message)}; }

// The character that starts `text` (not empty), or the ill-formed subpart
// that stands there, so that a message naming one character of a group
// names all of it.
std::string_view first_character(std::string_view text) {
  // Options are matched byte by byte, but a letter outside ASCII takes several bytes in UTF-8. For
  // "-é" the lookup fails on the first of two bytes, and this returns both, so the message does
  // not show half a character.
  const auto decoded = text::next_code_point(text);
  return text.substr(0, decoded ? decoded->second : text::maximal_subpart_length(text));
}

// What the scan of a command line found: each row's values in the order
// given (an empty text for each use of a switch), and the free arguments.
struct Scanned {
  // Indexed by a row's position in kOptions, and sized from it, so a new row gets its slot without
  // further change.
  std::array<std::vector<std::string>, kOptions.size()> values;
  std::vector<std::string> filters;

  // The values of the row that messages call `name`.
  [[nodiscard]] const std::vector<std::string>& of(std::string_view name) const {
    // A one-character name is looked up as a letter, which is how check() reaches "Z", a row
    // without a long name. The name must be in the table: a null result here would make the index
    // below meaningless.
    const OptionSpec* spec = name.size() == 1 ? find_short(name[0]) : find_long(name);
    return values[static_cast<std::size_t>(spec - kOptions.data())];
  }
  // Counts uses, not content: a switch is stored as an empty text, and so is the value of
  // "--skip=".
  [[nodiscard]] bool has(std::string_view name) const { return !of(name).empty(); }
  // The value of a row given at most once (the scan refused more); null
  // when it was not given.
  [[nodiscard]] const std::string* value(std::string_view name) const {
    const auto& given = of(name);
    // The pointer refers into this object, so it is valid only while the Scanned lives and its
    // values are not changed.
    return given.empty() ? nullptr : &given.front();
  }
};

// Stage 1: only the form of the command line. Nothing here looks at a
// value, so that a command line that does not parse is refused before help.
platform::Result<Scanned, UsageError> scan(std::span<const std::string> args) {
  Scanned out;
  // Needs a reference to the row in kOptions itself, because the row's address gives the index.
  const auto record = [&out](const OptionSpec& spec, std::string value) {
    out.values[static_cast<std::size_t>(&spec - kOptions.data())].push_back(std::move(value));
  };
  bool only_filters = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Free arguments may stand between options. An empty argument and a lone "-" count as free
    // too, and the size test also ensures that arg[1] exists below.
    if (only_filters || arg.size() < 2 || arg[0] != '-') {
      out.filters.push_back(arg);
      continue;
    }
    // Only the first "--" is dropped. After it the test above takes everything, so in "-- --list
    // --" both later arguments become filters.
    if (arg == "--") {
      only_filters = true;
      continue;
    }
    if (arg[1] == '-') {
      std::string_view name = std::string_view(arg).substr(2);
      std::optional<std::string> attached;
      // Splits at the first '=', so "--skip=a=b" gives the value "a=b". "--skip=" attaches an
      // empty value, which the optional keeps apart from no value at all.
      if (const auto eq = name.find('='); eq != std::string_view::npos) {
        attached = std::string(name.substr(eq + 1));
        name = name.substr(0, eq);
      }
      const OptionSpec* spec = find_long(name);
      if (spec == nullptr) {
        // The name was already cut at '=', so "--foo=1" is reported as 'foo'.
        return usage("Unrecognized option: '" + std::string(name) + "'");
      }
      if (spec->value_name == nullptr) {
        if (attached) {
          return usage("Option '" + std::string(name) + "' does not take an argument");
        }
        record(*spec, "");
      } else if (attached) {
        record(*spec, std::move(*attached));
      } else if (i + 1 < args.size()) {
        // Takes the next argument as it stands, even if it looks like an option: "--skip --list"
        // leaves out tests whose names contain "--list" and does not list. The increment keeps the
        // loop from reading that argument again.
        record(*spec, args[++i]);
      } else {
        return usage("Argument to option '" + std::string(name) + "' missing");
      }
      continue;
    }
    // A group of short options.
    for (std::size_t pos = 1; pos < arg.size();) {
      // A group may mix switches with one option that takes a value, which then ends the group:
      // "-qZ unstable-options" records q and then Z.
      const OptionSpec* spec = find_short(arg[pos]);
      if (spec == nullptr) {
        return usage("Unrecognized option: '" +
                     std::string(first_character(std::string_view(arg).substr(pos))) + "'");
      }
      // Steps past the letter before looking for its value, so that pos is where an attached value
      // would start.
      const char letter = arg[pos++];
      if (spec->value_name == nullptr) {
        record(*spec, "");
        continue;
      }
      // Whatever follows the letter is its value, as in "-Zunstable-options". Unlike in the long
      // form, an '=' is not a separator here and stays in the value.
      if (pos < arg.size()) {
        record(*spec, arg.substr(pos));
      } else if (i + 1 < args.size()) {
        record(*spec, args[++i]);
      } else {
        return usage("Argument to option '" + std::string(1, letter) + "' missing");
      }
      // The value used up the rest of this argument, or the next one, so no letters are left to
      // read.
      break;
    }
  }
  // Runs after the whole line was read, so an unknown option or a missing value is told before a
  // duplicate wherever they stand. Of several duplicates, the one earliest in the table is named.
  for (std::size_t row = 0; row < kOptions.size(); ++row) {
    if (out.values[row].size() > 1 && !kOptions[row].repeatable) {
      return usage("Option '" + name_of(kOptions[row]) + "' given more than once");
    }
  }
  return out;
}

// check()'s reading of the scan, which gates each row by the table's
// `unstable` column: a row marked so, given without -Z unstable-options, is
// refused by name where check() reads it. Of several such rows the one that
// check() reads first is told, whatever their order on the line.
class GatedScan {
 public:
  GatedScan(const Scanned& scanned, bool unstable) : scanned_(scanned), unstable_(unstable) {}

  // Whether the switch `name` was given.
  [[nodiscard]] platform::Result<bool, UsageError> given(std::string_view name) const {
    if (auto refused = gate(name)) {
      return *std::move(refused);
    }
    return scanned_.has(name);
  }
  // The value of the row `name`; null when it was not given.
  [[nodiscard]] platform::Result<const std::string*, UsageError> value(
      std::string_view name) const {
    if (auto refused = gate(name)) {
      return *std::move(refused);
    }
    return scanned_.value(name);
  }

 private:
  // Looks up long names only, so it must not be asked for "Z". A row that was not given passes
  // even when it is unstable, which lets check() ask for every unstable row without testing for -Z
  // first.
  [[nodiscard]] std::optional<UsageError> gate(std::string_view name) const {
    const OptionSpec* spec = find_long(name);
    if (spec->unstable && !unstable_ && scanned_.has(name)) {
      return usage("the option --" + std::string(name) +
                   " is only accepted with -Z unstable-options");
    }
    return std::nullopt;
  }

  // Held by reference: the Scanned must outlive this object and the pointers that value() returns.
  const Scanned& scanned_;
  bool unstable_;
};

// "argument for --<name> must be a number > 0 (...)" or "... must not be 0".
platform::Result<std::uint64_t, UsageError> positive_count(std::string_view name,
                                                           const std::string& value) {
  auto count = parse_count(value);
  // Zero parses well and is refused separately below, so its message does not carry a parse error.
  if (!count) {
    return usage("argument for --" + std::string(name) +
                 " must be a number > 0 (error: " + count.error() + ")");
  }
  if (count.value() == 0) {
    return usage("argument for --" + std::string(name) + " must not be 0");
  }
  return count.value();
}

// Differs from positive_count() in that 0 is a valid seed.
platform::Result<std::uint64_t, UsageError> seed_value(std::string_view name,
                                                       const std::string& value) {
  auto seed = parse_count(value);
  if (!seed) {
    return usage("argument for --" + std::string(name) +
                 " must be a number (error: " + seed.error() + ")");
  }
  return seed.value();
}

// A window as --stress-until-window takes it: a number with an optional
// fraction, then its unit (ns, us, µs, ms or s); more than 0 and at most an
// hour.
platform::Result<std::chrono::nanoseconds, UsageError> window_value(std::string_view name,
                                                                    const std::string& value) {
  // One message covers every fault of form or range. It captures by reference, so it must not
  // outlive this call.
  const auto refuse = [&] {
    return usage("argument for --" + std::string(name) +
                 " must be a duration > 0 with its unit, such as 20us, 1.5ms or 1s (got " +
                 text::quoted(value) + ")");
  };
  std::size_t digits = 0;
  while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') {
    ++digits;
  }
  std::size_t end = digits;
  std::size_t fraction_digits = 0;
  if (end < value.size() && value[end] == '.') {
    ++end;
    while (end < value.size() && value[end] >= '0' && value[end] <= '9') {
      ++end;
      ++fraction_digits;
    }
  }
  // Refuses ".5s" (no whole digits) and "1.s" (a point without a fraction). With at most 15 digits
  // in all, the mantissa stays below 10^15 and the scale at or below 10^14, so both fit in 64
  // bits.
  if (digits == 0 || (end > digits && fraction_digits == 0) || digits + fraction_digits > 15) {
    return refuse();
  }
  struct Unit {
    std::string_view name;
    std::int64_t nanoseconds;
  };
  // The third name is "µs" with the micro sign U+00B5 in UTF-8. Names are compared with the whole
  // rest of the text, so "20", "20 us" and "20usx" match none and are refused.
  constexpr Unit kUnits[] = {
      {"ns", 1}, {"us", 1'000}, {"\xC2\xB5s", 1'000}, {"ms", 1'000'000}, {"s", 1'000'000'000}};
  const std::string_view unit = std::string_view(value).substr(end);
  for (const Unit& u : kUnits) {
    if (unit != u.name) {
      continue;
    }
    // Whole digits and fraction as one integer, scaled down by the fraction.
    std::int64_t mantissa = 0;
    // For "1.5ms" the mantissa becomes 15 and the scale 10, so the result is 15 * 1000000 / 10 =
    // 1500000 ns.
    for (const char c : value.substr(0, end)) {
      if (c != '.') {
        mantissa = mantissa * 10 + (c - '0');
      }
    }
    std::int64_t scale = 1;
    for (std::size_t i = 0; i < fraction_digits; ++i) {
      scale *= 10;
    }
    // Worked out in floating point because the product can exceed 64 bits: 999999999999999 with
    // the unit s is about 10^24 ns. The range test must come before the cast to an integer for the
    // same reason.
    const long double ns = static_cast<long double>(mantissa) * u.nanoseconds / scale;
    // Refuses "0us" and "0.5ns" as below one nanosecond. "3600s" is exactly the upper limit and is
    // accepted.
    if (ns < 1.0L || ns > 3'600'000'000'000.0L) {
      return refuse();
    }
    // Drops any fraction of a nanosecond, so "1.5ns" becomes 1 ns.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
  }
  return refuse();
}

// Stage 3: the values and the gates, in the harness's order, so that of
// several faults the same one is told whatever their order on the line.
platform::Result<Options, UsageError> check(const Scanned& scanned, const EnvLookup& env) {
  Options out;
  // The rows read here are marked stable in the table, so they are taken straight from the scan. A
  // row that becomes unstable must be read through GatedScan instead, or its mark would have no
  // effect.
  out.filters = scanned.filters;
  out.exact = scanned.has("exact");
  out.skip = scanned.of("skip");
  out.list = scanned.has("list");
  out.no_capture = scanned.has("no-capture") || scanned.has("nocapture");
  out.show_output = scanned.has("show-output");

  // Whether the gates open depends on -Z, so its value is checked first.
  if (const std::string* feature = scanned.value("Z")) {
    if (*feature != "unstable-options") {
      return usage("unknown unstable feature '" + *feature +
                   "' (the only one is unstable-options)");
    }
    out.unstable = true;
  }

  // Copies the flag, so it has to be built after -Z was evaluated.
  const GatedScan gated(scanned, out.unstable);
  // The order of this list decides which unstable switch is named first when several are given
  // without -Z.
  for (const auto& [name, field] :
       {std::pair{"force-run-in-process", &Options::force_run_in_process},
        std::pair{"exclude-should-panic", &Options::exclude_should_panic},
        std::pair{"fail-fast", &Options::fail_fast},
        std::pair{"report-time", &Options::report_time},
        std::pair{"ensure-time", &Options::ensure_time}, std::pair{"shuffle", &Options::shuffle}}) {
    auto given = gated.given(name);
    if (!given) {
      return std::move(given).error();
    }
    out.*field = given.value();
  }
  // Must follow the loop, which assigns report_time from its own switch and would overwrite the
  // implied value.
  out.report_time = out.report_time || out.ensure_time;
  auto shuffle_seed = gated.value("shuffle-seed");
  if (!shuffle_seed) {
    return std::move(shuffle_seed).error();
  }
  if (const std::string* value = shuffle_seed.value()) {
    auto seed = seed_value("shuffle-seed", *value);
    if (!seed) {
      return std::move(seed).error();
    }
    out.shuffle_seed = seed.value();
    out.shuffle = true;
  }
  // The shuffle variables are ignored without -Z, where the matching options would be refused. An
  // empty env is allowed here and skips the lookup.
  if (out.unstable && env) {
    // An empty value differs from "0" and so turns shuffling on.
    if (auto value = env(kShuffleVar); value && *value != "0") {
      out.shuffle = true;
    }
    // A seed from the command line wins, and the variable is then not read at all, so a malformed
    // one does no harm.
    if (!out.shuffle_seed) {
      if (auto value = env(kShuffleSeedVar)) {
        auto seed = parse_count(*value);
        if (!seed) {
          return UsageError{
              std::string(kShuffleSeedVar) + " is `" + *value + "`, should be a number.", true};
        }
        out.shuffle_seed = seed.value();
        out.shuffle = true;
      }
    }
  }

  const bool only_ignored = scanned.has("ignored");
  const bool include_ignored = scanned.has("include-ignored");
  if (only_ignored && include_ignored) {
    return usage("the options --include-ignored and --ignored are mutually exclusive");
  }
  out.ignored = only_ignored      ? IgnoredMode::only
                : include_ignored ? IgnoredMode::include
                                  : IgnoredMode::skip;

  if (const std::string* value = scanned.value("test-threads")) {
    auto count = positive_count("test-threads", *value);
    if (!count) {
      return std::move(count).error();
    }
    // Matters where size_t is narrower than 64 bits: the cast below would cut the number off,
    // possibly to 0. The message is the one that parse_count()'s own overflow leads to.
    if (count.value() > std::numeric_limits<std::size_t>::max()) {
      return usage(
          "argument for --test-threads must be a number > 0 (error: number too large to fit in "
          "target type)");
    }
    out.test_threads = static_cast<std::size_t>(count.value());
  }

  if (const std::string* value = scanned.value("color")) {
    if (*value == "auto") {
      out.color = ColorChoice::automatic;
    } else if (*value == "always") {
      out.color = ColorChoice::always;
    } else if (*value == "never") {
      out.color = ColorChoice::never;
    } else {
      return usage("argument for --color must be auto, always, or never (was " + *value + ")");
    }
  }

  // An explicit --format is what the user asked for; -q only stands in for
  // it when there is none.
  if (const std::string* value = scanned.value("format")) {
    if (*value == "pretty") {
      out.format = Format::pretty;
    } else if (*value == "terse") {
      out.format = Format::terse;
    } else if (*value == "json" || *value == "junit") {
      // The table marks a whole row, and --format itself is stable, so the gate for these two
      // values has to be here.
      if (!out.unstable) {
        return usage("the option --format " + *value +
                     " is only accepted with -Z unstable-options");
      }
      out.format = *value == "json" ? Format::json : Format::junit;
    } else {
      return usage("argument for --format must be pretty, terse, json or junit (was " + *value +
                   ")");
    }
  } else if (scanned.has("quiet")) {
    out.format = Format::terse;
  }

  // Both values are checked before the two are compared, so "--stress-count 0 --stress-duration 5"
  // is refused for the 0 and not for the combination.
  for (const char* name : {"stress-count", "stress-duration"}) {
    auto given = gated.value(name);
    if (!given) {
      return std::move(given).error();
    }
    if (const std::string* value = given.value()) {
      auto count = positive_count(name, *value);
      if (!count) {
        return std::move(count).error();
      }
      (std::string_view(name) == "stress-count" ? out.stress_count : out.stress_duration_seconds) =
          count.value();
    }
  }
  if (out.stress_count && out.stress_duration_seconds) {
    return usage("the options --stress-count and --stress-duration are mutually exclusive");
  }
  auto stress_seed = gated.value("stress-seed");
  if (!stress_seed) {
    return std::move(stress_seed).error();
  }
  if (const std::string* value = stress_seed.value()) {
    auto seed = seed_value("stress-seed", *value);
    if (!seed) {
      return std::move(seed).error();
    }
    out.stress_seed = seed.value();
  }
  auto keep_going = gated.given("stress-keep-going");
  if (!keep_going) {
    return std::move(keep_going).error();
  }
  out.stress_keep_going = keep_going.value();
  auto replay = gated.value("stress-replay");
  if (!replay) {
    return std::move(replay).error();
  }
  if (const std::string* value = replay.value()) {
    // Stored as given; the form of the schedule is not checked at this point.
    out.stress_replay = *value;
  }
  auto until_window = gated.value("stress-until-window");
  if (!until_window) {
    return std::move(until_window).error();
  }
  if (const std::string* value = until_window.value()) {
    auto window = window_value("stress-until-window", *value);
    if (!window) {
      return std::move(window).error();
    }
    out.stress_until_window = window.value();
    out.stress_until_window_text = *value;
  }
  auto shard = gated.value("stress-shard");
  if (!shard) {
    return std::move(shard).error();
  }
  if (const std::string* value = shard.value()) {
    auto parsed = parse_shard(*value);
    if (!parsed) {
      return usage("argument for --stress-shard must be I/N (was " + *value +
                   "): " + parsed.error());
    }
    out.stress_shard = parsed.value();
  }
  // These options only modify a stress run, so without one they are refused rather than ignored.
  // When several are given, the message names the first in the order below: "--stress-shard 1/4
  // --stress-seed 7" alone names --stress-seed.
  if (!out.stress() &&
      (out.stress_seed || out.stress_keep_going || out.stress_replay || out.stress_shard)) {
    return usage(std::string("the option ") +
                 (out.stress_seed         ? "--stress-seed"
                  : out.stress_keep_going ? "--stress-keep-going"
                  : out.stress_replay     ? "--stress-replay"
                                          : "--stress-shard") +
                 " needs --stress-count, --stress-duration or --stress-until-window");
  }
  // An explicit --stress-shard wins over the CI variables, and a run without stress mode does not
  // consult them. This has to come before the seed test below, so that a shard taken from CI must
  // have a seed too.
  if (out.stress() && !out.stress_shard && env) {
    auto from_ci = shard_from_ci(env);
    if (!from_ci) {
      return usage(from_ci.error());
    }
    out.stress_shard = from_ci.value();
  }
  // Shards of one run share its seed; a random one would differ per job.
  if (out.stress_shard && !out.stress_seed && !out.stress_replay) {
    // An empty source stands for a shard given by the option. Otherwise the message tells where
    // the shard came from, since the user typed none.
    return usage(out.stress_shard->source.empty()
                     ? std::string("the option --stress-shard needs --stress-seed, which every "
                                   "shard of the run is given")
                     : "the shard " + shard_text(*out.stress_shard) + " from " +
                           out.stress_shard->source +
                           " needs --stress-seed, which every shard of the run is given");
  }
  auto merge = gated.given("stress-merge");
  if (!merge) {
    return std::move(merge).error();
  }
  out.stress_merge = merge.value();
  // In this mode the free arguments are the report files, so at least one is required, while in a
  // normal run an empty list selects every test.
  if (out.stress_merge) {
    if (out.stress()) {
      return usage(std::string("the option --stress-merge cannot be given with ") +
                   (out.stress_count ? "--stress-count" : "--stress-duration"));
    }
    if (out.filters.empty()) {
      return usage("the option --stress-merge needs the shards' json reports (FILE...)");
    }
  }
  auto report_html = gated.value("report-html");
  if (!report_html) {
    return std::move(report_html).error();
  }
  if (const std::string* value = report_html.value()) {
    if (value->empty()) {
      return usage("argument for --report-html must not be empty");
    }
    out.report_html = *value;
  }
  return out;
}

}  // namespace

// Both tables are constants with static storage, so these spans stay valid for the whole program.
std::span<const OptionSpec> option_table() { return kOptions; }
std::span<const EnvVarSpec> env_var_table() { return kEnvVars; }

platform::Result<Options, UsageError> parse_options(std::span<const std::string> args,
                                                    const EnvLookup& env) {
  auto scanned = scan(args);
  if (!scanned) {
    return std::move(scanned).error();
  }
  // Sits between the two stages on purpose: "--help --color pink" shows the help because no value
  // was looked at yet, while "--help --bogus" has already failed in scan(). The other fields keep
  // their defaults.
  if (scanned.value().has("help")) {
    Options out;
    out.help = true;
    return out;
  }
  return check(scanned.value(), env);
}

// Works in two passes, because the width of the left column is known only once every row's head
// has been built.
std::string help_text(std::string_view program) {
  std::string out = "Usage: " + std::string(program) + " [OPTIONS] [FILTERS...]\n\nOptions:\n";
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const auto& spec : kOptions) {
    // Rows without a letter get four spaces in place of "-q, ", so all long names start in the
    // same column.
    std::string head =
        spec.short_name != '\0' ? std::string("-") + spec.short_name : std::string("  ");
    if (*spec.long_name != '\0') {
      head += spec.short_name != '\0' ? ", --" : "  --";
      head += spec.long_name;
    }
    if (spec.value_name != nullptr) {
      head += " ";
      head += spec.value_name;
    }
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  for (std::size_t i = 0; i < kOptions.size(); ++i) {
    // Pads to the longest head plus two, so even that head has two spaces before its help text.
    out += "  " + heads[i] + std::string(width - heads[i].size() + 2, ' ') + kOptions[i].help;
    if (kOptions[i].repeatable) {
      out += "; may be repeated";
    }
    if (kOptions[i].unstable) {
      out += " [needs -Z unstable-options]";
    }
    out += "\n";
  }
  out += "\nEnvironment variables:\n";
  // The variables form a column of their own, so the width of the options must not carry over.
  width = 0;
  for (const auto& var : kEnvVars) {
    width = std::max(width, std::string_view(var.name).size());
  }
  for (const auto& var : kEnvVars) {
    const std::string_view name = var.name;
    out += "  " + std::string(name) + std::string(width - name.size() + 2, ' ') + var.help + "\n";
  }
  out +=
      "\nA test runs when its name contains any of the FILTERS (equals one with --exact); "
      "without FILTERS every test runs.\n"
      "An option may be given only once unless it may be repeated; short options combine "
      "(-qh). -h and --help show this text when the command line parses (no unknown option, "
      "no value missing or out of place, no option given twice), whatever its values.\n";
  return out;
}

TimeLimits limits_for(const TimeLimitTable& table, TestKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // A kind beyond the end of the table gets the limits of integration tests instead of reading out
  // of bounds.
  return table[index < table.size() ? index : static_cast<std::size_t>(TestKind::integration)];
}

namespace {

// "<warn_ms>,<critical_ms>" from the variable `name`, or `fallback`.
platform::Result<TimeLimits, SettingsError> time_limits(const EnvLookup& env, const char* name,
                                                        TimeLimits fallback) {
  const auto value = env(name);
  if (!value) {
    return fallback;
  }
  const auto comma = value->find(',');
  if (comma != std::string::npos) {
    // Splits at the first comma, so "1,2,3" leaves "2,3" for the second number and fails. Spaces
    // are not skipped either, so "50, 100" is refused.
    auto warn = parse_count(std::string_view(*value).substr(0, comma));
    auto critical = parse_count(std::string_view(*value).substr(comma + 1));
    if (warn && critical) {
      return TimeLimits{warn.value(), critical.value()};
    }
  }
  // Reached both without a comma and when either number fails to parse; the parse error itself is
  // dropped in favour of the expected form.
  return SettingsError{
      false, std::string(name) + " must be <warn_ms>,<critical_ms>, not \"" + *value + "\""};
}

}  // namespace

// For each setting the command line comes first, then the environment, then a default. Unlike
// check(), this calls env without testing it, so it must hold a function.
platform::Result<RunSettings, SettingsError> resolve_settings(const Options& options,
                                                              const EnvLookup& env,
                                                              std::size_t logical_processors,
                                                              std::uint64_t fallback_seed) {
  RunSettings out;
  // Assumes that the user chose the count; only the last branch, which falls back to the processor
  // count, takes it back.
  out.threads_given = true;
  if (options.test_threads) {
    out.threads = *options.test_threads;
  } else if (auto value = env(kThreadsVar)) {
    auto count = parse_count(*value);
    // A malformed or zero count stops the run here, but only when --test-threads is absent, since
    // otherwise the variable is not read.
    if (!count || count.value() == 0 || count.value() > std::numeric_limits<std::size_t>::max()) {
      return SettingsError{
          true, std::string(kThreadsVar) + " is `" + *value + "`, should be a positive integer."};
    }
    out.threads = static_cast<std::size_t>(count.value());
  } else {
    // Zero processors, as a count that could not be found, still gives one thread.
    out.threads = logical_processors == 0 ? 1 : logical_processors;
    out.threads_given = false;
  }

  const auto no_capture = env(kNoCaptureVar);
  out.capture = !options.no_capture && !(no_capture && *no_capture != "0");

  if (auto value = env(kMinStackVar)) {
    auto bytes = parse_count(*value);
    // A value that does not parse or does not fit is skipped without an error, and stack_size
    // keeps its default. A small one, even 0, is raised to kStackFloor.
    if (bytes && bytes.value() <= std::numeric_limits<std::size_t>::max()) {
      out.stack_size = std::max(static_cast<std::size_t>(bytes.value()), kStackFloor);
    }
  }

  out.shuffle = options.shuffle;
  // Set even when shuffle is false, so shuffle alone tells whether the order is random.
  out.shuffle_seed = options.shuffle_seed.value_or(fallback_seed);

  // The limits are read only when times matter, so a malformed variable cannot stop a run that
  // does not use it.
  if (options.report_time || options.ensure_time) {
    const auto unit = static_cast<std::size_t>(TestKind::unit);
    const auto integration = static_cast<std::size_t>(TestKind::integration);
    const auto doc = static_cast<std::size_t>(TestKind::doc_example);
    const auto other = static_cast<std::size_t>(TestKind::other);
    // The default already in the table serves as the fallback for an unset variable.
    auto u = time_limits(env, kTimeUnitVar, out.time_limits[unit]);
    if (!u) {
      return u.error();
    }
    auto i = time_limits(env, kTimeIntegrationVar, out.time_limits[integration]);
    if (!i) {
      return i.error();
    }
    auto d = time_limits(env, kTimeDoctestVar, out.time_limits[doc]);
    if (!d) {
      return d.error();
    }
    out.time_limits[unit] = u.value();
    out.time_limits[integration] = i.value();
    out.time_limits[doc] = d.value();
    // Tests of other kinds have no variable of their own and share the integration limits, as the
    // help text says.
    out.time_limits[other] = i.value();
  }
  return out;
}

}  // namespace runner
