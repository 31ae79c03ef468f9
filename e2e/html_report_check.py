#!/usr/bin/env python3
"""One end-to-end row of the HTML report (--report-html).

Runs the race program against the stand-in with the row's fault switches,
then checks the page it wrote: valid HTML (html5lib, strict), what it shows,
and for the browser row what headless Chromium renders of it (its DOM and a
screenshot). Exit 0: passed; 1: failed; 77: skipped (no chromium for the
browser row, no html5lib for the validity check).

usage: html_report_check.py [--wine WINE --winepath WINEPATH] ROW PROGRAM WORKDIR [CHROMIUM]

With --wine the program is the Windows build, run by WINE (a command whose
words are joined by '|', as "setarch|-R|wine"); the paths it is told go
through WINEPATH (the same form) to their Windows names. Its page is checked
here, on Linux, against the same expectations, but for the platform that its
header names.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import zlib

from race_host import Failed, expect, parse_host_options, read

SKIP = 77
STRESS = ["--stress-seed", "1", "--test-threads", "1"]
# "<script>alert(1)</script>" before each line the listener delivers; the
# hook check prints "<b>X", the byte FF and a line feed first. (An invalid
# byte in the listener's line would keep the collector from storing it.)
MARKUP_FAULTS = ("deliver=both,prefix=" + "<script>alert(1)</script>".encode().hex() +
                 ",hook-print=" + b"<b>X\xff\n".hex())


def run(host, program, args, faults, workdir, interrupt_after_first_trial=False):
    """Runs the program; returns (status, stdout)."""
    env = {}
    if interrupt_after_first_trial:
        # The interrupted program ends on purpose while its case's threads
        # still run; a ThreadSanitizer build would report them as leaked and
        # change the status. Races still count.
        env["TSAN_OPTIONS"] = "halt_on_error=1:report_thread_leaks=0"
    tmp = os.path.join(workdir, "tmp")
    out_path = os.path.join(workdir, "stdout")
    child = host.start(program, args, faults, tmp, out_path, env_extra=env)
    try:
        if interrupt_after_first_trial:
            # The signal goes once a trial has been reported, so that the page
            # has a trial that ended, and once the next trial's product
            # processes beat (the stand-in's beat switch), so that the trial
            # has registered the removal of its home: a signal before that
            # would leave the home.
            beat = os.path.join(workdir, "beat")
            reported = re.compile(rb"^test \S+ \[trial \d+/\d+, pause \d+ ms[^\]\n]*\] \.\.\. [^\n]*\n", re.M)
            while child.poll() is None and not reported.search(read(out_path)):
                time.sleep(0.01)
            seen = os.path.getsize(beat) if os.path.exists(beat) else 0
            while child.poll() is None and (
                    not os.path.exists(beat) or os.path.getsize(beat) <= seen):
                time.sleep(0.01)
            if child.poll() is None:
                host.interrupt(child, program)
        child.wait(timeout=300)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    out = read(out_path)
    left = os.listdir(tmp)
    expect(not left, f"the run left {left} in its temporary directory")
    return child.returncode, out.decode("utf-8", "replace")


def validate(page_bytes):
    try:
        import html5lib
    except ImportError:
        print("html5lib is missing (Debian: python3-html5lib)", file=sys.stderr)
        sys.exit(SKIP)
    html5lib.HTMLParser(strict=True).parse(page_bytes, transport_encoding="utf-8")


def count(text, needle):
    return text.count(needle)


def articles(page):
    return re.findall(r'<article class="case (?:failed|passed)".*?</article>', page, re.S)


def check_lanes(article, open_allowed=()):
    """Each of the four lanes is there, with a bar that ended, except those in
    open_allowed, which may still run at the case's end."""
    for lane in ("listener", "send", "hook check", "stop"):
        m = re.search(r'<g class="lane lane-\d" data-lane="%s">(.*?)</g>' % lane, article, re.S)
        expect(m, f"no {lane} lane")
        if lane in open_allowed:
            expect("<rect class=\"bar" in m.group(1), f"no bar in the {lane} lane")
        else:
            expect('<rect class="bar"' in m.group(1), f"the {lane} lane has no ended bar")
    expect(re.search(r'data-lane="listener">.*?<line class="tick"', article, re.S),
           "no sighting tick on the listener's lane")


def png_pixels(path):
    """(width, height, rows of RGB(A) bytes) of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    expect(data[:8] == b"\x89PNG\r\n\x1a\n", "the screenshot is not a PNG")
    pos, idat, width, height, channels = 8, b"", 0, 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            expect(depth == 8 and colour in (2, 6), "unexpected PNG form")
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, channels, rows


def check_in_browser(chromium, page_path, workdir, violations):
    flags = ["--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
             "--window-size=1000,1400", "--user-data-dir=" + os.path.join(workdir, "profile")]
    url = "file://" + os.path.abspath(page_path)
    dom = subprocess.run([chromium] + flags + ["--dump-dom", url], capture_output=True,
                         timeout=120).stdout.decode("utf-8", "replace")
    expect("<svg class=\"map\"" in dom, "the rendered page has no map")
    expect(count(dom, '<circle class="mark violation"') == violations,
           f"the rendered map does not hold {violations} violation marks")
    for article in articles(dom):
        check_lanes(article)
    expect(len(articles(dom)) == violations, "the rendered page lacks a failure")
    shot = os.path.join(workdir, "report.png")
    subprocess.run([chromium] + flags + ["--screenshot=" + shot, url], capture_output=True,
                   timeout=120)
    width, height, channels, rows = png_pixels(shot)
    expect(width == 1000 and height == 1400, "the screenshot has another size")
    colours, red = set(), 0
    for row in rows:
        for x in range(0, width * channels, channels):
            pixel = row[x:x + 3]
            colours.add(pixel)
            # The violation red (#cf222e) of a mark or a failure's border.
            if abs(pixel[0] - 0xCF) < 24 and abs(pixel[1] - 0x22) < 24 and abs(pixel[2] - 0x2E) < 24:
                red += 1
    expect(len(colours) > 50, "the screenshot is blank or nearly")
    expect(red > 200, "the screenshot shows no violation red")
    print(f"browser: {violations} violation marks, lanes of each failure, "
          f"screenshot {len(colours)} colours, {red} red pixels")


def main(host, row, program, workdir, chromium):
    if row == "stress_violation_in_browser" and not (chromium and shutil.which(chromium)):
        print("chromium is missing (Debian: chromium); skipped", file=sys.stderr)
        return SKIP
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    page_path = os.path.join(workdir, "report.html")
    report = ["-Z", "unstable-options", "--report-html", host.path(page_path)]
    interrupted = False
    if row == "plain_pass":
        status, out = run(host, program, report, "deliver=stream", workdir)
        want_status = 0
    elif row == "plain_fail":
        status, out = run(host, program, report, "deliver=both", workdir)
        want_status = 101
    elif row == "stress_violation_in_browser":
        status, out = run(host, program, report + STRESS + ["--stress-count", "3", "--stress-keep-going"],
                          "claim-gap=2000", workdir)
        want_status = 101
    elif row == "stress_interrupted":
        interrupted = True
        beat = host.path(os.path.join(workdir, "beat")).encode().hex()
        status, out = run(host, program, report + STRESS + ["--stress-count", "1000"],
                          "deliver=stream,beat=" + beat, workdir, interrupt_after_first_trial=True)
        want_status = 101
    elif row == "listener_markup":
        status, out = run(host, program, report, MARKUP_FAULTS, workdir)
        want_status = 101
    else:
        raise Failed(f"unknown row {row}")
    expect(status == want_status, f"exit status {status}, not {want_status}\n{out}")
    with open(page_path, "rb") as f:
        page_bytes = f.read()
    validate(page_bytes)
    page = page_bytes.decode("utf-8")
    expect("<script" not in page, "the page holds a script element")
    expect(f"<th>platform</th><td>{host.platform()}</td>" in page,
           f"the header does not name the platform {host.platform()}")

    if row == "plain_pass":
        expect('<span class="verdict-ok">ok</span>' in page, "verdict not ok")
        expect("Passed (1)" in page and "Failures (0)" in page, "counts of the sections")
        [article] = articles(page)
        check_lanes(article)
    elif row == "plain_fail":
        expect("verdict-failed\">FAILED</span>" in page, "verdict not FAILED")
        [article] = articles(page)
        check_lanes(article)
        expect("exactly-once invariant violated" in article, "no failure message")
        expect("--exact stream_and_hook_check_deliver_exactly_once" in article, "no replay")
    elif row == "stress_violation_in_browser":
        expect(count(page, '<circle class="mark violation"') == 3, "not 3 violation marks")
        expect("<line class=\"crossover\"" in page, "no crossover")
        for article in articles(page):
            check_lanes(article)
            exact = article.find('<p class="rerun">replay (exact schedule, 20 trials): <code>')
            seed = article.find('<p class="rerun">seed form: gives trial ')
            # PowerShell (the Windows build's line) quotes the schedule for its comma.
            expect(exact >= 0 and re.search(r"--stress-replay (&#39;)?pause=", article[exact:seed]),
                   "no exact-schedule replay of the trial")
            expect(seed > exact and "--stress-seed 1</code>" in article[seed:],
                   "no seed form after the exact schedule")
        check_in_browser(chromium, page_path, workdir, 3)
    elif row == "stress_interrupted":
        expect("verdict-interrupted\">INTERRUPTED</span>" in page, "verdict not INTERRUPTED")
        marks = count(page, '<circle class="mark ')
        reported = len(re.findall(r"^test \S+ \[trial \d+/1000", out, re.M))
        expect(1 <= marks <= reported, f"{marks} marks for {reported} trials reported")
        expect(marks < 1000, "the run was not interrupted")
    elif row == "listener_markup":
        [article] = articles(page)
        expect("&lt;script&gt;alert(1)&lt;/script&gt;" in article, "the markup is not shown as text")
        expect("&lt;b&gt;X\ufffd" in article, "the byte FF does not show as U+FFFD")
        expect("<b>" not in page, "the hook check's markup reached the page")
        check_lanes(article)
    print(f"{row}: passed ({len(page_bytes)} bytes)")
    return 0


if __name__ == "__main__":
    host, argv = parse_host_options(sys.argv[1:])
    try:
        sys.exit(main(host, argv[0], argv[1], argv[2], argv[3] if len(argv) > 3 else ""))
    except Failed as failure:
        print(f"{argv[0]}: FAILED: {failure}", file=sys.stderr)
        sys.exit(1)
