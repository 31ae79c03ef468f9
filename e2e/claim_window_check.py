#!/usr/bin/env python3
"""End-to-end row: the race program against the stand-in's exact claim window.

`found`: a stress run against `claim-window=1000` (the claim stays atomic,
but both sides deliver when their looks fall less than 1 ms apart) stops at
a trial that fails with "exactly-once invariant violated", well within its
duration: natively the thaw offsets reach looks that close within seconds.
Under Wine the window is 10 ms: there the hook check's start-up varies by
tens of ms from trial to trial, so on a busy machine a 1 ms window took from
14 s to beyond two minutes, which says more of the load than of the switch.

`zero`: a stress run of a fixed number of trials against `claim-window=0`,
the same claim path with no window, delivers every message exactly once.

Either way no home is left in the run's temporary directory.

On a machine loaded far beyond its cores (and under Wine sooner) a product
start now and then stalls beyond the case's registration wait, and that
trial fails with "info.json missing", a verdict on the platform rather than
on the claim: `found` runs again when its run stopped at such a failure
(five runs at most), and `zero` keeps going past such trials and fails on
any other failure, or when fewer than half of its trials passed. Under Wine
`found` runs 4 trials at once: more start more Wine processes at once, which
stall more often, and run no more trials a minute.

usage: claim_window_check.py [--wine WINE --winepath WINEPATH] ROW PROGRAM WORKDIR
Exit 0: passed; 1: failed.
"""
import os
import re
import shutil
import sys

from race_host import Failed, expect, parse_host_options, read

# A bound on the found row's stress run: far beyond what finding its window
# takes, so that a run that ends by its duration means the window was
# missed, not that the row was short of time.
FOUND_SECONDS = "120"
# The found row's runs at most, each but the last stopped at a stalled start.
ATTEMPTS = 5
STALLED = "info.json missing"
VIOLATED = "exactly-once invariant violated"


def run(host, program, workdir, faults, stress):
    """One stress run; (exit status, output, trials, failed trials)."""
    shutil.rmtree(workdir, ignore_errors=True)
    tmp = os.path.join(workdir, "tmp")
    out_path = os.path.join(workdir, "out.txt")
    child = host.start(program, ["-q", "-Z", "unstable-options"] + stress, faults, tmp, out_path)
    try:
        child.wait(timeout=int(FOUND_SECONDS) + 120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    out = read(out_path).decode("utf-8", "replace")
    report = f"\n--- output ---\n{out}"
    summary = re.search(r"^stress: (\d+) trials? run: (\d+) passed, (\d+) failed;", out, re.M)
    expect(summary, f"no stress summary (exit status {child.returncode}){report}")
    trials, passed, failed = (int(n) for n in summary.groups())
    expect(passed + failed == trials, f"the summary's counts do not add up{report}")
    left = os.listdir(tmp) if os.path.isdir(tmp) else []
    expect(not left, f"left in the temporary directory: {left}{report}")
    return child.returncode, out, trials, failed


def found(host, program, workdir):
    faults = "claim-window=10000" if host.wine else "claim-window=1000"
    stress = ["--stress-duration", FOUND_SECONDS] + (["--test-threads", "4"] if host.wine else [])
    for attempt in range(1, ATTEMPTS + 1):
        status, out, trials, failed = run(host, program, workdir, faults, stress)
        report = f"\n--- output ---\n{out}"
        expect(status == 101, f"exit status {status}, not 101: the window was missed{report}")
        if VIOLATED in out:
            expect(re.search(r"^    failed as: exactly-once violation [1-9]", out, re.M),
                   f"the failed trial is not counted as an exactly-once violation{report}")
            return f"{faults}: found in trial {trials} of run {attempt}"
        expect(STALLED in out, f"failed otherwise than on exactly-once{report}")
        print(f"run {attempt}: stopped at a stalled product start; again")
    raise Failed(f"{ATTEMPTS} runs in a row stopped at a stalled product start")


def zero(host, program, workdir):
    faults = "claim-window=0"
    # Under Wine a trial costs about 100 ms of process starts, so the row
    # runs fewer trials there.
    count = "60" if host.wine else "300"
    stress = ["--stress-count", count, "--stress-keep-going"]
    status, out, trials, failed = run(host, program, workdir, faults, stress)
    report = f"\n--- output ---\n{out}"
    expect(VIOLATED not in out, f"a message was delivered twice{report}")
    # Every failure that the report shows is a stalled start.
    expect(out.count("panicked at") == out.count(STALLED), f"a trial failed otherwise{report}")
    expect(trials == int(count), f"{trials} trials run, not {count}{report}")
    expect(trials - failed >= int(count) // 2, f"only {trials - failed} trials passed{report}")
    expect(status == (101 if failed else 0), f"exit status {status} with {failed} failed{report}")
    return f"{faults}: {trials} trials, {failed} failed at a stalled product start"


def main(host, row, program, workdir):
    result = {"found": found, "zero": zero}[row](host, program, workdir)
    shutil.rmtree(workdir, ignore_errors=True)
    print(f"{row}: passed ({result})")
    return 0


if __name__ == "__main__":
    host, argv = parse_host_options(sys.argv[1:])
    try:
        sys.exit(main(host, argv[0], argv[1], argv[2]))
    except Failed as failure:
        print(f"{argv[0]}: FAILED: {failure}", file=sys.stderr)
        sys.exit(1)
