// RUNNER_CASE: the position it records is where the case's name stands, as
// the compiler sees the definition, wherever the definition is written.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "runner/test.h"

namespace {

// Each definition and the line it stands on, taken on that same line; the
// columns are those this file writes them at.
// clang-format off
RUNNER_CASE(at_line_start) {} constexpr std::uint64_t kAtLineStartLine = __LINE__;
    RUNNER_CASE(indented_by_four) {} constexpr std::uint64_t kIndentedLine = __LINE__;
/* a comment first */ RUNNER_CASE(x) {} constexpr std::uint64_t kAfterCommentLine = __LINE__;
// clang-format on

struct Case {
  std::string_view name;
  runner::NamePosition recorded;
  std::uint64_t line;
  std::uint64_t name_column;
  // The function the definition defined.
  runner::TestFunction run;
};

TEST(CasePosition, NamesTheLineAndColumnsOfTheDefinitionsName) {
  const Case cases[] = {
      {"at_line_start", at_line_start_position, kAtLineStartLine, 13,
       runner::run_body<at_line_start>},
      {"indented_by_four", indented_by_four_position, kIndentedLine, 17,
       runner::run_body<indented_by_four>},
      {"x", x_position, kAfterCommentLine, 35, runner::run_body<x>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.recorded.line, c.line);
    EXPECT_EQ(c.recorded.start_col, c.name_column);
    EXPECT_EQ(c.recorded.end_col, c.name_column + c.name.size());
    EXPECT_FALSE(c.run().failure.has_value());
  }
}

}  // namespace
