// The product launcher: the constants of the product's command contract, the
// isolated environment every product invocation receives, the start of a
// long-running product child with piped output, and the one-shot hook check
// fed with its hook input record; and the bound on every product step that
// runs to its end (send, the hook check, stop), so that a product that never
// ends fails the case at a known step instead of hanging the run.
//
// Every operation here runs on the test case's thread and ends the case with
// a failure report (runner/check.h) instead of returning an error, unless it
// says otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace product {

// Arguments of the product's commands, in the order they are passed.
inline constexpr std::string_view kPollArg = "poll";
inline constexpr std::string_view kListenArg = "listen";
inline constexpr std::string_view kSetupArg = "--setup";
inline constexpr std::string_view kPulseIntervalArg = "--pulse-interval";
inline constexpr std::string_view kPulseIntervalValue = "10";
inline constexpr std::string_view kSendArg = "send";
inline constexpr std::string_view kSenderName = "racesender";
inline constexpr std::string_view kHookCheckArg = "hook-check";
inline constexpr std::string_view kStopArg = "stop";

// Environment variables the product reads.
inline constexpr std::string_view kHomeVar = "HOME";
inline constexpr std::string_view kUserProfileVar = "USERPROFILE";
inline constexpr std::string_view kVrkHomeVar = "VRK_HOME";
inline constexpr std::string_view kSessionIdVar = "DROVEL_SESSION_ID";

// Where the product keeps an agent's registration record:
// <home>/.vrk/drovelery/<agent name>/info.json.
inline constexpr std::string_view kVrkDir = ".vrk";
inline constexpr std::string_view kRegistryDir = "drovelery";
inline constexpr std::string_view kInfoFile = "info.json";

// Names of the steps in their time-out texts, as their other failures name
// them ("send must exit 0", "hook-check must always exit 0").
inline constexpr std::string_view kSendStep = "send";
inline constexpr std::string_view kHookCheckStep = "hook-check";
inline constexpr std::string_view kStopStep = "stop";

// How long each product step that runs to its end may take, from its start
// until it has exited and both of its outputs have reached their end: 60 s,
// far above what a working product needs, unless the build sets another
// bound (the CMake cache variable RACE_PRODUCT_STEP_BOUND_SECONDS).
std::chrono::seconds step_bound();

// Variables to set for a child, in order; a later name replaces an earlier.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// The isolated environment for `home`: HOME and USERPROFILE set to `home`
// unchanged, and VRK_HOME to `home` joined with ".vrk" by the platform's
// path join, in this order.
EnvList isolated_environment(std::string_view home);

// The exact bytes written to the hook check's standard input: a JSON object
// with the one member "session_id". For an id that JSON needs no escapes for,
// that is {"session_id":"<id>"} with the id's bytes unchanged and nothing
// else; a quote, a backslash or a control character is escaped as JSON
// requires, so the record stays valid JSON carrying the same string.
// Non-ASCII text stays unescaped; ill-formed UTF-8 is written as U+FFFD.
std::string hook_input_record(std::string_view session_id);

// Starts the product (product_exe()) with `args` after the program and the
// isolated environment for `home`, then `extra_env` on top of it. Standard
// input is inherited; standard output and standard error are pipes whose
// read ends are in the returned child, which belongs to the caller; the
// child owns its process tree, so whatever the product starts in turn ends
// with it (terminate() or its release). A start that fails ends the case with
// "spawn failed: <error>".
platform::Child spawn_product(std::string_view home, const std::vector<std::string>& args,
                              const EnvList& extra_env);

// The hook check's outcome: its standard output decoded leniently as UTF-8
// (every ill-formed sequence replaced by U+FFFD) and its exit code, -1 where
// the platform reports none. (Named stdout_text: the C library may define
// `stdout` as a macro.)
struct HookCheckResult {
  std::string stdout_text;
  std::int32_t exit_code = -1;
};

// Runs the product's "hook-check" once under the isolated environment for
// `home` with DROVEL_SESSION_ID = `session_id`: writes the hook input record
// to its standard input and closes it, drains both outputs at the same time
// and waits for its exit, within step_bound() of its start. Its standard
// error is shown only when it runs past the bound; only its last
// kHookCheckStderrTail bytes are kept for that. A non-zero exit code is
// returned, not judged. Ends the case with "spawn hook-check failed: <error>"
// or "wait hook-check failed: <error>" when the child cannot be started or
// waited for, with step_timeout_message() when it runs past the bound (its
// process tree is then ended), and with the runtime's generic text when the
// record cannot be written or the output cannot be read.
HookCheckResult run_hook_check(std::string_view home, std::string_view session_id);
inline constexpr std::size_t kHookCheckStderrTail = 64 * 1024;

// How a bounded step ended.
struct StepEnd {
  // What it wrote, kept as the caller asked (platform::Keep).
  platform::Drained output;
  // Its exit status; absent when it had not ended by the deadline, in which
  // case its process tree has been ended.
  std::optional<platform::ExitStatus> status;
};

// Takes `child`'s standard output and error (either may be missing), reads
// them to their end at the same time, keeping what `keep` names, and waits
// for the child to exit, all by `deadline`. Past it the child's process tree
// is terminated and StepEnd::status is absent; nothing more is read. Ends the
// case with the runtime's generic text when an output cannot be read; a
// failed wait is returned, for the caller to judge.
platform::Result<StepEnd> finish_step(platform::Child& child,
                                      std::chrono::steady_clock::time_point deadline,
                                      platform::Keep keep);

// The failure text of a step that ran past `bound`, in the form of the
// step's other failures: "<step> did not end within <n> s; stderr: <what it
// wrote to standard error by then, decoded leniently>". When only a tail of
// it was kept the label reads "stderr (last <k> bytes)".
std::string step_timeout_message(std::string_view step, std::chrono::seconds bound,
                                 const platform::Drained& output);

namespace detail {
// As above, starting `exe` in place of the configured product (for tests).
platform::Child spawn_product_at(const std::string& exe, std::string_view home,
                                 const std::vector<std::string>& args, const EnvList& extra_env);
HookCheckResult run_hook_check_at(const std::string& exe, std::string_view home,
                                  std::string_view session_id, std::chrono::seconds bound);
}  // namespace detail

}  // namespace product
