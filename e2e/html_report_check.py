#!/usr/bin/env python3
"""One end-to-end row of the HTML report (--report-html).

Runs the race program against the stand-in with the row's fault switches,
then checks the page it wrote: valid HTML (html5lib, strict), what it shows,
and for the browser row what headless Chromium renders of it (its DOM and a
screenshot). Exit 0: passed; 1: failed; 77: skipped (no chromium for the
browser row, no html5lib for the validity check).

The replay row takes the exact-schedule command of the first failure from the
page of a run against a claim that is not atomic (`claim-gap=5`), runs it as
the page gives it (natively through `sh -c`; under Wine the PowerShell line
is read into its variables, program and arguments, which Wine has no shell
for) and sees at least 15 of its 20 trials fail; the replay's own page offers
the same schedule again. The browser rows also read the page at a window
700 px wide, where nothing may scroll sideways.

usage: html_report_check.py [--wine WINE --winepath WINEPATH] ROW PROGRAM WORKDIR [CHROMIUM]

With --wine the program is the Windows build, run by WINE (a command whose
words are joined by '|', as "setarch|-R|wine"); the paths it is told go
through WINEPATH (the same form) to their Windows names. Its page is checked
here, on Linux, against the same expectations, but for the platform that its
header names.
"""
import html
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
# Under Wine a process's start varies by tens of ms and more on a loaded
# machine, far more than a 5 ms gap, so the schedule alone cannot place both
# looks within it most of the time; a gap as wide as that spread can be.
# E2E_HTML_WINE_GAP sets another (claim-gap=5 to see how far the steering
# gets).
REPLAY_GAP_WINE = os.environ.get("E2E_HTML_WINE_GAP", "claim-gap=100")
STRESS = ["--stress-seed", "1", "--test-threads", "1"]
# "<script>alert(1)</script>" before each line the listener delivers; the
# hook check prints "<b>X", the byte FF and a line feed first. (An invalid
# byte in the listener's line would keep the collector from storing it.)
MARKUP_FAULTS = ("deliver=both,prefix=" + "<script>alert(1)</script>".encode().hex() +
                 ",hook-print=" + b"<b>X\xff\n".hex())


def run(host, program, args, faults, workdir, interrupt_after_first_trial=False, env=None):
    """Runs the program; returns (status, stdout)."""
    env = dict(env or {})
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


MARK = r'<(?:circle|path) class="mark %s"'


def marks(page, category):
    return len(re.findall(MARK % category, page))


def powershell_words(line):
    """The variables and words of a PowerShell line as the Windows build
    writes it: `$env:NAME = 'value'; ` each, then `& ` and the words, each
    bare or single-quoted with a quote doubled."""
    env = {}
    pos = 0
    assignment = re.compile(r"\$env:([A-Za-z_][A-Za-z0-9_]*) = '((?:[^']|'')*)'; ")
    while True:
        m = assignment.match(line, pos)
        if not m:
            break
        env[m.group(1)] = m.group(2).replace("''", "'")
        pos = m.end()
    expect(line.startswith("& ", pos), f"no call operator in {line!r}")
    pos += 2
    words = []
    word = re.compile(r"'((?:[^']|'')*)'|([^\s']+)")
    while pos < len(line):
        m = word.match(line, pos)
        expect(m, f"cannot read the words of {line[pos:]!r}")
        words.append(m.group(1).replace("''", "'") if m.group(1) is not None else m.group(2))
        pos = m.end()
        while pos < len(line) and line[pos] == " ":
            pos += 1
    return env, words


def failure_rows(page):
    """{trial: row html} of the failures table."""
    table = re.search(r'<table class="failures">.*?</table>', page, re.S)
    expect(table, "the page has no failures table")
    return {int(m.group(1)): m.group(2) for m in
            re.finditer(r'<tr id="failure-(\d+)">(.*?)</tr>', table.group(0), re.S)}


def check_failure_links(page, failed):
    """Every failed trial has a row; a row links to its section and mark,
    which link back."""
    rows = failure_rows(page)
    expect(len(rows) == failed, f"{len(rows)} rows in the failures table for {failed} failures")
    table = re.search(r'<table class="failures">.*?</table>', page, re.S).group(0)
    for group in re.findall(r"<tbody>.*?</tbody>", table, re.S):
        ids = [int(i) for i in re.findall(r'<tr id="failure-(\d+)">', group)]
        expect(ids == sorted(ids), f"a group's rows are not in the order of their trials: {ids}")
    sections = re.findall(r'<article class="case failed" id="trial-(\d+)">', page)
    expect(sections, "no failure drawn in full")
    for trial in map(int, sections):
        row = rows.get(trial)
        expect(row is not None, f"trial {trial} has a section and no row")
        expect(f'<a href="#trial-{trial}">' in row, f"the row of trial {trial} does not link to its section")
        expect(f'<a class="back" href="#failure-{trial}">' in page,
               f"the section of trial {trial} does not link to its row")
    for trial, row in rows.items():
        m = re.search(r'<a href="#mark-(\d+)">', row)
        if m:
            expect(int(m.group(1)) == trial, f"the row of trial {trial} links to another mark")
            expect(re.search(r'<a href="#failure-%d">' % trial + MARK % r"[a-z-]+" +
                             r'[^>]* id="mark-%d"' % trial, page),
                   f"the mark of trial {trial} does not link to its row")
    return rows


def run_page_command(host, program, line, extra, workdir, name):
    """Runs a command line taken from the page, with `extra` arguments after
    it, in an environment without the run's variables; returns (status,
    stdout)."""
    out_path = os.path.join(workdir, name + ".out")
    tmp = os.path.join(workdir, "tmp-" + name)
    os.makedirs(tmp, exist_ok=True)
    if host.wine:
        env, words = powershell_words(line)
        expect(words[0].lower() == host.path(program).lower(),
               f"the command runs {words[0]}, not the program")
        faults = env.pop("DROVEL_STANDIN_FAULTS", "")
        child = host.start(program, words[1:] + extra, faults, tmp, out_path, env_extra=env)
        try:
            child.wait(timeout=600)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        return child.returncode, read(out_path).decode("utf-8", "replace")
    env = {k: v for k, v in os.environ.items()
           if k != "DROVEL_STANDIN_FAULTS" and not k.startswith("RACE_TEST_")}
    env["TMPDIR"] = tmp
    command = line + "".join(" '" + word.replace("'", "'\\''") + "'" for word in extra)
    with open(out_path, "wb") as out:
        status = subprocess.run(["sh", "-c", command], stdout=out, stderr=subprocess.STDOUT,
                                env=env, timeout=600).returncode
    return status, read(out_path).decode("utf-8", "replace")


def result_counts(out):
    m = re.search(r"^test result: \w+\. (\d+) passed; (\d+) failed", out, re.M)
    expect(m, "the run gave no result line:\n" + out[-2000:])
    return int(m.group(1)), int(m.group(2))


def check_replay(host, program, page, workdir):
    """The first failure's exact command, as the page gives it, fails again
    in at least 15 of its 20 trials, and the replay's page gives the same
    schedule again."""
    rows = failure_rows(page)
    # The failure held nearest the crossover that the zoom panel names: where
    # the race is, rather than a stray one far from it.
    # A run that stopped before both sides had delivered has no crossover:
    # then the held failures count alike, the first one first.
    crossover = re.search(r'<line class="zoom-line"[^>]*><title>crossover at ([+-][0-9.]+) ms', page)
    thaws = {}
    for trial, row in rows.items():
        thaw = re.search(r"<td>pause \d+ ms(?:, input after \d+ ms)?, thaw ([+-][0-9.]+) ms"
                         r"(?: from the (?:input|start))?</td>", row)
        if thaw and trial in map(int, re.findall(r'id="trial-(\d+)"', page)):
            thaws[trial] = (abs(float(thaw.group(1)) - float(crossover.group(1)))
                            if crossover else 0.0)
    expect(thaws, "no held failure is drawn in full")
    first = min(thaws, key=lambda trial: (thaws[trial], trial))
    article = re.search(r'<article class="case failed" id="trial-%d">.*?</article>' % first,
                        page, re.S)
    expect(article, f"trial {first} has no section")
    m = re.search(r'<p class="rerun">replay \(exact schedule, 20 trials\): <code>(.*?)</code>',
                  article.group(0), re.S)
    expect(m, "the first failure has no exact-schedule replay")
    line = html.unescape(m.group(1))
    for variable in ("DROVEL_STANDIN_FAULTS", "RACE_TEST_THREADS"):
        expect(variable in line, f"the replay does not carry {variable}, which shaped the run")
    row_replay = re.search(r"<code>(.*?)</code>", rows[first], re.S)
    expect(row_replay and html.unescape(row_replay.group(1)) == line,
           "the table's replay is not the section's")
    schedule = re.search(r"--stress-replay (?:')?([^ ']+)", line)
    expect(schedule, f"no schedule in {line!r}")
    replay_page = os.path.join(workdir, "replay.html")
    status, out = run_page_command(host, program, line, ["--report-html", host.path(replay_page)],
                                   workdir, "replay")
    passed, failed = result_counts(out)
    expect(passed + failed == 20, f"the replay ran {passed + failed} trials, not 20")
    expect(failed >= 15, f"the replay of {schedule.group(1)} failed {failed} of 20, not 15 or more")
    expect(status == 101, f"the failing replay ended with {status}")
    again = read(replay_page).decode("utf-8")
    validate(again.encode())
    replay_rows = failure_rows(again)
    expect(len(replay_rows) == failed, "the replay's page lacks a failure's row")
    for trial, row in replay_rows.items():
        expect(f"--stress-replay {schedule.group(1)}" in html.unescape(row) or
               f"--stress-replay '{schedule.group(1)}'" in html.unescape(row),
               f"the replay's trial {trial} offers another schedule")
    print(f"replay of {schedule.group(1)} from the page: {failed} of 20 failed")


def check_narrow(chromium, page_path, workdir):
    """At 700 px nothing scrolls sideways: a copy of the page with a probe
    script reports the document's width."""
    probe = os.path.join(workdir, "narrow.html")
    with open(page_path, "rb") as f:
        page = f.read()
    script = (b"<script>document.body.setAttribute('data-widths',"
              b"document.documentElement.scrollWidth+' '+window.innerWidth)</script>")
    with open(probe, "wb") as f:
        f.write(page.replace(b"</body>", script + b"</body>"))
    flags = browser_flags(workdir, "700,900")
    dom = subprocess.run([chromium] + flags + ["--dump-dom", "file://" + os.path.abspath(probe)],
                         capture_output=True, timeout=120).stdout.decode("utf-8", "replace")
    m = re.search(r'data-widths="(\d+) (\d+)"', dom)
    expect(m, "the probe reported no widths")
    scroll, inner = int(m.group(1)), int(m.group(2))
    expect(inner == 700 and scroll <= inner,
           f"at a 700 px window the page is {scroll} px wide")
    print(f"narrow window: {scroll} px of {inner}")


def browser_flags(workdir, size):
    flags = ["--headless", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--window-size=" + size, "--user-data-dir=" + os.path.join(workdir, "profile")]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        flags.append("--no-sandbox")
    return flags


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


def check_in_browser(chromium, page_path, workdir, violations, shot_name="report.png"):
    flags = browser_flags(workdir, "1000,1400")
    url = "file://" + os.path.abspath(page_path)
    dom = subprocess.run([chromium] + flags + ["--dump-dom", url], capture_output=True,
                         timeout=120).stdout.decode("utf-8", "replace")
    expect("<svg class=\"map\"" in dom, "the rendered page has no map")
    expect(marks(dom.split('<section id="zoom">')[0], "violation") == violations,
           f"the rendered map does not hold {violations} violation marks")
    for article in articles(dom):
        check_lanes(article)
    expect(len(articles(dom)) == min(violations, 50), "the rendered page lacks a failure")
    shot = os.path.join(workdir, shot_name)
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
    expect((red > 200) == (violations > 0), f"the screenshot shows {red} pixels of violation red")
    check_narrow(chromium, page_path, workdir)
    print(f"browser: {violations} violation marks, lanes of each failure, "
          f"screenshot {len(colours)} colours, {red} red pixels")


def main(host, row, program, workdir, chromium):
    if row.endswith("_in_browser") and not (chromium and shutil.which(chromium)):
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
    elif row == "stress_pass_in_browser":
        # Four at once: under Wine as many trials a minute as fifteen, with
        # fewer product starts queued behind one another on a loaded machine.
        status, out = run(host, program, report + ["--stress-seed", "1", "--stress-count", "300",
                                                   "--test-threads", "4"],
                          "", workdir)
        want_status = 0
    elif row == "stress_replay":
        # One trial at a time natively (two under Wine, whose starts are
        # slow): the replay inherits it from the variable, and a loaded
        # machine then moves the looks least.
        status, out = run(host, program, report + ["--stress-seed", "3", "--stress-count", "120",
                                                   "--stress-keep-going"],
                          REPLAY_GAP_WINE if host.wine else "claim-gap=5", workdir,
                          env={"RACE_TEST_THREADS": "2" if host.wine else "1"})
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
    platform = re.search(r"<th>platform</th><td>([^<]*)</td>", page)
    expect(platform and platform.group(1).startswith(host.platform()),
           f"the header does not name the platform {host.platform()}")
    # Whether Wine ran it, as the program itself found out.
    expect(bool(re.fullmatch(r".*, under Wine \d+\.\d+\S*", platform.group(1))) == bool(host.wine),
           f"the header says {platform.group(1)!r} of a run {'under' if host.wine else 'without'} Wine")
    for fact in ("started", "build", "at once", "variables in force"):
        expect(f"<th>{fact}</th><td>" in page, f"the header has no {fact}")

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
        expect(marks(page.split('<section id="zoom">')[0], "violation") == 3,
               "not 3 violation marks")
        expect("<line class=\"sighting\"" in page, "no line at the sighting")
        check_failure_links(page, 3)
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
        drawn = marks(page, r"[a-z-]+")
        reported = len(re.findall(r"^test \S+ \[trial \d+/1000", out, re.M))
        expect(1 <= drawn <= reported, f"{drawn} marks for {reported} trials reported")
        expect(drawn < 1000, "the run was not interrupted")
    elif row == "listener_markup":
        [article] = articles(page)
        expect("&lt;script&gt;alert(1)&lt;/script&gt;" in article, "the markup is not shown as text")
        expect("&lt;b&gt;X\ufffd" in article, "the byte FF does not show as U+FFFD")
        expect("<b>" not in page, "the hook check's markup reached the page")
        check_lanes(article)
    elif row == "stress_pass_in_browser":
        expect('<span class="verdict-ok">ok</span>' in page, "verdict not ok")
        expect("<p>None.</p>" in page, "a passing run lists failures")
        zoom = re.search(r'<section id="zoom">.*?</section>', page, re.S)
        expect(zoom, "no zoom panel on a passing stress run")
        expect(marks(zoom.group(0), r"[a-z-]+") > 0, "the zoom panel draws no held trial")
        expect('<line class="zoom-line"' in zoom.group(0), "the zoom panel has no crossover")
        expect('<table class="findings">' in zoom.group(0), "the zoom panel has no table")
        # 300 trials with both sides delivering: the run states what it rules
        # out, with the trials it rests on.
        expect(re.search(r'<p class="assurance">rules out: [^<]*\(95%\)</p>', zoom.group(0)),
               "the zoom panel does not say what the run rules out")
        expect('<line class="map-line"' in page, "the map has no crossover")
        check_in_browser(chromium, page_path, workdir, 0, "pass.png")
    elif row == "stress_replay":
        failed = int(re.search(r"<th>counts</th><td>\d+ trials? passed, (\d+) failed", page).group(1))
        expect(failed > 0, "the run against claim-gap=5 found nothing")
        check_failure_links(page, failed)
        check_replay(host, program, page, workdir)
    print(f"{row}: passed ({len(page_bytes)} bytes)")
    return 0


if __name__ == "__main__":
    host, argv = parse_host_options(sys.argv[1:])
    try:
        sys.exit(main(host, argv[0], argv[1], argv[2], argv[3] if len(argv) > 3 else ""))
    except Failed as failure:
        print(f"{argv[0]}: FAILED: {failure}", file=sys.stderr)
        sys.exit(1)
