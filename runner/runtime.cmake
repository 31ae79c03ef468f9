# The runtime half of the runner: failure reports, capture, threads, checks
# and the process start.
list(APPEND RUNNER_SOURCES runtime.cpp check.cpp start.cpp)
list(APPEND RUNNER_TEST_SOURCES runtime_test.cpp)
