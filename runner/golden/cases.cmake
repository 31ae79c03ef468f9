# Golden tests of the runner's reports, one row per command line of a demo
# program (runner/demo/demo_tests.cpp unless PROGRAM names another). Row:
#
#   demo_golden(<name> <status> [PROGRAM <target>] [GOLDEN <golden name>] [ARGS ...] [ENV ...]
#               [REPLACE ...] [STDERR] [NO_STDOUT])
#
# compares with <name>.stdout (GOLDEN: with <golden name>.stdout, shared with
# the row of that name; NO_STDOUT: standard output must be empty) and, with
# STDERR, <name>.stderr (without it standard error must be empty). Every
# row runs with one worker thread and without the runner's other variables
# (the harness clears them), unless its ENV says otherwise. Goldens hold the demo's real source positions
# where a report shows them (listing, "did not fail as expected"), so editing
# the demo above a case means regenerating them: run the tests with
# RACE_GOLDEN_UPDATE=1 and review the diff.

set(_demo_golden_dir ${CMAKE_CURRENT_LIST_DIR})
set(_demo_base_env RACE_TEST_THREADS=1)

function(demo_golden name status)
  cmake_parse_arguments(PARSE_ARGV 2 D "STDERR;NO_STDOUT" "PROGRAM;GOLDEN" "ARGS;ENV;REPLACE")
  if(NOT D_PROGRAM)
    set(D_PROGRAM runner_demo)
  endif()
  if(NOT D_GOLDEN)
    set(D_GOLDEN ${name})
  endif()
  set(stdout_file ${_demo_golden_dir}/${D_GOLDEN}.stdout)
  if(D_NO_STDOUT)
    set(stdout_file ${_demo_golden_dir}/empty.txt)
  endif()
  set(stderr_args)
  if(D_STDERR)
    set(stderr_args STDERR ${_demo_golden_dir}/${name}.stderr)
  endif()
  race_golden_test(NAME runner_golden_${name}
                   PROGRAM ${D_PROGRAM}
                   ARGS ${D_ARGS}
                   ENV ${_demo_base_env} ${D_ENV}
                   REPLACE ${D_REPLACE}
                   STATUS ${status}
                   STDOUT ${stdout_file}
                   ${stderr_args})
endfunction()

# Selection and listing.
demo_golden(no_args 101)
demo_golden(filter 0 ARGS adds)
demo_golden(filter_matches_nothing 0 ARGS no_such_case)
demo_golden(exact_whole_name 0 ARGS --exact adds_numbers)
demo_golden(exact_partial_name 0 ARGS --exact adds)
demo_golden(skip_repeated 0 ARGS --skip _fail --skip assert --skip should --skip throws)
demo_golden(list 0 ARGS --list)
demo_golden(list_nothing 0 ARGS --list no_such_case)
demo_golden(list_terse 0 ARGS --list -q ignored)
demo_golden(ignored_only 101 ARGS --ignored ignored_)
demo_golden(include_ignored 101 ARGS --include-ignored ignored_plain adds)

# Malformed command lines and environment. A command line is parsed first
# (an unknown option, a value missing or out of place, an option given
# twice), then help is looked at, then values and gates in a fixed order.
demo_golden(ignored_clash 101 ARGS --ignored --include-ignored NO_STDOUT STDERR)
demo_golden(test_threads_zero 101 ARGS --test-threads 0 NO_STDOUT STDERR)
demo_golden(test_threads_not_a_number 101 ARGS --test-threads abc NO_STDOUT STDERR)
demo_golden(unknown_option 101 ARGS --foo NO_STDOUT STDERR)
demo_golden(argument_missing 101 ARGS adds --test-threads NO_STDOUT STDERR)
demo_golden(unstable_twice 101 ARGS -Z unstable-options --list -Zunstable-options NO_STDOUT STDERR)
demo_golden(env_threads_not_a_number 101 ARGS adds ENV RACE_TEST_THREADS=abc NO_STDOUT STDERR)
demo_golden(env_shuffle_seed_not_a_number 101 ARGS -Z unstable-options --list
            ENV RACE_TEST_SHUFFLE_SEED=abc NO_STDOUT STDERR)
demo_golden(json_needs_unstable 101 ARGS --format json NO_STDOUT STDERR)
demo_golden(report_time_needs_unstable 101 ARGS --report-time NO_STDOUT STDERR)
demo_golden(list_twice 101 ARGS --list --list NO_STDOUT STDERR)
demo_golden(quiet_twice 101 ARGS -q --quiet NO_STDOUT STDERR)
demo_golden(color_twice 101 ARGS --color never --color=always NO_STDOUT STDERR)
demo_golden(test_threads_twice 101 ARGS --test-threads 1 adds --test-threads 2 NO_STDOUT STDERR)
demo_golden(help_twice 101 ARGS -h -h NO_STDOUT STDERR)
demo_golden(help_with_unknown_option 101 ARGS -h --test-thread NO_STDOUT STDERR)
demo_golden(help_with_unexpected_argument 101 ARGS --list=yes --help NO_STDOUT STDERR)
demo_golden(unknown_after_twice 101 ARGS --list --list --frobnicate --help NO_STDOUT STDERR)
demo_golden(twice_then_unexpected_argument 101 ARGS -qq --list=yes NO_STDOUT STDERR)
demo_golden(threads_checked_before_color 101 ARGS --color ALWAYS --test-threads abc
            NO_STDOUT STDERR)
demo_golden(color_checked_before_format 101 ARGS --format xml --color bad NO_STDOUT STDERR)
demo_golden(gate_checked_before_format 101 ARGS --format json --report-time NO_STDOUT STDERR)

# Worker threads, capture and report forms.
demo_golden(test_threads_one 101 ARGS --test-threads 1 should_fail ENV RACE_TEST_THREADS)
demo_golden(test_threads_plus_one 101 GOLDEN test_threads_one ARGS --test-threads +1 should_fail
            ENV RACE_TEST_THREADS)
demo_golden(env_threads_plus_one 101 GOLDEN test_threads_one ARGS should_fail
            ENV RACE_TEST_THREADS=+1)
demo_golden(test_threads_two 0 ARGS --test-threads 2 --exact adds_numbers ENV RACE_TEST_THREADS)
demo_golden(no_capture 101 ARGS --no-capture prints_output assert_eq_with STDERR)
demo_golden(no_capture_by_env 101 ARGS prints_output assert_eq_with ENV RACE_TEST_NOCAPTURE=1
            STDERR)
demo_golden(capture_env_zero 101 ARGS prints_output assert_eq_with ENV RACE_TEST_NOCAPTURE=0)
demo_golden(show_output 101 ARGS --show-output prints_ adds)
demo_golden(quiet 101 ARGS -q)
demo_golden(quiet_one_pass 0 ARGS -q --exact adds_numbers)
demo_golden(quiet_one_fail 101 ARGS --quiet --exact assert_eq_with_message)
demo_golden(quiet_many 101 PROGRAM runner_demo_many ARGS -q)
demo_golden(format_over_quiet 0 GOLDEN filter ARGS --format pretty -q adds)
demo_golden(color_always 101 ARGS --color always adds ignored_with should_fail_but)
demo_golden(help 0 ARGS --help)
demo_golden(help_short 0 GOLDEN help ARGS -h adds)
# Help wins over faults of values and gates; short options combine.
demo_golden(help_over_bad_value 0 GOLDEN help ARGS -h --format xml)
demo_golden(help_over_order_faults 0 GOLDEN help ARGS --color ALWAYS --test-threads abc -h)
demo_golden(help_group_first 0 GOLDEN help ARGS -hq)
demo_golden(help_group_last 0 GOLDEN help ARGS -qh)

# Behind -Z unstable-options.
demo_golden(json 101 ARGS -Z unstable-options --format json should_fail ignored_with)
demo_golden(junit 101 ARGS -Z unstable-options --format junit should_fail ignored_with prints_inv)
demo_golden(list_json 0 ARGS -Z unstable-options --list --format json adds should_fail_but)
demo_golden(shuffle_seed 0 ARGS -Z unstable-options --shuffle-seed 7 adds prints_output build compile)
demo_golden(shuffle_seed_one_test 0 ARGS -Z unstable-options --shuffle-seed 3 --exact adds_numbers)
demo_golden(report_time 0 ARGS -Z unstable-options --report-time adds)
demo_golden(ensure_time 101 ARGS -Z unstable-options --ensure-time adds ENV RACE_TEST_TIME_UNIT=0,0
            REPLACE "ran for [0-9]+\\.[0-9]+s" "ran for <T>s")
demo_golden(fail_fast 101 ARGS -Z unstable-options --fail-fast assert adds)
demo_golden(exclude_should_panic 0 ARGS -Z unstable-options --exclude-should-panic should_)

# Stress mode: its options are unstable, their values whole numbers > 0.
demo_golden(stress_needs_unstable 101 ARGS --stress-count 3 NO_STDOUT STDERR)
demo_golden(report_html_needs_unstable 101 ARGS --report-html run.html NO_STDOUT STDERR)
# A page that cannot be created stops the run before any case: nothing on
# standard output. Windows names a missing directory "path not found" (os
# error 3) where POSIX says ENOENT.
demo_golden(report_html_not_created 101
            ARGS -Z unstable-options --report-html /nonexistent-drovel-dir/run.html adds
            REPLACE "NotFound \\(os error [23]\\): [A-Za-z ]+" "NotFound (os error <2 or 3>): <not found>"
            NO_STDOUT STDERR)
demo_golden(stress_count_zero 101 ARGS -Z unstable-options --stress-count 0 NO_STDOUT STDERR)
demo_golden(stress_duration_fraction 101 ARGS -Z unstable-options --stress-duration 1.5
            NO_STDOUT STDERR)
demo_golden(stress_count_and_duration 101
            ARGS -Z unstable-options --stress-count 3 --stress-duration 3 NO_STDOUT STDERR)
demo_golden(stress_seed_alone 101 ARGS -Z unstable-options --stress-seed 3 NO_STDOUT STDERR)

# Stress mode runs (runner/demo/stress_cases.cpp), one worker thread so that
# the trials' order is fixed, and a fixed stress seed: by_seed fails its
# trial 6 under seed 7.
set(_stress_rate "in [0-9]+\\.[0-9]+s, [0-9]+\\.[0-9] trials per minute" "in <T>s, <R> trials per minute"
    "\"(elapsed|trials_per_minute)\":[-+.eE0-9]+" "\"\\1\":\"<T>\"")
# A failed trial's rerun commands name the program by its path and are
# written for the platform's shell: the path becomes <PROGRAM>, and a
# PowerShell line (Windows) reads as the sh line it stands for when its
# values need no quotes, as the demo's do (junit's escaped form too).
set(_rerun_lines "[^ \"'\n]*/runner_demo_stress(\\.exe)?" "<PROGRAM>"
    "\\$env:([A-Z_]+) = '([^'\n]*)'. " "\\1=\\2 " "& <PROGRAM>" "<PROGRAM>"
    "\\$env:([A-Z_]+) = &apos.([^&\n]*)&apos.. " "\\1=\\2 " "&amp. <PROGRAM>" "<PROGRAM>")
demo_golden(stress_stops_after_failure 101 PROGRAM runner_demo_stress
            ARGS -Z unstable-options --stress-count 12 --stress-seed 7 --exact by_seed
            REPLACE ${_stress_rate} ${_rerun_lines})
demo_golden(stress_keep_going 101 PROGRAM runner_demo_stress
            ARGS -Z unstable-options --stress-count 8 --stress-seed 7 --stress-keep-going
                 --exact by_seed fails_on_trial_three
            REPLACE ${_stress_rate} ${_rerun_lines})
demo_golden(stress_passes 0 PROGRAM runner_demo_stress
            ARGS -Z unstable-options --stress-count 3 --stress-seed 7 --exact passes_unlabelled
            REPLACE ${_stress_rate})
demo_golden(stress_terse 101 PROGRAM runner_demo_stress
            ARGS -Z unstable-options -q --stress-count 4 --stress-seed 7 --stress-keep-going
                 --exact by_seed fails_on_trial_three passes_unlabelled
            REPLACE ${_stress_rate} ${_rerun_lines})
demo_golden(stress_json 101 PROGRAM runner_demo_stress
            ARGS -Z unstable-options --format json --stress-count 7 --stress-seed 7 --exact by_seed
            REPLACE ${_stress_rate} ${_rerun_lines})
demo_golden(stress_junit 101 PROGRAM runner_demo_stress
            ARGS -Z unstable-options --format junit --stress-count 7 --stress-seed 7 --exact by_seed
            REPLACE ${_stress_rate} ${_rerun_lines})
# Without a thread count, trials at once follow the machine's rate, which
# differs from machine to machine; terse, so that their order does not show.
demo_golden(stress_by_rate 0 PROGRAM runner_demo_stress
            ARGS -Z unstable-options -q --stress-count 3 --stress-seed 7 --exact passes_unlabelled
            ENV RACE_TEST_THREADS
            REPLACE ${_stress_rate} "trials at once: [0-9]+( to [0-9]+)? \\(" "trials at once: <N> (")
# Outside stress mode a case has no trial.
demo_golden(stress_plain_run 0 PROGRAM runner_demo_stress ARGS outside_stress)
