// Case selection and the seeded random order.
#include "runner/selection.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace runner {
namespace {

// An empty filter is a substring of every name, so it matches everything unless `exact` is set.
bool matches(std::string_view name, std::string_view filter, bool exact) {
  return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

// splitmix64: a small generator whose sequence is fixed by its seed on every
// platform, unlike the standard library's distributions.
std::uint64_t next_random(std::uint64_t& state) {
  // Only this addition changes the state; the mixing below works on a copy. Unsigned overflow
  // wraps, so every seed is usable, 0 included.
  state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

Selection select_tests(std::span<const TestDescriptor* const> tests, const Options& options) {
  Selection out;
  for (const TestDescriptor* test : tests) {
    const std::string_view name = test->name;
    bool selected = options.filters.empty() ||
                    std::any_of(options.filters.begin(), options.filters.end(),
                                [&](const std::string& f) { return matches(name, f, options.exact); });
    // A skip match wins over a filter match. `exact` is passed as false, so --skip stays a
    // substring test even under --exact.
    selected = selected && std::none_of(options.skip.begin(), options.skip.end(),
                                        [&](const std::string& f) { return matches(name, f, false); });
    // In the other modes marked cases stay selected; skipped_as_ignored later decides whether they
    // run.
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
      // Every descriptor is counted once, so the selected and filtered cases add up to `tests`.
      ++out.filtered_out;
    }
  }
  // Stable, so cases with equal names keep their given order.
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
  // Fisher-Yates from the back; the modulo bias is irrelevant for a test order.
  std::uint64_t state = seed;
  // Positions from `i` on are final. Stopping at 1 leaves empty and single-case lists alone and
  // keeps the modulo from dividing by zero.
  for (std::size_t i = cases.size(); i > 1; --i) {
    const auto j = static_cast<std::size_t>(next_random(state) % i);
    std::swap(cases[i - 1], cases[j]);
  }
}

}  // namespace runner
