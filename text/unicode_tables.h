// The generated Unicode range tables, for the quoted form and its tests.
//
// Each table is a sorted array of inclusive, disjoint and non-adjacent
// code point ranges (adjacent ranges are merged by the generator), so one
// binary search answers whether a code point is in it.
#pragma once

namespace text::detail {

// One inclusive range of code points, first <= last.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Defines unicode_tables_version, non_printable_ranges and
// grapheme_extend_ranges.
#include "text/unicode_tables.inc"

}  // namespace text::detail
