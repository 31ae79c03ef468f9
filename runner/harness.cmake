# The harness half of the runner: command line, selection, execution and the
# reporters, with their unit tests.
list(APPEND RUNNER_SOURCES
  options.cpp
  selection.cpp
  execute.cpp
  rate_control.cpp
  trial.cpp
  rerun.cpp
  shard.cpp
  merge.cpp
  report.cpp
  reporters_console.cpp
  reporters_machine.cpp
  reporters_html.cpp
  runner.cpp)
list(APPEND RUNNER_TEST_SOURCES
  case_position_test.cpp
  options_test.cpp
  selection_test.cpp
  execute_test.cpp
  rate_control_test.cpp
  trial_test.cpp
  rerun_test.cpp
  shard_test.cpp
  merge_test.cpp
  execute_trials_test.cpp
  report_test.cpp)
