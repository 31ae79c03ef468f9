# Golden-output check, run as `cmake -DGOLDEN_CONFIG=<file> -P golden_check.cmake`.
# The config file (written by race_golden_test in Golden.cmake) sets:
#   GOLDEN_PROGRAM   program to run
#   GOLDEN_EMULATOR  command prefix for the cross build (may be empty)
#   GOLDEN_ARGS      arguments
#   GOLDEN_ENV       NAME=VALUE to set, NAME to remove
#   GOLDEN_REPLACE   extra regex/replacement pairs
#   GOLDEN_STATUS    expected exit status
#   GOLDEN_STDOUT    golden standard output file
#   GOLDEN_STDERR    golden standard error file (absent: stderr must be empty)
#   GOLDEN_ACTUAL_BASE  prefix for the files that keep the actual outputs
# The program runs without any of the runner's variables of the caller's
# environment (RunnerVariables.cmake), then with GOLDEN_ENV; the comparison
# and its normalisers are golden_compare.cmake's.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED GOLDEN_CONFIG)
  message(FATAL_ERROR "golden_check: pass -DGOLDEN_CONFIG=<file>")
endif()
include(${GOLDEN_CONFIG})
include(${CMAKE_CURRENT_LIST_DIR}/RunnerVariables.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/golden_compare.cmake)

foreach(var IN LISTS RACE_RUNNER_VARIABLES)
  unset(ENV{${var}})
endforeach()
foreach(entry IN LISTS GOLDEN_ENV)
  if(entry MATCHES "^([^=]+)=(.*)$")
    set(ENV{${CMAKE_MATCH_1}} "${CMAKE_MATCH_2}")
  else()
    unset(ENV{${entry}})
  endif()
endforeach()
if(GOLDEN_EMULATOR AND NOT DEFINED ENV{WINEDEBUG})
  set(ENV{WINEDEBUG} "-all")
endif()

execute_process(COMMAND ${GOLDEN_EMULATOR} ${GOLDEN_PROGRAM} ${GOLDEN_ARGS}
                OUTPUT_VARIABLE actual_stdout
                ERROR_VARIABLE actual_stderr
                RESULT_VARIABLE actual_status)

file(WRITE ${GOLDEN_ACTUAL_BASE}.actual.stdout "${actual_stdout}")
file(WRITE ${GOLDEN_ACTUAL_BASE}.actual.stderr "${actual_stderr}")

set(GOLDEN_FAILED OFF)
if(NOT "${actual_status}" STREQUAL "${GOLDEN_STATUS}")
  message("exit status: expected ${GOLDEN_STATUS}, got ${actual_status}")
  set(GOLDEN_FAILED ON)
endif()
set(normalisers RULES all_backslashes report_times REPLACE ${GOLDEN_REPLACE})
golden_expect(stdout "${actual_stdout}" "${GOLDEN_STDOUT}" ${normalisers})
if(NOT DEFINED GOLDEN_STDERR)
  set(GOLDEN_STDERR "")
endif()
golden_expect(stderr "${actual_stderr}" "${GOLDEN_STDERR}" ${normalisers})

if(GOLDEN_FAILED)
  message(FATAL_ERROR "golden check failed for: ${GOLDEN_EMULATOR} ${GOLDEN_PROGRAM} ${GOLDEN_ARGS}\n"
                      "actual outputs: ${GOLDEN_ACTUAL_BASE}.actual.stdout / .actual.stderr")
endif()
