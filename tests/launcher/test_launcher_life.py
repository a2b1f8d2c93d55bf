"""The result database's life across runs of the real launcher: a re-run keeps the earlier
database, an interrupted or failed run leaves it as it was, two runs on one result folder do not
mix, options that cannot do what they say stop early, one failing comparer costs only its own
findings, and folders that another account could change are refused."""
import calendar
import contextlib
import datetime
import hashlib
import importlib.machinery
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import time
import types
from pathlib import Path

import pytest

from fixtures.debs import DebInstaller
from fixtures.fifo_library import FifoLibrary
from fixtures.processes import running_in_session
from test_launcher_runs import (CLEAN, FAILED, FINDINGS, LAUNCHER, RUN_LAUNCHER_MAIN, USAGE,
                                 desktop_app, launcher_env)

PKG = "waypost-fx-life-app"
ABSENT = "waypost-fx-life-absent"
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("installs fixture packages with dpkg (needs root)")
    installer = DebInstaller(tmp_path_factory.mktemp("life-debs"))
    try:
        installer.install(desktop_app(PKG, "Life"))
        yield PKG
    finally:
        installer.purge_all()


def command(home, *args, report=None, launcher=LAUNCHER):
    return [sys.executable, str(launcher), "--report-dir", str(report or home), *args]


def launch(home, *args, report=None, env=None):
    return subprocess.run(command(home, *args, report=report), env=env or launcher_env(home),
                          cwd=home, capture_output=True, text=True, timeout=600)


def check(home, *args, **kw):
    """A first phase of the fixture package alone."""
    return launch(home, "--no-third-party", "--package", PKG, *args, **kw)


def result(home):
    return Path(home) / ".zarn" / "Waypost"


def database(home):
    return result(home) / "collect_information.db"


def fingerprint(path):
    st = os.stat(path)
    return st.st_ino, hashlib.sha256(Path(path).read_bytes()).hexdigest()


def tables(path):
    with sqlite3.connect(path) as con:
        return {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}


def one_line(stderr):
    """The launcher's own lines on standard error: no traceback."""
    assert "Traceback" not in stderr, stderr
    return [line for line in stderr.splitlines() if line.startswith("waypost-check:")]


def test_a_rerun_keeps_the_earlier_database(installed, tmp_path):
    first = check(tmp_path)
    assert first.returncode == 0, first.stderr
    earlier = fingerprint(database(tmp_path))
    again = check(tmp_path)
    assert again.returncode == 0, again.stderr
    kept = [line.split(" kept as ", 1)[1] for line in again.stdout.splitlines()
            if line.startswith("earlier result database kept as ")]
    assert len(kept) == 1 and Path(kept[0]).parent == result(tmp_path)
    assert fingerprint(kept[0]) == earlier
    assert fingerprint(database(tmp_path))[0] != earlier[0]
    assert "DEBINFO" in tables(database(tmp_path)) and "DBUSINFO" in tables(database(tmp_path))
    assert not list(result(tmp_path).glob("*.unfinished*"))
    # The report's paths stay the last lines.
    assert again.stdout.splitlines()[-2].startswith("report: ")
    after = launch(tmp_path, "--after-upgrade")
    assert after.returncode == 0, after.stderr
    assert "1 package(s) recorded by the earlier check" in after.stdout


def wait_for(path, proc, seconds=120):
    deadline = time.monotonic() + seconds
    while not path.exists():
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, f"{path} never appeared"
        time.sleep(0.05)


def test_ctrl_c_during_a_rerun_leaves_the_earlier_database(installed, tmp_path):
    assert check(tmp_path).returncode == 0
    earlier = fingerprint(database(tmp_path))
    proc = subprocess.Popen(command(tmp_path, "--no-third-party", "--package", PKG),
                            env=launcher_env(tmp_path), cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    wait_for(result(tmp_path) / "collect_information.db.unfinished", proc)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=300)
    assert proc.returncode == 130, err
    lines = one_line(err)
    assert len(lines) == 1 and lines[0].startswith("waypost-check: interrupted;")
    assert f"the earlier result database {database(tmp_path)} is as it was" in lines[0]
    assert fingerprint(database(tmp_path)) == earlier


STALL = FifoLibrary("waypost-fx-life-fifo")


@pytest.fixture(scope="module")
def stalling(tmp_path_factory):
    """A package whose program's run path leads the loader to a FIFO (made by its postinst)."""
    yield from STALL.for_module(tmp_path_factory)


@pytest.mark.parametrize("signum, status, word", [
    (signal.SIGINT, 130, "interrupted"),
    (signal.SIGTERM, 143, "terminated"),
], ids=["Ctrl-C", "SIGTERM"])
def test_a_signal_ends_a_run_stalled_in_a_loader_trace(stalling, tmp_path, signum, status, word):
    """The loader traces every file (LD_BIND_NOT) and waits on the FIFO: Ctrl-C or SIGTERM to the
    launcher ends the run at once, in one line with its own status, and the loader with it."""
    proc = subprocess.Popen(command(tmp_path, "--no-third-party", "--package", stalling.name),
                            env=launcher_env(tmp_path, LD_BIND_NOT="1"), cwd=tmp_path,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        while stalling.tracing_loader(running_in_session(proc.pid)) is None:
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "the loader trace never started"
            time.sleep(0.05)
        time.sleep(0.5)  # the loader is waiting on the FIFO by now
        proc.send_signal(signum)
        start = time.monotonic()
        out, err = proc.communicate(timeout=25)
        assert time.monotonic() - start < 10, "the run waited for the loader's time limit"
        assert proc.returncode == status, err
        lines = one_line(err)
        assert len(lines) == 1 and lines[0].startswith(f"waypost-check: {word};"), lines
        assert running_in_session(proc.pid) == []
        assert not stalling.release_readers(), "a loader was left waiting on the FIFO"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        stalling.release_readers()


TRACED_ONCE = FifoLibrary("waypost-fx-life-trace-once")


@pytest.fixture(scope="module")
def stalling_once(tmp_path_factory):
    """The same, under a name of its own: a run of this test must be the only one on its FIFO."""
    yield from TRACED_ONCE.for_module(tmp_path_factory)


def test_a_stalled_loader_trace_costs_its_limit_once_per_run(stalling_once, tmp_path):
    """The loader traces every file (LD_BIND_NOT) and waits on the FIFO: the ELF pass meets the
    time limit, and every later caller of the trace in the run (the D-Bus list collector's direct
    libraries, the comparers) takes that answer, so the limit is paid and logged once. Paid is
    counted, not timed: every trace of the program waits on the FIFO for the whole limit, so each
    loader ever seen waiting is the limit paid once more, however slow the machine is."""
    out, err = tmp_path / "out", tmp_path / "err"
    with out.open("w") as stdout, err.open("w") as stderr:
        proc = subprocess.Popen(command(tmp_path, "--no-third-party", "--package", stalling_once.name),
                                env=launcher_env(tmp_path, LD_BIND_NOT="1"), cwd=tmp_path,
                                stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                start_new_session=True)
    waiting = set()  # (pid, start time) of each loader seen tracing the program
    try:
        deadline = time.monotonic() + 300
        while proc.poll() is None:
            assert time.monotonic() < deadline, "the run did not end"
            loader = stalling_once.tracing_loader(running_in_session(proc.pid))
            if loader is not None:
                with contextlib.suppress(OSError):
                    waiting.add((loader, Path(f"/proc/{loader}/stat").read_text()
                                .rsplit(")", 1)[1].split()[19]))
            time.sleep(0.1)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        stalling_once.release_readers()
    assert not stalling_once.release_readers(), "a loader was left waiting on the FIFO"
    assert proc.returncode in (CLEAN, FINDINGS), err.read_text()
    assert one_line(err.read_text()) == []
    assert len(waiting) == 1, f"the loader trace waited {len(waiting)} times"
    log = next(line.split(": ", 1)[1] for line in out.read_text().splitlines()
               if line.startswith("log file: "))
    ran_past = [line for line in Path(log).read_text().splitlines() if "ran past" in line]
    assert len(ran_past) == 1, ran_past
    assert ran_past[0].endswith(f"ldd: {stalling_once.app}: the loader trace ran past 30 seconds"
                                " and was ended"), ran_past


def test_two_runs_at_once(installed, tmp_path):
    first = subprocess.Popen(command(tmp_path, "--no-third-party", "--package", PKG),
                             env=launcher_env(tmp_path), cwd=tmp_path, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    wait_for(result(tmp_path) / "collect_information.db.unfinished", first)
    second = check(tmp_path)
    out, err = first.communicate(timeout=600)
    assert first.returncode == 0, err
    assert second.returncode == FAILED
    lines = one_line(second.stderr)
    assert len(lines) == 1 and f"another check is running on {result(tmp_path)}" in lines[0]
    assert f"process {first.pid} " in lines[0]
    with sqlite3.connect(database(tmp_path)) as con:
        assert con.execute("SELECT count(*) FROM DEBINFO").fetchone()[0] == 1


def test_a_lock_file_of_another_account_is_refused(installed, tmp_path):
    """The run lock is never taken on a file that someone else can open (and so hold)."""
    result(tmp_path).mkdir(parents=True, mode=0o700)
    lock = result(tmp_path) / ".waypost-check.lock"
    lock.touch(mode=0o600)
    os.chown(lock, 65534, 65534)
    run = check(tmp_path)
    assert run.returncode == FAILED
    lines = one_line(run.stderr)
    assert len(lines) == 1 and "refused: the lock file" in lines[0]
    assert not database(tmp_path).exists()


def test_a_full_report_folder(installed, tmp_path):
    """A report folder on a small tmpfs that fills up between two runs: the second run says so in
    one line, the earlier report files stay whole, and its own finished database is in place (the
    earlier one kept beside it)."""
    home, report, out = tmp_path / "home", tmp_path / "report", tmp_path / "out"
    for d in (home, report, out):
        d.mkdir()
    env = launcher_env(home)
    script = f"""
        set -u
        mount -t tmpfs -o size=512k,mode=0755 waypost-report "$R"
        "$@" >"$O/1.out" 2>"$O/1.err"; echo $? >"$O/1.rc"
        cp -a "$R"/. "$O/before"
        dd if=/dev/zero of="$R/filler" bs=4k 2>/dev/null
        "$@" >"$O/2.out" 2>"$O/2.err"; echo $? >"$O/2.rc"
        rm -f "$R/filler"
        cp -a "$R"/. "$O/after"
    """
    env.update(R=str(report), O=str(out))
    subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                    *command(home, "--no-third-party", "--package", PKG, report=report)],
                   env=env, cwd=home, check=True, timeout=900)
    assert (out / "1.rc").read_text().strip() == "0", (out / "1.err").read_text()
    assert (out / "2.rc").read_text().strip() == str(FAILED)
    lines = one_line((out / "2.err").read_text())
    assert len(lines) == 1 and "No space left on device" in lines[0], lines
    assert f"the result database {database(home)} is complete" in lines[0]
    assert "DBUSINFO" in tables(database(home))
    assert len(list(result(home).glob("collect_information.db.2*"))) == 1
    assert not list(result(home).glob("*.unfinished*"))
    for name in ("report", "report.html", "report.xlsx"):
        assert (out / "after" / name).read_bytes() == (out / "before" / name).read_bytes()
    assert sorted(p.name for p in (out / "after").iterdir()) == \
        sorted(p.name for p in (out / "before").iterdir())


def a_workbook_with_a_chart_sheet_in_front():
    """An earlier run's workbook after an office program put a chart on a sheet of its own, in
    front and active."""
    import io
    from openpyxl import Workbook
    from openpyxl.chart import BarChart, Reference

    book = Workbook()
    book.active.append(["应用名称", "兼容风险", "风险详情"])
    book.active.append(["earlier", "r", "d"])
    chart = BarChart()
    chart.add_data(Reference(book.active, min_col=1, min_row=1, max_row=2))
    book.create_chartsheet("Chart", 0).add_chart(chart)
    book.active = 0
    data = io.BytesIO()
    book.save(data)
    return data.getvalue()


@pytest.mark.parametrize("content, said, earlier", [
    (lambda: b"not a zip\n", "cannot be read as a workbook (BadZipFile: File is not a zip file);"
     " it is kept as {report}/report.damaged.xlsx and the spreadsheet is started anew", 0),
    (a_workbook_with_a_chart_sheet_in_front, None, 1),
], ids=["damaged", "chart-sheet-in-front"])
def test_an_odd_spreadsheet_does_not_fail_the_run(content, said, earlier, installed, tmp_path):
    """A report.xlsx that is no workbook (saved over, cut short) is named in one line and kept
    beside the new one; one with a chart sheet in front takes the rows in its worksheet. The run's
    status is that of its findings, not a failed check."""
    home, report = tmp_path / "home", tmp_path / "report"
    home.mkdir()
    report.mkdir(mode=0o755)
    content = content()
    (report / "report.xlsx").write_bytes(content)
    run = check(home, report=report)
    assert run.returncode == 0, run.stderr
    assert one_line(run.stderr) == []
    reported = [line for line in run.stderr.splitlines() if line.startswith("report: ")]
    if said:
        assert reported == [f"report: {report}/report.xlsx " + said.format(report=report)]
        assert (report / "report.damaged.xlsx").read_bytes() == content
    else:
        assert reported == [] and not (report / "report.damaged.xlsx").exists()
    from openpyxl import load_workbook
    rows = list(load_workbook(report / "report.xlsx")["Sheet"].iter_rows(values_only=True))
    assert rows[0][0] == "应用名称" and len(rows) > 1 + earlier
    assert (rows[1][0] == "earlier") == bool(earlier)  # the earlier run's row stays, first
    assert run.stdout.splitlines()[-1] == f"spreadsheet: {report}/report.xlsx"


def test_unset_home_for_another_account(tmp_path, staged):
    """Without HOME the result folder is the account's home from the password database, which
    nobody's (/nonexistent) cannot be made: one line, nothing else."""
    env = {k: v for k, v in launcher_env(tmp_path).items() if k != "HOME"}
    report = Path(tempfile.mkdtemp(prefix="waypost-life-report-"))
    try:
        os.chown(report, 65534, 65534)
        run = subprocess.run(NOBODY + command(tmp_path, "--no-third-party", "--package", PKG,
                                              report=report, launcher=staged.launcher),
                             env=env, cwd="/", capture_output=True, text=True, timeout=300)
        assert run.returncode == FAILED
        lines = one_line(run.stderr)
        assert lines == ["waypost-check: refused: HOME is not set, and this account's home folder"
                         " /nonexistent: No such file or directory; nothing was written"]
        assert os.listdir(report) == []
    finally:
        os.rmdir(report)


@pytest.mark.parametrize("args, status, says", [
    (["--repair"], 2, "--repair goes with --after-upgrade"),
    (["--no-third-party", "--package", ABSENT], FAILED, "nothing to check"),
    (["--no-third-party", "--package", PKG, "--target-source", "{tmp}/typo.list"], FAILED,
     "--target-source: no readable source list {tmp}/typo.list"),
    (["--no-third-party", "--package", PKG, "--target-source", "no-such-release"], FAILED,
     "no-such-release.list"),
    (["--after-upgrade"], FAILED, "no result database of an earlier check"),
], ids=["repair-alone", "only-absent", "missing-list", "missing-name", "no-earlier-database"])
def test_options_that_cannot_do_what_they_say(args, status, says, installed, tmp_path):
    """Each is refused in one line, and the refused run leaves no file or folder behind."""
    args = [a.format(tmp=tmp_path) for a in args]
    run = launch(tmp_path, *args)
    assert run.returncode == status, run.stderr
    assert says.format(tmp=tmp_path) in run.stderr
    assert "Traceback" not in run.stderr
    assert sorted(os.listdir(tmp_path)) == [], os.listdir(tmp_path)
    if ABSENT in args:
        assert f"not installed, not checked: {ABSENT}" in run.stdout


@pytest.mark.parametrize("closed, args, status", [
    ("2>&-", [], CLEAN),
    (">&-", [], CLEAN),
    ("<&- >&- 2>&-", [], CLEAN),
    ("2>&-", ["--bogus"], USAGE),
], ids=["no-stderr", "no-stdout", "none", "usage-error-no-stderr"])
def test_a_missing_standard_stream_is_as_dev_null(closed, args, status, installed, tmp_path):
    """A run started without a standard stream (its descriptor closed, as a service manager or a
    cron wrapper may start it) runs as one with that stream on /dev/null: its own status, the
    result database and the report written, the other stream's lines as usual."""
    run = subprocess.run(["sh", "-c", f'exec "$@" {closed}', "sh",
                          *command(tmp_path, "--no-third-party", "--package", PKG, *args)],
                         env=launcher_env(tmp_path), cwd=tmp_path, capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == status, run.stdout + run.stderr
    assert "Traceback" not in run.stderr and "Exception ignored" not in run.stderr, run.stderr
    if status == USAGE:
        assert os.listdir(tmp_path) == []
        return
    assert one_line(run.stderr) == []
    assert "DBUSINFO" in tables(database(tmp_path))
    assert {"report", "report.html", "report.xlsx"} <= set(os.listdir(tmp_path))
    if ">&-" not in closed:
        assert run.stdout.splitlines()[-1] == f"spreadsheet: {tmp_path}/report.xlsx"


# The launcher with argparse printing as it does from Python 3.12 on, which drops a failed write.
NEWER_ARGPARSE = """
import argparse, sys


def _print_message(self, message, file=None):
    if message:
        file = file or sys.stderr
        try:
            file.write(message)
        except (AttributeError, OSError):
            pass


argparse.ArgumentParser._print_message = _print_message
""" + RUN_LAUNCHER_MAIN
UNTOUCHED = "no result database or report file was touched"


@pytest.mark.parametrize("console, args, wrapper, status, says", [
    ("2>/dev/full", ["--bogus"], None, USAGE, None),
    (">/dev/full", [], None, FAILED, f"cannot write to standard output: No space left on device;"
                                     f" {UNTOUCHED}"),
    ("1</etc/hostname", [], None, FAILED, f"cannot write to standard output: Bad file descriptor;"
                                          f" {UNTOUCHED}"),
    ("2>/dev/full", [], None, FAILED, None),  # the log's records cannot be written there
    (">/dev/full", ["--help"], NEWER_ARGPARSE, FAILED,
     "cannot write to standard output: No space left on device; nothing was written"),
], ids=["usage-error-stderr-full", "stdout-full", "stdout-read-only", "stderr-full", "help-full"])
def test_a_console_that_fails_is_named(console, args, wrapper, status, says, installed, tmp_path):
    """A console write that fails other than by a reader gone (a full disk, a descriptor open only
    for reading), the help's included, whatever argparse does with it: a usage error keeps its
    status; a run ends as failed, in one line that names the standard stream that failed, never as
    if its lines had been written."""
    launch = command(tmp_path, "--no-third-party", "--package", PKG, *args)
    if wrapper is not None:
        launch[1:1] = ["-c", wrapper]
    run = subprocess.run(["sh", "-c", f'exec "$@" {console}', "sh", *launch],
                         env=launcher_env(tmp_path), cwd=tmp_path, capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == status, run.stdout + run.stderr
    assert "Traceback" not in run.stderr and "Exception ignored" not in run.stderr, run.stderr
    if says is not None:
        assert one_line(run.stderr) == [f"waypost-check: {says}"]


def test_a_refused_run_leaves_an_earlier_result_folder_as_it_found_it(installed, tmp_path):
    assert check(tmp_path).returncode == 0
    before = sorted(os.listdir(result(tmp_path)))
    (result(tmp_path) / "config.yaml").unlink()
    time.sleep(1.1)  # a log of this run would have a name of its own
    run = launch(tmp_path, "--no-third-party", "--package", ABSENT)
    assert run.returncode == FAILED
    assert sorted(os.listdir(result(tmp_path))) == [n for n in before if n != "config.yaml"]


def test_an_absent_package_beside_an_installed_one_is_named(installed, tmp_path):
    run = check(tmp_path, "--package", ABSENT)
    assert run.returncode == 0, run.stderr
    assert f"not installed, not checked: {ABSENT}\n" in run.stdout
    assert "1 package(s) to check:" in run.stdout


# The launcher run with one step of one class replaced by a step that raises.
PATCHED_STEP = """
import importlib.machinery, sys, types
import Waypost.{module} as patched

class Broken(patched.{cls}):
    def {method}(self, *args, **kwargs):
{body}

patched.{cls} = Broken
""" + RUN_LAUNCHER_MAIN


def patched_check(tmp_path, module, cls, method, body):
    script = PATCHED_STEP.format(module=module, cls=cls, method=method,
                                 body=textwrap.indent(textwrap.dedent(body), " " * 8))
    return subprocess.run([sys.executable, "-c", script, str(LAUNCHER), "--report-dir",
                           str(tmp_path), "--no-third-party", "--package", PKG],
                          env=launcher_env(tmp_path), cwd=tmp_path, capture_output=True,
                          text=True, timeout=600)


def test_a_failing_comparer_costs_only_its_own_findings(installed, tmp_path):
    run = patched_check(tmp_path, "linkage_verdict", "DlopenCompare", "compare_info",
                        'raise RuntimeError("the dlopen comparer broke")')
    assert run.returncode == FAILED
    assert one_line(run.stderr) == [
        "waypost-check: DlopenCompare failed: RuntimeError: the dlopen comparer broke"]
    assert "SelfIncludeCompare: 0 finding(s)" in run.stdout
    assert "DlopenCompare:" not in run.stdout
    assert (tmp_path / "report.html").exists() and (tmp_path / "report.xlsx").exists()
    assert run.stdout.splitlines()[-1].startswith("spreadsheet: ")
    # The collected facts are complete: the database is put in place all the same.
    assert "QTINFO" in tables(database(tmp_path))


# A Ctrl-C that lands while an extension module initialises, or inside a native call, comes
# back wrapped in another error.
WRAPPED_INTERRUPT = """
try:
    raise KeyboardInterrupt
except KeyboardInterrupt as interrupt:
    raise ImportError("initialization failed") from interrupt
"""


@pytest.mark.parametrize("module, cls, method", [
    ("content_scan", "DesktopInfo", "run"),                 # a collector
    ("linkage_verdict", "DlopenCompare", "compare_info"),   # a comparer
])
def test_a_wrapped_ctrl_c_is_an_interrupt(module, cls, method, installed, tmp_path):
    assert check(tmp_path).returncode == 0
    earlier = fingerprint(database(tmp_path))
    run = patched_check(tmp_path, module, cls, method, WRAPPED_INTERRUPT)
    assert run.returncode == 130, run.stderr
    lines = one_line(run.stderr)
    assert len(lines) == 1 and lines[0].startswith("waypost-check: interrupted;"), lines
    assert f"the earlier result database {database(tmp_path)} is as it was" in lines[0]
    assert fingerprint(database(tmp_path)) == earlier


def test_after_upgrade_on_an_unfinished_database(installed, tmp_path):
    assert check(tmp_path).returncode == 0
    with sqlite3.connect(database(tmp_path)) as con:
        con.execute("DROP TABLE QTINFO")
        con.execute("DROP TABLE SYSINFO")
    run = launch(tmp_path, "--after-upgrade")
    assert run.returncode == FAILED
    lines = one_line(run.stderr)
    assert lines[0] == ("waypost-check: the result database lacks QTINFO, SYSINFO: the check"
                        " before the upgrade did not finish")
    assert any(line.startswith("waypost-check: BaseLibCompare failed: ") for line in lines)
    assert any(line.startswith("waypost-check: QtInDebCompare failed: ") and "QTINFO" in line
               for line in lines)
    assert "DiffLddCompare: 0 finding(s)" in run.stdout
    assert "ConfFileCompare: 0 finding(s)" in run.stdout
    assert run.stdout.splitlines()[-1].startswith("spreadsheet: ")


def foreign(path):
    os.chown(path, 65534, 65534)


def open_to_all(path):
    os.chmod(path, 0o777)


def a_link(path):
    """The folder moved aside and a link of ours put at its name."""
    os.rename(path, f"{path}.real")
    os.symlink(f"{path}.real", path)


@pytest.mark.parametrize("which", ["result", "report"])
@pytest.mark.parametrize("spoil, says", [(foreign, "belongs to another account"),
                                         (open_to_all, "can be written by others"),
                                         (a_link, "is a link")])
def test_folders_another_account_could_change_are_refused(which, spoil, says, installed, tmp_path):
    home, report = tmp_path / "home", tmp_path / "report"
    home.mkdir()
    report.mkdir()
    result(home).mkdir(parents=True, mode=0o700)
    folder = result(home) if which == "result" else report
    spoil(folder)
    run = check(home, report=report)
    assert run.returncode == FAILED
    lines = one_line(run.stderr)
    assert len(lines) == 1 and f"refused: the {which} folder {folder}" in lines[0]
    assert says in lines[0]
    assert os.listdir(result(home)) == [] and os.listdir(report) == []


@pytest.mark.parametrize("body, status, total", [
    ("return super().compare_info(*args, **kwargs)", CLEAN, 0),
    ("super().compare_info(*args, **kwargs)\nself.status.append(('App ( app )', 'r', 'd'))",
     FINDINGS, 1),
    ("raise RuntimeError('the dlopen comparer broke')", FAILED, 0),
    ("self.status.append(('App ( app )', 'r', 'd'))\nraise RuntimeError('and then broke')", FAILED,
     0),  # a comparer that failed loses its findings
], ids=["nothing-found", "a-finding", "a-failure", "a-finding-and-a-failure"])
def test_exit_status(body, status, total, installed, tmp_path):
    """What a fleet script acts on: the pre-upgrade ldd counts alone are no finding (the console's
    total does not count them either, though they stay listed under their comparer), a check that
    did not finish says so over its findings."""
    run = patched_check(tmp_path, "linkage_verdict", "DlopenCompare", "compare_info", body)
    assert run.returncode == status, run.stderr
    assert f"{total} finding(s)" in run.stdout.splitlines()
    assert "DiffPreupgradeCompare counts: 1 finding(s)" in run.stdout
    assert run.stdout.splitlines()[-1].startswith("spreadsheet: ")


def test_console_order_through_a_pipe(installed, tmp_path):
    """Standard output and standard error into one pipe keep the order a terminal shows."""
    env = {k: v for k, v in launcher_env(tmp_path).items() if k != "PYTHONUNBUFFERED"}
    run = subprocess.run(command(tmp_path, "--no-third-party", "--package", PKG), env=env,
                         cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, timeout=600)
    assert run.returncode == CLEAN, run.stdout
    lines = run.stdout.splitlines()

    def first(text):
        return next(i for i, line in enumerate(lines) if text in line)

    # The package list is printed before the ELF collection logs its steps; the findings are
    # printed after the comparers have logged theirs.
    assert first("package(s) to check:") < first("开始收集ELF信息") < first("recorded: ")
    assert first("recorded: ") < first("finding(s)")
    assert lines[-1].startswith("spreadsheet: ")


def test_earlier_databases_are_stamped_with_their_own_run_and_the_newest_three_kept(installed,
                                                                                   tmp_path):
    assert check(tmp_path).returncode == 0
    folder = result(tmp_path)
    finished = time.mktime((2026, 3, 4, 5, 6, 7, 0, 0, -1))
    os.utime(database(tmp_path), (finished, finished))
    older = ["collect_information.db.20250101-000000", "collect_information.db.20250102-000000.1",
             "collect_information.db.20250103-000000", "collect_information.db.20250104-000000"]
    for day, name in enumerate(older, 1):
        (folder / name).write_bytes(database(tmp_path).read_bytes())
        stamp = time.mktime((2025, 1, day, 0, 0, 0, 0, 0, -1))
        os.utime(folder / name, (stamp, stamp))
    (folder / (older[0] + "-journal")).write_bytes(b"")
    run = check(tmp_path)
    assert run.returncode == 0, run.stderr
    kept = "collect_information.db." + time.strftime("%Y%m%d-%H%M%S", time.localtime(finished)) \
        + "-1"
    assert f"earlier result database kept as {folder / kept}\n" in run.stdout
    removed = [str(folder / name) for name in older[:2]]
    assert f"earlier result databases removed (the newest 3 are kept): {' '.join(removed)}\n" \
        in run.stdout
    assert sorted(p.name for p in folder.glob("collect_information.db*")) == \
        ["collect_information.db", *older[2:], kept]


def utc(*fields):
    return calendar.timegm((*fields, 0, 0, 0))


@pytest.mark.parametrize("named_in, zone, earlier, previous", [
    # Three runs under UTC, then one under a zone behind it: the previous database's stamp reads
    # the day before the copies of the earlier runs.
    ("UTC", "America/Los_Angeles", [utc(2026, 12, 15, 7, 11, 18), utc(2026, 12, 15, 7, 11, 24),
                             utc(2026, 12, 15, 7, 11, 31)], utc(2026, 12, 15, 7, 11, 39)),
    # The hour repeated when summer time ends: 02:20, 02:40 and 02:50 summer time, then 02:10
    # winter time, an hour later on the clock that counts.
    ("Europe/Berlin", "Europe/Berlin", [utc(2026, 10, 25, 0, 20, 0), utc(2026, 10, 25, 0, 40, 0),
                       utc(2026, 10, 25, 0, 50, 0)], utc(2026, 10, 25, 1, 10, 0)),
], ids=["another-zone", "summer-time-ends"])
def test_the_newest_databases_are_kept_by_when_they_finished_not_by_their_local_stamp(
        named_in, zone, earlier, previous, installed, tmp_path):
    """Kept databases are ordered by their runs' finish times: a copy stamped in another zone, or in
    the repeated hour, is not taken for the oldest and removed."""
    from zoneinfo import ZoneInfo

    def stamp(when, zone=zone):
        return datetime.datetime.fromtimestamp(when, ZoneInfo(zone)).strftime("%Y%m%d-%H%M%S")

    assert check(tmp_path).returncode == 0
    folder = result(tmp_path)
    names = ["collect_information.db." + stamp(when, named_in) for when in earlier]
    for name, when in zip(names, earlier):
        (folder / name).write_bytes(database(tmp_path).read_bytes())
        os.utime(folder / name, (when, when))
    os.utime(database(tmp_path), (previous, previous))
    assert "collect_information.db." + stamp(previous) < min(names)  # the text alone misleads

    run = check(tmp_path, env=launcher_env(tmp_path, TZ=zone))
    assert run.returncode == 0, run.stderr
    kept = "collect_information.db." + stamp(previous) + "-1"
    assert f"earlier result database kept as {folder / kept}\n" in run.stdout
    assert f"earlier result databases removed (the newest 3 are kept): {folder / names[0]}\n" \
        in run.stdout
    assert sorted(p.name for p in folder.glob("collect_information.db*")) == \
        sorted(["collect_information.db", *names[1:], kept])


@pytest.mark.parametrize("ahead", [86400, 0], ids=["clock-stepped-back", "restored-times"])
def test_the_copy_a_run_keeps_stays_when_earlier_copies_carry_later_times(ahead, installed,
                                                                          tmp_path):
    """Earlier copies whose times are ahead of the clock (it was stepped back a day), or all
    alike (restored without their times): each run's copy stays and the runs' copies go in the
    order they were kept, the earlier copies first, oldest first."""
    assert check(tmp_path).returncode == 0
    folder = result(tmp_path)
    now = time.time()
    earlier = ["collect_information.db.20991231-235950", "collect_information.db.20991231-235955",
               "collect_information.db.20991231-235959.1"]
    for n, name in enumerate(earlier):
        (folder / name).write_bytes(database(tmp_path).read_bytes())
        when = now + ahead + n if ahead else now
        os.utime(folder / name, (when, when))
    kept = []
    for n in range(1, 5):
        finished = database(tmp_path).stat().st_mtime
        run = check(tmp_path)
        assert run.returncode == 0, run.stderr
        kept.append("collect_information.db." + time.strftime("%Y%m%d-%H%M%S",
                                                               time.localtime(finished)) + f"-{n}")
        assert f"earlier result database kept as {folder / kept[-1]}\n" in run.stdout
        gone = (earlier + kept)[n - 1]
        assert f"earlier result databases removed (the newest 3 are kept): {folder / gone}\n" \
            in run.stdout
        assert sorted(p.name for p in folder.glob("collect_information.db.2*")) == \
            sorted((earlier + kept)[n:])


def kept_as(run):
    """The copy a run says it kept the earlier database as, or None."""
    said = [line.split(" kept as ", 1)[1] for line in run.stdout.splitlines()
            if line.startswith("earlier result database kept as ")]
    assert len(said) <= 1, run.stdout
    return Path(said[0]) if said else None


def copies(folder):
    return sorted(p.name for p in folder.glob("collect_information.db.2*"))


# The launcher run with a stop between keeping the earlier database and putting the new one in
# place, as a signal there leaves it.
STOPPED_BEFORE_RENAME = """
import importlib.machinery, os, sys, types

replace = os.replace

def stopped(src, dst, *args, **kwargs):
    if os.fspath(src).endswith("collect_information.db.unfinished"):
        raise KeyboardInterrupt
    return replace(src, dst, *args, **kwargs)

os.replace = stopped
""" + RUN_LAUNCHER_MAIN


def test_a_database_kept_by_a_stopped_run_is_not_kept_twice(installed, tmp_path):
    """Runs A to D, E stopped after keeping D, then F: F takes E's name as D's copy, and the three
    distinct databases B, C, D stay (B's is not removed to make room for a second name of D)."""
    folder = result(tmp_path)
    databases = []
    for _ in range(4):
        run = check(tmp_path)
        assert run.returncode == 0, run.stderr
        databases.append(fingerprint(database(tmp_path)))
    first = copies(folder)[0]
    stopped = subprocess.run([sys.executable, "-c", STOPPED_BEFORE_RENAME, str(LAUNCHER),
                              "--report-dir", str(tmp_path), "--no-third-party", "--package", PKG],
                             env=launcher_env(tmp_path), cwd=tmp_path, capture_output=True,
                             text=True, timeout=600)
    assert stopped.returncode == 130, stopped.stderr
    assert [name.rsplit("-", 1)[1] for name in copies(folder)] == ["1", "2", "3", "4"]
    second = folder / copies(folder)[-1]
    assert fingerprint(second) == fingerprint(database(tmp_path)) == databases[3]

    run = check(tmp_path)
    assert run.returncode == 0, run.stderr
    assert kept_as(run) == second
    assert f"earlier result databases removed (the newest 3 are kept): {folder / first}\n" \
        in run.stdout
    assert [name.rsplit("-", 1)[1] for name in copies(folder)] == ["2", "3", "4"]
    assert [fingerprint(folder / name) for name in copies(folder)] == databases[1:]


@pytest.mark.parametrize("planted", [
    "collect_information.db.20200101-000000-" + "9" * 216,  # one more is too long a file name
    "collect_information.db.20200101-000000-\u0663",        # an Arabic-Indic three
], ids=["long-number", "arabic-indic-digit"])
def test_a_name_with_no_copy_number_of_ours_is_left_alone(planted, installed, tmp_path):
    """A name like a copy's whose number is too long or not ASCII digits is no copy: the next
    copy is numbered 1, and the name stays as it was."""
    assert check(tmp_path).returncode == 0
    folder = result(tmp_path)
    (folder / planted).write_bytes(b"not ours")
    for n in (1, 2):
        run = check(tmp_path)
        assert run.returncode == 0, run.stderr
        assert kept_as(run).name.endswith(f"-{n}"), run.stdout
    assert (folder / planted).read_bytes() == b"not ours"


def test_with_no_free_name_for_its_copy_the_earlier_database_stays(installed, tmp_path):
    """Every name a copy could take is taken: the run says so in one line, ends with status 3,
    and leaves the earlier database in place and its own unfinished one beside it."""
    assert check(tmp_path).returncode == 0
    folder = result(tmp_path)
    finished = time.mktime((2026, 3, 4, 5, 6, 7, 0, 0, -1))
    os.utime(database(tmp_path), (finished, finished))
    stamp = time.strftime("%Y%m%d-%H%M%S", time.localtime(finished))
    for n in range(1, 1001):
        (folder / f"collect_information.db.{stamp}-{n}").mkdir()
    earlier = fingerprint(database(tmp_path))
    run = check(tmp_path)
    assert run.returncode == FAILED, run.stderr
    assert " kept as " not in run.stdout
    unfinished = folder / "collect_information.db.unfinished"
    assert one_line(run.stderr) == [
        "waypost-check: the earlier result database cannot be kept: every name for its copy is"
        f" taken ({database(tmp_path)}.{stamp}-1 to -1000); the earlier result database"
        f" {database(tmp_path)} is as it was (this run's unfinished one: {unfinished}); the"
        " report files are whole"]
    assert fingerprint(database(tmp_path)) == earlier
    assert "DEBINFO" in tables(unfinished)
    assert copies(folder) == sorted(f"collect_information.db.{stamp}-{n}" for n in range(1, 1001))


@pytest.fixture(scope="module")
def folders():
    """The launcher's folders and databases, for the cases no run reaches: its module, found beside
    the launcher as the launcher finds it."""
    loader = importlib.machinery.SourceFileLoader("check_folders",
                                                  str(LAUNCHER.parent / "check_folders.py"))
    module = types.ModuleType(loader.name)
    module.__file__ = loader.path
    # The checkout gets no bytecode of ours, as the launcher itself writes none there.
    sys.path.insert(0, str(LAUNCHER.parent))  # for the endings module it imports
    writes, sys.dont_write_bytecode = sys.dont_write_bytecode, True
    try:
        loader.exec_module(module)
    finally:
        sys.dont_write_bytecode = writes
        sys.path.remove(str(LAUNCHER.parent))
    return module


def test_only_ascii_digits_of_a_sane_length_make_a_copy(folders, tmp_path):
    """Names like a copy's with other digits or too long a number are no copies."""
    db = tmp_path / "collect_information.db"
    db.write_bytes(b"current")
    names = ["collect_information.db.20200101-000000-" + "9" * 216,
             "collect_information.db.20200101-000000-1234567890",
             "collect_information.db.20200101-000000-\u0663",
             "collect_information.db.20200101-000000-\uff13",
             "collect_information.db.20200101-000000.\u0663",
             "collect_information.db.\u0662\u0660\u0662\u0660\u0660\u0661\u0660\u0661-000000",
             "collect_information.db.20200101-\u0660\u0660\u0660\u0660\u0660\u0660"]
    for name in names:
        (tmp_path / name).write_bytes(b"not ours")
    ours = tmp_path / "collect_information.db.20200101-000000-999999999"
    ours.write_bytes(b"a copy")
    assert [tuple(copy[:2]) for copy in folders.kept_databases(str(db))] == \
        [(999999999, str(ours))]


def test_rotation_counts_databases_not_names(folders, tmp_path):
    """A with a second, older name and a journal, B, C, and D under two names (left so by
    earlier versions): A goes with all its names, B, C and D stay."""
    db = tmp_path / "collect_information.db"
    db.write_bytes(b"current")
    for n, run in enumerate("ABC", 1):
        (tmp_path / f"collect_information.db.20200101-00000{n}-{n}").write_bytes(run.encode())
    os.link(tmp_path / "collect_information.db.20200101-000001-1",
            tmp_path / "collect_information.db.20200101-000001")
    (tmp_path / "collect_information.db.20200101-000001-1-journal").write_bytes(b"")
    (tmp_path / "collect_information.db.20200101-000004-4").write_bytes(b"D")
    os.link(tmp_path / "collect_information.db.20200101-000004-4",
            tmp_path / "collect_information.db.20200101-000004-5")
    removed = folders.remove_old_databases(str(db))
    assert sorted(removed) == [str(tmp_path / "collect_information.db.20200101-000001"),
                               str(tmp_path / "collect_information.db.20200101-000001-1")]
    assert sorted(os.listdir(tmp_path)) == [
        "collect_information.db", "collect_information.db.20200101-000002-2",
        "collect_information.db.20200101-000003-3", "collect_information.db.20200101-000004-4",
        "collect_information.db.20200101-000004-5"]


def deep_folder(base, length):
    """A folder under base whose path is `length` characters long."""
    path = str(base)
    while len(path) < length:
        path = os.path.join(path, "d" * min(200, length - len(path) - 1))
    os.makedirs(path)
    return Path(path)


@pytest.mark.parametrize("case", ["name-too-long", "numbers-used-up"])
def test_when_no_copy_can_be_made_nothing_is_renamed(case, folders, tmp_path):
    """The system refuses the copy's name (too long a path), or the highest copy number leaves
    none: put_in_place says it cannot keep the earlier database and renames nothing."""
    # The database's path leaves room for ".unfinished" but not for a copy's stamp and number.
    folder = deep_folder(tmp_path, 4080 - len("/collect_information.db")) \
        if case == "name-too-long" else tmp_path
    db = folder / "collect_information.db"
    db.write_bytes(b"earlier")
    unfinished = folder / "collect_information.db.unfinished"
    unfinished.write_bytes(b"this run's")
    if case == "numbers-used-up":
        (folder / "collect_information.db.20200101-000000-999999999").write_bytes(b"a copy")
    before = sorted(os.listdir(folder))
    with pytest.raises(folders.CannotKeep):
        folders.put_in_place(str(unfinished), str(db))
    assert sorted(os.listdir(folder)) == before
    assert db.read_bytes() == b"earlier" and unfinished.read_bytes() == b"this run's"


def test_a_python_module_list_that_cannot_be_read_costs_only_its_comparer(installed, tmp_path):
    """The Python-import comparer's inputs are built under the guard of a comparer: a recorded
    import list that is not text (bytes in a hand-edited database) fails that comparer alone."""
    assert check(tmp_path).returncode == 0
    with sqlite3.connect(database(tmp_path)) as con:
        con.execute("INSERT INTO PYTHONIMPORTINFO (debname, file, pyimport, ast)"
                    " VALUES (?, ?, ?, ?)",
                    (PKG, f"/opt/{PKG}/app.py", b"/usr/lib/python3/dist-packages/m.py|m", "0"))
    run = launch(tmp_path, "--after-upgrade")
    assert run.returncode == FAILED
    lines = one_line(run.stderr)
    assert len(lines) == 1 and lines[0].startswith("waypost-check: PythonImportCompare failed: ")
    assert "DesktopCompare: 0 finding(s)" in run.stdout
    assert "PythonImportCompare:" not in run.stdout
    assert run.stdout.splitlines()[-1].startswith("spreadsheet: ")
    assert (tmp_path / "report.html").exists()


def test_a_report_folder_that_is_a_link_is_refused_at_the_start(installed, tmp_path):
    """The report is written through a descriptor of the folder itself, never through a link: a
    link there is refused before the check runs, not after it."""
    (tmp_path / "real").mkdir()
    (tmp_path / "report").symlink_to(tmp_path / "real")
    run = check(tmp_path, report=str(tmp_path / "report") + "/")
    assert run.returncode == FAILED
    lines = one_line(run.stderr)
    assert len(lines) == 1 and "is a link; nothing was written" in lines[0]
    assert not result(tmp_path).exists() and os.listdir(tmp_path / "real") == []
