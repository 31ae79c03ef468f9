#!/usr/bin/env python3
"""doc_samples.py on small trees of its own: what it writes, what --check
reports, and the pages it refuses."""

from __future__ import annotations

import contextlib
import io
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import doc_samples  # noqa: E402

GOLDEN = "\nrunning 1 test\ntest a ... ok\n\ntest result: ok. finished in <T>s\n\n"


class Tree:
    """A temporary root with a golden and a page."""

    def __init__(self, root: pathlib.Path) -> None:
        self.root = root
        (root / "golden").mkdir()
        (root / "docs").mkdir()
        self.golden("golden/pass.stdout", GOLDEN)
        self.page("# A page without samples\n", "README.md")

    def golden(self, relative: str, text: str) -> None:
        (self.root / relative).write_bytes(text.encode("utf-8"))

    def page(self, text: str, relative: str = "docs/page.md") -> pathlib.Path:
        path = self.root / relative
        path.write_bytes(text.encode("utf-8"))
        return path

    def run(self, *args: str) -> tuple[int, str, str]:
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = doc_samples.main([*args])
        return status, out.getvalue(), err.getvalue()


class DocSamplesTest(unittest.TestCase):
    def setUp(self) -> None:
        self._dir = tempfile.TemporaryDirectory()
        self.tree = Tree(pathlib.Path(self._dir.name))

    def tearDown(self) -> None:
        self._dir.cleanup()

    def test_fills_each_region_and_leaves_the_rest_of_the_page(self) -> None:
        cases = [
            ("no command", "<!-- golden: golden/pass.stdout -->",
             "```\n" + GOLDEN + "```\n"),
            ("a command", "<!-- golden: golden/pass.stdout; command: prog --exact a -->",
             "```\n$ prog --exact a\n" + GOLDEN + "```\n"),
        ]
        for label, marker, block in cases:
            with self.subTest(label):
                page = self.tree.page(
                    f"# Title\n\nBefore.\n\n{marker}\n```\nstale text\n```\n<!-- /golden -->\n\n"
                    f"Between.\n\n{marker}\n<!-- /golden -->\nAfter.\n")
                self.assertEqual(self.tree.run(str(self.tree.root), "docs")[0], 0)
                self.assertEqual(
                    page.read_text(encoding="utf-8"),
                    f"# Title\n\nBefore.\n\n{marker}\n{block}<!-- /golden -->\n\n"
                    f"Between.\n\n{marker}\n{block}<!-- /golden -->\nAfter.\n")
                # A filled page is what the check expects.
                self.assertEqual(self.tree.run("--check", str(self.tree.root), "docs")[0], 0)

    def test_a_golden_with_crlf_or_no_final_line_feed_gives_the_same_block(self) -> None:
        for label, text in [("crlf", "\r\nline one\r\nline two\r\n"),
                            ("no final lf", "\nline one\nline two")]:
            with self.subTest(label):
                expected = "\nline one\nline two\n"
                self.tree.golden("golden/other.stdout", text)
                page = self.tree.page("<!-- golden: golden/other.stdout -->\n<!-- /golden -->\n")
                self.assertEqual(self.tree.run(str(self.tree.root), "docs/page.md")[0], 0)
                self.assertEqual(page.read_text(encoding="utf-8"),
                                 "<!-- golden: golden/other.stdout -->\n```\n" + expected +
                                 "```\n<!-- /golden -->\n")

    def test_check_reports_a_region_that_differs_and_writes_nothing(self) -> None:
        marker = "<!-- golden: golden/pass.stdout -->\n"
        filled = marker + "```\n" + GOLDEN + "```\n<!-- /golden -->\n"
        cases = [
            ("edited by hand", filled.replace("test a ... ok", "test a ... FAILED"), GOLDEN),
            ("golden changed", filled, GOLDEN.replace("ok", "FAILED")),
            ("never filled", marker + "<!-- /golden -->\n", GOLDEN),
        ]
        for label, text, golden in cases:
            with self.subTest(label):
                self.tree.golden("golden/pass.stdout", golden)
                page = self.tree.page(text)
                status, out, err = self.tree.run("--check", str(self.tree.root), "README.md",
                                                 "docs")
                self.assertEqual(status, 1)
                self.assertIn("docs/page.md (from the goldens)", out)
                self.assertIn("samples differ from their goldens in docs/page.md", err)
                self.assertEqual(page.read_text(encoding="utf-8"), text)

    def test_refuses_a_page_it_cannot_fill(self) -> None:
        cases = [
            ("missing golden", "<!-- golden: golden/none.stdout -->\n<!-- /golden -->\n",
             "docs/page.md:1: golden golden/none.stdout cannot be read"),
            ("unclosed", "text\n<!-- golden: golden/pass.stdout -->\n```\n",
             "docs/page.md:2: the region has no <!-- /golden -->"),
            ("stray close", "text\n<!-- /golden -->\n",
             "docs/page.md:2: <!-- /golden --> without a region to close"),
            ("nested", "<!-- golden: golden/pass.stdout -->\n<!-- golden: golden/pass.stdout -->\n"
             "<!-- /golden -->\n", "docs/page.md:2: a region opened in the one of line 1"),
            ("outside the tree", "<!-- golden: ../pass.stdout -->\n<!-- /golden -->\n",
             "must stay inside the tree"),
            ("malformed", "<!-- golden:golden/pass.stdout-->\n<!-- /golden -->\n",
             "docs/page.md:1: a marker reads"),
            ("fence in golden", "<!-- golden: golden/fence.stdout -->\n<!-- /golden -->\n",
             "holds a line that would end the block"),
        ]
        self.tree.golden("golden/fence.stdout", "a\n```\nb\n")
        for label, text, message in cases:
            with self.subTest(label):
                page = self.tree.page(text)
                for mode in ([], ["--check"]):
                    status, _, err = self.tree.run(*mode, str(self.tree.root), "docs")
                    self.assertEqual(status, 2)
                    self.assertIn(message, err)
                    self.assertEqual(page.read_text(encoding="utf-8"), text)


if __name__ == "__main__":
    unittest.main()
