"""How the real launcher ends. Ctrl-C, SIGTERM, SIGHUP and SIGQUIT where it waits: the first signal
decides how the run ends (130, 143, 129, 131, one line, no traceback), later ones are ignored, and a
wait for the report folder's lock, which another run holds, ends within a second and says so. A
console whose reader went away and a partial build end it as one path too, and the last line says
what is true of the result database."""
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from fixtures.debs import Deb, DebInstaller
from fixtures.fifo_library import FifoLibrary
from fixtures.processes import commands_in_session, end_session, running_in_session
from test_launcher_runs import (CLEAN, FAILED, FINDINGS, LAUNCHER, ROOT, RUN_LAUNCHER_MAIN,
                                 desktop_app,
                                 launcher_env)

PKG = "waypost-fx-sig-app"
# A package of Python files, each importing a module of another package that never finishes its
# import: the import probes run past their time limit on the probe pool's threads, which log it.
SLOW_IMPORTS = "waypost-fx-sig-slow-imports"
SLOW_MODULES = [f"waypost_fx_sig_slow_{n}" for n in range(40)]
STALL = FifoLibrary("waypost-fx-sig-fifo")
STATUS = {signal.SIGINT: (130, "interrupted"), signal.SIGTERM: (143, "terminated"),
          signal.SIGHUP: (129, "hung up"), signal.SIGQUIT: (131, "quit")}
OUTPUT_CLOSED = 141  # what a pipe's writer gets when the pipe's reader has gone


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """A plain application, and one whose program's run path leads the loader to a FIFO."""
    if os.geteuid() != 0:
        pytest.skip("installs fixture packages with dpkg (needs root)")
    installer = DebInstaller(tmp_path_factory.mktemp("sig-debs"))
    try:
        installer.install(
            desktop_app(PKG, "Sig"),
            Deb("waypost-fx-sig-slow-modules", files={
                f"/usr/lib/python3/dist-packages/{m}.py": "import time\ntime.sleep(600)\n"
                for m in SLOW_MODULES}),
            Deb(SLOW_IMPORTS, files={f"/opt/{SLOW_IMPORTS}/{m}_user.py": f"import {m}\n"
                                     for m in SLOW_MODULES}))
        with STALL.installed(tmp_path_factory.mktemp("sig-fifo-debs")):
            yield
    finally:
        installer.purge_all()


def start(home, report, package, wrapper=None, launcher=LAUNCHER, popen=None, **env):
    """The launcher on `package` alone, in a session of its own (to see what it leaves running),
    isolated as its first line runs it; run by the script `wrapper` when given (which gets the
    launcher's path and its arguments). `popen`: further arguments of the Popen (standard output
    and error are pipes of the test's)."""
    wrapped = ["-c", wrapper] if wrapper else ["-I"]
    options = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, **(popen or {})}
    return subprocess.Popen([sys.executable, *wrapped, str(launcher), "--report-dir", str(report),
                             "--no-third-party", "--package", package],
                            env=launcher_env(home, **env), cwd=home, stdin=subprocess.DEVNULL,
                            text=True, start_new_session=True, **options)


def stalled(proc):
    """Once the run's loader trace waits on the FIFO (the run started with LD_BIND_NOT, so that the
    loader traces every file)."""
    wait_until(lambda: STALL.tracing_loader(running_in_session(proc.pid)) is not None, proc,
               "the loader trace")
    time.sleep(0.5)  # the loader is waiting on the FIFO by now


def wait_until(ready, proc, what, seconds=180):
    deadline = time.monotonic() + seconds
    while not ready():
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, f"{what} never happened"
        time.sleep(0.05)


def ended(proc, seconds):
    """The run's status and its lines on standard error (none when the test does not read it),
    ended within `seconds`."""
    start = time.monotonic()
    out, err = proc.communicate(timeout=30)
    took = time.monotonic() - start
    err = err or ""
    assert "Traceback" not in err and "Exception ignored" not in err, err
    assert took < seconds, f"the run took {took:.1f} s to end: {err}"
    assert running_in_session(proc.pid) == [], "the run left a process running"
    return proc.returncode, [line for line in err.splitlines() if line.startswith("waypost-check:")]


@pytest.mark.parametrize("signals, gap", [
    ((signal.SIGINT, signal.SIGTERM), 0),
    ((signal.SIGTERM, signal.SIGINT), 0),
    ((signal.SIGINT, signal.SIGTERM), 0.2),
    ((signal.SIGTERM, signal.SIGINT), 0.2),
    ((signal.SIGTERM, signal.SIGTERM, signal.SIGINT, signal.SIGINT), 0.01),
    ((signal.SIGHUP, signal.SIGQUIT), 0),
    ((signal.SIGQUIT, signal.SIGHUP, signal.SIGINT), 0.01),
    ((signal.SIGHUP, signal.SIGTERM), 0.2),
], ids=["INT+TERM", "TERM+INT", "INT,TERM", "TERM,INT", "TERM,TERM,INT,INT", "HUP+QUIT",
        "QUIT,HUP,INT", "HUP,TERM"])
def test_two_signals_end_a_stalled_run_as_one(packages, tmp_path, signals, gap):
    """Signals sent together during a loader trace that waits on a FIFO: one line, the status of the
    signal that came first (of two sent at once, either may come first; the interpreter runs the
    handlers of the lower numbers first), never a traceback or the status of findings, the loader
    ended with the run."""
    proc = start(tmp_path, tmp_path / "report", STALL.name, LD_BIND_NOT="1")
    try:
        stalled(proc)
        for n, signum in enumerate(signals):
            if n and gap:
                time.sleep(gap)
            os.kill(proc.pid, signum)
        status, lines = ended(proc, 10)
        if gap:
            assert status == STATUS[signals[0]][0], lines
        words = {STATUS[signum][0]: STATUS[signum][1] for signum in signals}
        assert status in words, lines
        assert len(lines) == 1 and lines[0].startswith(f"waypost-check: {words[status]};"), lines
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
""" + RUN_LAUNCHER_MAIN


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


def unfinished(home):
    """What the run's last line says of the result database while the run builds it (and no earlier
    one is there)."""
    database = home / ".zarn" / "Waypost" / "collect_information.db"
    return (f"no result database was put at {database} (this run's unfinished one:"
            f" {database}.unfinished); the report files are whole")


def partial_build(folder):
    """A copy of the launcher beside a build whose Waypost folder lacks host_tools (the build's
    other files linked)."""
    (folder / "launcher").mkdir(parents=True)
    for source in (LAUNCHER, *LAUNCHER.parent.glob("*.py")):  # with its own modules
        shutil.copy(source, folder / "launcher")
    shutil.copytree(ROOT / "build" / "python", folder / "build" / "python",
                    copy_function=os.symlink, ignore=shutil.ignore_patterns("host_tools.*"))
    return folder / "launcher" / LAUNCHER.name


def fill(pipe):
    """Fills the pipe whose write end is `pipe` to its last byte, so that the next write to it waits
    (as a pager left unscrolled leaves it): written through an open file description of its own,
    non-blocking, so that the launcher's stays blocking."""
    fd = os.open(f"/proc/self/fd/{pipe}", os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        for size in (4096, 1):  # then the last bytes of the last page
            try:
                while True:
                    os.write(fd, b"." * size)
            except BlockingIOError:
                pass
    finally:
        os.close(fd)


def waiting_to_write(proc):
    """Whether a thread of the run waits in a write to a pipe."""
    for task in Path(f"/proc/{proc.pid}/task").glob("*"):
        try:
            if "pipe_write" in (task / "wchan").read_text():
                return True
        except OSError:
            continue
    return False


def probing(proc):
    """Whether an import probe of the slow modules runs."""
    return any(any(m in arg for m in SLOW_MODULES for arg in argv)
               for argv in commands_in_session(proc.pid).values())


def timed_out(home):
    """Whether the run's log names a probe that ran past its time."""
    return any("ran past" in log.read_text()
               for log in (home / ".zarn" / "Waypost").glob("*.log"))


# A thread of the run that logs (as a pool's worker does), once the console is the run's: 520
# numbered lines of 120 bytes (62 KB), all queued at once on a console that stalls (under BACKLOG,
# so that the thread never waits), then the file `queued` in the folder the run started in.
THREAD_LINE = "worker line {:03} " + "x" * 103
THREAD_LINES = [THREAD_LINE.format(n) for n in range(520)]
LOGGING_THREAD = f"""
import sys, threading, time

def log():
    while type(sys.stderr).__name__ != "Console":
        time.sleep(0.01)
    for n in range({len(THREAD_LINES)}):
        print({THREAD_LINE!r}.format(n), file=sys.stderr)
    open("queued", "w").close()

threading.Thread(target=log, daemon=True).start()
""" + RUN_LAUNCHER_MAIN


def start_on_a_stalled_console(home, report, ending):
    """The launcher with standard output or error a full pipe nobody reads yet, and SIGTERM sent
    while the run waits there: in its first line (output stalled from the start), during a stalled
    loader trace (error output, or both streams one pipe, filled then: the ending's line cannot go
    out at once), in the line of a refusal (the report folder a link), or while the import probes'
    pool logs from its threads that their probes ran past their time (both streams one pipe,
    filled once the probes run, SIGTERM sent once their first time-outs are queued), or while a
    thread of the run has 62 KB of lines queued (both streams one pipe, full from the start).
    Returns the run and the pipe's read end, kept open."""
    read, write = os.pipe()
    try:
        if ending.startswith("SIGTERM, thread logging"):
            fcntl.fcntl(write, fcntl.F_SETPIPE_SZ, 4096)
            fill(write)
            proc = start(home, report, PKG, wrapper=LOGGING_THREAD,
                         popen=dict(stdout=write, stderr=subprocess.STDOUT))
            wait_until(lambda: (home / "queued").exists(), proc, "the thread's lines queued")
            wait_until(lambda: waiting_to_write(proc), proc, "the wait on the console")
        elif ending.startswith("SIGTERM, workers logging"):
            fcntl.fcntl(write, fcntl.F_SETPIPE_SZ, 4096)
            proc = start(home, report, SLOW_IMPORTS,
                         popen=dict(stdout=write, stderr=subprocess.STDOUT))
            wait_until(lambda: probing(proc), proc, "an import probe")
            fill(write)
            wait_until(lambda: waiting_to_write(proc), proc, "the wait on the console")
            # The first probes run past their time, and their threads' lines are queued behind
            # the line the writer waits to write.
            wait_until(lambda: timed_out(home), proc, "a probe's time-out", 60)
            time.sleep(0.5)
        elif ending.startswith("SIGTERM, error output") or ending.startswith("SIGTERM, both"):
            both = ending.startswith("SIGTERM, both")
            streams = dict(stdout=write, stderr=subprocess.STDOUT) if both else dict(stderr=write)
            proc = start(home, report, STALL.name, popen=streams, LD_BIND_NOT="1")
            stalled(proc)
            fill(write)
        else:
            fill(write)
            if ending == "SIGTERM, output stalled":
                proc = start(home, report, PKG, popen=dict(stdout=write))
            else:
                (home / "elsewhere").mkdir()
                report.symlink_to(home / "elsewhere")
                proc = start(home, report, PKG, popen=dict(stderr=write))
            wait_until(lambda: waiting_to_write(proc), proc, "the wait on the console")
    finally:
        os.close(write)
    os.kill(proc.pid, signal.SIGTERM)
    return proc, read


class Reader(threading.Thread):
    """A reader of the pipe whose read end is `read`, alive to its end: every `gap` seconds it
    takes at most `size` bytes of what the pipe holds (all of it with None); `data` once the last
    writer has gone."""

    def __init__(self, read, size, gap):
        super().__init__(daemon=True)
        self.read, self.size, self.gap = read, size, gap
        self.data = b""
        os.set_blocking(read, False)

    def run(self):
        while True:
            time.sleep(self.gap)
            taken = 0
            while self.size is None or taken < self.size:
                try:
                    chunk = os.read(self.read, 65536 if self.size is None else self.size - taken)
                except BlockingIOError:
                    break
                if not chunk:
                    return
                self.data += chunk
                taken += len(chunk)

    def text(self, seconds=60):
        self.join(seconds)
        assert not self.is_alive(), "the pipe's writers never went away"
        return self.data.decode(errors="replace")


def drained(read):
    """What the pipe whose read end is `read` holds, once every writer has gone."""
    os.set_blocking(read, False)
    data = b""
    try:
        while chunk := os.read(read, 65536):
            data += chunk
    except BlockingIOError:
        pass
    return data.decode(errors="replace")


@pytest.mark.parametrize("ending, status, line", [
    ("SIGHUP", 129, "waypost-check: hung up; {unfinished}"),
    ("SIGQUIT", 131, "waypost-check: quit; {unfinished}"),
    ("2>&1 | head -1", OUTPUT_CLOSED, None),
    ("| head -1", OUTPUT_CLOSED, "waypost-check: output closed; "),
    ("partial build", FAILED, "waypost-check: No module named 'Waypost.host_tools' (an incomplete"
                              " build or installation); nothing was written"),
    ("SIGTERM, output stalled", 143, "waypost-check: terminated; no result database or report"
                                     " file was touched"),
    ("SIGTERM, error output stalled", 143, None),  # its standard error is the stalled pipe
    ("SIGTERM, refusal stalled", FAILED, None),
    ("SIGTERM, workers logging, stalled", 143, None),  # standard error is the stalled pipe too
    # Both streams one pipe, full when SIGTERM comes, its reader emptying it every 0.3 s: what was
    # queued goes out while the console takes it, and the ending's line is the last line.
    ("SIGTERM, both outputs full, read in bursts", 143, "waypost-check: terminated; {unfinished}"),
    ("SIGTERM, workers logging, read in bursts", 143, "waypost-check: terminated; "),
    # Both streams one pipe of one page, full when SIGTERM comes, with a thread's 62 KB queued, its
    # reader taking a page every 0.25 s (16 KB/s: a slow console, never one that takes nothing for
    # half a second): three seconds after the signal what is still queued is dropped, and the
    # ending's line is written after the last line begun, on a line of its own.
    ("SIGTERM, thread logging, read slowly", 143, "waypost-check: terminated; "),
])
def test_every_ending_is_one_path(packages, tmp_path, ending, status, line):
    """However the run ends (the terminal closed or Ctrl-\\ during a stalled loader trace, the
    reader of its console gone, a build without one of its modules, SIGTERM while the console is a
    pipe nobody reads): the status of what ended it, one line at most on standard error (`line`,
    or its start), no traceback, nothing the run started left running. A stalled console never
    holds the ending: what it does not take is dropped; a live one gets the ending's line."""
    report = tmp_path / "report"
    head = console = reader = None
    if "stalled" in ending or "read" in ending:
        proc, console = start_on_a_stalled_console(tmp_path, report, ending)
        if "bursts" in ending:
            reader = Reader(console, None, 0.3)
            reader.start()
        elif "slowly" in ending:
            reader = Reader(console, 4096, 0.25)
            reader.start()
    elif ending.startswith("SIG"):
        proc = start(tmp_path, report, STALL.name, LD_BIND_NOT="1")
        stalled(proc)
        os.kill(proc.pid, getattr(signal, ending))
    elif "head" in ending:
        read, write = os.pipe()
        try:
            head = subprocess.Popen(["head", "-1"], stdin=read, stdout=subprocess.PIPE, text=True)
            stderr = subprocess.STDOUT if ending.startswith("2>&1") else subprocess.PIPE
            proc = start(tmp_path, report, PKG, popen=dict(stdout=write, stderr=stderr))
        finally:
            os.close(read)
            os.close(write)
    else:
        proc = start(tmp_path, report, PKG, launcher=partial_build(tmp_path / "partial"))
    try:
        code, lines = ended(proc, 10 if ending.startswith("SIG") else 60)
        if reader is not None:
            said = reader.text()
            assert "Traceback" not in said and "Exception ignored" not in said, said
            # What fill() left there has no line end of its own.
            lines = [text.lstrip(".") for text in said.splitlines()
                     if text.lstrip(".").startswith("waypost-check:")]
            assert lines and said.splitlines()[-1].lstrip(".") == lines[-1], said[-2000:]
            if "thread" in ending:
                # The thread's lines in order, up to one cut at the deadline: not all of them.
                whole = [text.lstrip(".") for text in said.splitlines()
                         if text.lstrip(".") in THREAD_LINES]
                assert whole == THREAD_LINES[:len(whole)] and len(whole) < len(THREAD_LINES)
        assert code == status, lines
        if head is not None:
            assert len(head.communicate(timeout=30)[0].splitlines()) == 1
        if line is None:
            assert lines == []
        elif line.endswith("; "):
            assert len(lines) == 1 and lines[0].startswith(line), lines
        else:
            assert lines == [line.format(unfinished=unfinished(tmp_path))]
        assert not STALL.release_readers(), "a loader was left waiting on the FIFO"
        if console is not None and reader is None:
            said = drained(console)
            assert "Traceback" not in said and "Exception ignored" not in said, said
    finally:
        end_session(proc)
        STALL.release_readers()
        if head is not None:
            head.kill()
            head.communicate()
        if console is not None:
            os.close(console)


def console_lines(home, size=None, gap=0.01, left_non_blocking=False):
    """The status of a run of the launcher on the plain package in `home`, and its lines (the
    run's own folder and the digits of its times and stamps left out, sorted), its standard output
    and error one pipe that a Reader(size, gap) reads to its end. `left_non_blocking`: the pipe's
    open file description is non-blocking, as the parent leaves it, and full when the run starts."""
    home.mkdir()
    read, write = os.pipe()
    try:
        if left_non_blocking:
            fcntl.fcntl(write, fcntl.F_SETPIPE_SZ, 4096)
            os.set_blocking(write, False)
            fill(write)
        reader = Reader(read, size, gap)
        reader.start()
        try:
            proc = start(home, home / "report", PKG,
                         popen=dict(stdout=write, stderr=subprocess.STDOUT))
        finally:
            os.close(write)
        try:
            status, _ = ended(proc, 120)
            said = reader.text()
        finally:
            end_session(proc)
    finally:
        reader.join(60)
        os.close(read)
    assert "Traceback" not in said and "Exception ignored" not in said, said
    lines = said.lstrip(".").replace(str(home), "HOME").splitlines()
    # The log's records are on the console, in order, and the report's paths are its last lines.
    log, = (home / ".zarn" / "Waypost").glob("*.log")
    records = log.read_text().replace(str(home), "HOME").splitlines()
    assert [line for line in lines if line.startswith("[")] == records
    assert lines[-1] == "spreadsheet: HOME/report/report.xlsx", lines
    return status, sorted(re.sub("[0-9]", "0", line) for line in lines)


@pytest.mark.parametrize("size, gap", [(256, 0.02), (None, 1)], ids=["slowly", "in pauses"])
def test_a_console_left_non_blocking_gets_every_line(packages, tmp_path, size, gap):
    """Standard output and error one pipe whose open file description the parent left non-blocking
    (as some parents leave a shared terminal or pipe), full when the run starts, read slowly or in
    pauses but to its end: every line of the run is there, in order, and the run ends as with a
    reader that keeps up."""
    slow = console_lines(tmp_path / "slow", size, gap, left_non_blocking=True)
    assert slow == console_lines(tmp_path / "keeping up")


# The launcher, with SIGTERM raised the moment the finished result database has been renamed into
# place: the signal's handler runs right there, before the run goes on.
SIGNAL_AFTER_THE_RENAME = """
import os, runpy, signal, sys

rename = os.replace


def replace(src, dst, *args, **kwargs):
    rename(src, dst, *args, **kwargs)
    if os.fsdecode(src).endswith(".unfinished"):
        signal.raise_signal(signal.SIGTERM)


os.replace = replace
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.parametrize("earlier", [False, True], ids=["first run", "earlier database"])
def test_a_signal_right_after_the_rename_says_the_database_is_in_place(packages, tmp_path,
                                                                        earlier):
    """A SIGTERM that lands just after the finished database was renamed into place, before the run
    noted it: the line says what is so, the result database is complete (the earlier one kept
    beside it), never that the earlier one is as it was beside an unfinished one."""
    report = tmp_path / "report"
    folder = tmp_path / ".zarn" / "Waypost"
    database = folder / "collect_information.db"
    if earlier:
        first = start(tmp_path, report, PKG)
        out, err = first.communicate(timeout=300)
        assert first.returncode in (CLEAN, FINDINGS), err
    proc = start(tmp_path, report, PKG, wrapper=SIGNAL_AFTER_THE_RENAME)
    try:
        status, lines = ended(proc, 300)
        assert status == STATUS[signal.SIGTERM][0]
        assert lines == [f"waypost-check: terminated; the result database {database} is complete"]
        names = [p.name for p in folder.iterdir() if p.name.startswith(database.name)]
        assert database.name in names and f"{database.name}.unfinished" not in names
        assert len(names) == (2 if earlier else 1), names
    finally:
        end_session(proc)


# The launcher started as nohup, or a script's background job, starts it: with SIGHUP, SIGINT and
# SIGQUIT ignored.
IGNORING = """
import os, signal, sys

for signum in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
    signal.signal(signum, signal.SIG_IGN)
os.execv(sys.executable, [sys.executable, "-I", *sys.argv[1:]])
"""


def test_signals_ignored_from_the_start_stay_ignored(packages, tmp_path):
    """A run started with SIGHUP, SIGINT and SIGQUIT ignored is not ended by them: sent during a
    stalled loader trace, they leave the run waiting, and once the loader is let go it ends as a
    run ends, with no line of theirs."""
    proc = start(tmp_path, tmp_path / "report", STALL.name, wrapper=IGNORING, LD_BIND_NOT="1")
    try:
        stalled(proc)
        for signum in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
            os.kill(proc.pid, signum)
        time.sleep(0.5)
        assert proc.poll() is None, proc.communicate()
        assert STALL.release_readers()
        status, lines = ended(proc, 300)
        assert status in (CLEAN, FINDINGS), lines
        assert lines == []
    finally:
        end_session(proc)
        STALL.release_readers()
