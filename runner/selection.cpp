// Case selection and the seeded random order.
#include "runner/selection.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/splitmix64.h"

namespace runner {
namespace {

// Without `exact`, an empty filter matches every name, because an empty string is found in any
// text.
bool matches(std::string_view name, std::string_view filter, bool exact) {
  return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

}  // namespace

Selection select_tests(std::span<const TestDescriptor* const> tests, const Options& options) {
  Selection out;
  for (const TestDescriptor* test : tests) {
    const std::string_view name = test->name;
    bool selected = options.filters.empty() ||
                    std::any_of(options.filters.begin(), options.filters.end(),
                                [&](const std::string& f) { return matches(name, f, options.exact); });
    // A skip match wins over a filter match. Skips are compared as substrings even with `exact`,
    // so skipping "net" also drops "subnet_mask".
    selected = selected && std::none_of(options.skip.begin(), options.skip.end(),
                                        [&](const std::string& f) { return matches(name, f, false); });
    if (options.ignored == IgnoredMode::only && !test->ignore) {
      selected = false;
    }
    if (options.exclude_should_panic &&
        test->expected_failure.kind != ExpectedFailure::Kind::none) {
      selected = false;
    }
    if (selected) {
      out.cases.push_back(test);
    } else {
      // A case is counted once here, however many of the rules above refused it, so the selected
      // and the filtered cases add up to the size of `tests`.
      ++out.filtered_out;
    }
  }
  // Compares the text of the names, not the pointers. Cases with equal names keep their order from
  // `tests`.
  std::stable_sort(out.cases.begin(), out.cases.end(),
                   [](const TestDescriptor* a, const TestDescriptor* b) {
                     return std::string_view(a->name) < std::string_view(b->name);
                   });
  return out;
}

bool skipped_as_ignored(const TestDescriptor& test, IgnoredMode mode) {
  return test.ignore && mode == IgnoredMode::skip;
}

void shuffle_cases(std::vector<const TestDescriptor*>& cases, std::uint64_t seed) {
  // Fisher-Yates from the back, drawn from SplitMix64 so that a seed gives
  // the same order on every platform; the modulo bias is irrelevant for a
  // test order.
  std::uint64_t state = seed;
  // Position i - 1 is settled in each pass. With five cases the first j lies in 0 to 4, and j may
  // equal i - 1, which leaves that case in place. Lists of zero or one case draw nothing.
  for (std::size_t i = cases.size(); i > 1; --i) {
    const auto j = static_cast<std::size_t>(platform::splitmix64_next(state) % i);
    std::swap(cases[i - 1], cases[j]);
  }
}

}  // namespace runner
