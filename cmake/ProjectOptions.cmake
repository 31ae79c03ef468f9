# Compiler options shared by every target of the project, and the helpers that
# declare libraries, programs and their tests in one line each.

set(RACE_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, address-undefined or thread")

set(RACE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
    -Werror)

# Source paths in failure reports and descriptors are relative to the project
# root, whatever directory the build happens in.
set(RACE_PREFIX_MAP "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=")

if(RACE_SANITIZE STREQUAL "address-undefined")
  set(RACE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
elseif(RACE_SANITIZE STREQUAL "thread")
  set(RACE_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT RACE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "RACE_SANITIZE must be empty, address-undefined or thread")
endif()
if(RACE_SANITIZER_FLAGS)
  add_compile_options(${RACE_SANITIZER_FLAGS})
  add_link_options(${RACE_SANITIZER_FLAGS})
endif()

if(WIN32)
  # The Windows programs carry their whole runtime so that they run anywhere,
  # Wine included, without DLLs beside them.
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                          _WIN32_WINNT=0x0A00)
elseif(NOT RACE_SANITIZER_FLAGS AND NOT RACE_FUZZ)
  # The C++ runtime is linked in on Linux too: loading and relocating
  # libstdc++.so, libm and libgcc_s was most of what a test program's start
  # cost beyond /bin/true's. The sanitizer and fuzz builds keep them shared:
  # their runtimes replace operator new and delete, and a copy linked into the
  # program would take precedence over those replacements.
  add_link_options(-static-libstdc++ -static-libgcc)
endif()

find_package(Threads REQUIRED)

# race_options(<target>): the project's warnings and path mapping.
function(race_options target)
  target_compile_options(${target} PRIVATE ${RACE_WARNINGS} ${RACE_PREFIX_MAP})
endfunction()

# race_library(<name> SOURCES ... [DEPS ...]): a static library whose public
# headers are included as "<folder>/<header>.h" from the project root.
function(race_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  race_options(${name})
endfunction()

# race_gtest(<name> SOURCES ... [DEPS ...] [TIMEOUT <seconds>]): a GoogleTest
# program with the project's shared main (platform/test_main.cpp), registered
# with CTest as one test; the cross build runs it under the emulator. TIMEOUT
# (default 300) bounds the whole program, so that a hung test ends the run
# with a failure instead of stalling it.
function(race_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT DEFINED ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} race_test_main)
  race_options(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  race_wine_session(${name})
endfunction()
