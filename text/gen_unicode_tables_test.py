#!/usr/bin/env python3
"""Tests of gen_unicode_tables.py against a small hand-made character
database in testdata/ucd, whose expected tables can be worked out by hand."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_unicode_tables as gen  # noqa: E402

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata", "ucd")


class ClassifyFixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        categories = gen.read_categories(os.path.join(FIXTURE, "UnicodeData.txt"))
        extend = gen.read_property(os.path.join(FIXTURE, "DerivedCoreProperties.txt"),
                                   "Grapheme_Extend")
        cls.non_printable, cls.extend = gen.classify(categories, extend)

    def test_non_printable_covers_unlisted_control_and_spaces_but_not_space(self):
        # U+0000 (Cc) merges with the unlisted U+0001..U+001F; U+00A0 (Zs)
        # merges into the unassigned run around it; the First/Last ranges
        # are assigned throughout, and the private-use range (Co) merges with
        # the unassigned run before it.
        self.assertEqual(self.non_printable, [
            [0x0000, 0x001F],
            [0x0021, 0x0040],
            [0x0043, 0x02FF],
            [0x0301, 0x4DFF],
            [0xA000, 0xF8FF],
            [0xF901, 0x10FFFF],
        ])

    def test_grapheme_extend_merges_ranges_and_ignores_other_properties(self):
        self.assertEqual(self.extend, [[0x0300, 0x0302], [0x0305, 0x0305]])

    def test_generated_file_names_version_and_both_tables(self):
        text = gen.generate(FIXTURE)
        self.assertIn("Unicode 99.1.2", text)
        self.assertIn("inline constexpr CodePointRange non_printable_ranges[] = {\n"
                      "    {0x0000, 0x001F},\n", text)
        self.assertIn("inline constexpr CodePointRange grapheme_extend_ranges[] = {\n"
                      "    {0x0300, 0x0302},\n    {0x0305, 0x0305},\n};", text)
        self.assertIn("{0xF901, 0x10FFFF},\n};", text)


class MalformedDatabase(unittest.TestCase):
    def read(self, content):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "UnicodeData.txt")
            with open(path, "w", encoding="utf-8") as f:
                f.write(content)
            return gen.read_categories(path)

    def test_unfinished_or_unmatched_ranges_are_refused(self):
        cases = {
            "start without end": "4E00;<CJK Ideograph, First>;Lo;;\n",
            "end without start": "9FFF;<CJK Ideograph, Last>;Lo;;\n",
            "start followed by a plain entry": "4E00;<CJK Ideograph, First>;Lo;;\n"
                                               "4E01;X;Lo;;\n",
            "categories differ": "E000;<Private Use, First>;Co;;\nF8FF;<Private Use, Last>;Lo;;\n",
        }
        for what, content in cases.items():
            with self.subTest(what):
                with self.assertRaises(SystemExit):
                    self.read(content)

    def test_range_is_expanded_inclusively(self):
        categories = self.read("E000;<Private Use, First>;Co;;\nE002;<Private Use, Last>;Co;;\n")
        self.assertEqual(categories, {0xE000: "Co", 0xE001: "Co", 0xE002: "Co"})


if __name__ == "__main__":
    unittest.main()
