#!/usr/bin/env python3
"""Stress runs with an HTML page, signalled at moments drawn across the whole run.

Each round starts a stress run of the race program against the correct
stand-in with --report-html and sends it one of the given signals at a
moment drawn uniformly from just after its exec to just past its end: the
loader's and the runtime's start, the page's first writing, the trials, the
closing report and the exit. A calibration run, unsignalled, measures how
long a run lasts. Then for each round:
  - the status is 101 and standard error holds the interrupt line; or the
    run reported its end (its closing line is out, the page shows its
    verdict) and the status is its own, which few rounds whose signal was
    sent before the closing line may show (the signal and the run's end
    crossing); or, sent
    while the process did not catch it yet (its SigCgt, read just before),
    that is before the program's first instruction, it ended the process as
    the default disposition does, before anything was written;
  - no process of the round is left (the product processes and the
    watchdog, found by the round's own stand-in switches in their
    environment, as e2e_kill_anywhere finds them);
  - the page, when it exists, does not say RUNNING;
  - nothing is left in the round's temporary directory (no home).
Rounds run a few at a time, each with its own temporary directory.

Exit 0: passed; 1: failed.

usage: signal_anywhere_check.py PROGRAM WORKDIR ROUNDS AT_ONCE DURATION_SECONDS SIGNAL...
"""
import os
import random
import shutil
import signal
import sys
import time

from race_host import Failed, expect, parse_host_options, read

INTERRUPT_LINE = b"error: interrupted; product processes stopped and the isolated home removed"
CLOSING_LINE = b"test result: "
# Bounds each wait for an event; reached only when the event never comes.
EVENT_LIMIT = 60
# A share of the moments falls into the first milliseconds after the exec,
# where the loader and the runtime's start run: uniform draws over a run of
# seconds would seldom land there.
EARLY_SHARE = 0.2
EARLY_SPAN = 0.005


def catches(pid, signo):
    """Whether the process pid has a handler of its own for signo: its
    handlers are in place from the first instruction of its own code on,
    and until then the system and the loader run."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("SigCgt:"):
                return bool(int(line.split()[1], 16) >> (signo - 1) & 1)
    raise Failed(f"no SigCgt line in /proc/{pid}/status")


def tree(top):
    """The files and folders below top, each with its size and age."""
    now = time.time()
    found = []
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            found.append(f"{os.path.relpath(path, top)} ({st.st_size} B, "
                         f"{now - st.st_mtime:.3f} s old)")
    return found


def round_processes(marker):
    """The living processes, zombies aside, whose environment holds marker."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker not in f.read():
                    continue
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except OSError:
            continue  # gone meanwhile, or not ours to read
        state = stat[stat.rindex(b")") + 2:].split()[0].decode()
        if state != "Z":
            found.append(f"{entry} [{state}] {cmdline}")
    return found


class Round:
    def __init__(self, host, program, workdir, index, duration, signo, moment):
        self.host, self.program, self.signo, self.moment = host, program, signo, moment
        self.dir = os.path.join(workdir, f"round-{index}")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.tmp = os.path.join(self.dir, "tmp")
        self.page = os.path.join(self.dir, "page.html")
        self.out, self.err = os.path.join(self.dir, "stdout"), os.path.join(self.dir, "stderr")
        # The switch changes nothing the stand-in does; it only marks the
        # environment of every process of this round.
        tag = f"{os.getpid()}-{index}"
        faults = "beat=" + host.path(os.path.join(self.dir, f"beat-{tag}")).encode().hex()
        self.marker = ("DROVEL_STANDIN_FAULTS=" + faults).encode()
        args = ["-q", "-Z", "unstable-options", "--stress-duration", str(duration),
                "--stress-keep-going", "--report-html", host.path(self.page)]
        self.child = host.start(program, args, faults, self.tmp, self.out, self.err,
                                env_extra={"TSAN_OPTIONS": "halt_on_error=1:report_thread_leaks=0"})
        self.started = time.monotonic()
        self.sent = False
        self.closed_before = False
        self.dead_at = None

    def describe(self):
        name = signal.Signals(self.signo).name
        return f"{name} {self.moment * 1000:.1f} ms into the run"

    def step(self, now):
        """Advances the round; True once it is over. Raises Failed."""
        if not self.sent:
            if now - self.started < self.moment:
                return False
            self.caught = catches(self.child.pid, self.signo)
            self.closed_before = CLOSING_LINE in read(self.out)
            self.host.signal(self.child, self.program, self.signo)
            self.sent = True
            # The moment as sent: another round's look at the process table
            # may have held this one up past the moment drawn.
            self.moment = time.monotonic() - self.started
        if self.child.poll() is None:
            expect(now - self.started < self.moment + EVENT_LIMIT,
                   f"{self.describe()}: the program had not ended {EVENT_LIMIT} s later")
            return False
        if self.dead_at is None:
            self.dead_at = now
            self.judge_end()
        left = round_processes(self.marker)
        if left:
            expect(now - self.dead_at < EVENT_LIMIT,
                   f"{self.describe()}: {len(left)} process(es) outlived the program by "
                   f"{EVENT_LIMIT} s: " + "; ".join(left))
            return False
        # An interrupt's clean-ups end every product process, and wait for
        # it to have gone, before they remove its home; a run that ended by
        # itself has removed its homes, and one that the signal met before
        # its first instruction had none.
        expect(not (os.path.isdir(self.tmp) and os.listdir(self.tmp)),
               f"{self.describe()}: a home was left behind: {tree(self.tmp)}")
        shutil.rmtree(self.dir, ignore_errors=True)
        return True

    def judge_end(self):
        status = self.child.returncode
        out, err = read(self.out), read(self.err)
        page = read(self.page) if os.path.exists(self.page) else None
        report = (f"\nstderr:\n{err[-2000:].decode('utf-8', 'replace')}"
                  f"\nstdout:\n{out[-2000:].decode('utf-8', 'replace')}")
        expect(page is None or b'verdict-running"' not in page,
               f"{self.describe()}: status {status}, and the page says RUNNING{report}")
        if status == 101 and INTERRUPT_LINE in err:
            self.kind = "interrupted"
            return
        if not self.caught:
            # Sent before the program's first instruction: the default
            # disposition, which no code of the program can change, ended
            # the process before it had made anything.
            expect(status == -self.signo and page is None and not out and not err,
                   f"{self.describe()}, before the handlers were in place: status {status}, "
                   f"page {'written' if page is not None else 'none'}{report}")
            self.kind = "sent before the program's first instruction"
            return
        # Only a signal that came after the run's end was reported may leave
        # the run's own verdict standing.
        finished = CLOSING_LINE in out and page is not None and \
            (b'verdict-ok"' in page or b'verdict-failed"' in page)
        expect(finished and status in (0, 101),
               f"{self.describe()}: status {status}{'' if status >= 0 else ' (killed by the signal)'}"
               f", {'no' if INTERRUPT_LINE not in err else 'an'} interrupt line{report}")
        # The run's own end and the signal can cross: one sent just before
        # the closing line may reach a program already past its last
        # report. The rounds in which that happened are counted.
        self.kind = "ended first" if self.closed_before else "ended as it was signalled"


def calibrate(host, program, workdir, duration):
    """How long an unsignalled run lasts, from its start to its end."""
    r = Round(host, program, workdir, "calibration", duration, signal.SIGTERM, float("inf"))
    r.child.wait(timeout=duration + EVENT_LIMIT)
    took = time.monotonic() - r.started
    # A trial may fail on a loaded machine; the run's length is what counts.
    expect(r.child.returncode in (0, 101) and CLOSING_LINE in read(r.out),
           f"the unsignalled run ended with {r.child.returncode} and no closing line:\n"
           f"{read(r.err)[-2000:].decode('utf-8', 'replace')}")
    shutil.rmtree(r.dir, ignore_errors=True)
    return took


def main(host, program, workdir, rounds, at_once, duration, signames):
    signals = [signal.Signals[name] for name in signames]
    rng = random.Random()
    seed = rng.randrange(1 << 32)
    rng.seed(seed)
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    length = calibrate(host, program, workdir, duration)
    print(f"seed {seed}: {rounds} rounds, {at_once} at once, {signames}; "
          f"an unsignalled run lasts {length:.2f} s")
    running, started, counts = [], 0, {}
    try:
        while started < rounds or running:
            while len(running) < at_once and started < rounds:
                early = rng.random() < EARLY_SHARE
                moment = rng.uniform(0, EARLY_SPAN if early else length * 1.05)
                running.append(Round(host, program, workdir, started, duration,
                                     signals[started % len(signals)], moment))
                started += 1
            now = time.monotonic()
            for r in list(running):
                if r.step(now):
                    running.remove(r)
                    key = (signal.Signals(r.signo).name, r.kind)
                    counts[key] = counts.get(key, 0) + 1
            time.sleep(0.0005)
    finally:
        for r in running:
            if r.child.poll() is None:
                r.child.kill()
                r.child.wait()
            for p in round_processes(r.marker):
                try:
                    os.kill(int(p.split()[0]), signal.SIGKILL)
                except OSError:
                    pass
    interrupted = sum(n for (_, kind), n in counts.items() if kind == "interrupted")
    crossed = sum(n for (_, kind), n in counts.items() if kind == "ended as it was signalled")
    # The crossing takes the last moments of a run; a program that let
    # signals pass unanswered in its middle would show many.
    expect(crossed <= max(2, rounds // 20),
           f"{crossed} of {rounds} runs ended by themselves although signalled before their "
           f"closing line: " + ", ".join(f"{name} {kind} {n}" for (name, kind), n in counts.items()))
    # A check that seldom interrupts a run does not test what it says. Most
    # moments fall inside the run, but how many depends on how well one
    # calibration run foretells the others on a loaded machine (a sanitizer
    # build's runs vary the most, and its start takes the early fifth), so
    # the bound asks only for a fifth.
    expect(interrupted >= max(1, rounds // 5),
           f"only {interrupted} of {rounds} rounds were interrupted: "
           + ", ".join(f"{name} {kind} {n}" for (name, kind), n in sorted(counts.items())))
    shutil.rmtree(workdir, ignore_errors=True)
    print("passed: " + ", ".join(f"{name} {kind} {n}" for (name, kind), n in sorted(counts.items())))
    return 0


if __name__ == "__main__":
    host, argv = parse_host_options(sys.argv[1:])
    try:
        expect(not host.wine, "this checker runs the program natively")
        sys.exit(main(host, argv[0], argv[1], int(argv[2]), int(argv[3]), int(argv[4]),
                      argv[5:]))
    except Failed as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        sys.exit(1)
