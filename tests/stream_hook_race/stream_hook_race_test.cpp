// The case's descriptor against its source: the registered positions must
// name the test function's name where it is defined.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/stream_hook_race/stream_hook_race.h"

namespace {

// Holds the registered case's descriptor against the source text it points into. The first test
// reads the named file through the helper here and compares the text at the registered columns;
// the second looks at the descriptor's flags alone. A file that can't be opened gives an empty
// list, which must be ruled out before a line is indexed.
std::vector<std::string> source_lines(const std::string& relative) {
  std::ifstream in(std::string(RACE_SOURCE_ROOT) + "/" + relative, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST(StreamHookRaceDescriptor, PositionsNameTheTestFunctionDefinition) {
  const runner::TestDescriptor& d = race::kStreamHookRaceTest;
  const std::string name = d.name;
  ASSERT_EQ(name, "stream_and_hook_check_deliver_exactly_once");
  ASSERT_EQ(name.size(), 42U);

  const std::vector<std::string> lines = source_lines(d.source_path);
  ASSERT_FALSE(lines.empty()) << "cannot read " << d.source_path;
  ASSERT_EQ(d.start_line, d.end_line);
  ASSERT_GE(d.start_line, 1U);
  ASSERT_LE(d.start_line, lines.size());
  // Columns count from 1 and the end is one past the name: after "void " the 42 characters run
  // from column 6 to an end of 48.
  ASSERT_EQ(d.end_col - d.start_col, name.size());

  const std::string& line = lines[d.start_line - 1];
  // substr throws when its position lies past the string's end, so the length comes first.
  ASSERT_GE(line.size(), d.end_col - 1);
  EXPECT_EQ(line.substr(d.start_col - 1, name.size()), name);
  // The definition, not a call or the declaration in the header.
  EXPECT_EQ(line.substr(0, d.start_col - 1), "void ");
  EXPECT_EQ(line.substr(d.end_col - 1), "() {");
}

TEST(StreamHookRaceDescriptor, RegistersOneIntegrationCaseThatRuns) {
  const runner::TestDescriptor& d = race::kStreamHookRaceTest;
  EXPECT_FALSE(d.ignore);
  EXPECT_EQ(d.ignore_message, nullptr);
  EXPECT_EQ(d.expected_failure.kind, runner::ExpectedFailure::Kind::none);
  EXPECT_FALSE(d.expect_build_failure);
  EXPECT_FALSE(d.build_only);
  EXPECT_EQ(d.test_kind, runner::TestKind::integration);
  EXPECT_NE(d.test_function, nullptr);
}

}  // namespace
