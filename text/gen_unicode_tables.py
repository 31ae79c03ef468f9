#!/usr/bin/env python3
"""Writes text/unicode_tables.inc: the code point range tables behind the
quoted form of a text.

Two tables, each a sorted list of disjoint, non-adjacent (first, last) ranges:

  non_printable_ranges    general category Cc, Cf, Cs, Co, Zl, Zp, Zs other
                          than U+0020, and every unassigned code point (Cn)
  grapheme_extend_ranges  Grapheme_Extend=Yes

The inputs are the Unicode Character Database files UnicodeData.txt and
DerivedCoreProperties.txt (Debian package unicode-data puts them in
/usr/share/unicode). The build never runs this script; the generated file is
checked in, so rerun it only when moving to another Unicode version.

Usage: gen_unicode_tables.py [--ucd DIR] [--output FILE]
"""

import argparse
import os
import re
import sys

MAX_CODE_POINT = 0x10FFFF
NON_PRINTABLE_CATEGORIES = {"Cc", "Cf", "Cs", "Co", "Zl", "Zp"}


def read_categories(path):
    """Returns a dict code point -> general category for every assigned code
    point, with the "<..., First>" / "<..., Last>" pairs expanded."""
    categories = {}
    range_start = None
    with open(path, encoding="utf-8") as f:
        for line_number, line in enumerate(f, 1):
            line = line.strip()
            if not line:
                continue
            fields = line.split(";")
            if len(fields) < 3:
                sys.exit(f"{path}:{line_number}: too few fields")
            code = int(fields[0], 16)
            name = fields[1]
            category = fields[2]
            if name.endswith(", First>"):
                if range_start is not None:
                    sys.exit(f"{path}:{line_number}: nested range start")
                range_start = (code, category)
                continue
            if name.endswith(", Last>"):
                if range_start is None or range_start[1] != category:
                    sys.exit(f"{path}:{line_number}: range end without a matching start")
                for cp in range(range_start[0], code + 1):
                    categories[cp] = category
                range_start = None
                continue
            if range_start is not None:
                sys.exit(f"{path}:{line_number}: range start not followed by its end")
            categories[code] = category
    if range_start is not None:
        sys.exit(f"{path}: file ends inside a range")
    return categories


def read_property(path, wanted):
    """Returns the set of code points that have the binary property `wanted`
    in a file of the DerivedCoreProperties.txt form."""
    points = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            data = line.split("#", 1)[0].strip()
            if not data:
                continue
            fields = [x.strip() for x in data.split(";")]
            if len(fields) < 2 or fields[1] != wanted:
                continue
            bounds = fields[0].split("..")
            first = int(bounds[0], 16)
            last = int(bounds[-1], 16)
            points.update(range(first, last + 1))
    return points


def read_version(path):
    """Returns the Unicode version named in the first line of a UCD file, e.g.
    "# DerivedCoreProperties-15.0.0.txt" -> "15.0.0"."""
    with open(path, encoding="utf-8") as f:
        first_line = f.readline()
    match = re.search(r"-(\d+\.\d+\.\d+)\.txt", first_line)
    if not match:
        sys.exit(f"{path}: no Unicode version in the first line")
    return match.group(1)


def to_ranges(points):
    """Turns a set of code points into sorted ranges, merging neighbours."""
    ranges = []
    for cp in sorted(points):
        if ranges and ranges[-1][1] + 1 == cp:
            ranges[-1][1] = cp
        else:
            ranges.append([cp, cp])
    return ranges


def format_table(name, comment, ranges):
    lines = [f"// {comment}", f"inline constexpr CodePointRange {name}[] = {{"]
    for first, last in ranges:
        lines.append(f"    {{0x{first:04X}, 0x{last:04X}}},")
    lines.append("};")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ucd", default="/usr/share/unicode",
                        help="directory holding UnicodeData.txt and DerivedCoreProperties.txt")
    parser.add_argument("--output", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                         "unicode_tables.inc"))
    args = parser.parse_args()

    unicode_data = os.path.join(args.ucd, "UnicodeData.txt")
    core_properties = os.path.join(args.ucd, "DerivedCoreProperties.txt")
    version = read_version(core_properties)

    categories = read_categories(unicode_data)
    non_printable = set()
    for cp in range(MAX_CODE_POINT + 1):
        category = categories.get(cp)
        if category is None or category in NON_PRINTABLE_CATEGORIES:
            non_printable.add(cp)
        elif category == "Zs" and cp != 0x20:
            non_printable.add(cp)
    grapheme_extend = read_property(core_properties, "Grapheme_Extend")

    text = "\n".join([
        "// Generated by text/gen_unicode_tables.py from the Unicode Character",
        f"// Database, Unicode {version}. Do not edit; rerun the generator instead.",
        "//",
        "// Each table is a sorted list of disjoint, non-adjacent inclusive ranges,",
        "// meant for binary search. Included by text/unicode_tables.h only, inside",
        "// namespace text::detail, after the definition of CodePointRange.",
        "",
        f"inline constexpr const char* unicode_tables_version = \"{version}\";",
        "",
        format_table("non_printable_ranges",
                     "General category Cc, Cf, Cs, Co, Cn (unassigned), Zl, Zp, and Zs except U+0020.",
                     to_ranges(non_printable)),
        "",
        format_table("grapheme_extend_ranges", "Grapheme_Extend=Yes.",
                     to_ranges(grapheme_extend)),
        "",
    ])
    with open(args.output, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
