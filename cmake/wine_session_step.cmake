# Opens or closes the cross build's shared Wine session (see WineSession.cmake),
# run as `cmake -DMODE=open|close -DWINE=<wine command> -DWINESERVER=<wineserver>
# -DMARKER=<file> -P wine_session_step.cmake`.
#
# open: starts a server that stays up (`wineserver -p`) and a first process,
# so that Wine's system processes start now, with their output going nowhere,
# rather than with the output of whichever test comes first. A server that
# already runs is waited for a while, since one that no process uses ends in
# a few seconds; one that goes on running (a session of someone else's) is
# used as it is. MARKER records that this step started the server.
# close: ends the server that open started, and with it the session.

# WINE holds the emulator's words joined by '|'.
string(REPLACE "|" ";" WINE "${WINE}")
if(NOT DEFINED ENV{WINEDEBUG})
  set(ENV{WINEDEBUG} "-all")
endif()

if(MODE STREQUAL "open")
  # The server leaves the foreground at once; its descriptors go to
  # /dev/null so that nothing keeps this test's output open.
  execute_process(COMMAND ${WINESERVER} -p RESULT_VARIABLE started
                  OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
  if(NOT started EQUAL 0)
    execute_process(COMMAND ${WINESERVER} -w TIMEOUT 20
                    OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
    execute_process(COMMAND ${WINESERVER} -p RESULT_VARIABLE started
                    OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
  endif()
  if(started EQUAL 0)
    file(WRITE ${MARKER} "")
  else()
    message(STATUS "a Wine server already runs for this prefix; the tests use its session")
  endif()
  execute_process(COMMAND ${WINE} cmd /c exit RESULT_VARIABLE first TIMEOUT 90
                  OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
  if(NOT first EQUAL 0)
    message(FATAL_ERROR "wine cmd /c exit failed: ${first}")
  endif()
elseif(MODE STREQUAL "close")
  if(EXISTS ${MARKER})
    execute_process(COMMAND ${WINESERVER} -k RESULT_VARIABLE ended
                    OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
    file(REMOVE ${MARKER})
    # -k fails only when no server runs, which leaves nothing to end.
    message(STATUS "ended the tests' Wine session (${ended})")
  endif()
else()
  message(FATAL_ERROR "wine_session_step: MODE must be open or close")
endif()
