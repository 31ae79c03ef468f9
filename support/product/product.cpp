// The product launcher: how each product child is described, started, fed,
// drained and waited for.
#include "support/product/product.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "platform/path.h"
#include "runner/check.h"
#include "support/product/product_exe.h"
#include "text/utf8.h"

namespace product {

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
                                  std::string_view session_id) {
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

  {
    // Closed before any output is read: a hook check that reads its input to
    // the end before writing would otherwise never finish.
    platform::Pipe input =
        runner::expect_present(child.take_stdin(), "hook-check stdin missing");
    runner::unwrap_ok(input.write_all(record));
  }

  std::optional<platform::Pipe> out = child.take_stdout();
  std::optional<platform::Pipe> err = child.take_stderr();
  // The hook check's standard error is drained but not kept: nothing looks
  // at it, and a chatty hook check must cost no memory.
  std::string out_bytes = runner::unwrap_ok(platform::read_both_to_end(
      out ? &*out : nullptr, err ? &*err : nullptr, {.out = true, .err = false})).first;

  const platform::ExitStatus status = runner::expect_ok(child.wait(), "wait hook-check failed");
  return HookCheckResult{text::decode_lenient(out_bytes), status.code};
}

}  // namespace detail

platform::Child spawn_product(std::string_view home, const std::vector<std::string>& args,
                              const EnvList& extra_env) {
  return detail::spawn_product_at(product_exe(), home, args, extra_env);
}

HookCheckResult run_hook_check(std::string_view home, std::string_view session_id) {
  return detail::run_hook_check_at(product_exe(), home, session_id);
}

}  // namespace product
