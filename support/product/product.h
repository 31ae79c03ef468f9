// The product launcher: the constants of the product's command contract, the
// isolated environment every product invocation receives, the start of a
// long-running product child with piped output, and the one-shot hook check
// fed with its hook input record.
//
// Every operation here runs on the test case's thread and ends the case with
// a failure report (runner/check.h) instead of returning an error.
#pragma once

#include <cstdint>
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
// (standard error is discarded) and waits without a time limit. A non-zero
// exit code is returned, not judged. Ends the case with "spawn hook-check
// failed: <error>" or "wait hook-check failed: <error>" when the child cannot
// be started or waited for, and with the runtime's generic text when the
// record cannot be written or the output cannot be read.
HookCheckResult run_hook_check(std::string_view home, std::string_view session_id);

namespace detail {
// As above, starting `exe` in place of the configured product (for tests).
platform::Child spawn_product_at(const std::string& exe, std::string_view home,
                                 const std::vector<std::string>& args, const EnvList& extra_env);
HookCheckResult run_hook_check_at(const std::string& exe, std::string_view home,
                                  std::string_view session_id);
}  // namespace detail

}  // namespace product
