// The case's descriptor: what it registers besides its position, which
// RUNNER_CASE takes from the compiler (runner/case_position_test.cpp) and the
// list_json golden holds against the source.
#include "tests/stream_hook_race/stream_hook_race.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StreamHookRaceDescriptor, RegistersOneIntegrationCaseThatRuns) {
  const runner::TestDescriptor& d = race::kStreamHookRaceTest;
  EXPECT_EQ(std::string(d.name), "stream_and_hook_check_deliver_exactly_once");
  EXPECT_EQ(std::string(d.source_path), "tests/stream_hook_race/stream_hook_race.cpp");
  EXPECT_FALSE(d.ignore);
  EXPECT_EQ(d.ignore_message, nullptr);
  EXPECT_EQ(d.expected_failure.kind, runner::ExpectedFailure::Kind::none);
  EXPECT_FALSE(d.expect_build_failure);
  EXPECT_FALSE(d.build_only);
  EXPECT_EQ(d.test_kind, runner::TestKind::integration);
  EXPECT_NE(d.test_function, nullptr);
}

}  // namespace
