#!/usr/bin/env python3
"""Fills the sample reports of the documentation from the golden files.

A page marks each sample with a pair of HTML comments, which Markdown does
not show:

    <!-- golden: e2e/golden/printed_twice.stdout -->
    ...
    <!-- /golden -->

and this script writes between them one fenced block holding the golden
file's text, so that a sample is the report a test checks and cannot drift
from it. The golden's placeholders (<T>, <TID>, <L>:<C> and the like) stay
as they are: they stand for what changes from run to run. A marker may name
the command that gave the report, shown as the block's first line:

    <!-- golden: runner/golden/fail_fast.stdout; command: runner_demo --fail-fast -->

Usage: doc_samples.py [--check] ROOT PAGE_OR_FOLDER...

Pages and folders (their *.md files) are relative to ROOT, and so are the
golden paths. Without --check each page's regions are rewritten in place;
with --check nothing is written, and the status is 1 when a region differs
from what would be written (a diff says where). A malformed page (an
unclosed region, a missing golden) ends the run with status 2 either way.
"""

from __future__ import annotations

import difflib
import pathlib
import re
import sys

OPEN = re.compile(r"^<!-- golden: (?P<path>[^;]+?)(?:; command: (?P<command>.+?))? -->$")
CLOSE = "<!-- /golden -->"
FENCE = "```"


class PageError(Exception):
    """A page or golden that the script cannot fill from."""


def golden_text(root: pathlib.Path, relative: str) -> str:
    path = pathlib.PurePosixPath(relative)
    if path.is_absolute() or ".." in path.parts:
        raise PageError(f"golden path {relative!r} must stay inside the tree")
    try:
        raw = (root / path).read_bytes()
    except OSError as error:
        raise PageError(f"golden {relative} cannot be read: {error.strerror}") from None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise PageError(f"golden {relative} is not UTF-8") from None
    text = text.replace("\r\n", "\n")
    if any(line.startswith(FENCE) for line in text.split("\n")):
        raise PageError(f"golden {relative} holds a line that would end the block")
    if text and not text.endswith("\n"):
        text += "\n"
    return text


def block(root: pathlib.Path, relative: str, command: str | None) -> list[str]:
    """The lines (each ending in a line feed) that go inside a region."""
    head = f"$ {command}\n" if command else ""
    body = head + golden_text(root, relative)
    return [FENCE + "\n", *body.splitlines(keepends=True), FENCE + "\n"]


def fill(root: pathlib.Path, name: str, text: str) -> str:
    """The page `text` with every region filled from its golden."""
    lines = text.splitlines(keepends=True)
    out: list[str] = []
    index = 0
    while index < len(lines):
        line = lines[index]
        out.append(line)
        index += 1
        stripped = line.rstrip("\r\n")
        if stripped == CLOSE:
            raise PageError(f"{name}:{index}: {CLOSE} without a region to close")
        if not stripped.startswith("<!-- golden:"):
            continue
        opened = OPEN.match(stripped)
        if not opened:
            raise PageError(
                f"{name}:{index}: a marker reads <!-- golden: PATH --> "
                f"or <!-- golden: PATH; command: COMMAND -->")
        start = index
        while index < len(lines) and lines[index].rstrip("\r\n") != CLOSE:
            if lines[index].startswith("<!-- golden:"):
                raise PageError(f"{name}:{index + 1}: a region opened in the one of line {start}")
            index += 1
        if index == len(lines):
            raise PageError(f"{name}:{start}: the region has no {CLOSE}")
        try:
            out.extend(block(root, opened["path"], opened["command"]))
        except PageError as error:
            raise PageError(f"{name}:{start}: {error}") from None
        out.append(lines[index])
        index += 1
    return "".join(out)


def pages(root: pathlib.Path, names: list[str]) -> list[pathlib.Path]:
    found: list[pathlib.Path] = []
    for name in names:
        path = root / name
        if path.is_dir():
            found.extend(sorted(path.glob("*.md")))
        elif path.is_file():
            found.append(path)
        else:
            raise PageError(f"{name}: no such page or folder")
    return found


def main(argv: list[str]) -> int:
    check = bool(argv) and argv[0] == "--check"
    args = argv[1:] if check else argv
    if len(args) < 2:
        print("usage: doc_samples.py [--check] ROOT PAGE_OR_FOLDER...", file=sys.stderr)
        return 2
    root = pathlib.Path(args[0])
    stale = []
    try:
        for page in pages(root, args[1:]):
            name = page.relative_to(root).as_posix()
            text = page.read_bytes().decode("utf-8")
            filled = fill(root, name, text)
            if filled == text:
                continue
            if check:
                stale.append(name)
                sys.stdout.writelines(
                    difflib.unified_diff(text.splitlines(keepends=True),
                                         filled.splitlines(keepends=True),
                                         f"{name} (as it is)", f"{name} (from the goldens)"))
            else:
                page.write_bytes(filled.encode("utf-8"))
                print(f"rewrote the samples of {name}")
    except PageError as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    if stale:
        print(f"error: samples differ from their goldens in {', '.join(stale)}; "
              f"run tools/doc_samples/doc_samples.py {' '.join([str(root), *args[1:]])}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
