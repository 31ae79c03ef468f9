// The product launcher: how each product child is described, started, fed,
// drained, bounded and waited for.
#include "support/product/product.h"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/path.h"
#include "platform/stall_watch.h"
#include "runner/check.h"
#include "text/utf8.h"

namespace product {
namespace {

using Clock = std::chrono::steady_clock;

// The description of a product command under the isolated environment of
// `home`: the child owns its process tree, so that whatever the product
// starts in turn goes with it and no product process outlives the case.
platform::Command product_command(const ProductSettings& settings, std::string_view home,
                                  std::vector<std::string> args, const EnvList& extra_env) {
  platform::Command command;
  command.program = settings.exe;
  command.args = std::move(args);
  command.env = isolated_environment(home);
  command.env.insert(command.env.end(), extra_env.begin(), extra_env.end());
  command.out = platform::Stdio::pipe;
  command.err = platform::Stdio::pipe;
  command.own_process_tree = true;
  return command;
}

// An interrupt clean-up that ends `child`'s tree. Register it only while the
// child is not yet released, and release it before the child.
std::unique_ptr<platform::InterruptCleanup> end_on_interrupt(const platform::Child& child) {
  return std::make_unique<platform::InterruptCleanup>(
      [tree = child.tree().value_or(platform::ProcessTree{})] {
        (void)platform::end_process_tree(tree);
      });
}

// Takes `child`'s standard output and error (either may be missing), reads
// them to their end at the same time, keeping what `keep` names, and waits
// for the child to exit, all by `deadline`'s deadline, which stalls of the
// program move on (platform/stall_watch.h). Past it the child's process
// tree is terminated and StepEnd::status is absent; nothing more is read.
// Ends the case with the runtime's standard text when an output cannot be
// read; a failed wait is returned.
platform::Result<StepEnd> finish_step(platform::Child& child, platform::StallDeadline& deadline,
                                      platform::Keep keep) {
  std::optional<platform::Pipe> out = child.take_stdout();
  std::optional<platform::Pipe> err = child.take_stderr();
  const platform::ExtendDeadline extend = [&deadline](Clock::time_point& until) {
    if (!platform::extend_for_stalls(deadline)) {
      return false;
    }
    until = deadline.deadline();
    return true;
  };
  StepEnd end{runner::unwrap_ok(platform::read_both_until(
                  out ? &*out : nullptr, err ? &*err : nullptr, deadline.deadline(), keep, extend)),
              std::nullopt,
              {}};
  // Outputs at their end do not mean the process has gone: it may have
  // closed them and gone on running.
  if (end.output.at_end) {
    for (;;) {
      platform::Result<std::optional<platform::ExitStatus>> waited =
          child.wait_until(deadline.deadline());
      if (!waited) {
        return std::move(waited).error();
      }
      end.status = waited.value();
      if (end.status || !platform::extend_for_stalls(deadline)) {
        break;
      }
    }
  }
  end.stall_extension = deadline.extension();
  if (!end.status) {
    // Ended now rather than when the child is released, so that nothing of
    // the step is left running while the case goes on or reports. If this
    // fails, the release still ends the tree.
    (void)child.terminate();
  }
  return end;
}

// The thread that writes a held input (HeldInput): it waits for its moment
// unless told to give up first, writes the input whole and closes it.
class InputWriter {
 public:
  InputWriter(platform::Pipe input, std::string bytes, HeldInput held)
      : state_(std::make_shared<State>()) {
    state_->input = std::move(input);
    thread_ = runner::spawn([state = state_, bytes = std::move(bytes), held = std::move(held)] {
      {
        std::unique_lock<std::mutex> lock(state->mutex);
        if (state->changed.wait_until(lock, held.at, [&] { return state->give_up; })) {
          state->input.close();
          return;
        }
      }
      platform::Status status = state->input.write_all(bytes);
      state->input.close();
      const auto written_at = Clock::now();
      // A step that has closed its input, or ended, before the write never
      // meant to read it: only a write it could have read from fails.
      if (!status && status.error().kind() == platform::ErrorKind::BrokenPipe) {
        return;
      }
      if (status && held.written) {
        held.written(written_at);
      }
      const std::lock_guard<std::mutex> lock(state->mutex);
      state->result = std::move(status);
    });
  }
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;
  ~InputWriter() { (void)finish(); }

  // Tells the thread to give up a wait not yet over, and waits for its end;
  // a write already under way ends on its own, or breaks off once the
  // step's tree has ended. Returns the write's outcome (success when there
  // was none).
  platform::Status finish() {
    {
      const std::lock_guard<std::mutex> lock(state_->mutex);
      state_->give_up = true;
    }
    state_->changed.notify_all();
    if (thread_.joinable()) {
      (void)thread_.join();
    }
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->result;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool give_up = false;
    platform::Status result = platform::ok_status();
    // Only the writing thread uses it once the thread has started.
    platform::Pipe input;
  };
  std::shared_ptr<State> state_;
  runner::JoinHandle thread_;
};

[[noreturn]] void fail_with(std::string_view text, const platform::Error& error) {
  runner::fail(std::string(text) + ": " + error.render());
}

}  // namespace

EnvList isolated_environment(std::string_view home) {
  return {
      {std::string(kHomeVar), std::string(home)},
      {std::string(kUserProfileVar), std::string(home)},
      {std::string(kVrkHomeVar), platform::join_path(home, kVrkDir)},
  };
}

std::string hook_input_record(std::string_view session_id) {
  // The id comes from a file the product wrote; pasting it in unescaped would
  // let a quote or a backslash break or alter the record.
  nlohmann::json record = nlohmann::json::object();
  record["session_id"] = std::string(session_id);
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Step send_step(std::string_view agent_name, std::string_view body) {
  Step step;
  step.texts = {kSendStep, "spawn send failed", "deliver stdin missing",
                "write to deliver stdin failed", "wait send failed"};
  step.args = {std::string(kSendArg), std::string(agent_name), std::string(kSenderName)};
  step.input = std::string(body) + "\n";
  step.keep = {.out = false, .err = true};
  return step;
}

Step hook_check_step(std::string_view session_id) {
  Step step;
  // A failed write of the record has no text of its own.
  step.texts = {kHookCheckStep, "spawn hook-check failed", "hook-check stdin missing", "",
                "wait hook-check failed"};
  step.args = {std::string(kHookCheckArg)};
  step.extra_env = {{std::string(kSessionIdVar), std::string(session_id)}};
  step.input = hook_input_record(session_id);
  // Its standard error matters only when it runs past its bound, and a
  // chatty hook check must cost no more memory than the tail kept for that.
  step.keep = {.out = true, .err = true, .err_tail = kHookCheckStderrTail};
  return step;
}

Step stop_step(std::string_view agent_name) {
  Step step;
  step.texts = {kStopStep, "spawn stop failed", "stop stdin missing", "", "wait stop failed"};
  step.args = {std::string(kStopArg), std::string(agent_name)};
  step.keep = {.out = false, .err = false};
  return step;
}

std::string step_timeout_message(std::string_view step, std::chrono::seconds bound,
                                 const platform::Drained& output) {
  std::string message(step);
  message += " did not end within " + std::to_string(bound.count()) + " s; stderr";
  if (output.err_bytes > output.err.size()) {
    message += " (last " + std::to_string(output.err.size()) + " bytes)";
  }
  message += ": " + text::decode_lenient(output.err);
  return message;
}

RunningProduct::RunningProduct(platform::Child child,
                               std::unique_ptr<platform::InterruptCleanup> end_on_interrupt)
    : child_(std::move(child)), end_on_interrupt_(std::move(end_on_interrupt)) {}

RunningProduct::~RunningProduct() = default;

void RunningProduct::reap() {
  (void)child_.terminate();
  (void)child_.wait();
  end_on_interrupt_.reset();
}

RunningProduct Launcher::start(const std::vector<std::string>& args,
                               const EnvList& extra_env) const {
  platform::Command command = product_command(settings_, home_, args, extra_env);
  command.in = platform::Stdio::inherit;
  std::unique_ptr<platform::InterruptCleanup> cleanup;
  platform::Child child = runner::expect_ok(
      platform::spawn(
          command,
          [&cleanup](const platform::Child& started) { cleanup = end_on_interrupt(started); }),
      "spawn failed");
  return RunningProduct(std::move(child), std::move(cleanup));
}

RunningProduct Launcher::listen(std::string_view agent_name) const {
  return start({std::string(kPollArg), std::string(agent_name), std::string(kListenArg),
                std::string(kSetupArg), std::string(kPulseIntervalArg),
                std::string(kPulseIntervalValue)});
}

platform::Result<StepEnd, StepFault> Launcher::try_run(const Step& step) const {
  platform::Command command = product_command(settings_, home_, step.args, step.extra_env);
  command.in = step.input ? platform::Stdio::pipe : platform::Stdio::null;
  // A step that hangs is the likeliest to be interrupted by hand.
  std::unique_ptr<platform::InterruptCleanup> registered;
  platform::Result<platform::Child> spawned = platform::spawn(
      command,
      [&registered](const platform::Child& started) { registered = end_on_interrupt(started); });
  if (!spawned) {
    return StepFault{StepFault::Kind::spawn, std::move(spawned).error()};
  }
  platform::Child& child = spawned.value();
  // Held after the child, so that it is unregistered before the child is
  // released.
  const std::unique_ptr<platform::InterruptCleanup> cleanup = std::move(registered);
  // Started with the watcher looking, so that it sees every stall of the
  // step.
  (void)platform::StallWatch::program();
  platform::StallDeadline deadline(Clock::now(), settings_.step_bound);
  const auto check_write = [&step](const platform::Status& written) {
    if (step.texts.write_failed.empty()) {
      runner::unwrap_ok(written);
    } else {
      runner::expect_ok(written, step.texts.write_failed);
    }
  };
  std::optional<InputWriter> writer;
  if (step.input && step.held_input) {
    writer.emplace(runner::expect_present(child.take_stdin(), step.texts.stdin_missing),
                   *step.input, *step.held_input);
  } else if (step.input) {
    // Closed before any output is read.
    platform::Pipe input = runner::expect_present(child.take_stdin(), step.texts.stdin_missing);
    check_write(input.write_all(*step.input));
  }
  // On a failure while the writer may still be writing into a pipe that no
  // one reads, the step's tree is ended first, so that the write breaks off
  // and the writer can be joined.
  struct EndOnFailure {
    platform::Child& child;
    runner::UnwindWatch watch;
    ~EndOnFailure() {
      if (watch.unwinding()) {
        (void)child.terminate();
      }
    }
  };
  const EndOnFailure end_on_failure{child, {}};
  platform::Result<StepEnd> end = finish_step(child, deadline, step.keep);
  if (writer) {
    // Past the bound the tree has been ended, so a write still under way
    // has broken off; what counts then is the time-out. A failed wait ends
    // it here for the same reason.
    if (!end) {
      (void)child.terminate();
    }
    const platform::Status written = writer->finish();
    if (end && end.value().status) {
      check_write(written);
    }
  }
  if (!end) {
    return StepFault{StepFault::Kind::wait, std::move(end).error()};
  }
  if (end.value().stall_extension > std::chrono::nanoseconds(0) && stall_note_) {
    stall_note_(step.args.empty() ? std::string_view() : std::string_view(step.args.front()),
                end.value().stall_extension);
  }
  return std::move(end).value();
}

StepEnd Launcher::run(const Step& step) const {
  platform::Result<StepEnd, StepFault> end = try_run(step);
  if (!end) {
    const StepFault& fault = end.error();
    fail_with(
        fault.kind == StepFault::Kind::spawn ? step.texts.spawn_failed : step.texts.wait_failed,
        fault.error);
  }
  return std::move(end).value();
}

StepEnd Launcher::send(std::string_view agent_name, std::string_view body) const {
  return run(send_step(agent_name, body));
}

HookCheckResult Launcher::hook_check(std::string_view session_id, std::string_view marker,
                                     std::optional<HeldInput> held) const {
  Step step = hook_check_step(session_id);
  step.held_input = std::move(held);
  HookCheckResult result{KeptText(bound_, std::string(marker)), -1};
  if (bound_) {
    // Kept as it arrives, so that a hook check that prints without end
    // costs no more than the bound.
    step.keep.out = false;
    step.keep.out_sink = [&kept = result.stdout_kept](std::string_view bytes) {
      kept.append(bytes);
    };
  }
  const StepEnd end = run(step);
  if (!end.status) {
    runner::fail(step_timeout_message(kHookCheckStep, settings_.step_bound, end.output));
  }
  if (!bound_) {
    result.stdout_kept.append(text::decode_lenient(end.output.out));
  }
  result.exit_code = end.status->code;
  return result;
}

platform::Result<StepEnd, StepFault> Launcher::stop(std::string_view agent_name) const {
  return try_run(stop_step(agent_name));
}

}  // namespace product
