// Case selection by filters, --exact, --skip, the ignored modes and
// --exclude-should-panic, and the seeded order.
#include "runner/selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace runner {
namespace {

// Fills the routine slot of the descriptors. Selection looks only at a case's attributes, so it is
// never called here.
TestResult pass() { return TestResult::success(); }

// Varies only what selection looks at: the name, the ignore mark and the kind of expected failure.
// The other fields get fixed values. A descriptor built from a string's c_str() needs that string
// to stay alive.
constexpr TestDescriptor make(const char* name, bool ignore = false,
                              ExpectedFailure::Kind expected = ExpectedFailure::Kind::none) {
  return TestDescriptor{name, ignore, nullptr, "runner/selection_test.cpp", 1, 1, 1, 2,
                        ExpectedFailure{expected, nullptr}, false, false, TestKind::unit, pass};
}

// Deliberately not in name order.
const TestDescriptor kZeta = make("zeta_passes");
const TestDescriptor kAlpha = make("alpha_passes");
const TestDescriptor kSlow = make("alpha_slow", true);
const TestDescriptor kFails = make("beta_fails_on_purpose", false, ExpectedFailure::Kind::any);
const TestDescriptor* const kAll[] = {&kZeta, &kAlpha, &kSlow, &kFails};

std::vector<std::string> names_of(const Selection& s) {
  std::vector<std::string> out;
  for (const auto* t : s.cases) {
    out.emplace_back(t->name);
  }
  return out;
}

TEST(SelectTests, TableOfCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> selected;
  };
  // The rows are written as command-line arguments and go through parse_options, so the test
  // covers the parsing and the selection together. Expected names are in sorted order, unlike
  // kAll.
  const std::vector<Case> cases = {
      {{}, {"alpha_passes", "alpha_slow", "beta_fails_on_purpose", "zeta_passes"}},
      {{"alpha"}, {"alpha_passes", "alpha_slow"}},
      {{"passes", "slow"}, {"alpha_passes", "alpha_slow", "zeta_passes"}},
      {{"nothing_like_it"}, {}},
      {{"--exact", "alpha_passes"}, {"alpha_passes"}},
      {{"--exact", "alpha"}, {}},
      {{"--skip", "alpha"}, {"beta_fails_on_purpose", "zeta_passes"}},
      {{"--skip", "alpha", "--skip", "zeta"}, {"beta_fails_on_purpose"}},
      // --skip matches substrings even with --exact.
      {{"--exact", "alpha_passes", "zeta_passes", "--skip", "pass"}, {}},
      {{"alpha", "--skip", "slow"}, {"alpha_passes"}},
      {{"--ignored"}, {"alpha_slow"}},
      {{"--ignored", "zeta"}, {}},
      {{"--include-ignored", "alpha"}, {"alpha_passes", "alpha_slow"}},
      {{"-Z", "unstable-options", "--exclude-should-panic"},
       {"alpha_passes", "alpha_slow", "zeta_passes"}},
  };
  for (const auto& c : cases) {
    auto options = parse_options(c.args);
    ASSERT_TRUE(options.ok()) << options.error().message;
    const Selection s = select_tests(kAll, options.value());
    EXPECT_EQ(names_of(s), c.selected) << testing::PrintToString(c.args);
    // The 4 is the number of entries in kAll and has to change with it. For "alpha", two cases are
    // selected and two filtered out.
    EXPECT_EQ(s.filtered_out, 4 - c.selected.size()) << testing::PrintToString(c.args);
  }
}

TEST(SelectTests, ReportsIgnoredOnlyWhenIgnoredCasesAreNotRequested) {
  EXPECT_TRUE(skipped_as_ignored(kSlow, IgnoredMode::skip));
  EXPECT_FALSE(skipped_as_ignored(kSlow, IgnoredMode::only));
  EXPECT_FALSE(skipped_as_ignored(kSlow, IgnoredMode::include));
  // A case without the ignore mark runs even in the mode that skips marked ones.
  EXPECT_FALSE(skipped_as_ignored(kAlpha, IgnoredMode::skip));
}

TEST(ShuffleCases, SameSeedSameOrderAndEveryCaseKept) {
  std::vector<const TestDescriptor*> names;
  std::vector<std::string> storage;
  std::vector<TestDescriptor> tests;
  tests.reserve(20);
  storage.reserve(20);
  for (int i = 0; i < 20; ++i) {
    storage.push_back("case_" + std::to_string(i));
  }
  // Starts only when `storage` is complete, because the descriptors point into its strings and
  // growth could move them. For the same reason `names` takes its addresses after `tests` is
  // filled.
  for (const auto& s : storage) {
    tests.push_back(make(s.c_str()));
  }
  for (const auto& t : tests) {
    names.push_back(&t);
  }
  auto a = names;
  auto b = names;
  auto c = names;
  shuffle_cases(a, 42);
  shuffle_cases(b, 42);
  // A neighbouring seed is used, so even a difference of one must lead to another order.
  shuffle_cases(c, 43);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, names) << "a seed left 20 cases in their order";
  EXPECT_NE(a, c) << "two seeds gave the same order";
  // Sorting by address removes the order and leaves only the membership. Equality with the sorted
  // original then proves that the shuffle neither lost nor repeated a case.
  std::sort(a.begin(), a.end());
  std::sort(c.begin(), c.end());
  auto sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(a, sorted);
  EXPECT_EQ(c, sorted);
}

}  // namespace
}  // namespace runner
