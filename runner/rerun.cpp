// The rerun commands of a failed trial and their shell lines.
#include "runner/rerun.h"

#include <algorithm>
#include <set>

namespace runner {
namespace {

// Characters that neither shell reads specially inside a word. PowerShell
// reads a comma as an array separator and `@`, `%` and `,` at places, so
// it gets the narrower set.
bool plain_for(char c, Shell shell) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  // A backslash is an escape in sh, so only PowerShell leaves it bare, while the comma, @ and %
  // stay bare only in sh. A tilde is in neither set and so is quoted for both.
  const std::string_view extra = shell == Shell::posix ? "-_./=:,+@%" : "-_./=:+\\";
  return extra.find(c) != std::string_view::npos;
}

// PowerShell takes these as single quotes too: U+2018 to U+201B.
bool typographic_quote_at(std::string_view word, std::size_t at) {
  // The length test comes first, so a sequence cut short at the end of the word is not read past.
  // Both sides of each comparison are char, so the range holds whether char is signed or not.
  return at + 2 < word.size() && word[at] == '\xE2' && word[at + 1] == '\x80' &&
         word[at + 2] >= '\x98' && word[at + 2] <= '\x9B';
}

// `word` in single quotes for `shell`, whatever it holds.
std::string quoted_word(std::string_view word, Shell shell) {
  std::string out = "'";
  for (std::size_t at = 0; at < word.size(); ++at) {
    const char c = word[at];
    if (c == '\'') {
      // sh has no escape inside single quotes, so the string is closed, an escaped quote is added
      // and the string is opened again: it's becomes 'it'\''s'. PowerShell reads a doubled quote
      // as one: 'it''s'.
      out += shell == Shell::posix ? "'\\''" : "''";
    } else if (shell == Shell::powershell && typographic_quote_at(word, at)) {
      const std::string_view quote = word.substr(at, 3);
      out += quote;
      out += quote;
      // The loop's own step passes the third byte, so the sequence is doubled once as a whole.
      at += 2;
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

Shell native_shell() {
#ifdef _WIN32
  return Shell::powershell;
#else
  return Shell::posix;
#endif
}

std::string shell_word(std::string_view word, Shell shell) {
  // all_of is true for an empty range, so the empty word needs its own test: left bare, it would
  // vanish from the line instead of arriving as an empty argument.
  if (!word.empty() &&
      std::all_of(word.begin(), word.end(), [shell](char c) { return plain_for(c, shell); })) {
    return std::string(word);
  }
  return quoted_word(word, shell);
}

std::string shell_line(const Command& command, Shell shell) {
  std::string out;
  for (const EnvAssignment& var : command.env) {
    if (shell == Shell::posix) {
      out += var.name + "=" + shell_word(var.value, shell) + " ";
    } else {
      // PowerShell would run a bare word on the right of an assignment as a command, so the value
      // is quoted even where shell_word would leave it plain.
      out += "$env:" + var.name + " = " + quoted_word(var.value, shell) + "; ";
    }
  }
  if (shell == Shell::powershell) {
    // Without the call operator a quoted program path is a mere string expression, which
    // PowerShell prints instead of running.
    out += "& ";
  }
  // sh reads a first word with `=` in it as one more assignment.
  out += shell == Shell::posix && command.program.find('=') != std::string::npos
             ? quoted_word(command.program, shell)
             : shell_word(command.program, shell);
  for (const std::string& arg : command.args) {
    out += ' ';
    out += shell_word(arg, shell);
  }
  return out;
}

TrialRerun trial_rerun(const std::string& program, const std::vector<EnvAssignment>& env,
                       const Trial& trial, std::uint64_t stress_seed,
                       const std::optional<std::string>& replay_argument, bool replay_run,
                       const std::optional<Shard>& shard) {
  TrialRerun out;
  out.index = trial.index;
  out.stress_seed = stress_seed;
  out.shard = shard;
  const std::string name = trial.test != nullptr ? trial.test->name : "";
  // This depends on the replay argument alone, so a trial of a replay run gets the exact command
  // too.
  if (replay_argument) {
    out.exact = Command{
        program,
        {"--exact", name, "-Z", "unstable-options", "--stress-count", std::to_string(kReplayTrials),
         "--stress-keep-going", "--stress-replay", *replay_argument},
        env};
  }
  if (!replay_run) {
    // For index 6 the count is 6, which makes the failed trial the last one the command runs.
    out.seed = Command{
        program,
        {"--exact", name, "-Z", "unstable-options", "--stress-count", std::to_string(trial.index),
         "--stress-keep-going", "--stress-seed", std::to_string(stress_seed)},
        env};
    if (shard) {
      out.seed->args.insert(out.seed->args.end(), {"--stress-shard", shard_text(*shard)});
    }
  }
  return out;
}

std::string seed_form_gives(std::uint64_t index, bool exact_too) {
  const std::string trial = "trial " + std::to_string(index);
  if (!exact_too) {
    return "gives " + trial + " the same seed again";
  }
  return "gives " + trial +
         " the same seed; its schedule may differ, since the program plans each trial's from "
         "the trials before it";
}

std::string rerun_note(const Trial& trial, const TrialRerun& rerun) {
  std::string note = "note: trial " + std::to_string(trial.index);
  // A planned count of 0 leaves the total out: "trial 6" rather than "trial 6 of 200".
  if (trial.planned != 0) {
    note += " of " + std::to_string(trial.planned);
  }
  if (!trial.detail.empty()) {
    note += " (" + trial.detail + ")";
  }
  note += " failed; trial seed " + std::to_string(trial.seed) + ", stress seed " +
          std::to_string(rerun.stress_seed) +
          (rerun.shard ? ", shard " + shard_text(*rerun.shard) : std::string()) + "\n";
  const Shell shell = native_shell();
  if (rerun.exact) {
    note += "note: to run exactly its schedule " + std::to_string(kReplayTrials) +
            " times and count how often it fails:\n  " + shell_line(*rerun.exact, shell) + "\n";
  }
  if (rerun.seed) {
    // An exact command being there stands for a program that plans schedules, and so picks the
    // wording that promises only the seed.
    note += "note: the seed form " + seed_form_gives(trial.index, rerun.exact.has_value()) +
            ":\n  " + shell_line(*rerun.seed, shell) + "\n";
  }
  return note;
}

std::vector<EnvAssignment> shaping_environment(std::span<const std::string> names,
                                               const EnvLookup& env) {
  std::vector<EnvAssignment> out;
  if (!env) {
    return out;
  }
  // The views point into the strings of names, which outlive the set.
  std::set<std::string_view> seen;
  for (const std::string& name : names) {
    if (!seen.insert(name).second) {
      continue;
    }
    // A variable set to the empty string is kept; only nullopt, for one that is not set, leaves it
    // out.
    if (std::optional<std::string> value = env(name)) {
      out.push_back(EnvAssignment{name, std::move(*value)});
    }
  }
  return out;
}

std::vector<std::string> runner_variable_names() {
  std::vector<std::string> out;
  for (const EnvVarSpec& var : env_var_table()) {
    out.emplace_back(var.name);
  }
  return out;
}

}  // namespace runner
