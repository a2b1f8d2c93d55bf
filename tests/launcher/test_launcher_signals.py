"""Ctrl-C and SIGTERM to the real launcher where it waits: the first signal decides how the run
ends (130 or 143, one line, no traceback), later ones are ignored, and a wait for the report
folder's lock, which another run holds, ends within a second and says so."""
import fcntl
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from fixtures.debs import DebInstaller
from fixtures.fifo_library import FifoLibrary
from fixtures.processes import end_session, running_in_session
from test_launcher_runs import LAUNCHER, desktop_app, launcher_env

PKG = "waypost-fx-sig-app"
STALL = FifoLibrary("waypost-fx-sig-fifo")
STATUS = {signal.SIGINT: (130, "interrupted"), signal.SIGTERM: (143, "terminated")}


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """A plain application, and one whose program's run path leads the loader to a FIFO."""
    if os.geteuid() != 0:
        pytest.skip("installs fixture packages with dpkg (needs root)")
    installer = DebInstaller(tmp_path_factory.mktemp("sig-debs"))
    try:
        installer.install(desktop_app(PKG, "Sig"))
        with STALL.installed(tmp_path_factory.mktemp("sig-fifo-debs")):
            yield
    finally:
        installer.purge_all()


def start(home, report, package, wrapper=None, **env):
    """The launcher on `package` alone, in a session of its own (to see what it leaves running);
    run by the script `wrapper` when given (which gets the launcher's path and its arguments)."""
    launcher = ["-c", wrapper] if wrapper else []
    return subprocess.Popen([sys.executable, *launcher, str(LAUNCHER), "--report-dir", str(report),
                             "--no-third-party", "--package", package],
                            env=launcher_env(home, **env), cwd=home, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)


def wait_until(ready, proc, what, seconds=180):
    deadline = time.monotonic() + seconds
    while not ready():
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, f"{what} never happened"
        time.sleep(0.05)


def ended(proc, seconds):
    """The run's status and its lines on standard error, ended within `seconds`."""
    start = time.monotonic()
    out, err = proc.communicate(timeout=30)
    took = time.monotonic() - start
    assert "Traceback" not in err, err
    assert took < seconds, f"the run took {took:.1f} s to end: {err}"
    assert running_in_session(proc.pid) == [], "the run left a process running"
    return proc.returncode, [line for line in err.splitlines() if line.startswith("waypost-check:")]


@pytest.mark.parametrize("signals, gap", [
    ((signal.SIGINT, signal.SIGTERM), 0),
    ((signal.SIGTERM, signal.SIGINT), 0),
    ((signal.SIGINT, signal.SIGTERM), 0.2),
    ((signal.SIGTERM, signal.SIGINT), 0.2),
    ((signal.SIGTERM, signal.SIGTERM, signal.SIGINT, signal.SIGINT), 0.01),
], ids=["INT+TERM", "TERM+INT", "INT,TERM", "TERM,INT", "TERM,TERM,INT,INT"])
def test_two_signals_end_a_stalled_run_as_one(packages, tmp_path, signals, gap):
    """Signals sent together during a loader trace that waits on a FIFO: one line, the status of the
    signal that came first (of two sent at once, either may come first), never a traceback or the
    status of findings, the loader ended with the run."""
    proc = start(tmp_path, tmp_path / "report", STALL.name, LD_BIND_NOT="1")
    try:
        wait_until(lambda: STALL.tracing_loader(running_in_session(proc.pid)) is not None, proc,
                   "the loader trace")
        time.sleep(0.5)  # the loader is waiting on the FIFO by now
        for n, signum in enumerate(signals):
            if n and gap:
                time.sleep(gap)
            os.kill(proc.pid, signum)
        status, lines = ended(proc, 10)
        if gap:
            assert status == STATUS[signals[0]][0], lines
        assert status in (130, 143), lines
        word = "terminated" if status == 143 else "interrupted"
        assert len(lines) == 1 and lines[0].startswith(f"waypost-check: {word};"), lines
        assert not STALL.release_readers(), "a loader was left waiting on the FIFO"
    finally:
        end_session(proc)
        STALL.release_readers()


# The launcher, with another run taking the report folder's lock right after this run has written
# the page, while this one goes on to the spreadsheet.
HELD_BEFORE_THE_SPREADSHEET = """
import fcntl, importlib.machinery, os, sys, types
import Waypost.report as report

class Held(report.BaseInfo):
    def create_report(self):
        super().create_report()
        held = os.open(os.path.join(self.report_path, ".report.lock"), os.O_RDWR)
        fcntl.flock(held, fcntl.LOCK_EX)

report.BaseInfo = Held
launcher = types.ModuleType("waypost_check")
launcher.__file__ = sys.argv[1]
importlib.machinery.SourceFileLoader("waypost_check", sys.argv[1]).exec_module(launcher)
sys.exit(launcher.main(sys.argv[2:]))
"""


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "Ctrl-C"])
@pytest.mark.parametrize("held, unwritten, written", [
    ("from the start", "nothing was written there", []),
    ("after the page", "report.xlsx was not written there", ["report", "report.html"]),
])
def test_a_signal_ends_a_wait_for_the_report_lock(packages, tmp_path, signum, held, unwritten,
                                                  written):
    """Another run holds the report folder's lock: the run waits for it at the report, and a signal
    ends that wait within a second, in one line that says the folder is held and what was not
    written there; the result database is complete."""
    report = tmp_path / "report"
    report.mkdir(mode=0o755)
    lock_file = report / ".report.lock"
    holder = os.open(lock_file, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        if held == "from the start":
            fcntl.flock(holder, fcntl.LOCK_EX)
            proc = start(tmp_path, report, PKG)
        else:
            proc = start(tmp_path, report, PKG, wrapper=HELD_BEFORE_THE_SPREADSHEET)
        try:
            fd_folder = Path(f"/proc/{proc.pid}/fd")

            def waiting():
                """The run has the lock file open twice: held, and waited for."""
                try:
                    opened = [os.readlink(fd) for fd in fd_folder.iterdir()]
                except OSError:
                    return False
                return opened.count(str(lock_file)) == (1 if held == "from the start" else 2)

            wait_until(waiting, proc, "the wait for the report lock")
            time.sleep(0.3)
            proc.send_signal(signum)
            status, lines = ended(proc, 2)
            code, word = STATUS[signum]
            database = tmp_path / ".zarn" / "Waypost" / "collect_information.db"
            assert status == code
            assert lines == [f"waypost-check: {word}; the result database {database} is complete;"
                             f" the report folder {report} is held by another run; {unwritten}"]
            assert sorted(p.name for p in report.iterdir()) == [".report.lock", *written]
        finally:
            end_session(proc)
    finally:
        os.close(holder)
