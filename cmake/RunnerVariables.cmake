# The runner's environment variables (runner/options.h and runner/runtime.h
# name them; runner_test holds that this list and the runner's own table
# agree), listed once for everything that runs a program under a known
# environment: the golden harness clears them before a golden test sets its
# own, and so do the end-to-end rows and the status-line check. Every name
# starts with RACE_TEST_, so the shell scripts clear them as
# "${!RACE_TEST_@}". Also included by scripts run under `cmake -P`.
set(RACE_RUNNER_VARIABLES
    RACE_TEST_THREADS
    RACE_TEST_NOCAPTURE
    RACE_TEST_MIN_STACK
    RACE_TEST_BACKTRACE
    RACE_TEST_SHUFFLE
    RACE_TEST_SHUFFLE_SEED
    RACE_TEST_TIME_UNIT
    RACE_TEST_TIME_INTEGRATION
    RACE_TEST_TIME_DOCTEST)
