# The runner's demo programs and the golden tests of their reports: one case
# of each kind, a run longer than a terse line, and cases for stress mode.
add_executable(runner_demo demo/demo_tests.cpp)
target_link_libraries(runner_demo PRIVATE runner)
race_options(runner_demo)

add_executable(runner_demo_many demo/many_cases.cpp)
target_link_libraries(runner_demo_many PRIVATE runner)
race_options(runner_demo_many)

add_executable(runner_demo_stress demo/stress_cases.cpp)
target_link_libraries(runner_demo_stress PRIVATE runner)
race_options(runner_demo_stress)

include(${CMAKE_SOURCE_DIR}/cmake/Golden.cmake)
include(${CMAKE_CURRENT_SOURCE_DIR}/golden/cases.cmake)

# The stress run's live status line, on a pseudo-terminal and in a pipe.
find_program(RACE_SCRIPT_PROGRAM script)
if(NOT WIN32 AND RACE_SCRIPT_PROGRAM)
  add_test(NAME runner_status_line_tty
           COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:runner_demo_stress>
                   -DSCRIPT=${RACE_SCRIPT_PROGRAM} -P ${CMAKE_CURRENT_SOURCE_DIR}/status_line_check.cmake)
  set_tests_properties(runner_status_line_tty PROPERTIES TIMEOUT 120)
endif()
