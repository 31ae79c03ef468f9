#!/usr/bin/env python3
"""Stress runs killed outright at moments drawn across the whole run.

Each round starts a stress run of the race program against the correct
stand-in, kills it (SIGKILL; for the Windows program under Wine, SIGKILL to
its Unix process, which Wine handles as TerminateProcess) at a moment drawn
uniformly from its start to the end of its stress duration, and then waits
until no process of that round is left: every product process, frozen or
not, and the watchdog of a native run. A process belongs to a round when its
environment holds the round's own stand-in switches, which every product
process inherits; so a frozen process, which writes no heartbeat, is found
as surely as a running one. A zombie has ended and is not counted.

The moments are uniform over the run, so they fall into the program's start,
the first spawns, the holds and thaws, the few milliseconds around each
product step's start and the trials' ends in proportion to their length.
Rounds run a few at a time, each with its own temporary directory, which the
checker removes (what a killed program leaves there is not this row's
question).

Exit 0: passed; 1: failed.

usage: kill_anywhere_check.py [--wine WINE --winepath WINEPATH]
           PROGRAM WORKDIR ROUNDS AT_ONCE DURATION_SECONDS [RUNNER ARGS...]
"""
import os
import random
import shutil
import signal
import sys
import time

from race_host import Failed, expect, parse_host_options

# Bounds the wait for a round's processes to go; reached only when one stays.
SETTLE_LIMIT = 30
# How long a Wine process left half made must have stood still, after its
# program's end, before it counts as such.
HALF_MADE_AFTER = 5


class Proc:
    def __init__(self, environ, pid, state, threads, wchan, cmdline):
        self.environ, self.pid, self.state = environ, pid, state
        self.threads, self.wchan, self.cmdline = threads, wchan, cmdline

    def __str__(self):
        return f"{self.pid} [{self.state}, {self.threads} thread(s), {self.wchan}] {self.cmdline}"

    def half_made(self):
        """Whether this Wine process's making stopped with its parent's
        death: one thread, waiting on a pipe that only it holds, before the
        first instruction of the product (Wine forks the parent to make a
        process, and a parent killed during that leaves the copy so, outside
        any job, bearing the parent's command line or already the loader's;
        docs/platform.md). A stand-in that has started runs its heartbeat
        thread beside its main one, so it never looks so."""
        return self.threads == 1 and self.wchan == "anon_pipe_read"


def living_processes(names):
    """A Proc for each living process that this checker may read and whose
    command line holds one of names (the product's and the program's: a
    half-made Wine process and the watchdog still bear the program's).
    Wine's own processes, which a round may have started with its
    environment, are not the program's to end."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
            if not any(name in cmdline.lower() for name in names):
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read()
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
            with open(f"/proc/{entry}/wchan", "rb") as f:
                wchan = f.read().decode("utf-8", "replace")
        except OSError:
            continue  # gone meanwhile, or not ours to read
        fields = stat[stat.rindex(b")") + 2:].split()
        state = fields[0].decode()
        if state != "Z":
            found.append(Proc(environ, int(entry), state, int(fields[17]), wchan, cmdline))
    return found


class Round:
    def __init__(self, host, program, workdir, index, duration, rng, extra_args):
        self.host = host
        self.program = program
        self.dir = os.path.join(workdir, f"round-{index}")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.tmp = os.path.join(self.dir, "tmp")
        # The switch changes nothing the stand-in does; it only marks the
        # environment of every process of this round.
        tag = f"{os.getpid()}-{index}"
        self.faults = "beat=" + host.path(os.path.join(self.dir, f"beat-{tag}")).encode().hex()
        self.marker = ("DROVEL_STANDIN_FAULTS=" + self.faults).encode()
        self.kill_after = rng.uniform(0, duration)
        # The run goes on for a while after the last moment a kill is drawn,
        # and a trial that fails (a listener late on a loaded machine) does
        # not end it: its verdict is not this check's question.
        args = ["-q", "-Z", "unstable-options", "--stress-duration", str(duration + 30),
                "--stress-keep-going"] + extra_args
        self.started = time.monotonic()
        self.child = host.start(program, args, self.faults, self.tmp,
                                os.path.join(self.dir, "stdout"), os.path.join(self.dir, "stderr"),
                                env_extra={"TSAN_OPTIONS": "halt_on_error=1:report_thread_leaks=0"})
        self.killed = False
        self.dead_at = None
        # Whether a process of this round was seen before the kill: the
        # check's own proof that it can see them at all.
        self.seen_alive = False
        self.half_made = {}  # Wine's, ended by the checker, by pid

    def tail(self, name):
        """The last lines of the program's output file `name`."""
        with open(os.path.join(self.dir, name), errors="replace") as f:
            return "".join(f.readlines()[-20:])

    def step(self, now, processes):
        """Advances the round; True once it is over. `processes` is a fresh
        living_processes(), or None when no round has asked for one yet.
        Raises Failed when a process outlives the killed program."""
        if not self.killed:
            if processes is not None and not self.seen_alive:
                self.seen_alive = any(self.marker in p.environ for p in processes)
            if now - self.started < self.kill_after:
                return False
            # The run lasts longer than any kill is drawn, so a program
            # that has ended by now has failed to run at all.
            expect(self.child.poll() is None,
                   f"the program ended with status {self.child.returncode} before its kill; "
                   f"stderr:\n{self.tail('stderr')}\nstdout:\n{self.tail('stdout')}")
            try:
                self.host.signal(self.child, self.program, signal.SIGKILL)
            except Failed:
                # Under Wine the program's process is made some way into
                # the run (below cmd); a kill drawn before it comes as soon
                # as it is there.
                expect(now - self.started < SETTLE_LIMIT,
                       f"the program's process never appeared in {SETTLE_LIMIT} s")
                return False
            self.killed = True
            return False
        if self.dead_at is None:
            if processes is not None and not self.seen_alive:
                self.seen_alive = any(self.marker in p.environ for p in processes)
            if self.child.poll() is None:
                return False
            self.dead_at = now
        if processes is None:
            return False  # the next pass looks
        left = [p for p in processes if self.marker in p.environ]
        if self.host.wine and now - self.dead_at >= HALF_MADE_AFTER:
            # What Wine left half made cannot end by itself; the checker
            # ends it and counts it, and any other process still fails.
            for p in left:
                if p.half_made():
                    self.half_made[p.pid] = str(p)
                    try:
                        os.kill(p.pid, signal.SIGKILL)
                    except OSError:
                        pass
            left = [p for p in left if not p.half_made()]
        if not left:
            shutil.rmtree(self.dir, ignore_errors=True)
            return True
        expect(now - self.dead_at < SETTLE_LIMIT,
               f"killed {self.kill_after:.3f} s into its run, {len(left)} process(es) "
               f"outlived the program by {SETTLE_LIMIT} s: " + "; ".join(map(str, left)))
        return False


def main(host, program, workdir, rounds, at_once, duration, extra_args):
    rng = random.Random()
    seed = rng.randrange(1 << 32)
    rng.seed(seed)
    print(f"seed {seed}: {rounds} rounds, {at_once} at once, kills drawn over {duration} s")
    os.makedirs(workdir, exist_ok=True)
    # Under Wine the rounds' paths are then made without a winepath each,
    # which would hold up the kills of the rounds already running.
    host.path(workdir)
    host.path(os.path.dirname(os.path.abspath(program)))
    names = ("drovel", os.path.splitext(os.path.basename(program))[0].lower())
    running = []
    started = 0
    done = 0
    seen_alive = 0
    half_made = []
    passes = 0
    try:
        while done < rounds:
            while len(running) < at_once and started < rounds:
                running.append(Round(host, program, workdir, started, duration, rng, extra_args))
                started += 1
            now = time.monotonic()
            # The process table is read while a round's program has ended
            # and its processes may still be going, and now and then while
            # the programs run, to see that their processes can be seen.
            passes += 1
            settling = any(r.dead_at is not None for r in running)
            processes = (living_processes(names) if settling or passes % 50 == 0 else None)
            for r in list(running):
                if r.step(now, processes):
                    running.remove(r)
                    seen_alive += r.seen_alive
                    half_made += r.half_made.values()
                    done += 1
            time.sleep(0.001)
    finally:
        for r in running:
            if r.child.poll() is None:
                r.child.kill()
                r.child.wait()
        # Under Wine the program runs below cmd: what a failed check leaves
        # of its rounds is ended by its marks.
        markers = [r.marker for r in running]
        for p in living_processes(names) if markers else []:
            if any(marker in p.environ for marker in markers):
                try:
                    os.kill(p.pid, signal.SIGKILL)
                except OSError:
                    pass
    # Most kills come after the first product process has started; a check
    # that sees none of them cannot see them at all. (Under Wine on a loaded
    # machine the program's own start takes a good part of the drawn span.)
    expect(seen_alive >= max(1, rounds // 10),
           f"the product processes of only {seen_alive} of {rounds} rounds were ever seen "
           "before their kill: this check cannot see them")
    shutil.rmtree(workdir, ignore_errors=True)
    print(f"passed: {rounds} kills, no process outlived its program "
          f"(those of {seen_alive} rounds seen before their kill)")
    if half_made:
        print(f"Wine left {len(half_made)} process(es) half made, ended by this check:")
        for p in half_made:
            print(f"  {p}")
    return 0


if __name__ == "__main__":
    host, argv = parse_host_options(sys.argv[1:])
    try:
        sys.exit(main(host, argv[0], argv[1], int(argv[2]), int(argv[3]), int(argv[4]),
                      argv[5:]))
    except Failed as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        sys.exit(1)
