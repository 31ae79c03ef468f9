# Interrupt cleanups (terminating signals, console control events).
list(APPEND PLATFORM_SOURCES interrupt.cpp)

# The tests send a termination request to a child of their own (POSIX only).
if(NOT WIN32)
  list(APPEND PLATFORM_TEST_SOURCES interrupt_test.cpp)
  add_executable(interrupt_test_child testdata/interrupt_child.cpp)
  target_link_libraries(interrupt_test_child PRIVATE platform)
  race_options(interrupt_test_child)
  set_target_properties(interrupt_test_child PROPERTIES
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  race_path_header(${CMAKE_CURRENT_BINARY_DIR}/interrupt_generated/interrupt_test_child_path.h
                   INTERRUPT_TEST_CHILD
                   "${CMAKE_CURRENT_BINARY_DIR}/interrupt_test_child"
                   "where the interrupt tests' child program is")
  add_executable(interrupt_early_child testdata/interrupt_early_child.cpp)
  target_link_libraries(interrupt_early_child PRIVATE platform)
  race_options(interrupt_early_child)
  set_target_properties(interrupt_early_child PROPERTIES
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  race_path_header(${CMAKE_CURRENT_BINARY_DIR}/interrupt_generated/interrupt_early_child_path.h
                   INTERRUPT_EARLY_CHILD
                   "${CMAKE_CURRENT_BINARY_DIR}/interrupt_early_child"
                   "where the interrupt tests' child that is signalled at its start is")
  set_source_files_properties(interrupt_test.cpp PROPERTIES
                              INCLUDE_DIRECTORIES ${CMAKE_CURRENT_BINARY_DIR}/interrupt_generated)
  cmake_language(DEFER CALL add_dependencies platform_test interrupt_test_child interrupt_early_child)
endif()
