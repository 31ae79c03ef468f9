"""How the end-to-end checkers written in Python start the race program.

The program runs natively or, as the Windows build, under Wine. A Host hides
the difference: the paths the program is told, how it is started (under Wine
below cmd, which sets TMP and TEMP inside the Windows session) and how a
signal reaches it (under Wine the Unix process of the Windows program, not the
wine loader that started it).
"""
import os
import re
import signal
import subprocess


class Failed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failed(what)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def group_members(group):
    """The ids of the living processes of a process group."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The name, in parentheses, may hold spaces and parentheses itself.
        if int(stat[stat.rindex(b")") + 2:].split()[2]) == group:
            out.append(int(entry))
    return out


# Variables of the runner, the product and the CI systems whose parallel jobs
# give a stress run its shard, that a row must not inherit from whoever runs
# the suite.
_CLEARED = ("RACE_TEST_BACKTRACE", "RACE_TEST_NOCAPTURE", "RACE_TEST_THREADS",
            "RACE_TEST_MIN_STACK", "RACE_TEST_SHUFFLE", "RACE_TEST_SHUFFLE_SEED",
            "DROVEL_SESSION_ID", "CI_NODE_INDEX", "CI_NODE_TOTAL", "BUILDKITE_PARALLEL_JOB",
            "BUILDKITE_PARALLEL_JOB_COUNT")


class Host:
    """How the program is run: natively, or the Windows build under Wine."""

    def __init__(self, wine=None, winepath=None):
        # WINE and WINEPATH are commands whose words are joined by '|', as
        # "setarch|-R|wine".
        self.wine = wine.split("|") if wine else None
        self.winepath = winepath.split("|") if winepath else None
        self._translated = {}

    def path(self, unix_path):
        """unix_path as the program names it. Below a directory that this
        Host has translated before, the Windows path is made from that one
        without starting winepath, which costs a Wine process start."""
        if not self.wine:
            return unix_path
        for unix_dir, native_dir in self._translated.items():
            if unix_path.startswith(unix_dir + "/"):
                return native_dir + "\\" + unix_path[len(unix_dir) + 1:].replace("/", "\\")
        native = subprocess.run(self.winepath + ["-w", unix_path], capture_output=True,
                                check=True, timeout=120).stdout.decode().strip()
        expect(native, f"winepath could not translate {unix_path}")
        if os.path.isdir(unix_path):
            self._translated[unix_path.rstrip("/")] = native.rstrip("\\")
        return native

    def start(self, program, args, faults, tmp, out_path, err_path=None, env_extra=None):
        """Starts the program with the stand-in's fault switches and its
        temporary directory at tmp; returns the Popen.

        Standard output (and standard error, given err_path) go to files, not
        pipes: the run is over when the program ends, not when the last
        process that inherited its output does (under Wine every process
        started below it holds those descriptors). Under Wine the run gets a
        process group of its own, in which `signal` looks for the program.
        """
        env = dict(os.environ)
        for name in _CLEARED:
            env.pop(name, None)
        env["DROVEL_STANDIN_FAULTS"] = faults
        env.update(env_extra or {})
        os.makedirs(tmp, exist_ok=True)
        if self.wine:
            env.setdefault("WINEDEBUG", "-all")
            tmp_native = self.path(tmp)
            words = [self.path(program)] + args
            for word in words + [tmp_native]:
                expect(not re.search(r'[\s"&|<>^%()]', word), f"{word!r} would need quoting for cmd")
            # Wine takes TMP and TEMP from its registry, not from the Unix
            # environment, so they are set inside the Windows session.
            command = self.wine + ["cmd", "/c", f"set TMP={tmp_native}&& set TEMP={tmp_native}&& " +
                                   " ".join(words)]
        else:
            env["TMPDIR"] = tmp
            command = [program] + args
        with open(out_path, "wb") as out_file:
            err_file = open(err_path, "wb") if err_path else None
            try:
                return subprocess.Popen(command, stdout=out_file, stderr=err_file, env=env,
                                        start_new_session=bool(self.wine))
            finally:
                if err_file:
                    err_file.close()

    def signal(self, child, program, signo):
        """Sends signo to the program that child started."""
        if not self.wine:
            child.send_signal(signo)
            return
        # The program runs below cmd, and Wine starts each Windows process
        # detached from its parent's: it is found in the run's process group,
        # as the process whose first Windows file is the program's.
        name = os.path.basename(program).lower().encode()
        for pid in group_members(child.pid):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    words = f.read().replace(b"\0", b" ").split()
            except OSError:
                continue
            files = [word for word in words if word.lower().endswith(b".exe")]
            if files and re.split(rb"[\\/]", files[0])[-1].lower() == name:
                os.kill(pid, signo)
                return
        raise Failed(f"no process of {program} in the run's process group")

    def interrupt(self, child, program):
        """Interrupts the program as Ctrl+C would: Wine turns a SIGINT to the
        Unix process of a Windows program into a CTRL_C_EVENT for the
        program's console handlers."""
        self.signal(child, program, signal.SIGINT)

    def platform(self):
        """The platform that the program's reports name."""
        if self.wine:
            return "Windows x86_64"
        machine = os.uname().machine
        return "Linux " + machine if machine in ("x86_64", "aarch64") else "Linux"


def parse_host_options(argv):
    """(Host, the remaining arguments) from [--wine WINE --winepath WINEPATH] ..."""
    options = {}
    while argv and argv[0] in ("--wine", "--winepath"):
        options[argv[0][2:]] = argv[1]
        argv = argv[2:]
    return Host(**options), argv
