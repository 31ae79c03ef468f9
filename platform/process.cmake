# Child processes (process.h), and the small program that its tests start.
list(APPEND PLATFORM_SOURCES process.cpp)
if(NOT WIN32)
  # The child's side of a start runs in this process's memory before its
  # exec, where a sanitizer's instrumentation would act on the parent's state.
  list(APPEND PLATFORM_SOURCES Unix/spawn_child.cpp)
  set_source_files_properties(Unix/spawn_child.cpp PROPERTIES COMPILE_OPTIONS -fno-sanitize=all)
endif()
list(APPEND PLATFORM_TEST_SOURCES process_test.cpp)

# What the test children (this one and support/product's fake product) need
# of the system.
add_library(child_io STATIC testdata/child_io.cpp)
target_include_directories(child_io PUBLIC ${CMAKE_SOURCE_DIR})
race_options(child_io)
if(WIN32)
  target_link_libraries(child_io PUBLIC shell32)
endif()

add_executable(process_test_child testdata/child_main.cpp)
target_link_libraries(process_test_child PRIVATE child_io)
race_options(process_test_child)
set_target_properties(process_test_child PROPERTIES
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

# A program that dies with a tree frozen, and measures what a freeze costs.
# It is built on the platform library, which is itself under test here.
add_executable(process_hold_child testdata/hold_child.cpp)
target_link_libraries(process_hold_child PRIVATE platform child_io)
race_options(process_hold_child)
set_target_properties(process_hold_child PROPERTIES
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

# The tests start the children by absolute path, as the system that runs them
# sees it: under Wine that is the Windows form of the build-tree path.
set(_child_path ${CMAKE_CURRENT_BINARY_DIR}/process_test_child${CMAKE_EXECUTABLE_SUFFIX})
race_native_path(_child_path "${_child_path}")
race_path_header(${CMAKE_CURRENT_BINARY_DIR}/process_generated/process_test_child_path.h
                 PROCESS_TEST_CHILD "${_child_path}" "where the process tests' child program is")
set(_hold_path ${CMAKE_CURRENT_BINARY_DIR}/process_hold_child${CMAKE_EXECUTABLE_SUFFIX})
race_native_path(_hold_path "${_hold_path}")
race_path_header(${CMAKE_CURRENT_BINARY_DIR}/process_generated/process_hold_child_path.h
                 PROCESS_HOLD_CHILD "${_hold_path}"
                 "where the process tests' program that dies holding a tree is")
set_source_files_properties(process_test.cpp PROPERTIES
                            INCLUDE_DIRECTORIES ${CMAKE_CURRENT_BINARY_DIR}/process_generated)
# platform_test is declared after this fragment; make it wait for the children.
cmake_language(DEFER CALL add_dependencies platform_test process_test_child process_hold_child)
