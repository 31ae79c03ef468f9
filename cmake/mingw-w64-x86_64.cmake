# Toolchain for the Windows x86-64 build: mingw-w64 with POSIX threads, the
# tests run under Wine as the cross-compiling emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
find_program(RACE_WINE NAMES wine wine64 REQUIRED)
# Debian's wine64 has no preloader, so nothing reserves Wine's fixed low
# addresses before the C library sets up its heap, and with address space
# randomisation the heap starts anywhere in the GiB above the loader. About
# once in several thousand starts it lands on the page where Wine must map
# the shared user data: the process then ends with status 1 before it runs,
# silently under WINEDEBUG=-all ("failed to map the shared user data:
# c0000018" otherwise), and a test fails for no fault of its own. Without
# randomisation the heap starts right after the loader, far below that page,
# in every process, including those that the Windows programs start, which
# inherit the setting. Where the system refuses it (some container profiles),
# the tests run as before.
# RACE_WINE_PREFIX is the command that goes before every Wine command
# (winepath too).
find_program(RACE_SETARCH setarch)
set(RACE_WINE_PREFIX)
if(RACE_SETARCH)
  execute_process(COMMAND ${RACE_SETARCH} -R true RESULT_VARIABLE _race_setarch_works
                  OUTPUT_QUIET ERROR_QUIET)
  if(_race_setarch_works EQUAL 0)
    set(RACE_WINE_PREFIX ${RACE_SETARCH} -R)
  endif()
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${RACE_WINE_PREFIX} ${RACE_WINE})
