#!/usr/bin/env python3
"""End-to-end row: the race program against the stand-in's exact claim window.

`found`: a stress run against `claim-window=1000` (the claim stays atomic,
but both sides deliver when their looks fall less than 1 ms apart) stops at
a trial that fails with "exactly-once invariant violated", well within its
duration: the thaw offsets reach looks that close on Linux within a second
and under Wine within seconds.

`zero`: a stress run of a fixed number of trials against `claim-window=0`,
the same claim path with no window, passes every trial.

Either way no home is left in the run's temporary directory.

usage: claim_window_check.py [--wine WINE --winepath WINEPATH] ROW PROGRAM WORKDIR
Exit 0: passed; 1: failed.
"""
import os
import re
import shutil
import sys

from race_host import Failed, expect, parse_host_options, read

# A bound on the found row's stress run: far beyond what finding a 1 ms
# window takes, so that a run that ends by its duration means the window
# was missed, not that the row was short of time.
FOUND_SECONDS = "120"


def rows(host):
    # Under Wine a trial costs about 100 ms of process starts, so the row of
    # a fixed count runs fewer trials there.
    zero_count = "60" if host.wine else "300"
    return {
        "found": ("claim-window=1000", ["--stress-duration", FOUND_SECONDS], 101),
        "zero": ("claim-window=0", ["--stress-count", zero_count], 0),
    }


def main(host, row, program, workdir):
    faults, stress, want = rows(host)[row]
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
    expect(child.returncode == want, f"exit status {child.returncode}, not {want}{report}")
    summary = re.search(r"^stress: (\d+) trials? run: (\d+) passed, (\d+) failed;", out, re.M)
    expect(summary, f"no stress summary{report}")
    trials, passed, failed = (int(n) for n in summary.groups())
    if want == 0:
        expect(failed == 0 and passed == trials, f"{failed} trials failed{report}")
    else:
        expect("exactly-once invariant violated" in out, f"not failed on exactly-once{report}")
        expect(re.search(r"^    failed as: exactly-once violation [1-9]", out, re.M),
               f"the failed trial is not counted as an exactly-once violation{report}")
    left = os.listdir(tmp) if os.path.isdir(tmp) else []
    expect(not left, f"left in the temporary directory: {left}{report}")
    print(f"{row}: passed ({faults}: {trials} trials, {failed} failed)")
    shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    host, argv = parse_host_options(sys.argv[1:])
    try:
        sys.exit(main(host, argv[0], argv[1], argv[2]))
    except Failed as failure:
        print(f"{argv[0]}: FAILED: {failure}", file=sys.stderr)
        sys.exit(1)
