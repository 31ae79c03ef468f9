# Golden-output check, run as `cmake -DGOLDEN_CONFIG=<file> -P golden_check.cmake`.
# The config file (written by race_golden_test in Golden.cmake, which documents
# the normalisers) sets:
#   GOLDEN_PROGRAM   program to run
#   GOLDEN_EMULATOR  command prefix for the cross build (may be empty)
#   GOLDEN_ARGS      arguments
#   GOLDEN_ENV       NAME=VALUE to set, NAME to remove
#   GOLDEN_REPLACE   extra regex/replacement pairs
#   GOLDEN_STATUS    expected exit status
#   GOLDEN_STDOUT    golden standard output file
#   GOLDEN_STDERR    golden standard error file (absent: stderr must be empty)
#   GOLDEN_ACTUAL_BASE  prefix for the files that keep the actual outputs
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED GOLDEN_CONFIG)
  message(FATAL_ERROR "golden_check: pass -DGOLDEN_CONFIG=<file>")
endif()
include(${GOLDEN_CONFIG})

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

# Makes run-dependent details of `text` fixed; see Golden.cmake.
function(golden_normalise out text)
  string(REPLACE "\r\n" "\n" text "${text}")
  # A doubled backslash is one escaped in JSON or C text: one separator too.
  string(REPLACE "\\\\" "/" text "${text}")
  string(REPLACE "\\" "/" text "${text}")
  string(REGEX REPLACE "finished in [0-9]+\\.[0-9]+s" "finished in <T>s" text "${text}")
  # Any quoting of the name ("'" or XML's "&apos;"): only the id changes.
  string(REGEX REPLACE " \\([0-9]+\\) panicked at " " (<TID>) panicked at " text "${text}")
  string(REGEX REPLACE "panicked at ([^\n]*):[0-9]+:[0-9]+:" "panicked at \\1:<L>:<C>:"
         text "${text}")
  string(REGEX REPLACE "\"exec_time\": *[-+.eE0-9]+" "\"exec_time\": \"<T>\"" text "${text}")
  string(REGEX REPLACE " time=\"[-+.eE0-9]+\"" " time=\"<T>\"" text "${text}")
  string(REGEX REPLACE "<[0-9]+\\.[0-9]+s>" "<T>" text "${text}")
  set(pairs ${GOLDEN_REPLACE})
  while(pairs)
    list(POP_FRONT pairs regex replacement)
    string(REGEX REPLACE "${regex}" "${replacement}" text "${text}")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Prints a line diff of `expected` and `actual`: the common prefix and suffix
# are skipped and the differing middle is shown as "-" and "+" lines.
function(golden_diff label expected actual)
  # Lines are compared as list items; protect the characters that lists and
  # brackets treat specially.
  foreach(var expected actual)
    string(REPLACE "\\" "<BS>" t "${${var}}")
    string(REPLACE ";" "<SC>" t "${t}")
    string(REPLACE "[" "<LB>" t "${t}")
    string(REPLACE "]" "<RB>" t "${t}")
    string(REPLACE "\n" ";" t "${t}")
    set(${var}_lines "${t}")
  endforeach()
  list(LENGTH expected_lines ne)
  list(LENGTH actual_lines na)
  set(first 0)
  while(first LESS ne AND first LESS na)
    list(GET expected_lines ${first} e)
    list(GET actual_lines ${first} a)
    if(NOT e STREQUAL a)
      break()
    endif()
    math(EXPR first "${first} + 1")
  endwhile()
  set(tail 0)
  while(1)
    math(EXPR ie "${ne} - 1 - ${tail}")
    math(EXPR ia "${na} - 1 - ${tail}")
    if(ie LESS first OR ia LESS first)
      break()
    endif()
    list(GET expected_lines ${ie} e)
    list(GET actual_lines ${ia} a)
    if(NOT e STREQUAL a)
      break()
    endif()
    math(EXPR tail "${tail} + 1")
  endwhile()
  math(EXPR line "${first} + 1")
  set(report "${label} differs from line ${line} (- golden, + actual):\n")
  math(EXPR last_e "${ne} - ${tail} - 1")
  math(EXPR last_a "${na} - ${tail} - 1")
  if(first GREATER 0)
    math(EXPR before "${first} - 1")
    list(GET expected_lines ${before} e)
    string(APPEND report "  ${e}\n")
  endif()
  if(NOT last_e LESS first)
    foreach(i RANGE ${first} ${last_e})
      list(GET expected_lines ${i} e)
      string(APPEND report "- ${e}\n")
    endforeach()
  endif()
  if(NOT last_a LESS first)
    foreach(i RANGE ${first} ${last_a})
      list(GET actual_lines ${i} a)
      string(APPEND report "+ ${a}\n")
    endforeach()
  endif()
  string(REPLACE "<SC>" ";" report "${report}")
  string(REPLACE "<LB>" "[" report "${report}")
  string(REPLACE "<RB>" "]" report "${report}")
  string(REPLACE "<BS>" "\\" report "${report}")
  # Control characters (colour sequences) are made visible.
  string(ASCII 27 esc)
  string(REPLACE "${esc}" "\\e" report "${report}")
  message("${report}")
endfunction()

file(WRITE ${GOLDEN_ACTUAL_BASE}.actual.stdout "${actual_stdout}")
file(WRITE ${GOLDEN_ACTUAL_BASE}.actual.stderr "${actual_stderr}")

if(DEFINED ENV{RACE_GOLDEN_UPDATE} AND "$ENV{RACE_GOLDEN_UPDATE}" STREQUAL "1")
  golden_normalise(stdout_norm "${actual_stdout}")
  file(WRITE ${GOLDEN_STDOUT} "${stdout_norm}")
  if(DEFINED GOLDEN_STDERR)
    golden_normalise(stderr_norm "${actual_stderr}")
    file(WRITE ${GOLDEN_STDERR} "${stderr_norm}")
  endif()
  message("golden files updated: ${GOLDEN_STDOUT} ${GOLDEN_STDERR} (status was ${actual_status})")
endif()

set(failed OFF)
if(NOT "${actual_status}" STREQUAL "${GOLDEN_STATUS}")
  message("exit status: expected ${GOLDEN_STATUS}, got ${actual_status}")
  set(failed ON)
endif()

foreach(kind STDOUT STDERR)
  string(TOLOWER ${kind} lower)
  if(DEFINED GOLDEN_${kind})
    if(NOT EXISTS ${GOLDEN_${kind}})
      message("golden file missing: ${GOLDEN_${kind}}")
      set(failed ON)
      continue()
    endif()
    file(READ ${GOLDEN_${kind}} expected)
  else()
    set(expected "")
  endif()
  golden_normalise(expected "${expected}")
  golden_normalise(actual "${actual_${lower}}")
  if(NOT expected STREQUAL actual)
    golden_diff("${lower}" "${expected}" "${actual}")
    set(failed ON)
  endif()
endforeach()

if(failed)
  message(FATAL_ERROR "golden check failed for: ${GOLDEN_EMULATOR} ${GOLDEN_PROGRAM} ${GOLDEN_ARGS}\n"
                      "actual outputs: ${GOLDEN_ACTUAL_BASE}.actual.stdout / .actual.stderr")
endif()
