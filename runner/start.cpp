// Process start: console set-up, the recorded command line and the main
// thread's name around the main routine.
#include <exception>
#include <string>
#include <vector>

#include "platform/console.h"
#include "runner/runtime.h"
#include "runner/test.h"

namespace runner {
namespace {

// Written once by runtime_start before the main routine runs; only read
// afterwards, from any thread.
std::vector<std::string>& recorded_args() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

int runtime_start(int argc, char** argv, void (*main_routine)()) {
  platform::console::init();
  platform::console::end_process_on_crash(101);
  recorded_args() = platform::console::command_line(argc, argv);
  detail::set_report_name("main");
  int status = 0;
  try {
    main_routine();
  } catch (const CaseAbort&) {
    status = 101;  // already reported
  } catch (...) {
    report_escaped_exception(std::current_exception());
    status = 101;
  }
  // The report is out; on Windows nothing the threads left behind may hold
  // the process past this point.
  return platform::console::finish_process(status);
}

std::span<const std::string> command_line_args() {
  const auto& args = recorded_args();
  if (args.empty()) {
    return {};
  }
  return std::span<const std::string>(args).subspan(1);
}

const std::string& program_name() {
  static const std::string empty;
  const auto& args = recorded_args();
  return args.empty() ? empty : args.front();
}

}  // namespace runner
