# Opens or closes the cross build's shared Wine session (see WineSession.cmake),
# run as `cmake -DMODE=open|close -DWINE=<wine command> -DKEEPER=<keeper.exe>
# -DMARKER=<file> -P wine_session_step.cmake`.
#
# open: starts the keeper, a Windows process that stays until it is killed,
# in the background with its output going nowhere, and records its process
# id in MARKER; then runs a first program, so that Wine's system processes
# start now rather than with the output of whichever test comes first.
# close: kills the keeper that open started, if it still runs, and nothing
# else: the server and every other Wine program go on as they were.

# WINE holds the emulator's words joined by '|'.
string(REPLACE "|" ";" WINE "${WINE}")
if(NOT DEFINED ENV{WINEDEBUG})
  set(ENV{WINEDEBUG} "-all")
endif()

# Whether `pid` is still the keeper: a process id outlives its process and
# may name another one by now.
function(_keeper_runs pid out)
  set(${out} FALSE PARENT_SCOPE)
  if(pid MATCHES "^[0-9]+$" AND EXISTS /proc/${pid}/cmdline)
    file(READ /proc/${pid}/cmdline cmdline)
    if(cmdline MATCHES "wine_session_keeper")
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

if(MODE STREQUAL "open")
  if(EXISTS ${MARKER})
    # Left by a run that did not get to close: that keeper goes first.
    file(READ ${MARKER} old)
    string(STRIP "${old}" old)
    _keeper_runs("${old}" running)
    if(running)
      execute_process(COMMAND kill -KILL ${old})
    endif()
    file(REMOVE ${MARKER})
  endif()
  # The keeper leaves the foreground at once; its descriptors go to
  # /dev/null so that nothing keeps this test's output open. Each Wine
  # launcher execs the next, so the id that the shell reports is the
  # keeper's own.
  execute_process(
    COMMAND sh -c "\"$@\" </dev/null >/dev/null 2>&1 & echo $!" keeper ${WINE} ${KEEPER}
    OUTPUT_VARIABLE pid OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE started)
  if(NOT started EQUAL 0 OR NOT pid MATCHES "^[0-9]+$")
    message(FATAL_ERROR "could not start the Wine session's keeper: ${started} ${pid}")
  endif()
  file(WRITE ${MARKER} "${pid}\n")
  execute_process(COMMAND ${WINE} cmd /c exit RESULT_VARIABLE first TIMEOUT 90
                  OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
  if(NOT first EQUAL 0)
    message(FATAL_ERROR "wine cmd /c exit failed: ${first}")
  endif()
  _keeper_runs("${pid}" running)
  if(NOT running)
    message(FATAL_ERROR "the Wine session's keeper (process ${pid}) ended at once")
  endif()
elseif(MODE STREQUAL "close")
  if(EXISTS ${MARKER})
    file(READ ${MARKER} pid)
    string(STRIP "${pid}" pid)
    _keeper_runs("${pid}" running)
    if(running)
      execute_process(COMMAND kill -KILL ${pid} RESULT_VARIABLE ended)
      message(STATUS "ended the tests' Wine session keeper (${ended})")
    else()
      message(STATUS "the tests' Wine session keeper had ended already")
    endif()
    file(REMOVE ${MARKER})
  endif()
else()
  message(FATAL_ERROR "wine_session_step: MODE must be open or close")
endif()
