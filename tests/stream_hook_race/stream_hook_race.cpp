// The race scenario and its descriptor.
#include "tests/stream_hook_race/stream_hook_race.h"

namespace race {

void stream_and_hook_check_deliver_exactly_once() {}

const runner::TestDescriptor kStreamHookRaceTest = {
    .name = "stream_and_hook_check_deliver_exactly_once",
    .ignore = false,
    .ignore_message = nullptr,
    .source_path = "tests/stream_hook_race/stream_hook_race.cpp",
    .start_line = 6,
    .start_col = 6,
    .end_line = 6,
    .end_col = 48,
    .expected_failure = {},
    .expect_build_failure = false,
    .build_only = false,
    .test_kind = runner::TestKind::integration,
    .test_function = runner::run_body<stream_and_hook_check_deliver_exactly_once>,
};

}  // namespace race
