#!/usr/bin/env python3
"""End-to-end rows of stress shards and their merge (--stress-shard,
--stress-merge).

Rows:
  correct    four shards of one seeded run at once against the correct
             stand-in, then their merge: every shard passes, no trial seed
             repeats across shards, the merged counts are the sums of the
             shards', its page is written, status 0; merging three of the
             four names the missing one. A trial that fails as a late
             registration of a stalled process start (a loaded machine) is
             allowed; the merged verdict must then fail with it.
  fault      the same against a stand-in whose hook check delivers too
             (deliver=both): nearly every trial fails, each shard's status is
             its trials' verdict, and the merged verdict fails and names each
             failed trial with its shard, trial, detail, seed and file.
  malformed  a table of reports that must not be merged (cut short,
             malformed, a shard twice, another seed, another product or
             version): each gives its error naming the file, status 101, and
             writes neither a summary nor a page.

usage: shard_merge_check.py [--wine WINE --winepath WINEPATH] ROW PROGRAM WORKDIR

With --wine the program is the Windows build under Wine, which runs the
shards and merges their reports itself.
"""
import json
import os
import re
import shutil
import sys

from race_host import Failed, expect, parse_host_options, read

SHARDS = 4
SEED = "77"
TRIALS = 5


def shard_args(index, seed=SEED, keep_going=True):
    args = ["-Z", "unstable-options", "--format", "json", "--test-threads", "1",
            "--stress-count", str(TRIALS), "--stress-seed", seed,
            "--stress-shard", f"{index}/{SHARDS}"]
    return args + (["--stress-keep-going"] if keep_going else [])


def run_shards(host, program, workdir, faults, seed=SEED):
    """Starts the four shards at once and waits for them; returns their
    (status, report path, events) by shard."""
    children = []
    for index in range(1, SHARDS + 1):
        out = os.path.join(workdir, f"shard-{index}.json")
        child = host.start(program, shard_args(index, seed), faults,
                           os.path.join(workdir, f"tmp-{index}"), out,
                           err_path=out + ".stderr")
        children.append((index, child, out))
    results = {}
    for index, child, out in children:
        status = child.wait(timeout=280)
        lines = read(out).decode().splitlines()
        events = [json.loads(line) for line in lines if line]
        results[index] = (status, out, events)
    return results


def trials_of(events):
    return [e for e in events if e.get("type") == "test" and "trial" in e]


def merge(host, program, workdir, reports, page=None, name="merge"):
    """Runs the merge of `reports`; returns (status, stdout, stderr)."""
    args = ["-Z", "unstable-options", "--stress-merge"] + [host.path(r) for r in reports]
    if page:
        args += ["--report-html", host.path(page)]
    out = os.path.join(workdir, name + ".stdout")
    err = os.path.join(workdir, name + ".stderr")
    child = host.start(program, args, "", os.path.join(workdir, "tmp-merge"), out, err_path=err)
    status = child.wait(timeout=120)
    return status, read(out).decode(errors="replace"), read(err).decode(errors="replace")


def late_registrations_only(events):
    """Whether every failed trial of a shard failed as a late registration:
    on a loaded machine (under Wine, or a sanitizer build beside other work)
    a stalled process start now and then makes a listener register after
    the case's 500 ms, which fails the trial as the case requires, whatever
    the product."""
    failed = [t for t in trials_of(events) if t["event"] == "failed"]
    return bool(failed) and all("\ninfo.json missing: " in t.get("stdout", "") for t in failed)


def check_shards(host, results, want_status):
    """Checks each shard's status and shard, and that no trial seed repeats
    across shards; returns the seeds and whether a shard failed as late
    registrations alone (allowed where every shard should pass: the merge
    must then fail with it)."""
    seeds = {}
    late = False
    for index, (status, _, events) in results.items():
        if want_status is None:
            # The shard's status is its own trials' verdict.
            failed = any(t["event"] == "failed" for t in trials_of(events))
            expect(status == (101 if failed else 0), f"shard {index} ended with {status}")
        elif want_status == 0 and status == 101 and late_registrations_only(events):
            late = True
        else:
            expect(status == want_status, f"shard {index} ended with {status}, not {want_status}")
        first = events[0]
        expect(first.get("stress_shard") == {"index": index, "total": SHARDS},
               f"shard {index}'s report names {first.get('stress_shard')}")
        for trial in trials_of(events):
            expect(trial["trial_seed"] not in seeds,
                   f"trial seed {trial['trial_seed']} of shard {index} repeats that of "
                   f"shard {seeds.get(trial['trial_seed'])}")
            seeds[trial["trial_seed"]] = index
    return seeds, late


def summed(results, key):
    total = {}
    for _, _, events in results.values():
        for label, count in events[-1]["stress"].get(key, {}).items():
            total[label] = total.get(label, 0) + count
    return total


def label_counts(line):
    out = {}
    for part in line.split(", "):
        label, count = part.rsplit(" ", 1)
        out[label] = int(count)
    return out


def row_correct(host, program, workdir):
    results = run_shards(host, program, workdir, "")
    seeds, late = check_shards(host, results, 0)
    expect(len(seeds) == SHARDS * TRIALS, f"{len(seeds)} trial seeds, not {SHARDS * TRIALS}")
    page = os.path.join(workdir, "merged.html")
    reports = [results[i][1] for i in range(1, SHARDS + 1)]
    status, out, err = merge(host, program, workdir, list(reversed(reports)), page)
    expect(f"merged {SHARDS} of {SHARDS} shards of stress seed {SEED}" in out, out)
    failed = sum(t["event"] == "failed" for _, _, events in results.values()
                 for t in trials_of(events))
    expect(f"stress: {SHARDS * TRIALS} trials run: {SHARDS * TRIALS - failed} passed, "
           f"{failed} failed" in out, out)
    passed_by = re.search(r"^    passed by: (.*)$", out, re.M)
    expect(passed_by is not None, f"no passes by side:\n{out}")
    expect(label_counts(passed_by.group(1)) == summed(results, "passed_by"),
           f"passes by side {passed_by.group(1)} are not the shards' {summed(results, 'passed_by')}")
    expect("missing" not in out, out)
    html = read(page).decode()
    if late:
        # The merged verdict is the shards' together: it fails with them.
        expect(status == 101 and 'verdict-failed">FAILED' in html,
               f"the merge of a failed shard ended with {status}: {err}")
        print(f"note: {failed} late registrations; the merge failed with them")
    else:
        expect(status == 0, f"the merge ended with {status}: {err}\n{out}")
        expect(f"test result: ok. {SHARDS * TRIALS} passed; 0 failed;" in out, out)
        expect('verdict-ok">' in html and "FAILED" not in html,
               "the merged page is not a passing run's")
        # Every shard passed and said what it rules out: the merge says what
        # they rule out together, and no shard alone rules out less.
        together = re.search(r"^    rules out: (.*) \(the shards together\)$", out, re.M)
        expect(together is not None, f"no statement of the shards together:\n{out}")
        held = [events[-1]["stress"].get("assurance", {}).get("held_trials")
                for _, _, events in results.values()]
        expect(all(h is not None for h in held), f"a passing shard states nothing: {held}")
    # Three of four: the missing shard is named and not counted.
    status, out, err = merge(host, program, workdir, reports[:2] + reports[3:], name="three")
    three_failed = any(results[i][0] != 0 for i in range(1, SHARDS + 1) if i != 3)
    expect(status == (101 if three_failed else 0), f"the merge of three ended with {status}: {err}")
    expect(f"missing: shard 3/{SHARDS} (no report given" in out, out)
    expect(f"stress: {3 * TRIALS} trials run" in out, out)


def row_fault(host, program, workdir):
    results = run_shards(host, program, workdir, "deliver=both")
    check_shards(host, results, None)
    reports = [results[i][1] for i in range(1, SHARDS + 1)]
    status, out, err = merge(host, program, workdir, reports, os.path.join(workdir, "merged.html"))
    expect(status == 101, f"the merge ended with {status}, not 101: {err}")
    failed = 0
    for index, (_, report, events) in results.items():
        for trial in trials_of(events):
            if trial["event"] != "failed":
                continue
            failed += 1
            line = (f"    failed: shard {index}/{SHARDS}, trial {trial['trial']} "
                    f"({trial['detail']}), trial seed {trial['trial_seed']}, in {host.path(report)}")
            expect(line in out, f"the merge does not name {line!r}:\n{out}")
            expect(f"--stress-seed {SEED} --stress-shard {index}/{SHARDS}" in
                   trial["rerun"]["seed"]["shell"], trial["rerun"]["seed"]["shell"])
    # Both paths print every message, so a trial fails unless its listener,
    # frozen past the hook check's end, is stopped before it looks: nearly
    # every trial fails, and the run cannot pass.
    expect(failed >= SHARDS * TRIALS // 2, f"only {failed} of {SHARDS * TRIALS} trials failed")
    html = read(os.path.join(workdir, "merged.html")).decode()
    index, first = next((i, t) for i in range(1, SHARDS + 1) for t in trials_of(results[i][2])
                        if t["event"] == "failed")
    expect('verdict-failed">FAILED' in html, "the merged page's verdict is not FAILED")
    expect(f"shard {index}/{SHARDS}, {first['detail']}] FAILED" in html,
           f"the merged page has no section of shard {index}'s first failed trial")
    expect(f"test result: FAILED. {SHARDS * TRIALS - failed} passed; {failed} failed;" in out, out)


def row_malformed(host, program, workdir):
    results = run_shards(host, program, workdir, "")
    check_shards(host, results, 0)
    good = results[1][1]
    text = read(results[2][1]).decode()
    other_seed = run_shards(host, program, os.path.join(workdir, "seed"), "", seed="78")
    cases = [
        ("cut", text[: len(text) - 25], r"truncated: its last line \(\d+\) is cut short"),
        ("no-summary", "".join(text.splitlines(True)[:-1]),
         r"truncated: it ends before the run's closing summary"),
        ("garbage", text.replace("\n", "\nnot json\n", 1),
         r"malformed json on line 2 \(not one json object\)"),
        ("twice", read(good).decode(), r"is shard 1/4, which \S+ is already"),
        ("seed", read(other_seed[2][1]).decode(), r"has stress seed 78, \S+ has 77"),
        ("product", re.sub(r'"product":"[^"]*"', '"product":"another-drovel"', text, count=1),
         r"written for another product \(`another-drovel`, this one is `[^`]*`\)"),
        ("version", re.sub(r'"program_version":"[^"]*"', '"program_version":"9.9"', text, count=1),
         r"written for another program_version \(`9.9`, this one is `[^`]*`\)"),
    ]
    for name, body, pattern in cases:
        bad = os.path.join(workdir, f"bad-{name}.json")
        with open(bad, "w") as f:
            f.write(body)
        page = os.path.join(workdir, f"page-{name}.html")
        status, out, err = merge(host, program, workdir, [good, bad], page, name=f"bad-{name}")
        expect(status == 101, f"{name}: the merge ended with {status}, not 101")
        expect(out == "", f"{name}: the merge printed a summary:\n{out}")
        expect(not os.path.exists(page), f"{name}: the merge wrote a page")
        want = re.escape(f"error: cannot merge the shards' reports: {host.path(bad)}: ") + pattern
        expect(re.search(want, err), f"{name}: {err!r} is not {want!r}")


def main():
    host, args = parse_host_options(sys.argv[1:])
    row, program, workdir = args
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    rows = {"correct": row_correct, "fault": row_fault, "malformed": row_malformed}
    try:
        rows[row](host, program, workdir)
    except Failed as failure:
        print(f"FAILED: {failure}")
        return 1
    print(f"passed: {row}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
