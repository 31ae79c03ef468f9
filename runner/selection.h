// Which of a program's cases a run takes, and in which order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runner/options.h"
#include "runner/test.h"

namespace runner {

struct Selection {
  // The selected cases, sorted by name.
  std::vector<const TestDescriptor*> cases;
  // How many cases of the program were not selected.
  std::size_t filtered_out = 0;
};

// Selects by the free filters (substring, or equality with --exact; no
// filter selects every case), --skip (substring), --ignored (only cases
// marked ignore) and --exclude-should-panic (no case that expects a
// failure). Requires non-null descriptors; leaves `tests` unchanged.
Selection select_tests(std::span<const TestDescriptor* const> tests, const Options& options);

// True when the run reports `test` as "ignored" instead of running it.
bool skipped_as_ignored(const TestDescriptor& test, IgnoredMode mode);

// Puts `cases` into the random order that `seed` stands for; the same seed
// and the same cases always give the same order.
void shuffle_cases(std::vector<const TestDescriptor*>& cases, std::uint64_t seed);

}  // namespace runner
