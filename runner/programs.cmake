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
