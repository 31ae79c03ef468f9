#!/usr/bin/env python3
"""End-to-end row: every failure's report reproduces it.

Runs a stress run whose first trial fails against a claim that is not
atomic, three times, once for each report form (the console with the HTML
page, json, junit), under the stand-in's fault switches, a hostile value
of one of the runner's variables, and an unrelated secret. From each form it
takes the command that runs exactly the failed trial's schedule (json: its
argv and env; the others: the line they print), runs it with none of those
variables in its own environment, and sees every one of its 20 trials fail
as the first did, and that run's own failures give the same command again.
The console's seed form gives the trial its seed again and fails too.

The trial's schedule (stress seed 25: pause 63 ms, no hold) and the claim's
gap make it fail every time: the listener takes the message within its
10 ms pulse, and the hook check, started 63 ms after `send`, looks long
before the listener's gap has passed, so both deliver it.

Natively each line goes through `sh -c` as printed. The Windows build runs
under Wine, where the PowerShell line it prints has no shell to run in: there
the row runs json's argv and env, and holds the printed lines to json's.

usage: rerun_check.py [--wine WINE --winepath WINEPATH] PROGRAM WORKDIR
Exit 0: passed; 1: failed.
"""
import html
import json
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

from race_host import Failed, expect, parse_host_options, read

SEED = "25"
SCHEDULE = "pause=63"
CASE = "stream_and_hook_check_deliver_exactly_once"
# A value that no runner reads as a stack size (so ignored) and that every
# shell would mangle unquoted: quotes, a variable, a line feed.
HOSTILE = "it's \"no\" count; $HOME\n`id` *"
SECRET = "hunter2-rerun-check"
EXACT_NOTE = "note: to run exactly its schedule 20 times and count how often it fails:\n"
SEED_NOTE = re.compile(r"^note: the seed form gives trial 1 the same seed[^\n]*:\n", re.M)


def shaping():
    """The variables of the failing run; the secret must go nowhere."""
    return {"RACE_TEST_THREADS": "4", "RACE_TEST_MIN_STACK": HOSTILE,
            "RACE_RERUN_CHECK_SECRET": SECRET}


def faults(host):
    # Under Wine a process takes 100 ms and more to start; the gap outlasts it.
    return "claim-gap=1500" if host.wine else "claim-gap=600"


def run_original(host, program, workdir, form):
    """The failing run in one report form; returns its standard output."""
    tmp = os.path.join(workdir, "tmp-" + form)
    out_path = os.path.join(workdir, form + ".out")
    args = ["-Z", "unstable-options", "--stress-count", "1", "--stress-seed", SEED]
    if form == "pretty":
        args += ["--report-html", host.path(os.path.join(workdir, "page.html"))]
    else:
        args += ["--format", form]
    child = host.start(program, args, faults(host), tmp, out_path, env_extra=shaping())
    try:
        child.wait(timeout=240)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    out = read(out_path)
    expect(child.returncode == 101, f"the {form} run ended with {child.returncode}, not 101:\n" +
           out.decode("utf-8", "replace"))
    expect(SECRET.encode() not in out, f"the {form} report quotes an unrelated variable")
    return out.decode("utf-8", "replace")


def console_line(out):
    at = out.find(EXACT_NOTE)
    expect(at >= 0, "the console note gives no exact-schedule command:\n" + out)
    seed_at = out.find("note: the seed form", at)
    expect(seed_at > at, "the seed form does not come after the exact schedule")
    return console_line_at(out, at + len(EXACT_NOTE))


def html_line(page):
    found = re.findall(r'<p class="rerun">replay \(exact schedule, 20 trials\): <code>(.*?)</code></p>',
                       page, re.S)
    expect(len(found) == 1, f"the page gives {len(found)} exact-schedule commands")
    seed_at = page.find('<p class="rerun">seed form: gives trial 1 the same seed')
    expect(seed_at > page.find(found[0]), "the page's seed form does not follow the exact schedule")
    return html.unescape(found[0])


def junit_line(out):
    root = ElementTree.fromstring(out)
    values = [p.get("value") for p in root.iter("property") if p.get("name") == "replay"]
    expect(len(values) == 1, f"junit has {len(values)} replay properties")
    return values[0]


def json_rerun(out):
    failed = [json.loads(line) for line in out.splitlines()
              if line.startswith("{") and json.loads(line).get("event") == "failed"
              and json.loads(line).get("type") == "test"]
    expect(len(failed) == 1, f"json has {len(failed)} failed trials")
    rerun = failed[0].get("rerun", {})
    expect("exact" in rerun and "seed" in rerun, f"json's rerun lacks a form: {rerun}")
    return rerun["exact"]


def clean_env(tmp):
    """This environment without the variables the failing run had."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("RACE_TEST_") and not k.startswith("DROVEL_")
           and k != "RACE_RERUN_CHECK_SECRET"}
    env["TMPDIR"] = tmp
    return env


def check_rerun(host, out, what, first_line):
    """What the exact-schedule rerun `what` printed: 20 of 20 failed as
    exactly-once violations, each note giving that command again. Under
    Wine a stalled process start leaves the listeners it catches registering
    after the case's 500 ms (`info.json missing`, several trials at once
    where the machine is busy), failures of their own: they are allowed
    there, as long as the others fail as the first did. A command that lost
    the fault switches would pass its trials, not fail them."""
    expect(f"replayed schedule {SCHEDULE}: 20 of 20 trials failed (100.0%)" in out,
           f"{what}: not 20 of 20 failed:\n{out[-3000:]}")
    counts = re.search(r"\n    failed as: exactly-once violation (\d+)(?:, other failure (\d+))?\n", out)
    expect(counts is not None, f"{what}: no exactly-once violation:\n{out[-3000:]}")
    violations, others = int(counts.group(1)), int(counts.group(2) or 0)
    late = out.count("\ninfo.json missing: ")
    if host.wine:
        expect(violations >= 1 and others == late,
               f"{what}: {violations} violations, {others} other failures, {late} late:\n{out[-3000:]}")
    else:
        expect(violations == 20, f"{what}: other failures:\n{out[-3000:]}")
    if first_line is not None:
        again = [console_line_at(out, m.end()) for m in re.finditer(re.escape(EXACT_NOTE), out)]
        expect(len(again) == 20 and all(line == first_line for line in again),
               f"{what}: its failures give another command than {first_line!r}")
    expect("note: the seed form" not in out, f"{what}: a replay's failure offers the seed form")


def console_line_at(out, at):
    """The command printed at `at`, indented by two spaces: its line, and
    the next ones while a quote is open (the hostile value's line feed)."""
    end = out.index("\n", at)
    while quote_open(out[at:end]):
        end = out.index("\n", end + 1)
    line = out[at:end]
    expect(line.startswith("  "), f"the command is not indented: {line!r}")
    return line[2:]


def quote_open(text):
    """Whether a single quote is open at the end of `text` for sh (a
    backslash outside quotes escapes the next character; PowerShell's doubled
    quotes open and close again)."""
    open_ = False
    at = 0
    while at < len(text):
        c = text[at]
        if open_:
            open_ = c != "'"
        elif c == "\\":
            at += 1
        elif c == "'":
            open_ = True
        at += 1
    return open_


def run_line(line, workdir, what):
    tmp = os.path.join(workdir, "tmp-" + what)
    os.makedirs(tmp, exist_ok=True)
    done = subprocess.run(["sh", "-c", line], env=clean_env(tmp), capture_output=True,
                          timeout=600)
    expect(done.returncode == 101, f"{what}: status {done.returncode}, not 101:\n" +
           done.stdout.decode("utf-8", "replace")[-3000:] + done.stderr.decode("utf-8", "replace"))
    expect(not os.listdir(tmp), f"{what}: left {os.listdir(tmp)}")
    return done.stdout.decode("utf-8", "replace")


def run_typed(host, program, exact, workdir):
    """json's argv and env, run without a shell (under Wine by the host)."""
    tmp = os.path.join(workdir, "tmp-json")
    out_path = os.path.join(workdir, "json-rerun.out")
    env = dict(exact["env"])
    expect(env.get("DROVEL_STANDIN_FAULTS") == faults(host), f"json's env misses the faults: {env}")
    expect(env.get("RACE_TEST_MIN_STACK") == HOSTILE, f"json's env changed a value: {env}")
    expect(set(env) == {"DROVEL_STANDIN_FAULTS", "RACE_TEST_THREADS", "RACE_TEST_MIN_STACK"},
           f"json's env holds other variables: {sorted(env)}")
    if host.wine:
        child = host.start(program, exact["argv"][1:], env.pop("DROVEL_STANDIN_FAULTS"), tmp,
                           out_path, env_extra=env)
        child.wait(timeout=600)
        status = child.returncode
        out = read(out_path)
    else:
        os.makedirs(tmp, exist_ok=True)
        full = clean_env(tmp)
        full.update(env)
        done = subprocess.run(exact["argv"], env=full, capture_output=True, timeout=600)
        status, out = done.returncode, done.stdout
    expect(status == 101, f"json's command: status {status}, not 101")
    expect(not os.listdir(tmp), f"json's command left {os.listdir(tmp)}")
    return out.decode("utf-8", "replace")


def main(argv):
    host, rest = parse_host_options(argv)
    program, workdir = rest
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    pretty = run_original(host, program, workdir, "pretty")
    page = read(os.path.join(workdir, "page.html")).decode("utf-8", "replace")
    expect(SECRET not in page, "the page quotes an unrelated variable")
    exact = json_rerun(run_original(host, program, workdir, "json"))
    lines = {"console": console_line(pretty), "html": html_line(page),
             "junit": junit_line(run_original(host, program, workdir, "junit"))}
    for form, line in lines.items():
        expect(line == exact["shell"], f"the {form} line {line!r} is not json's {exact['shell']!r}")
    expect(exact["argv"][-2:] == ["--stress-replay", SCHEDULE], f"json's argv: {exact['argv']}")
    check_rerun(host, run_typed(host, program, exact, workdir), "json", None)
    if not host.wine:
        for form, line in lines.items():
            check_rerun(host, run_line(line, workdir, form), form, line)
        seed = SEED_NOTE.search(pretty)
        expect(seed is not None, "the console gives no seed form")
        out = run_line(console_line_at(pretty, seed.end()), workdir, "seed")
        expect("stress: 1 trial run: 0 passed, 1 failed" in out,
               f"the seed form did not fail trial 1:\n{out[-3000:]}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except Failed as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        sys.exit(1)
