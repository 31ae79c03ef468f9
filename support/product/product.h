// The product launcher: the constants of the product's command contract, the
// isolated environment every product invocation receives, and one launcher
// through which the case runs every product process: the listener, which
// runs beside the case, and the steps that run to their end (send, the hook
// check, stop). The launcher owns how a product process is started, fed,
// drained, bounded, ended on an interrupt and waited for; the case says
// only which command it runs and what it makes of the end.
//
// Every step is bounded (ProductSettings::step_bound), so that a product
// that never ends fails the case at a known step instead of hanging the run;
// the bound counts only time in which the program could run, a stall of the
// program moving it on (platform/stall_watch.h).
//
// Every operation here runs on the test case's thread and ends the case with
// a failure report (runner/check.h) instead of returning an error, unless it
// says otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "support/product/kept_text.h"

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
// The stand-in's fault switches (standin/faults.h), which every product
// process it starts inherits; a real product reads no such variable.
inline constexpr std::string_view kStandinFaultsVar = "DROVEL_STANDIN_FAULTS";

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

// Of the hook check's standard error only this much is kept: it matters only
// when the hook check runs past its bound.
inline constexpr std::size_t kHookCheckStderrTail = 64 * 1024;

// Which product a program runs and how long each of its steps may take: the
// program's build settings, never read at run time.
struct ProductSettings {
  // Absolute path of the product executable, as the system that runs the
  // program names it.
  std::string exe;
  // How long each product step that runs to its end may take, from its start
  // until it has exited and both of its outputs have reached their end.
  std::chrono::seconds step_bound{60};
};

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

// What the failures of a step say, as the product's contract words them.
struct StepTexts {
  // The step's name in its time-out text ("send").
  std::string_view name;
  // "spawn send failed", followed by ": " and the error.
  std::string_view spawn_failed;
  // "deliver stdin missing"; used only for a step with input.
  std::string_view stdin_missing;
  // "write to deliver stdin failed", followed by ": " and the error; empty:
  // the runtime's standard text for an operation required to succeed.
  std::string_view write_failed;
  // "wait send failed", followed by ": " and the error.
  std::string_view wait_failed;
};

// A step's input held back: written whole and closed at `at` rather than as
// soon as the step has started. A thread of its own waits and writes, so
// that neither the wait nor a write into a pipe that the step never reads
// holds up the reading of its outputs or its bound: a step that ends or runs
// past its bound first leaves the input unwritten (or its write broken off
// with the step's tree).
struct HeldInput {
  std::chrono::steady_clock::time_point at;
  // Called on the writing thread, once the input has been written whole and
  // closed, with that moment; not called when it was not written.
  std::function<void(std::chrono::steady_clock::time_point)> written;
};

// One product command that runs to its end.
struct Step {
  StepTexts texts;
  // The arguments after the program.
  std::vector<std::string> args;
  // Set on top of the isolated environment.
  EnvList extra_env;
  // Written whole to standard input, which is then closed before any output
  // is read (a step that reads its input to the end before it writes would
  // otherwise never finish); absent: standard input is the null device.
  std::optional<std::string> input;
  // With an input: when to write it; absent, at once.
  std::optional<HeldInput> held_input;
  // Which outputs are kept; both are read to their end either way.
  platform::Keep keep;
};

// The product's "send": `body` and a line feed on standard input, to
// `agent_name` from kSenderName; its standard error is kept for the verdict.
Step send_step(std::string_view agent_name, std::string_view body);

// The product's "hook-check" for `session_id` (DROVEL_SESSION_ID), fed with
// its hook input record; its standard output is kept, and the last
// kHookCheckStderrTail bytes of its standard error.
Step hook_check_step(std::string_view session_id);

// The product's "stop" of `agent_name`, with nothing on standard input and
// neither output kept.
Step stop_step(std::string_view agent_name);

// How a bounded step ended.
struct StepEnd {
  // What it wrote, kept as the step asked (platform::Keep).
  platform::Drained output;
  // Its exit status; absent when it had not ended by its bound, in which
  // case its process tree has been ended.
  std::optional<platform::ExitStatus> status;
  // How far stalls of the program moved its bound on (platform/
  // stall_watch.h): the bound counts only time in which the program could
  // run, within kStallExtensionCap.
  std::chrono::nanoseconds stall_extension{0};
};

// Why a step that the case lets fail gave no end: it could not be started,
// or waiting for it failed (its process tree has then been released).
struct StepFault {
  enum class Kind { spawn, wait };
  Kind kind;
  platform::Error error;
};

// The failure text of a step that ran past `bound`, in the form of the
// step's other failures: "<step> did not end within <n> s; stderr: <what it
// wrote to standard error by then, decoded leniently>". When only a tail of
// it was kept the label reads "stderr (last <k> bytes)".
std::string step_timeout_message(std::string_view step, std::chrono::seconds bound,
                                 const platform::Drained& output);

// The hook check's outcome: its standard output with the count of the
// marker in it, and its exit code, -1 where the platform reports none.
// Without a bound the output is kept whole, decoded leniently as UTF-8
// (every ill-formed sequence replaced by U+FFFD); within a bound its head and
// tail are kept as read, and the quoted form decodes them. (Named
// stdout_kept: the C library may define `stdout` as a macro.)
struct HookCheckResult {
  KeptText stdout_kept;
  std::int32_t exit_code = -1;
};

// A product process that runs beside the case (the listener): the child,
// which owns its process tree, and the interrupt clean-up that ends that
// tree should the run be interrupted while the process lives.
class RunningProduct {
 public:
  // Takes `child` and the clean-up that ends its tree on an interrupt,
  // registered as it started (platform::spawn's `started`).
  RunningProduct(platform::Child child,
                 std::unique_ptr<platform::InterruptCleanup> end_on_interrupt);
  RunningProduct(RunningProduct&&) noexcept = default;
  RunningProduct& operator=(RunningProduct&&) = delete;
  RunningProduct(const RunningProduct&) = delete;
  RunningProduct& operator=(const RunningProduct&) = delete;
  ~RunningProduct();

  platform::Child& child() { return child_; }

  // Ends the process tree and waits for its root, ignoring both outcomes;
  // an interrupt then has nothing of it left to end. Safe to repeat.
  void reap();

 private:
  platform::Child child_;
  // Declared after the child, so that it is unregistered before the child
  // is released and the tree's name goes stale.
  std::unique_ptr<platform::InterruptCleanup> end_on_interrupt_;
};

// Starts and runs every product process of one case, each with the product
// of `settings` under the isolated environment of one home.
class Launcher {
 public:
  // Told, on the case's thread, of each step whose bound stalls moved on:
  // its name ("send", "hook-check", "stop") and by how much.
  using StallNote = std::function<void(std::string_view step, std::chrono::nanoseconds extension)>;

  // With `bound`, what the steps print is kept within it (kept_text.h);
  // without, whole. With `stall_note`, each step whose bound stalls moved
  // on is told to it as it ends.
  Launcher(ProductSettings settings, std::string home,
           std::optional<KeepBound> bound = std::nullopt, StallNote stall_note = nullptr)
      : settings_(std::move(settings)),
        home_(std::move(home)),
        bound_(bound),
        stall_note_(std::move(stall_note)) {}

  [[nodiscard]] const std::string& home() const { return home_; }
  [[nodiscard]] std::chrono::seconds step_bound() const { return settings_.step_bound; }

  // Starts the product with `args` after the program and the isolated
  // environment, then `extra_env` on top of it. Standard input is
  // inherited; standard output and standard error are pipes whose read ends
  // are in the returned process; the child owns its process tree, so
  // whatever the product starts in turn ends with it. A start that fails
  // ends the case with "spawn failed: <error>".
  RunningProduct start(const std::vector<std::string>& args, const EnvList& extra_env = {}) const;

  // The product's stream listener for `agent_name` ("poll <agent> listen
  // --setup --pulse-interval 10"), started as start() starts it.
  RunningProduct listen(std::string_view agent_name) const;

  // Runs `step` within the step bound from its start (moved on by stalls of
  // the program, within their cap): starts it, writes its
  // input and closes standard input, reads both outputs to their end at the
  // same time keeping what the step asks, and waits for its exit. Past the
  // bound its process tree is ended and StepEnd::status is absent; nothing
  // more is read. While it runs, an interrupt ends its tree. Ends the case
  // with the step's texts when it cannot be started, its standard input is
  // missing or cannot be written, or waiting for it fails, and with the
  // runtime's standard text when an output cannot be read.
  StepEnd run(const Step& step) const;

  // As run(), but a step that cannot be started or waited for is returned as
  // a fault for the case to judge.
  platform::Result<StepEnd, StepFault> try_run(const Step& step) const;

  // Runs send_step(agent_name, body); its exit code is the caller's to judge.
  StepEnd send(std::string_view agent_name, std::string_view body) const;

  // Runs hook_check_step(session_id) and returns its output, kept as the
  // launcher's bound says with `marker` counted in all of it, and its exit
  // code; a non-zero exit code is returned, not judged. One that runs past
  // its bound ends the case with step_timeout_message().
  // With `held`, its input record is written as HeldInput says.
  HookCheckResult hook_check(std::string_view session_id, std::string_view marker = {},
                             std::optional<HeldInput> held = std::nullopt) const;

  // Tries stop_step(agent_name).
  platform::Result<StepEnd, StepFault> stop(std::string_view agent_name) const;

 private:
  ProductSettings settings_;
  std::string home_;
  std::optional<KeepBound> bound_;
  StallNote stall_note_;
};

}  // namespace product
