// The product launcher: how each product child is described, started, fed,
// drained and waited for.
#include "support/product/product.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

#include "platform/interrupt.h"
#include "platform/path.h"
#include "runner/check.h"
#include "support/product/product_exe.h"
#include "text/utf8.h"

namespace product {

std::chrono::seconds step_bound() {
  // Compiled here alone, so that every part of one program sees one bound.
  return std::chrono::seconds(RACE_PRODUCT_STEP_BOUND_SECONDS);
}

platform::Result<StepEnd> finish_step(platform::Child& child,
                                      std::chrono::steady_clock::time_point deadline,
                                      platform::Keep keep) {
  std::optional<platform::Pipe> out = child.take_stdout();
  std::optional<platform::Pipe> err = child.take_stderr();
  StepEnd end{runner::unwrap_ok(platform::read_both_until(out ? &*out : nullptr,
                                                          err ? &*err : nullptr, deadline, keep)),
              std::nullopt};
  // Outputs at their end do not mean the process has gone: it may have
  // closed them and gone on running.
  if (end.output.at_end) {
    platform::Result<std::optional<platform::ExitStatus>> waited = child.wait_until(deadline);
    if (!waited) {
      return std::move(waited).error();
    }
    end.status = waited.value();
  }
  if (!end.status) {
    // Ended now rather than when the child is released, so that nothing of
    // the step is left running while the case goes on or reports. If this
    // fails, the release still ends the tree.
    (void)child.terminate();
  }
  return end;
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

namespace detail {

platform::Child spawn_product_at(const std::string& exe, std::string_view home,
                                 const std::vector<std::string>& args, const EnvList& extra_env) {
  platform::Command command;
  command.program = exe;
  command.args = args;
  command.env = isolated_environment(home);
  command.env.insert(command.env.end(), extra_env.begin(), extra_env.end());
  command.in = platform::Stdio::inherit;
  command.out = platform::Stdio::pipe;
  command.err = platform::Stdio::pipe;
  // Whatever the product starts in turn goes with the child, so no product
  // process outlives the case that owns it.
  command.own_process_tree = true;
  return runner::expect_ok(platform::spawn(command), "spawn failed");
}

HookCheckResult run_hook_check_at(const std::string& exe, std::string_view home,
                                  std::string_view session_id, std::chrono::seconds bound) {
  const std::string record = hook_input_record(session_id);

  platform::Command command;
  command.program = exe;
  command.args = {std::string(kHookCheckArg)};
  command.env = isolated_environment(home);
  command.env.emplace_back(kSessionIdVar, session_id);
  command.in = platform::Stdio::pipe;
  command.out = platform::Stdio::pipe;
  command.err = platform::Stdio::pipe;
  command.own_process_tree = true;
  platform::Child child = runner::expect_ok(platform::spawn(command), "spawn hook-check failed");
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // A hook check that hangs is the likeliest to be interrupted by hand.
  const platform::InterruptCleanup kill_on_interrupt(
      [tree = *child.tree()] { (void)platform::end_process_tree(tree); });

  {
    // Closed before any output is read: a hook check that reads its input to
    // the end before writing would otherwise never finish.
    platform::Pipe input =
        runner::expect_present(child.take_stdin(), "hook-check stdin missing");
    runner::unwrap_ok(input.write_all(record));
  }

  // Its standard error matters only when it runs past its bound, and a
  // chatty hook check must cost no more memory than the tail kept for that.
  StepEnd end = runner::expect_ok(
      finish_step(child, deadline, {.out = true, .err = true, .err_tail = kHookCheckStderrTail}),
      "wait hook-check failed");
  if (!end.status) {
    runner::fail(step_timeout_message(kHookCheckStep, bound, end.output));
  }
  return HookCheckResult{text::decode_lenient(end.output.out), end.status->code};
}

}  // namespace detail

platform::Child spawn_product(std::string_view home, const std::vector<std::string>& args,
                              const EnvList& extra_env) {
  return detail::spawn_product_at(product_exe(), home, args, extra_env);
}

HookCheckResult run_hook_check(std::string_view home, std::string_view session_id) {
  return detail::run_hook_check_at(product_exe(), home, session_id, step_bound());
}

}  // namespace product
