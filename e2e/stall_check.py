#!/usr/bin/env python3
"""A stall of the program's platform during the registration wait.

The listener of these rows registers 1250 ms natively, 1100 ms under Wine
(or 2000 ms) after its start,
later than the 500 ms that the case waits. As soon as the listener has
started (its agent folder below the row's temporary directory holds the
`listening` file, which the stand-in writes before anything else), the row
stops the program's platform for 1000 ms and lets it go on:
  natively   the program itself (SIGSTOP, SIGCONT): every thread of it;
  under Wine the wineserver of the row's own Wine prefix, which every Wine
             process of the prefix waits on (the program and the stand-in).
The program could not run for 1000 ms of its wait, so the wait goes on by
that much, to 1500 ms: a listener 1250 ms (1100 ms) late, after the stall,
is read in time and the run passes, with the extension in the json timeline (and, in
stress mode, in the summary). A listener 2000 ms late is late even so, and
the run fails with `info.json missing`; without a stall a listener 700 ms
late fails.

The margins: the in-time listener must register after the stall, else a
stress trial reads the record at its first look after the stall without
needing an extension, and a program that does not extend would pass; the
stall begins a few ms after the listener's start (the row finds the Wine
server before that start), so registering 250 ms (100 ms) after the stall's
end leaves that much for the program to run again after it, which beside
eight busy loops at a load of 250 took over 100 ms natively. It must
register before the extended wait ends, counted from the program's start of
the listener, which natively comes a few ms before the listener's own start
and under Wine some hundreds of ms before it on a loaded machine: that start
may take up to 250 ms (400 ms) (1500 - 1250, 1500 - 1100). The two margins
together are the 500 ms wait itself, so no choice of figures widens both
beyond it. A program that does not extend fails the in-time row by 600 ms
or more (1100 - 500), the late row is 500 ms beyond the extended wait
(2000 - 1500), and the stall stays below the 2 s that stalls may add to a
wait.

The row sees the listener only once the stand-in runs, and now and then
the program has not yet begun its wait then: a run whose stall fell before
the wait (the listener's start noted 980 ms or more after the home) needs
no extension, says nothing of the wait and is run again, up to 5 times. So
is a run of a row without a stall of its own that passed because the
machine itself stalled the program (its watcher's thread denied a core for
hundreds of ms, as beside eight busy loops at a load of 250) long enough to
cover the listener's lateness: the extension then shows in its timeline.

Under Wine a listener's own start can come hundreds of ms after the program
started it; an in-time run that the program extended by the whole stall and
that failed all the same (the listener registered late even so) says nothing
of the program and is run again, within the same 5 runs.

Under Wine the rows run in a prefix of their own (made on the first run,
beside their work folders), so that stopping its server stalls nothing else
of the machine.

Exit 0: passed; 1: failed.

usage: stall_check.py [--wine WINE --winepath WINEPATH] ROW PROGRAM WORKDIR
"""
import json
import os
import shutil
import signal
import sys
import time

from race_host import Failed, expect, read, parse_host_options

STALL = 1.0
# Bounds each wait for an event; reached only when the event never comes.
EVENT_LIMIT = 120
# Runs of a row whose stall may all fall before the wait.
ATTEMPTS = 5
STRESS = ["-Z", "unstable-options", "--stress-count", "1", "--test-threads", "1"]
PLAIN = ["-Z", "unstable-options"]

# How late the in-time listener registers: natively the listener starts a
# few ms after the program starts it, and the margin that matters is the
# program's own resume after the stall on a loaded machine; under Wine the
# listener's start may lag the program's by hundreds of ms, and the stand-in
# too stands still while its server is stopped.
IN_TIME_LATE = {False: 1250, True: 1100}

# name: (runner arguments, the stand-in's faults, stall or not, passes)
ROWS = {
    "plain_stalled_in_time": (PLAIN, "register-late={in_time}", True, True),
    "stress_stalled_in_time": (STRESS, "register-late={in_time}", True, True),
    "plain_late_beyond_the_stall": (PLAIN, "register-late=2000", True, False),
    "stress_late_beyond_the_stall": (STRESS, "register-late=2000", True, False),
    "plain_late_without_stall": (PLAIN, "register-late=700", False, False),
    "stress_late_without_stall": (STRESS, "register-late=700", False, False),
}


def listener_started(tmp):
    """The stand-in's `listening` file below tmp: the listener runs."""
    for root, _dirs, files in os.walk(tmp):
        if "listening" in files:
            return True
    return False


def wineserver_of(prefix):
    """The pid of the wineserver that serves `prefix`: the one whose working
    directory is the prefix's server directory, named by the prefix's device
    and inode (`server-<dev>-<ino>`, below /tmp/.wine-<uid>/ or, in
    Debian's build, a private /tmp/wine-XXXXXX/)."""
    st = os.stat(prefix)
    server_dir = f"server-{st.st_dev:x}-{st.st_ino:x}"
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cwd = os.readlink(f"/proc/{entry}/cwd")
            if os.path.basename(cwd) != server_dir or not cwd.startswith("/tmp/"):
                continue
            with open(f"/proc/{entry}/comm") as f:
                if f.read().strip().startswith("wineserver"):
                    return int(entry)
        except OSError:
            continue
    raise Failed(f"no wineserver runs for {prefix} ({server_dir})")


def program_pid(host, child, program):
    if not host.wine:
        return child.pid
    return wineserver_of(os.environ["WINEPREFIX"])


def events_of(stdout):
    """Every timeline event (at_ms, what) and the stress summary's program
    part of a json report."""
    events, summary = [], ""
    for line in stdout.decode("utf-8", "replace").splitlines():
        try:
            record = json.loads(line)
        except ValueError:
            continue
        for event in record.get("events", []) or []:
            events.append((event.get("at_ms", 0.0), event.get("what", "")))
        summary += record.get("stress", {}).get("program_summary", "")
    return events, summary


def at_of(events, what):
    return next((at for at, name in events if name == what), None)


def stalled_before_the_wait(events):
    """Whether the stall came before the registration wait began: between
    the home and the listener's start, which take a few ms otherwise."""
    home, listener = at_of(events, "home ready"), at_of(events, "listener started")
    return home is not None and listener is not None and listener - home >= STALL * 1000 - 20


def extension_ms(events):
    """The registration wait's extension in ms, from its event, or None."""
    prefix = "stall: registration wait +"
    for _at, what in events:
        if what.startswith(prefix) and what.endswith(" ms"):
            return float(what[len(prefix):-3])
    return None


def faults_of(host, row):
    """The row's faults for the stand-in, on this host."""
    return ROWS[row][1].replace("{in_time}", str(IN_TIME_LATE[bool(host.wine)]))


def machine_stall_explains(host, row, events):
    """Whether the registration wait's extension, which no stall of the
    row's made, covers the listener's lateness beyond the 500 ms wait (less
    the 50 ms of a tick's threshold)."""
    late = int(faults_of(host, row).split("register-late=")[1].split(",")[0])
    extension = extension_ms(events)
    return extension is not None and extension >= late - 500 - 50


def run_once(host, row, program, workdir):
    """One run of the row: (status, stdout, stderr, events, summary)."""
    args, _faults, stall, _passes = ROWS[row]
    faults = faults_of(host, row)
    run = os.path.join(workdir, "run")
    shutil.rmtree(run, ignore_errors=True)
    tmp = os.path.join(run, "tmp")
    os.makedirs(tmp)
    out_path, err_path = os.path.join(run, "stdout"), os.path.join(run, "stderr")
    env_extra = {"TSAN_OPTIONS": "halt_on_error=1:report_thread_leaks=0"}
    child = host.start(program, args + ["--format", "json"], faults, tmp, out_path, err_path,
                       env_extra=env_extra)
    stopped = None
    try:
        if stall:
            deadline = time.monotonic() + EVENT_LIMIT
            # Found before the listener starts (the program needs its Wine
            # server from its own start), so that the stall follows that
            # start by no more than a look.
            target = None
            while not listener_started(tmp):
                expect(child.poll() is None, "the program ended before the listener started")
                expect(time.monotonic() < deadline, "the listener never started")
                if target is None:
                    try:
                        target = program_pid(host, child, program)
                    except Failed:
                        pass
                time.sleep(0.001)
            if target is None:
                target = program_pid(host, child, program)
            try:
                os.kill(target, signal.SIGSTOP)
            except ProcessLookupError:
                # The server found early was the last run's, ending as the
                # program's own began: the one that serves the program now.
                target = program_pid(host, child, program)
                os.kill(target, signal.SIGSTOP)
            stopped = target
            time.sleep(STALL)
            os.kill(stopped, signal.SIGCONT)
            stopped = None
        child.wait(timeout=EVENT_LIMIT)
    finally:
        if stopped is not None:
            try:
                os.kill(stopped, signal.SIGCONT)
            except ProcessLookupError:
                pass
        if child.poll() is None:
            child.kill()
            child.wait()
    stdout = read(out_path)
    err = read(err_path).decode("utf-8", "replace")
    events, summary = events_of(stdout)
    left = os.listdir(tmp)
    report = f"\nevents: {events}\nsummary: {summary!r}\nstderr:\n{err}"
    expect(not left, f"the run left {left} in its temporary directory{report}")
    return child.returncode, stdout, events, summary, report


def main(host, row, program, workdir):
    args, _faults, stall, passes = ROWS[row]
    if host.wine:
        # One prefix for all the rows, which run one at a time.
        prefix = os.path.join(os.path.dirname(os.path.abspath(workdir)), "prefix")
        os.makedirs(prefix, exist_ok=True)
        os.environ["WINEPREFIX"] = prefix
        # No Mono or Gecko prompt while the prefix is made.
        os.environ["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    # The row sees the listener's start only once the stand-in runs; now and
    # then the program has not yet noted the start by then, and the stall
    # falls before its wait, which needs no extension then. Such a run says
    # nothing of the wait and is run again.
    # A row without a stall of its own says nothing either when the machine
    # stalled the program by itself (a core denied to it for hundreds of ms)
    # long enough to explain a listener read in time.
    for attempt in range(1, ATTEMPTS + 1):
        status, stdout, events, summary, report = run_once(host, row, program, workdir)
        if stall and stalled_before_the_wait(events):
            print(f"attempt {attempt}: the stall fell before the registration wait; again")
            continue
        if not stall and status == 0 and machine_stall_explains(host, row, events):
            print(f"attempt {attempt}: the machine stalled the program itself "
                  f"({extension_ms(events)} ms); again")
            continue
        # Under Wine a listener's own start can come hundreds of ms after the
        # program started it, which no watcher of the program sees: a run in
        # which the program extended its wait by the whole stall and the
        # listener still came late says nothing of the program, and is run
        # again. A program that does not extend fails every run.
        extension = extension_ms(events)
        if (host.wine and stall and passes and status == 101 and b"info.json missing" in stdout
                and extension is not None and extension >= STALL * 1000 * 0.9):
            print(f"attempt {attempt}: extended by {extension} ms, and the listener's Wine start "
                  f"still came late; again")
            continue
        break
    else:
        raise Failed(f"in {ATTEMPTS} runs the row's stall never fell in the registration wait "
                     f"alone, or the listener always started late{report}")
    expect(status == (0 if passes else 101), f"exit status {status}, not {0 if passes else 101}{report}")
    if not passes:
        expect(b"info.json missing" in stdout, f"not failed with info.json missing{report}")
    extension = extension_ms(events)
    if stall:
        # The program stood still for the whole stall, less the watcher's
        # own tick of 10 ms and, on a loaded machine, some tens of ms in
        # which the stop and the resume reach its threads not at one moment.
        expect(extension is not None and extension >= STALL * 1000 * 0.9,
               f"the registration wait was not extended by the stall{report}")
        if "--stress-count" in args:
            expect("waits extended for stalls of the program: 1, the longest by" in summary,
                   f"the summary does not count the extension{report}")
    shutil.rmtree(os.path.join(workdir, "run"), ignore_errors=True)
    print(f"{row}: passed (status {status}, extension {extension} ms)")
    return 0


if __name__ == "__main__":
    host, argv = parse_host_options(sys.argv[1:])
    try:
        sys.exit(main(host, argv[0], argv[1], argv[2]))
    except Failed as failure:
        print(f"{argv[0]}: FAILED: {failure}", file=sys.stderr)
        sys.exit(1)
