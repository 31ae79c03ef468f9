// The rerun commands of a failed trial: their words for each shell, that a
// POSIX line hands its program exactly the arguments and variables it was
// built from, which commands a trial gets, and which variables they carry.
#include "runner/rerun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace runner {
namespace {

// Compares text only and runs no shell. Since the shell is an argument, both forms are checked on
// whichever platform the tests are built for.
TEST(ShellWord, QuotesWhatEachShellWouldRead) {
  struct Case {
    std::string word;
    std::string posix;
    std::string powershell;
  };
  // The literals with a typographic quote are split before the b because b is a hex digit, which
  // the \x99 escape would otherwise take in.
  const std::vector<Case> cases = {
      {"pause=8", "pause=8", "pause=8"},
      {"--stress-count", "--stress-count", "--stress-count"},
      // PowerShell splits a bare comma into two arguments.
      {"pause=8,thaw=+18.3", "pause=8,thaw=+18.3", "'pause=8,thaw=+18.3'"},
      {"", "''", "''"},
      {"two words", "'two words'", "'two words'"},
      {"it's", "'it'\\''s'", "'it''s'"},
      {"$HOME", "'$HOME'", "'$HOME'"},
      {"a\nb", "'a\nb'", "'a\nb'"},
      {"C:\\x\\y.exe", "'C:\\x\\y.exe'", "C:\\x\\y.exe"},
      {"~", "'~'", "'~'"},
      {"%PATH%", "%PATH%", "'%PATH%'"},
      // A typographic quote ends a PowerShell string as a plain one does.
      {"a\xE2\x80\x99"
       "b",
       "'a\xE2\x80\x99"
       "b'",
       "'a\xE2\x80\x99\xE2\x80\x99"
       "b'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell_word(c.word, Shell::posix), c.posix) << c.word;
    EXPECT_EQ(shell_word(c.word, Shell::powershell), c.powershell) << c.word;
  }
}

TEST(ShellLine, SetsTheVariablesForTheCommandInEachShell) {
  // The program and one argument hold a space and the value holds an equals sign, so one command
  // shows where each shell quotes and where it does not.
  const Command command{"/opt/x y/prog", {"--exact", "case one"}, {{"FAULTS", "claim-gap=5"}}};
  EXPECT_EQ(shell_line(command, Shell::posix),
            "FAULTS=claim-gap=5 '/opt/x y/prog' --exact 'case one'");
  // The value is quoted here though it is bare in the POSIX line, and the call operator precedes
  // the quoted program.
  EXPECT_EQ(shell_line(command, Shell::powershell),
            "$env:FAULTS = 'claim-gap=5'; & '/opt/x y/prog' --exact 'case one'");
  // sh would take a bare first word with `=` for an assignment.
  EXPECT_EQ(shell_line(Command{"a=b/prog", {}, {}}, Shell::posix), "'a=b/prog'");
}

#ifndef _WIN32
// The words and values that a shell would mangle if they were not quoted,
// and bytes that are not UTF-8.
const std::vector<std::string> kHostile = {
    "it's",
    "two words",
    "line\nfeed",
    "\xff\xfe not UTF-8",
    "$HOME `id` \\ \"q\"",
    "",
    "*",
    "~",
    "#",
    "''",
    "a=b",
    "é",
    "%PATH%",
    "-n",
    "tab\there",
};

// Runs `line` through `sh -c` and returns what it printed.
std::string run_in_sh(const std::string& line) {
  // popen hands the line to sh -c itself, so the line is parsed by a real shell just as a pasted
  // one would be.
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "popen failed";
    return {};
  }
  std::string out;
  char buffer[4096];
  // Reads until fread returns 0. Appending by length keeps the NUL bytes that split_at_nul needs,
  // where appending the buffer as a C string would stop at the first.
  for (std::size_t got = 0; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    out.append(buffer, got);
  }
  // pclose waits for the shell and gives its status; a status other than 0 fails the test, but the
  // output is still returned for the caller to compare.
  EXPECT_EQ(pclose(pipe), 0) << line;
  return out;
}

// NUL ends each piece rather than separating two, so text after the last NUL is dropped and two
// NULs in a row give an empty piece: a, NUL, NUL yields "a" and "". The empty word in kHostile
// relies on this.
std::vector<std::string> split_at_nul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t nul = text.find('\0'); nul != std::string::npos; nul = text.find('\0', from)) {
    out.push_back(text.substr(from, nul - from));
    from = nul + 1;
  }
  return out;
}

// The program is sh itself, printing each argument and then each variable
// NUL-terminated: what arrives must be the bytes the command was built of.
TEST(ShellLine, APosixLineHandsOverEveryArgumentAndVariableByteForByte) {
  Command command;
  command.program = "/bin/sh";
  // printf uses its format again for each argument left over, so this one call prints all of "$@"
  // with a NUL after each. NUL is the one byte that no argument or variable can hold, so it cannot
  // be mistaken for data.
  std::string script = "printf '%s\\0' \"$@\"";
  for (std::size_t i = 0; i < kHostile.size(); ++i) {
    // The variable is expanded inside double quotes, so the inner sh neither splits its value nor
    // expands a * in it.
    script += "; printf '%s\\0' \"$RERUN_TEST_" + std::to_string(i) + "\"";
    command.env.push_back({"RERUN_TEST_" + std::to_string(i), kHostile[i]});
  }
  // After -c and the script, sh takes the next word as $0. The extra "sh" fills that place, so
  // that the first hostile word lands in $1 and is not missing from "$@".
  command.args = {"-c", script, "sh"};
  command.args.insert(command.args.end(), kHostile.begin(), kHostile.end());
  const std::vector<std::string> got = split_at_nul(run_in_sh(shell_line(command, Shell::posix)));
  // The script prints the arguments first and then the variables, and both were filled from
  // kHostile, so the list is expected twice in a row.
  std::vector<std::string> expected = kHostile;
  expected.insert(expected.end(), kHostile.begin(), kHostile.end());
  EXPECT_EQ(got, expected);
}
#endif

// A descriptor that is good only for its name: trial_rerun reads nothing else of it, and no case
// is run through it.
TestDescriptor make(const char* name) {
  return TestDescriptor{name, false, nullptr, "runner/rerun_test.cpp", 1,      1, 1, 1,
                        {},   false, false,   TestKind::unit,          nullptr};
}

TEST(TrialRerun, TheExactScheduleFirstAndTheSeedFormOutsideAReplay) {
  const TestDescriptor test = make("racy");
  Trial trial;
  // The trial only points at the descriptor, so test has to live as long as trial is used.
  trial.test = &test;
  trial.index = 6;
  trial.planned = 200;
  trial.seed = 99;
  trial.detail = "pause 8 ms";
  const std::vector<EnvAssignment> env = {{"RACE_TEST_THREADS", "2"}};
  // The 20 is kReplayTrials written out, so changing that constant means changing this list too.
  const std::vector<std::string> exact_args = {"--exact",
                                               "racy",
                                               "-Z",
                                               "unstable-options",
                                               "--stress-count",
                                               "20",
                                               "--stress-keep-going",
                                               "--stress-replay",
                                               "pause=8"};
  // The 6 is the trial's index used as the count, and the 5 is the run's stress seed passed below,
  // not the trial's own seed of 99.
  const std::vector<std::string> seed_args = {"--exact",
                                              "racy",
                                              "-Z",
                                              "unstable-options",
                                              "--stress-count",
                                              "6",
                                              "--stress-keep-going",
                                              "--stress-seed",
                                              "5"};
  struct Case {
    std::optional<std::string> argument;
    bool replay_run;
    bool exact;
    bool seed;
  };
  // In turn: a replay argument in an ordinary run gives both commands, the same in a replay run
  // gives only the exact one, and no argument gives only the seed form.
  for (const Case& c : {Case{"pause=8", false, true, true}, Case{"pause=8", true, true, false},
                        Case{std::nullopt, false, false, true}}) {
    const TrialRerun rerun = trial_rerun("prog", env, trial, 5, c.argument, c.replay_run);
    // ASSERT rather than EXPECT, since the checks below make no sense once the wrong set of
    // commands was built.
    ASSERT_EQ(rerun.exact.has_value(), c.exact);
    ASSERT_EQ(rerun.seed.has_value(), c.seed);
    if (rerun.exact) {
      EXPECT_EQ(rerun.exact->program, "prog");
      EXPECT_EQ(rerun.exact->args, exact_args);
      EXPECT_EQ(rerun.exact->env, env);
    }
    if (rerun.seed) {
      EXPECT_EQ(rerun.seed->args, seed_args);
      EXPECT_EQ(rerun.seed->env, env);
    }
    const std::string note = rerun_note(trial, rerun);
    // rfind with position 0 can match only at the start, so a result of 0 means that the note
    // begins with this text.
    EXPECT_EQ(note.rfind("note: trial 6 of 200 (pause 8 ms) failed; trial seed 99, stress seed "
                         "5\n",
                         0),
              0U)
        << note;
    // The line feed in the searched text shows that the command ends its line there. The value
    // pause=8 is plain for both shells, so the same text is found on each platform.
    const std::size_t exact_at = note.find("--stress-replay pause=8\n");
    // The note's first line also ends in "stress seed 5", but with a space instead of a hyphen, so
    // only the command matches.
    const std::size_t seed_at = note.find("--stress-seed 5\n");
    EXPECT_EQ(exact_at != std::string::npos, c.exact) << note;
    EXPECT_EQ(seed_at != std::string::npos, c.seed) << note;
    // The order is compared only when both were found, as npos is no position.
    if (c.exact && c.seed) {
      EXPECT_LT(exact_at, seed_at) << "the exact schedule comes first";
      EXPECT_NE(note.find("its schedule may differ"), std::string::npos) << note;
    }
    if (!c.exact) {
      EXPECT_NE(note.find("gives trial 6 the same seed again:"), std::string::npos) << note;
    }
  }
}

TEST(ShapingEnvironment, OnlyTheNamedVariablesThatAreSetOnceEachInOrder) {
  // API_TOKEN is set but not among the names asked for, so it must stay out of the result;
  // RACE_TEST_NOCAPTURE is set to an empty value, which still counts as set.
  const std::map<std::string, std::string> environment = {{"RACE_TEST_THREADS", "3"},
                                                          {"DROVEL_STANDIN_FAULTS", "claim-gap=5"},
                                                          {"API_TOKEN", "secret"},
                                                          {"RACE_TEST_NOCAPTURE", ""}};
  const EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    // The map's find takes its key type, so the view is copied into a string first.
    const auto it = environment.find(std::string(name));
    return it == environment.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // RACE_TEST_SHUFFLE is not in the environment and RACE_TEST_THREADS is named twice, which covers
  // the unset and the repeated name.
  const std::vector<std::string> names = {"DROVEL_STANDIN_FAULTS", "RACE_TEST_THREADS",
                                          "RACE_TEST_SHUFFLE", "RACE_TEST_NOCAPTURE",
                                          "RACE_TEST_THREADS"};
  // The order expected is that of names, not the sorted order of the map, and the repeated name
  // keeps its first place.
  EXPECT_EQ(shaping_environment(names, lookup),
            (std::vector<EnvAssignment>{{"DROVEL_STANDIN_FAULTS", "claim-gap=5"},
                                        {"RACE_TEST_THREADS", "3"},
                                        {"RACE_TEST_NOCAPTURE", ""}}));
  // An EnvLookup that holds no function must give an empty list rather than be called.
  EXPECT_TRUE(shaping_environment(names, EnvLookup{}).empty());
  // The runner's own are its table's, every one of them.
  const std::vector<std::string> runner_names = runner_variable_names();
  EXPECT_EQ(runner_names.size(), env_var_table().size());
  EXPECT_NE(std::find(runner_names.begin(), runner_names.end(), kThreadsVar), runner_names.end());
}

}  // namespace
}  // namespace runner
