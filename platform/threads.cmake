# Threads, the console streams and stack capture.
list(APPEND PLATFORM_SOURCES thread.cpp console.cpp backtrace.cpp)
list(APPEND PLATFORM_TEST_SOURCES thread_test.cpp console_test.cpp)
list(APPEND PLATFORM_WIN32_LIBS shell32)

# A program that crashes after asking for its crash to end the process, for
# the console's tests.
add_executable(crash_test_child testdata/crash_child.cpp)
target_link_libraries(crash_test_child PRIVATE platform)
race_options(crash_test_child)
set_target_properties(crash_test_child PROPERTIES
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set(_crash_child_path ${CMAKE_CURRENT_BINARY_DIR}/crash_test_child${CMAKE_EXECUTABLE_SUFFIX})
race_native_path(_crash_child_path "${_crash_child_path}")
race_path_header(${CMAKE_CURRENT_BINARY_DIR}/crash_generated/crash_test_child_path.h
                 CRASH_TEST_CHILD "${_crash_child_path}" "where the crash tests' child program is")
set_source_files_properties(console_test.cpp PROPERTIES
                            INCLUDE_DIRECTORIES ${CMAKE_CURRENT_BINARY_DIR}/crash_generated)
cmake_language(DEFER CALL add_dependencies platform_test crash_test_child)

# No Windows program may have a thread_local with a destructor (thread.h).
if(WIN32)
  add_test(NAME platform_no_thread_local_destructors
           COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DDIR=${CMAKE_BINARY_DIR}
                   -P ${PROJECT_SOURCE_DIR}/cmake/thread_exit_check.cmake)
endif()
