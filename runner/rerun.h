// The commands that run a failed stress trial again, as typed values.
//
// A failed trial's report gives two commands: first the one that runs
// exactly its schedule again (when the program plans schedules and can
// replay one, TrialSummary::replay_argument), many times over, counting how
// often it fails; then the seed form, which gives the trial's index the same
// seed again. Each carries the environment variables that shaped the run
// (the runner's own, and the ones the program names), so that the command
// reproduces it outside the run's environment too.
//
// A command is built once, from its program, arguments and variables, and
// rendered at each report's edge: as one line for the platform's shell
// (shell_line), or as its parts (json's argv and env).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/options.h"
#include "runner/shard.h"
#include "runner/test.h"

namespace runner {

// One environment variable set for a command. The value is the bytes the
// run saw, which need not be UTF-8.
struct EnvAssignment {
  std::string name;
  std::string value;
  friend bool operator==(const EnvAssignment&, const EnvAssignment&) = default;
};

// A program to run with its arguments (not including the program) and the
// variables set for it on top of the environment it is run from.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<EnvAssignment> env;
};

// The shell a command line is written for. POSIX builds print POSIX sh
// lines; Windows builds PowerShell lines, whose single quotes keep every
// character but the quote itself literal (cmd.exe has no quoting that keeps
// a `%` or a line feed).
enum class Shell : std::uint8_t { posix, powershell };

// The shell of the platform the program was built for.
Shell native_shell();

// `word` as one word for `shell`: unchanged when it holds only characters
// that no shell treats specially, else single-quoted (POSIX: a quote as
// '\''; PowerShell: each quote, including its typographic forms, doubled).
std::string shell_word(std::string_view word, Shell shell);

// `command` as one line for `shell`: the assignments, then the program and
// its arguments. POSIX: `NAME=value program args` (the variables for that
// command alone); PowerShell: `$env:NAME = 'value'; & program args` (the
// variables stay set in that session).
std::string shell_line(const Command& command, Shell shell);

// How many trials the exact-schedule command runs.
inline constexpr std::uint64_t kReplayTrials = 20;

// What a failed trial's report offers to run it again.
struct TrialRerun {
  // The trial's schedule run kReplayTrials times, every trial kept going
  // (--exact, --stress-count, --stress-keep-going, --stress-replay); absent
  // when the program gave no replay argument for the trial.
  std::optional<Command> exact;
  // The run's stress seed with as many trials as the failed trial's index
  // (all kept going, so that the index is reached): the index gets the same
  // seed again. Absent in a replay run, where a seed draws nothing.
  std::optional<Command> seed;
  // The trial's index and the run's stress seed, for the wording.
  std::uint64_t index = 0;
  std::uint64_t stress_seed = 0;
  // The shard the trial ran in, if the run was one.
  std::optional<Shard> shard;
};

// The commands for `trial`, a failed trial of a run from `stress_seed` by
// `program` under `env`; `replay_argument` is the program's replay value
// for it (TrialSummary::replay_argument); `replay_run` says that every
// trial of the run replayed one schedule; the seed form of a shard's trial
// names its shard, whose stream of seeds the index counts in.
TrialRerun trial_rerun(const std::string& program, const std::vector<EnvAssignment>& env,
                       const Trial& trial, std::uint64_t stress_seed,
                       const std::optional<std::string>& replay_argument, bool replay_run,
                       const std::optional<Shard>& shard = std::nullopt);

// The note that a failed trial's output ends with: which trial it was, its
// seeds, then each command of `rerun` on a line of its own for the
// platform's shell, the exact one first, each said for what it gives. Every
// line ends with a line feed.
std::string rerun_note(const Trial& trial, const TrialRerun& rerun);

// What the seed form gives, as the reports word it: the same seed, and,
// when the program plans schedules (`exact_too`), a schedule that may differ.
std::string seed_form_gives(std::uint64_t index, bool exact_too);

// The variables among `names` that `env` finds set, in the order of
// `names`, each name once.
std::vector<EnvAssignment> shaping_environment(std::span<const std::string> names,
                                               const EnvLookup& env);

// The names of the runner's own variables (options.h's table).
std::vector<std::string> runner_variable_names();

}  // namespace runner
