# One end-to-end row, run as `cmake -DROW_CONFIG=<file> -P run_row.cmake`.
# The config file (written by race_e2e_row in e2e/CMakeLists.txt) sets:
#   ROW_NAME       the row's name
#   ROW_PROGRAM    the race program to run
#   ROW_EMULATOR   command prefix of the cross build (empty on Linux)
#   ROW_WINEPATH   winepath command, to name paths the Windows way (cross build only)
#   ROW_ARGS       arguments for the program's test runner
#   ROW_ENV        <name>=<value> variables set for the program
#   ROW_FAULTS     the stand-in's fault switches (DROVEL_STANDIN_FAULTS)
#   ROW_STATUS     expected exit status
#   ROW_REPLACE    extra regex/replacement pairs applied to both texts
#   ROW_GOLDEN     golden files without extension: <base>.stdout and, if it
#                  exists, <base>.stderr (else standard error must be empty);
#                  <base>.windows.* or <base>.posix.* take precedence
#   ROW_TMP        the base of the row's temporary directory; each run takes
#                  a fresh directory of its own, ROW_TMP-<random>, so that two
#                  runs of the suite on one build tree do not meet
#   ROW_RUN_TIMEOUT  seconds after which the run is abandoned (a process left
#                  behind holding the program's output would otherwise keep
#                  the row waiting)
#   ROW_MAX_SECONDS  if not empty, the run must end within this many seconds
#   ROW_NO_SURVIVORS if true, no stand-in process may outlive the run: every
#                  one appends to a heartbeat file (the stand-in's beat
#                  switch, added to ROW_FAULTS), which must have grown during
#                  the run and must not grow once the program has ended
#
# The program's system temporary directory is pointed at ROW_TMP (TMPDIR on
# POSIX; TMP and TEMP on Windows, set inside the Windows session through cmd,
# because Wine takes those two from its registry and ignores the Unix ones).
# The row passes when the exit status and the normalised outputs match and
# nothing, in particular no isolated home, is left in ROW_TMP.
#
# The outputs are compared by the project's golden harness
# (cmake/golden_compare.cmake), normalised on both sides by its rules for the
# race program's runs: CR LF line ends, under Wine the loader's line, the
# row's temporary directory (<TMP>), backslashes of the known path pieces,
# the run time, the failing thread's id and the failure's line and column,
# home names (.tmpXXXXXX), the process id and clock reading inside agent
# names and tokens, the times in a timeline (<T> ms) and the size of a hook
# check's output that holds the token; then the row's REPLACE pairs. With
# RACE_GOLDEN_UPDATE=1 in the environment the actual outputs are written into
# the golden files first (review them before committing).
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED ROW_CONFIG)
  message(FATAL_ERROR "run_row: pass -DROW_CONFIG=<file>")
endif()
include(${ROW_CONFIG})
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/PathHeader.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/RunnerVariables.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/golden_compare.cmake)

# CMake seeds its random strings from the system's random source.
while(TRUE)
  string(RANDOM LENGTH 10 ALPHABET "0123456789abcdefghijklmnopqrstuvwxyz" run_suffix)
  if(NOT EXISTS "${ROW_TMP}-${run_suffix}")
    break()
  endif()
endwhile()
set(ROW_TMP "${ROW_TMP}-${run_suffix}")
file(MAKE_DIRECTORY ${ROW_TMP})

# The row's outcome must not depend on the caller's runner settings.
foreach(var IN LISTS RACE_RUNNER_VARIABLES ITEMS DROVEL_SESSION_ID)
  unset(ENV{${var}})
endforeach()
foreach(assignment IN LISTS ROW_ENV)
  string(FIND "${assignment}" "=" eq)
  string(SUBSTRING "${assignment}" 0 ${eq} name)
  math(EXPR value_at "${eq} + 1")
  string(SUBSTRING "${assignment}" ${value_at} -1 value)
  set(ENV{${name}} "${value}")
endforeach()

# A path as the program under test names it.
function(row_native_path out unix_path)
  if(NOT ROW_EMULATOR)
    set(${out} "${unix_path}" PARENT_SCOPE)
    return()
  endif()
  race_windows_path(native "${ROW_WINEPATH}" "${unix_path}")
  set(${out} "${native}" PARENT_SCOPE)
endfunction()

if(ROW_EMULATOR AND NOT DEFINED ENV{WINEDEBUG})
  set(ENV{WINEDEBUG} "-all")
endif()

set(faults "${ROW_FAULTS}")
if(ROW_NO_SURVIVORS)
  # Beside the temporary directory, not in it: that one must end up empty.
  set(beat_file "${ROW_TMP}.beat")
  file(REMOVE ${beat_file})
  row_native_path(beat_native "${beat_file}")
  string(HEX "${beat_native}" beat_hex)
  if(NOT faults STREQUAL "")
    string(APPEND faults ",")
  endif()
  string(APPEND faults "beat=${beat_hex}")
endif()
set(ENV{DROVEL_STANDIN_FAULTS} "${faults}")

row_native_path(tmp_native "${ROW_TMP}")
# The outputs go to files, not pipes: the row then waits for the program and
# not for every process that inherited its output (under Wine every process
# started below it holds the Unix descriptors of its ancestors' output).
set(out_file "${ROW_TMP}.stdout")
set(err_file "${ROW_TMP}.stderr")
string(TIMESTAMP started "%s" UTC)
if(ROW_EMULATOR)
  row_native_path(program_native "${ROW_PROGRAM}")
  string(JOIN " " args_text ${ROW_ARGS})
  execute_process(
    COMMAND ${ROW_EMULATOR} cmd /c
            "set TMP=${tmp_native}&& set TEMP=${tmp_native}&& ${program_native} ${args_text}"
    OUTPUT_FILE ${out_file} ERROR_FILE ${err_file} RESULT_VARIABLE actual_status
    TIMEOUT ${ROW_RUN_TIMEOUT})
else()
  set(ENV{TMPDIR} "${ROW_TMP}")
  execute_process(COMMAND ${ROW_PROGRAM} ${ROW_ARGS}
                  OUTPUT_FILE ${out_file} ERROR_FILE ${err_file}
                  RESULT_VARIABLE actual_status TIMEOUT ${ROW_RUN_TIMEOUT})
endif()
string(TIMESTAMP ended "%s" UTC)
math(EXPR elapsed "${ended} - ${started}")
file(READ ${out_file} actual_stdout)
file(READ ${err_file} actual_stderr)
file(REMOVE ${out_file} ${err_file})

# Sizes of the heartbeat file: at the program's end, then after a grace
# second for the system to finish the kills, then once more; a process that
# still lives adds a byte every 100 ms.
if(ROW_NO_SURVIVORS)
  set(beat_sizes "")
  foreach(pause 0 1 2)
    if(pause GREATER 0)
      execute_process(COMMAND ${CMAKE_COMMAND} -E sleep ${pause})
    endif()
    set(size 0)
    if(EXISTS ${beat_file})
      file(SIZE ${beat_file} size)
    endif()
    list(APPEND beat_sizes ${size})
  endforeach()
  file(REMOVE ${beat_file})
endif()

if(ROW_EMULATOR)
  set(platform_suffix windows)
else()
  set(platform_suffix posix)
endif()

file(GLOB left_over LIST_DIRECTORIES true RELATIVE ${ROW_TMP} ${ROW_TMP}/* ${ROW_TMP}/.*)
file(REMOVE_RECURSE ${ROW_TMP})

set(GOLDEN_FAILED OFF)
if(NOT "${actual_status}" STREQUAL "${ROW_STATUS}")
  message("exit status: expected ${ROW_STATUS}, got ${actual_status}")
  set(GOLDEN_FAILED ON)
endif()
if(left_over)
  message("left in the temporary directory: ${left_over}")
  set(GOLDEN_FAILED ON)
endif()
if(NOT "${ROW_MAX_SECONDS}" STREQUAL "" AND elapsed GREATER ROW_MAX_SECONDS)
  message("the run took ${elapsed} s, more than ${ROW_MAX_SECONDS} s")
  set(GOLDEN_FAILED ON)
endif()
if(ROW_NO_SURVIVORS)
  list(GET beat_sizes 0 at_end)
  list(GET beat_sizes 1 after_grace)
  list(GET beat_sizes 2 later)
  if(at_end EQUAL 0)
    message("no stand-in process marked its life, so the survivor check proves nothing")
    set(GOLDEN_FAILED ON)
  elseif(NOT later EQUAL after_grace)
    message("a stand-in process outlived the run (heartbeat file sizes ${beat_sizes})")
    set(GOLDEN_FAILED ON)
  endif()
endif()

set(rules report_backslashes race_run)
if(ROW_EMULATOR)
  # When a Wine process ends, the Unix loader's exit code runs while Wine
  # still ends the process's threads, and glibc's loader may then assert.
  # That happens after the Windows exit status is fixed, and the line goes
  # to the Unix standard error, which every Wine process below the program
  # inherits from it: it can land here from the program's own end or from
  # a product process that the program ends. No Windows program writes it.
  list(APPEND rules wine_loader_line)
endif()
# The collector reads the end of the listener's output as the listener ends,
# at about the time the case sees that end or stops waiting for it, so the
# event's place among those varies: it is compared just before "collector
# ended" (which always follows it), with its byte count, which varies with
# the token's length, as <N>. e2e_timeline_test holds its bounds.
foreach(kind stdout stderr)
  set(text "${actual_${kind}}")
  string(REGEX MATCH "\n *-?[0-9]+\\.[0-9] ms  listener's output read to its end \\([^\n]*\n"
         read_to_end "${text}")
  if(read_to_end AND text MATCHES "\n *-?[0-9]+\\.[0-9] ms  collector ended\n")
    string(REPLACE "${read_to_end}" "\n" text "${text}")
    string(REGEX REPLACE "^\n( *-?[0-9]+\\.[0-9] ms  )" "\\1" read_to_end "${read_to_end}")
    string(REGEX REPLACE "\\(([0-9]+) bytes?, " "(<N> bytes, " read_to_end "${read_to_end}")
    string(REGEX REPLACE "(\n)( *-?[0-9]+\\.[0-9] ms  collector ended\n)" "\\1${read_to_end}\\2"
           text "${text}")
    set(actual_${kind} "${text}")
  endif()
endforeach()

foreach(kind stdout stderr)
  set(golden "${ROW_GOLDEN}.${platform_suffix}.${kind}")
  if(NOT EXISTS ${golden})
    set(golden "${ROW_GOLDEN}.${kind}")
  endif()
  # A row's standard error is empty unless it has a golden file for it.
  set(optional)
  if(kind STREQUAL "stderr")
    set(optional OPTIONAL)
  endif()
  golden_expect(${kind} "${actual_${kind}}" "${golden}" ${optional} RULES ${rules}
                LITERAL "${tmp_native}" "<TMP>" "${ROW_TMP}" "<TMP>" REPLACE ${ROW_REPLACE})
endforeach()

if(GOLDEN_FAILED)
  message(FATAL_ERROR "e2e row ${ROW_NAME} failed (DROVEL_STANDIN_FAULTS=${faults})")
endif()
