#!/usr/bin/env python3
"""What a passing stress run rules out, checked against products with known
claim windows.

One stress run of S seconds against the correct stand-in states the narrowest
claim window W it rules out (json `stress.assurance.window_ms`). Then N stress
runs of the same length run against the stand-in with `claim-window` set to
W/2, W and 2W (whole microseconds, at least 1): each run stops at its first
failed trial, and a run that failed with an exactly-once violation found the
window. The statement holds when 2W is found in at least 9 of 10 runs.

usage: assurance_bench.py [--windows] [--seconds S] [--runs N] PROGRAM
PROGRAM is the race program's path (the Windows build's .exe with --windows,
run under Wine). Exit 0: every check held; 1: one was missed; 2: a run did
not report.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys


def command_of(program, windows):
    if not windows:
        return [program]
    command = ["wine", program]
    if shutil.which("setarch") and subprocess.run(["setarch", "-R", "true"],
                                                  capture_output=True).returncode == 0:
        command = ["setarch", "-R"] + command
    return command


def stress_run(command, faults, seconds):
    """One stress run: (status, its last json event, the failure labels)."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("RACE_TEST_") and k != "DROVEL_STANDIN_FAULTS"}
    env["DROVEL_STANDIN_FAULTS"] = faults
    env.setdefault("WINEDEBUG", "-all")
    done = subprocess.run(command + ["-Z", "unstable-options", "--stress-duration", str(seconds),
                                     "--format", "json"],
                          env=env, capture_output=True, timeout=seconds * 4 + 300)
    last = None
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if event.get("type") == "suite" and "stress" in event:
            last = event
    if last is None:
        print(f"no stress summary from {' '.join(command)} ({faults or 'correct'}):\n"
              f"{done.stderr.decode('utf-8', 'replace')[-2000:]}", file=sys.stderr)
        sys.exit(2)
    return done.returncode, last


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("program")
    args = parser.parse_args()
    platform = "Wine" if args.windows else "Linux"
    command = command_of(args.program, args.windows)
    # A first start outside the figures: Wine sets up its prefix on it.
    subprocess.run(command + ["--list"], capture_output=True)

    status, last = stress_run(command, "", args.seconds)
    stress = last["stress"]
    assurance = stress.get("assurance") or {}
    window_ms = assurance.get("window_ms")
    print(f"{platform} correct stand-in, {args.seconds} s: {stress['trials']} trials, "
          f"{stress['failed']} failed; {assurance.get('statement', 'no statement')} "
          f"(held trials {assurance.get('held_trials', 0)}; load average {load()})", flush=True)
    if status != 0 or window_ms is None:
        print(f"MISSED: the correct stand-in's run stated no window (status {status})",
              file=sys.stderr)
        return 1
    stated_us = window_ms * 1000.0
    goal_us = 50.0 if args.windows else 2.0
    verdict = 0
    if stated_us > goal_us:
        print(f"MISSED: the run rules out {stated_us:.2f} us, the goal is {goal_us:g} us or less",
              file=sys.stderr)
        verdict = 1

    for name, factor in (("W/2", 0.5), ("W", 1.0), ("2W", 2.0)):
        width = max(1, round(stated_us * factor))
        found, times = 0, []
        for _ in range(args.runs):
            status, last = stress_run(command, f"claim-window={width}", args.seconds)
            failed_by = last["stress"].get("failed_by", {})
            if status == 101 and failed_by.get("exactly-once violation", 0) > 0:
                found += 1
                times.append(last["stress"]["elapsed"])
        median = f"{statistics.median(times):.1f} s" if times else "-"
        print(f"{platform} claim-window={width} ({name} of {stated_us:.2f} us): found in {found} "
              f"of {args.runs} runs of {args.seconds} s, median time to find {median} "
              f"(load average {load()})", flush=True)
        if factor == 2.0 and found * 10 < 9 * args.runs:
            print(f"MISSED: twice the stated window was found in {found} of {args.runs} runs, "
                  f"fewer than 9 in 10", file=sys.stderr)
            verdict = 1
    return verdict


if __name__ == "__main__":
    sys.exit(main())
