# Child processes (process.h), and the small program that its tests start.
list(APPEND PLATFORM_SOURCES process.cpp)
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

# The tests start the child by absolute path, as the system that runs them
# sees it: under Wine that is the Windows form of the build-tree path.
set(_child_path ${CMAKE_CURRENT_BINARY_DIR}/process_test_child${CMAKE_EXECUTABLE_SUFFIX})
race_native_path(_child_path "${_child_path}")
race_path_header(${CMAKE_CURRENT_BINARY_DIR}/process_generated/process_test_child_path.h
                 PROCESS_TEST_CHILD "${_child_path}" "where the process tests' child program is")
set_source_files_properties(process_test.cpp PROPERTIES
                            INCLUDE_DIRECTORIES ${CMAKE_CURRENT_BINARY_DIR}/process_generated)
# platform_test is declared after this fragment; make it wait for the child.
cmake_language(DEFER CALL add_dependencies platform_test process_test_child)
