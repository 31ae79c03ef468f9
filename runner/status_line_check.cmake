# The live status line of a stress run: drawn on a terminal, never in a pipe.
#
#   cmake -DPROGRAM=<runner_demo_stress> -DSCRIPT=<path of script(1)> -P status_line_check.cmake
#
# Runs the same stress run twice: in a pseudo-terminal made by script(1),
# whose bytes are checked for the status line redrawn in place ("\r", erase
# to the end of the line) and whose final screen (the bytes played as a
# terminal would show them) must hold the report without any status line;
# and with standard output a pipe, which must get none of it.
foreach(required PROGRAM SCRIPT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "status_line_check: ${required} is required")
  endif()
endforeach()

string(ASCII 27 esc)
set(args -Z unstable-options --stress-count 30 --stress-seed 3 --test-threads 3 --exact
    sleeps_by_seed --color never)
set(status_regex "stress: [0-9]+/30 trials, [0-9]+ failed, [0-9]+\\.[0-9] trials per minute")
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/RunnerVariables.cmake)
foreach(var IN LISTS RACE_RUNNER_VARIABLES)
  unset(ENV{${var}})
endforeach()

# script(1) takes one shell command; the arguments hold no quotes or spaces.
list(JOIN args " " joined)
# A name of its own, so that two runs of the test do not meet.
string(RANDOM LENGTH 8 tag)
set(typescript ${CMAKE_CURRENT_BINARY_DIR}/status_line_${tag}.typescript)
execute_process(COMMAND ${SCRIPT} -qfec "${PROGRAM} ${joined}" ${typescript}
                RESULT_VARIABLE tty_status OUTPUT_QUIET ERROR_QUIET)
file(READ ${typescript} tty_bytes)
file(REMOVE ${typescript})
if(NOT tty_status EQUAL 0)
  message(FATAL_ERROR "the run on a terminal ended with ${tty_status}:\n${tty_bytes}")
endif()

# The status line is drawn after the report's lines and redrawn in place.
# (Counted as marks: the "[" of an erase would join CMake list items.)
string(REGEX REPLACE "\r${esc}\\[K${status_regex}" "@STATUS@" marked "${tty_bytes}")
string(REGEX MATCHALL "@STATUS@" redraws "${marked}")
list(LENGTH redraws redraw_count)
if(redraw_count LESS 2)
  message(FATAL_ERROR "no status line redrawn in place on the terminal:\n${tty_bytes}")
endif()
if(NOT tty_bytes MATCHES "\r${esc}\\[Kstress: 30/30 trials, 0 failed, ")
  message(FATAL_ERROR "the status line never showed the last trial:\n${tty_bytes}")
endif()

# The final screen: the terminal turns "\n" into "\r\n"; on each line, "\r"
# goes back to its start and ESC[K erases from there, so what is left of a
# line is what follows its last erase. (The erase and ";" become marks first:
# an unmatched "[" would join CMake list items, a ";" would split one.)
string(REPLACE "\r\n" "\n" screen_bytes "${tty_bytes}")
string(REPLACE "\r${esc}[K" "@ERASE@" screen_bytes "${screen_bytes}")
if(screen_bytes MATCHES "[\r${esc}]")
  message(FATAL_ERROR "control bytes other than the status line's on the terminal:\n${tty_bytes}")
endif()
string(REPLACE ";" "@SEMICOLON@" screen_bytes "${screen_bytes}")
string(REPLACE "\n" ";" lines "${screen_bytes}")
set(screen "")
foreach(line IN LISTS lines)
  string(FIND "${line}" "@ERASE@" erase REVERSE)
  if(erase GREATER -1)
    math(EXPR from "${erase} + 7")
    string(SUBSTRING "${line}" ${from} -1 line)
  endif()
  string(APPEND screen "${line}\n")
endforeach()
string(REPLACE "@SEMICOLON@" ";" screen "${screen}")
if(screen MATCHES "${status_regex}")
  message(FATAL_ERROR "a status line is left on the final screen:\n${screen}")
endif()
foreach(wanted "running 1 test (30 trials each, stress seed: 3)\n"
        "test sleeps_by_seed [trial 30/30, sleep " "\nstress: 30 trials run: 30 passed, 0 failed; in "
        "\ntest result: ok. 30 passed; 0 failed;")
  string(FIND "${screen}" "${wanted}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the final screen lacks \"${wanted}\":\n${screen}")
  endif()
endforeach()
string(REGEX MATCHALL "\ntest sleeps_by_seed \\[trial [0-9]+/30, sleep [0-9]+ ms\\] \\.\\.\\. ok" trial_lines
       "\n${screen}")
list(LENGTH trial_lines trial_count)
if(NOT trial_count EQUAL 30)
  message(FATAL_ERROR "the final screen shows ${trial_count} trial lines, not 30:\n${screen}")
endif()

# The same run into a pipe: the report only.
execute_process(COMMAND ${PROGRAM} ${args} RESULT_VARIABLE pipe_status OUTPUT_VARIABLE pipe_bytes
                ERROR_VARIABLE pipe_err)
if(NOT pipe_status EQUAL 0)
  message(FATAL_ERROR "the run into a pipe ended with ${pipe_status}:\n${pipe_bytes}${pipe_err}")
endif()
if(pipe_bytes MATCHES "[\r${esc}]" OR pipe_bytes MATCHES "${status_regex}")
  message(FATAL_ERROR "a pipe got the status line:\n${pipe_bytes}")
endif()
string(FIND "${pipe_bytes}" "\ntest result: ok. 30 passed;" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the run into a pipe lacks its result:\n${pipe_bytes}")
endif()
message(STATUS "status line redrawn ${redraw_count} times on the terminal; none in the pipe")
