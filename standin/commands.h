// The stand-in's commands, free of process-wide state so that they can run
// inside a test process as well as behind the drovel program's entry:
//
//   poll <agent> listen [--setup] [--pulse-interval <ms>]
//       registers the agent (with --setup) and, every pulse, claims the
//       agent's pending messages and prints each as one line
//       "<sender>: <body>", until asked to stop
//   send <agent> <sender>
//       queues standard input (less one trailing line feed) for the agent
//   hook-check
//       finds the agent by session id (the hook input record on standard
//       input, else DROVEL_SESSION_ID) and prints its pending messages the
//       same way; exits 0 whatever happens
//   stop <agent>
//       asks the agent's listener to end
//   __hold <seconds>
//       sleeps; started by the listener's hold fault to keep its output open
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "standin/faults.h"

namespace standin {

// What one command run sees of its process. The streams must outlive the
// run; `die`, `spawn_holder` and `hang` stand for the process-level actions
// of the send-die, hold and *-hang faults (`hang` is not meant to return).
// `claim_wait`, when set, stands for what comes between reading a message
// and removing it in a claim that is not atomic: the claim-gap fault's wait
// (a sleep of that long when unset), or claim-split's nothing at all (then
// called with 0 ms), so that a test can hold one deliverer between the two
// steps for as long as it needs. `look_clock`, when set, stands for the
// shared clock that claim-window's looks are read from, so that a test sets
// each deliverer's look time (and may hold it at its look).
struct Context {
  std::optional<std::filesystem::path> vrk_home;
  Faults faults;
  std::optional<std::string> session_env;
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  std::uint32_t pid = 0;
  bool stdout_translates_newlines = false;
  std::function<void()> die = {};
  std::function<std::optional<std::string>(int seconds, bool detach)> spawn_holder = {};
  std::function<void()> hang = {};
  std::function<void(std::chrono::milliseconds)> claim_wait = {};
  std::function<std::uint64_t()> look_clock = {};
};

// Runs the command named by `args` (the arguments after the program name)
// and returns the process exit code. Usage errors, an unset VRK_HOME and
// unknown agents are explained on `err`, with a non-zero code except for
// hook-check.
int run_command(const std::vector<std::string>& args, Context& ctx);

// The registration record that a listener with `faults` writes for
// `agent`, given the fresh session id it drew.
std::string registration_record(const Faults& faults, const std::string& agent,
                                const std::string& session_id, std::uint32_t pid,
                                int pulse_ms);

}  // namespace standin
