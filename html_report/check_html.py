#!/usr/bin/env python3
"""Checks that HTML pages parse without a single parse error.

html5lib implements the HTML standard's parsing algorithm; in strict mode it
raises at the first parse error (a stray character, a bad nesting, a control
character in the text, a missing doctype, ...). Each page must also be
UTF-8 and declare it. Exits 77 when html5lib is not installed, so that the
calling test is skipped rather than passed.
"""
import sys

try:
    import html5lib
except ImportError:
    print("html5lib is missing (Debian: python3-html5lib); not checked", file=sys.stderr)
    sys.exit(77)


def check(path):
    with open(path, "rb") as f:
        data = f.read()
    data.decode("utf-8")  # raises on anything that is not UTF-8
    if b'<meta charset="utf-8">' not in data[:1024]:
        raise ValueError("no charset declaration at the start")
    parser = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False)
    document = parser.parse(data, transport_encoding="utf-8")
    if document.find("body") is None:
        raise ValueError("no body")


def main(paths):
    failed = 0
    for path in paths:
        try:
            check(path)
        except Exception as error:  # every kind of failure is reported the same way
            failed += 1
            print(f"{path}: {type(error).__name__}: {error}", file=sys.stderr)
        else:
            print(f"{path}: valid")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
