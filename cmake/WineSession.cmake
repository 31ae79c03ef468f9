# One Wine session for the whole run of the cross build's tests.
#
# Wine ends its session (its server and the system processes beside it) about
# three seconds after the last Windows process has ended, and the next `wine`
# starts a new one. Tests that run one at a time with pauses between them
# (the end-to-end rows wait three seconds for survivors) then start their
# programs while a session ends, and Wine sometimes fails such a start: a
# CreateProcess that returns ERROR_INTERNAL_ERROR, or a program that never
# runs. The fixture below starts a Windows process that does nothing
# (wine_session_keeper) before the first test and kills it after the last, so
# that every test runs in one live session.
#
# The session is the user's own (one server per prefix), shared with every
# other Wine program that runs meanwhile: another build's tests, a soak, the
# race program started by hand. So the fixture never ends the server
# (`wineserver -k`): that ended those programs in their middle, with status 0
# and no report, which reads as a run that passed. Once the keeper is gone,
# the server ends by itself when nothing else uses it.

# race_wine_session(<test>...): the tests need the shared session. Does
# nothing in a native build.
function(race_wine_session)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set_property(TEST ${ARGN} APPEND PROPERTY FIXTURES_REQUIRED race_wine_session)
  endif()
endfunction()

if(CMAKE_CROSSCOMPILING_EMULATOR)
  if(NOT RACE_WINE_PREFIX)
    message(STATUS "setarch -R is refused here: the tests run Wine with address space "
                   "randomisation, and a start may fail now and then with status 1")
  endif()
  add_executable(wine_session_keeper ${CMAKE_CURRENT_LIST_DIR}/wine_session_keeper.cpp)
  # The emulator may be a command with arguments (setarch -R wine): its
  # words travel joined by '|', as one argument.
  string(REPLACE ";" "|" _race_wine_words "${CMAKE_CROSSCOMPILING_EMULATOR}")
  set(_race_session_args
      -DWINE=${_race_wine_words} -DKEEPER=$<TARGET_FILE:wine_session_keeper>
      -DMARKER=${CMAKE_BINARY_DIR}/wine_session_keeper.pid)
  add_test(NAME wine_session_open
           COMMAND ${CMAKE_COMMAND} ${_race_session_args} -DMODE=open
                   -P ${CMAKE_CURRENT_LIST_DIR}/wine_session_step.cmake)
  add_test(NAME wine_session_close
           COMMAND ${CMAKE_COMMAND} ${_race_session_args} -DMODE=close
                   -P ${CMAKE_CURRENT_LIST_DIR}/wine_session_step.cmake)
  set_tests_properties(wine_session_open PROPERTIES FIXTURES_SETUP race_wine_session TIMEOUT 120)
  set_tests_properties(wine_session_close PROPERTIES FIXTURES_CLEANUP race_wine_session TIMEOUT 60)
endif()
