# Fails when a Windows program of the build links the C++ runtime's
# registration of thread_local destructors, run as
#   cmake -DNM=<nm> -DDIR=<build tree> -P thread_exit_check.cmake
# With this toolchain those destructors run after a thread's storage has been
# freed (platform/thread.h), so no program may have one; the symbol is linked
# exactly when some object of the program, the runtimes' included, declares
# such a thread_local. Every program of the tree is looked at, so a new one
# is covered without being named here.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED NM OR NOT DEFINED DIR)
  message(FATAL_ERROR "thread_exit_check: pass -DNM=<nm> -DDIR=<build tree>")
endif()
file(GLOB_RECURSE programs LIST_DIRECTORIES false "${DIR}/*.exe")
list(FILTER programs EXCLUDE REGEX "/CMakeFiles/")
if(NOT programs)
  message(FATAL_ERROR "thread_exit_check: no program found under ${DIR}")
endif()
set(offenders)
foreach(program IN LISTS programs)
  execute_process(COMMAND ${NM} --defined-only ${program}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "thread_exit_check: ${NM} failed on ${program}: ${errors}")
  endif()
  if(symbols MATCHES "[ \t]__cxa_thread_atexit\n")
    list(APPEND offenders ${program})
  endif()
endforeach()
list(LENGTH programs count)
if(offenders)
  list(JOIN offenders "\n  " listed)
  message(FATAL_ERROR "a thread_local with a destructor is linked into:\n  ${listed}\n"
                      "(its thread_locals: ${NM} -C <program> | grep __emutls_v)")
endif()
message(STATUS "${count} programs, none with a thread_local destructor")
