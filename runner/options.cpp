// Command-line parsing and --help, both driven by the one option table, and
// the environment's contribution to a run.
#include "runner/options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace runner {
namespace {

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
    OptionSpec{"unstable", 'Z', "FEATURE",
               "Enable an unstable feature; the only one is unstable-options", false, false},
    OptionSpec{"help", 'h', nullptr, "Show this text", false, false},
};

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

const OptionSpec* find_long(std::string_view name) {
  for (const auto& spec : kOptions) {
    if (name == spec.long_name) {
      return &spec;
    }
  }
  return nullptr;
}

const OptionSpec* find_short(char name) {
  for (const auto& spec : kOptions) {
    if (spec.short_name != '\0' && spec.short_name == name) {
      return &spec;
    }
  }
  return nullptr;
}

// Parses a plain decimal count, which may carry a '+' ("+1"); the error
// texts say what was wrong with it.
platform::Result<std::uint64_t, std::string> parse_count(std::string_view text) {
  if (text.empty()) {
    return std::string("cannot parse integer from empty string");
  }
  if (text.front() == '+' && text.size() > 1) {
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::string("invalid digit found in string");
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::string("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

UsageError usage(std::string message) { return UsageError{std::move(message)}; }

// Bytes of the character that starts at `pos` in `text` (1 for a stray
// byte), so that a message naming one character of a group stays UTF-8.
std::size_t utf8_length(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 1;
  if ((lead & 0xE0U) == 0xC0U) {
    length = 2;
  } else if ((lead & 0xF0U) == 0xE0U) {
    length = 3;
  } else if ((lead & 0xF8U) == 0xF0U) {
    length = 4;
  }
  return std::min(length, text.size() - pos);
}

// Applies one option with its value (empty for a switch).
std::optional<UsageError> apply(Options& out, const OptionSpec& spec, const std::string& value,
                                std::vector<std::string>& unstable_used) {
  const std::string_view name = spec.long_name;
  if (spec.unstable) {
    unstable_used.push_back("--" + std::string(name));
  }
  if (name == "include-ignored" || name == "ignored") {
    const IgnoredMode mode = name == "ignored" ? IgnoredMode::only : IgnoredMode::include;
    if (out.ignored != IgnoredMode::skip && out.ignored != mode) {
      return usage("the options --include-ignored and --ignored are mutually exclusive");
    }
    out.ignored = mode;
  } else if (name == "exact") {
    out.exact = true;
  } else if (name == "skip") {
    out.skip.push_back(value);
  } else if (name == "list") {
    out.list = true;
  } else if (name == "test-threads") {
    auto count = parse_count(value);
    if (!count) {
      return usage("argument for --test-threads must be a number > 0 (error: " + count.error() +
                   ")");
    }
    if (count.value() == 0) {
      return usage("argument for --test-threads must not be 0");
    }
    if (count.value() > std::numeric_limits<std::size_t>::max()) {
      return usage(
          "argument for --test-threads must be a number > 0 (error: number too large to fit in "
          "target type)");
    }
    out.test_threads = static_cast<std::size_t>(count.value());
  } else if (name == "no-capture" || name == "nocapture") {
    out.no_capture = true;
  } else if (name == "show-output") {
    out.show_output = true;
  } else if (name == "format") {
    if (value == "pretty") {
      out.format = Format::pretty;
    } else if (value == "terse") {
      out.format = Format::terse;
    } else if (value == "json" || value == "junit") {
      out.format = value == "json" ? Format::json : Format::junit;
      unstable_used.push_back("--format " + value);
    } else {
      return usage("argument for --format must be pretty, terse, json or junit (was " + value +
                   ")");
    }
  } else if (name == "color") {
    if (value == "auto") {
      out.color = ColorChoice::automatic;
    } else if (value == "always") {
      out.color = ColorChoice::always;
    } else if (value == "never") {
      out.color = ColorChoice::never;
    } else {
      return usage("argument for --color must be auto, always, or never (was " + value + ")");
    }
  } else if (name == "report-time") {
    out.report_time = true;
  } else if (name == "ensure-time") {
    out.ensure_time = true;
    out.report_time = true;
  } else if (name == "shuffle") {
    out.shuffle = true;
  } else if (name == "shuffle-seed") {
    auto seed = parse_count(value);
    if (!seed) {
      return usage("argument for --shuffle-seed must be a number (error: " + seed.error() + ")");
    }
    out.shuffle_seed = seed.value();
    out.shuffle = true;
  } else if (name == "fail-fast") {
    out.fail_fast = true;
  } else if (name == "exclude-should-panic") {
    out.exclude_should_panic = true;
  } else if (name == "force-run-in-process") {
    out.force_run_in_process = true;
  } else if (name == "stress-count" || name == "stress-duration") {
    auto count = parse_count(value);
    if (!count) {
      return usage("argument for --" + std::string(name) +
                   " must be a number > 0 (error: " + count.error() + ")");
    }
    if (count.value() == 0) {
      return usage("argument for --" + std::string(name) + " must not be 0");
    }
    const bool is_count = name == "stress-count";
    if (is_count ? out.stress_duration_seconds.has_value() : out.stress_count.has_value()) {
      return usage("the options --stress-count and --stress-duration are mutually exclusive");
    }
    (is_count ? out.stress_count : out.stress_duration_seconds) = count.value();
  } else if (name == "stress-seed") {
    auto seed = parse_count(value);
    if (!seed) {
      return usage("argument for --stress-seed must be a number (error: " + seed.error() + ")");
    }
    out.stress_seed = seed.value();
  } else if (name == "stress-keep-going") {
    out.stress_keep_going = true;
  } else if (name == "unstable") {
    if (value != "unstable-options") {
      return usage("unknown unstable feature '" + value + "' (the only one is unstable-options)");
    }
    out.unstable = true;
  } else if (name == "help") {
    out.help = true;
  }
  return std::nullopt;
}

}  // namespace

std::span<const OptionSpec> option_table() { return kOptions; }
std::span<const EnvVarSpec> env_var_table() { return kEnvVars; }

platform::Result<Options, UsageError> parse_options(std::span<const std::string> args) {
  Options out;
  std::vector<std::string> unstable_used;
  std::array<bool, kOptions.size()> given{};
  // Parsing goes on past a fault, so that a later -h still finds its way;
  // only the first fault is told.
  std::optional<UsageError> first_fault;
  const auto fault = [&](UsageError error) {
    if (!first_fault) {
      first_fault = std::move(error);
    }
  };
  std::size_t i = 0;
  // Takes one option `spelled` as the user wrote it, with its value after
  // '=' or in the rest of a short group when there is one.
  const auto take = [&](const OptionSpec& spec, std::string_view spelled,
                        std::optional<std::string> attached) {
    std::string value;
    if (spec.value_name != nullptr) {
      if (attached) {
        value = std::move(*attached);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        fault(usage("option '" + std::string(spelled) + "' requires an argument"));
        return;
      }
    } else if (attached) {
      fault(usage("option '--" + std::string(spec.long_name) + "' does not take an argument"));
      return;
    }
    bool& seen = given[static_cast<std::size_t>(&spec - kOptions.data())];
    if (seen && !spec.repeatable) {
      fault(usage("Option '" + std::string(spec.long_name) + "' given more than once"));
      return;
    }
    seen = true;
    if (auto error = apply(out, spec, value, unstable_used)) {
      fault(std::move(*error));
    }
  };

  bool only_filters = false;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (only_filters || arg.size() < 2 || arg[0] != '-') {
      out.filters.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_filters = true;
      continue;
    }
    if (arg[1] == '-') {
      std::string_view name = std::string_view(arg).substr(2);
      std::optional<std::string> attached;
      const auto eq = name.find('=');
      if (eq != std::string_view::npos) {
        attached = std::string(name.substr(eq + 1));
        name = name.substr(0, eq);
      }
      if (const OptionSpec* spec = find_long(name)) {
        take(*spec, "--" + std::string(name), std::move(attached));
      } else {
        fault(usage("unrecognized option '" + arg + "'"));
      }
      continue;
    }
    // A group of short options.
    for (std::size_t pos = 1; pos < arg.size();) {
      const OptionSpec* spec = find_short(arg[pos]);
      if (spec == nullptr) {
        const std::size_t length = utf8_length(arg, pos);
        fault(usage("unrecognized option '-" + arg.substr(pos, length) + "'"));
        pos += length;
        continue;
      }
      const std::string spelled = std::string("-") + arg[pos];
      ++pos;
      if (spec->value_name != nullptr) {
        take(*spec, spelled,
             pos < arg.size() ? std::optional<std::string>(arg.substr(pos)) : std::nullopt);
        break;
      }
      take(*spec, spelled, std::nullopt);
    }
  }
  // An explicit --format is what the user asked for; -q only stands in for
  // it when there is none.
  if (given[static_cast<std::size_t>(find_long("quiet") - kOptions.data())] &&
      !given[static_cast<std::size_t>(find_long("format") - kOptions.data())]) {
    out.format = Format::terse;
  }
  if (out.help) {
    return out;
  }
  if (first_fault) {
    return *std::move(first_fault);
  }
  if (!out.unstable && !unstable_used.empty()) {
    return usage("the option " + unstable_used.front() +
                 " is only accepted with -Z unstable-options");
  }
  if (!out.stress() && (out.stress_seed || out.stress_keep_going)) {
    return usage(std::string("the option ") +
                 (out.stress_seed ? "--stress-seed" : "--stress-keep-going") +
                 " needs --stress-count or --stress-duration");
  }
  return out;
}

std::string help_text(std::string_view program) {
  std::string out = "Usage: " + std::string(program) + " [OPTIONS] [FILTERS...]\n\nOptions:\n";
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const auto& spec : kOptions) {
    std::string head =
        spec.short_name != '\0' ? std::string("-") + spec.short_name + ", " : std::string("    ");
    head += "--";
    head += spec.long_name;
    if (spec.value_name != nullptr) {
      head += " ";
      head += spec.value_name;
    }
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  for (std::size_t i = 0; i < kOptions.size(); ++i) {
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
      "(-qh). -h and --help show this text whatever else the command line holds.\n";
  return out;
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
    auto warn = parse_count(std::string_view(*value).substr(0, comma));
    auto critical = parse_count(std::string_view(*value).substr(comma + 1));
    if (warn && critical) {
      return TimeLimits{warn.value(), critical.value()};
    }
  }
  return SettingsError{
      false, std::string(name) + " must be <warn_ms>,<critical_ms>, not \"" + *value + "\""};
}

}  // namespace

platform::Result<RunSettings, SettingsError> resolve_settings(const Options& options,
                                                              const EnvLookup& env,
                                                              std::size_t logical_processors,
                                                              std::uint64_t fallback_seed) {
  RunSettings out;
  if (options.test_threads) {
    out.threads = *options.test_threads;
  } else if (auto value = env(kThreadsVar)) {
    auto count = parse_count(*value);
    if (!count || count.value() == 0 || count.value() > std::numeric_limits<std::size_t>::max()) {
      return SettingsError{
          true, std::string(kThreadsVar) + " is `" + *value + "`, should be a positive integer."};
    }
    out.threads = static_cast<std::size_t>(count.value());
  } else {
    out.threads = logical_processors == 0 ? 1 : logical_processors;
  }

  const auto no_capture = env(kNoCaptureVar);
  out.capture = !options.no_capture && !(no_capture && *no_capture != "0");

  if (auto value = env(kMinStackVar)) {
    auto bytes = parse_count(*value);
    if (bytes && bytes.value() <= std::numeric_limits<std::size_t>::max()) {
      out.stack_size = std::max(static_cast<std::size_t>(bytes.value()), kStackFloor);
    }
  }

  out.shuffle = options.shuffle;
  std::optional<std::uint64_t> seed = options.shuffle_seed;
  if (options.unstable) {
    if (auto value = env(kShuffleVar); value && *value != "0") {
      out.shuffle = true;
    }
    if (!seed) {
      if (auto value = env(kShuffleSeedVar)) {
        auto parsed = parse_count(*value);
        if (!parsed) {
          return SettingsError{
              false, std::string(kShuffleSeedVar) + " must be a number, not \"" + *value + "\""};
        }
        seed = parsed.value();
        out.shuffle = true;
      }
    }
  }
  out.shuffle_seed = seed.value_or(fallback_seed);

  if (options.report_time || options.ensure_time) {
    const auto unit = static_cast<std::size_t>(TestKind::unit);
    const auto integration = static_cast<std::size_t>(TestKind::integration);
    const auto doc = static_cast<std::size_t>(TestKind::doc_example);
    const auto other = static_cast<std::size_t>(TestKind::other);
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
    out.time_limits[other] = i.value();
  }
  return out;
}

}  // namespace runner
