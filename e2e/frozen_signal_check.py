#!/usr/bin/env python3
"""A signal to the Windows race program under Wine while its listener is frozen.

The program runs a stress run that holds every trial's listener frozen from
before `send` (the kill row's replayed schedule: the thaw 150 ms after the
hook check's start, a hook check that keeps the message 2 s). The signal goes
as soon as a message is pending, which a frozen listener has not taken yet.
Then no product process, frozen or not, may be left, judged by the
stand-in's heartbeat file, as the other kill and interrupt rows judge it.

Wine decides what a Unix signal means to a Windows program:
  SIGINT   arrives as Ctrl+C (CTRL_C_EVENT). The program's console handler
           stops the product processes and removes the isolated home; it
           ends with 101 and its interrupt line.
  SIGTERM  is no console event: Wine ends the program at once, as
           TerminateProcess would, and runs none of its code. The product
           processes end with its kill-on-close jobs; the home is left, as
           after a kill, and is this checker's to remove.

Exit 0: passed; 1: failed.

usage: frozen_signal_check.py --wine WINE --winepath WINEPATH SIGNAL PROGRAM WORKDIR
"""
import os
import shutil
import signal
import sys
import time

from race_host import Failed, expect, parse_host_options, read

ARGS = ["-Z", "unstable-options", "--stress-count", "1000", "--test-threads", "1",
        "--stress-keep-going", "--stress-replay", "pause=100,thaw=+150.0"]
FAULTS = "claim-gap=2000,hold=60"
INTERRUPT_LINE = "error: interrupted; product processes stopped and the isolated home removed"
# Bounds each wait for an event; reached only when the event never comes.
EVENT_LIMIT = 60


def message_pending(tmp):
    """A message that `send` queued and no one has claimed yet, below tmp."""
    for root, _dirs, files in os.walk(tmp):
        if files and os.path.basename(root) == "pending" and \
                os.path.basename(os.path.dirname(root)) == "inbox":
            return True
    return False


def beats(path):
    return os.path.getsize(path) if os.path.exists(path) else 0


def wait_for(what, condition, child):
    deadline = time.monotonic() + EVENT_LIMIT
    while not condition():
        expect(child.poll() is None, f"the program ended before {what}")
        expect(time.monotonic() < deadline, f"{what} never came")
        time.sleep(0.001)


def main(host, signame, program, workdir):
    signo = {"SIGINT": signal.SIGINT, "SIGTERM": signal.SIGTERM}[signame]
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    tmp = os.path.join(workdir, "tmp")
    beat = os.path.join(workdir, "beat")
    out_path, err_path = os.path.join(workdir, "stdout"), os.path.join(workdir, "stderr")
    faults = FAULTS + ",beat=" + host.path(beat).encode().hex()
    child = host.start(program, ARGS, faults, tmp, out_path, err_path,
                       env_extra={"TSAN_OPTIONS": "halt_on_error=1:report_thread_leaks=0"})
    try:
        wait_for("a pending message", lambda: message_pending(tmp), child)
        host.signal(child, program, signo)
        child.wait(timeout=EVENT_LIMIT)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    err = read(err_path).decode("utf-8", "replace")
    report = f"\nstderr:\n{err}"
    if signo == signal.SIGINT:
        expect(child.returncode == 101, f"exit status {child.returncode}, not 101{report}")
        expect(INTERRUPT_LINE in err, f"no interrupt line{report}")
    # The program has ended; a second covers the system's reaping. A stand-in
    # still alive after that adds a byte every 100 ms.
    time.sleep(1)
    after_grace = beats(beat)
    time.sleep(1.5)
    expect(beats(beat) == after_grace, f"a stand-in process outlived the program{report}")
    left = os.listdir(tmp)
    if signo == signal.SIGINT:
        expect(not left, f"the run left {left} in its temporary directory{report}")
    shutil.rmtree(workdir, ignore_errors=True)
    print(f"{signame}: passed (status {child.returncode}, {len(left)} homes left)")
    return 0


if __name__ == "__main__":
    host, argv = parse_host_options(sys.argv[1:])
    try:
        expect(host.wine, "this checker runs the Windows build under Wine (--wine)")
        sys.exit(main(host, argv[0], argv[1], argv[2]))
    except Failed as failure:
        print(f"{argv[0]}: FAILED: {failure}", file=sys.stderr)
        sys.exit(1)
