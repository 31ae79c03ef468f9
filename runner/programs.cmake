# The runner's demo program and the golden tests of its reports.
add_executable(runner_demo demo/demo_tests.cpp)
target_link_libraries(runner_demo PRIVATE runner)
race_options(runner_demo)

include(${CMAKE_SOURCE_DIR}/cmake/Golden.cmake)
include(${CMAKE_CURRENT_SOURCE_DIR}/golden/cases.cmake)

